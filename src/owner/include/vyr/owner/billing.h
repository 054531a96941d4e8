// Billing: the account's prepaid balance, funded topics, free slots and monthly reach, read for
// the billing view and changed through the service. Money is always integer cents beside a
// currency code. Nothing is stored or logged here; every call asks the service again.
//
// Callers: the IPC dispatcher, each command on its own task. Never call with the lock held.
#pragma once

#include <cstdint>
#include <string_view>

#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::owner {

inline constexpr int64_t MAX_REACH_PACKS = 25;
inline constexpr int64_t MAX_FUND_MONTHS = 120;

// {"state":"unsupported"} when the service has no billing, else {"funding":{...},"state":"ok"}
// with the funding figures (keys in ascending byte order).
Result<std::string> billing_get(AppState& state);

// Moves a free slot onto `topic_id`, `replace` naming the free topic that gives its slot up
// (may be empty). "missing topic_id" for an empty id, before the session check.
Result<std::string> billing_set_free(AppState& state, std::string_view topic_id,
                                     std::string_view replace);

// Buys reach packs, clamped to 1..MAX_REACH_PACKS.
Result<std::string> billing_buy_reach(AppState& state, int64_t packs);

// Turns a topic's monthly funding on or off. "invalid_months" outside 0..MAX_FUND_MONTHS,
// before the session check.
Result<std::string> billing_set_funded(AppState& state, std::string_view topic_id, bool funded,
                                       int64_t months);

}  // namespace vyr::owner
