/*
 * Builds, merges and decrypts TreeKEM update paths. create_update_path derives a chain of path
 * secrets up the committer's filtered direct path. It writes the new public keys and parent hashes
 * into the tree, signs a fresh leaf, and encrypts each path secret to the resolution of the
 * matching copath child. A receiver applies the public part with merge_update_path.
 * decrypt_update_path then opens the one path secret meant for it and re-derives the private keys
 * above it through TreePrivateKeys::implant, which compares each derived public key with the tree,
 * so the merge must come first.
 */
#include "vyr/mls/treekem.h"

#include <algorithm>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"

namespace vyr::mls {
namespace {

// A node at level L covers indices n-(2^L-1) through n+(2^L-1). The lower bound is tested as
// x+half >= n so that the unsigned arithmetic never wraps. For example, n=3 at level 2 gives
// half=3 and covers 0..6.
bool in_subtree(NodeIndex x, NodeIndex n) {
  uint32_t half = (uint32_t{1} << tree::level(n)) - 1;
  return x + half >= n && x <= n + half;
}

// Sets the path's parent nodes with their parent hashes, top down, and returns the parent hash
// that the sender's leaf must carry.
Bytes set_path_nodes(Tree& tree, LeafIndex sender, const std::vector<Tree::PathStep>& steps,
                     const std::vector<Bytes>& keys) {
  // The whole direct path is blanked first, so nodes left out of the filtered path end up blank.
  // keys needs one entry per step.
  tree.blank_direct_path(sender);
  for (size_t i = 0; i < steps.size(); ++i) {
    tree.set_node(steps[i].node, Node{ParentNode{keys[i], {}, {}}});
  }
  // The root of the chain carries an empty parent hash; each lower node the hash of the one
  // above it, which already holds its own parent hash.
  for (size_t i = steps.size(); i-- > 0;) {
    if (i + 1 < steps.size()) {
      tree.parent_node_mut(steps[i].node)->parent_hash =
          tree.parent_hash(steps[i + 1].node, steps[i + 1].copath_child);
    }
  }
  // With no steps the leaf carries an empty parent hash. Otherwise the leaf's hash covers the
  // lowest step, steps[0], together with its copath child.
  if (steps.empty()) return {};
  return tree.parent_hash(steps[0].node, steps[0].copath_child);
}

}  // namespace

// One path secret fixes a node's key pair through the "node" label and, through the "path" label,
// every secret above it.
Result<hpke::KeyPair> node_key_pair(ByteView path_secret) {
  auto node_secret = DeriveSecret(path_secret, "node");
  if (!node_secret) return std::move(node_secret).take_error();
  return hpke::DeriveKeyPair(*node_secret);
}

Result<SecretBytes> TreePrivateKeys::implant(const Tree& tree,
                                             const std::vector<Tree::PathStep>& steps, size_t from,
                                             SecretBytes path_secret) {
  // From step `from` upward, each path secret yields a key pair whose public half must equal the
  // key already in the tree. The private half is stored under that node and the secret is
  // advanced. The secret left after the last step is returned, the same value create_update_path
  // keeps as its commit secret.
  for (size_t i = from; i < steps.size(); ++i) {
    auto kp = node_key_pair(path_secret);
    if (!kp) return std::move(kp).take_error();
    if (kp->public_key != tree.encryption_key(steps[i].node)) {
      return err("A public key derived from the path secret does not match the tree.");
    }
    keys[steps[i].node] = std::move(kp->private_key);
    auto next = DeriveSecret(path_secret, "path");
    if (!next) return std::move(next).take_error();
    path_secret = std::move(*next);
  }
  return path_secret;
}

void TreePrivateKeys::prune(const Tree& tree) {
  // Drops the private key of every node the tree now shows as blank.
  std::erase_if(keys, [&](const auto& kv) { return tree.blank(kv.first); });
}

bool TreePrivateKeys::consistent_with(const Tree& tree) const {
  // A blank node, a key that fails to convert, or a public key differing from the tree's makes the
  // whole check false.
  for (const auto& [node, key] : keys) {
    if (tree.blank(node)) return false;
    auto pub = x25519_public_key(key);
    if (!pub || *pub != tree.encryption_key(node)) return false;
  }
  return true;
}

const SecretBytes* CreatedPath::path_secret_of(NodeIndex node) const {
  // path_secrets is index-aligned with steps. A node off the filtered path gives nullptr.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].node == node) return &path_secrets[i];
  }
  return nullptr;
}

Result<CreatedPath> create_update_path(Tree& tree, TreePrivateKeys& priv, LeafIndex sender,
                                       LeafNode leaf_template, ByteView signature_private_key,
                                       ByteView group_id, const std::vector<LeafIndex>& new_leaves,
                                       const ContextForTreeHash& context) {
  CreatedPath out;
  out.steps = tree.filtered_direct_path(sender);

  // The leaf key pair is random and unrelated to the path secrets.
  auto leaf_kp = hpke::generate_key_pair();
  if (!leaf_kp) return std::move(leaf_kp).take_error();

  // Only the first path secret is random. Each step derives its key pair from the current secret
  // and then advances it. The secret after the last step becomes the commit secret, so with no
  // steps the commit secret is this random value itself.
  SecretBytes ps(random_bytes(kHashLength));
  std::vector<Bytes> pubs;
  std::vector<SecretBytes> privs;
  for (size_t i = 0; i < out.steps.size(); ++i) {
    auto kp = node_key_pair(ps);
    if (!kp) return std::move(kp).take_error();
    pubs.push_back(kp->public_key);
    privs.push_back(std::move(kp->private_key));
    out.path_secrets.push_back(ps);
    auto next = DeriveSecret(ps, "path");
    if (!next) return std::move(next).take_error();
    ps = std::move(*next);
  }
  out.commit_secret = std::move(ps);

  // The path is written before the leaf is signed, because the leaf's parent hash comes from it.
  Bytes leaf_parent_hash = set_path_nodes(tree, sender, out.steps, pubs);
  LeafNode leaf = std::move(leaf_template);
  leaf.encryption_key = leaf_kp->public_key;
  leaf.leaf_node_source = LeafNodeSource::commit;
  leaf.lifetime = {};
  leaf.parent_hash = leaf_parent_hash;
  // The signature is made after every leaf field is final. It covers a to-be-signed form that also
  // binds the group id and the sender's leaf index.
  auto sig =
      SignWithLabel(signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, group_id, sender));
  if (!sig) return std::move(sig).take_error();
  leaf.signature = std::move(*sig);
  // The new leaf is set before the root hash is taken, so the context the secrets are encrypted
  // under covers the updated tree.
  tree.set_node(tree::leaf_to_node(sender), Node{leaf});

  out.context = context(tree.root_hash());
  out.path.leaf_node = leaf;
  for (size_t i = 0; i < out.steps.size(); ++i) {
    UpdatePathNode node;
    node.encryption_key = pubs[i];
    std::vector<ByteView> keys;
    // Leaves in new_leaves are left out. The ciphertexts keep the resolution's order, which
    // decrypt_update_path relies on to pair each ciphertext with a node.
    for (NodeIndex r : tree.resolution(out.steps[i].copath_child, new_leaves)) {
      keys.push_back(tree.encryption_key(r));
    }
    auto cts = EncryptWithLabel(keys, "UpdatePathNode", out.context, out.path_secrets[i]);
    if (!cts) return std::move(cts).take_error();
    for (auto& ct : *cts) {
      node.encrypted_path_secret.push_back({std::move(ct.kem_output), std::move(ct.ciphertext)});
    }
    out.path.nodes.push_back(std::move(node));
  }

  // The committer now holds the keys of its whole filtered direct path and its new leaf.
  for (NodeIndex p : tree::direct_path(tree::leaf_to_node(sender), tree.leaf_count())) {
    // Keys are cleared over the unfiltered direct path because set_path_nodes blanked all of it.
    // New keys go only to the filtered steps.
    priv.keys.erase(p);
  }
  for (size_t i = 0; i < out.steps.size(); ++i) priv.keys[out.steps[i].node] = std::move(privs[i]);
  priv.keys[tree::leaf_to_node(sender)] = std::move(leaf_kp->private_key);
  return out;
}

Status merge_update_path(Tree& tree, LeafIndex sender, const UpdatePath& path) {
  if (!tree.leaf(sender)) return err("The UpdatePath's sender has no leaf in the tree.");
  auto steps = tree.filtered_direct_path(sender);
  if (path.nodes.size() != steps.size()) {
    return err("The UpdatePath does not match the length of the sender's filtered direct path.");
  }
  std::vector<Bytes> keys;
  for (const auto& n : path.nodes) keys.push_back(n.encryption_key);
  // The expected parent hash is recomputed from the received public keys and must equal the one
  // the sender's leaf carries.
  Bytes expected = set_path_nodes(tree, sender, steps, keys);
  if (path.leaf_node.parent_hash != expected) {
    return err("The parent hash of the committer's leaf does not match the path.");
  }
  tree.set_node(tree::leaf_to_node(sender), Node{path.leaf_node});
  return ok_status();
}

Result<SecretBytes> decrypt_update_path(const Tree& tree, TreePrivateKeys& priv, LeafIndex sender,
                                        const UpdatePath& path,
                                        const std::vector<LeafIndex>& new_leaves, ByteView context,
                                        SecretBytes* decrypted) {
  auto steps = tree.filtered_direct_path(sender);
  if (path.nodes.size() != steps.size()) {
    return err("The UpdatePath does not match the length of the sender's filtered direct path.");
  }
  NodeIndex own = tree::leaf_to_node(priv.own_leaf);
  size_t at = steps.size();
  // The chosen step is the lowest whose copath child's subtree holds this member's leaf, the point
  // where the sender's path meets it.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (in_subtree(own, steps[i].copath_child)) {
      at = i;
      break;
    }
  }
  if (at == steps.size()) return err("No path secret of the UpdatePath is meant for this member.");

  // This must use the same new_leaves as the sender. Otherwise the count check fails or
  // ciphertexts pair with the wrong nodes.
  std::vector<NodeIndex> res = tree.resolution(steps[at].copath_child, new_leaves);
  const auto& cts = path.nodes[at].encrypted_path_secret;
  if (cts.size() != res.size()) {
    return err("The UpdatePath holds the wrong number of encrypted path secrets.");
  }
  for (size_t j = 0; j < res.size(); ++j) {
    // Ciphertext j belongs to resolution node j. The first node whose private key is held is used,
    // and a failed decryption ends the search at once.
    auto key = priv.keys.find(res[j]);
    if (key == priv.keys.end()) continue;
    auto ps = DecryptWithLabel(key->second, "UpdatePathNode", context, cts[j].kem_output,
                               cts[j].ciphertext);
    if (!ps) return err("Could not decrypt the path secret of the UpdatePath.");
    SecretBytes secret(std::move(*ps));
    if (decrypted) *decrypted = secret;
    // Old keys on the sender's direct path are dropped before implant re-derives keys from step
    // `at` upward.
    for (NodeIndex p : tree::direct_path(tree::leaf_to_node(sender), tree.leaf_count())) {
      priv.keys.erase(p);
    }
    return priv.implant(tree, steps, at, std::move(secret));
  }
  return err("No private key is held for the resolution the path secret was encrypted to.");
}

}  // namespace vyr::mls
