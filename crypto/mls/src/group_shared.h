// What the parts of the group state machine share (group.cpp, group_commit.cpp, group_join.cpp).
#pragma once

#include "vyr/mls/group.h"

namespace vyr::mls::group_detail {

inline constexpr char kEvicted[] = "Tried to use a group after being evicted from it.";

inline Bytes encode_context(const GroupContext& c) { return encode_to_bytes(c); }

inline Extension ratchet_tree_extension(const Tree& t) {
  return {kExtensionRatchetTree, t.encode()};
}

}  // namespace vyr::mls::group_detail
