// Joining a group from a Welcome.
#include "vyr/mls/group.h"

#include <algorithm>
#include <set>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"

#include "group_shared.h"

namespace vyr::mls {

using namespace group_detail;

// Decrypts a Welcome meant for one key package. The HPKE layer yields the GroupSecrets; its joiner
// secret and pre-shared keys then derive the AEAD key that opens the GroupInfo. Both decoded
// structures are returned together with the combined PSK secret, so Group::join can reuse that
// secret without a second lookup.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const KeyPackageBundle& kpb,
                                   const ExternalPskLookup& psks) {
  const EncryptedGroupSecrets* mine = nullptr;
  // Only the first entry whose new_member equals the bundle's ref is used; if none matches, the
  // Welcome was not made for this key package.
  for (const auto& s : welcome.secrets) {
    if (s.new_member == kpb.ref) {
      mine = &s;
      break;
    }
  }
  if (!mine) return err("No matching key package was found in the key store.");
  if (welcome.cipher_suite != kpb.key_package.cipher_suite) {
    return err("Ciphersuites in Welcome and key package bundle don't match.");
  }
  // The encrypted GroupInfo bytes serve as the HPKE context, binding the group secrets to those
  // exact bytes.
  auto gs_bytes = DecryptWithLabel(kpb.init_private_key, "Welcome", welcome.encrypted_group_info,
                                   mine->encrypted_group_secrets.kem_output,
                                   mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return err("Could not decrypt the Welcome message.");
  auto gs = decode_from_bytes<GroupSecrets>(*gs_bytes);
  if (!gs) return err("Malformed Welcome message.");
  // A joiner secret of any other length, including empty, is refused before it reaches the key
  // schedule.
  if (gs->joiner_secret.size() != kHashLength) {
    return err("No joiner secret found in the Welcome message.");
  }
  std::vector<PskWithSecret> psk_list;
  // Every PSK id must resolve. Resumption PSKs are refused outright, and with an empty lookup
  // callback every external PSK counts as missing. psk_list keeps the Welcome's order, which is
  // the order psk_secret receives.
  for (const auto& id : gs->psks) {
    if (id.psktype == PSKType::resumption) {
      return err("Resumption pre-shared keys are not available to a new member.");
    }
    std::optional<SecretBytes> v = psks ? psks(id.psk_id) : std::nullopt;
    if (!v) return err("A pre-shared key referenced by the Welcome is not available.");
    psk_list.push_back({id, std::move(*v)});
  }
  auto psk = psk_secret(psk_list);
  if (!psk) return std::move(psk).take_error();
  auto ws = welcome_secret(gs->joiner_secret, *psk);
  if (!ws) return std::move(ws).take_error();
  auto wk = welcome_key(*ws);
  if (!wk) return std::move(wk).take_error();
  // The GroupInfo is opened with empty associated data under the key and nonce derived from the
  // welcome secret.
  auto gi_bytes = aead_open(wk->key, wk->nonce, {}, welcome.encrypted_group_info);
  if (!gi_bytes) return err("Could not decrypt the Welcome message.");
  auto gi = decode_from_bytes<GroupInfo>(*gi_bytes);
  if (!gi) return err("Malformed Welcome message.");
  return OpenedWelcome{std::move(*gs), std::move(*gi), std::move(*psk)};
}

// Joins a group. It opens the Welcome, obtains the ratchet tree, checks the GroupInfo signature,
// version, cipher suite and extensions, and validates the tree. It then places this member in the
// tree, implants any path secret, and confirms the derived epoch secrets against the GroupInfo's
// confirmation tag before returning the Group. Any failed check returns an error and discards the
// partly filled group.
Result<Group> Group::join(const Welcome& welcome, const KeyPackageBundle& kpb,
                          SecretBytes signature_private_key, const std::optional<Tree>& given_tree,
                          const ExternalPskLookup& psks, GroupConfig config) {
  auto opened = open_welcome(welcome, kpb, psks);
  if (!opened) return std::move(opened).take_error();
  // These pointers refer into opened, which lives until the function returns.
  GroupSecrets* gs = &opened->secrets;
  GroupInfo* gi = &opened->group_info;
  SecretBytes* psk = &opened->psk_secret;
  Group g;
  g.config_ = config;

  std::optional<Tree> tree;
  // A tree carried in the GroupInfo takes precedence over given_tree; if several ratchet tree
  // extensions are present, each is decoded and the last one is kept.
  for (const auto& e : gi->extensions) {
    if (e.extension_type != kExtensionRatchetTree) continue;
    auto t = Tree::decode(e.extension_data);
    if (!t) return err("The ratchet tree in the Welcome is malformed: " + t.error());
    tree = std::move(*t);
  }
  if (!tree) tree = given_tree;
  if (!tree) {
    return err(
        "No ratchet tree available to build initial tree after receiving a Welcome "
        "message.");
  }

  const GroupContext& ctx = gi->group_context;
  // If tree->leaf gives null for the signer index, the join fails with the same error as a bad
  // signature.
  const LeafNode* signer = tree->leaf(gi->signer);
  if (!signer ||
      !VerifyWithLabel(signer->signature_key, "GroupInfoTBS", group_info_tbs(*gi), gi->signature)) {
    return err("The signature on the GroupInfo is not valid.");
  }
  if (ctx.version != kProtocolVersionMls10) {
    return err("We don't support the version of the group we are trying to join.");
  }
  if (ctx.cipher_suite != kpb.key_package.cipher_suite) {
    return err("Ciphersuites in Welcome and key package bundle don't match.");
  }
  const Capabilities& own_caps = kpb.key_package.leaf_node.capabilities;
  for (const auto& e : ctx.extensions) {
    // Extension types above kExtensionExternalSenders must appear in this member's own leaf
    // capabilities; lower types pass this loop and are left to validate_leaf_capabilities.
    if (e.extension_type > kExtensionExternalSenders &&
        std::find(own_caps.extensions.begin(), own_caps.extensions.end(), e.extension_type) ==
            own_caps.extensions.end()) {
      return err(
          "Unsupported extensions found in the GroupContext or KeyPackage of another "
          "member.");
    }
  }
  if (!validate_leaf_capabilities(kpb.key_package.leaf_node, ctx.extensions).ok()) {
    return err("We don't support all capabilities of the group.");
  }

  // The tree must hash to the value in the signed GroupContext before its structure is checked.
  if (tree->root_hash() != ctx.tree_hash) {
    return err("The tree hash of the ratchet tree does not match the GroupInfo.");
  }
  if (!tree->unmerged_leaves_valid()) return err("The ratchet tree has invalid unmerged leaves.");
  if (!tree->parent_hashes_valid()) return err("The ratchet tree has an invalid parent hash.");
  if (!tree->keys_unique()) return err("A public key appears twice in the ratchet tree.");
  for (LeafIndex i = 0; i < tree->leaf_count(); ++i) {
    if (const LeafNode* l = tree->leaf(i)) {
      // Each non-blank leaf is checked against its own index i and the group id.
      Status s = validate_leaf_node(*l, ctx.group_id, i, ctx.extensions);
      if (!s.ok()) return err("A leaf of the ratchet tree is invalid: " + s.error());
    }
  }
  VYR_TRY_STATUS(validate_credential_support(*tree));
  auto own = tree->find_leaf(kpb.key_package.leaf_node);
  if (!own) return err("The key package's leaf was not found in the ratchet tree.");

  g.tree_ = std::move(*tree);
  g.priv_.own_leaf = *own;
  // The key package's encryption private key becomes the private key of this member's leaf node.
  g.priv_.keys[tree::leaf_to_node(*own)] = kpb.encryption_private_key;
  if (gs->path_secret) {
    // The path secret belongs to the lowest node shared by this member's leaf and the signer's
    // leaf. The loop finds that node's position in the signer's filtered direct path, and implant
    // derives secrets from that step upward. For example, if steps covers nodes [3, 7] and ca is
    // 7, then at is 1. If ca is absent, at stays steps.size() and the join fails.
    NodeIndex ca = tree::common_ancestor(tree::leaf_to_node(*own), tree::leaf_to_node(gi->signer));
    auto steps = g.tree_.filtered_direct_path(gi->signer);
    size_t at = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].node == ca) at = i;
    }
    if (at == steps.size()) return err("The Welcome's path secret does not fit the ratchet tree.");
    auto implanted = g.priv_.implant(g.tree_, steps, at, *gs->path_secret);
    if (!implanted) return std::move(implanted).take_error();
  }

  auto secrets = epoch_secrets_from_joiner(gs->joiner_secret, *psk, encode_context(ctx));
  if (!secrets) return std::move(secrets).take_error();
  // Recomputes the tag from the derived confirmation key and the confirmed transcript hash; a
  // mismatch means the joiner's epoch secrets differ from the group's.
  if (!equal_ct(mls::confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash),
                gi->confirmation_tag)) {
    return err("The computed confirmation tag does not match the expected one.");
  }
  g.context_ = ctx;
  g.confirmation_tag_ = gi->confirmation_tag;
  // The interim transcript hash is derived from the confirmed hash and the tag just checked.
  g.interim_transcript_hash_ =
      interim_transcript_hash(ctx.confirmed_transcript_hash, gi->confirmation_tag);
  g.signature_private_key_ = std::move(signature_private_key);
  // Called last, once every other field of g is set; it takes ownership of the epoch secrets.
  g.start_epoch(std::move(*secrets));
  return g;
}

}  // namespace vyr::mls
