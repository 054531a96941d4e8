#include "vyr/toast/toast.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace vyr::toast {
namespace {

// Unicode White_Space, the 25 code points, as UTF-8 sequences.
bool white_space_at(std::string_view s, size_t i, size_t& len) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  for (auto m : kMulti) {
    if (s.substr(i, m.size()) == m) {
      len = m.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && white_space_at(s, 0, len)) s.remove_prefix(len);
  // From the back: find the last code point start and test it.
  for (;;) {
    if (s.empty()) break;
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (white_space_at(s, start, len) && start + len == s.size()) {
      s.remove_suffix(len);
    } else {
      break;
    }
  }
  return s;
}

std::mutex registration_mu;
std::function<void()> registration;  // guarded by registration_mu
std::once_flag registration_once;

}  // namespace

void set_identity_registration(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(registration_mu);
  registration = std::move(fn);
}

platform::Toast toast_content(std::string title, std::string_view text, bool sound,
                              platform::Urgency urgency) {
  platform::Toast t;
  t.title = std::move(title);
  t.sound = sound;
  t.urgency = urgency;
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (!first.empty()) t.lines.emplace_back(first);
  if (nl != std::string_view::npos) {
    std::string_view rest = trim(text.substr(nl + 1));
    if (!rest.empty()) t.lines.emplace_back(rest);
  }
  return t;
}

void show_toast(platform::Notifier& notifier, const LogFn& log, std::string title,
                std::string_view text, bool sound, platform::Urgency urgency) {
  std::call_once(registration_once, [&log] {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(registration_mu);
      fn = registration;
    }
    if (!fn) return;
    // Its files are written on a thread of their own: on a slow disk each rename can take
    // seconds, and the main loop (a stop signal among what it runs) must not wait for them.
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
      if (log) log("ERROR", std::string("toast: registry: ") + e.what());
    }
  });
  platform::Toast t = toast_content(std::move(title), text, sound, urgency);
  auto s = notifier.show(t);
  if (!log) return;
  if (s.ok()) {
    log("INFO", "toast: " + t.title + " sound=" + (sound ? "true" : "false") +
                    " urgency=" + platform::urgency_name(urgency));
  } else {
    log("ERROR", "toast: " + s.error());
  }
}

void request_attention(platform::Shell& shell, platform::AttentionKind kind) {
  if (!shell.has_window()) return;
  (void)shell.request_attention(kind);
}

void set_taskbar_visible(platform::Shell& shell, bool visible) {
  if (!shell.has_window()) return;
  (void)shell.set_taskbar_visible(visible);
}

void sync_taskbar_button(platform::Shell& shell, const std::atomic<bool>& loud_flag) {
  if (shell.has_window()) {
    auto v = shell.window_visible();
    if (v.ok() && *v) {
      set_taskbar_visible(shell, true);
      return;
    }
  }
  set_taskbar_visible(shell, loud_flag.load());
}

void loud_alert(platform::Shell& shell, std::shared_ptr<std::atomic<bool>> loud_flag, int level,
                const AlertTiming& timing) {
  if (level == 1) {
    loud_flag->exchange(false);
    set_taskbar_visible(shell, true);
    request_attention(shell, platform::AttentionKind::kInformational);
    auto sleep = timing.sleep ? timing.sleep
                              : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    auto restore = [&shell, loud_flag, sleep] {
      sleep(std::chrono::seconds(LOUD_RESTORE_SECS));
      if (loud_flag->load()) return;  // a loudness-5 alert arrived: leave the button alone
      // The window operations belong to the main thread; a refused post is dropped.
      shell.post([&shell, loud_flag] { sync_taskbar_button(shell, *loud_flag); });
    };
    if (timing.start_thread) {
      timing.start_thread(std::move(restore));
    } else {
      try {
        std::thread(std::move(restore)).detach();
      } catch (const std::system_error&) {
        // No thread: the button simply stays until the window is next shown or hidden.
      }
    }
  } else if (level == 2) {
    loud_flag->exchange(true);
    set_taskbar_visible(shell, true);
    request_attention(shell, platform::AttentionKind::kCritical);
  }
}

}  // namespace vyr::toast
