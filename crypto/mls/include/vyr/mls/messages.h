// The group-level protocol structures: credentials, leaf nodes, key packages, ratchet tree nodes,
// proposals, commits, Welcome, GroupInfo and GroupContext, each with encode/decode.
//
// These are plain data. Decoding checks syntax only (lengths, known enum values where a choice
// depends on them, no trailing bytes inside a vector); signatures, keys and group rules are
// checked by the layers above. The wire definition of each struct is quoted above it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/crypto.h"

namespace vyr::mls {

using ProtocolVersion = uint16_t;
using ExtensionType = uint16_t;
using ProposalType = uint16_t;
using CredentialType = uint16_t;
using LeafIndex = uint32_t;

inline constexpr ProtocolVersion kProtocolVersionMls10 = 1;

inline constexpr CredentialType kCredentialBasic = 1;
inline constexpr CredentialType kCredentialX509 = 2;

inline constexpr ExtensionType kExtensionApplicationId = 1;
inline constexpr ExtensionType kExtensionRatchetTree = 2;
inline constexpr ExtensionType kExtensionRequiredCapabilities = 3;
inline constexpr ExtensionType kExtensionExternalPub = 4;
inline constexpr ExtensionType kExtensionExternalSenders = 5;

inline constexpr ProposalType kProposalAdd = 1;
inline constexpr ProposalType kProposalUpdate = 2;
inline constexpr ProposalType kProposalRemove = 3;
inline constexpr ProposalType kProposalPsk = 4;
inline constexpr ProposalType kProposalReInit = 5;
inline constexpr ProposalType kProposalExternalInit = 6;
inline constexpr ProposalType kProposalGroupContextExtensions = 7;

// Secrets travel in a few structs; their codec wipes what it copies.
void encode(Writer& w, const SecretBytes& v);
bool decode(Reader& r, SecretBytes& v);

// struct { ExtensionType extension_type; opaque extension_data<V>; } Extension;
struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};
void encode(Writer& w, const Extension& v);
bool decode(Reader& r, Extension& v);

// struct {
//   CredentialType credential_type;
//   select (Credential.credential_type) {
//     case basic: opaque identity<V>;
//     case x509:  Certificate certificates<V>;   // Certificate = struct { opaque cert_data<V>; }
//   };
// } Credential;
// Other credential types cannot be skipped (they carry no length) and fail to decode.
struct Credential {
  CredentialType credential_type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};
void encode(Writer& w, const Credential& v);
bool decode(Reader& r, Credential& v);

// struct {
//   ProtocolVersion versions<V>; CipherSuite cipher_suites<V>; ExtensionType extensions<V>;
//   ProposalType proposals<V>; CredentialType credentials<V>;
// } Capabilities;
struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  bool operator==(const Capabilities&) const = default;
};
void encode(Writer& w, const Capabilities& v);
bool decode(Reader& r, Capabilities& v);

// struct { uint64 not_before; uint64 not_after; } Lifetime;
struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};
void encode(Writer& w, const Lifetime& v);
bool decode(Reader& r, Lifetime& v);

// enum { reserved(0), key_package(1), update(2), commit(3), (255) } LeafNodeSource;
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

// struct {
//   HPKEPublicKey encryption_key; SignaturePublicKey signature_key; Credential credential;
//   Capabilities capabilities; LeafNodeSource leaf_node_source;
//   select (LeafNode.leaf_node_source) {
//     case key_package: Lifetime lifetime;
//     case update:      struct{};
//     case commit:      opaque parent_hash<V>;
//   };
//   Extension extensions<V>;
//   opaque signature<V>;   /* SignWithLabel(., "LeafNodeTBS", LeafNodeTBS) */
// } LeafNode;
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package only
  Bytes parent_hash;  // commit only
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};
void encode(Writer& w, const LeafNode& v);
bool decode(Reader& r, LeafNode& v);
// LeafNodeTBS: the leaf without its signature, followed for the update and commit sources by
// opaque group_id<V> and uint32 leaf_index (ignored for key_package leaves).
Bytes leaf_node_tbs(const LeafNode& v, ByteView group_id, LeafIndex leaf_index);

// struct {
//   ProtocolVersion version; CipherSuite cipher_suite; HPKEPublicKey init_key;
//   LeafNode leaf_node; Extension extensions<V>;
//   opaque signature<V>;   /* SignWithLabel(., "KeyPackageTBS", KeyPackageTBS) */
// } KeyPackage;
struct KeyPackage {
  ProtocolVersion version = kProtocolVersionMls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};
void encode(Writer& w, const KeyPackage& v);
bool decode(Reader& r, KeyPackage& v);
// KeyPackageTBS: the key package without its signature.
Bytes key_package_tbs(const KeyPackage& v);

// struct { HPKEPublicKey encryption_key; opaque parent_hash<V>; uint32 unmerged_leaves<V>; }
// ParentNode;
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};
void encode(Writer& w, const ParentNode& v);
bool decode(Reader& r, ParentNode& v);

// enum { reserved(0), leaf(1), parent(2), (255) } NodeType;
// struct { NodeType node_type; select (Node.node_type) { case leaf: LeafNode leaf_node;
//                                                        case parent: ParentNode parent_node; }; }
//                                                        Node;
struct Node {
  std::variant<LeafNode, ParentNode> value;
  bool is_leaf() const { return value.index() == 0; }
  const LeafNode& leaf() const { return std::get<LeafNode>(value); }
  const ParentNode& parent() const { return std::get<ParentNode>(value); }
  bool operator==(const Node&) const = default;
};
void encode(Writer& w, const Node& v);
bool decode(Reader& r, Node& v);

// optional<Node> ratchet_tree<V>; index i is node i of the array representation.
using RatchetTree = std::vector<std::optional<Node>>;

// struct { opaque kem_output<V>; opaque ciphertext<V>; } HPKECiphertext;
struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HPKECiphertext&) const = default;
};
void encode(Writer& w, const HPKECiphertext& v);
bool decode(Reader& r, HPKECiphertext& v);

// struct { HPKEPublicKey encryption_key; HPKECiphertext encrypted_path_secret<V>; } UpdatePathNode;
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};
void encode(Writer& w, const UpdatePathNode& v);
bool decode(Reader& r, UpdatePathNode& v);

// struct { LeafNode leaf_node; UpdatePathNode nodes<V>; } UpdatePath;
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};
void encode(Writer& w, const UpdatePath& v);
bool decode(Reader& r, UpdatePath& v);

// enum { reserved(0), external(1), resumption(2), (255) } PSKType;
enum class PSKType : uint8_t { external = 1, resumption = 2 };
// enum { reserved(0), application(1), reinit(2), branch(3), (255) } ResumptionPSKUsage;
enum class ResumptionPSKUsage : uint8_t { application = 1, reinit = 2, branch = 3 };

// struct {
//   PSKType psktype;
//   select (PreSharedKeyID.psktype) {
//     case external:   opaque psk_id<V>;
//     case resumption: ResumptionPSKUsage usage; opaque psk_group_id<V>; uint64 psk_epoch;
//   };
//   opaque psk_nonce<V>;
// } PreSharedKeyID;
struct PreSharedKeyID {
  PSKType psktype = PSKType::external;
  Bytes psk_id;                                                // external
  ResumptionPSKUsage usage = ResumptionPSKUsage::application;  // resumption
  Bytes psk_group_id;                                          // resumption
  uint64_t psk_epoch = 0;                                      // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyID&) const = default;
};
void encode(Writer& w, const PreSharedKeyID& v);
bool decode(Reader& r, PreSharedKeyID& v);

// struct { KeyPackage key_package; } Add;
struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};
// struct { LeafNode leaf_node; } Update;
struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};
// struct { uint32 removed; } Remove;
struct Remove {
  LeafIndex removed = 0;
  bool operator==(const Remove&) const = default;
};
// struct { PreSharedKeyID psk; } PreSharedKey;
struct PreSharedKey {
  PreSharedKeyID psk;
  bool operator==(const PreSharedKey&) const = default;
};
// struct { opaque group_id<V>; ProtocolVersion version; CipherSuite cipher_suite;
//          Extension extensions<V>; } ReInit;
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = kProtocolVersionMls10;
  CipherSuite cipher_suite = kCipherSuite;
  std::vector<Extension> extensions;
  bool operator==(const ReInit&) const = default;
};
// struct { opaque kem_output<V>; } ExternalInit;
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
// struct { Extension extensions<V>; } GroupContextExtensions;
struct GroupContextExtensions {
  std::vector<Extension> extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};
void encode(Writer& w, const Add& v);
bool decode(Reader& r, Add& v);
void encode(Writer& w, const Update& v);
bool decode(Reader& r, Update& v);
void encode(Writer& w, const Remove& v);
bool decode(Reader& r, Remove& v);
void encode(Writer& w, const PreSharedKey& v);
bool decode(Reader& r, PreSharedKey& v);
void encode(Writer& w, const ReInit& v);
bool decode(Reader& r, ReInit& v);
void encode(Writer& w, const ExternalInit& v);
bool decode(Reader& r, ExternalInit& v);
void encode(Writer& w, const GroupContextExtensions& v);
bool decode(Reader& r, GroupContextExtensions& v);

// struct {
//   ProposalType proposal_type;
//   select (Proposal.proposal_type) {
//     case add: Add; case update: Update; case remove: Remove; case psk: PreSharedKey;
//     case reinit: ReInit; case external_init: ExternalInit;
//     case group_context_extensions: GroupContextExtensions;
//   };
// } Proposal;
// Unknown proposal types carry no length and fail to decode.
struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>
      content;
  // The wire value of the held kind (kProposalAdd + index).
  ProposalType proposal_type() const { return static_cast<ProposalType>(content.index() + 1); }
  bool operator==(const Proposal&) const = default;
};
void encode(Writer& w, const Proposal& v);
bool decode(Reader& r, Proposal& v);

// enum { reserved(0), proposal(1), reference(2), (255) } ProposalOrRefType;
// struct { ProposalOrRefType type; select (ProposalOrRef.type) {
//            case proposal: Proposal proposal; case reference: ProposalRef reference; }; }
// ProposalOrRef;   (ProposalRef = opaque HashReference<V>)
struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // a Proposal, or the reference bytes
  bool is_reference() const { return value.index() == 1; }
  bool operator==(const ProposalOrRef&) const = default;
};
void encode(Writer& w, const ProposalOrRef& v);
bool decode(Reader& r, ProposalOrRef& v);

// struct { ProposalOrRef proposals<V>; optional<UpdatePath> path; } Commit;
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};
void encode(Writer& w, const Commit& v);
bool decode(Reader& r, Commit& v);

// struct {
//   ProtocolVersion version = mls10; CipherSuite cipher_suite; opaque group_id<V>; uint64 epoch;
//   opaque tree_hash<V>; opaque confirmed_transcript_hash<V>; Extension extensions<V>;
// } GroupContext;
struct GroupContext {
  ProtocolVersion version = kProtocolVersionMls10;
  CipherSuite cipher_suite = kCipherSuite;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};
void encode(Writer& w, const GroupContext& v);
bool decode(Reader& r, GroupContext& v);

// struct {
//   GroupContext group_context; Extension extensions<V>; MAC confirmation_tag; uint32 signer;
//   opaque signature<V>;   /* SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) */
// } GroupInfo;
struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  LeafIndex signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};
void encode(Writer& w, const GroupInfo& v);
bool decode(Reader& r, GroupInfo& v);
// GroupInfoTBS: the group info without its signature.
Bytes group_info_tbs(const GroupInfo& v);

// struct { opaque joiner_secret<V>; optional<PathSecret> path_secret; PreSharedKeyID psks<V>; }
// GroupSecrets;   (PathSecret = struct { opaque path_secret<V>; })
struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<SecretBytes> path_secret;
  std::vector<PreSharedKeyID> psks;
  bool operator==(const GroupSecrets&) const = default;
};
void encode(Writer& w, const GroupSecrets& v);
bool decode(Reader& r, GroupSecrets& v);

// struct { KeyPackageRef new_member; HPKECiphertext encrypted_group_secrets; }
// EncryptedGroupSecrets;
struct EncryptedGroupSecrets {
  Bytes new_member;
  HPKECiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};
void encode(Writer& w, const EncryptedGroupSecrets& v);
bool decode(Reader& r, EncryptedGroupSecrets& v);

// struct { CipherSuite cipher_suite; EncryptedGroupSecrets secrets<V>;
//          opaque encrypted_group_info<V>; } Welcome;
struct Welcome {
  CipherSuite cipher_suite = kCipherSuite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};
void encode(Writer& w, const Welcome& v);
bool decode(Reader& r, Welcome& v);

}  // namespace vyr::mls
