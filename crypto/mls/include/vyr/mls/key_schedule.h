// The key schedule of an epoch: joiner, welcome and epoch secrets and everything derived from
// the epoch secret; the exporter; the external key pair; the pre-shared key secret; transcript
// hashes and the confirmation tag.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/messages.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// The secrets of one epoch. The epoch secret itself is dropped once these exist.
struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;  // the next epoch's init secret

  // MLS-Exporter(label, context, length).
  Result<SecretBytes> exporter(std::string_view label, ByteView context, uint16_t length) const;
  // KEM.DeriveKeyPair(external_secret): the key pair of external joins.
  Result<hpke::KeyPair> external_key_pair() const;
};

// A string of kHashLength zero bytes: the commit secret or PSK secret when there is none.
SecretBytes zero_secret();

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret), "joiner",
//                                 GroupContext_[n], Nh)
Result<SecretBytes> joiner_secret(ByteView init_secret, ByteView commit_secret,
                                  ByteView group_context);

// Everything below the joiner secret: welcome_secret and the epoch secrets. `group_context` is
// the encoded GroupContext of the new epoch; `psk_secret` is zero_secret() without PSKs.
Result<EpochSecrets> epoch_secrets_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                               ByteView group_context);

// The full step from the previous epoch's init secret.
Result<EpochSecrets> derive_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                          ByteView psk_secret, ByteView group_context);

// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome"), and the key and
// nonce that encrypt a Welcome's GroupInfo.
Result<SecretBytes> welcome_secret(ByteView joiner_secret, ByteView psk_secret);
struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
Result<WelcomeKey> welcome_key(ByteView welcome_secret);

// One pre-shared key with its id, in the order the Commit or Welcome lists them.
struct PskWithSecret {
  PreSharedKeyID id;
  SecretBytes psk;
};
// psk_secret of a list of PSKs (zero_secret() for an empty list). Fails for more than 65535.
Result<SecretBytes> psk_secret(const std::vector<PskWithSecret>& psks);

// Transcript hashes. `interim_before` is the previous epoch's interim transcript hash (empty
// for the first epoch).
// confirmed = Hash(interim_before || ConfirmedTranscriptHashInput{wire_format, content,
//                                                                  signature})
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// interim = Hash(confirmed || InterimTranscriptHashInput{confirmation_tag})
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash)
Bytes confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);

}  // namespace vyr::mls
