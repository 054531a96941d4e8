// TreeKEM: the private keys a member holds for nodes of the ratchet tree, creating an
// UpdatePath (fresh path secrets, node keys, parent hashes, the re-signed leaf, the path secrets
// encrypted to the copath resolutions without the new joiners), merging a received UpdatePath
// into the tree with its parent-hash check, and decrypting it.
//
// Functions that change a Tree or TreePrivateKeys change them in place; callers work on copies
// when the outcome may be discarded. Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "vyr/mls/bytes.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/messages.h"
#include "vyr/mls/ratchet_tree.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// The HPKE private keys of one member, by node index.
struct TreePrivateKeys {
  LeafIndex own_leaf = 0;
  std::map<NodeIndex, SecretBytes> keys;

  // Sets the keys of `path_secret`'s node and of each node above it on the filtered direct path
  // steps `steps` starting at position `from`, checking each derived public key against the
  // tree. Returns the secret one step past the last node (the commit secret).
  Result<SecretBytes> implant(const Tree& tree, const std::vector<Tree::PathStep>& steps,
                              size_t from, SecretBytes path_secret);
  // Drops the keys of nodes that are blank in `tree` or lie outside it.
  void prune(const Tree& tree);
  // True when every held key matches the public key of its node in `tree`.
  bool consistent_with(const Tree& tree) const;
};

// node_secret = DeriveSecret(path_secret, "node"); the node key pair = DeriveKeyPair(node_secret).
Result<hpke::KeyPair> node_key_pair(ByteView path_secret);

// The encoded provisional GroupContext for a given tree hash.
using ContextForTreeHash = std::function<Bytes(ByteView tree_hash)>;

struct CreatedPath {
  UpdatePath path;
  std::vector<Tree::PathStep> steps;      // the committer's filtered direct path
  std::vector<SecretBytes> path_secrets;  // one per step
  SecretBytes commit_secret;
  Bytes context;  // the provisional GroupContext the path secrets were encrypted under

  // The path secret of `node` when it lies on the path (for a joiner's common ancestor).
  const SecretBytes* path_secret_of(NodeIndex node) const;
};

// Creates an UpdatePath for `sender` on `tree` (which already holds this commit's proposals)
// and merges it: the leaf gets a fresh encryption key, source commit, the parent hash and a
// signature over `group_id` and the leaf index; `leaf_template` supplies the other leaf fields.
// `new_leaves` are left out of the encryptions. `priv` receives the new private keys.
Result<CreatedPath> create_update_path(Tree& tree, TreePrivateKeys& priv, LeafIndex sender,
                                       LeafNode leaf_template, ByteView signature_private_key,
                                       ByteView group_id, const std::vector<LeafIndex>& new_leaves,
                                       const ContextForTreeHash& context);

// Merges a received UpdatePath from `sender` into `tree`: the path length must match the
// filtered direct path, the direct path is blanked, the path keys set with their parent hashes,
// and the leaf's parent hash must match the computed one before the leaf is replaced.
Status merge_update_path(Tree& tree, LeafIndex sender, const UpdatePath& path);

// After merge_update_path: decrypts the path secret meant for `priv.own_leaf` under the
// provisional `context`, derives the keys above it, checks them against the path and stores
// them. Returns the commit secret; `decrypted` (when given) receives the decrypted path secret.
Result<SecretBytes> decrypt_update_path(const Tree& tree, TreePrivateKeys& priv, LeafIndex sender,
                                        const UpdatePath& path,
                                        const std::vector<LeafIndex>& new_leaves, ByteView context,
                                        SecretBytes* decrypted = nullptr);

}  // namespace vyr::mls
