/*
 * Creates, stores and checks key packages. build_key_package generates an init and an encryption
 * HPKE key pair, fills and signs a leaf node, signs the key package around it, and returns a
 * bundle with the encoded package, its ref and both private keys. The bundle encode and decode
 * store only the encoded package and the two private keys; decode parses the package again and
 * recomputes the ref from the stored bytes. validate_key_package checks a received package's
 * signatures, lifetime, keys, version, extensions and cipher suite.
 */
#include "vyr/mls/key_package.h"

#include <algorithm>

#include "vyr/mls/hpke.h"
#include "vyr/mls/ratchet_tree.h"

namespace vyr::mls {

void encode(Writer& w, const KeyPackageBundle& v) {
  w.opaque(v.encoded);
  encode(w, v.init_private_key);
  encode(w, v.encryption_private_key);
}

bool decode(Reader& r, KeyPackageBundle& v) {
  if (!r.opaque(v.encoded) || !decode(r, v.init_private_key) ||
      !decode(r, v.encryption_private_key)) {
    return false;
  }
  // key_package and ref are both derived from encoded, so neither can differ from the stored
  // bytes.
  auto kp = decode_from_bytes<KeyPackage>(v.encoded);
  if (!kp) return r.fail(kp.error());
  v.key_package = std::move(*kp);
  v.ref = KeyPackageRef(v.encoded);
  return true;
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {kCredentialBasic};
  return c;
}

Result<KeyPackageBundle> build_key_package(const SignatureKeyPair& signer, Credential credential,
                                           uint64_t now) {
  // Only the key lengths are checked here, not whether the public and private keys belong
  // together.
  if (signer.public_key.size() != kSignatureKeyLength ||
      signer.private_key.size() != kSignatureKeyLength) {
    return err("The ciphersuite does not match the signature scheme.");
  }
  auto init = hpke::generate_key_pair();
  if (!init) return std::move(init).take_error();
  auto enc = hpke::generate_key_pair();
  if (!enc) return std::move(enc).take_error();

  KeyPackageBundle b;
  KeyPackage& kp = b.key_package;
  kp.init_key = init->public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = enc->public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = std::move(credential);
  leaf.capabilities = default_capabilities();
  leaf.leaf_node_source = LeafNodeSource::key_package;
  // now - min(now, kLifetimeBefore) stops at zero instead of wrapping; for example, now = 10 with
  // a larger kLifetimeBefore gives not_before = 0.
  leaf.lifetime = {now - std::min(now, kLifetimeBefore), now + kLifetimeAfter};
  // The leaf is signed with an empty group id and index 0, the same arguments validate_key_package
  // verifies with. Its signature is set before the key package is signed, so key_package_tbs sees
  // the finished leaf.
  auto leaf_sig = SignWithLabel(signer.private_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  if (!leaf_sig) return std::move(leaf_sig).take_error();
  leaf.signature = std::move(*leaf_sig);
  auto sig = SignWithLabel(signer.private_key, "KeyPackageTBS", key_package_tbs(kp));
  if (!sig) return std::move(sig).take_error();
  kp.signature = std::move(*sig);

  b.encoded = encode_to_bytes(kp);
  b.ref = KeyPackageRef(b.encoded);
  b.init_private_key = std::move(init->private_key);
  b.encryption_private_key = std::move(enc->private_key);
  return b;
}

Status validate_key_package(const KeyPackage& kp, uint64_t now) {
  const LeafNode& leaf = kp.leaf_node;
  if (!VerifyWithLabel(leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature)) {
    return err("The key package signature is not valid.");
  }
  if (!VerifyWithLabel(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0),
                       leaf.signature)) {
    return err("The leaf node signature is not valid.");
  }
  // Only key-package leaves carry a lifetime, so any other source has none to check.
  if (leaf.leaf_node_source != LeafNodeSource::key_package) {
    return err("The lifetime of the leaf node is missing.");
  }
  if (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after) {
    return err("The lifetime of the leaf node is not valid.");
  }
  if (leaf.leaf_node_source != LeafNodeSource::key_package)
    return err("Invalid LeafNode source type");
  // The init key and the leaf's encryption key must differ.
  if (kp.init_key == leaf.encryption_key) {
    return err("The init key and the encryption key are equal.");
  }
  if (kp.version != kProtocolVersionMls10) return err("The protocol version is not valid.");
  for (const Extension& e : kp.extensions) {
    // The default extension types belong to leaves, group contexts and group infos.
    if (e.extension_type >= kExtensionApplicationId &&
        e.extension_type <= kExtensionExternalSenders) {
      return err("The provided extension list contains an extension of type " +
                 std::to_string(e.extension_type) + " that is not allowed in key packages.");
    }
    const auto& listed = leaf.capabilities.extensions;
    if (std::find(listed.begin(), listed.end(), e.extension_type) == listed.end()) {
      return err("A key package extension is not supported in the leaf's capabilities.");
    }
  }
  if (kp.cipher_suite != kCipherSuite)
    return err("The key package's cipher suite is not supported.");
  // Both public keys must be exactly kHpkeKeyLength bytes long.
  if (kp.init_key.size() != kHpkeKeyLength || leaf.encryption_key.size() != kHpkeKeyLength) {
    return err("The key package holds a public key of the wrong length.");
  }
  // Leaf capabilities are checked against an empty group extension list, since no group is known
  // yet.
  return validate_leaf_capabilities(leaf, {});
}

}  // namespace vyr::mls
