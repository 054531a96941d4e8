/*
 * Paces what the inbox tells the host and carries digest batches to notifications. emit_state
 * marks the state dirty and announces it at most once per STATE_ANNOUNCE_INTERVAL. flush_state
 * announces again one interval later when changes came in the meantime. dispatch_notification
 * shows up to TOAST_BURST_LIMIT toasts per TOAST_WINDOW and holds the rest for a single summary
 * from flush_toasts. The pacing fields are read and written under state.pacing.mu, and delayed
 * work runs on tasks started by run_after. digest_flush_task repeatedly runs digest_flush_pass,
 * which takes due batches under the data lock and notifies outside it.
 */
#include "vyr/inbox/events.h"

#include "vyr/inbox/digest.h"
#include "vyr/inbox/notify.h"
#include "vyr/inbox/views.h"
#include "vyr/util/log.h"
#include "vyr/util/task.h"

#include <algorithm>
#include <mutex>

namespace vyr::inbox {

void set_connection_status(AppState& state, ConnectionStatus status,
                           std::optional<uint64_t> generation) {
  {
    auto data = state.lock();
    // One compare under the lock: restart_sync increments the generation before its new
    // supervisor writes anything, so a stale writer can never win the race.
    if (generation && *generation < state.generation()) return;
    std::string before = status_text(data->status);
    std::string after = status_text(status);
    data->status = std::move(status);
    // The data lock is let go before logging.
    data.release();
    if (before != after) log_info("connection " + after);
  }
  emit_state(state);
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Runs `fn` on a task of its own once `delay` has passed on the state's clock. False when it
// cannot (a state not held by a shared_ptr, or no thread): the caller then acts at once.
bool run_after(AppState& state, std::chrono::nanoseconds delay, const char* name,
               void (*fn)(AppState&)) {
  std::shared_ptr<AppState> held = state.weak_from_this().lock();
  if (!held) return false;
  Task<void> task = spawn(name, [held, delay, fn] {
    held->pacing.clock->sleep_for(delay);
    fn(*held);
  });
  // A task that has already ended with a failed join counts as not scheduled, so the caller acts
  // itself; any other task counts as scheduled.
  return !(task.wait_for(std::chrono::milliseconds(0)) && !task.join().ok());
}

void announce_state_now(AppState& state) {
  std::string payload;
  std::vector<RecentItem> recent;
  ConnectionStatus tray_status;
  {
    auto data = state.lock();
    payload = state_snapshot_text(*data);
    recent = recent_menu_items(data->envelopes, 6);
    tray_status = data->status;
  }
  const Host& host = state.host;
  // Each host callback is optional; the tray rebuild is posted with its own copies of the status
  // and the recent items.
  if (host.emit) (void)host.emit("vyr-state", payload);
  if (host.post && host.rebuild_tray) {
    (void)host.post([f = host.rebuild_tray, tray_status = std::move(tray_status),
                     recent = std::move(recent)] { f(tray_status, recent); });
  }
}

// One announcement, then another one interval later if anything changed meanwhile.
void flush_state(AppState& state) {
  AnnouncePacing& p = state.pacing;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(p.mu);
      // Cleared and stamped before the snapshot is taken, so a change made during the announcement
      // sets dirty again and causes another round.
      p.state_dirty = false;
      p.state_last = state.pacing.clock->steady_now();
    }
    announce_state_now(state);
    {
      std::lock_guard<std::mutex> l(p.mu);
      if (!p.state_dirty) {
        p.state_flushing = false;
        return;
      }
    }
    // When the next round cannot be scheduled, the loop announces again at once, and
    // state_flushing stays true throughout.
    if (run_after(state, STATE_ANNOUNCE_INTERVAL, "state_announce", flush_state)) return;
  }
}

void show_now(AppState& state, const std::string& title, const std::string& text, bool show,
              bool sound, int loud_level) {
  const Host& host = state.host;
  if (show && host.show_toast) {
    (void)host.post(
        [f = host.show_toast, title = toast_title(title), text, sound,
         urgency = toast_urgency(sound, loud_level)] { f(title, text, sound, urgency); });
  }
  if (loud_level != 0 && host.loud_alert) {
    (void)host.post([f = host.loud_alert, level = loud_level] { f(level); });
  }
}

// The end of a toast window with held toasts: one summary for all of them.
void flush_toasts(AppState& state) {
  AnnouncePacing& p = state.pacing;
  uint32_t held;
  bool sound;
  int loud;
  {
    std::lock_guard<std::mutex> l(p.mu);
    held = p.toasts_held;
    sound = p.held_sound;
    loud = p.held_loud;
    p.toasts_held = 0;
    p.held_sound = false;
    p.held_loud = 0;
    p.toast_flush_scheduled = false;
    // The summary opens the next window.
    p.toast_window = state.pacing.clock->steady_now();
    // The summary counts as the first toast of the new window.
    p.toasts_in_window = held > 0 ? 1 : 0;
  }
  if (held == 0) return;
  // One line for the whole burst: a line per held toast filled the disk under a flood.
  log_info("toast burst summary: " + std::to_string(held) + " held toasts shown as one");
  show_now(state, "Vyr", held_toasts_text(held), true, sound, loud);
}

}  // namespace

void emit_state(AppState& state) {
  AnnouncePacing& p = state.pacing;
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> l(p.mu);
    p.state_dirty = true;
    if (p.state_flushing) return;  // the running or scheduled announcement carries this change
    p.state_flushing = true;
    const SteadyTime now = state.pacing.clock->steady_now();
    // For example, with an interval of 250 ms, a last announcement at t=0 and now at t=100 ms, the
    // wait is 150 ms.
    if (p.state_last && now - *p.state_last < STATE_ANNOUNCE_INTERVAL)
      wait = *p.state_last + STATE_ANNOUNCE_INTERVAL - now;
  }
  if (wait.count() > 0 && run_after(state, wait, "state_announce", flush_state)) return;
  flush_state(state);
}

std::string held_toasts_text(uint32_t held) {
  return std::to_string(held) + (held == 1 ? " more message arrived" : " more messages arrived");
}

void dispatch_notification(AppState& state, const std::string& title, const std::string& text,
                           const NotifyDecision& decision) {
  const Host& host = state.host;
  // Without a post callback nothing is shown, not even a loud alert.
  if (!host.post) return;
  if (!decision.show) {
    // A toast that is not shown can still raise the loud alert.
    show_now(state, title, text, false, false, decision.loud_level);
    return;
  }
  AnnouncePacing& p = state.pacing;
  bool schedule = false;
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard<std::mutex> l(p.mu);
    const SteadyTime now = state.pacing.clock->steady_now();
    const bool window_over = !p.toast_window || now - *p.toast_window >= TOAST_WINDOW;
    // While toasts are held, the old window goes on until flush_toasts opens a new one.
    if (window_over && p.toasts_held == 0) {
      p.toast_window = now;
      p.toasts_in_window = 0;
    }
    // For example, with a limit of 3, the first three toasts of a window are shown directly. The
    // fourth is held and schedules the summary for the end of the window. Later ones only add to
    // the held count and return.
    if (p.toasts_held == 0 && p.toasts_in_window < TOAST_BURST_LIMIT) {
      ++p.toasts_in_window;
    } else {
      ++p.toasts_held;
      p.held_sound = p.held_sound || decision.sound;
      p.held_loud = std::max(p.held_loud, decision.loud_level);
      if (!p.toast_flush_scheduled) {
        p.toast_flush_scheduled = schedule = true;
        wait = *p.toast_window + TOAST_WINDOW - now;
      }
      if (!schedule) return;
    }
  }
  if (!schedule) {
    show_now(state, title, text, true, decision.sound, decision.loud_level);
    return;
  }
  // When the summary cannot be scheduled, it is shown at once.
  if (!run_after(state, wait, "toast_summary", flush_toasts)) flush_toasts(state);
}

void digest_notification(AppState& state, const Pending& batch, bool muted, bool dnd,
                         uint8_t loudness) {
  Announcement a = digest_announcement(batch);
  dispatch_notification(state, a.title, a.text, notify_decision(dnd, muted, loudness));
}

uint64_t unix_now_secs(const AppState& state) {
  int64_t s = unix_seconds(state.clock->now());
  // A time before the epoch is clamped to 0.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

size_t digest_flush_pass(AppState& state) {
  std::vector<Pending> taken;
  Config config;
  {
    auto data = state.lock();
    std::vector<std::string> keys = due_digest_keys(data->digest, unix_now_secs(state));
    while (auto batch = take_due_pending(keys, data->digest)) taken.push_back(std::move(*batch));
    // Batches taken here are saved as removed, with a flush, before any of them is shown.
    if (!taken.empty()) write_digest_json(*data);
    config = data->config;
  }
  for (const auto& batch : taken) {
    const Subscription* sub = find_subscription(config.subscriptions, batch.topic_id);
    digest_notification(state, batch, sub != nullptr && sub->muted, config.dnd,
                        sub != nullptr ? sub->loudness : 3);
  }
  return taken.size();
}

void digest_flush_task(const std::shared_ptr<AppState>& state) {
  // The stop flag is checked both before and after each pass, so a stop is noticed at the latest
  // after one sleep.
  while (!state->stopping.load()) {
    (void)digest_flush_pass(*state);
    if (state->stopping.load()) break;
    state->clock->sleep_for(DIGEST_FLUSH_INTERVAL);
  }
}

}  // namespace vyr::inbox
