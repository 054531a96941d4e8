// The secret tree of one epoch: per-leaf handshake and application hash ratchets derived from
// the epoch's encryption_secret, with the deletion schedule (a node secret is dropped as soon as
// its children exist; a ratchet secret as soon as the next one exists; a key once it is used,
// unless the caller keeps it as a read key), an out-of-order window and a maximum forward
// distance.
//
// A SecretTree is a value: copy it to try a transition and keep the copy only on success. Not
// thread-safe; one owner at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "vyr/mls/bytes.h"
#include "vyr/util/result.h"

namespace vyr::mls {

enum class RatchetType { handshake, application };

// The two kinds of key a tree keeps: keys derived for generations not read yet (skipped ones,
// waiting for a message that arrives late) and keys of messages this member sent or read, kept
// so that the message can be read again. Each kind has its own bound.
enum class KeptKey { skipped, read };

struct RatchetKey {
  uint32_t generation = 0;
  SecretBytes key;       // AEAD key
  SecretBytes nonce;     // AEAD nonce
  uint64_t kept_at = 0;  // order in which the tree derived it, for dropping the oldest first
  KeptKey kind = KeptKey::skipped;
};

struct SecretTreeLimits {
  // How many generations behind the newest derived one a receiver keeps unused keys for.
  // Default: 128.
  uint32_t out_of_order_window = 128;
  // How far past the next expected generation a received message may jump. Default: 1024.
  uint32_t max_forward_distance = 1024;
};

class Writer;
class Reader;

class SecretTree {
 public:
  // Storage codec of the whole state, kept with the group state. Older layouts still decode:
  //   kFirst:   no sending flag and no keeping order; every kept key is a skipped one.
  //   kOrdered: sending flag and keeping order, but no kind per key; every kept key counts as
  //             read, so that no key a reader relies on is taken for a skipped one.
  //   kKinds:   the kind of each key (the layout written).
  enum Layout { kFirst, kOrdered, kKinds };
  friend void encode(Writer& w, const SecretTree& t);
  friend bool decode_secret_tree(Reader& r, SecretTree& t, Layout layout);

  SecretTree() = default;
  // REQUIRES: leaf_count >= 1
  SecretTree(const SecretBytes& encryption_secret, uint32_t leaf_count,
             SecretTreeLimits limits = {});

  uint32_t leaf_count() const { return leaf_count_; }
  void set_limits(SecretTreeLimits limits) { limits_ = limits; }

  // Sender side: the key of the next generation of `leaf`'s ratchet; the ratchet moves past it
  // at once. With `keep`, a copy stays for key_for (as a read key) so that the sender can read
  // its own message later; otherwise each key is handed out once. A ratchet used for sending
  // never derives keys for key_for: it answers only with the keys it kept.
  Result<RatchetKey> next_key(uint32_t leaf, RatchetType type, bool keep = false);

  // Receiver side: the key for `generation`, deriving and keeping the keys of skipped
  // generations inside the window. The key stays until consume() so that a message that fails
  // to decrypt does not burn it. Fails for an unknown leaf, a generation already consumed or
  // fallen out of the window, or one beyond the maximum forward distance. The window drops
  // skipped keys only: a read key stays whatever generation comes later.
  Result<RatchetKey> key_for(uint32_t leaf, RatchetType type, uint32_t generation);

  // Drops the key of `generation` after a successful decryption.
  void consume(uint32_t leaf, RatchetType type, uint32_t generation);
  // Keeps the key of `generation` after a successful decryption, as a read key.
  void keep_read(uint32_t leaf, RatchetType type, uint32_t generation);

  // How many derived keys are kept: of one kind, or of both.
  size_t kept_keys(KeptKey kind) const;
  size_t kept_keys() const;
  // Drops the key of `kind` derived longest ago; false when none of that kind is kept.
  bool drop_oldest_key(KeptKey kind);

 private:
  struct Ratchet {
    bool ready = false;
    bool sending = false;  // this member's own ratchet
    uint32_t next_generation = 0;
    SecretBytes secret;                     // ratchet secret of next_generation
    std::map<uint32_t, RatchetKey> unused;  // derived but not yet consumed
  };
  struct Leaf {
    Ratchet handshake;
    Ratchet application;
  };

  Status init_leaf(uint32_t leaf);
  Result<Ratchet*> ratchet(uint32_t leaf, RatchetType type);
  Result<RatchetKey> derive_and_advance(Ratchet& r);
  void keep(Ratchet& r, RatchetKey k);

  uint32_t leaf_count_ = 0;
  SecretTreeLimits limits_;
  uint64_t next_kept_at_ = 0;
  // Sparse, so that a copy costs what has been derived, not the size of the group.
  std::map<uint32_t, SecretBytes> nodes_;  // node secrets not yet consumed
  std::map<uint32_t, Leaf> leaves_;        // leaves whose ratchets exist
};

inline bool decode(Reader& r, SecretTree& t) {
  return decode_secret_tree(r, t, SecretTree::kKinds);
}

// Key and nonce protecting a PrivateMessage's sender data, from the sender_data_secret and the
// first kHashLength bytes of the content ciphertext (all of it when shorter).
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};
Result<SenderDataKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace vyr::mls
