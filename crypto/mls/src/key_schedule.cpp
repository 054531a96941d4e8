/*
 * Derives the group key schedule from hash-length secrets. An init secret and a commit secret give
 * the joiner secret. The joiner secret, the combined pre-shared-key secret and the group context
 * then give an epoch secret, and every per-epoch secret is expanded from it by label. psk_secret
 * folds any number of pre-shared keys into the one secret those derivations take, and returns all
 * zeros when there are none. The transcript helpers chain in order: confirmed hash, then a
 * confirmation tag over it, then an interim hash over both, so each needs the previous one's
 * output.
 */
#include "vyr/mls/key_schedule.h"

#include "vyr/mls/crypto.h"

namespace vyr::mls {

SecretBytes zero_secret() { return SecretBytes(kHashLength, 0); }

Result<SecretBytes> EpochSecrets::exporter(std::string_view label, ByteView context,
                                           uint16_t length) const {
  // Two steps: a label-specific secret is derived from the exporter secret first, then expanded to
  // the requested length with the context hashed, so contexts of any size feed a fixed-size input.
  auto derived = DeriveSecret(exporter_secret, label);
  if (!derived) return std::move(derived).take_error();
  return ExpandWithLabel(*derived, "exported", hash(context), length);
}

Result<hpke::KeyPair> EpochSecrets::external_key_pair() const {
  return hpke::DeriveKeyPair(external_secret);
}

Result<SecretBytes> joiner_secret(ByteView init_secret, ByteView commit_secret,
                                  ByteView group_context) {
  SecretBytes prk = kdf_extract(init_secret, commit_secret);
  return ExpandWithLabel(prk, "joiner", group_context, kHashLength);
}

Result<SecretBytes> welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes prk = kdf_extract(joiner_secret, psk_secret);
  return DeriveSecret(prk, "welcome");
}

Result<WelcomeKey> welcome_key(ByteView welcome_secret) {
  // Both expansions run before either result is checked, and a failure in either gives one generic
  // error.
  auto key = ExpandWithLabel(welcome_secret, "key", {}, kAeadKeyLength);
  auto nonce = ExpandWithLabel(welcome_secret, "nonce", {}, kAeadNonceLength);
  if (!key || !nonce) return err("welcome key derivation failed");
  return WelcomeKey{std::move(*key), std::move(*nonce)};
}

Result<EpochSecrets> epoch_secrets_from_joiner(ByteView joiner, ByteView psk_secret,
                                               ByteView group_context) {
  EpochSecrets s;
  s.joiner_secret = SecretBytes(joiner);
  // This is the same extraction welcome_secret performs, so the welcome secret and the epoch
  // secret come from one shared pseudorandom key.
  SecretBytes member_prk = kdf_extract(joiner, psk_secret);
  auto welcome = DeriveSecret(member_prk, "welcome");
  auto epoch = ExpandWithLabel(member_prk, "epoch", group_context, kHashLength);
  if (!welcome || !epoch) return err("key schedule derivation failed");
  s.welcome_secret = std::move(*welcome);
  struct Slot {
    const char* label;
    SecretBytes* out;
  } slots[] = {
      {"sender data", &s.sender_data_secret},
      {"encryption", &s.encryption_secret},
      {"exporter", &s.exporter_secret},
      {"external", &s.external_secret},
      {"confirm", &s.confirmation_key},
      {"membership", &s.membership_key},
      {"resumption", &s.resumption_psk},
      {"authentication", &s.epoch_authenticator},
      {"init", &s.init_secret},
  };
  // Each secret is derived from the epoch secret under its own label; the epoch secret itself is
  // not kept in the result.
  for (const auto& slot : slots) {
    auto v = DeriveSecret(*epoch, slot.label);
    if (!v) return err("key schedule derivation failed");
    *slot.out = std::move(*v);
  }
  return s;
}

Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                          ByteView psk_secret, ByteView group_context) {
  auto joiner = joiner_secret(init_secret, commit_secret, group_context);
  if (!joiner) return std::move(joiner).take_error();
  return epoch_secrets_from_joiner(*joiner, psk_secret, group_context);
}

Result<SecretBytes> psk_secret(const std::vector<PskWithSecret>& psks) {
  // Each label carries the index and the count as 16-bit fields, so more than 65535 keys could not
  // be encoded.
  if (psks.size() > 0xffff) return err("too many pre-shared keys");
  SecretBytes acc = zero_secret();
  const SecretBytes zero = zero_secret();
  for (size_t i = 0; i < psks.size(); ++i) {
    // struct { PreSharedKeyID id; uint16 index; uint16 count; } PSKLabel;
    Writer label;
    encode(label, psks[i].id);
    label.u16(static_cast<uint16_t>(i));
    label.u16(static_cast<uint16_t>(psks.size()));
    SecretBytes extracted = kdf_extract(zero, psks[i].psk);
    auto input = ExpandWithLabel(extracted, "derived psk", label.bytes(), kHashLength);
    if (!input) return std::move(input).take_error();
    // Chains the keys: with two entries the result is extract(input1, extract(input0, zeros)), so
    // both the order and the count change the output.
    acc = kdf_extract(*input, acc);
  }
  return acc;
}

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  Writer w;
  w.raw(interim_before);
  encode(w, commit.wire_format);
  encode(w, commit.content);
  w.opaque(commit.auth.signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(tag);
  return hash(w.bytes());
}

Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

}  // namespace vyr::mls
