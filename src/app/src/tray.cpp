/*
 * Builds the tray menu and handles its clicks and the main window's events. status_text and
 * recent_title turn connection status and envelope titles into labels, and recent_menu_items takes
 * the first envelopes as entries. tray_menu_entries lays out a fixed menu whose item ids
 * on_menu_event dispatches on, with "env:" plus an envelope id for recent items. build_tray_menu
 * sets the menu at once, while tray_menu_rebuild posts that to the shell. show_main_window and
 * window_event_handler share App's loud flag: showing or focusing the window clears it, stops the
 * attention request and syncs the taskbar button.
 */
#include "vyr/app/tray.h"

#include <nlohmann/json.hpp>

#include "vyr/app/quit.h"
#include "vyr/toast/toast.h"

namespace vyr::app {
namespace {

// Byte offsets of the first `n` Unicode scalar values of valid UTF-8 text; npos when shorter.
size_t prefix_bytes(std::string_view s, size_t n) {
  // Every byte that is not 10xxxxxx starts a scalar. The result is the offset of the (n+1)th such
  // byte. For "héllo" with n=2, the lead bytes sit at 0, 1 and 3, so the function returns 3 and
  // the prefix is "hé".
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return count == n ? s.size() : std::string_view::npos;
}

size_t scalar_count(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

// Titles of 43 or more scalars become their first 41 plus an ellipsis; titles of 42 or fewer are
// kept whole. Because the count is at least 43, prefix_bytes never returns npos here.
std::string recent_title(std::string_view title) {
  if (title.empty()) return "(untitled)";
  if (scalar_count(title) >= 43)
    return std::string(title.substr(0, prefix_bytes(title, 41))) + "\u2026";
  return std::string(title);
}

std::string status_text(const ConnectionStatus& status) {
  using K = ConnectionStatus::Kind;
  switch (status.kind) {
    case K::kNotConfigured:
      return "Not configured";
    case K::kOffline:
      return status.detail.empty() ? "Offline" : "Offline: " + status.detail;
    case K::kConnecting:
      return "Connecting\u2026";
    case K::kConnected:
      return "Connected";
    case K::kReconnecting:
      // For example, seconds 5 gives "Reconnecting (5s)".
      return "Reconnecting (" + std::to_string(status.seconds) + "s)";
    case K::kAuthRequired:
      return status.detail.empty() ? "Auth required" : "Auth required: " + status.detail;
    case K::kServerTooOld:
      return "Server too old";
  }
  // Reached only for a Kind value outside the listed cases.
  return "Not configured";
}

// Entries follow the store's own order. A limit of 0 gives an empty list; set-up passes 6.
std::vector<RecentItem> recent_menu_items(const EnvelopeList& store, size_t limit) {
  std::vector<RecentItem> out;
  for (const auto& e : store) {
    if (out.size() >= limit) break;
    out.push_back({e.id, recent_title(e.title)});
  }
  return out;
}

std::set<std::string> hidden_topic_ids(const std::vector<Subscription>& subscriptions) {
  // The set collapses duplicate topic ids.
  std::set<std::string> out;
  for (const auto& s : subscriptions)
    if (s.hidden) out.insert(s.topic_id);
  return out;
}

std::vector<platform::MenuEntry> tray_menu_entries(const std::string& status_line,
                                                   const std::vector<RecentItem>& recent) {
  using platform::MenuEntry;
  std::vector<MenuEntry> m;
  // The status line and the "empty" placeholder get false as the third argument, and on_menu_event
  // ignores both ids.
  m.push_back(MenuEntry::item("status", status_line, false));
  m.push_back(MenuEntry::sep());
  for (const auto& r : recent) m.push_back(MenuEntry::item("env:" + r.id, r.title));
  if (recent.empty()) m.push_back(MenuEntry::item("empty", "No envelopes", false));
  m.push_back(MenuEntry::sep());
  m.push_back(MenuEntry::item("inbox", "Open Vyr"));
  m.push_back(MenuEntry::item("prefs", "Preferences\u2026"));
  m.push_back(MenuEntry::sep());
  m.push_back(MenuEntry::item("quit", "Quit"));
  return m;
}

Status build_tray_menu(App& app, const std::string& status_line,
                       const std::vector<RecentItem>& recent) {
  return app.platform().tray.set_menu(tray_menu_entries(status_line, recent));
}

// The strings are moved into the posted closure, but app is captured by reference, so App must
// outlive the posted call. A failed post is ignored.
void tray_menu_rebuild(App& app, std::string status_line, std::vector<RecentItem> recent) {
  (void)app.shell().post([&app, status_line = std::move(status_line), recent = std::move(recent)] {
    (void)build_tray_menu(app, status_line, recent);
  });
}

Status emit_to_ui(App& app, std::string_view event, std::string payload_json) {
  return app.platform().webview.emit(std::string(event), payload_json);
}

void on_menu_event(App& app, std::string_view id) {
  if (id == "inbox") {
    show_main_window(app);
    (void)emit_to_ui(app, "vyr-show-inbox");
  } else if (id == "prefs") {
    show_main_window(app);
    (void)emit_to_ui(app, "vyr-show-prefs");
  } else if (id == "quit") {
    begin_quit(app);
    // A loop that refuses to end is left all the same.
    if (!app.shell().quit(0)) end_process(app, 0);
  } else if (id.substr(0, 4) == "env:") {
    // Checking the prefix with substr(0, 4) is well defined even for ids shorter than four
    // characters.
    std::string env_id(id.substr(4));
    show_main_window(app);
    (void)emit_to_ui(app, "vyr-show-inbox");
    (void)emit_to_ui(app, "vyr-open", nlohmann::json(env_id).dump());
  }
  // "status", "empty" and anything else: nothing.
}

void show_main_window(App& app) {
  auto& shell = app.shell();
  auto flag = app.loud_flag();
  if (flag) {
    flag->exchange(false);
    toast::request_attention(shell, platform::AttentionKind::kStop);
    toast::sync_taskbar_button(shell, *flag);
  }
  if (shell.has_window()) {
    (void)shell.set_taskbar_visible(true);
    (void)shell.unminimize();
    (void)shell.show_window();
    (void)shell.focus_window();
  }
  // The button is synced a second time after the window calls, which include
  // set_taskbar_visible(true), so its state follows the flag once the window is shown.
  if (flag) toast::sync_taskbar_button(shell, *flag);
}

void window_event_handler(App& app, platform::WindowEvent event) {
  auto& shell = app.shell();
  auto flag = app.loud_flag();
  switch (event) {
    // Closing only hides the window; the app keeps running in the tray.
    case platform::WindowEvent::kCloseRequested:
      (void)shell.hide_window();
      if (flag) toast::sync_taskbar_button(shell, *flag);
      break;
    case platform::WindowEvent::kFocusGained:
      if (flag) {
        flag->exchange(false);
        toast::request_attention(shell, platform::AttentionKind::kStop);
        toast::sync_taskbar_button(shell, *flag);
      }
      break;
    case platform::WindowEvent::kFocusLost:
      break;
  }
}

}  // namespace vyr::app
