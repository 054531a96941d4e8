// Toasts and taskbar attention: what a toast says, and how loud alerts drive the taskbar
// button of the window "main". Platform-neutral: the work is done through platform::Shell and
// platform::Notifier.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/platform/notifier.h"
#include "vyr/platform/shell.h"

namespace vyr::toast {

// Seconds after a loudness-4 alert before the taskbar button returns to its resting state.
inline constexpr int LOUD_RESTORE_SECS = 8;

// Log sink ("INFO"/"ERROR", message); the app passes its log line writer.
using LogFn = std::function<void(std::string_view level, std::string_view message)>;

// The toast for a title and a text: the title, the text up to its first line feed (left out
// when empty), and the trimmed rest after it (left out when empty or when there is no line
// feed).
platform::Toast toast_content(std::string title, std::string_view text, bool sound,
                              platform::Urgency urgency);

// The work the first toast of the process starts (making the toast identity known to the
// desktop). Set once at start-up; run at most once per process, also when it fails, on a thread
// of its own: it writes files, which the main thread never waits for.
void set_identity_registration(std::function<void()> registration);

// Shows one toast; main thread. The first call starts the identity registration on a thread of
// its own and shows the toast without waiting for it. Logs "toast: {title}
// sound={sound} urgency={urgency}" on success and "toast: {error}" at ERROR on failure; nothing
// is retried.
void show_toast(platform::Notifier& notifier, const LogFn& log, std::string title,
                std::string_view text, bool sound, platform::Urgency urgency);

// Asks the window for attention; a missing window or a failure is dropped.
void request_attention(platform::Shell& shell, platform::AttentionKind kind);
// Shows or removes the window's taskbar button; a missing window or a failure is dropped.
void set_taskbar_visible(platform::Shell& shell, bool visible);

// Puts the taskbar button into its resting state: shown while the window is visible,
// otherwise exactly while `loud_flag` is set. Main thread.
void sync_taskbar_button(platform::Shell& shell, const std::atomic<bool>& loud_flag);

// How a loud alert waits and starts its restore thread; tests replace both to run in virtual
// time. Defaults: std::this_thread::sleep_for and a detached std::thread.
struct AlertTiming {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<void(std::function<void()>)> start_thread;
};

// Starts a loud alert on the main thread: level 1 (loudness 4) clears the flag, shows the
// button, asks for informational attention and restores the button LOUD_RESTORE_SECS later
// unless the flag was set meanwhile; level 2 (loudness 5) sets the flag, shows the button and
// asks for critical attention; other levels do nothing. `shell` must outlive the restore
// thread (it lives for the process).
void loud_alert(platform::Shell& shell, std::shared_ptr<std::atomic<bool>> loud_flag, int level,
                const AlertTiming& timing = {});

}  // namespace vyr::toast
