// Key packages: building and signing one with fresh init and leaf keys, validating a received
// one in a fixed order with fixed texts, and its reference (KeyPackageRef).
#pragma once

#include <cstdint>

#include "vyr/mls/bytes.h"
#include "vyr/mls/crypto.h"
#include "vyr/mls/messages.h"
#include "vyr/util/result.h"

namespace vyr::mls {

inline constexpr ExtensionType kExtensionLastResort = 0x000A;

// A key package with the private keys only its maker holds.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes encoded;  // the KeyPackage as sent
  Bytes ref;      // KeyPackageRef of `encoded`
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};
void encode(Writer& w, const KeyPackageBundle& v);
bool decode(Reader& r, KeyPackageBundle& v);

// What this engine implements: version mls10, cipher suite 1, basic credentials; no
// non-default extension or proposal types.
Capabilities default_capabilities();

// Lifetime of a new key package around `now` (Unix seconds): one hour back, 84 days ahead.
inline constexpr uint64_t kLifetimeBefore = 3600;
inline constexpr uint64_t kLifetimeAfter = 7257600;

// Builds and signs a key package for `credential` with fresh X25519 init and encryption keys.
// Fails with "The ciphersuite does not match the signature scheme." when the signer's key is
// not an Ed25519 key.
Result<KeyPackageBundle> build_key_package(const SignatureKeyPair& signer, Credential credential,
                                           uint64_t now);

// Validates a received key package at time `now`, in this order, with these texts:
// key package signature ("The key package signature is not valid."), leaf node signature
// ("The leaf node signature is not valid."), lifetime ("The lifetime of the leaf node is
// missing." / "The lifetime of the leaf node is not valid."), leaf node source ("Invalid
// LeafNode source type"), init key versus encryption key ("The init key and the encryption key
// are equal."), protocol version ("The protocol version is not valid."), extensions allowed in
// key packages ("The provided extension list contains an extension of type N that is not
// allowed in key packages.") and listed in the leaf's capabilities ("A key package extension is
// not supported in the leaf's capabilities."), then the cipher suite and the leaf's own
// capability rules.
Status validate_key_package(const KeyPackage& kp, uint64_t now);

}  // namespace vyr::mls
