// The stored form of a group: the whole state, secrets included.
#include "vyr/mls/group.h"

#include <algorithm>
#include <set>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"

namespace vyr::mls {

namespace {

// Always writes the newest layout: the ready and sending flags, the next generation, the secret,
// then each unused key in ascending generation order with its key, nonce, kept_at and a kind byte
// (1 for read, 0 for skipped).
void encode_ratchet(Writer& w, const SecretBytes& secret, bool ready, bool sending,
                    uint32_t next_generation, const std::map<uint32_t, RatchetKey>& unused) {
  w.u8(ready ? 1 : 0);
  w.u8(sending ? 1 : 0);
  w.u32(next_generation);
  encode(w, secret);
  w.u32(static_cast<uint32_t>(unused.size()));
  for (const auto& [gen, key] : unused) {
    w.u32(gen);
    encode(w, key.key);
    encode(w, key.nonce);
    w.u64(key.kept_at);
    w.u8(key.kind == KeptKey::read ? 1 : 0);
  }
}

bool decode_ratchet(Reader& r, SecretTree::Layout layout, SecretBytes& secret, bool& ready,
                    bool& sending, uint32_t& next_generation,
                    std::map<uint32_t, RatchetKey>& unused) {
  // In kFirst the sending flag, kept_at and kind byte are all absent, so sending reads as false.
  // kOrdered has the flag and kept_at but no kind byte. Only kKinds stores the kind.
  const bool with_order = layout != SecretTree::kFirst;
  uint8_t flag = 0, send_flag = 0;
  uint32_t count = 0;
  if (!r.u8(flag) || (with_order && !r.u8(send_flag)) || !r.u32(next_generation) ||
      !decode(r, secret) || !r.u32(count)) {
    return false;
  }
  ready = flag != 0;
  sending = send_flag != 0;
  // Each entry needs at least one byte, so a count larger than the bytes left cannot be satisfied
  // and is refused before the loop runs.
  if (count > r.remaining()) return r.fail("EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    RatchetKey k;
    // When no kind byte is stored, the default depends on the layout: kOrdered keys are treated as
    // read and kFirst keys as skipped.
    uint8_t read = layout == SecretTree::kOrdered ? 1 : 0;
    if (!r.u32(k.generation) || !decode(r, k.key) || !decode(r, k.nonce) ||
        (with_order && !r.u64(k.kept_at)) || (layout == SecretTree::kKinds && !r.u8(read))) {
      return false;
    }
    k.kind = read != 0 ? KeptKey::read : KeptKey::skipped;
    // emplace keeps the first key for a repeated generation and drops later ones.
    unused.emplace(k.generation, std::move(k));
  }
  return true;
}

}  // namespace

// Writes the leaf count, both limits and next_kept_at_, then the node secrets, then each leaf's
// handshake ratchet followed by its application ratchet; decode_secret_tree reads this back in the
// kKinds layout.
void encode(Writer& w, const SecretTree& t) {
  w.u32(t.leaf_count_);
  w.u32(t.limits_.out_of_order_window);
  w.u32(t.limits_.max_forward_distance);
  w.u64(t.next_kept_at_);
  w.u32(static_cast<uint32_t>(t.nodes_.size()));
  for (const auto& [index, secret] : t.nodes_) {
    w.u32(index);
    encode(w, secret);
  }
  w.u32(static_cast<uint32_t>(t.leaves_.size()));
  for (const auto& [index, leaf] : t.leaves_) {
    w.u32(index);
    for (const SecretTree::Ratchet* r : {&leaf.handshake, &leaf.application}) {
      encode_ratchet(w, r->secret, r->ready, r->sending, r->next_generation, r->unused);
    }
  }
}

// Overwrites t's leaf count and limits and replaces its nodes and leaves; on failure t may be
// partly filled. The leaf count is read first because it bounds every stored leaf index.
bool decode_secret_tree(Reader& r, SecretTree& t, SecretTree::Layout layout) {
  const bool with_order = layout != SecretTree::kFirst;
  if (!r.u32(t.leaf_count_) || !r.u32(t.limits_.out_of_order_window) ||
      !r.u32(t.limits_.max_forward_distance)) {
    return false;
  }
  // kFirst stored no keeping counter, so it restarts at zero.
  t.next_kept_at_ = 0;
  if (with_order && !r.u64(t.next_kept_at_)) return false;
  uint32_t count = 0;
  if (!r.u32(count)) return false;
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
      if (!decode_ratchet(r, layout, rt->secret, rt->ready, rt->sending, rt->next_generation,
                          rt->unused)) {
        return false;
      }
    }
  }
  return true;
}

namespace {
// Format 2 stores sent keys and the keeping order in secret trees, and the past epochs; format 3
// the kind of each kept key and a bound per kind.
constexpr uint32_t kStateFormat = 3;
constexpr uint32_t kSecondStateFormat = 2;
constexpr uint32_t kFirstStateFormat = 1;

// Fixes the order of the eleven epoch secrets. serialize and deserialize both walk this list, so
// reordering it or adding a field changes the stored format.
std::vector<SecretBytes*> epoch_fields(EpochSecrets& s) {
  return {&s.joiner_secret,   &s.welcome_secret,      &s.sender_data_secret, &s.encryption_secret,
          &s.exporter_secret, &s.external_secret,     &s.confirmation_key,   &s.membership_key,
          &s.resumption_psk,  &s.epoch_authenticator, &s.init_secret};
}
}  // namespace

// Writes the whole state in format 3, in this order: context, tree, private node keys, signature
// key, epoch secrets, secret tree, transcript hash, tag, cached proposals, past resumption PSKs,
// pending update keys, configuration with the active flag, and past epochs. Every field must match
// the order in which deserialize reads it.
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
  // epoch_fields needs a mutable EpochSecrets, so this const method walks a copy of secrets_.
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
  // Fields up to the active flag are read back for every format; the ones after it are read only
  // for formats 2 and 3.
  w.u8(config_.encrypt_handshake ? 1 : 0);
  w.u32(config_.padding);
  w.u32(config_.resumption_psks_kept);
  w.u8(config_.ratchet_tree_extension ? 1 : 0);
  w.u32(config_.limits.out_of_order_window);
  w.u32(config_.limits.max_forward_distance);
  w.u8(active_ ? 1 : 0);
  w.u32(config_.past_epochs_kept);
  w.u32(config_.skipped_keys_limit);
  w.u32(config_.read_keys_limit);
  w.u8(config_.keep_message_keys ? 1 : 0);
  // Signature keys are written as the change from the epoch before, which is small: a commit
  // adds, removes or updates a few members.
  w.u32(static_cast<uint32_t>(past_epochs_.size()));
  // The first past epoch is compared against an empty map, so all of its keys are written as
  // changed.
  const std::map<LeafIndex, Bytes> none;
  const std::map<LeafIndex, Bytes>* before = &none;
  for (const PastEpoch& p : past_epochs_) {
    encode(w, p.context);
    encode(w, p.sender_data_secret);
    encode(w, p.secret_tree);
    // For example, if the previous epoch has {0:a, 1:b} and this one has {0:a, 2:c}, then gone is
    // [1] and changed is [(2, c)].
    std::vector<LeafIndex> gone;
    for (const auto& [leaf, key] : *before) {
      if (!p.signature_keys.count(leaf)) gone.push_back(leaf);
    }
    w.u32(static_cast<uint32_t>(gone.size()));
    for (LeafIndex leaf : gone) w.u32(leaf);
    std::vector<const std::pair<const LeafIndex, Bytes>*> changed;
    for (const auto& entry : p.signature_keys) {
      auto it = before->find(entry.first);
      if (it == before->end() || it->second != entry.second) changed.push_back(&entry);
    }
    w.u32(static_cast<uint32_t>(changed.size()));
    for (const auto* entry : changed) {
      w.u32(entry->first);
      w.opaque(entry->second);
    }
    before = &p.signature_keys;
  }
  return w.take();
}

// Rebuilds a group from the bytes of serialize, accepting formats 1 to 3. Any short, malformed or
// over-long input gives an error prefixed with "stored group state".
Result<Group> Group::deserialize(ByteView bytes) {
  Reader r(bytes);
  Group g;
  uint32_t format = 0, count = 0;
  Bytes tree_bytes;
  if (!r.u32(format)) return err("stored group state: " + r.error());
  if (format != kStateFormat && format != kSecondStateFormat && format != kFirstStateFormat)
    return err("stored group state has unknown format " + std::to_string(format));
  const bool first_format = format == kFirstStateFormat;
  // Format 1 maps to kFirst, 2 to kOrdered and 3 to kKinds; that layout is used for the current
  // secret tree and for every past epoch's secret tree.
  const SecretTree::Layout layout = first_format                   ? SecretTree::kFirst
                                    : format == kSecondStateFormat ? SecretTree::kOrdered
                                                                   : SecretTree::kKinds;
  if (!decode(r, g.context_) || !r.opaque(tree_bytes) || !r.u32(g.priv_.own_leaf) ||
      !r.u32(count)) {
    return err("stored group state: " + r.error());
  }
  // Each entry takes at least one byte, so a count larger than the bytes left is refused before
  // looping.
  if (count > r.remaining()) return err("stored group state: EndOfStream");
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    SecretBytes k;
    if (!r.u32(n) || !decode(r, k)) return err("stored group state: " + r.error());
    // A repeated node index overwrites the earlier key.
    g.priv_.keys[n] = std::move(k);
  }
  if (!decode(r, g.signature_private_key_)) return err("stored group state: " + r.error());
  for (SecretBytes* f : epoch_fields(g.secrets_)) {
    if (!decode(r, *f)) return err("stored group state: " + r.error());
  }
  if (!decode_secret_tree(r, g.secret_tree_, layout) || !r.opaque(g.interim_transcript_hash_) ||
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
  // These fields are stored in every format; format 1 stores nothing after them, so the remaining
  // configuration fields keep the values of a default-constructed Group.
  if (!r.u8(enc) || !r.u32(g.config_.padding) || !r.u32(g.config_.resumption_psks_kept) ||
      !r.u8(rte) || !r.u32(g.config_.limits.out_of_order_window) ||
      !r.u32(g.config_.limits.max_forward_distance) || !r.u8(active)) {
    return err("stored group state: " + r.error());
  }
  if (!first_format) {
    uint8_t keep_sent = 0;
    if (!r.u32(g.config_.past_epochs_kept) || !r.u32(g.config_.skipped_keys_limit)) {
      return err("stored group state: " + r.error());
    }
    // The second format had one bound over all kept keys: it now bounds each kind.
    g.config_.read_keys_limit = g.config_.skipped_keys_limit;
    // Only format 3 stores a separate read_keys_limit; format 2 keeps the copy of
    // skipped_keys_limit made above.
    if ((layout == SecretTree::kKinds && !r.u32(g.config_.read_keys_limit)) || !r.u8(keep_sent) ||
        !r.u32(count)) {
      return err("stored group state: " + r.error());
    }
    g.config_.keep_message_keys = keep_sent != 0;
    if (count > r.remaining()) return err("stored group state: EndOfStream");
    for (uint32_t i = 0; i < count; ++i) {
      PastEpoch p;
      uint32_t gone = 0, changed = 0;
      if (!decode(r, p.context) || !decode(r, p.sender_data_secret) ||
          !decode_secret_tree(r, p.secret_tree, layout) || !r.u32(gone)) {
        return err("stored group state: " + r.error());
      }
      // Each past epoch starts from the previous epoch's keys and applies the removals, then the
      // changes, undoing the delta written by serialize; the first epoch starts from an empty map.
      if (!g.past_epochs_.empty()) p.signature_keys = g.past_epochs_.back().signature_keys;
      if (gone > r.remaining()) return err("stored group state: EndOfStream");
      for (uint32_t k = 0; k < gone; ++k) {
        uint32_t leaf = 0;
        if (!r.u32(leaf)) return err("stored group state: " + r.error());
        p.signature_keys.erase(leaf);
      }
      if (!r.u32(changed)) return err("stored group state: " + r.error());
      if (changed > r.remaining()) return err("stored group state: EndOfStream");
      for (uint32_t k = 0; k < changed; ++k) {
        uint32_t leaf = 0;
        Bytes key;
        if (!r.u32(leaf) || !r.opaque(key)) return err("stored group state: " + r.error());
        p.signature_keys.insert_or_assign(leaf, std::move(key));
      }
      g.past_epochs_.push_back(std::move(p));
    }
  }
  // Trailing bytes are refused, and the flags are set only after the whole stream has been read.
  if (!r.expect_end("group state")) return err("stored group state: " + r.error());
  g.config_.encrypt_handshake = enc != 0;
  g.config_.ratchet_tree_extension = rte != 0;
  g.active_ = active != 0;
  // The tree bytes are decoded only after the rest of the state has parsed.
  auto tree = Tree::decode(tree_bytes);
  if (!tree) return err("stored group state: " + tree.error());
  g.tree_ = std::move(*tree);
  return g;
}

}  // namespace vyr::mls
