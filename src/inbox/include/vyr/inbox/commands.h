// The inbox commands of the UI: the rows of the store, and a refresh of every followed topic.
// Both run as tasks of their own and take the AppData lock only for short sections.
#pragma once

#include <cstdint>
#include <string>

#include "vyr/inbox/state.h"

namespace vyr::inbox {

// The store's rows without hidden topics, in store order, as a JSON array ("[]" when empty).
std::string list_envelopes(AppState& state);

// Fetches every followed topic's list at once and merges the pages in subscription order;
// answers how many entries the store grew by. Failures of single topics are logged at WARN
// ("refresh {}: {}") and never answered. Emits "vyr-state" once at the end when it fetched.
uint64_t refresh_inbox(AppState& state);

}  // namespace vyr::inbox
