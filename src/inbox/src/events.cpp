#include "vyr/inbox/events.h"

#include "vyr/inbox/digest.h"
#include "vyr/inbox/views.h"
#include "vyr/util/log.h"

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
    data.release();
    if (before != after) log_info("connection " + after);
  }
  emit_state(state);
}

void emit_state(AppState& state) {
  StateSnapshot snapshot;
  std::vector<RecentItem> recent;
  ConnectionStatus tray_status;
  {
    auto data = state.lock();
    snapshot.envelopes = build_envelope_views(*data);
    snapshot.connection = data->status;
    snapshot.group_by_run = data->config.group_by_run;
    recent = recent_menu_items(data->envelopes, 6);
    tray_status = data->status;
  }
  const Host& host = state.host;
  if (host.emit) (void)host.emit("vyr-state", state_snapshot_json(snapshot));
  if (host.post && host.rebuild_tray) {
    (void)host.post([f = host.rebuild_tray, tray_status = std::move(tray_status),
                     recent = std::move(recent)] { f(tray_status, recent); });
  }
}

void dispatch_notification(AppState& state, const std::string& title, const std::string& text,
                           const NotifyDecision& decision) {
  const Host& host = state.host;
  if (!host.post) return;
  if (decision.show && host.show_toast) {
    (void)host.post([f = host.show_toast, title = toast_title(title), text,
                     sound = decision.sound] { f(title, text, sound); });
  }
  if (decision.loud_level != 0 && host.loud_alert) {
    (void)host.post([f = host.loud_alert, level = decision.loud_level] { f(level); });
  }
}

void digest_notification(AppState& state, const Pending& batch, bool muted, bool dnd,
                         uint8_t loudness) {
  Announcement a = digest_announcement(batch);
  dispatch_notification(state, a.title, a.text, notify_decision(dnd, muted, loudness));
}

uint64_t unix_now_secs(const AppState& state) {
  int64_t s = unix_seconds(state.clock->now());
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

size_t digest_flush_pass(AppState& state) {
  std::vector<Pending> taken;
  Config config;
  {
    auto data = state.lock();
    std::vector<std::string> keys = due_digest_keys(data->digest, unix_now_secs(state));
    while (auto batch = take_due_pending(keys, data->digest)) taken.push_back(std::move(*batch));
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
  while (!state->stopping.load()) {
    (void)digest_flush_pass(*state);
    if (state->stopping.load()) break;
    state->clock->sleep_for(DIGEST_FLUSH_INTERVAL);
  }
}

}  // namespace vyr::inbox
