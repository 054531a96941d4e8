// The account chain: merge_device, follow_owned_topics, account_follow_sync,
// pull_account_profile, then restart_sync; each step starts after the previous one ended and
// none stops the chain. It runs at start-up and as the common end of every sign-in.
#pragma once

#include <memory>

#include "vyr/state/app_state.h"

namespace vyr::account {

// The whole chain, ending with restart_sync (which starts live delivery). Never fails; a failed
// follow sync is logged as "account follow sync: {}". REQUIRES: the AppData lock is not held.
void account_chain(const std::shared_ptr<AppState>& state);

// The chain without its last step, for the start task whose end (restart_sync) the set-up hook
// owns.
void account_chain_before_restart(const std::shared_ptr<AppState>& state);

// The accounts part of the start task, after the read marks and before restart_sync: a device
// key minted when none is stored, then the chain without its last step.
void device_startup_steps(const std::shared_ptr<AppState>& state);

}  // namespace vyr::account
