/*
 * Serializes and parses the group protocol's structures field by field. Each encode writes fields
 * in the exact order its paired decode reads them, with integers at fixed width and byte strings
 * as variable-length opaque fields. Tagged unions are written as a type number followed by the
 * matching body. Decode picks the body from that number and reports unknown numbers through the
 * reader's decoding_error. Signed structures share a private content writer between their full
 * encoding and their to-be-signed form, so the signed bytes start from the same field layout,
 * without the trailing signature.
 */
#include "vyr/mls/messages.h"

#include <string>

namespace vyr::mls {

void encode(Writer& w, const SecretBytes& v) { w.opaque(v); }

// Reads into a temporary first, so v is replaced only after the whole field has been read.
bool decode(Reader& r, SecretBytes& v) {
  Bytes tmp;
  if (!r.opaque(tmp)) return false;
  v = SecretBytes(std::move(tmp));
  return true;
}

void encode(Writer& w, const Extension& v) {
  w.u16(v.extension_type);
  w.opaque(v.extension_data);
}

// Reads the type and then the data, stopping at the first field that fails.
bool decode(Reader& r, Extension& v) {
  return r.u16(v.extension_type) && r.opaque(v.extension_data);
}

// Only the X509 type writes the certificate list; every other type, including ones decode rejects,
// is written with the identity layout.
void encode(Writer& w, const Credential& v) {
  w.u16(v.credential_type);
  if (v.credential_type == kCredentialX509) {
    encode(w, v.certificates);
  } else {
    w.opaque(v.identity);
  }
}

bool decode(Reader& r, Credential& v) {
  if (!r.u16(v.credential_type)) return false;
  switch (v.credential_type) {
    case kCredentialBasic:
      return r.opaque(v.identity);
    case kCredentialX509:
      return decode(r, v.certificates);
    default:
      return r.decoding_error("unknown credential type " + std::to_string(v.credential_type));
  }
}

void encode(Writer& w, const Capabilities& v) {
  encode(w, v.versions);
  encode(w, v.cipher_suites);
  encode(w, v.extensions);
  encode(w, v.proposals);
  encode(w, v.credentials);
}

// Stops at the first list that fails to read, in the same order encode writes them.
bool decode(Reader& r, Capabilities& v) {
  return decode(r, v.versions) && decode(r, v.cipher_suites) && decode(r, v.extensions) &&
         decode(r, v.proposals) && decode(r, v.credentials);
}

void encode(Writer& w, const Lifetime& v) {
  w.u64(v.not_before);
  w.u64(v.not_after);
}

bool decode(Reader& r, Lifetime& v) { return r.u64(v.not_before) && r.u64(v.not_after); }

namespace {

// Everything of a LeafNode up to (not including) its signature.
void encode_leaf_content(Writer& w, const LeafNode& v) {
  // The source byte decides which variant field follows: a lifetime for key packages, nothing for
  // updates, a parent hash for commits.
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  // The enum is written as its numeric value, while decode maps 1, 2 and 3 to key_package, update
  // and commit, so those values must stay in step for a leaf node to round-trip.
  w.u8(static_cast<uint8_t>(v.leaf_node_source));
  switch (v.leaf_node_source) {
    case LeafNodeSource::key_package:
      encode(w, v.lifetime);
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(v.parent_hash);
      break;
  }
  encode(w, v.extensions);
}

void encode_key_package_content(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
}

// The signer's leaf index comes after the confirmation tag, and all of these fields are covered by
// the signature that encode appends.
void encode_group_info_content(Writer& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

void encode(Writer& w, const LeafNode& v) {
  encode_leaf_content(w, v);
  w.opaque(v.signature);
}

bool decode(Reader& r, LeafNode& v) {
  uint8_t source = 0;
  // Fields before the source byte are read in encode order; a failure returns at once and leaves v
  // partly filled.
  if (!r.opaque(v.encryption_key) || !r.opaque(v.signature_key) || !decode(r, v.credential) ||
      !decode(r, v.capabilities) || !r.u8(source))
    return false;
  switch (source) {
    case 1:
      v.leaf_node_source = LeafNodeSource::key_package;
      if (!decode(r, v.lifetime)) return false;
      break;
    case 2:
      v.leaf_node_source = LeafNodeSource::update;
      break;
    case 3:
      v.leaf_node_source = LeafNodeSource::commit;
      if (!r.opaque(v.parent_hash)) return false;
      break;
    default:
      return r.decoding_error("unknown leaf node source " + std::to_string(source));
  }
  return decode(r, v.extensions) && r.opaque(v.signature);
}

// Leaves from updates and commits are bound to a group and a position by appending the group id
// and the leaf index; key-package leaves sign only their content fields.
Bytes leaf_node_tbs(const LeafNode& v, ByteView group_id, LeafIndex leaf_index) {
  Writer w;
  encode_leaf_content(w, v);
  if (v.leaf_node_source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void encode(Writer& w, const KeyPackage& v) {
  encode_key_package_content(w, v);
  w.opaque(v.signature);
}

// The package's leaf node is parsed in full, its own signature included, before the package's
// extensions and signature.
bool decode(Reader& r, KeyPackage& v) {
  return r.u16(v.version) && r.u16(v.cipher_suite) && r.opaque(v.init_key) &&
         decode(r, v.leaf_node) && decode(r, v.extensions) && r.opaque(v.signature);
}

Bytes key_package_tbs(const KeyPackage& v) {
  Writer w;
  encode_key_package_content(w, v);
  return w.take();
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  encode(w, v.unmerged_leaves);
}

bool decode(Reader& r, ParentNode& v) {
  return r.opaque(v.encryption_key) && r.opaque(v.parent_hash) && decode(r, v.unmerged_leaves);
}

// Tag 1 precedes a leaf and tag 2 a parent, matching the numbers decode switches on.
void encode(Writer& w, const Node& v) {
  if (v.is_leaf()) {
    w.u8(1);
    encode(w, v.leaf());
  } else {
    w.u8(2);
    encode(w, v.parent());
  }
}

bool decode(Reader& r, Node& v) {
  uint8_t type = 0;
  if (!r.u8(type)) return false;
  switch (type) {
    case 1:
      // emplace resets the variant to the chosen alternative before decoding, so a failed decode
      // leaves a default-constructed or partly filled node.
      return decode(r, v.value.emplace<LeafNode>());
    case 2:
      return decode(r, v.value.emplace<ParentNode>());
    default:
      return r.decoding_error("unknown node type " + std::to_string(type));
  }
}

void encode(Writer& w, const HPKECiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}

bool decode(Reader& r, HPKECiphertext& v) {
  return r.opaque(v.kem_output) && r.opaque(v.ciphertext);
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  encode(w, v.encrypted_path_secret);
}

bool decode(Reader& r, UpdatePathNode& v) {
  return r.opaque(v.encryption_key) && decode(r, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode(w, v.nodes);
}

bool decode(Reader& r, UpdatePath& v) { return decode(r, v.leaf_node) && decode(r, v.nodes); }

// External keys carry only an id; resumption keys carry usage, group id and epoch instead, and the
// nonce follows in both cases.
void encode(Writer& w, const PreSharedKeyID& v) {
  w.u8(static_cast<uint8_t>(v.psktype));
  if (v.psktype == PSKType::external) {
    w.opaque(v.psk_id);
  } else {
    w.u8(static_cast<uint8_t>(v.usage));
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  w.opaque(v.psk_nonce);
}

bool decode(Reader& r, PreSharedKeyID& v) {
  uint8_t type = 0;
  if (!r.u8(type)) return false;
  if (type == 1) {
    v.psktype = PSKType::external;
    if (!r.opaque(v.psk_id)) return false;
  } else if (type == 2) {
    v.psktype = PSKType::resumption;
    uint8_t usage = 0;
    if (!r.u8(usage)) return false;
    // Usage values outside 1 to 3 are rejected before the cast, so this path never stores an
    // unchecked wire number in the enum.
    if (usage < 1 || usage > 3)
      return r.decoding_error("unknown resumption PSK usage " + std::to_string(usage));
    v.usage = static_cast<ResumptionPSKUsage>(usage);
    if (!r.opaque(v.psk_group_id) || !r.u64(v.psk_epoch)) return false;
  } else {
    return r.decoding_error("unknown PSK type " + std::to_string(type));
  }
  return r.opaque(v.psk_nonce);
}

// Each proposal body is just its fields with no tag of its own; the tag is written by the Proposal
// encoder.
void encode(Writer& w, const Add& v) { encode(w, v.key_package); }
bool decode(Reader& r, Add& v) { return decode(r, v.key_package); }
void encode(Writer& w, const Update& v) { encode(w, v.leaf_node); }
bool decode(Reader& r, Update& v) { return decode(r, v.leaf_node); }
void encode(Writer& w, const Remove& v) { w.u32(v.removed); }
bool decode(Reader& r, Remove& v) { return r.u32(v.removed); }
void encode(Writer& w, const PreSharedKey& v) { encode(w, v.psk); }
bool decode(Reader& r, PreSharedKey& v) { return decode(r, v.psk); }

void encode(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode(w, v.extensions);
}

bool decode(Reader& r, ReInit& v) {
  return r.opaque(v.group_id) && r.u16(v.version) && r.u16(v.cipher_suite) &&
         decode(r, v.extensions);
}

void encode(Writer& w, const ExternalInit& v) { w.opaque(v.kem_output); }
bool decode(Reader& r, ExternalInit& v) { return r.opaque(v.kem_output); }
void encode(Writer& w, const GroupContextExtensions& v) { encode(w, v.extensions); }
bool decode(Reader& r, GroupContextExtensions& v) { return decode(r, v.extensions); }

// The type number comes from proposal_type() while the body comes from the active alternative, so
// the two must agree for decode to pick the same alternative back.
void encode(Writer& w, const Proposal& v) {
  w.u16(v.proposal_type());
  std::visit([&](const auto& p) { encode(w, p); }, v.content);
}

bool decode(Reader& r, Proposal& v) {
  uint16_t type = 0;
  if (!r.u16(type)) return false;
  switch (type) {
    case kProposalAdd:
      return decode(r, v.content.emplace<Add>());
    case kProposalUpdate:
      return decode(r, v.content.emplace<Update>());
    case kProposalRemove:
      return decode(r, v.content.emplace<Remove>());
    case kProposalPsk:
      return decode(r, v.content.emplace<PreSharedKey>());
    case kProposalReInit:
      return decode(r, v.content.emplace<ReInit>());
    case kProposalExternalInit:
      return decode(r, v.content.emplace<ExternalInit>());
    case kProposalGroupContextExtensions:
      return decode(r, v.content.emplace<GroupContextExtensions>());
    default:
      return r.decoding_error("unknown proposal type " + std::to_string(type));
  }
}

// A reference is written as tag 2 with its bytes, and an inline proposal as tag 1 followed by the
// full proposal.
void encode(Writer& w, const ProposalOrRef& v) {
  if (v.is_reference()) {
    w.u8(2);
    w.opaque(std::get<Bytes>(v.value));
  } else {
    w.u8(1);
    encode(w, std::get<Proposal>(v.value));
  }
}

bool decode(Reader& r, ProposalOrRef& v) {
  uint8_t type = 0;
  if (!r.u8(type)) return false;
  switch (type) {
    case 1:
      return decode(r, v.value.emplace<Proposal>());
    case 2:
      return r.opaque(v.value.emplace<Bytes>());
    default:
      return r.decoding_error("unknown proposal-or-reference type " + std::to_string(type));
  }
}

void encode(Writer& w, const Commit& v) {
  encode(w, v.proposals);
  encode(w, v.path);
}

bool decode(Reader& r, Commit& v) { return decode(r, v.proposals) && decode(r, v.path); }

void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode(w, v.extensions);
}

bool decode(Reader& r, GroupContext& v) {
  return r.u16(v.version) && r.u16(v.cipher_suite) && r.opaque(v.group_id) && r.u64(v.epoch) &&
         r.opaque(v.tree_hash) && r.opaque(v.confirmed_transcript_hash) && decode(r, v.extensions);
}

void encode(Writer& w, const GroupInfo& v) {
  encode_group_info_content(w, v);
  w.opaque(v.signature);
}

// Reads the fields group_info_tbs covers and then the signature, mirroring encode.
bool decode(Reader& r, GroupInfo& v) {
  return decode(r, v.group_context) && decode(r, v.extensions) && r.opaque(v.confirmation_tag) &&
         r.u32(v.signer) && r.opaque(v.signature);
}

Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  encode_group_info_content(w, v);
  return w.take();
}

void encode(Writer& w, const GroupSecrets& v) {
  encode(w, v.joiner_secret);
  encode(w, v.path_secret);
  encode(w, v.psks);
}

bool decode(Reader& r, GroupSecrets& v) {
  return decode(r, v.joiner_secret) && decode(r, v.path_secret) && decode(r, v.psks);
}

void encode(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}

bool decode(Reader& r, EncryptedGroupSecrets& v) {
  return r.opaque(v.new_member) && decode(r, v.encrypted_group_secrets);
}

// The group info stays one opaque field, so decoding a Welcome does not parse it.
void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  encode(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}

bool decode(Reader& r, Welcome& v) {
  return r.u16(v.cipher_suite) && decode(r, v.secrets) && r.opaque(v.encrypted_group_info);
}

}  // namespace vyr::mls
