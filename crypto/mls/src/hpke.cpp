/*
 * Implements HPKE base mode over the X25519 KEM. The labeled extract and expand helpers turn a
 * Diffie-Hellman result into the KEM shared secret, and then turn that secret into the AEAD key,
 * base nonce and exporter secret. A sender derives an ephemeral key pair from random or given
 * input, encapsulates to the recipient's public key and runs the key schedule. A recipient
 * decapsulates with its private key and runs the same schedule. The resulting Context seals or
 * opens messages under a per-message sequence number and can export secrets; the single-shot seal
 * and open paths skip the exporter secret.
 */
#include "vyr/mls/hpke.h"

#include <cstring>

#include "vyr/mls/crypto.h"
#include "x25519_key.h"

namespace vyr::mls::hpke {

namespace {

constexpr size_t kNsecret = 32;
constexpr uint8_t kModeBase = 0x00;

// The KEM suite id is "KEM" followed by the two-byte big-endian KEM id; hpke_suite_id appends the
// KEM, KDF and AEAD ids after "HPKE" in the same way.
Bytes kem_suite_id() { return {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff}; }

Bytes hpke_suite_id() {
  return {'H',           'P',         'K',           'E',          kKemId >> 8,
          kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8, kAeadId & 0xff};
}

void append(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void append(Bytes& out, std::string_view v) { out.insert(out.end(), v.begin(), v.end()); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm)
SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label,
                            ByteView ikm) {
  Bytes input;
  append(input, std::string_view("HPKE-v1"));
  append(input, suite_id);
  append(input, label);
  append(input, ikm);
  SecretBytes out = kdf_extract(salt, input);
  // The input holds a copy of the input keying material (a Diffie-Hellman output or a seed), so it
  // is wiped once the extract is done.
  secure_wipe(input.data(), input.size());
  return out;
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id ||
// label || info, L)
Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                                   ByteView info, size_t length) {
  // The length must fit the two-byte prefix; for example 32 is written as the bytes 0x00 0x20.
  if (length > 0xffff) return err("HPKE expand length too large");
  Bytes input{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  append(input, std::string_view("HPKE-v1"));
  append(input, suite_id);
  append(input, label);
  append(input, info);
  return kdf_expand(prk, input, length);
}

// Yields a kNsecret-byte shared secret; kem_context is the sender's ephemeral public key followed
// by the recipient's public key, in that order on both sides.
Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  Bytes suite = kem_suite_id();
  SecretBytes eae_prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, eae_prk, "shared_secret", kem_context, kNsecret);
}

// A derived key pair with its private key still imported, ready for a key agreement.
struct DerivedKey {
  // The private key is kept imported so encap can run the key agreement without importing it
  // again; pair holds the same private key as raw bytes, plus its public key.
  detail::X25519Private key;
  KeyPair pair;
};

// Deterministic: the same ikm always gives the same key pair, since the private key is expanded
// straight from the extracted ikm.
Result<DerivedKey> derive_key(ByteView ikm) {
  Bytes suite = kem_suite_id();
  SecretBytes dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(suite, dkp_prk, "sk", {}, kHpkeKeyLength);
  if (!sk) return std::move(sk).take_error();
  auto key = detail::X25519Private::import(*sk);
  if (!key) return std::move(key).take_error();
  auto pk = key->public_key();
  if (!pk) return std::move(pk).take_error();
  return DerivedKey{std::move(*key), KeyPair{std::move(*sk), std::move(*pk)}};
}

struct Encapsulated {
  SecretBytes shared_secret;
  Bytes enc;
};

Result<Encapsulated> encap(ByteView pk_r, const DerivedKey& ephemeral) {
  // The ephemeral key gives both the Diffie-Hellman result and enc, which is simply its public
  // key.
  auto dh = ephemeral.key.agree(pk_r);
  if (!dh) return std::move(dh).take_error();
  Bytes kem_context = concat(ephemeral.pair.public_key, pk_r);
  auto shared = extract_and_expand(*dh, kem_context);
  if (!shared) return std::move(shared).take_error();
  return Encapsulated{std::move(*shared), ephemeral.pair.public_key};
}

Result<SecretBytes> decap(ByteView enc, ByteView sk_r) {
  auto key = detail::X25519Private::import(sk_r);
  if (!key) return std::move(key).take_error();
  auto dh = key->agree(enc);
  if (!dh) return std::move(dh).take_error();
  // The recipient public key is recomputed from the private key to build kem_context, so callers
  // pass only the private key.
  auto pk_r = key->public_key();
  if (!pk_r) return std::move(pk_r).take_error();
  return extract_and_expand(*dh, concat(enc, *pk_r));
}

// The part of the key schedule that depends on the info alone:
// mode || LabeledExtract("", "psk_id_hash", "") || LabeledExtract("", "info_hash", info).
Bytes schedule_context(ByteView info) {
  // Base mode has no PSK id, so its hash is the same for every context.
  static const SecretBytes cached = labeled_extract(hpke_suite_id(), {}, "psk_id_hash", {});
  // The key schedule context is the mode byte, then the psk_id_hash, then the info_hash; only the
  // info_hash changes from one info to another.
  Bytes ks_context{kModeBase};
  if (cached.empty()) {
    append(ks_context, labeled_extract(hpke_suite_id(), {}, "psk_id_hash", {}));
  } else {
    append(ks_context, cached);
  }
  append(ks_context, labeled_extract(hpke_suite_id(), {}, "info_hash", info));
  return ks_context;
}

// KeyScheduleS/R for the base mode (no PSK). Single-shot seal and open never export, so they
// leave the exporter secret empty.
Result<Context> key_schedule(ByteView shared_secret, ByteView ks_context, bool exporter = true) {
  Bytes suite = hpke_suite_id();
  SecretBytes secret = labeled_extract(suite, shared_secret, "secret", {});
  auto key = labeled_expand(suite, secret, "key", ks_context, kAeadKeyLength);
  auto nonce = labeled_expand(suite, secret, "base_nonce", ks_context, kAeadNonceLength);
  auto exp = exporter ? labeled_expand(suite, secret, "exp", ks_context, kHashLength)
                      : Result<SecretBytes>(SecretBytes());
  // A failure in any of the three expansions gives the same single error.
  if (!key || !nonce || !exp) return err("HPKE key schedule failed");
  return Context(std::move(*key), std::move(*nonce), std::move(*exp));
}

Result<SenderSetup> setup_sender(ByteView recipient_public_key, ByteView ks_context, ByteView ikm_e,
                                 bool exporter) {
  auto eph = derive_key(ikm_e);
  if (!eph) return std::move(eph).take_error();
  auto e = encap(recipient_public_key, *eph);
  if (!e) return std::move(e).take_error();
  auto ctx = key_schedule(e->shared_secret, ks_context, exporter);
  if (!ctx) return std::move(ctx).take_error();
  return SenderSetup{std::move(e->enc), std::move(*ctx)};
}

Result<Sealed> seal_with(ByteView recipient_public_key, ByteView ks_context, ByteView aad,
                         ByteView plaintext) {
  // Each call draws fresh random ikm, so every sealed message gets its own ephemeral key and enc.
  SecretBytes ikm(random_bytes(kHpkeKeyLength));
  auto s = setup_sender(recipient_public_key, ks_context, ikm, false);
  if (!s) return std::move(s).take_error();
  auto ct = s->context.seal(aad, plaintext);
  if (!ct) return std::move(ct).take_error();
  return Sealed{std::move(s->enc), std::move(*ct)};
}

}  // namespace

Result<KeyPair> DeriveKeyPair(ByteView ikm) {
  auto derived = derive_key(ikm);
  if (!derived) return std::move(derived).take_error();
  return std::move(derived->pair);
}

Result<KeyPair> generate_key_pair() {
  SecretBytes ikm(random_bytes(kHpkeKeyLength));
  return DeriveKeyPair(ikm);
}

Bytes Context::nonce() const {
  // base_nonce XOR I2OSP(seq, Nn)
  Bytes n = base_nonce_.copy();
  // XORs the sequence number into the last eight bytes, big-endian; for example seq 0x0102 flips
  // the last byte by 0x02 and the one before it by 0x01, and seq 0 leaves the base nonce
  // unchanged.
  for (size_t i = 0; i < 8 && i < n.size(); ++i)
    n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // The sequence number advances only when the AEAD call succeeds, so a failed seal or open can be
  // retried with the same nonce; the counter stops at UINT64_MAX.
  if (seq_ == UINT64_MAX) return err("HPKE message limit reached");
  auto ct = aead_seal(key_, nonce(), aad, plaintext);
  if (ct) ++seq_;
  return ct;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq_ == UINT64_MAX) return err("HPKE message limit reached");
  auto pt = aead_open(key_, nonce(), aad, ciphertext);
  if (pt) ++seq_;
  return pt;
}

Result<SecretBytes> Context::export_secret(ByteView exporter_context, size_t length) const {
  return labeled_expand(hpke_suite_id(), exporter_secret_, "sec", exporter_context, length);
}

// Takes the ephemeral input as a parameter, so a given seed reproduces the same enc and context.
Result<SenderSetup> setup_base_sender_with_seed(ByteView recipient_public_key, ByteView info,
                                                ByteView ikm_e) {
  return setup_sender(recipient_public_key, schedule_context(info), ikm_e, true);
}

Result<SenderSetup> setup_base_sender(ByteView recipient_public_key, ByteView info) {
  SecretBytes ikm(random_bytes(kHpkeKeyLength));
  return setup_base_sender_with_seed(recipient_public_key, info, ikm);
}

Result<Context> setup_base_recipient(ByteView enc, ByteView recipient_private_key, ByteView info) {
  auto shared = decap(enc, recipient_private_key);
  if (!shared) return std::move(shared).take_error();
  return key_schedule(*shared, schedule_context(info));
}

Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad,
                         ByteView plaintext) {
  return seal_with(recipient_public_key, schedule_context(info), aad, plaintext);
}

Result<std::vector<Sealed>> seal_base_each(const std::vector<ByteView>& recipient_public_keys,
                                           ByteView info, ByteView aad, ByteView plaintext) {
  // The schedule context is computed once and shared across recipients, while each recipient still
  // gets its own ephemeral key; the first failure returns an error and drops the results sealed so
  // far.
  Bytes ks_context = schedule_context(info);
  std::vector<Sealed> out;
  out.reserve(recipient_public_keys.size());
  for (ByteView pk : recipient_public_keys) {
    auto sealed = seal_with(pk, ks_context, aad, plaintext);
    if (!sealed) return std::move(sealed).take_error();
    out.push_back(std::move(*sealed));
  }
  return out;
}

Result<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                        ByteView ciphertext) {
  auto shared = decap(enc, recipient_private_key);
  if (!shared) return std::move(shared).take_error();
  // A single-shot open uses a fresh context, so it opens with the sequence-0 nonce, which is the
  // base nonce itself.
  auto ctx = key_schedule(*shared, schedule_context(info), false);
  if (!ctx) return std::move(ctx).take_error();
  return ctx->open(aad, ciphertext);
}

Result<Exported> send_export(ByteView recipient_public_key, ByteView info,
                             ByteView exporter_context, size_t length) {
  auto s = setup_base_sender(recipient_public_key, info);
  if (!s) return std::move(s).take_error();
  // The recipient gets the same secret by calling receive_export with this enc and the same info,
  // exporter_context and length.
  auto secret = s->context.export_secret(exporter_context, length);
  if (!secret) return std::move(secret).take_error();
  return Exported{std::move(s->enc), std::move(*secret)};
}

Result<SecretBytes> receive_export(ByteView enc, ByteView recipient_private_key, ByteView info,
                                   ByteView exporter_context, size_t length) {
  auto ctx = setup_base_recipient(enc, recipient_private_key, info);
  if (!ctx) return std::move(ctx).take_error();
  return ctx->export_secret(exporter_context, length);
}

}  // namespace vyr::mls::hpke
