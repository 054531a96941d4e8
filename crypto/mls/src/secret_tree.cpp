/*
 * Derives per-sender message keys from one encryption secret by walking a tree of secrets, then
 * running a handshake ratchet and an application ratchet for each leaf. Tree nodes live in nodes_
 * and are derived lazily when a leaf's ratchet is first asked for, so each leaf pays only for its
 * own path. Keys that are sent, skipped or already read can be kept in each ratchet's unused map,
 * and kept_at ordering lets callers drop the oldest keys first.
 */
#include "vyr/mls/secret_tree.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "vyr/mls/crypto.h"
#include "vyr/mls/tree_math.h"

namespace vyr::mls {

SecretTree::SecretTree(const SecretBytes& encryption_secret, uint32_t leaf_count,
                       SecretTreeLimits limits)
    : leaf_count_(leaf_count), limits_(limits) {
  // With no leaves, no root secret is stored, and init_leaf can never find one.
  if (leaf_count == 0) return;
  nodes_.emplace(tree::root(leaf_count), encryption_secret);
}

Status SecretTree::init_leaf(uint32_t leaf) {
  tree::NodeIndex x = tree::leaf_to_node(leaf);
  // Walk up to the lowest ancestor whose secret is still held, then derive down to the leaf,
  // dropping each parent secret once both children exist.
  std::vector<tree::NodeIndex> path{x};
  for (tree::NodeIndex p : tree::direct_path(x, leaf_count_)) path.push_back(p);
  size_t top = 0;
  while (top < path.size() && !nodes_.count(path[top])) ++top;
  if (top == path.size())
    return err("secret tree has no secret left for leaf " + std::to_string(leaf));
  // path[i-1] is a child of path[i], so each pass puts one step closer to the leaf in nodes_.
  // Erasing the parent keeps it from being derived again.
  for (size_t i = top; i > 0; --i) {
    tree::NodeIndex p = path[i];
    const SecretBytes& secret = nodes_.at(p);
    auto l = ExpandWithLabel(secret, "tree", bytes_of("left"), kHashLength);
    auto r = ExpandWithLabel(secret, "tree", bytes_of("right"), kHashLength);
    if (!l || !r) return err("secret tree derivation failed");
    nodes_[tree::left(p)] = std::move(*l);
    nodes_[tree::right(p)] = std::move(*r);
    nodes_.erase(p);
  }
  const SecretBytes& leaf_secret = nodes_.at(x);
  auto hs = ExpandWithLabel(leaf_secret, "handshake", {}, kHashLength);
  auto app = ExpandWithLabel(leaf_secret, "application", {}, kHashLength);
  if (!hs || !app) return err("secret tree derivation failed");
  Leaf& state = leaves_[leaf];
  state.handshake.secret = std::move(*hs);
  state.handshake.ready = true;
  state.application.secret = std::move(*app);
  state.application.ready = true;
  // Once both ratchet secrets exist, the leaf node's secret is discarded, so this leaf can never
  // be initialised twice.
  nodes_.erase(x);
  return ok_status();
}

Result<SecretTree::Ratchet*> SecretTree::ratchet(uint32_t leaf, RatchetType type) {
  if (leaf >= leaf_count_) return err("leaf index " + std::to_string(leaf) + " out of range");
  // Ratchets are created on first use, which consumes tree secrets along the path.
  if (!leaves_.count(leaf)) VYR_TRY_STATUS(init_leaf(leaf));
  Leaf& state = leaves_[leaf];
  return type == RatchetType::handshake ? &state.handshake : &state.application;
}

Result<RatchetKey> SecretTree::derive_and_advance(Ratchet& r) {
  // The check stops next_generation from wrapping back to 0 and reissuing old generations.
  if (r.next_generation == UINT32_MAX) return err("ratchet generation exhausted");
  uint32_t j = r.next_generation;
  auto key = DeriveTreeSecret(r.secret, "key", j, kAeadKeyLength);
  auto nonce = DeriveTreeSecret(r.secret, "nonce", j, kAeadNonceLength);
  auto next = DeriveTreeSecret(r.secret, "secret", j, kHashLength);
  if (!key || !nonce || !next) return err("ratchet derivation failed");
  r.secret = std::move(*next);
  r.next_generation = j + 1;
  return RatchetKey{j, std::move(*key), std::move(*nonce)};
}

void SecretTree::keep(Ratchet& r, RatchetKey k) {
  // A counter that only grows gives a global age order across all ratchets for drop_oldest_key.
  k.kept_at = next_kept_at_++;
  uint32_t generation = k.generation;
  r.unused.insert_or_assign(generation, std::move(k));
}

Result<RatchetKey> SecretTree::next_key(uint32_t leaf, RatchetType type, bool keep_copy) {
  auto rr = ratchet(leaf, type);
  if (!rr) return std::move(rr).take_error();
  Ratchet& r = **rr;
  // After this the ratchet is marked sending, and key_for will only return keys that were kept.
  r.sending = true;
  auto k = derive_and_advance(r);
  if (!k) return k;
  if (keep_copy) {
    RatchetKey copy = *k;
    // The copy is stored as read so the window pruning in key_for never removes it.
    copy.kind = KeptKey::read;
    keep(r, std::move(copy));
  }
  return k;
}

size_t SecretTree::kept_keys(KeptKey kind) const {
  size_t n = 0;
  for (const auto& [index, leaf] : leaves_) {
    for (const Ratchet* r : {&leaf.handshake, &leaf.application}) {
      for (const auto& [generation, key] : r->unused) n += key.kind == kind;
    }
  }
  return n;
}

size_t SecretTree::kept_keys() const {
  return kept_keys(KeptKey::skipped) + kept_keys(KeptKey::read);
}

bool SecretTree::drop_oldest_key(KeptKey kind) {
  std::map<uint32_t, RatchetKey>* where = nullptr;
  std::map<uint32_t, RatchetKey>::iterator oldest;
  for (auto& [index, leaf] : leaves_) {
    for (Ratchet* r : {&leaf.handshake, &leaf.application}) {
      for (auto it = r->unused.begin(); it != r->unused.end(); ++it) {
        if (it->second.kind != kind) continue;
        // This is a linear scan over every kept key of every leaf. Ties keep the first one found.
        if (!where || it->second.kept_at < oldest->second.kept_at) {
          where = &r->unused;
          oldest = it;
        }
      }
    }
  }
  if (!where) return false;
  where->erase(oldest);
  return true;
}

Result<RatchetKey> SecretTree::key_for(uint32_t leaf, RatchetType type, uint32_t generation) {
  auto rr = ratchet(leaf, type);
  if (!rr) return std::move(rr).take_error();
  Ratchet& r = **rr;
  if (auto it = r.unused.find(generation); it != r.unused.end()) return it->second;
  if (r.sending) {
    return err("The message was sent by this member and its key (generation " +
               std::to_string(generation) + ") was not kept.");
  }
  if (generation < r.next_generation)
    return err("generation " + std::to_string(generation) + " already used or expired");
  // The subtraction cannot underflow, because the check above ensures generation >=
  // next_generation.
  if (generation - r.next_generation > limits_.max_forward_distance)
    return err("generation " + std::to_string(generation) + " too far ahead");
  while (r.next_generation <= generation) {
    auto k = derive_and_advance(r);
    if (!k) return std::move(k).take_error();
    // Keys of skipped generations that fall outside the window are never stored.
    if (uint64_t{k->generation} + limits_.out_of_order_window >= generation) keep(r, std::move(*k));
  }
  // Drop the skipped keys the window has left behind; read keys stay, so that a jump of
  // generations never makes a message read before unreadable.
  uint64_t floor =
      generation >= limits_.out_of_order_window ? generation - limits_.out_of_order_window : 0;
  // Entries at or above floor stay. With generation 5 and window 2, skipped keys below 3 are
  // erased.
  const auto end = r.unused.lower_bound(static_cast<uint32_t>(floor));
  for (auto it = r.unused.begin(); it != end;) {
    it = it->second.kind == KeptKey::skipped ? r.unused.erase(it) : std::next(it);
  }
  // The key is returned but left in unused. Callers remove it with consume or relabel it with
  // keep_read.
  return r.unused.at(generation);
}

void SecretTree::consume(uint32_t leaf, RatchetType type, uint32_t generation) {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return;
  Leaf& state = it->second;
  Ratchet& r = type == RatchetType::handshake ? state.handshake : state.application;
  // This is a no-op for an uninitialised leaf or an absent generation.
  r.unused.erase(generation);
}

void SecretTree::keep_read(uint32_t leaf, RatchetType type, uint32_t generation) {
  auto it = leaves_.find(leaf);
  if (it == leaves_.end()) return;
  Leaf& state = it->second;
  Ratchet& r = type == RatchetType::handshake ? state.handshake : state.application;
  // A read key survives later window pruning but can still be removed by drop_oldest_key(read).
  if (auto k = r.unused.find(generation); k != r.unused.end()) k->second.kind = KeptKey::read;
}

Result<SenderDataKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than kHashLength yields a shorter sample rather than an error.
  ByteView sample = ciphertext.subspan(0, std::min(ciphertext.size(), kHashLength));
  auto key = ExpandWithLabel(sender_data_secret, "key", sample, kAeadKeyLength);
  auto nonce = ExpandWithLabel(sender_data_secret, "nonce", sample, kAeadNonceLength);
  if (!key || !nonce) return err("sender data key derivation failed");
  return SenderDataKey{std::move(*key), std::move(*nonce)};
}

}  // namespace vyr::mls
