// The group state machine: creating a group, processing messages, proposing, encrypting
// and GroupInfo. Commits are in group_commit.cpp, joining in group_join.cpp and the stored
// state in group_state.cpp.
#include "vyr/mls/group.h"

#include <algorithm>
#include <set>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"

#include "group_shared.h"

namespace vyr::mls {

using namespace group_detail;

// The current epoch's PSK comes from secrets_. Older epochs come from past_resumption_psks_, a
// list of (epoch, psk) pairs that a commit extends and trims to config_.resumption_psks_kept when
// it ends an epoch. An epoch that is neither current nor kept gives the same error text as an
// unknown external PSK in find_psk.
Result<SecretBytes> Group::resumption_psk(uint64_t epoch) const {
  if (epoch == context_.epoch) return secrets_.resumption_psk;
  for (const auto& [e, psk] : past_resumption_psks_) {
    if (e == epoch) return psk;
  }
  return err("A pre-shared key referenced by the commit is not available.");
}

// The new key limits reach the current secret tree at once, and trim_kept runs straight away. A
// lowered past_epochs_kept or key limit therefore drops epochs and keys now, not at the next epoch
// change.
void Group::set_config(const GroupConfig& c) {
  config_ = c;
  secret_tree_.set_limits(c.limits);
  trim_kept();
}

// Oldest first: retire_epoch appends at the back and trim_kept drops from the front.
std::vector<uint64_t> Group::past_epochs() const {
  std::vector<uint64_t> out;
  for (const PastEpoch& p : past_epochs_) out.push_back(p.context.epoch);
  return out;
}

// Counts keys of one kind in the current secret tree plus every kept past epoch's tree. trim_kept
// compares this total against that kind's limit.
size_t Group::kept_keys(KeptKey kind) const {
  size_t n = secret_tree_.kept_keys(kind);
  for (const PastEpoch& p : past_epochs_) n += p.secret_tree.kept_keys(kind);
  return n;
}

// The sum of both kinds. trim_kept never applies this total as a bound; each kind has its own
// limit.
size_t Group::kept_keys() const { return kept_keys(KeptKey::skipped) + kept_keys(KeptKey::read); }

// `left` arrives by value, so retiring its epoch changes only this copy. It takes our config
// first, so retire_epoch and trim_kept follow our past_epochs_kept and key limits (with zero,
// nothing is kept). Its past epochs, with its own current epoch as the newest entry, replace ours
// entirely and are then trimmed again to our limits.
void Group::take_past_epochs_from(Group left) {
  left.config_ = config_;
  left.retire_epoch();
  past_epochs_ = std::move(left.past_epochs_);
  trim_kept();
}

// Snapshots what reading the ending epoch's application messages needs: context, sender data
// secret, the secret tree with its ratchet positions, and each member's signature key. It must run
// before tree_, context_ and secrets_ are overwritten for the next epoch. With past_epochs_kept at
// zero, existing entries are cleared too.
void Group::retire_epoch() {
  if (config_.past_epochs_kept == 0) {
    past_epochs_.clear();
    return;
  }
  PastEpoch p;
  p.context = context_;
  p.sender_data_secret = secrets_.sender_data_secret;
  p.secret_tree = secret_tree_;
  // Signature keys are stored by leaf index, so process_past can verify a sender after the tree
  // has changed or lost that member. Blank leaves get no entry, so the sender check in
  // process_past rejects them.
  for (LeafIndex i = 0; i < tree_.leaf_count(); ++i) {
    if (const LeafNode* l = tree_.leaf(i)) p.signature_keys.emplace(i, l->signature_key);
  }
  past_epochs_.push_back(std::move(p));
  trim_kept();
}

// Epochs are capped first, dropping the oldest, so their keys stop counting. Example: the read
// limit is 10, the one past epoch holds 6 read keys and the current epoch holds 7, so n is 13. The
// past epoch gives up 3, n reaches 10, and the current epoch keeps all 7.
void Group::trim_kept() {
  while (past_epochs_.size() > config_.past_epochs_kept) past_epochs_.pop_front();
  // Each kind within its own bound: a burst of skipped generations must never push out the keys
  // of messages already read.
  for (KeptKey kind : {KeptKey::skipped, KeptKey::read}) {
    const uint32_t limit =
        kind == KeptKey::skipped ? config_.skipped_keys_limit : config_.read_keys_limit;
    // A zero limit leaves that kind unbounded.
    if (limit == 0) continue;
    size_t n = kept_keys(kind);
    // Past epochs hold the oldest keys; the current epoch gives up keys only after them.
    for (PastEpoch& p : past_epochs_) {
      while (n > limit && p.secret_tree.drop_oldest_key(kind)) --n;
    }
    while (n > limit && secret_tree_.drop_oldest_key(kind)) --n;
  }
}

// Works on a full copy of the group in next, so the past epoch's ratchet advance (and any kept
// read key) reaches only the state the caller may adopt. Only application content is accepted;
// proposals and commits of a kept past epoch get the epoch-mismatch error.
Result<ProcessedMessage> Group::process_past(const PrivateMessage& message, Group& next) const {
  auto past = std::find_if(past_epochs_.begin(), past_epochs_.end(),
                           [&](const PastEpoch& p) { return p.context.epoch == message.epoch; });
  if (past == past_epochs_.end()) {
    return err("The message is from epoch " + std::to_string(message.epoch) +
               ", whose keys this member no longer keeps (the group is at epoch " +
               std::to_string(context_.epoch) + ").");
  }
  // content_type is read from the message header, so a handshake message is refused before any
  // decryption or ratchet step.
  if (message.content_type != ContentType::application) {
    return err("The message is from epoch " + std::to_string(message.epoch) +
               " but the group is at epoch " + std::to_string(context_.epoch) + ".");
  }
  next = *this;
  // The offset of the found entry picks the matching entry in the copy, whose deque has the same
  // order.
  PastEpoch& p = next.past_epochs_[static_cast<size_t>(past - past_epochs_.begin())];
  auto ac = unprotect_private(
      message, p.secret_tree, p.sender_data_secret,
      [&](uint32_t leaf) { return p.signature_keys.count(leaf) > 0; }, config_.keep_message_keys);
  if (!ac) return std::move(ac).take_error();
  LeafIndex sender = ac->content.sender.index;
  // The sender key comes from the epoch's snapshot, not the current tree, so a member removed
  // since then still verifies with the key it signed with.
  if (!verify_content_signature(*ac, p.signature_keys.at(sender), p.context)) {
    return err("The message signature is not valid.");
  }
  ProcessedMessage out;
  out.kind = ProcessedMessage::Kind::application;
  out.sender = sender;
  out.application_data = std::get<Bytes>(ac->content.content);
  return out;
}

// tree_ must already hold the new epoch's tree, because the fresh secret tree is sized by its leaf
// count. Pending proposals and the private keys of proposed Updates belong to the old epoch and
// are dropped. Commit paths call this last, after retire_epoch and the tree and context updates.
void Group::start_epoch(EpochSecrets secrets) {
  secrets_ = std::move(secrets);
  secret_tree_ = SecretTree(secrets_.encryption_secret, tree_.leaf_count(), config_.limits);
  proposals_.clear();
  pending_update_keys_.clear();
}

// Builds a one-member group at epoch 0 with the creator at leaf 0. The first confirmation tag
// covers an empty transcript hash, and the interim hash derived from it starts the chain that the
// first commit extends.
Result<Group> Group::create(Bytes group_id, LeafNode leaf, SecretBytes encryption_private_key,
                            SecretBytes signature_private_key, std::vector<Extension> extensions,
                            GroupConfig config) {
  if (group_id.empty()) return err("The group id is empty.");
  Group g;
  g.config_ = config;
  g.tree_ = Tree::with_leaf(std::move(leaf));
  g.priv_.own_leaf = 0;
  // Node index 0 is leaf 0's node in the array tree; other code indexes keys through
  // tree::leaf_to_node.
  g.priv_.keys[0] = std::move(encryption_private_key);
  g.signature_private_key_ = std::move(signature_private_key);
  g.context_.group_id = std::move(group_id);
  g.context_.epoch = 0;
  // The tree hash must be set before encode_context feeds the context into the key schedule.
  g.context_.tree_hash = g.tree_.root_hash();
  g.context_.extensions = std::move(extensions);
  // The first epoch starts from a random init secret and no commit.
  SecretBytes init(random_bytes(kHashLength));
  auto secrets =
      derive_epoch_secrets(init, zero_secret(), zero_secret(), encode_context(g.context_));
  if (!secrets) return std::move(secrets).take_error();
  g.confirmation_tag_ = mls::confirmation_tag(secrets->confirmation_key, {});
  g.interim_transcript_hash_ = interim_transcript_hash({}, g.confirmation_tag_);
  g.start_epoch(std::move(*secrets));
  return g;
}

// Never changes *this. On success the new state is left in next for the caller to adopt, and
// trim_kept is applied only then, so a failed message costs no stored keys.
Result<ProcessedMessage> Group::process(const MLSMessage& message, const ExternalPskLookup& psks,
                                        Group& next) const {
  // Application messages of kept past epochs stay readable, also after this member's removal.
  if (const auto* pm = std::get_if<PrivateMessage>(&message.message);
      pm && pm->group_id == context_.group_id && pm->epoch < context_.epoch &&
      config_.past_epochs_kept > 0) {
    auto r = process_past(*pm, next);
    if (r) next.trim_kept();
    return r;
  }
  // An evicted group refuses every current-epoch message with the eviction text.
  if (!active_) return err(kEvicted);
  auto check_header = [&](const Bytes& group_id, uint64_t epoch) -> Status {
    if (group_id != context_.group_id) return err("The message belongs to another group.");
    if (epoch != context_.epoch) {
      return err("The message is from epoch " + std::to_string(epoch) +
                 " but the group is at epoch " + std::to_string(context_.epoch) + ".");
    }
    return ok_status();
  };
  // Only member senders pass. A blank leaf is refused, and so is this member's own leaf, so a
  // handshake message this member sent is never applied as if received.
  auto check_sender = [&](const Sender& s) -> Status {
    switch (s.sender_type) {
      case SenderType::member:
        if (!tree_.leaf(s.index)) return err("The message's sender is not a member of the group.");
        if (s.index == priv_.own_leaf) return err("The message was sent by this member.");
        return ok_status();
      case SenderType::new_member_commit:
        return err("External commits are not supported.");
      default:
        return err("Messages from external senders are not supported.");
    }
  };

  if (const auto* pm = std::get_if<PublicMessage>(&message.message)) {
    VYR_TRY_STATUS(check_header(pm->content.group_id, pm->content.epoch));
    VYR_TRY_STATUS(check_sender(pm->content.sender));
    // This check runs before unprotect_public, so application data in a PublicMessage fails
    // without any membership-tag work.
    if (pm->content.content_type() == ContentType::application) {
      return err("Application messages must be sent as PrivateMessage.");
    }
    auto ac = unprotect_public(*pm, context_, secrets_.membership_key);
    if (!ac) return std::move(ac).take_error();
    // The leaf pointer is non-null here because check_sender already refused blank leaves.
    if (!verify_content_signature(*ac, tree_.leaf(pm->content.sender.index)->signature_key,
                                  context_)) {
      return err("The message signature is not valid.");
    }
    // next is copied only after the signature check; process_content then adds proposals or a new
    // epoch to it.
    next = *this;
    auto r = process_content(*ac, psks, next);
    if (r) next.trim_kept();
    return r;
  }
  if (const auto* pm = std::get_if<PrivateMessage>(&message.message)) {
    VYR_TRY_STATUS(check_header(pm->group_id, pm->epoch));
    // The copy takes the advanced sender ratchet; the caller keeps it only on success.
    next = *this;
    // A blank sender leaf is refused before its ratchet is touched.
    auto ac = unprotect_private(
        *pm, next.secret_tree_, secrets_.sender_data_secret,
        [&](uint32_t leaf) { return tree_.leaf(leaf) != nullptr; }, config_.keep_message_keys);
    if (!ac) return std::move(ac).take_error();
    // Our own application message opens with the key kept when it was sent; the sending
    // ratchet hands out no other.
    bool own_application = ac->content.sender.sender_type == SenderType::member &&
                           ac->content.sender.index == priv_.own_leaf &&
                           ac->content.content_type() == ContentType::application;
    // Own handshake messages still go through check_sender and are refused.
    if (!own_application) VYR_TRY_STATUS(check_sender(ac->content.sender));
    // For any sender other than this member, check_sender has already refused blank leaves before
    // this lookup.
    if (!verify_content_signature(*ac, tree_.leaf(ac->content.sender.index)->signature_key,
                                  context_)) {
      return err("The message signature is not valid.");
    }
    auto r = process_content(*ac, psks, next);
    if (r) next.trim_kept();
    return r;
  }
  // Any message variant other than these two gets this error.
  return err("Wrong wire format");
}

// The proposal is cached in next's proposals_ under its ref, so a later commit by this member can
// include it by reference. Without a given proposal, an Update is built: a fresh HPKE key pair,
// and this member's leaf re-signed with the new public key.
Result<MLSMessage> Group::propose(ProposalType type, std::optional<Proposal> proposal,
                                  Group& next_out) const {
  if (!active_) return err(kEvicted);
  Group next = *this;
  LeafIndex own = priv_.own_leaf;
  if (type == kProposalUpdate && !proposal) {
    auto kp = hpke::generate_key_pair();
    if (!kp) return std::move(kp).take_error();
    LeafNode leaf = *tree_.leaf(own);
    leaf.encryption_key = kp->public_key;
    leaf.leaf_node_source = LeafNodeSource::update;
    // Update-source leaf nodes carry neither a lifetime nor a parent hash. The signature covers
    // the group id and leaf index through leaf_node_tbs.
    leaf.lifetime = {};
    leaf.parent_hash.clear();
    auto sig = SignWithLabel(signature_private_key_, "LeafNodeTBS",
                             leaf_node_tbs(leaf, context_.group_id, own));
    if (!sig) return std::move(sig).take_error();
    leaf.signature = std::move(*sig);
    // The private key is stored by its public key. process_content installs it when another
    // member's commit applies this Update and replaces our leaf with that key.
    next.pending_update_keys_[kp->public_key] = std::move(kp->private_key);
    proposal = Proposal{Update{std::move(leaf)}};
  }
  if (!proposal) return err("No proposal was given.");
  switch (proposal->proposal_type()) {
    case kProposalReInit:
      return err("ReInit proposals are not supported.");
    case kProposalExternalInit:
      return err("External commits are not supported.");
    default:
      break;
  }
  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender{SenderType::member, own};
  fc.content = *proposal;
  // A PrivateMessage advances the handshake ratchet of next's secret tree, so the caller must
  // adopt next_out to stay in step.
  WireFormat wf =
      config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  auto ac = sign_content(wf, std::move(fc), signature_private_key_, context_);
  if (!ac) return std::move(ac).take_error();
  MLSMessage out;
  if (wf == WireFormat::public_message) {
    auto pm = protect_public(*ac, context_, secrets_.membership_key);
    if (!pm) return std::move(pm).take_error();
    out.message = std::move(*pm);
  } else {
    auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret, config_.padding);
    if (!pm) return std::move(pm).take_error();
    out.message = std::move(*pm);
  }
  // The ref hashes the encoded AuthenticatedContent, the same encoding process_content hashes on
  // receipt, so sender and receivers cache the proposal under equal refs.
  next.proposals_.push_back({MakeProposalRef(encode_to_bytes(*ac)), *proposal, own});
  next_out = std::move(next);
  return out;
}

// Refused while proposals are pending. keep_message_keys lets this member's own message be opened
// later through the own_application path in process. trim_kept then bounds any key kept that way.
Result<MLSMessage> Group::encrypt(ByteView plaintext, ByteView authenticated_data,
                                  Group& next_out) const {
  if (!active_) return err(kEvicted);
  if (!proposals_.empty()) return err("Can't create message because a pending proposal exists.");
  Group next = *this;
  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender{SenderType::member, priv_.own_leaf};
  fc.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  fc.content = Bytes(plaintext.begin(), plaintext.end());
  auto ac =
      sign_content(WireFormat::private_message, std::move(fc), signature_private_key_, context_);
  if (!ac) return std::move(ac).take_error();
  auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret, config_.padding,
                            config_.keep_message_keys);
  if (!pm) return std::move(pm).take_error();
  next.trim_kept();
  next_out = std::move(next);
  return MLSMessage{kProtocolVersionMls10, std::move(*pm)};
}

// Signs a GroupInfo for the current epoch. It carries the external public key derived from the
// epoch secrets, the ratchet tree if asked for, and the confirmation tag of the commit that began
// the epoch. A signing failure is reported with the signer's error text attached.
Result<GroupInfo> Group::group_info(bool with_ratchet_tree) const {
  if (!active_) return err(kEvicted);
  auto ext = secrets_.external_key_pair();
  if (!ext) return std::move(ext).take_error();
  GroupInfo gi;
  gi.group_context = context_;
  Writer pub;
  pub.opaque(ext->public_key);  // struct { HPKEPublicKey external_pub; } ExternalPub;
  gi.extensions.push_back({kExtensionExternalPub, pub.take()});
  if (with_ratchet_tree) gi.extensions.push_back(ratchet_tree_extension(tree_));
  gi.confirmation_tag = confirmation_tag_;
  gi.signer = priv_.own_leaf;
  auto sig = SignWithLabel(signature_private_key_, "GroupInfoTBS", group_info_tbs(gi));
  if (!sig) return err("An internal error occurred while signing the GroupInfo: " + sig.error());
  gi.signature = std::move(*sig);
  return gi;
}

}  // namespace vyr::mls
