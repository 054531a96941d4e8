/*
 * Implements the cryptographic primitives for one MLS cipher suite on OpenSSL: SHA-256,
 * HMAC-SHA256 and HKDF, AES-128-GCM, Ed25519 signatures and X25519 key agreement, plus the labeled
 * operations built on them. The labeled sign, verify, expand and encrypt functions encode the
 * label, prefixed with "MLS 1.0 ", together with a second value using the codec Writer, then pass
 * that encoding to the primitive. Algorithm objects and prototype contexts are fetched once into
 * function-local statics and duplicated for each call. Failures return Result errors, except that
 * hash, mac and kdf_extract return empty buffers and verify returns false.
 */
#include "vyr/mls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "openssl_util.h"
#include "x25519_key.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/hpke.h"

namespace vyr::mls {

using detail::CipherCtx;
using detail::MacCtx;
using detail::MdCtx;
using detail::Pkey;
using detail::PkeyCtx;

namespace {

// Algorithms fetched once per process; OpenSSL objects fetched this way are immutable and safe
// to share between threads.
const EVP_MD* sha256() {
  // If the fetch fails, the null result is cached for the life of the process; EVP_Digest then
  // fails and hash returns an empty buffer.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

const EVP_CIPHER* aes128gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

// An HMAC-SHA256 context with its digest set, duplicated for each use so that the parameter
// parsing happens once.
const EVP_MAC_CTX* hmac_prototype() {
  // The lambda runs once. The context keeps its own reference to the MAC, so the fetched MAC can
  // be freed at once. A null result, from a failed fetch or parameter set, makes every later
  // hmac_into call fail.
  static EVP_MAC_CTX* proto = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = m ? EVP_MAC_CTX_new(m) : nullptr;
    EVP_MAC_free(m);
    if (ctx) {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    return ctx;
  }();
  return proto;
}

// HMAC into `out` (kHashLength bytes); false on an OpenSSL failure.
bool hmac_into(ByteView key, ByteView data, uint8_t* out) {
  const EVP_MAC_CTX* proto = hmac_prototype();
  if (!proto) return false;
  MacCtx ctx(EVP_MAC_CTX_dup(proto));
  static const uint8_t kZero = 0;
  // HMAC pads short keys with zeros, so an empty key equals the one-byte key 00; OpenSSL refuses
  // an empty one.
  const uint8_t* k = key.empty() ? &kZero : key.data();
  size_t klen = key.empty() ? 1 : key.size();
  size_t outlen = 0;
  // Succeeds only if each step succeeds and exactly kHashLength bytes come out; `out` must have
  // room for that many bytes.
  return ctx && EVP_MAC_init(ctx.get(), k, klen, nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &outlen, kHashLength) == 1 && outlen == kHashLength;
}

// Example: the label "welcome" gives the 15 bytes "MLS 1.0 welcome". The second copy is skipped
// for an empty label, whose data pointer may be null.
Bytes label_bytes(std::string_view label) {
  static constexpr std::string_view kPrefix = "MLS 1.0 ";
  Bytes out(kPrefix.size() + label.size());
  std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
  if (!label.empty()) std::memcpy(out.data() + kPrefix.size(), label.data(), label.size());
  return out;
}

// Any seed of exactly kSignatureKeyLength bytes is imported as an Ed25519 private key. Any other
// length gives a null key, which callers report as an invalid private key.
Pkey ed25519_private(ByteView seed) {
  if (seed.size() != kSignatureKeyLength) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

// Only the single suite kCipherSuite is supported; any other value gives an error that names the
// number.
Status check_cipher_suite(CipherSuite suite) {
  if (suite != kCipherSuite) return err("unsupported cipher suite " + std::to_string(suite));
  return ok_status();
}

Bytes hash(ByteView data) {
  Bytes out(kHashLength);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256(), nullptr) != 1) {
    // SHA-256 cannot fail short of memory exhaustion; an empty result makes every
    // comparison against it fail rather than pass.
    return {};
  }
  return out;
}

Bytes mac(ByteView key, ByteView data) {
  Bytes out(kHashLength);
  if (!hmac_into(key, data, out.data())) return {};
  return out;
}

// HKDF-Extract is HMAC keyed with the salt over the input keying material. An empty salt goes
// through hmac_into's one-zero-byte key, and any failure yields an empty secret.
SecretBytes kdf_extract(ByteView salt, ByteView ikm) {
  SecretBytes out(kHashLength, 0);
  if (!hmac_into(salt, ikm, out.data())) return SecretBytes();
  return out;
}

// The cap of 255 blocks keeps the one-byte counter from wrapping. Example: a length of 40 runs two
// rounds, copying all 32 bytes of T(1) and then the first 8 bytes of T(2).
Result<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length) {
  if (length > 255 * kHashLength) return err("HKDF-Expand length too large");
  SecretBytes out(length, 0);
  SecretBytes block_input(info.size() + kHashLength + 1, 0);
  uint8_t t[kHashLength];
  size_t t_len = 0;
  size_t done = 0;
  for (uint8_t counter = 1; done < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    uint8_t* p = block_input.data();
    // In the first round t_len is 0, so T(0) is empty and the HMAC input is just info followed by
    // counter 1.
    std::memcpy(p, t, t_len);
    if (!info.empty()) std::memcpy(p + t_len, info.data(), info.size());
    p[t_len + info.size()] = counter;
    if (!hmac_into(prk, ByteView(p, t_len + info.size() + 1), t)) {
      secure_wipe(t, sizeof t);
      return err("HKDF-Expand failed");
    }
    t_len = kHashLength;
    size_t n = std::min(kHashLength, length - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  // The last block can hold key material beyond what was copied out, so the stack buffer is wiped
  // on both the success and the failure exit.
  secure_wipe(t, sizeof t);
  return out;
}

namespace {
// Handles both directions in one routine. Sealing returns the ciphertext with the tag appended.
// Opening expects the tag in the last kAeadTagLength bytes of `in` and returns only the plaintext.
Result<Bytes> aead(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in) {
  if (key.size() != kAeadKeyLength) return err("AEAD key has the wrong length");
  if (nonce.size() != kAeadNonceLength) return err("AEAD nonce has the wrong length");
  if (!seal && in.size() < kAeadTagLength) return err("AEAD ciphertext too short");
  // OpenSSL counts in int.
  if (in.size() > INT_MAX - kAeadTagLength || aad.size() > INT_MAX)
    return err("AEAD input too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !aes128gcm()) return err("AEAD setup failed");
  size_t body = seal ? in.size() : in.size() - kAeadTagLength;
  Bytes out(body + (seal ? kAeadTagLength : 0));
  int len = 0;
  int ok =
      EVP_CipherInit_ex2(ctx.get(), aes128gcm(), key.data(), nonce.data(), seal ? 1 : 0, nullptr);
  // Additional data is fed with a null output buffer. Both update calls are skipped for empty
  // input, so an empty message with empty aad still produces or checks a tag.
  if (ok == 1 && !aad.empty())
    ok = EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  if (ok == 1 && body > 0)
    ok = EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body));
  if (ok != 1) return err("AEAD failed");
  if (seal) {
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagLength, out.data() + body) !=
            1)
      return err("AEAD encryption failed");
    return out;
  }
  // The tag must be set before the final call, because GCM reports a mismatch there. On a
  // mismatch, the plaintext already written is wiped before the error returns.
  Bytes tag(in.end() - kAeadTagLength, in.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagLength, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    secure_wipe(out.data(), out.size());
    return err("AEAD decryption failed");
  }
  return out;
}
}  // namespace

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return aead(true, key, nonce, aad, plaintext);
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  return aead(false, key, nonce, aad, ciphertext);
}

// An n of zero returns an empty buffer without calling RAND_bytes.
Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without randomness nothing safe can be made; fail loudly rather than hand out zeros.
    std::abort();
  }
  return out;
}

// The private key is a random seed and the public key is derived from it, so a failure here means
// the derivation from that seed failed.
Result<SignatureKeyPair> generate_signature_key_pair() {
  SignatureKeyPair kp;
  kp.private_key = SecretBytes(random_bytes(kSignatureKeyLength));
  auto pub = signature_public_key(kp.private_key);
  if (!pub) return std::move(pub).take_error();
  kp.public_key = std::move(*pub);
  return kp;
}

Result<Bytes> signature_public_key(ByteView private_key) {
  Pkey key = ed25519_private(private_key);
  if (!key) return err("invalid Ed25519 private key");
  Bytes pub(kSignatureKeyLength);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return err("Ed25519 public key derivation failed");
  return pub;
}

namespace {
Result<Bytes> sign_with(EVP_PKEY* key, ByteView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureLength);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != kSignatureLength)
    return err("Ed25519 signing failed");
  return sig;
}
}  // namespace

Result<Bytes> sign(ByteView private_key, ByteView message) {
  Pkey key = ed25519_private(private_key);
  if (!key) return err("invalid Ed25519 private key");
  return sign_with(key.get(), message);
}

// Holds the imported key so each sign call reuses it instead of importing the seed again, and
// caches the public key derived once in create.
struct Signer::Impl {
  Pkey key;
  Bytes public_key;
};

Result<Signer> Signer::create(ByteView private_key) {
  auto impl = std::make_shared<Impl>();
  impl->key = ed25519_private(private_key);
  if (!impl->key) return err("invalid Ed25519 private key");
  impl->public_key.resize(kSignatureKeyLength);
  size_t len = impl->public_key.size();
  if (EVP_PKEY_get_raw_public_key(impl->key.get(), impl->public_key.data(), &len) != 1 ||
      len != kSignatureKeyLength)
    return err("Ed25519 public key derivation failed");
  return Signer(std::move(impl));
}

Result<Bytes> Signer::sign(ByteView message) const { return sign_with(impl_->key.get(), message); }

const Bytes& Signer::public_key() const { return impl_->public_key; }

// Inputs of the wrong length return false rather than an error, so callers see a bad key the same
// way as a bad signature.
bool verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kSignatureKeyLength || signature.size() != kSignatureLength)
    return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

namespace detail {
namespace {

// A key-management context for X25519, duplicated for each import: creating one by name looks
// the algorithm up in OpenSSL's provider store on every call.
EVP_PKEY* import_x25519(ByteView raw, bool is_private) {
  // The prototype is created once; if its creation failed, every import returns null. A private
  // import asks for a key pair, so OpenSSL derives the public half along with it.
  static EVP_PKEY_CTX* const proto = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  if (!proto || raw.size() != kHpkeKeyLength) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_dup(proto));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                             const_cast<uint8_t*>(raw.data()), raw.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params) != 1) {
    return nullptr;
  }
  return key;
}

}  // namespace

Result<X25519Private> X25519Private::import(ByteView private_key) {
  if (private_key.size() != kHpkeKeyLength) return err("invalid X25519 private key");
  Pkey key(import_x25519(private_key, true));
  if (!key) return err("invalid X25519 private key");
  return X25519Private(std::move(key));
}

Result<Bytes> X25519Private::public_key() const {
  Bytes pub(kHpkeKeyLength);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 || len != pub.size())
    return err("X25519 public key derivation failed");
  return pub;
}

Result<SecretBytes> X25519Private::agree(ByteView peer_public_key) const {
  if (peer_public_key.size() != kHpkeKeyLength) return err("invalid X25519 public key");
  Pkey peer(import_x25519(peer_public_key, false));
  if (!peer) return err("invalid X25519 key");
  // The derivation uses this object's private key against the imported peer key and must fill
  // exactly kHpkeKeyLength bytes.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  SecretBytes out(kHpkeKeyLength, 0);
  size_t len = out.size();
  // Any 32 bytes are a valid X25519 public key, so OpenSSL's peer check would only cost time;
  // the low-order case is caught by the zero test below.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return err("X25519 key agreement failed");
  // A low-order peer key yields all zeros; such a secret must not be used.
  static const uint8_t kZero[kHpkeKeyLength] = {};
  if (equal_ct(out, ByteView(kZero, sizeof kZero))) return err("X25519 shared secret is zero");
  return out;
}

}  // namespace detail

Result<Bytes> x25519_public_key(ByteView private_key) {
  auto key = detail::X25519Private::import(private_key);
  if (!key) return std::move(key).take_error();
  return key->public_key();
}

// Both sizes are checked before any import, so a wrong-length peer key is reported as such rather
// than after the private key has been parsed.
Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != kHpkeKeyLength) return err("invalid X25519 private key");
  if (peer_public_key.size() != kHpkeKeyLength) return err("invalid X25519 public key");
  auto key = detail::X25519Private::import(private_key);
  if (!key) return err("invalid X25519 key");
  return key->agree(peer_public_key);
}

// Example: ExpandWithLabel(s, "key", c, 16) writes 16 as two bytes, then the length-prefixed "MLS
// 1.0 key" and c. It then expands s with that encoding as info into 16 bytes.
Result<SecretBytes> ExpandWithLabel(ByteView secret, std::string_view label, ByteView context,
                                    uint16_t length) {
  // struct { uint16 length; opaque label<V>; opaque context<V>; } KDFLabel;
  Writer w;
  w.u16(length);
  w.opaque(label_bytes(label));
  w.opaque(context);
  return kdf_expand(secret, w.bytes(), length);
}

// Uses an empty context and an output of one hash length.
Result<SecretBytes> DeriveSecret(ByteView secret, std::string_view label) {
  return ExpandWithLabel(secret, label, {}, kHashLength);
}

// The context is the generation as four big-endian bytes; for example, generation 1 gives 00 00 00
// 01.
Result<SecretBytes> DeriveTreeSecret(ByteView secret, std::string_view label, uint32_t generation,
                                     uint16_t length) {
  Writer ctx;
  ctx.u32(generation);
  return ExpandWithLabel(secret, label, ctx.bytes(), length);
}

namespace {
// struct { opaque label<V>; opaque content<V>; } SignContent, and the same shape for
// EncryptContext with a context in place of the content.
Bytes labeled_pair(std::string_view label, ByteView second) {
  Writer w;
  w.opaque(label_bytes(label));
  w.opaque(second);
  return w.take();
}
}  // namespace

Result<Bytes> SignWithLabel(ByteView private_key, std::string_view label, ByteView content) {
  return sign(private_key, labeled_pair(label, content));
}

Result<Bytes> SignWithLabel(const Signer& signer, std::string_view label, ByteView content) {
  return signer.sign(labeled_pair(label, content));
}

bool VerifyWithLabel(ByteView public_key, std::string_view label, ByteView content,
                     ByteView signature) {
  return verify(public_key, labeled_pair(label, content), signature);
}

// Uses HPKE base mode with the encoded label and context as info and empty additional data. The
// enc value and the ciphertext are returned together so that the receiver can pass both to
// DecryptWithLabel.
Result<LabeledCiphertext> EncryptWithLabel(ByteView public_key, std::string_view label,
                                           ByteView context, ByteView plaintext) {
  auto sealed = hpke::seal_base(public_key, labeled_pair(label, context), {}, plaintext);
  if (!sealed) return std::move(sealed).take_error();
  return LabeledCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

// Seals the same plaintext to each key in one call and keeps the order that hpke::seal_base_each
// returns. An error from that call fails the whole batch.
Result<std::vector<LabeledCiphertext>> EncryptWithLabel(const std::vector<ByteView>& public_keys,
                                                        std::string_view label, ByteView context,
                                                        ByteView plaintext) {
  auto sealed = hpke::seal_base_each(public_keys, labeled_pair(label, context), {}, plaintext);
  if (!sealed) return std::move(sealed).take_error();
  std::vector<LabeledCiphertext> out;
  out.reserve(sealed->size());
  for (auto& s : *sealed) out.push_back({std::move(s.enc), std::move(s.ciphertext)});
  return out;
}

Result<Bytes> DecryptWithLabel(ByteView private_key, std::string_view label, ByteView context,
                               ByteView kem_output, ByteView ciphertext) {
  return hpke::open_base(kem_output, private_key, labeled_pair(label, context), {}, ciphertext);
}

// Unlike the labeled functions, this uses the label exactly as given, with no "MLS 1.0 " prefix
// added, so the callers below spell it out in full.
Bytes RefHash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(bytes_of(label));
  w.opaque(value);
  return hash(w.bytes());
}

Bytes KeyPackageRef(ByteView key_package_bytes) {
  return RefHash("MLS 1.0 KeyPackage Reference", key_package_bytes);
}

Bytes MakeProposalRef(ByteView authenticated_content_bytes) {
  return RefHash("MLS 1.0 Proposal Reference", authenticated_content_bytes);
}

}  // namespace vyr::mls
