// One MLS client over its Store: the operations an application performs on its groups, each
// inside one write transaction of the store (nested inside the caller's own when one is open).
//
// Storage rules: a failed operation rolls back, except that a key package named by a Welcome is
// deleted before the Welcome is processed (it stays consumed when the join fails), and a commit
// that was merged stays merged. A message for another epoch fails and changes nothing.
//
// Encoded inputs that are empty or end too early fail with a text naming them ("The key package
// is cut short.", "The Welcome is empty.", "The message is cut short.").
//
// A Client borrows its Store, which must outlive it. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vyr/mls/bytes.h"
#include "vyr/mls/group.h"
#include "vyr/mls/storage.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// The data type under which a group's configuration is recorded beside its state.
inline constexpr char kGroupConfigRecord[] = "join_group_config";

Bytes encode_group_config(const GroupConfig& c);

class Client {
 public:
  // `clock` gives Unix seconds (for key package lifetimes). Default: the system clock.
  Client(Store& store, SignatureKeyPair signer, Credential credential, GroupConfig config = {},
         std::function<uint64_t()> clock = {});

  // A new group with this client as its only member. Fails with "A group with the given
  // GroupId already exists." when the store holds the id.
  Status create_group(ByteView group_id, std::vector<Extension> extensions = {});

  // A new key package, stored with its private keys under its reference.
  Result<KeyPackageBundle> create_key_package();

  // The stored group with this client's configuration, which is written back beside it.
  // Fails with "no group " followed by the id bytes when the store does not hold it.
  Result<Group> load_group(ByteView group_id);

  // An application message (an encoded MLSMessage with a PrivateMessage).
  Result<Bytes> encrypt(ByteView group_id, ByteView plaintext);

  // Processes an encoded MLSMessage; bytes after the message are ignored. A commit is merged
  // and stored; a proposal is cached for the epoch when `keep_proposals` is set, and otherwise
  // reported and dropped (the stored group stays as it was). Default: kept.
  struct Received {
    ProcessedMessage::Kind kind = ProcessedMessage::Kind::application;
    Bytes application_data;
    uint64_t epoch = 0;  // the group's epoch afterwards
    bool active = true;  // false once a commit has removed this client
  };
  Result<Received> process(ByteView group_id, ByteView message, bool keep_proposals = true);

  // A commit made and merged at once, with what the group looked like before it.
  struct CommitOutput {
    Bytes commit;                  // encoded MLSMessage
    std::optional<Bytes> welcome;  // encoded MLSMessage, when members were added
    Bytes group_info;              // encoded MLSMessage with the GroupInfo of the old epoch
    Bytes ratchet_tree;            // the tree of the old epoch
    Bytes ratchet_tree_after;      // the tree of the new epoch
    uint64_t epoch = 0;            // the new epoch
  };
  // Adds the member of an encoded KeyPackage (bytes after it are ignored); the key package is
  // validated before the group is loaded.
  Result<CommitOutput> add_member(ByteView group_id, ByteView key_package);
  Result<CommitOutput> remove_member(ByteView group_id, LeafIndex leaf);
  // Commits the proposals cached in this epoch, plus `proposals`.
  Result<CommitOutput> commit(ByteView group_id, const std::vector<Proposal>& proposals);

  // Joins from an encoded MLSMessage with a Welcome; returns the group id.
  Result<Bytes> join(ByteView welcome_message, const std::optional<Tree>& tree = std::nullopt);

  // The encoded MLSMessage with the signed GroupInfo of the current epoch (external_pub as its
  // only extension) and the encoded ratchet tree.
  struct GroupInfoExport {
    Bytes group_info;
    Bytes ratchet_tree;
  };
  Result<GroupInfoExport> export_group_info(ByteView group_id);

  Store& store() { return store_; }
  const SignatureKeyPair& signer() const { return signer_; }

 private:
  Result<CommitOutput> commit_on(const Group& g, const std::vector<Proposal>& proposals);
  uint64_t now() const { return clock_(); }

  Store& store_;
  SignatureKeyPair signer_;
  Credential credential_;
  GroupConfig config_;
  std::function<uint64_t()> clock_;
};

}  // namespace vyr::mls
