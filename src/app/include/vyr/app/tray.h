// Tray menu and the window "main": the menu's entries, what each does, how the window comes to
// the front, and the window-event handler that turns closing into hiding.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/app/app.h"
#include "vyr/config/config.h"
#include "vyr/platform/shell.h"
#include "vyr/platform/tray.h"
#include "vyr/records/connection_status.h"
#include "vyr/records/envelope.h"
#include "vyr/util/result.h"

namespace vyr::app {

// One recent envelope in the tray: its id and the title shown.
struct RecentItem {
  std::string id;
  std::string title;
  bool operator==(const RecentItem&) const = default;
};

// The tray's title for an envelope title: "(untitled)" for "", the first 41 characters and "…"
// for 43 or more characters (Unicode scalar values), otherwise unchanged.
std::string recent_title(std::string_view title);

// The tray's words for a status: "Not configured", "Offline[: {detail}]", "Connecting…",
// "Connected", "Reconnecting ({n}s)", "Auth required[: {detail}]", "Server too old".
std::string status_text(const ConnectionStatus& status);

// At most `limit` recent items from the store (newest first), in store order; envelopes of
// hidden topics included.
std::vector<RecentItem> recent_menu_items(const EnvelopeList& store, size_t limit);

// The topic ids of the hidden subscriptions.
std::set<std::string> hidden_topic_ids(const std::vector<Subscription>& subscriptions);

// The whole menu: status line, separator, one "env:{id}" item per recent item (or the disabled
// "No envelopes"), separator, "Open Vyr", "Preferences…", separator, "Quit".
std::vector<platform::MenuEntry> tray_menu_entries(const std::string& status_line,
                                                   const std::vector<RecentItem>& recent);

// Installs the menu on the tray icon (creating it on first use); main thread. On failure the
// previous menu stays.
Status build_tray_menu(App& app, const std::string& status_line,
                       const std::vector<RecentItem>& recent);

// Posts a menu rebuild to the main thread (fire and forget; a refused post or a failed build
// is dropped without a log line).
void tray_menu_rebuild(App& app, std::string status_line, std::vector<RecentItem> recent);

// One menu selection; main thread.
void on_menu_event(App& app, std::string_view id);

// Brings the window "main" to the front; main thread.
void show_main_window(App& app);

// Every event of the window "main"; main thread.
void window_event_handler(App& app, platform::WindowEvent event);

// Emits an application event to the page; `payload_json` defaults to null.
Status emit_to_ui(App& app, std::string_view event, std::string payload_json = "null");

}  // namespace vyr::app
