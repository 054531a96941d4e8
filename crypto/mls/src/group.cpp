#include "vyr/mls/group.h"

#include <algorithm>
#include <set>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"

namespace vyr::mls {
namespace {

constexpr char kEvicted[] = "Tried to use a group after being evicted from it.";

Bytes encode_context(const GroupContext& c) { return encode_to_bytes(c); }

Extension ratchet_tree_extension(const Tree& t) { return {kExtensionRatchetTree, t.encode()}; }

// A proposal of the list being committed, with the leaf that proposed it.
struct Entry {
  Proposal proposal;
  LeafIndex sender = 0;
};

// The outcome of validating and applying a proposal list to the current tree and context.
struct Applied {
  Tree tree;
  std::vector<Extension> extensions;
  std::vector<LeafIndex> new_leaves;
  std::vector<const KeyPackage*> added;  // parallel to new_leaves
  std::vector<PskWithSecret> psks;
  bool path_required = false;
};

}  // namespace

// The proposal-list rules shared by the committer and the receivers of a commit.
struct CommitEngine {
  static Result<SecretBytes> find_psk(const Group& g, const PreSharedKeyID& id,
                                      const ExternalPskLookup& psks) {
    if (id.psk_nonce.size() != kHashLength) {
      return err("A pre-shared key nonce has the wrong length.");
    }
    if (id.psktype == PSKType::external) {
      std::optional<SecretBytes> v = psks ? psks(id.psk_id) : std::nullopt;
      if (!v) return err("A pre-shared key referenced by the commit is not available.");
      return std::move(*v);
    }
    if (id.usage != ResumptionPSKUsage::application) {
      return err("Resumption pre-shared keys for reinit or branch are not supported.");
    }
    if (id.psk_group_id != g.group_id()) {
      return err("A pre-shared key referenced by the commit is not available.");
    }
    return g.resumption_psk(id.psk_epoch);
  }

  // `now` set: the committer checks lifetimes of new key packages too.
  static Result<Applied> apply(const Group& g, const std::vector<Entry>& list, LeafIndex committer,
                               std::optional<uint64_t> now, const ExternalPskLookup& psks) {
    Applied out;
    out.tree = g.tree_;
    out.extensions = g.context_.extensions;
    if (list.empty()) out.path_required = true;

    std::set<LeafIndex> touched;
    std::set<Bytes> psk_ids;
    std::set<Bytes> added_keys;
    int gce = 0;
    std::vector<const Entry*> updates, removes, adds;
    for (const Entry& e : list) {
      switch (e.proposal.proposal_type()) {
        case kProposalAdd: {
          const KeyPackage& kp = std::get<Add>(e.proposal.content).key_package;
          // Receivers do not hold the committer to the lifetime: it may have lapsed in transit.
          Status s = validate_key_package(kp, now ? *now : kp.leaf_node.lifetime.not_before);
          if (!s.ok()) return std::move(s).take_error();
          if (kp.cipher_suite != g.context_.cipher_suite) {
            return err("A key package's cipher suite does not match the group's.");
          }
          if (!added_keys.insert(kp.leaf_node.signature_key).second) {
            return err("The commit adds the same client twice.");
          }
          adds.push_back(&e);
          break;
        }
        case kProposalUpdate: {
          if (e.sender == committer) {
            return err("The commit contains an Update proposal from the committer.");
          }
          if (!touched.insert(e.sender).second) {
            return err("The commit contains more than one Update or Remove for one member.");
          }
          updates.push_back(&e);
          out.path_required = true;
          break;
        }
        case kProposalRemove: {
          LeafIndex r = std::get<Remove>(e.proposal.content).removed;
          if (!g.tree_.leaf(r)) return err("The member that should be removed can not be found.");
          if (r == committer) return err("The commit removes its own committer.");
          if (!touched.insert(r).second) {
            return err("The commit contains more than one Update or Remove for one member.");
          }
          removes.push_back(&e);
          out.path_required = true;
          break;
        }
        case kProposalPsk: {
          const PreSharedKeyID& id = std::get<PreSharedKey>(e.proposal.content).psk;
          if (!psk_ids.insert(encode_to_bytes(id)).second) {
            return err("The commit names one pre-shared key twice.");
          }
          auto secret = find_psk(g, id, psks);
          if (!secret) return std::move(secret).take_error();
          out.psks.push_back({id, std::move(*secret)});
          break;
        }
        case kProposalGroupContextExtensions:
          if (++gce > 1) return err("The commit contains more than one GroupContextExtensions.");
          out.extensions = std::get<GroupContextExtensions>(e.proposal.content).extensions;
          out.path_required = true;
          break;
        case kProposalReInit:
          return err("ReInit proposals are not supported.");
        default:
          return err("External commits are not supported.");
      }
    }

    for (const Entry* e : updates) {
      const LeafNode& leaf = std::get<Update>(e->proposal.content).leaf_node;
      const LeafNode* old = out.tree.leaf(e->sender);
      if (!old) return err("An Update proposal comes from a blank leaf.");
      if (leaf.leaf_node_source != LeafNodeSource::update) {
        return err("Invalid LeafNode source type");
      }
      if (leaf.encryption_key == old->encryption_key) {
        return err("An Update proposal keeps the old encryption key.");
      }
      Status s = validate_leaf_node(leaf, g.group_id(), e->sender, out.extensions);
      if (!s.ok()) return std::move(s).take_error();
      out.tree.update_leaf(e->sender, leaf);
    }
    for (const Entry* e : removes) out.tree.remove_leaf(std::get<Remove>(e->proposal.content).removed);
    for (const Entry* e : adds) {
      const KeyPackage& kp = std::get<Add>(e->proposal.content).key_package;
      for (LeafIndex i = 0; i < out.tree.leaf_count(); ++i) {
        const LeafNode* l = out.tree.leaf(i);
        if (l && l->signature_key == kp.leaf_node.signature_key) {
          return err("A key package's signature key already belongs to a member of the group.");
        }
      }
      out.new_leaves.push_back(out.tree.add_leaf(kp.leaf_node));
      out.added.push_back(&kp);
    }
    // Every member, old and new, must support the group's (possibly new) extensions.
    if (gce > 0 || !adds.empty()) {
      for (LeafIndex i = 0; i < out.tree.leaf_count(); ++i) {
        const LeafNode* l = out.tree.leaf(i);
        if (!l) continue;
        bool is_new = std::find(out.new_leaves.begin(), out.new_leaves.end(), i) !=
                      out.new_leaves.end();
        if (gce == 0 && !is_new) continue;
        Status s = validate_leaf_capabilities(*l, out.extensions);
        if (!s.ok()) return std::move(s).take_error();
        for (const Extension& ext : out.extensions) {
          if (ext.extension_type > kExtensionExternalSenders &&
              std::find(l->capabilities.extensions.begin(), l->capabilities.extensions.end(),
                        ext.extension_type) == l->capabilities.extensions.end()) {
            return err("A member does not support the group's extensions.");
          }
        }
      }
    }
    if (!out.tree.keys_unique()) return err("A public key appears twice in the ratchet tree.");
    return out;
  }

  static GroupContext provisional(const Group& g, const Applied& a, const Tree& t) {
    GroupContext c = g.context_;
    c.epoch += 1;
    c.tree_hash = t.root_hash();
    c.extensions = a.extensions;
    return c;
  }
};

Result<SecretBytes> Group::resumption_psk(uint64_t epoch) const {
  if (epoch == context_.epoch) return secrets_.resumption_psk;
  for (const auto& [e, psk] : past_resumption_psks_) {
    if (e == epoch) return psk;
  }
  return err("A pre-shared key referenced by the commit is not available.");
}

void Group::start_epoch(EpochSecrets secrets) {
  secrets_ = std::move(secrets);
  secret_tree_ = SecretTree(secrets_.encryption_secret, tree_.leaf_count(), config_.limits);
  proposals_.clear();
  pending_update_keys_.clear();
}

Result<Group> Group::create(Bytes group_id, LeafNode leaf, SecretBytes encryption_private_key,
                            SecretBytes signature_private_key, std::vector<Extension> extensions,
                            GroupConfig config) {
  if (group_id.empty()) return err("The group id is empty.");
  Group g;
  g.config_ = config;
  g.tree_ = Tree::with_leaf(std::move(leaf));
  g.priv_.own_leaf = 0;
  g.priv_.keys[0] = std::move(encryption_private_key);
  g.signature_private_key_ = std::move(signature_private_key);
  g.context_.group_id = std::move(group_id);
  g.context_.epoch = 0;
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

Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackageBundle& kpb,
                                   const ExternalPskLookup& psks) {
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    if (s.new_member == kpb.ref) {
      mine = &s;
      break;
    }
  }
  if (!mine) return err("No matching key package was found in the key store.");
  if (welcome.cipher_suite != kpb.key_package.cipher_suite) {
    return err("Ciphersuites in Welcome and key package bundle don't match.");
  }
  auto gs_bytes = DecryptWithLabel(kpb.init_private_key, "Welcome", welcome.encrypted_group_info,
                                   mine->encrypted_group_secrets.kem_output,
                                   mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return err("Could not decrypt the Welcome message.");
  auto gs = decode_from_bytes<GroupSecrets>(*gs_bytes);
  if (!gs) return err("Malformed Welcome message.");
  if (gs->joiner_secret.size() != kHashLength) {
    return err("No joiner secret found in the Welcome message.");
  }
  std::vector<PskWithSecret> psk_list;
  for (const auto& id : gs->psks) {
    if (id.psktype == PSKType::resumption) {
      return err("Resumption pre-shared keys are not available to a new member.");
    }
    std::optional<SecretBytes> v = psks ? psks(id.psk_id) : std::nullopt;
    if (!v) return err("A pre-shared key referenced by the Welcome is not available.");
    psk_list.push_back({id, std::move(*v)});
  }
  auto psk = psk_secret(psk_list);
  if (!psk) return std::move(psk).take_error();
  auto ws = welcome_secret(gs->joiner_secret, *psk);
  if (!ws) return std::move(ws).take_error();
  auto wk = welcome_key(*ws);
  if (!wk) return std::move(wk).take_error();
  auto gi_bytes = aead_open(wk->key, wk->nonce, {}, welcome.encrypted_group_info);
  if (!gi_bytes) return err("Could not decrypt the Welcome message.");
  auto gi = decode_from_bytes<GroupInfo>(*gi_bytes);
  if (!gi) return err("Malformed Welcome message.");
  return OpenedWelcome{std::move(*gs), std::move(*gi), std::move(*psk)};
}

Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& kpb,
                          SecretBytes signature_private_key, const std::optional<Tree>& given_tree,
                          const ExternalPskLookup& psks, GroupConfig config) {
  auto opened = open_welcome(welcome, kpb, psks);
  if (!opened) return std::move(opened).take_error();
  GroupSecrets* gs = &opened->secrets;
  GroupInfo* gi = &opened->group_info;
  SecretBytes* psk = &opened->psk_secret;
  Group g;
  g.config_ = config;

  std::optional<Tree> tree;
  for (const auto& e : gi->extensions) {
    if (e.extension_type != kExtensionRatchetTree) continue;
    auto t = Tree::decode(e.extension_data);
    if (!t) return err("The ratchet tree in the Welcome is malformed: " + t.error());
    tree = std::move(*t);
  }
  if (!tree) tree = given_tree;
  if (!tree) {
    return err("No ratchet tree available to build initial tree after receiving a Welcome "
               "message.");
  }

  const GroupContext& ctx = gi->group_context;
  const LeafNode* signer = tree->leaf(gi->signer);
  if (!signer ||
      !VerifyWithLabel(signer->signature_key, "GroupInfoTBS", group_info_tbs(*gi), gi->signature)) {
    return err("The signature on the GroupInfo is not valid.");
  }
  if (ctx.version != kProtocolVersionMls10) {
    return err("We don't support the version of the group we are trying to join.");
  }
  if (ctx.cipher_suite != kpb.key_package.cipher_suite) {
    return err("Ciphersuites in Welcome and key package bundle don't match.");
  }
  const Capabilities& own_caps = kpb.key_package.leaf_node.capabilities;
  for (const auto& e : ctx.extensions) {
    if (e.extension_type > kExtensionExternalSenders &&
        std::find(own_caps.extensions.begin(), own_caps.extensions.end(), e.extension_type) ==
            own_caps.extensions.end()) {
      return err("Unsupported extensions found in the GroupContext or KeyPackage of another "
                 "member.");
    }
  }
  if (!validate_leaf_capabilities(kpb.key_package.leaf_node, ctx.extensions).ok()) {
    return err("We don't support all capabilities of the group.");
  }

  if (tree->root_hash() != ctx.tree_hash) {
    return err("The tree hash of the ratchet tree does not match the GroupInfo.");
  }
  if (!tree->unmerged_leaves_valid()) return err("The ratchet tree has invalid unmerged leaves.");
  if (!tree->parent_hashes_valid()) return err("The ratchet tree has an invalid parent hash.");
  if (!tree->keys_unique()) return err("A public key appears twice in the ratchet tree.");
  for (LeafIndex i = 0; i < tree->leaf_count(); ++i) {
    if (const LeafNode* l = tree->leaf(i)) {
      Status s = validate_leaf_node(*l, ctx.group_id, i, ctx.extensions);
      if (!s.ok()) return err("A leaf of the ratchet tree is invalid: " + s.error());
    }
  }
  auto own = tree->find_leaf(kpb.key_package.leaf_node);
  if (!own) return err("The key package's leaf was not found in the ratchet tree.");

  g.tree_ = std::move(*tree);
  g.priv_.own_leaf = *own;
  g.priv_.keys[tree::leaf_to_node(*own)] = kpb.encryption_private_key;
  if (gs->path_secret) {
    NodeIndex ca = tree::common_ancestor(tree::leaf_to_node(*own), tree::leaf_to_node(gi->signer));
    auto steps = g.tree_.filtered_direct_path(gi->signer);
    size_t at = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].node == ca) at = i;
    }
    if (at == steps.size()) return err("The Welcome's path secret does not fit the ratchet tree.");
    auto implanted = g.priv_.implant(g.tree_, steps, at, *gs->path_secret);
    if (!implanted) return std::move(implanted).take_error();
  }

  auto secrets = epoch_secrets_from_joiner(gs->joiner_secret, *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  if (!equal_ct(mls::confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash),
                gi->confirmation_tag)) {
    return err("The computed confirmation tag does not match the expected one.");
  }
  g.context_ = ctx;
  g.confirmation_tag_ = gi->confirmation_tag;
  g.interim_transcript_hash_ =
      interim_transcript_hash(ctx.confirmed_transcript_hash, gi->confirmation_tag);
  g.signature_private_key_ = std::move(signature_private_key);
  g.start_epoch(std::move(*secrets));
  return g;
}

Result<ProcessedMessage> Group::process(const MLSMessage& message, const ExternalPskLookup& psks,
                                        Group& next) const {
  if (!active_) return err(kEvicted);
  auto check_header = [&](const Bytes& group_id, uint64_t epoch) -> Status {
    if (group_id != context_.group_id) return err("The message belongs to another group.");
    if (epoch != context_.epoch) {
      return err("The message is from epoch " + std::to_string(epoch) +
                 " but the group is at epoch " + std::to_string(context_.epoch) + ".");
    }
    return ok_status();
  };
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
    if (pm->content.content_type() == ContentType::application) {
      return err("Application messages must be sent as PrivateMessage.");
    }
    auto ac = unprotect_public(*pm, context_, secrets_.membership_key);
    if (!ac) return std::move(ac).take_error();
    if (!verify_content_signature(*ac, tree_.leaf(pm->content.sender.index)->signature_key,
                                  context_)) {
      return err("The message signature is not valid.");
    }
    next = *this;
    return process_content(*ac, psks, next);
  }
  if (const auto* pm = std::get_if<PrivateMessage>(&message.message)) {
    VYR_TRY_STATUS(check_header(pm->group_id, pm->epoch));
    // The copy takes the advanced sender ratchet; the caller keeps it only on success.
    next = *this;
    // A blank sender leaf is refused before its ratchet is touched.
    auto ac = unprotect_private(*pm, next.secret_tree_, secrets_.sender_data_secret,
                                [&](uint32_t leaf) { return tree_.leaf(leaf) != nullptr; });
    if (!ac) return std::move(ac).take_error();
    VYR_TRY_STATUS(check_sender(ac->content.sender));
    if (!verify_content_signature(*ac, tree_.leaf(ac->content.sender.index)->signature_key,
                                  context_)) {
      return err("The message signature is not valid.");
    }
    return process_content(*ac, psks, next);
  }
  return err("Wrong wire format");
}

Result<ProcessedMessage> Group::process_content(const AuthenticatedContent& ac,
                                                const ExternalPskLookup& psks,
                                                Group& next) const {
  ProcessedMessage out;
  LeafIndex sender = ac.content.sender.index;
  out.sender = sender;

  if (const auto* data = std::get_if<Bytes>(&ac.content.content)) {
    out.kind = ProcessedMessage::Kind::application;
    out.application_data = *data;
    return out;
  }
  if (const auto* p = std::get_if<Proposal>(&ac.content.content)) {
    switch (p->proposal_type()) {
      case kProposalReInit:
        return err("ReInit proposals are not supported.");
      case kProposalExternalInit:
        return err("External commits are not supported.");
      default:
        break;
    }
    out.kind = ProcessedMessage::Kind::proposal;
    next.proposals_.push_back({MakeProposalRef(encode_to_bytes(ac)), *p, sender});
    return out;
  }

  const Commit& commit = std::get<Commit>(ac.content.content);
  out.kind = ProcessedMessage::Kind::commit;
  std::vector<Entry> list;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.value)) {
      list.push_back({*p, sender});
      continue;
    }
    const Bytes& ref = std::get<Bytes>(por.value);
    auto it = std::find_if(proposals_.begin(), proposals_.end(),
                           [&](const CachedProposal& c) { return c.ref == ref; });
    if (it == proposals_.end()) return err("A proposal referenced by the commit is not known.");
    list.push_back({it->proposal, it->sender});
  }
  auto applied = CommitEngine::apply(*this, list, sender, std::nullopt, psks);
  if (!applied) return std::move(applied).take_error();
  Applied& a = *applied;
  if (a.path_required && !commit.path) return err("The commit is missing its UpdatePath.");

  Tree tree = a.tree;
  SecretBytes commit_secret = zero_secret();
  GroupContext ctx;
  // An Update of ours applied by this commit: our leaf now holds the key we proposed.
  if (const LeafNode* mine = a.tree.leaf(priv_.own_leaf);
      mine && tree_.leaf(priv_.own_leaf) &&
      mine->encryption_key != tree_.leaf(priv_.own_leaf)->encryption_key) {
    auto key = pending_update_keys_.find(mine->encryption_key);
    if (key == pending_update_keys_.end()) {
      return err("The commit replaces this member's leaf with one it did not propose.");
    }
    next.priv_.keys[tree::leaf_to_node(priv_.own_leaf)] = key->second;
  }
  // Removed by this commit, even when an Add of the same commit reuses the leaf.
  bool evicted = false;
  for (const Entry& e : list) {
    if (const auto* r = std::get_if<Remove>(&e.proposal.content)) {
      evicted = evicted || r->removed == priv_.own_leaf;
    }
  }
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    if (leaf.leaf_node_source != LeafNodeSource::commit) return err("Invalid LeafNode source type");
    Status s = validate_leaf_node(leaf, context_.group_id, sender, a.extensions);
    if (!s.ok()) return std::move(s).take_error();
    if (leaf.encryption_key == tree_.leaf(sender)->encryption_key) {
      return err("The committer's new leaf keeps the old encryption key.");
    }
    VYR_TRY_STATUS(merge_update_path(tree, sender, *commit.path));
    if (!tree.keys_unique()) return err("A public key appears twice in the ratchet tree.");
    ctx = CommitEngine::provisional(*this, a, tree);
    if (!evicted) {
      next.priv_.prune(a.tree);
      auto cs = decrypt_update_path(tree, next.priv_, sender, *commit.path, a.new_leaves,
                                    encode_context(ctx));
      if (!cs) return std::move(cs).take_error();
      commit_secret = std::move(*cs);
    }
  } else {
    ctx = CommitEngine::provisional(*this, a, tree);
  }

  if (evicted) {
    // Removed by this commit: the secrets of the new epoch are out of reach, and the group
    // stays only to answer every later use with the eviction text.
    next.tree_ = std::move(tree);
    next.context_ = ctx;
    next.priv_.keys.clear();
    next.secrets_ = EpochSecrets{};
    next.secret_tree_ = SecretTree{};
    next.proposals_.clear();
    next.past_resumption_psks_.clear();
    next.active_ = false;
    return out;
  }

  ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, ac);
  auto psk = psk_secret(a.psks);
  if (!psk) return std::move(psk).take_error();
  auto secrets =
      derive_epoch_secrets(secrets_.init_secret, commit_secret, *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  Bytes tag = mls::confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash);
  if (!equal_ct(tag, ac.auth.confirmation_tag)) {
    return err("The computed confirmation tag does not match the expected one.");
  }

  next.past_resumption_psks_.emplace_back(context_.epoch, secrets_.resumption_psk);
  while (next.past_resumption_psks_.size() > config_.resumption_psks_kept) {
    next.past_resumption_psks_.pop_front();
  }
  next.tree_ = std::move(tree);
  next.priv_.prune(next.tree_);
  next.context_ = ctx;
  next.interim_transcript_hash_ = interim_transcript_hash(ctx.confirmed_transcript_hash, tag);
  next.confirmation_tag_ = tag;
  next.start_epoch(std::move(*secrets));
  return out;
}

Result<CommitResult> Group::commit(const std::vector<Proposal>& proposals,
                                   const ExternalPskLookup& psks, uint64_t now,
                                   Group& next_out) const {
  if (!active_) return err(kEvicted);
  LeafIndex own = priv_.own_leaf;
  std::vector<Entry> by_value;
  for (const auto& p : proposals) by_value.push_back({p, own});
  auto alone = CommitEngine::apply(*this, by_value, own, now, psks);
  if (!alone && !proposals.empty()) return std::move(alone).take_error();
  // Cached proposals go in by reference as long as the list stays valid: a duplicate Remove,
  // our own Update or a proposal that has become stale is left out rather than blocking.
  std::vector<Entry> kept;
  Commit commit;
  std::set<Bytes> refs;
  for (const auto& c : proposals_) {
    if (!refs.insert(c.ref).second) continue;
    std::vector<Entry> trial = kept;
    trial.push_back({c.proposal, c.sender});
    trial.insert(trial.end(), by_value.begin(), by_value.end());
    if (!CommitEngine::apply(*this, trial, own, now, psks).ok()) continue;
    kept.push_back({c.proposal, c.sender});
    commit.proposals.push_back({c.ref});
  }
  std::vector<Entry> list = kept;
  list.insert(list.end(), by_value.begin(), by_value.end());
  for (const auto& p : proposals) commit.proposals.push_back({p});
  auto applied = CommitEngine::apply(*this, list, own, now, psks);
  if (!applied) return std::move(applied).take_error();
  Applied& a = *applied;

  Group next = *this;
  Tree tree = a.tree;
  next.priv_.prune(tree);
  // A commit that only adds members (or injects PSKs) needs no UpdatePath; leaving it out
  // spares one encryption per member of the group, which dominates large groups.
  std::optional<CreatedPath> created;
  if (a.path_required) {
    auto path = create_update_path(tree, next.priv_, own, *tree_.leaf(own), signature_private_key_,
                                   context_.group_id, a.new_leaves, [&](ByteView th) {
                                     GroupContext c = CommitEngine::provisional(*this, a, tree);
                                     c.tree_hash.assign(th.begin(), th.end());
                                     return encode_context(c);
                                   });
    if (!path) return std::move(path).take_error();
    created = std::move(*path);
    commit.path = created->path;
  }
  GroupContext ctx = CommitEngine::provisional(*this, a, tree);

  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender{SenderType::member, own};
  fc.content = commit;
  WireFormat wf = config_.encrypt_handshake ? WireFormat::private_message
                                            : WireFormat::public_message;
  auto ac = sign_content(wf, std::move(fc), signature_private_key_, context_);
  if (!ac) return std::move(ac).take_error();

  ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, *ac);
  auto psk = psk_secret(a.psks);
  if (!psk) return std::move(psk).take_error();
  auto secrets =
      derive_epoch_secrets(secrets_.init_secret, created ? created->commit_secret : zero_secret(),
                           *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  ac->auth.confirmation_tag = mls::confirmation_tag(secrets->confirmation_key,
                                               ctx.confirmed_transcript_hash);

  CommitResult out;
  out.commit.version = kProtocolVersionMls10;
  if (wf == WireFormat::public_message) {
    auto pm = protect_public(*ac, context_, secrets_.membership_key);
    if (!pm) return std::move(pm).take_error();
    out.commit.message = std::move(*pm);
  } else {
    auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret,
                              config_.padding);
    if (!pm) return std::move(pm).take_error();
    out.commit.message = std::move(*pm);
  }

  if (!a.new_leaves.empty()) {
    GroupInfo gi;
    gi.group_context = ctx;
    if (config_.ratchet_tree_extension) gi.extensions.push_back(ratchet_tree_extension(tree));
    gi.confirmation_tag = ac->auth.confirmation_tag;
    gi.signer = own;
    auto sig = SignWithLabel(signature_private_key_, "GroupInfoTBS", group_info_tbs(gi));
    if (!sig) return std::move(sig).take_error();
    gi.signature = std::move(*sig);
    auto wk = welcome_key(secrets->welcome_secret);
    if (!wk) return std::move(wk).take_error();
    Welcome w;
    w.cipher_suite = context_.cipher_suite;
    auto egi = aead_seal(wk->key, wk->nonce, {}, encode_to_bytes(gi));
    if (!egi) return std::move(egi).take_error();
    w.encrypted_group_info = std::move(*egi);
    for (size_t i = 0; i < a.new_leaves.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = secrets->joiner_secret;
      NodeIndex ca = tree::common_ancestor(tree::leaf_to_node(a.new_leaves[i]),
                                           tree::leaf_to_node(own));
      if (const SecretBytes* ps = created ? created->path_secret_of(ca) : nullptr) {
        gs.path_secret = *ps;
      }
      for (const auto& p : a.psks) gs.psks.push_back(p.id);
      const KeyPackage& kp = *a.added[i];
      auto ct = EncryptWithLabel(kp.init_key, "Welcome", w.encrypted_group_info,
                                 encode_to_bytes(gs));
      if (!ct) return std::move(ct).take_error();
      w.secrets.push_back({KeyPackageRef(encode_to_bytes(kp)),
                           {std::move(ct->kem_output), std::move(ct->ciphertext)}});
    }
    out.welcome = MLSMessage{kProtocolVersionMls10, std::move(w)};
  }

  next.past_resumption_psks_.emplace_back(context_.epoch, secrets_.resumption_psk);
  while (next.past_resumption_psks_.size() > config_.resumption_psks_kept) {
    next.past_resumption_psks_.pop_front();
  }
  next.tree_ = std::move(tree);
  next.context_ = ctx;
  next.confirmation_tag_ = ac->auth.confirmation_tag;
  next.interim_transcript_hash_ =
      interim_transcript_hash(ctx.confirmed_transcript_hash, next.confirmation_tag_);
  next.start_epoch(std::move(*secrets));
  next_out = std::move(next);
  return out;
}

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
    leaf.lifetime = {};
    leaf.parent_hash.clear();
    auto sig = SignWithLabel(signature_private_key_, "LeafNodeTBS",
                             leaf_node_tbs(leaf, context_.group_id, own));
    if (!sig) return std::move(sig).take_error();
    leaf.signature = std::move(*sig);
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
  WireFormat wf = config_.encrypt_handshake ? WireFormat::private_message
                                            : WireFormat::public_message;
  auto ac = sign_content(wf, std::move(fc), signature_private_key_, context_);
  if (!ac) return std::move(ac).take_error();
  MLSMessage out;
  if (wf == WireFormat::public_message) {
    auto pm = protect_public(*ac, context_, secrets_.membership_key);
    if (!pm) return std::move(pm).take_error();
    out.message = std::move(*pm);
  } else {
    auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret,
                              config_.padding);
    if (!pm) return std::move(pm).take_error();
    out.message = std::move(*pm);
  }
  next.proposals_.push_back({MakeProposalRef(encode_to_bytes(*ac)), *proposal, own});
  next_out = std::move(next);
  return out;
}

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
  auto ac = sign_content(WireFormat::private_message, std::move(fc), signature_private_key_,
                         context_);
  if (!ac) return std::move(ac).take_error();
  auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret, config_.padding);
  if (!pm) return std::move(pm).take_error();
  next_out = std::move(next);
  return MLSMessage{kProtocolVersionMls10, std::move(*pm)};
}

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

// --- state codec -----------------------------------------------------------------------------

namespace {

void encode_ratchet(Writer& w, const SecretBytes& secret, bool ready, uint32_t next_generation,
                    const std::map<uint32_t, RatchetKey>& unused) {
  w.u8(ready ? 1 : 0);
  w.u32(next_generation);
  encode(w, secret);
  w.u32(static_cast<uint32_t>(unused.size()));
  for (const auto& [gen, key] : unused) {
    w.u32(gen);
    encode(w, key.key);
    encode(w, key.nonce);
  }
}

bool decode_ratchet(Reader& r, SecretBytes& secret, bool& ready, uint32_t& next_generation,
                    std::map<uint32_t, RatchetKey>& unused) {
  uint8_t flag = 0;
  uint32_t count = 0;
  if (!r.u8(flag) || !r.u32(next_generation) || !decode(r, secret) || !r.u32(count)) return false;
  ready = flag != 0;
  if (count > r.remaining()) return r.fail("EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    RatchetKey k;
    if (!r.u32(k.generation) || !decode(r, k.key) || !decode(r, k.nonce)) return false;
    unused.emplace(k.generation, std::move(k));
  }
  return true;
}

}  // namespace

void encode(Writer& w, const SecretTree& t) {
  w.u32(t.leaf_count_);
  w.u32(t.limits_.out_of_order_window);
  w.u32(t.limits_.max_forward_distance);
  w.u32(static_cast<uint32_t>(t.nodes_.size()));
  for (const auto& [index, secret] : t.nodes_) {
    w.u32(index);
    encode(w, secret);
  }
  w.u32(static_cast<uint32_t>(t.leaves_.size()));
  for (const auto& [index, leaf] : t.leaves_) {
    w.u32(index);
    for (const SecretTree::Ratchet* r : {&leaf.handshake, &leaf.application}) {
      encode_ratchet(w, r->secret, r->ready, r->next_generation, r->unused);
    }
  }
}

bool decode(Reader& r, SecretTree& t) {
  uint32_t count = 0;
  if (!r.u32(t.leaf_count_) || !r.u32(t.limits_.out_of_order_window) ||
      !r.u32(t.limits_.max_forward_distance) || !r.u32(count)) {
    return false;
  }
  if (count > r.remaining()) return r.fail("EndOfStream");
  t.nodes_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    SecretBytes secret;
    if (!r.u32(index) || !decode(r, secret)) return false;
    t.nodes_[index] = std::move(secret);
  }
  if (!r.u32(count)) return false;
  if (count > r.remaining()) return r.fail("EndOfStream");
  t.leaves_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    if (!r.u32(index)) return false;
    if (index >= t.leaf_count_) return r.fail("secret tree leaf out of range");
    SecretTree::Leaf& leaf = t.leaves_[index];
    for (SecretTree::Ratchet* rt : {&leaf.handshake, &leaf.application}) {
      if (!decode_ratchet(r, rt->secret, rt->ready, rt->next_generation, rt->unused)) return false;
    }
  }
  return true;
}

namespace {
constexpr uint32_t kStateFormat = 1;

std::vector<SecretBytes*> epoch_fields(EpochSecrets& s) {
  return {&s.joiner_secret,     &s.welcome_secret,   &s.sender_data_secret, &s.encryption_secret,
          &s.exporter_secret,   &s.external_secret,  &s.confirmation_key,   &s.membership_key,
          &s.resumption_psk,    &s.epoch_authenticator, &s.init_secret};
}
}  // namespace

Bytes Group::serialize() const {
  Writer w;
  w.u32(kStateFormat);
  encode(w, context_);
  w.opaque(tree_.encode());
  w.u32(priv_.own_leaf);
  w.u32(static_cast<uint32_t>(priv_.keys.size()));
  for (const auto& [n, k] : priv_.keys) {
    w.u32(n);
    encode(w, k);
  }
  encode(w, signature_private_key_);
  EpochSecrets s = secrets_;
  for (SecretBytes* f : epoch_fields(s)) encode(w, *f);
  encode(w, secret_tree_);
  w.opaque(interim_transcript_hash_);
  w.opaque(confirmation_tag_);
  w.u32(static_cast<uint32_t>(proposals_.size()));
  for (const auto& p : proposals_) {
    w.opaque(p.ref);
    encode(w, p.proposal);
    w.u32(p.sender);
  }
  w.u32(static_cast<uint32_t>(past_resumption_psks_.size()));
  for (const auto& [e, psk] : past_resumption_psks_) {
    w.u64(e);
    encode(w, psk);
  }
  w.u32(static_cast<uint32_t>(pending_update_keys_.size()));
  for (const auto& [pub, key] : pending_update_keys_) {
    w.opaque(pub);
    encode(w, key);
  }
  w.u8(config_.encrypt_handshake ? 1 : 0);
  w.u32(config_.padding);
  w.u32(config_.resumption_psks_kept);
  w.u8(config_.ratchet_tree_extension ? 1 : 0);
  w.u32(config_.limits.out_of_order_window);
  w.u32(config_.limits.max_forward_distance);
  w.u8(active_ ? 1 : 0);
  return w.take();
}

Result<Group> Group::deserialize(ByteView bytes) {
  Reader r(bytes);
  Group g;
  uint32_t format = 0, count = 0;
  Bytes tree_bytes;
  if (!r.u32(format)) return err("stored group state: " + r.error());
  if (format != kStateFormat) return err("stored group state has unknown format " + std::to_string(format));
  if (!decode(r, g.context_) || !r.opaque(tree_bytes) || !r.u32(g.priv_.own_leaf) ||
      !r.u32(count)) {
    return err("stored group state: " + r.error());
  }
  if (count > r.remaining()) return err("stored group state: EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    SecretBytes k;
    if (!r.u32(n) || !decode(r, k)) return err("stored group state: " + r.error());
    g.priv_.keys[n] = std::move(k);
  }
  if (!decode(r, g.signature_private_key_)) return err("stored group state: " + r.error());
  for (SecretBytes* f : epoch_fields(g.secrets_)) {
    if (!decode(r, *f)) return err("stored group state: " + r.error());
  }
  if (!decode(r, g.secret_tree_) || !r.opaque(g.interim_transcript_hash_) ||
      !r.opaque(g.confirmation_tag_) || !r.u32(count)) {
    return err("stored group state: " + r.error());
  }
  if (count > r.remaining()) return err("stored group state: EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    CachedProposal p;
    if (!r.opaque(p.ref) || !decode(r, p.proposal) || !r.u32(p.sender)) {
      return err("stored group state: " + r.error());
    }
    g.proposals_.push_back(std::move(p));
  }
  if (!r.u32(count)) return err("stored group state: " + r.error());
  if (count > r.remaining()) return err("stored group state: EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t e = 0;
    SecretBytes psk;
    if (!r.u64(e) || !decode(r, psk)) return err("stored group state: " + r.error());
    g.past_resumption_psks_.emplace_back(e, std::move(psk));
  }
  if (!r.u32(count)) return err("stored group state: " + r.error());
  if (count > r.remaining()) return err("stored group state: EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    Bytes pub;
    SecretBytes key;
    if (!r.opaque(pub) || !decode(r, key)) return err("stored group state: " + r.error());
    g.pending_update_keys_[pub] = std::move(key);
  }
  uint8_t enc = 0, rte = 0, active = 0;
  if (!r.u8(enc) || !r.u32(g.config_.padding) || !r.u32(g.config_.resumption_psks_kept) ||
      !r.u8(rte) || !r.u32(g.config_.limits.out_of_order_window) ||
      !r.u32(g.config_.limits.max_forward_distance) || !r.u8(active) ||
      !r.expect_end("group state")) {
    return err("stored group state: " + r.error());
  }
  g.config_.encrypt_handshake = enc != 0;
  g.config_.ratchet_tree_extension = rte != 0;
  g.active_ = active != 0;
  auto tree = Tree::decode(tree_bytes);
  if (!tree) return err("stored group state: " + tree.error());
  g.tree_ = std::move(*tree);
  return g;
}

}  // namespace vyr::mls
