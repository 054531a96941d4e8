#include "vyr/crypto/group.h"

#include <algorithm>

#include "vyr/mls/client.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/key_package.h"

namespace vyr::crypto {

const mls::GroupConfig GROUP_JOIN_CONFIG = [] {
  mls::GroupConfig c;
  c.encrypt_handshake = false;  // our commits go out as PublicMessage; both kinds come in
  c.padding = 0;
  c.resumption_psks_kept = 0;
  c.ratchet_tree_extension = true;
  // Every encrypted envelope the inbox holds (200 at most) must stay readable whatever order
  // its bodies are opened in and whatever commits come between: keys of skipped generations,
  // the past epochs and the keys of messages sent or already read (a body opened before a
  // restart opens again) are kept. Read keys and skipped keys have a bound of 200 each per
  // group, so that a jump of generations (messages this device never saw) can push out only
  // skipped keys, never the key of a body read before.
  c.limits = mls::SecretTreeLimits{200, 1000};
  c.past_epochs_kept = 200;
  c.skipped_keys_limit = 200;
  c.read_keys_limit = 200;
  c.keep_message_keys = true;
  return c;
}();

namespace {

constexpr char kEvicted[] = "Tried to use a group after being evicted from it.";
constexpr char kMergeWrite[] = "Error writing updated group data to storage.";
// The staged commit's record: u32 length (big-endian) and the commit's bytes, then the
// serialized group state the commit leads to.
constexpr const char* kPendingRecord = kPendingCommitRecord;
constexpr char kNoPending[] = "no staged commit";

// Runs `body` inside one write transaction of the device's connection. The transaction is
// committed whatever the body's outcome: the engine rolls its own steps back on failure, so what
// stays is exactly what the operation keeps on purpose (the configuration record, a consumed key
// package, a merged commit).
template <class F>
auto in_transaction(MlsDevice& device, F body) -> decltype(body()) {
  if (device.closed()) return err("device is closed");
  mls::Store& store = device.store();
  VYR_TRY_STATUS(store.begin());
  auto out = body();
  Status committed = store.commit();
  if (!committed.ok() && out.ok()) return std::move(committed).take_error();
  return out;
}

// The diagnostic form of a storage failure while a group is read.
std::string storage_debug_text(const std::string& text) {
  std::string out = "StorageError { message: \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\" }";
}

bool valid_utf8(const Bytes& b) {
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (b.size() - i <= n) return false;  // the sequence runs past the end
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

Bytes encode_message(mls::MLSMessage m) { return mls::encode_to_bytes(m); }

mls::Client client_of(MlsDevice& device) {
  return mls::Client(device.store(), device.signer(), device.credential(), GROUP_JOIN_CONFIG,
                     [&device] { return device.now(); });
}

// What processing one handshake or application message produced, before anything is stored.
struct Processed {
  mls::ProcessedMessage message;
  mls::Group next;
};

// load_group, decoding, the wire-format check and the engine's processing; nothing of the
// group itself is written yet.
// `what` names the expected message in the text for bytes cut short ("commit").
Result<Processed> process(MlsDevice& device, std::string_view group_id,
                          std::span<const uint8_t> bytes, const std::string& what) {
  auto g = load_group(device, group_id);
  if (!g) return std::move(g).take_error();
  size_t used = 0;
  auto msg = mls::decode_outside<mls::MLSMessage>(bytes, what, used);
  if (!msg) return std::move(msg).take_error();
  auto wf = msg->wire_format();
  if (wf != mls::WireFormat::public_message && wf != mls::WireFormat::private_message) {
    return err("Wrong wire format");
  }
  Processed out;
  auto r = g->process(*msg, device.store().psk_lookup(), out.next);
  if (!r) return std::move(r).take_error();
  out.message = std::move(*r);
  return out;
}

Bytes encode_pending(const Bytes& commit, const mls::Group& next) {
  Bytes out;
  const auto n = static_cast<uint32_t>(commit.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), commit.begin(), commit.end());
  Bytes state = next.serialize();
  out.insert(out.end(), state.begin(), state.end());
  mls::secure_wipe(state.data(), state.size());
  return out;
}

struct Pending {
  Bytes commit;
  mls::Group next;
};

Result<std::optional<Pending>> read_pending(MlsDevice& device, const Bytes& id) {
  auto stored = device.store().read_group_data(id, kPendingRecord);
  if (!stored) return std::move(stored).take_error();
  if (!*stored) return std::optional<Pending>();
  Bytes& raw = **stored;
  if (raw.size() < 4) return err("staged commit record is cut short");
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | raw[i];
  if (raw.size() - 4 < n) return err("staged commit record is cut short");
  Pending p;
  p.commit.assign(raw.begin() + 4, raw.begin() + 4 + n);
  auto next = mls::Group::deserialize(mls::ByteView(raw.data() + 4 + n, raw.size() - 4 - n));
  mls::secure_wipe(raw.data(), raw.size());
  if (!next) return err("staged commit record: " + next.error());
  p.next = std::move(*next);
  return std::optional<Pending>(std::move(p));
}

// A commit of another member was merged: the service took that one, so a commit this device
// staged for the same epoch can never be taken.
void drop_pending(MlsDevice& device, std::string_view group_id) {
  (void)device.store().delete_group_data(mls::bytes_of(group_id), kPendingRecord);
}

// Makes a commit of `proposal` from the group's current epoch and keeps it as the staged
// commit; the group itself is not written.
template <class MakeProposal>
Result<StagedCommit> stage_commit(MlsDevice& device, std::string_view group_id,
                                  MakeProposal make_proposal) {
  return in_transaction(device, [&]() -> Result<StagedCommit> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    auto staged = device.store().read_group_data(g->group_id(), kPendingRecord);
    if (!staged) return std::move(staged).take_error();
    if (*staged) return err(kCommitAlreadyStaged);
    Result<mls::Proposal> proposal = make_proposal(*g);
    if (!proposal) return std::move(proposal).take_error();
    if (!g->active()) return err(kEvicted);
    auto before = export_group_info(*g, device.signer());
    if (!before) return std::move(before).take_error();
    mls::Group next;
    auto c = g->commit({std::move(*proposal)}, device.store().psk_lookup(), device.now(), next);
    if (!c) return std::move(c).take_error();
    StagedCommit out;
    out.commit = encode_message(std::move(c->commit));
    if (c->welcome) out.welcome = encode_message(std::move(*c->welcome));
    out.group_info = std::move(before->first);
    out.ratchet_tree = std::move(before->second);
    out.epoch = next.epoch();
    Bytes record = encode_pending(out.commit, next);
    Status kept = device.store().write_group_data(g->group_id(), kPendingRecord, record);
    mls::secure_wipe(record.data(), record.size());
    VYR_TRY_STATUS(kept);
    return out;
  });
}

}  // namespace

Result<Bytes> check_group_id(std::string_view group_id) {
  if (group_id.empty() || group_id.size() > 128) return err("group id must be 1\u2013128 bytes");
  return mls::bytes_of(group_id);
}

Result<mls::Group> load_group(MlsDevice& device, std::string_view group_id) {
  auto id = check_group_id(group_id);
  if (!id) return std::move(id).take_error();
  auto stored = device.store().read_group(*id);
  if (!stored) return err(storage_debug_text(stored.error()));
  if (!*stored) return err("no group " + std::string(group_id));
  mls::Group g = std::move(**stored);
  g.set_config(GROUP_JOIN_CONFIG);
  // Written back only when it differs, so that reading a group writes nothing (and a reading
  // operation's transaction costs no sync).
  const Bytes config = mls::encode_group_config(GROUP_JOIN_CONFIG);
  auto recorded = device.store().read_group_data(*id, mls::kGroupConfigRecord);
  if (!recorded.ok() || !*recorded || **recorded != config)
    VYR_TRY_STATUS(device.store().write_group_data(*id, mls::kGroupConfigRecord, config));
  return g;
}

Status create_group(MlsDevice& device, std::string_view group_id) {
  auto id = check_group_id(group_id);
  if (!id) return std::move(id).take_error();
  return in_transaction(device, [&]() -> Status { return client_of(device).create_group(*id); });
}

Result<Bytes> create_key_package(MlsDevice& device) {
  return in_transaction(device, [&]() -> Result<Bytes> {
    auto kp = client_of(device).create_key_package();
    if (!kp) return std::move(kp).take_error();
    return std::move(kp->encoded);
  });
}

Result<Bytes> encrypt_message(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> plaintext) {
  return in_transaction(device, [&]() -> Result<Bytes> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    if (!g->active()) return err(kEvicted);
    if (!g->pending_proposals().empty()) {
      return err("Can't create message because a pending proposal exists.");
    }
    mls::Group next;
    auto msg = g->encrypt(plaintext, {}, next);
    if (!msg) return std::move(msg).take_error();
    // The advanced sender ratchet is stored before the message leaves, or a key would repeat.
    VYR_TRY_STATUS(device.store().write_group(next));
    return encode_message(std::move(*msg));
  });
}

Result<Bytes> decrypt_message(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> message) {
  return in_transaction(device, [&]() -> Result<Bytes> {
    auto p = process(device, group_id, message, "message");
    if (!p) return std::move(p).take_error();
    switch (p->message.kind) {
      case mls::ProcessedMessage::Kind::application:
        // The sender ratchet advanced (the read key stays kept, within the group's bound).
        VYR_TRY_STATUS(device.store().write_group(p->next));
        return std::move(p->message.application_data);
      case mls::ProcessedMessage::Kind::commit:
        if (!device.store().write_group(p->next).ok()) return err(kMergeWrite);
        drop_pending(device, group_id);
        return err("commit applied; no application plaintext");
      case mls::ProcessedMessage::Kind::proposal:
        break;
    }
    return err("not an application message");
  });
}

Result<uint64_t> apply_commit(MlsDevice& device, std::string_view group_id,
                              std::span<const uint8_t> message) {
  return in_transaction(device, [&]() -> Result<uint64_t> {
    auto p = process(device, group_id, message, "commit");
    if (!p) return std::move(p).take_error();
    if (p->message.kind == mls::ProcessedMessage::Kind::application) {
      // Processed all the same: the sender ratchet moved past it (its key stays kept as a read
      // one, within the group's bound), so the state is stored.
      VYR_TRY_STATUS(device.store().write_group(p->next));
      return err("not a commit");
    }
    if (p->message.kind != mls::ProcessedMessage::Kind::commit) return err("not a commit");
    if (!device.store().write_group(p->next).ok()) return err(kMergeWrite);
    drop_pending(device, group_id);
    return p->next.epoch();
  });
}

Result<uint64_t> group_epoch(MlsDevice& device, std::string_view group_id) {
  return in_transaction(device, [&]() -> Result<uint64_t> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    return g->epoch();
  });
}

Result<GroupStanding> group_standing(MlsDevice& device, std::string_view group_id) {
  return in_transaction(device, [&]() -> Result<GroupStanding> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    return GroupStanding{g->epoch(), g->active()};
  });
}

Result<std::pair<Bytes, Bytes>> export_group_info(const mls::Group& group,
                                                  const mls::SignatureKeyPair& signer) {
  // The group signs with the key it was created or joined with, which is the device's.
  (void)signer;
  auto gi = group.group_info(false);
  if (!gi) return std::move(gi).take_error();
  mls::MLSMessage m;
  m.message = std::move(*gi);
  auto tree = serialize_ratchet_tree(group.tree());
  if (!tree) return std::move(tree).take_error();
  return std::pair<Bytes, Bytes>{encode_message(std::move(m)), std::move(*tree)};
}

Result<Bytes> serialize_ratchet_tree(const mls::Tree& tree) { return tree.encode(); }

Result<AddMemberOutput> add_member(MlsDevice& device, std::string_view group_id,
                                   std::span<const uint8_t> key_package) {
  size_t used = 0;
  auto kp = mls::decode_outside<mls::KeyPackage>(key_package, "key package", used);
  if (!kp) return std::move(kp).take_error();
  VYR_TRY_STATUS(mls::validate_key_package(*kp, device.now()));
  return in_transaction(device, [&]() -> Result<AddMemberOutput> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    auto before = export_group_info(*g, device.signer());
    if (!before) return std::move(before).take_error();
    mls::Group next;
    auto c = g->commit({mls::Proposal{mls::Add{std::move(*kp)}}}, device.store().psk_lookup(),
                       device.now(), next);
    if (!c) return std::move(c).take_error();
    if (!c->welcome) return err("the commit made no Welcome");
    if (!device.store().write_group(next).ok()) return err(kMergeWrite);
    auto after = serialize_ratchet_tree(next.tree());
    if (!after) return std::move(after).take_error();
    AddMemberOutput out;
    out.commit = encode_message(std::move(c->commit));
    out.welcome = encode_message(std::move(*c->welcome));
    out.ratchet_tree_after = std::move(*after);
    out.group_info = std::move(before->first);
    out.ratchet_tree = std::move(before->second);
    return out;
  });
}

Result<RemoveMemberOutput> remove_member(MlsDevice& device, std::string_view group_id,
                                         std::span<const uint8_t> member_key) {
  return in_transaction(device, [&]() -> Result<RemoveMemberOutput> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    auto before = export_group_info(*g, device.signer());
    if (!before) return std::move(before).take_error();
    std::optional<mls::LeafIndex> member;
    for (mls::LeafIndex i = 0; i < g->tree().leaf_count() && !member; ++i) {
      const mls::LeafNode* leaf = g->tree().leaf(i);
      if (leaf && leaf->signature_key.size() == member_key.size() &&
          std::equal(member_key.begin(), member_key.end(), leaf->signature_key.begin())) {
        member = i;
      }
    }
    if (!member) return err("member not in the group");
    if (!g->active()) return err(kEvicted);
    mls::Group next;
    auto c = g->commit({mls::Proposal{mls::Remove{*member}}}, device.store().psk_lookup(),
                       device.now(), next);
    if (!c) return std::move(c).take_error();
    if (!device.store().write_group(next).ok()) return err(kMergeWrite);
    RemoveMemberOutput out;
    out.commit = encode_message(std::move(c->commit));
    out.group_info = std::move(before->first);
    out.ratchet_tree = std::move(before->second);
    return out;
  });
}

Result<StagedCommit> stage_add_member(MlsDevice& device, std::string_view group_id,
                                      std::span<const uint8_t> key_package) {
  size_t used = 0;
  auto kp = mls::decode_prefix<mls::KeyPackage>(key_package, used);
  if (!kp) return std::move(kp).take_error();
  VYR_TRY_STATUS(mls::validate_key_package(*kp, device.now()));
  auto staged = stage_commit(device, group_id, [&](const mls::Group&) -> Result<mls::Proposal> {
    return mls::Proposal{mls::Add{std::move(*kp)}};
  });
  if (staged && staged->welcome.empty()) {
    (void)discard_pending_commit(device, group_id);
    return err("the commit made no Welcome");
  }
  return staged;
}

Result<StagedCommit> stage_remove_member(MlsDevice& device, std::string_view group_id,
                                         std::span<const uint8_t> member_key) {
  return stage_commit(device, group_id, [&](const mls::Group& g) -> Result<mls::Proposal> {
    for (mls::LeafIndex i = 0; i < g.tree().leaf_count(); ++i) {
      const mls::LeafNode* leaf = g.tree().leaf(i);
      if (leaf && leaf->signature_key.size() == member_key.size() &&
          std::equal(member_key.begin(), member_key.end(), leaf->signature_key.begin())) {
        return mls::Proposal{mls::Remove{i}};
      }
    }
    return err("member not in the group");
  });
}

Result<std::optional<PendingCommit>> pending_commit(MlsDevice& device, std::string_view group_id) {
  return in_transaction(device, [&]() -> Result<std::optional<PendingCommit>> {
    auto id = check_group_id(group_id);
    if (!id) return std::move(id).take_error();
    auto p = read_pending(device, *id);
    if (!p) return std::move(p).take_error();
    if (!*p) return std::optional<PendingCommit>();
    return std::optional<PendingCommit>(PendingCommit{std::move((*p)->commit), (*p)->next.epoch()});
  });
}

Result<uint64_t> merge_pending_commit(MlsDevice& device, std::string_view group_id) {
  return in_transaction(device, [&]() -> Result<uint64_t> {
    auto g = load_group(device, group_id);
    if (!g) return std::move(g).take_error();
    auto p = read_pending(device, g->group_id());
    if (!p) return std::move(p).take_error();
    if (!*p) return err(kNoPending);
    if ((*p)->next.epoch() != g->epoch() + 1) {
      VYR_TRY_STATUS(device.store().delete_group_data(g->group_id(), kPendingRecord));
      return err("the staged commit no longer fits the group");
    }
    mls::Group next = std::move((*p)->next);
    next.set_config(GROUP_JOIN_CONFIG);
    // Messages read or sent in the old epoch since staging count, not the snapshot's keys.
    // The loaded group is not used again: moved, not copied (a large group's tree and keys).
    next.take_past_epochs_from(std::move(*g));
    if (!device.store().write_group(next).ok()) return err(kMergeWrite);
    VYR_TRY_STATUS(device.store().delete_group_data(next.group_id(), kPendingRecord));
    return next.epoch();
  });
}

Status discard_pending_commit(MlsDevice& device, std::string_view group_id) {
  return in_transaction(device, [&]() -> Status {
    auto id = check_group_id(group_id);
    if (!id) return std::move(id).take_error();
    return device.store().delete_group_data(*id, kPendingRecord);
  });
}

Result<std::vector<std::string>> groups_with_pending_commit(MlsDevice& device) {
  return in_transaction(device, [&]() -> Result<std::vector<std::string>> {
    auto ids = device.store().groups_with_data(kPendingRecord);
    if (!ids) return std::move(ids).take_error();
    std::vector<std::string> out;
    for (const Bytes& id : *ids) out.emplace_back(id.begin(), id.end());
    return out;
  });
}

Result<std::string> join_from_welcome(MlsDevice& device, std::span<const uint8_t> message) {
  return in_transaction(device, [&]() -> Result<std::string> {
    // The engine consumes the key package in a step of its own, kept when the join then fails.
    auto id = client_of(device).join(message);
    if (!id) return std::move(id).take_error();
    if (!valid_utf8(*id)) return err("group id is not utf-8");
    return std::string(id->begin(), id->end());
  });
}

Status join_group_from_welcome(MlsDevice& device, std::string_view group_id,
                               std::span<const uint8_t> message) {
  return in_transaction(device, [&]() -> Status {
    // The join runs inside a savepoint of its own, so a Welcome of another group is rolled back
    // whole: its group never reaches the store.
    mls::Store::Transaction scratch(device.store());
    VYR_TRY_STATUS(scratch.status());
    auto id = client_of(device).join(message);
    if (!id) {
      // The consumed key package stays consumed, as with any failed join.
      VYR_TRY_STATUS(scratch.commit());
      return std::move(id).take_error();
    }
    if (id->size() != group_id.size() || !std::equal(id->begin(), id->end(), group_id.begin()))
      return err("the welcome is for another group");
    return scratch.commit();
  });
}

}  // namespace vyr::crypto
