// HPKE base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM: key derivation,
// encapsulation, the encryption context with its sequence number, single-shot seal/open and the
// exporter. The ephemeral key comes from the operating system's random source unless a test
// supplies its seed.
#pragma once

#include <cstdint>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/util/result.h"

namespace vyr::mls::hpke {

inline constexpr uint16_t kKemId = 0x0020;
inline constexpr uint16_t kKdfId = 0x0001;
inline constexpr uint16_t kAeadId = 0x0001;

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// DeriveKeyPair(ikm): deterministic key pair from input keying material.
Result<KeyPair> DeriveKeyPair(ByteView ikm);
Result<KeyPair> generate_key_pair();

// An encryption context after key setup. Not thread-safe: seal/open advance the sequence number.
class Context {
 public:
  Context() = default;
  Context(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : key_(std::move(key)),
        base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)) {}

  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  // A failed open leaves the sequence number where it was.
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  // Export(exporter_context, length); length at most 255 * 32.
  Result<SecretBytes> export_secret(ByteView exporter_context, size_t length) const;

  const SecretBytes& key() const { return key_; }
  const SecretBytes& base_nonce() const { return base_nonce_; }
  const SecretBytes& exporter_secret() const { return exporter_secret_; }
  uint64_t sequence() const { return seq_; }

 private:
  Bytes nonce() const;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// SetupBaseS with a fresh ephemeral key.
Result<SenderSetup> setup_base_sender(ByteView recipient_public_key, ByteView info);
// SetupBaseS with the ephemeral key derived from `ikm_e` (for known-answer tests).
Result<SenderSetup> setup_base_sender_with_seed(ByteView recipient_public_key, ByteView info,
                                                ByteView ikm_e);
// SetupBaseR.
Result<Context> setup_base_recipient(ByteView enc, ByteView recipient_private_key, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
// Single-shot SealBase / OpenBase.
Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad,
                         ByteView plaintext);
// SealBase of one plaintext to each of several recipients with one info: the info's part of the
// key schedule is computed once. The results are in the order of the keys.
Result<std::vector<Sealed>> seal_base_each(const std::vector<ByteView>& recipient_public_keys,
                                           ByteView info, ByteView aad, ByteView plaintext);
Result<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                        ByteView ciphertext);

// Single-shot SendExport / ReceiveExport: a secret both sides derive without sealing anything.
struct Exported {
  Bytes enc;
  SecretBytes secret;
};
Result<Exported> send_export(ByteView recipient_public_key, ByteView info,
                             ByteView exporter_context, size_t length);
Result<SecretBytes> receive_export(ByteView enc, ByteView recipient_private_key, ByteView info,
                                   ByteView exporter_context, size_t length);

}  // namespace vyr::mls::hpke
