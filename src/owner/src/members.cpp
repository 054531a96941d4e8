// Who holds an encrypted topic's key: the roster, removing a device's leaf, revoking a device,
// the account's key-bearing devices; and this computer's standing in a group: status and
// catch-up from the topic's commit log.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "group_change.h"
#include "request.h"
#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"

namespace vyr::owner {

using detail::data_dir_of;
using detail::dump;
using detail::failed;
using detail::text_at;
using detail::topic_path;
using detail::trimmed;
using Json = nlohmann::json;

namespace {

void add_once(std::vector<std::string>& list, const std::string& id) {
  if (!id.empty() && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// The reply of GET /v1/topics/{id}/members, read strictly: a roster of another shape is an
// error, never an empty roster.
struct MemberDevice {
  std::string device_id;
  std::string public_key;
};
struct MemberAccount {
  std::string account_id;
  std::vector<MemberDevice> devices;
};
struct MembersReply {
  std::vector<MemberAccount> members;
};

const json::Schema<MemberDevice>& json_schema(const MemberDevice*) {
  static const json::Schema<MemberDevice> s(
      "MemberDevice", {json::required("device_id", &MemberDevice::device_id),
                       json::required("public_key", &MemberDevice::public_key)});
  return s;
}
const json::Schema<MemberAccount>& json_schema(const MemberAccount*) {
  static const json::Schema<MemberAccount> s(
      "MemberAccount", {json::required("account_id", &MemberAccount::account_id),
                        json::required("devices", &MemberAccount::devices)});
  return s;
}
const json::Schema<MembersReply>& json_schema(const MembersReply*) {
  static const json::Schema<MembersReply> s("MembersReply",
                                            {json::required("members", &MembersReply::members)});
  return s;
}

}  // namespace

ApiResult<std::vector<GroupMember>> list_topic_members(const ApiContext& ctx,
                                                       std::string_view topic_id) {
  auto reply = api_request_as<MembersReply>(ctx, "GET", topic_path(topic_id, "/members"));
  if (!reply.ok()) return reply.error();
  std::vector<GroupMember> out;
  for (MemberAccount& m : reply.value().members) {
    for (MemberDevice& d : m.devices) {
      GroupMember row{m.account_id, std::move(d.device_id), std::move(d.public_key)};
      if (!row.device_id.empty() && !row.public_key.empty()) out.push_back(std::move(row));
    }
  }
  return out;
}

Result<uint64_t> remove_group_member(const ApiContext& ctx, const std::string& data_dir,
                                     std::string_view topic_id, const GroupMember& member,
                                     crypto::DeviceOptions options) {
  const std::string topic(topic_id);
  auto key = crypto::decode_public_key_hex(trim_white_space(member.public_key));
  if (!key.ok()) return std::move(key).take_error();
  e2e::PostingCommit posting_commit(topic);
  auto staged = detail::stage_group_change(
      ctx, data_dir, topic,
      [&](crypto::MlsDevice& mine) { return crypto::stage_remove_member(mine, topic, *key); },
      options);
  if (!staged.ok()) return std::move(staged).take_error();
  const RemovedLeaf leaf{crypto::base64_encode(staged->commit),
                         crypto::base64_encode(staged->group_info),
                         crypto::base64_encode(staged->ratchet_tree), staged->epoch};
  auto change = detail::finish_group_change(
      ctx, data_dir, topic, *staged,
      detail::post_staged_commit(
          ctx, data_dir, topic, *staged,
          detail::remove_commit_body(leaf, member.account_id, member.device_id), options),
      options);
  if (change.outcome != detail::GroupChange::Outcome::kMerged)
    return err(detail::group_change_error(change));
  return change.epoch;
}

ApiResult<bool> post_remove_commit(const ApiContext& ctx, std::string_view topic_id,
                                   const RemovedLeaf& leaf, std::string_view account_id,
                                   std::string_view device_id) {
  auto posted =
      detail::post_commit(ctx, topic_id, detail::remove_commit_body(leaf, account_id, device_id));
  if (posted.answer != detail::CommitPost::Answer::kTaken) return posted.error;
  return true;
}

Result<std::string> owner_mls_members(AppState& state, std::string_view topic_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto rows = list_topic_members(*ctx, trimmed(topic_id));
  if (!rows.ok()) return failed(rows.error());
  json::Writer w(false);
  w.begin_array();
  for (const GroupMember& m : rows.value()) {
    w.begin_object();
    w.key("account_id");
    w.string(m.account_id);
    w.key("device_id");
    w.string(m.device_id);
    w.key("public_key");
    w.string("");  // the roster view needs no keys
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::string> owner_mls_remove(AppState& state, std::string_view topic_id,
                                     std::string_view device_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string topic = trimmed(topic_id), device = trimmed(device_id);
  auto rows = list_topic_members(*ctx, topic);
  if (!rows.ok()) return failed(rows.error());
  auto row = std::find_if(rows.value().begin(), rows.value().end(),
                          [&device](const GroupMember& m) { return m.device_id == device; });
  if (row == rows.value().end()) return err("that device is not in this topic");
  const std::string dir = data_dir_of(state);
  auto removed = remove_group_member(*ctx, dir, topic, *row);
  if (!removed.ok())
    return detail::group_change_answer(*ctx, dir, topic, std::move(removed).take_error());
  return detail::group_change_answer(*ctx, dir, topic, ok_status());
}

Result<std::string> owner_mls_revoke_device(AppState& state, std::string_view device_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string device = trimmed(device_id);
  if (device.empty()) return err("Enter a device id.");
  const std::string dir = data_dir_of(state);
  // Removing the device's leaves needs this computer's key: with the keyring keeping it out of
  // reach, a revocation now would leave every leaf behind, so it waits for the key.
  if (!crypto::open_device(e2e::desktop_device_dir(dir)).ok())
    if (auto fault = e2e::device_key_fault(dir)) return err(*fault + " Nothing was revoked.");
  auto revoked = api_request_json(*ctx, "DELETE", "/v1/me/devices/" + encode_path_segment(device));
  if (!revoked.ok()) return failed(revoked.error());

  std::vector<std::string> listed, candidates;
  if (revoked.value().is_object())
    if (auto it = revoked.value().find("topics"); it != revoked.value().end() && it->is_array())
      for (const Json& t : *it)
        if (t.is_string()) add_once(listed, t.get<std::string>());
  for (const auto& t : listed) add_once(candidates, t);
  if (auto owned = fetch_owned_topics(*ctx); owned.ok())
    for (const OwnedTopic& t : owned.value())
      if (t.crypto_mode == "e2e_mls") add_once(candidates, t.topic_id);
  if (auto follows = api_request_json(*ctx, "GET", "/v1/me/subscriptions"); follows.ok())
    if (follows.value().is_object())
      if (auto it = follows.value().find("subscriptions");
          it != follows.value().end() && it->is_array())
        for (const Json& s : *it) add_once(candidates, text_at(s, "topic_id"));

  size_t removed = 0, still = 0;
  std::vector<std::string> failures;
  // What became of earlier changes of this account to the groups changed here, each named by its
  // topic.
  std::string told;
  for (const std::string& topic : candidates) {
    const bool was_listed = std::find(listed.begin(), listed.end(), topic) != listed.end();
    auto rows = list_topic_members(*ctx, topic);
    if (!rows.ok()) {
      if (was_listed) ++still;
      continue;
    }
    auto row = std::find_if(rows.value().begin(), rows.value().end(),
                            [&device](const GroupMember& m) { return m.device_id == device; });
    if (row == rows.value().end()) continue;
    if (!e2e::in_topic_group(dir, topic)) {
      ++still;
      continue;
    }
    auto out = remove_group_member(*ctx, dir, topic, *row);
    if (auto t = detail::told_decided_changes(&*ctx, dir, topic, /*forget=*/true, topic);
        !t.text.empty())
      told += t.text + " ";
    if (!out.ok()) {
      failures.push_back(topic + ": " + out.error());
      continue;
    }
    ++removed;
  }

  std::string summary = told + "Revoked " + device + ".";
  if (removed == 0 && still == 0 && failures.empty()) {
    summary += " That device had no leaf this client could remove.";
  } else {
    if (removed == 1) summary += " Removed the leaf from 1 topic.";
    if (removed > 1) summary += " Removed the leaf from " + std::to_string(removed) + " topics.";
    if (still == 1)
      summary += " 1 topic still includes that leaf until a member who is in the group removes it.";
    if (still > 1)
      summary += " " + std::to_string(still) +
                 " topics still include that leaf until a member who is in the group removes it.";
    if (!failures.empty()) {
      summary += " Could not remove the leaf from ";
      for (size_t i = 0; i < failures.size(); ++i) summary += (i ? ", " : "") + failures[i];
      summary += ".";
    }
  }
  return dump(Json(summary));
}

Result<std::string> owner_mls_device_keys(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto devices = fetch_account_devices(*ctx);
  if (!devices.ok()) return failed(devices.error());
  json::Writer w(false);
  w.begin_array();
  for (const AccountDevice& d : devices.value()) {
    w.begin_object();
    w.key("device_id");
    w.string(d.device_id);
    w.key("label");
    w.string(d.label);
    w.key("revoked");
    w.boolean(d.revoked);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// --- group status and catch-up ---

std::optional<uint64_t> envelope_crypto_epoch(const Envelope& envelope) {
  auto it = envelope.extra.find("crypto");
  if (it == envelope.extra.end()) return std::nullopt;
  const nlohmann::json& crypto = it->second.get();
  if (!crypto.is_object()) return std::nullopt;
  auto epoch = crypto.find("epoch");
  if (epoch == crypto.end() || !epoch->is_number_integer()) return std::nullopt;
  if (epoch->is_number_unsigned()) return epoch->get<uint64_t>();
  const int64_t v = epoch->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::string commit_count_text(uint64_t n) {
  return n == 1 ? "1 commit" : std::to_string(n) + " commits";
}

std::optional<uint64_t> server_epoch(AppState& state, std::string_view topic_id) {
  // Only the service knows its epoch: this computer's own envelopes and group say nothing
  // about commits it has not seen.
  ApiContext ctx;
  {
    auto guard = state.lock();
    auto session = require_session(guard->session);
    if (!session.ok()) return std::nullopt;
    ctx = ApiContext{guard->config.http_base, state.http_client, session.value()};
  }
  auto topics = fetch_owned_topics(ctx);
  if (!topics.ok()) return std::nullopt;
  for (const OwnedTopic& t : topics.value()) {
    if (t.topic_id != topic_id) continue;
    if (t.epoch && *t.epoch < (uint64_t{1} << 63)) return *t.epoch;
    break;
  }
  return std::nullopt;
}

Result<std::string> mls_group_status(AppState& state, std::string_view topic_id) {
  const std::string topic = trimmed(topic_id);
  if (topic.empty()) return err("missing topic_id");
  const std::string dir = data_dir_of(state);
  auto local = local_group_epoch(dir, topic);
  const std::optional<uint64_t> server = server_epoch(state, topic);
  const bool in_group = local.ok();
  // A device made anew after its file was damaged is unknown to the service until this
  // computer registers it and asks to join again.
  const std::optional<std::string> replaced = e2e::replaced_device_file(dir);
  // Earlier changes of the signed-in account decided since their answers are told until a
  // catch-up or the next change answers them: the catch-up is offered for that too.
  auto ctx = api_context(state);
  const std::string told =
      detail::told_decided_changes(ctx.ok() ? &*ctx : nullptr, dir, topic, /*forget=*/false).text;
  // A store that this process cannot open (another user's file) or write says nothing of the
  // group: it is named, and neither a catch-up nor an ask is offered, as both would refuse.
  const std::optional<std::string> fault = in_group ? std::nullopt : e2e::device_store_fault(dir);
  // So does a device whose key the keyring keeps out of reach (locked, or not answering): the
  // computer may well be in the group, and both would refuse until the key can be read.
  const std::optional<std::string> key_fault =
      in_group || fault ? std::nullopt : e2e::device_key_fault(dir);
  const bool offer = !fault && !key_fault &&
                     (!in_group || replaced || !told.empty() || (server && *server > *local));
  json::Writer w(false);
  w.begin_object();
  w.key("in_group");
  w.boolean(in_group);
  w.key("local_epoch");
  if (in_group)
    w.unsigned_int(*local);
  else
    w.null();
  w.key("server_epoch");
  if (server)
    w.unsigned_int(*server);
  else
    w.null();
  w.key("offer");
  w.boolean(offer);
  w.key("lead");
  const std::string lead = told.empty() ? "" : told + " ";
  if (fault)
    w.string(lead + *fault +
             " Whether this computer is in this topic's group cannot be told until it can be read "
             "and written: make this user its owner or let this user read and write it (chown, "
             "chmod).");
  else if (key_fault)
    w.string(lead + *key_fault);
  else if (replaced)
    w.string(lead +
             "This computer's encryption device was replaced because its file was damaged (kept "
             "aside as " +
             *replaced + "). The service does not know the new device: " +
             (in_group ? "register this computer again."
                       : "ask from this computer to join this "
                         "topic again."));
  else if (in_group)
    w.string(lead + "The server is at epoch " +
             (server ? std::to_string(*server) : std::string("?")) + " and this computer at " +
             std::to_string(*local) + ". Catch up applies the changes it missed.");
  else
    w.string(lead +
             "This computer is not in this topic's group yet. Added from another device? Catch "
             "up collects this computer's key now.");
  w.key("device_replaced");
  w.boolean(replaced.has_value());
  w.key("store_fault");
  w.boolean(fault.has_value());
  w.key("key_fault");
  w.boolean(key_fault.has_value());
  w.end_object();
  return w.take();
}

namespace {

std::string catch_up_note(const std::string& text, bool ok) {
  json::Writer w(false);
  w.begin_object();
  w.key("text");
  w.string(text);
  w.key("ok");
  w.boolean(ok);
  w.end_object();
  return w.take();
}

// The note on this computer's standing once the log was applied: its text and whether it is
// good.
std::pair<std::string, bool> catch_up_outcome(const Result<uint64_t>& before,
                                              const Result<uint64_t>& after,
                                              std::optional<uint64_t> server,
                                              const Result<std::string>& device_id) {
  const std::string a = after.ok() ? std::to_string(*after) : "";
  if (before.ok() && after.ok()) {
    const uint64_t n = *after >= *before ? *after - *before : 0;
    if (server && *server > *after) {
      if (n == 0)
        return {"No commit could be applied: this computer is at epoch " + a +
                    " and the server at epoch " + std::to_string(*server) +
                    ". This topic's encryption state is out of sync on this computer.",
                false};
      return {"Applied " + commit_count_text(n) + ", now at epoch " + a +
                  ", but the server is at epoch " + std::to_string(*server) +
                  ". The rest could not be applied on this computer.",
              false};
    }
    if (*after > *before)
      return {"Applied " + commit_count_text(n) + ", now at epoch " + a + ".", true};
    return {"Nothing to apply: this computer is already at epoch " + a + ".", true};
  }
  if (after.ok())
    return {"Joined at epoch " + a +
                ". New messages can be read here. Messages sent before this computer was added "
                "stay unreadable on it.",
            true};
  if (before.ok())
    return {"This computer is no longer in this topic's group (it was at epoch " +
                std::to_string(*before) + "). It may have been removed.",
            false};
  std::string who = device_id.ok() ? trimmed(*device_id) : "";
  if (who.empty()) who = "this computer";
  return {
      "This computer is not a member yet, so there was nothing it could apply. Ask a device "
      "already in the topic to tap Add next to " +
          who +
          " under its pending devices, then tap Catch up here. If it is not listed there, "
          "tap Ask from this computer first.",
      false};
}

// What the catch-up did with a change of this computer that the log had not decided.
std::string earlier_change_text(const detail::ResentChange& earlier) {
  using Outcome = detail::GroupChange::Outcome;
  const detail::GroupChange& change = earlier.change;
  const std::string why = change.detail.empty() ? std::string() : " (" + change.detail + ")";
  switch (change.outcome) {
    case Outcome::kMerged:
      if (earlier.publisher)
        return "The earlier change to this topic's group was sent again and took effect, but it "
               "added a publish-key mint's publisher device whose group key the mint did not "
               "keep. " +
               detail::redo_text(earlier.request_body, true);
      return "The earlier change to this topic's group was sent again and took effect.";
    case Outcome::kCameSecond:
    case Outcome::kRefused:
      return "The earlier change to this topic's group was sent again, but another change came "
             "first" +
             why + ", so this computer dropped it. " +
             detail::redo_text(earlier.request_body, earlier.publisher);
    case Outcome::kNotMerged:
      return "The earlier change to this topic's group was sent again and the service took it, "
             "but this computer could not apply it" +
             why + ".";
    case Outcome::kMayTakeEffect:
      break;
  }
  return (earlier.sent ? "The earlier change to this topic's group was sent again, but the "
                         "service's answer did not settle it"
                       : "The earlier change to this topic's group was not sent again") +
         why +
         ": it may still take effect, so this computer keeps it, and other changes to the group "
         "wait for it. Catch up again later.";
}

}  // namespace

Result<std::string> owner_mls_catchup(AppState& state, std::string_view topic_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const std::string topic = trimmed(topic_id);
  if (topic.empty()) return err("missing topic_id");
  const std::string dir = data_dir_of(state);
  auto before = local_group_epoch(dir, topic);
  // Without its key the device can neither join nor apply, and whether it is in the group cannot
  // be told: the keyring is named, and nothing is fetched, settled or acknowledged.
  if (!before.ok())
    if (auto fault = e2e::device_key_fault(dir))
      return catch_up_note(*fault + " Nothing was applied.", false);
  auto read = e2e::fetch_commit_log(*ctx, topic);
  if (!read.ok())
    return catch_up_note("Could not load this topic's commits (" + api_error_text(read.error()) +
                             "). Nothing was applied.",
                         false);
  // A reply of another shape reads as no entries here; it decides nothing about a staged change.
  const bool whole_log = read.value().has_value();
  std::vector<json::JsonValue> log =
      std::move(read.value()).value_or(std::vector<json::JsonValue>());
  // A change this computer made and the service took is merged first; one it never took is
  // dropped. One the log does not decide is sent again here, and only here: the user asked to
  // settle this topic, and the service's answer to the very same request decides it.
  std::optional<detail::ResentChange> earlier;
  {
    e2e::PostingCommit posting_commit(topic);
    auto settled = e2e::settle_staged_commit(dir, topic, log);
    if (settled.ok() && *settled == e2e::Settled::undecided)
      earlier = whole_log ? detail::resend_staged_commit(*ctx, dir, topic, log)
                          : detail::ResentChange{{detail::GroupChange::Outcome::kMayTakeEffect, 0,
                                                  e2e::kCommitLogUnreadable},
                                                 false};
  }
  if (!e2e::in_topic_group(dir, topic)) {
    for (const auto& entry : log) {
      const std::string welcome = e2e::commit_entry_text(entry, "welcome");
      if (welcome.empty()) continue;
      // Only a Welcome into this topic's group is joined; any other is refused.
      if (e2e::apply_topic_welcome(dir, topic, welcome).ok()) break;
    }
  }
  (void)e2e::apply_log_commits(dir, topic, log);
  auto after = local_group_epoch(dir, topic);
  const std::optional<uint64_t> server = server_epoch(state, topic);
  auto device_id = read_server_device_id(dir);
  if (device_id.ok() && after.ok()) {
    Json body = {{"device_id", *device_id}, {"epoch", *after}};
    (void)api_request_json(*ctx, "POST", topic_path(topic, "/acks"), &body);
  }

  auto [text, ok] = catch_up_outcome(before, after, server, device_id);
  // A store that takes no write applied and kept nothing, whatever the epochs read say.
  if (auto fault = e2e::device_store_fault(dir)) {
    text = *fault + " Catch up again once it can be written.";
    ok = false;
  }
  // An earlier change decided here or since its answer leads the note; one that another change
  // beat is not a good outcome, whatever the log did for this computer.
  std::string lead;
  if (auto told = detail::told_decided_changes(&*ctx, dir, topic, /*forget=*/true);
      !told.text.empty()) {
    lead = told.text + " ";
    ok = ok && told.as_meant;
  }
  if (earlier) {
    lead += earlier_change_text(*earlier) + " ";
    ok = ok && earlier->change.outcome == detail::GroupChange::Outcome::kMerged &&
         !earlier->publisher;
  }
  return catch_up_note(lead + text, ok);
}

void settle_staged_group_changes(AppState& state) {
  const std::string dir = data_dir_of(state);
  // Most starts have nothing staged: that is read from the store alone, before any request.
  if (e2e::topics_with_staged_commits(dir).empty()) return;
  auto ctx = api_context(state);
  if (!ctx.ok()) return;
  e2e::settle_staged_commits(*ctx, dir);
}

}  // namespace vyr::owner
