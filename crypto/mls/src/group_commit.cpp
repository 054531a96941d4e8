// Commits: the proposal-list rules, making a commit and applying a received one.
#include "vyr/mls/group.h"

#include <algorithm>
#include <set>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"

#include "group_shared.h"

namespace vyr::mls {

using namespace group_detail;

namespace {

// A proposal of the list being committed, with the leaf that proposed it.
struct Entry {
  // For a by-value proposal in a commit, this is the committer; for a referenced one, the leaf
  // cached with it.
  Proposal proposal;
  // apply uses the sender to refuse Updates from the committer and to pick which leaf an Update
  // replaces.
  LeafIndex sender = 0;
};

// The outcome of validating and applying a proposal list to the current tree and context.
struct Applied {
  // The tree after the proposals only; a commit's UpdatePath is merged into a separate copy.
  Tree tree;
  // Starts as the current context extensions and is replaced only by a GroupContextExtensions
  // proposal.
  std::vector<Extension> extensions;
  std::vector<LeafIndex> new_leaves;
  // added[i] is the key package placed at new_leaves[i]; commit relies on this to encrypt each
  // Welcome entry.
  std::vector<const KeyPackage*> added;  // parallel to new_leaves
  // PSKs in list order, each with its looked-up secret; psk_secret and the Welcome use this order.
  std::vector<PskWithSecret> psks;
  // Set by an empty list, or by any Update, Remove or GroupContextExtensions proposal.
  bool path_required = false;
};

}  // namespace

// The proposal-list rules shared by the committer and the receivers of a commit.
struct CommitEngine {
  // The nonce must be kHashLength bytes. An external PSK comes from the caller's lookup, and a
  // missing lookup counts as an unknown id. A resumption PSK must be for application use and this
  // group, and its epoch must be current or kept.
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
    // Two passes. The first checks each proposal on its own and records duplicates and PSK
    // secrets. The second applies Updates, then Removes, then Adds, whatever the list order, so an
    // Add sees the leaves Removes have freed. g itself is never changed. The committer passes
    // `now` and so also checks new key package lifetimes.
    Applied out;
    out.tree = g.tree_;
    out.extensions = g.context_.extensions;
    // An empty list is a commit made only to refresh the path, so it needs an UpdatePath.
    if (list.empty()) out.path_required = true;

    // Leaves already named by an Update or Remove; each member may appear once in total.
    std::set<LeafIndex> touched;
    std::set<Bytes> psk_ids;
    std::set<Bytes> added_keys;
    // gce counts GroupContextExtensions proposals; a second one fails the commit.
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
          // Distinct signature keys among this commit's Adds. Clashes with existing members are
          // checked after Removes, so a removed member's key may be added again.
          if (!added_keys.insert(kp.leaf_node.signature_key).second) {
            return err("The commit adds the same client twice.");
          }
          adds.push_back(&e);
          break;
        }
        case kProposalUpdate: {
          // The committer changes its own leaf through the UpdatePath, never through an Update.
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
        // Every other type, ExternalInit among them, is refused with this text.
        default:
          return err("External commits are not supported.");
      }
    }

    // Updates are checked against out.tree, so a leaf made blank cannot be updated. The new leaf
    // is validated against the extensions this commit sets.
    for (const Entry* e : updates) {
      const LeafNode& leaf = std::get<Update>(e->proposal.content).leaf_node;
      const LeafNode* old = out.tree.leaf(e->sender);
      if (!old) return err("An Update proposal comes from a blank leaf.");
      if (leaf.leaf_node_source != LeafNodeSource::update) {
        return err("Invalid LeafNode source type");
      }
      // An Update must change the leaf's encryption key.
      if (leaf.encryption_key == old->encryption_key) {
        return err("An Update proposal keeps the old encryption key.");
      }
      Status s = validate_leaf_node(leaf, g.group_id(), e->sender, out.extensions);
      if (!s.ok()) return std::move(s).take_error();
      out.tree.update_leaf(e->sender, leaf);
    }
    for (const Entry* e : removes)
      out.tree.remove_leaf(std::get<Remove>(e->proposal.content).removed);
    // The search covers leaves added earlier in this loop as well as members that survived the
    // Removes.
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
        bool is_new =
            std::find(out.new_leaves.begin(), out.new_leaves.end(), i) != out.new_leaves.end();
        // With only Adds, existing members keep extensions they already support, so only the new
        // leaves are checked.
        if (gce == 0 && !is_new) continue;
        Status s = validate_leaf_capabilities(*l, out.extensions);
        if (!s.ok()) return std::move(s).take_error();
        for (const Extension& ext : out.extensions) {
          // Extension types at or below kExtensionExternalSenders are not looked up in the leaf's
          // capabilities; any type above must be listed there.
          if (ext.extension_type > kExtensionExternalSenders &&
              std::find(l->capabilities.extensions.begin(), l->capabilities.extensions.end(),
                        ext.extension_type) == l->capabilities.extensions.end()) {
            return err("A member does not support the group's extensions.");
          }
        }
      }
    }
    if (!out.tree.keys_unique()) return err("A public key appears twice in the ratchet tree.");
    // Credential support is checked again only when Adds or Updates brought new leaves.
    if (!adds.empty() || !updates.empty()) VYR_TRY_STATUS(validate_credential_support(out.tree));
    return out;
  }

  // The next epoch's context without a confirmed transcript hash. Its tree hash comes from t,
  // which callers pass after any UpdatePath has been merged.
  static GroupContext provisional(const Group& g, const Applied& a, const Tree& t) {
    GroupContext c = g.context_;
    c.epoch += 1;
    c.tree_hash = t.root_hash();
    c.extensions = a.extensions;
    return c;
  }
};

// Handles content whose signature has already been checked. Application data is returned as is,
// and a proposal is cached in next. A commit is rebuilt into a proposal list, applied, and run
// through the key schedule. Its confirmation tag must match before next moves to the new epoch, or
// before next is evicted when the commit removes this member.
Result<ProcessedMessage> Group::process_content(const AuthenticatedContent& ac,
                                                const ExternalPskLookup& psks, Group& next) const {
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
    // The ref is computed over the whole AuthenticatedContent, as propose computes it on the
    // sending side.
    next.proposals_.push_back({MakeProposalRef(encode_to_bytes(ac)), *p, sender});
    return out;
  }

  const Commit& commit = std::get<Commit>(ac.content.content);
  out.kind = ProcessedMessage::Kind::commit;
  std::vector<Entry> list;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.value)) {
      // Inline proposals count as the committer's own.
      list.push_back({*p, sender});
      continue;
    }
    const Bytes& ref = std::get<Bytes>(por.value);
    auto it = std::find_if(proposals_.begin(), proposals_.end(),
                           [&](const CachedProposal& c) { return c.ref == ref; });
    if (it == proposals_.end()) return err("A proposal referenced by the commit is not known.");
    // A referenced proposal keeps the leaf that originally proposed it.
    list.push_back({it->proposal, it->sender});
  }
  auto applied = CommitEngine::apply(*this, list, sender, std::nullopt, psks);
  if (!applied) return std::move(applied).take_error();
  Applied& a = *applied;
  if (a.path_required && !commit.path) return err("The commit is missing its UpdatePath.");

  // tree takes the UpdatePath merge; a.tree stays as the proposals alone left it, and the own-leaf
  // check and key pruning use it.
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
    // Installed only in next, so a commit that fails later leaves the key unused.
    next.priv_.keys[tree::leaf_to_node(priv_.own_leaf)] = key->second;
  }
  // Removed by this commit, even when an Add of the same commit reuses the leaf.
  bool evicted = false;
  for (const Entry& e : list) {
    if (const auto* r = std::get_if<Remove>(&e.proposal.content)) {
      evicted = evicted || r->removed == priv_.own_leaf;
    }
  }
  // The committer's new leaf must have source commit, pass validation under the new extensions,
  // and change its encryption key. The context is built from the merged tree, since its tree hash
  // goes into the context used to decrypt the path.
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
    VYR_TRY_STATUS(validate_credential_support(tree));
    ctx = CommitEngine::provisional(*this, a, tree);
    if (!evicted) {
      next.priv_.prune(a.tree);
      // The context passed is the provisional one with the merged tree hash, matching what the
      // committer builds in its create_update_path callback.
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
    // stays only to answer every later use with the eviction text and to read the kept past
    // epochs' messages.
    next.retire_epoch();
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

  // The transcript hash chains the old interim hash with this commit. The old init secret, the
  // commit secret (zero without a path) and the PSK secret then give the new epoch's secrets.
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, ac);
  auto psk = psk_secret(a.psks);
  if (!psk) return std::move(psk).take_error();
  auto secrets =
      derive_epoch_secrets(secrets_.init_secret, commit_secret, *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  Bytes tag = mls::confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash);
  // Constant-time comparison. On mismatch the caller drops next, so the cached proposal refs and
  // installed keys are lost too.
  if (!equal_ct(tag, ac.auth.confirmation_tag)) {
    return err("The computed confirmation tag does not match the expected one.");
  }

  // Keeps the ending epoch's resumption PSK before the epoch moves on. Example: with
  // resumption_psks_kept at 2, a commit at epoch 5 holding entries for 3 and 4 adds 5 and drops 3,
  // leaving 4 and 5 while the group moves to 6.
  next.past_resumption_psks_.emplace_back(context_.epoch, secrets_.resumption_psk);
  while (next.past_resumption_psks_.size() > config_.resumption_psks_kept) {
    next.past_resumption_psks_.pop_front();
  }
  // retire_epoch snapshots tree_, context_ and secrets_, so it must run before they are replaced.
  next.retire_epoch();
  next.tree_ = std::move(tree);
  next.priv_.prune(next.tree_);
  next.context_ = ctx;
  next.interim_transcript_hash_ = interim_transcript_hash(ctx.confirmed_transcript_hash, tag);
  next.confirmation_tag_ = tag;
  next.start_epoch(std::move(*secrets));
  return out;
}

// Builds a commit from the given proposals (sent inline) and any cached proposals that still fit,
// then produces the signed commit, a Welcome when members are added, and the new-epoch state in
// next_out.
Result<CommitResult> Group::commit(const std::vector<Proposal>& proposals,
                                   const ExternalPskLookup& psks, uint64_t now,
                                   Group& next_out) const {
  if (!active_) return err(kEvicted);
  LeafIndex own = priv_.own_leaf;
  std::vector<Entry> by_value;
  for (const auto& p : proposals) by_value.push_back({p, own});
  auto alone = CommitEngine::apply(*this, by_value, own, now, psks);
  // Given proposals must apply on their own, so their error is reported instead of being masked by
  // the cached ones.
  if (!alone && !proposals.empty()) return std::move(alone).take_error();
  // Cached proposals go in by reference as long as the list stays valid: a duplicate Remove,
  // our own Update or a proposal that has become stale is left out rather than blocking.
  std::vector<Entry> kept;
  Commit commit;
  std::set<Bytes> refs;
  for (const auto& c : proposals_) {
    // A ref cached twice is offered only once.
    if (!refs.insert(c.ref).second) continue;
    // Greedy trial: each cached proposal is tested with those already kept plus the inline ones.
    // Example: two cached Removes of leaf 3 under different refs; the first is kept, and the
    // second fails the one-Update-or-Remove-per-member rule and is skipped.
    std::vector<Entry> trial = kept;
    trial.push_back({c.proposal, c.sender});
    trial.insert(trial.end(), by_value.begin(), by_value.end());
    if (!CommitEngine::apply(*this, trial, own, now, psks).ok()) continue;
    kept.push_back({c.proposal, c.sender});
    commit.proposals.push_back({c.ref});
  }
  std::vector<Entry> list = kept;
  list.insert(list.end(), by_value.begin(), by_value.end());
  // References come before inline proposals, the same order receivers rebuild from
  // commit.proposals in process_content.
  for (const auto& p : proposals) commit.proposals.push_back({p});
  auto applied = CommitEngine::apply(*this, list, own, now, psks);
  if (!applied) return std::move(applied).take_error();
  Applied& a = *applied;

  Group next = *this;
  Tree tree = a.tree;
  // Pruning uses the tree the proposals produced, before any path is created.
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
  // Built from tree as it stands after create_update_path, the same tree stored as the new epoch's
  // tree.
  GroupContext ctx = CommitEngine::provisional(*this, a, tree);

  FramedContent fc;
  fc.group_id = context_.group_id;
  fc.epoch = context_.epoch;
  fc.sender = Sender{SenderType::member, own};
  fc.content = commit;
  WireFormat wf =
      config_.encrypt_handshake ? WireFormat::private_message : WireFormat::public_message;
  auto ac = sign_content(wf, std::move(fc), signature_private_key_, context_);
  if (!ac) return std::move(ac).take_error();

  // Same order as a receiver: transcript hash, then PSK secret, then key schedule from the old
  // init secret.
  ctx.confirmed_transcript_hash = confirmed_transcript_hash(interim_transcript_hash_, *ac);
  auto psk = psk_secret(a.psks);
  if (!psk) return std::move(psk).take_error();
  auto secrets =
      derive_epoch_secrets(secrets_.init_secret, created ? created->commit_secret : zero_secret(),
                           *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  // The tag is filled in after sign_content, and receivers compare it against their own key
  // schedule.
  ac->auth.confirmation_tag =
      mls::confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash);

  CommitResult out;
  out.commit.version = kProtocolVersionMls10;
  if (wf == WireFormat::public_message) {
    auto pm = protect_public(*ac, context_, secrets_.membership_key);
    if (!pm) return std::move(pm).take_error();
    out.commit.message = std::move(*pm);
  } else {
    // Protected with the old epoch's keys, which is what receivers still hold.
    auto pm = protect_private(*ac, next.secret_tree_, secrets_.sender_data_secret, config_.padding);
    if (!pm) return std::move(pm).take_error();
    out.commit.message = std::move(*pm);
  }

  // A Welcome is built only when members are added. The GroupInfo for the new epoch is signed,
  // then sealed under the welcome key, and the sealed bytes become each joiner's encryption
  // context.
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
      // The joiner gets the path secret at the lowest node shared by its leaf and the committer's;
      // without an UpdatePath it gets none.
      NodeIndex ca =
          tree::common_ancestor(tree::leaf_to_node(a.new_leaves[i]), tree::leaf_to_node(own));
      if (const SecretBytes* ps = created ? created->path_secret_of(ca) : nullptr) {
        gs.path_secret = *ps;
      }
      for (const auto& p : a.psks) gs.psks.push_back(p.id);
      // added and new_leaves share one index, so entry i is encrypted to the key package placed at
      // new_leaves[i].
      const KeyPackage& kp = *a.added[i];
      auto ct =
          EncryptWithLabel(kp.init_key, "Welcome", w.encrypted_group_info, encode_to_bytes(gs));
      if (!ct) return std::move(ct).take_error();
      w.secrets.push_back({KeyPackageRef(encode_to_bytes(kp)),
                           {std::move(ct->kem_output), std::move(ct->ciphertext)}});
    }
    out.welcome = MLSMessage{kProtocolVersionMls10, std::move(w)};
  }

  // Same resumption-PSK bookkeeping as a receiver, so committer and receivers keep the same
  // epochs.
  next.past_resumption_psks_.emplace_back(context_.epoch, secrets_.resumption_psk);
  while (next.past_resumption_psks_.size() > config_.resumption_psks_kept) {
    next.past_resumption_psks_.pop_front();
  }
  next.retire_epoch();
  next.tree_ = std::move(tree);
  next.context_ = ctx;
  next.confirmation_tag_ = ac->auth.confirmation_tag;
  next.interim_transcript_hash_ =
      interim_transcript_hash(ctx.confirmed_transcript_hash, next.confirmation_tag_);
  next.start_epoch(std::move(*secrets));
  next_out = std::move(next);
  return out;
}

}  // namespace vyr::mls
