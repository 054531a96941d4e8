// Digest batches: the titles of an hourly or daily topic collect in one pending batch per topic
// until the batch's UTC hour or day has ended. The caller holds the AppData lock for every
// operation on the map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/inbox/records.h"

namespace vyr::inbox {

// Adds one envelope's title to the batch under `key` (mode hourly or daily, `now` in Unix
// seconds). A batch of another mode or another period is removed first and returned, whatever
// its count, so the caller can announce it. Does not write digest.json.
std::optional<Pending> append_to_digest(PendingMap& digest, const std::string& key, DigestMode mode,
                                        std::string_view title, std::string_view display_name,
                                        uint64_t now);

// The keys of the batches whose period has ended at `now` (mode not off, count not 0), in the
// map's iteration order.
std::vector<std::string> due_digest_keys(const PendingMap& digest, uint64_t now);

// Removes and returns the next batch of `keys` (consumed from the front) still in the map;
// nothing when the list is used up.
std::optional<Pending> take_due_pending(std::vector<std::string>& keys, PendingMap& digest);

}  // namespace vyr::inbox
