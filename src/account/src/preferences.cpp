#include "vyr/account/preferences.h"

#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/pending.h"
#include "vyr/account/profile.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/util/log.h"
#include "vyr/net/api.h"
#include "vyr/records/connection_status.h"
#include "vyr/util/text.h"

namespace vyr::account {
namespace {

enum class TopicFlag { kMuted, kHidden };

Result<std::string> set_topic_flag(const std::shared_ptr<AppState>& state,
                                   std::string_view topic_id_arg, TopicFlag flag, bool value,
                                   const ViewFn& view, const PrefFollowUps& follow) {
  const std::string topic_id(trim_white_space(topic_id_arg));
  if (topic_id.empty()) return err("missing topic_id");
  bool signed_in = false;
  {
    // In turn with the follow syncs: one in flight would otherwise overwrite this change with the
    // account's older copy and drop its pending mark.
    FollowTurn turn(*state);
    auto g = state->lock();
    Subscription* sub = nullptr;
    for (auto& s : g->config.subscriptions) {
      if (s.topic_id == topic_id) {
        sub = &s;
        break;
      }
    }
    if (sub == nullptr) return view(*g);
    (flag == TopicFlag::kMuted ? sub->muted : sub->hidden) = value;
    // Marked until the account has received this topic's preferences.
    add_pending_pref(g->config, topic_id);
    if (auto s = save_config_file(*g); !s.ok()) return std::move(s).take_error();
    signed_in = require_session(g->session).ok();
  }
  if (follow.after_topic_pref) follow.after_topic_pref(state, signed_in);
  auto g = state->lock();
  return view(*g);
}

// One switch of the settings: set under the lock, config.json written, the answer read under the
// same hold (after `then`, when given).
Result<std::string> set_switch(AppState& state, const std::function<void(AppData&)>& set,
                               const ViewFn& view, const std::function<void(AppData&)>& then = {}) {
  auto g = state.lock();
  set(*g);
  if (auto s = save_config_file(*g); !s.ok()) return std::move(s).take_error();
  if (then) then(*g);
  return view(*g);
}

}  // namespace

PrefFollowUps account_follow_ups() {
  PrefFollowUps f;
  f.after_topic_pref = [](const std::shared_ptr<AppState>& state, bool signed_in) {
    if (signed_in) {
      if (auto s = account_follow_sync(state); !s.ok())
        log_error("PUT /v1/me/subscriptions after topic pref: " + s.error());
    } else {
      push_device_follows(state);  // sends only with a usable device key
    }
  };
  f.push_settings = [](const std::shared_ptr<AppState>& state) {
    return push_account_settings(state);
  };
  return f;
}

Result<std::string> set_preview_on_lock(AppState& state, bool value, const ViewFn& view) {
  return set_switch(
      state, [value](AppData& d) { d.config.preview_on_lock = value; }, view);
}

Result<std::string> set_keep_unfollowed(AppState& state, bool value, const ViewFn& view) {
  return set_switch(
      state, [value](AppData& d) { d.config.keep_unfollowed = value; }, view,
      [value](AppData& d) {
        // Forced: with nothing followed at all, everything stored is of an unfollowed topic.
        if (!value) (void)inbox::scrub_unfollowed(d, true);
      });
}

Result<std::string> set_diagnostics(AppState& state, bool value, const ViewFn& view) {
  return set_switch(
      state, [value](AppData& d) { d.config.diagnostics = value; }, view);
}

void add_pending_pref(Config& config, std::string_view topic_id) {
  std::string t(trim_white_space(topic_id));
  if (t.empty()) return;
  for (const auto& p : config.pending_prefs)
    if (p == t) return;
  config.pending_prefs.push_back(std::move(t));
}

Result<std::string> set_topic_muted(const std::shared_ptr<AppState>& state,
                                    std::string_view topic_id, bool muted, const ViewFn& view,
                                    const PrefFollowUps& follow) {
  return set_topic_flag(state, topic_id, TopicFlag::kMuted, muted, view, follow);
}

Result<std::string> set_topic_hidden(const std::shared_ptr<AppState>& state,
                                     std::string_view topic_id, bool hidden, const ViewFn& view,
                                     const PrefFollowUps& follow) {
  return set_topic_flag(state, topic_id, TopicFlag::kHidden, hidden, view, follow);
}

Result<std::string> set_group_by_run(const std::shared_ptr<AppState>& state, bool group_by_run,
                                     const ViewFn& view, const PrefFollowUps& follow) {
  bool push = false;
  {
    auto g = state->lock();
    g->config.group_by_run = group_by_run;
    // Waits for the account from now on, so that no pull of its older copy replaces it.
    if (auto s = note_settings_change(*g); !s.ok()) return std::move(s).take_error();
    if (auto s = save_config_file(*g); !s.ok()) return std::move(s).take_error();
    // Only the shape is checked here; the push itself sends nothing without a real session.
    push = token_looks_valid(g->session);
  }
  if (push && follow.push_settings) VYR_TRY_STATUS(follow.push_settings(state));
  auto g = state->lock();
  return view(*g);
}

std::string connection_state(AppState& state) {
  ConnectionStatus status;
  {
    auto g = state.lock();
    status = g->status;
  }
  return connection_status_json(status);
}

}  // namespace vyr::account
