/*
 * Client binds one Store, signer, credential and GroupConfig to the group operations. Most calls
 * open a Store::Transaction, load the group (which reapplies this client's configuration), run a
 * Group operation into a separate `next` state, write `next` and commit. Any early return leaves
 * the Transaction's destructor to roll back every write made in it. Messages, GroupInfo and trees
 * are returned in their encoded form.
 */
#include "vyr/mls/client.h"

#include <ctime>

namespace vyr::mls {
namespace {

Bytes encode_message(const MLSMessage& m) { return encode_to_bytes(m); }

// The MLSMessage header is written by hand: the protocol version, the group_info wire format, then
// the GroupInfo body.
Bytes encode_group_info(const GroupInfo& gi) {
  Writer w;
  w.u16(kProtocolVersionMls10);
  encode(w, WireFormat::group_info);
  encode(w, gi);
  return w.take();
}

// The id's bytes are copied unchanged into the text, unprintable ones included.
std::string id_text(ByteView id) { return std::string(id.begin(), id.end()); }

Result<MLSMessage> decode_message(ByteView bytes, const std::string& what) {
  size_t used = 0;
  return decode_outside<MLSMessage>(bytes, what, used);
}

}  // namespace

// The field order is the layout of the kGroupConfigRecord record: three one-byte flags and seven
// u32 numbers, in this sequence. Reordering them changes what stored records mean.
Bytes encode_group_config(const GroupConfig& c) {
  Writer w;
  w.u8(c.encrypt_handshake ? 1 : 0);
  w.u32(c.padding);
  w.u32(c.resumption_psks_kept);
  w.u8(c.ratchet_tree_extension ? 1 : 0);
  w.u32(c.limits.out_of_order_window);
  w.u32(c.limits.max_forward_distance);
  w.u32(c.past_epochs_kept);
  w.u32(c.skipped_keys_limit);
  w.u32(c.read_keys_limit);
  w.u8(c.keep_message_keys ? 1 : 0);
  return w.take();
}

Client::Client(Store& store, SignatureKeyPair signer, Credential credential, GroupConfig config,
               std::function<uint64_t()> clock)
    : store_(store),
      signer_(std::move(signer)),
      credential_(std::move(credential)),
      config_(config),
      clock_(std::move(clock)) {
  // Without an injected clock, now() is seconds since the Unix epoch from time().
  if (!clock_) clock_ = [] { return static_cast<uint64_t>(std::time(nullptr)); };
}

Status Client::create_group(ByteView group_id, std::vector<Extension> extensions) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto existing = store_.read_group(group_id);
  if (!existing) return std::move(existing).take_error();
  // The check runs inside the write transaction. Because that transaction begins with BEGIN
  // IMMEDIATE, no other writer can create the same group between the read and the write.
  if (*existing) return err("A group with the given GroupId already exists.");
  // The creator's leaf is built like a key package's leaf.
  auto kp = build_key_package(signer_, credential_, now());
  if (!kp) return std::move(kp).take_error();
  auto g = Group::create(Bytes(group_id.begin(), group_id.end()), kp->key_package.leaf_node,
                         kp->encryption_private_key, signer_.private_key, std::move(extensions),
                         config_);
  if (!g) return std::move(g).take_error();
  // SQLite's text is dropped here; the caller gets only this fixed message.
  if (!store_.write_group(*g).ok()) return err("Error accessing the storage.");
  VYR_TRY_STATUS(
      store_.write_group_data(group_id, kGroupConfigRecord, encode_group_config(config_)));
  return tx.commit();
}

Result<KeyPackageBundle> Client::create_key_package() {
  auto kp = build_key_package(signer_, credential_, now());
  if (!kp) return std::move(kp).take_error();
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  if (!store_.write_key_package(*kp).ok()) return err("Accessing storage failed.");
  VYR_TRY_STATUS(tx.commit());
  return kp;
}

// Loading is also a write: the stored configuration is replaced by this client's config_ and the
// record is rewritten. Callers therefore load inside a transaction, so a later failure rolls the
// record back.
Result<Group> Client::load_group(ByteView group_id) {
  auto g = store_.read_group(group_id);
  if (!g) return std::move(g).take_error();
  if (!*g) return err("no group " + id_text(group_id));
  Group out = std::move(**g);
  out.set_config(config_);
  VYR_TRY_STATUS(
      store_.write_group_data(group_id, kGroupConfigRecord, encode_group_config(config_)));
  return out;
}

Result<Bytes> Client::encrypt(ByteView group_id, ByteView plaintext) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  Group next;
  // The loaded group stays at its old state; only `next` carries the advanced ratchet.
  auto msg = g->encrypt(plaintext, {}, next);
  if (!msg) return std::move(msg).take_error();
  // The advanced sender ratchet must be stored before the message leaves, or a key repeats.
  VYR_TRY_STATUS(store_.write_group(next));
  VYR_TRY_STATUS(tx.commit());
  return encode_message(*msg);
}

Result<Client::Received> Client::process(ByteView group_id, ByteView message, bool keep_proposals) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  auto msg = decode_message(message, "message");
  if (!msg) return std::move(msg).take_error();
  Group next;
  auto r = g->process(*msg, store_.psk_lookup(), next);
  if (!r) {
    // Keep the configuration record that loading wrote; the group itself is untouched.
    Status s = tx.commit();
    (void)s;
    return std::move(r).take_error();
  }
  // A proposal's resulting state is stored only with keep_proposals. Otherwise the store stays as
  // it was before the message, and the epoch and active flag reported are those of the loaded
  // group.
  bool store = r->kind != ProcessedMessage::Kind::proposal || keep_proposals;
  if (store && !store_.write_group(next).ok()) {
    return err("Error writing updated group data to storage.");
  }
  VYR_TRY_STATUS(tx.commit());
  Received out;
  out.kind = r->kind;
  out.application_data = std::move(r->application_data);
  out.epoch = store ? next.epoch() : g->epoch();
  out.active = store ? next.active() : g->active();
  return out;
}

// The GroupInfo and ratchet_tree are taken before the commit, so they describe the epoch the
// commit starts from; ratchet_tree_after describes `next`. No transaction is opened here: the
// write of `next` lasts only if the caller commits.
Result<Client::CommitOutput> Client::commit_on(const Group& g,
                                               const std::vector<Proposal>& proposals) {
  CommitOutput out;
  auto gi = g.group_info(false);
  if (!gi) return std::move(gi).take_error();
  out.group_info = encode_group_info(*gi);
  out.ratchet_tree = g.tree().encode();
  Group next;
  auto c = g.commit(proposals, store_.psk_lookup(), now(), next);
  if (!c) return std::move(c).take_error();
  if (!store_.write_group(next).ok()) return err("Error writing updated group data to storage.");
  out.commit = encode_message(c->commit);
  if (c->welcome) out.welcome = encode_message(*c->welcome);
  out.ratchet_tree_after = next.tree().encode();
  out.epoch = next.epoch();
  return out;
}

Result<Client::CommitOutput> Client::add_member(ByteView group_id, ByteView key_package) {
  size_t used = 0;
  // The key package is decoded and checked against now() before any storage is touched.
  auto kp = decode_outside<KeyPackage>(key_package, "key package", used);
  if (!kp) return std::move(kp).take_error();
  VYR_TRY_STATUS(validate_key_package(*kp, now()));
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  auto out = commit_on(*g, {Proposal{Add{std::move(*kp)}}});
  // On failure the Transaction's destructor rolls back, taking load_group's configuration write
  // with it.
  if (!out) return out;
  VYR_TRY_STATUS(tx.commit());
  return out;
}

Result<Client::CommitOutput> Client::remove_member(ByteView group_id, LeafIndex leaf) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  // Only removal is refused for a group this client was evicted from.
  if (!g->active()) return err("Tried to use a group after being evicted from it.");
  auto out = commit_on(*g, {Proposal{Remove{leaf}}});
  if (!out) return out;
  VYR_TRY_STATUS(tx.commit());
  return out;
}

Result<Client::CommitOutput> Client::commit(ByteView group_id,
                                            const std::vector<Proposal>& proposals) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  auto out = commit_on(*g, proposals);
  if (!out) return out;
  VYR_TRY_STATUS(tx.commit());
  return out;
}

Result<Bytes> Client::join(ByteView welcome_message, const std::optional<Tree>& tree) {
  auto msg = decode_message(welcome_message, "Welcome");
  if (!msg) return std::move(msg).take_error();
  const auto* welcome = std::get_if<Welcome>(&msg->message);
  if (!welcome) return err("expected a welcome");

  std::optional<KeyPackageBundle> kpb;
  // The first secret whose new_member names a stored key package wins; later ones are never looked
  // at.
  for (const auto& s : welcome->secrets) {
    auto found = store_.read_key_package(s.new_member);
    if (!found) return std::move(found).take_error();
    if (*found) {
      kpb = std::move(**found);
      break;
    }
  }
  if (!kpb) return err("No matching key package was found in the key store.");

  // The key package is used up before anything of the Welcome is trusted, so a Welcome that
  // fails later cannot be replayed against it.
  bool last_resort = false;
  // A package carrying the last-resort extension is kept, so it can answer further Welcomes.
  for (const auto& e : kpb->key_package.extensions) {
    if (e.extension_type == kExtensionLastResort) last_resort = true;
  }
  if (!last_resort) {
    // Deletion has its own transaction, committed at once, so the package stays deleted even when
    // the cipher-suite check or the join below fails.
    Store::Transaction consume(store_);
    VYR_TRY_STATUS(consume.status());
    VYR_TRY_STATUS(store_.delete_key_package(KeyPackageRef(kpb->encoded)));
    VYR_TRY_STATUS(consume.commit());
  }
  if (kpb->key_package.cipher_suite != welcome->cipher_suite) {
    return err("Ciphersuites in Welcome and key package bundle don't match.");
  }

  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  // `tree` may be empty; Group::join is then left to find the tree elsewhere.
  auto g = Group::join(*welcome, *kpb, signer_.private_key, tree, store_.psk_lookup(), config_);
  if (!g) return std::move(g).take_error();
  // A group this client was evicted from may be joined again; a live one may not.
  auto existing = store_.read_group(g->group_id());
  if (!existing) return std::move(existing).take_error();
  if (*existing && (*existing)->active()) {
    return err("A group with the given GroupId already exists.");
  }
  // This overwrites the state of an evicted group of the same id.
  VYR_TRY_STATUS(store_.write_group(*g));
  VYR_TRY_STATUS(
      store_.write_group_data(g->group_id(), kGroupConfigRecord, encode_group_config(config_)));
  VYR_TRY_STATUS(tx.commit());
  return g->group_id();
}

// The GroupInfo and tree come from one loaded state. Committing keeps the configuration record
// that loading wrote.
Result<Client::GroupInfoExport> Client::export_group_info(ByteView group_id) {
  Store::Transaction tx(store_);
  VYR_TRY_STATUS(tx.status());
  auto g = load_group(group_id);
  if (!g) return std::move(g).take_error();
  auto gi = g->group_info(false);
  if (!gi) return std::move(gi).take_error();
  VYR_TRY_STATUS(tx.commit());
  return GroupInfoExport{encode_group_info(*gi), g->tree().encode()};
}

}  // namespace vyr::mls
