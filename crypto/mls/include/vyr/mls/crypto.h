// Cryptography of cipher suite 1, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519: SHA-256, HMAC,
// HKDF, AES-128-GCM, Ed25519, X25519, and the labelled operations MLS builds on them.
//
// Every function is safe to call from any thread. Failures (bad key sizes, a failed
// authentication, an OpenSSL error) come back as one line of text; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/util/result.h"

namespace vyr::mls {

using CipherSuite = uint16_t;
// The registered cipher suites; this engine implements the first one only.
inline constexpr CipherSuite kMls128DhkemX25519Aes128GcmSha256Ed25519 = 0x0001;
inline constexpr CipherSuite kMls128DhkemP256Aes128GcmSha256P256 = 0x0002;
inline constexpr CipherSuite kMls128DhkemX25519ChaCha20Poly1305Sha256Ed25519 = 0x0003;
inline constexpr CipherSuite kMls256DhkemX448Aes256GcmSha512Ed448 = 0x0004;
inline constexpr CipherSuite kMls256DhkemP521Aes256GcmSha512P521 = 0x0005;
inline constexpr CipherSuite kMls256DhkemX448ChaCha20Poly1305Sha512Ed448 = 0x0006;
inline constexpr CipherSuite kMls256DhkemP384Aes256GcmSha384P384 = 0x0007;
inline constexpr CipherSuite kCipherSuite = kMls128DhkemX25519Aes128GcmSha256Ed25519;

inline constexpr size_t kHashLength = 32;       // SHA-256, also KDF.Nh and the MAC length
inline constexpr size_t kAeadKeyLength = 16;    // AES-128-GCM Nk
inline constexpr size_t kAeadNonceLength = 12;  // AES-128-GCM Nn
inline constexpr size_t kAeadTagLength = 16;
inline constexpr size_t kHpkeKeyLength = 32;       // X25519 public and private keys
inline constexpr size_t kSignatureKeyLength = 32;  // Ed25519 seed and public key
inline constexpr size_t kSignatureLength = 64;

// Fails with "unsupported cipher suite N" unless `suite` is kCipherSuite.
Status check_cipher_suite(CipherSuite suite);

// --- primitives ----------------------------------------------------------------------------

Bytes hash(ByteView data);
// HMAC-SHA256.
Bytes mac(ByteView key, ByteView data);
// HKDF-Extract(salt, ikm); an empty salt means a string of zero bytes, as HMAC pads it.
SecretBytes kdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand; fails when `length` exceeds 255 * kHashLength.
Result<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length);

// AES-128-GCM; the 16-byte tag follows the ciphertext. Opening fails with
// "AEAD decryption failed" when the tag does not verify.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

// `n` bytes from the operating system's random source.
Bytes random_bytes(size_t n);

// Ed25519 with 32-byte seed private keys.
struct SignatureKeyPair {
  SecretBytes private_key;  // the seed
  Bytes public_key;
};
Result<SignatureKeyPair> generate_signature_key_pair();
Result<Bytes> signature_public_key(ByteView private_key);
Result<Bytes> sign(ByteView private_key, ByteView message);
bool verify(ByteView public_key, ByteView message, ByteView signature);

// An Ed25519 private key parsed once: parsing costs as much as a signature, so callers that sign
// repeatedly keep a Signer. Copies share the key; any thread may sign with it.
class Signer {
 public:
  // Fails with "invalid Ed25519 private key" unless `private_key` is a 32-byte seed.
  static Result<Signer> create(ByteView private_key);
  Result<Bytes> sign(ByteView message) const;
  const Bytes& public_key() const;

 private:
  struct Impl;
  explicit Signer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// X25519.
Result<Bytes> x25519_public_key(ByteView private_key);
// The shared secret; fails when it is all zero (a low-order peer key).
Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key);

// --- labelled operations -------------------------------------------------------------------
// Each label is prefixed with "MLS 1.0 " inside these functions; callers pass the bare label.

// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
Result<SecretBytes> ExpandWithLabel(ByteView secret, std::string_view label, ByteView context,
                                    uint16_t length);
// ExpandWithLabel(secret, label, "", kHashLength).
Result<SecretBytes> DeriveSecret(ByteView secret, std::string_view label);
// ExpandWithLabel(secret, label, uint32 generation, length).
Result<SecretBytes> DeriveTreeSecret(ByteView secret, std::string_view label, uint32_t generation,
                                     uint16_t length);

// Signature over SignContent{"MLS 1.0 " + label, content}.
Result<Bytes> SignWithLabel(ByteView private_key, std::string_view label, ByteView content);
Result<Bytes> SignWithLabel(const Signer& signer, std::string_view label, ByteView content);
bool VerifyWithLabel(ByteView public_key, std::string_view label, ByteView content,
                     ByteView signature);

// HPKE base-mode seal of `plaintext` to `public_key` with info EncryptContext{label, context}.
struct LabeledCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};
Result<LabeledCiphertext> EncryptWithLabel(ByteView public_key, std::string_view label,
                                           ByteView context, ByteView plaintext);
// EncryptWithLabel of one plaintext to each of `public_keys`, in their order.
Result<std::vector<LabeledCiphertext>> EncryptWithLabel(const std::vector<ByteView>& public_keys,
                                                        std::string_view label, ByteView context,
                                                        ByteView plaintext);
Result<Bytes> DecryptWithLabel(ByteView private_key, std::string_view label, ByteView context,
                               ByteView kem_output, ByteView ciphertext);

// Hash(RefHashInput{label, value}); the label is used exactly as given.
Bytes RefHash(std::string_view label, ByteView value);
// RefHash("MLS 1.0 KeyPackage Reference", encoded KeyPackage).
Bytes KeyPackageRef(ByteView key_package_bytes);
// RefHash("MLS 1.0 Proposal Reference", encoded AuthenticatedContent).
Bytes MakeProposalRef(ByteView authenticated_content_bytes);

}  // namespace vyr::mls
