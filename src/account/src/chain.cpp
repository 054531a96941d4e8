/*
 * Runs the account steps in a fixed order: device merge, owned-topic follows, follow sync, then
 * profile pull. The full chain then restarts sync, while device startup first ensures a device
 * key.
 */
#include "vyr/account/chain.h"

#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/profile.h"
#include "vyr/util/log.h"

namespace vyr::account {

void account_chain_before_restart(const std::shared_ptr<AppState>& state) {
  merge_device(state);
  follow_owned_topics(state);
  // A failed follow sync is only logged; the profile pull still runs.
  if (auto s = account_follow_sync(state); !s.ok()) log_error("account follow sync: " + s.error());
  pull_account_profile(state);
}

void account_chain(const std::shared_ptr<AppState>& state) {
  account_chain_before_restart(state);
  restart_sync(state);
}

void device_startup_steps(const std::shared_ptr<AppState>& state) {
  ensure_device_key(state);
  account_chain_before_restart(state);
}

}  // namespace vyr::account
