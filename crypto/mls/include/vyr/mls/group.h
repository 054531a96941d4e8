// The group state machine of one member: creating a group, joining from a Welcome, caching
// proposals of the epoch, creating and processing commits (with UpdatePath, PSKs, group context
// extensions), application messages, GroupInfo export, and the state codec used by storage.
//
// A Group is a value. Every transition works on a copy and returns the next state, so a failed
// operation leaves the caller's state untouched; the caller keeps the new value only on success.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/key_package.h"
#include "vyr/mls/key_schedule.h"
#include "vyr/mls/messages.h"
#include "vyr/mls/ratchet_tree.h"
#include "vyr/mls/secret_tree.h"
#include "vyr/mls/treekem.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// Settings of a group that the members do not need to agree on.
struct GroupConfig {
  // Outgoing proposals and commits as PrivateMessage instead of PublicMessage. Default: off.
  bool encrypt_handshake = false;
  // Zero bytes appended to the content of each PrivateMessage. Default: 0.
  uint32_t padding = 0;
  // Resumption PSKs of how many past epochs stay available. Default: 0.
  uint32_t resumption_psks_kept = 0;
  // Welcomes carry the ratchet tree in their GroupInfo. Default: on.
  bool ratchet_tree_extension = true;
  // Sender-ratchet window and forward distance. Default: 5 and 1000.
  SecretTreeLimits limits{5, 1000};
  // Application messages of how many past epochs stay readable: their sender-data secret,
  // secret tree, context and members' signature keys are kept, oldest dropped first.
  // Default: 0.
  uint32_t past_epochs_kept = 0;
  // The most keys of skipped generations the group keeps over its current and past epochs, the
  // oldest dropped first. 0: only the window bounds them. Default: 0.
  uint32_t skipped_keys_limit = 0;
  // The most keys of messages sent or read (see keep_message_keys) the group keeps over its
  // current and past epochs, the oldest dropped first; skipped keys never push them out.
  // 0: no bound. Default: 0.
  uint32_t read_keys_limit = 0;
  // This member keeps the key of each application message it sends or reads, so that it can
  // read the message (again) later; `read_keys_limit` bounds them. Default: off.
  bool keep_message_keys = false;

  bool operator==(const GroupConfig& o) const {
    return encrypt_handshake == o.encrypt_handshake && padding == o.padding &&
           resumption_psks_kept == o.resumption_psks_kept &&
           ratchet_tree_extension == o.ratchet_tree_extension &&
           limits.out_of_order_window == o.limits.out_of_order_window &&
           limits.max_forward_distance == o.limits.max_forward_distance &&
           past_epochs_kept == o.past_epochs_kept && skipped_keys_limit == o.skipped_keys_limit &&
           read_keys_limit == o.read_keys_limit && keep_message_keys == o.keep_message_keys;
  }
};

// The external PSKs a caller makes available, by psk_id. Null result: not available.
using ExternalPskLookup = std::function<std::optional<SecretBytes>(ByteView psk_id)>;

// A proposal received in the current epoch, kept for commits that refer to it.
struct CachedProposal {
  Bytes ref;
  Proposal proposal;
  LeafIndex sender = 0;
};

class Group;

// The decrypted parts of a Welcome for one of this member's key packages.
struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  SecretBytes psk_secret;
};
// Finds the entry for `key_package`, decrypts the group secrets with its init key, resolves the
// PSKs and decrypts the GroupInfo. Nothing is verified beyond decryption and decoding.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackageBundle& key_package,
                                   const ExternalPskLookup& psks);

// What processing a message produced.
struct ProcessedMessage {
  enum class Kind { application, proposal, commit };
  Kind kind = Kind::application;
  Bytes application_data;  // application messages
  LeafIndex sender = 0;
};

struct CommitResult {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;  // when the commit adds members
};

class Group {
 public:
  Group() = default;

  // A new group of one member at epoch 0. `leaf` is this member's leaf as in a key package
  // (source key_package with a lifetime); `encryption_private_key` belongs to its key.
  static Result<Group> create(Bytes group_id, LeafNode leaf, SecretBytes encryption_private_key,
                              SecretBytes signature_private_key, std::vector<Extension> extensions,
                              GroupConfig config);

  // Joins from a Welcome with one of this member's key packages. The tree comes from the
  // GroupInfo's ratchet_tree extension or, when that is absent, from `tree` (null: none).
  static Result<Group> join(const Welcome& welcome, const KeyPackageBundle& key_package,
                            SecretBytes signature_private_key, const std::optional<Tree>& tree,
                            const ExternalPskLookup& psks, GroupConfig config);

  // Processes a PublicMessage or PrivateMessage of this group and returns the next state
  // through `next`. Proposals are cached for the epoch; commits are merged into `next`. An
  // application message of a kept past epoch is read with that epoch's keys (also after this
  // member was removed), and one this member sent with the key it kept. On failure `next`
  // holds nothing useful and this state is unchanged.
  Result<ProcessedMessage> process(const MLSMessage& message, const ExternalPskLookup& psks,
                                   Group& next) const;

  // Commits the cached proposals (by reference) and `proposals` (by value) with an UpdatePath.
  // `now` is used to validate key packages of Add proposals.
  Result<CommitResult> commit(const std::vector<Proposal>& proposals, const ExternalPskLookup& psks,
                              uint64_t now, Group& next) const;

  // Sends a proposal (as PublicMessage, or PrivateMessage with encrypt_handshake) and caches it
  // in `next` like a received one. An Update needs no leaf: a fresh one is made, and its private
  // key is kept until a commit applies it or the epoch ends.
  Result<MLSMessage> propose(ProposalType type, std::optional<Proposal> proposal,
                             Group& next) const;
  Result<MLSMessage> propose(const Proposal& proposal, Group& next) const {
    return propose(proposal.proposal_type(), proposal, next);
  }
  Result<MLSMessage> propose_update(Group& next) const {
    return propose(kProposalUpdate, std::nullopt, next);
  }

  // An application message as PrivateMessage; `next` holds the advanced sender ratchet.
  Result<MLSMessage> encrypt(ByteView plaintext, ByteView authenticated_data, Group& next) const;

  // A signed GroupInfo of the current epoch with the external_pub extension and, when asked,
  // the ratchet tree.
  Result<GroupInfo> group_info(bool with_ratchet_tree) const;

  const Bytes& group_id() const { return context_.group_id; }
  uint64_t epoch() const { return context_.epoch; }
  const GroupContext& context() const { return context_; }
  const Tree& tree() const { return tree_; }
  LeafIndex own_leaf() const { return priv_.own_leaf; }
  bool active() const { return active_; }
  const EpochSecrets& secrets() const { return secrets_; }
  const Bytes& confirmation_tag() const { return confirmation_tag_; }
  const std::vector<CachedProposal>& pending_proposals() const { return proposals_; }
  const GroupConfig& config() const { return config_; }
  // Also applies the sender-ratchet limits to the current epoch and trims what is kept.
  void set_config(const GroupConfig& c);
  // The past epochs whose application messages can still be read, oldest first.
  std::vector<uint64_t> past_epochs() const;
  // Message keys kept over the current and past epochs: of one kind, or of both.
  size_t kept_keys(KeptKey kind) const;
  size_t kept_keys() const;
  // For a state made by a commit from `from` and merged only later: takes the past epochs, and
  // the reading keys of the epoch the commit left, from `from` as it stands now, so that keys
  // used or kept there since the commit was made are neither revived nor lost.
  // `from` is taken by value so that a caller done with it moves it in instead of copying the
  // whole group. REQUIRES: epoch() == from.epoch() + 1
  void take_past_epochs_from(Group from);

  // The whole state, secrets included, for storage.
  Bytes serialize() const;
  static Result<Group> deserialize(ByteView bytes);

 private:
  friend struct CommitEngine;

  // `next` starts as a copy of this state and is changed in place; it is garbage on failure.
  Result<ProcessedMessage> process_content(const AuthenticatedContent& ac,
                                           const ExternalPskLookup& psks, Group& next) const;
  void start_epoch(EpochSecrets secrets);
  // Keeps what reading the current epoch's application messages needs, before a commit
  // replaces it.
  void retire_epoch();
  // Drops past epochs and kept keys beyond the configured bounds, oldest first, each kind of key
  // within its own bound.
  void trim_kept();
  Result<ProcessedMessage> process_past(const PrivateMessage& message, Group& next) const;
  Result<SecretBytes> resumption_psk(uint64_t epoch) const;

  GroupContext context_;
  Tree tree_;
  TreePrivateKeys priv_;
  SecretBytes signature_private_key_;
  EpochSecrets secrets_;
  SecretTree secret_tree_;
  Bytes interim_transcript_hash_;
  Bytes confirmation_tag_;
  std::vector<CachedProposal> proposals_;
  std::deque<std::pair<uint64_t, SecretBytes>> past_resumption_psks_;  // newest last
  // Private keys of this member's proposed Update leaves of the epoch, by public key.
  std::map<Bytes, SecretBytes> pending_update_keys_;
  // What reading an application message of a past epoch needs.
  struct PastEpoch {
    GroupContext context;
    SecretBytes sender_data_secret;
    SecretTree secret_tree;
    std::map<LeafIndex, Bytes> signature_keys;  // of the members of that epoch
  };
  std::deque<PastEpoch> past_epochs_;  // oldest first
  GroupConfig config_;
  bool active_ = true;
};

}  // namespace vyr::mls
