// Group operations on an opened MlsDevice, with the one cipher suite
// MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 and the one configuration GROUP_JOIN_CONFIG.
// Group ids are texts of 1 to 128 UTF-8 bytes (the application uses the topic id).
//
// Each operation runs on the caller's thread inside one SQLite write transaction on the
// device's connection, from its first read to its end, so two operations on one directory at
// once wait for each other (5000 ms busy time-out) instead of overwriting each other. What a
// failed operation keeps is only: the configuration record that loading a group rewrites, a key
// package a Welcome consumed, and a commit already merged.
//
// Every failure is one line of text: the library's own, or the MLS engine's, the codec's or the
// storage's text passed on unchanged, except that bytes given to an operation that are empty or
// end too early name what was damaged ("The key package is cut short.", "The Welcome is
// empty.", "The commit ...", "The message ...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "vyr/crypto/device.h"
#include "vyr/mls/group.h"
#include "vyr/mls/ratchet_tree.h"
#include "vyr/util/result.h"

namespace vyr::crypto {

// The one group configuration: handshake messages out as PublicMessage (both kinds accepted),
// no padding, no resumption PSKs, ratchet tree in Welcomes, sender ratchet tolerance 200 and
// maximum forward distance 1000; application messages of up to 200 past epochs stay readable,
// the key of each message this device sends or reads is kept so that the message opens again,
// and each group keeps at most 200 such read keys and, apart from them, at most 200 keys of
// skipped generations (each kind oldest dropped first), all only in the device's store.
extern const mls::GroupConfig GROUP_JOIN_CONFIG;

// The bytes of a group id of 1 to 128 bytes, else "group id must be 1–128 bytes".
Result<Bytes> check_group_id(std::string_view group_id);

// The stored group, with its configuration set to GROUP_JOIN_CONFIG and that configuration
// record written back when the stored one differs (a reading operation then writes nothing). Fails
// with the id's text, the storage's diagnostic text while reading, "no group " followed by the id,
// or the storage's text while writing the record. REQUIRES: called inside the operation's
// transaction.
Result<mls::Group> load_group(MlsDevice& device, std::string_view group_id);

// A new group with this device as its only member, at epoch 0. Fails with the id's text, "A
// group with the given GroupId already exists." or "Error accessing the storage.".
Status create_group(MlsDevice& device, std::string_view group_id);

// A new bare KeyPackage (not an MLSMessage); its private keys stay in the store until a Welcome
// consumes them.
Result<Bytes> create_key_package(MlsDevice& device);

// An MLSMessage with a PrivateMessage carrying `plaintext` in the current epoch.
Result<Bytes> encrypt_message(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> plaintext);

// The plaintext of an application message. A commit is merged and then reported as "commit
// applied; no application plaintext"; a proposal fails with "not an application message" and
// is not kept; a Welcome, GroupInfo or KeyPackage with "Wrong wire format".
Result<Bytes> decrypt_message(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> message);

// Merges one commit and returns the new epoch; another message fails with "not a commit".
Result<uint64_t> apply_commit(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> message);

// The group's current epoch.
Result<uint64_t> group_epoch(MlsDevice& device, std::string_view group_id);

// The group's epoch and whether this device is still a member of it (false once a commit
// removed it; the group stays stored).
struct GroupStanding {
  uint64_t epoch = 0;
  bool active = true;
};
Result<GroupStanding> group_standing(MlsDevice& device, std::string_view group_id);

// What add_member returns: the commit (MLSMessage, PublicMessage) and Welcome (MLSMessage) it
// made, the ratchet tree after the merge, and the GroupInfo (MLSMessage) and ratchet tree of
// the epoch the commit was made in.
struct AddMemberOutput {
  Bytes commit;
  Bytes welcome;
  Bytes ratchet_tree_after;
  Bytes group_info;
  Bytes ratchet_tree;
};

// What remove_member returns; group_info and ratchet_tree belong to the epoch before the commit.
struct RemoveMemberOutput {
  Bytes commit;
  Bytes group_info;
  Bytes ratchet_tree;
};

// Adds the member of a bare KeyPackage (bytes after it are ignored), which is validated before
// the group is loaded; the commit is merged at once.
Result<AddMemberOutput> add_member(MlsDevice& device, std::string_view group_id,
                                   std::span<const uint8_t> key_package);

// Removes the lowest occupied leaf whose signature key equals `member_key` ("member not in the
// group" when none does); the commit is merged at once.
Result<RemoveMemberOutput> remove_member(MlsDevice& device, std::string_view group_id,
                                         std::span<const uint8_t> member_key);

// The signed GroupInfo (MLSMessage, external_pub as its one extension) and the ratchet tree of
// the group's current epoch.
Result<std::pair<Bytes, Bytes>> export_group_info(const mls::Group& group,
                                                  const mls::SignatureKeyPair& signer);

// The bare RatchetTree encoding (the ratchet_tree extension's data).
Result<Bytes> serialize_ratchet_tree(const mls::Tree& tree);

// --- commits the service must take first ---
//
// A staged commit is made from the group's current epoch and kept durably beside the group
// (the commit's bytes and the group state it leads to), while the group itself stays at its
// epoch. It is merged once the service has taken the commit, or discarded. A device holds at
// most one staged commit per group; merging another member's commit discards it (the service
// took that one instead).

// What staging a commit made: the commit (MLSMessage), the Welcome when a member was added
// (else empty), the GroupInfo and ratchet tree of the current epoch, and the new epoch.
struct StagedCommit {
  Bytes commit;
  Bytes welcome;
  Bytes group_info;
  Bytes ratchet_tree;
  uint64_t epoch = 0;
};

// Stages the add of a bare KeyPackage's member (validated first). Fails as add_member does, or
// with kCommitAlreadyStaged.
Result<StagedCommit> stage_add_member(MlsDevice& device, std::string_view group_id,
                                      std::span<const uint8_t> key_package);
// Stages the removal of the lowest leaf with that signature key, as remove_member chooses it.
Result<StagedCommit> stage_remove_member(MlsDevice& device, std::string_view group_id,
                                         std::span<const uint8_t> member_key);

// The group-data type under which a group's staged commit is kept.
inline constexpr char kPendingCommitRecord[] = "pending_commit";

inline constexpr char kCommitAlreadyStaged[] =
    "an earlier change to this group still waits for the service's answer";

// The staged commit's bytes and epoch, when the group has one.
struct PendingCommit {
  Bytes commit;
  uint64_t epoch = 0;
};
Result<std::optional<PendingCommit>> pending_commit(MlsDevice& device, std::string_view group_id);
// Merges the staged commit and answers the new epoch. Fails with "no staged commit", or, when
// the group is no longer at the epoch it was staged from, discards it and fails with "the
// staged commit no longer fits the group".
Result<uint64_t> merge_pending_commit(MlsDevice& device, std::string_view group_id);
// Drops the staged commit; none is success.
Status discard_pending_commit(MlsDevice& device, std::string_view group_id);
// The ids of the groups with a staged commit.
Result<std::vector<std::string>> groups_with_pending_commit(MlsDevice& device);

// Joins the group of a Welcome (an MLSMessage) with one of the device's key packages, which is
// consumed even when the join then fails; returns the group id. Fails with "expected a
// welcome", "No matching key package was found in the key store.", the engine's Welcome texts,
// or "group id is not utf-8" (the group then stays stored).
Result<std::string> join_from_welcome(MlsDevice& device, std::span<const uint8_t> message);

// Joins only when the Welcome's group id is `group_id`: the join is made in a scratch state and
// the group is kept only then. A Welcome of another group fails with "the welcome is for
// another group" and leaves the store as it was (its key package included); other failures as
// join_from_welcome.
Status join_group_from_welcome(MlsDevice& device, std::string_view group_id,
                               std::span<const uint8_t> message);

}  // namespace vyr::crypto
