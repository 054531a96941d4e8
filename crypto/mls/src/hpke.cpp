#include "vyr/mls/hpke.h"

#include <cstring>

#include "vyr/mls/crypto.h"

namespace vyr::mls::hpke {

namespace {

constexpr size_t kNsecret = 32;
constexpr uint8_t kModeBase = 0x00;

Bytes kem_suite_id() { return {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff}; }

Bytes hpke_suite_id() {
  return {'H', 'P', 'K', 'E', kKemId >> 8, kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff,
          kAeadId >> 8, kAeadId & 0xff};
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
  secure_wipe(input.data(), input.size());
  return out;
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id ||
// label || info, L)
Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                                   ByteView info, size_t length) {
  if (length > 0xffff) return err("HPKE expand length too large");
  Bytes input{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  append(input, std::string_view("HPKE-v1"));
  append(input, suite_id);
  append(input, label);
  append(input, info);
  return kdf_expand(prk, input, length);
}

Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  Bytes suite = kem_suite_id();
  SecretBytes eae_prk = labeled_extract(suite, {}, "eae_prk", dh);
  return labeled_expand(suite, eae_prk, "shared_secret", kem_context, kNsecret);
}

struct Encapsulated {
  SecretBytes shared_secret;
  Bytes enc;
};

Result<Encapsulated> encap(ByteView pk_r, const KeyPair& ephemeral) {
  auto dh = x25519(ephemeral.private_key, pk_r);
  if (!dh) return std::move(dh).take_error();
  Bytes kem_context = concat(ephemeral.public_key, pk_r);
  auto shared = extract_and_expand(*dh, kem_context);
  if (!shared) return std::move(shared).take_error();
  return Encapsulated{std::move(*shared), ephemeral.public_key};
}

Result<SecretBytes> decap(ByteView enc, ByteView sk_r) {
  auto dh = x25519(sk_r, enc);
  if (!dh) return std::move(dh).take_error();
  auto pk_r = x25519_public_key(sk_r);
  if (!pk_r) return std::move(pk_r).take_error();
  return extract_and_expand(*dh, concat(enc, *pk_r));
}

// KeyScheduleS/R for the base mode (no PSK).
Result<Context> key_schedule(ByteView shared_secret, ByteView info) {
  Bytes suite = hpke_suite_id();
  SecretBytes psk_id_hash = labeled_extract(suite, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(suite, {}, "info_hash", info);
  Bytes ks_context{kModeBase};
  append(ks_context, psk_id_hash);
  append(ks_context, info_hash);
  SecretBytes secret = labeled_extract(suite, shared_secret, "secret", {});
  auto key = labeled_expand(suite, secret, "key", ks_context, kAeadKeyLength);
  auto nonce = labeled_expand(suite, secret, "base_nonce", ks_context, kAeadNonceLength);
  auto exp = labeled_expand(suite, secret, "exp", ks_context, kHashLength);
  if (!key || !nonce || !exp) return err("HPKE key schedule failed");
  return Context(std::move(*key), std::move(*nonce), std::move(*exp));
}

}  // namespace

Result<KeyPair> DeriveKeyPair(ByteView ikm) {
  Bytes suite = kem_suite_id();
  SecretBytes dkp_prk = labeled_extract(suite, {}, "dkp_prk", ikm);
  auto sk = labeled_expand(suite, dkp_prk, "sk", {}, kHpkeKeyLength);
  if (!sk) return std::move(sk).take_error();
  auto pk = x25519_public_key(*sk);
  if (!pk) return std::move(pk).take_error();
  return KeyPair{std::move(*sk), std::move(*pk)};
}

Result<KeyPair> generate_key_pair() {
  SecretBytes ikm(random_bytes(kHpkeKeyLength));
  return DeriveKeyPair(ikm);
}

Bytes Context::nonce() const {
  // base_nonce XOR I2OSP(seq, Nn)
  Bytes n = base_nonce_.copy();
  for (size_t i = 0; i < 8 && i < n.size(); ++i)
    n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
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

Result<SenderSetup> setup_base_sender_with_seed(ByteView recipient_public_key, ByteView info,
                                                ByteView ikm_e) {
  auto eph = DeriveKeyPair(ikm_e);
  if (!eph) return std::move(eph).take_error();
  auto e = encap(recipient_public_key, *eph);
  if (!e) return std::move(e).take_error();
  auto ctx = key_schedule(e->shared_secret, info);
  if (!ctx) return std::move(ctx).take_error();
  return SenderSetup{std::move(e->enc), std::move(*ctx)};
}

Result<SenderSetup> setup_base_sender(ByteView recipient_public_key, ByteView info) {
  SecretBytes ikm(random_bytes(kHpkeKeyLength));
  return setup_base_sender_with_seed(recipient_public_key, info, ikm);
}

Result<Context> setup_base_recipient(ByteView enc, ByteView recipient_private_key,
                                     ByteView info) {
  auto shared = decap(enc, recipient_private_key);
  if (!shared) return std::move(shared).take_error();
  return key_schedule(*shared, info);
}

Result<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad,
                         ByteView plaintext) {
  auto s = setup_base_sender(recipient_public_key, info);
  if (!s) return std::move(s).take_error();
  auto ct = s->context.seal(aad, plaintext);
  if (!ct) return std::move(ct).take_error();
  return Sealed{std::move(s->enc), std::move(*ct)};
}

Result<Bytes> open_base(ByteView enc, ByteView recipient_private_key, ByteView info, ByteView aad,
                        ByteView ciphertext) {
  auto ctx = setup_base_recipient(enc, recipient_private_key, info);
  if (!ctx) return std::move(ctx).take_error();
  return ctx->open(aad, ciphertext);
}

Result<Exported> send_export(ByteView recipient_public_key, ByteView info,
                             ByteView exporter_context, size_t length) {
  auto s = setup_base_sender(recipient_public_key, info);
  if (!s) return std::move(s).take_error();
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
