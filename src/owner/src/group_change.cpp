#include "group_change.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "request.h"
#include "vyr/account/pending.h"
#include "vyr/crypto/encoding.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"

namespace vyr::owner::detail {

using Json = nlohmann::json;

namespace {

bool has_staged(const std::string& data_dir, const std::string& topic_id,
                crypto::DeviceOptions options) {
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return false;
  auto pending = crypto::pending_commit(*device, topic_id);
  return pending.ok() && pending->has_value();
}

GroupChange merge_taken(const std::string& data_dir, const std::string& topic_id,
                        crypto::DeviceOptions options) {
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (!device.ok()) return {GroupChange::Outcome::kNotMerged, 0, device.error()};
  auto merged = crypto::merge_pending_commit(*device, topic_id);
  if (!merged.ok()) return {GroupChange::Outcome::kNotMerged, 0, merged.error()};
  return {GroupChange::Outcome::kMerged, *merged, ""};
}

// A staged commit that was settled meanwhile elsewhere: the log says which way.
GroupChange settled_meanwhile(const std::string& data_dir, const std::string& topic_id,
                              std::span<const uint8_t> commit, uint64_t epoch,
                              const std::vector<json::JsonValue>& log,
                              crypto::DeviceOptions options) {
  const std::string mine = crypto::base64_encode(commit);
  for (const auto& entry : log) {
    const std::string text = e2e::commit_entry_text(entry, "commit");
    auto bytes = crypto::base64_decode(text);
    if (text == mine || (bytes.ok() && std::ranges::equal(*bytes, commit)))
      return {GroupChange::Outcome::kMerged,
              e2e::topic_group_epoch(data_dir, topic_id, std::move(options)).value_or(epoch), ""};
  }
  return {GroupChange::Outcome::kCameSecond, 0, ""};
}

}  // namespace

CommitPost post_commit(const ApiContext& ctx, std::string_view topic_id, const Json& body) {
  using Answer = CommitPost::Answer;
  if (!ctx.client) return {Answer::kRefused, 0, ApiError::text("no HTTP client")};
  auto reply = build_api_request(*ctx.client, ctx.http_base, ctx.session, "POST",
                                 topic_path(topic_id, "/commits"), &body);
  if (!reply.ok()) {
    // A session that is not well shaped stops the request before it is sent; any other failure
    // (a time-out, a reset, a cut reply) may come after the service read it.
    const bool unsent = reply.error().kind == ApiError::Kind::kUnauthorized;
    return {unsent ? Answer::kRefused : Answer::kUnknown, 0, reply.error()};
  }
  const ApiReply& r = reply.value();
  if (r.status >= 200 && r.status <= 299) return {Answer::kTaken, r.status, ApiError()};
  // A 4xx is the service's own refusal, and 501 says it has no such call. Any other status may
  // come from a gateway that gave up while the service went on.
  const bool refused = (r.status >= 400 && r.status <= 499) || r.status == 501;
  return {refused ? Answer::kRefused : Answer::kUnknown, r.status,
          classify_http_error(r.status, r.body)};
}

namespace {

// Names the account a commit is posted for, as noted beside it: the account id when the service
// has named it, and the session's tag (never the session itself).
std::string sender_of(const ApiContext& ctx) {
  return ctx.account_id + "\n" + account::session_tag(ctx.session);
}

// Whether a commit noted as posted for `sender` may go again with `ctx`: for the same account
// when both know it, else with the same session. A note without a sender matches nobody.
bool same_sender(std::string_view sender, const ApiContext& ctx) {
  const size_t cut = sender.find('\n');
  if (cut == std::string_view::npos) return false;
  const std::string_view account = sender.substr(0, cut), tag = sender.substr(cut + 1);
  if (!account.empty() && !ctx.account_id.empty()) return account == ctx.account_id;
  return !tag.empty() && tag == account::session_tag(ctx.session);
}

}  // namespace

CommitPost post_staged_commit(const ApiContext& ctx, const std::string& data_dir,
                              const std::string& topic_id, const crypto::StagedCommit& staged,
                              const Json& body, crypto::DeviceOptions options, bool publisher) {
  // The body is kept as it goes out, so that the very same request can be sent again.
  if (Status noted = e2e::note_staged_commit_posted(data_dir, topic_id, staged.commit, dump(body),
                                                    sender_of(ctx), publisher, std::move(options));
      !noted.ok())
    return {CommitPost::Answer::kRefused, 0, ApiError::text(noted.error())};
  return post_commit(ctx, topic_id, body);
}

ResentChange resend_staged_commit(const ApiContext& ctx, const std::string& data_dir,
                                  const std::string& topic_id, std::vector<json::JsonValue>& log,
                                  crypto::DeviceOptions options) {
  using Outcome = GroupChange::Outcome;
  auto noted = e2e::noted_commit_request(data_dir, topic_id, options);
  if (!noted.ok()) return {{Outcome::kMayTakeEffect, 0, noted.error()}, false};
  // Another body would be another request: only the one sent before may go again.
  std::optional<Json> body;
  if (*noted) {
    Json parsed = Json::parse((*noted)->body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object() && dump(parsed) == (*noted)->body)
      body = std::move(parsed);
  }
  if (!body) return {{Outcome::kMayTakeEffect, 0, "this computer did not keep its request"}, false};
  const std::string request = (*noted)->body;
  const bool publisher = (*noted)->publisher;
  // What one account did is never sent for another.
  if (!same_sender((*noted)->sender, ctx))
    return {{Outcome::kMayTakeEffect, 0,
             "it was made while another account was signed in: sign in with that account"},
            false,
            request,
            publisher};
  auto resent = [&](GroupChange change) {
    return ResentChange{std::move(change), true, request, publisher};
  };

  const CommitPost posted = post_commit(ctx, topic_id, *body);
  switch (posted.answer) {
    case CommitPost::Answer::kTaken:
      return resent(merge_taken(data_dir, topic_id, std::move(options)));
    case CommitPost::Answer::kUnknown:
      return resent({Outcome::kMayTakeEffect, 0, api_error_text(posted.error)});
    case CommitPost::Answer::kRefused:
      break;
  }
  // The service takes one commit per epoch, so a refusal of the very same commit means it holds
  // this one or another at its epoch, or refuses it outright: its log tells which.
  const std::string refused = api_error_text(posted.error);
  auto again = e2e::fetch_commit_log_to_settle(ctx, topic_id);
  if (!again.ok()) return resent({Outcome::kMayTakeEffect, 0, refused});
  log = std::move(again).value();
  auto settled =
      e2e::settle_staged_commit(data_dir, topic_id, log, options, /*answered_here=*/true);
  if (!settled.ok()) return resent({Outcome::kMayTakeEffect, 0, refused});
  switch (*settled) {
    case e2e::Settled::merged: {
      auto epoch = e2e::topic_group_epoch(data_dir, topic_id, options);
      if (epoch) return resent({Outcome::kMerged, *epoch, ""});
      return resent({Outcome::kNotMerged, 0, "no group " + topic_id});
    }
    case e2e::Settled::dropped:
      return resent({Outcome::kCameSecond, 0, refused});
    case e2e::Settled::nothing_staged: {
      auto commit = crypto::base64_decode(text_at(*body, "commit"));
      if (!commit.ok()) break;
      auto meanwhile = settled_meanwhile(data_dir, topic_id, *commit, 0, log, std::move(options));
      if (meanwhile.outcome == Outcome::kCameSecond) meanwhile.detail = refused;
      return resent(meanwhile);
    }
    case e2e::Settled::undecided:
    case e2e::Settled::in_flight:
      break;
  }
  return resent({Outcome::kMayTakeEffect, 0, refused});
}

Json add_commit_body(const AddCommit& add) {
  return Json{
      {"adds", Json::array({Json{{"account_id", add.account_id}, {"device_id", add.device_id}}})},
      {"commit", add.commit},
      {"epoch", add.epoch},
      {"group_info", add.group_info},
      {"kind", "add"},
      {"ratchet_tree", add.ratchet_tree},
      {"welcome", add.welcome}};
}

Json remove_commit_body(const RemovedLeaf& leaf, std::string_view account_id,
                        std::string_view device_id) {
  return Json{{"commit", leaf.commit},
              {"epoch", leaf.epoch},
              {"group_info", leaf.group_info},
              {"kind", "remove"},
              {"ratchet_tree", leaf.ratchet_tree},
              {"removes", Json::array({Json{{"account_id", std::string(account_id)},
                                            {"device_id", std::string(device_id)}}})}};
}

std::string came_second_text(const std::string& detail) {
  return "Another change to this topic's group came first" +
         (detail.empty() ? std::string() : " (" + detail + ")") +
         ". Nothing was changed: catch up, then try again.";
}

namespace {

// The one device a commit's request body adds or removes, and whether it adds it; nullopt for
// a body of another shape.
std::optional<std::pair<std::string, bool>> changed_device(std::string_view request_body) {
  const Json body = Json::parse(request_body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return std::nullopt;
  const std::string kind = text_at(body, "kind");
  if (kind != "add" && kind != "remove") return std::nullopt;
  auto rows = body.find(kind == "add" ? "adds" : "removes");
  if (rows == body.end() || !rows->is_array() || rows->size() != 1) return std::nullopt;
  const std::string device = text_at((*rows)[0], "device_id");
  if (device.empty()) return std::nullopt;
  return std::make_pair(device, kind == "add");
}

// The failure of a device step of a change before anything was sent: the store's own fault
// when it takes no write, which the step's text (SQLite's) does not say, or the keyring that
// keeps the device's key out of reach.
Error unsent(const std::string& data_dir, Error error, const crypto::DeviceOptions& options) {
  if (auto fault = e2e::device_fault(data_dir, options))
    return err(*fault + " Nothing was changed.");
  return error;
}

}  // namespace

namespace {

// The advice of a mint whose publisher device's add did not end as the mint needed.
std::string remint_text(const std::string& device) {
  return "Nothing can publish with " + device + ": revoke it, then mint a publish key again.";
}

}  // namespace

std::string redo_text(std::string_view request_body, bool publisher) {
  auto device = changed_device(request_body);
  // The publisher's keys left with the mint: adding that device again would put a leaf in the
  // group that nobody holds, and still make no publish key.
  if (publisher) return remint_text(device ? device->first : "that publisher device");
  if (!device) return "Make that change again if it is still wanted.";
  return device->second ? "Add " + device->first + " again if it should be in the group."
                        : "Remove " + device->first + " again if it should leave the group.";
}

std::string decided_change_text(const e2e::DecidedChange& decided, std::string_view topic_id) {
  const std::string group =
      topic_id.empty() ? "this topic's group" : "the group of topic " + std::string(topic_id);
  // A record that kept no sender may be told to another account than the one that made it.
  std::string what = (decided.sender.empty() ? "An earlier change from this computer to "
                                             : "Your earlier change to ") +
                     group;
  auto device = changed_device(decided.request_body);
  if (decided.publisher) {
    const std::string id = device ? device->first : "that publisher device";
    what = (decided.sender.empty() ? "An earlier publish-key mint from this computer for "
                                   : "Your earlier publish-key mint for ") +
           (topic_id.empty() ? std::string("this topic") : "topic " + std::string(topic_id)) +
           " (publisher device " + id + ")";
    return what +
           (decided.taken ? " was added to the group after all, but the mint did not keep its "
                            "group key. "
                          : " did not take effect: another change to the group came first, so "
                            "this computer dropped it. ") +
           remint_text(id);
  }
  if (device)
    what += std::string(device->second ? " (adding " : " (removing ") + device->first + ")";
  if (decided.taken) return what + " took effect.";
  return what +
         " did not take effect: another change to the group came first, so this computer "
         "dropped it. " +
         redo_text(decided.request_body);
}

ToldChanges told_decided_changes(const ApiContext* who, const std::string& data_dir,
                                 const std::string& topic_id, bool forget,
                                 std::string_view name_topic) {
  ToldChanges told;
  if (!who) return told;
  const auto changes = e2e::decided_changes(
      data_dir, topic_id,
      [who](const e2e::DecidedChange& c) {
        return c.sender.empty() || same_sender(c.sender, *who);
      },
      forget);
  for (const e2e::DecidedChange& c : changes) {
    told.text += (told.text.empty() ? "" : " ") + decided_change_text(c, name_topic);
    told.as_meant = told.as_meant && c.taken && !c.publisher;
  }
  return told;
}

Result<std::string> group_change_answer(const ApiContext& ctx, const std::string& data_dir,
                                        const std::string& topic_id, Status outcome) {
  const std::string told = told_decided_changes(&ctx, data_dir, topic_id, /*forget=*/true).text;
  if (!outcome.ok()) return err(told.empty() ? outcome.error() : told + " " + outcome.error());
  return told.empty() ? std::string("null") : dump(Json(told));
}

Result<crypto::StagedCommit> stage_group_change(
    const ApiContext& ctx, const std::string& data_dir, const std::string& topic_id,
    const std::function<Result<crypto::StagedCommit>(crypto::MlsDevice&)>& stage,
    crypto::DeviceOptions options) {
  if (has_staged(data_dir, topic_id, options)) {
    auto log = e2e::fetch_commit_log_to_settle(ctx, topic_id);
    if (!log.ok())
      return err(
          "An earlier change to this topic's group still waits for the service's answer, and "
          "its commit log could not be loaded (" +
          api_error_text(log.error()) + "). Nothing was changed.");
    auto settled = e2e::settle_staged_commit(data_dir, topic_id, log.value(), options);
    if (!settled.ok()) return unsent(data_dir, std::move(settled).take_error(), options);
    if (*settled == e2e::Settled::undecided)
      return err(
          "An earlier change to this topic's group may still take effect: the service's commit "
          "log does not show it yet. Nothing was changed: tap Catch up on this topic, which sends "
          "that change again so that the service settles it, then try again.");
  }
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), options);
  if (!device.ok()) return unsent(data_dir, std::move(device).take_error(), options);
  auto staged = stage(*device);
  // Another change of this group is being posted from this computer right now.
  if (!staged.ok() && staged.error() == crypto::kCommitAlreadyStaged)
    return err(came_second_text("it is still being sent from this computer"));
  if (!staged.ok()) return unsent(data_dir, std::move(staged).take_error(), options);
  return staged;
}

GroupChange finish_group_change(const ApiContext& ctx, const std::string& data_dir,
                                const std::string& topic_id, const crypto::StagedCommit& staged,
                                const CommitPost& posted, crypto::DeviceOptions options) {
  using Outcome = GroupChange::Outcome;
  switch (posted.answer) {
    case CommitPost::Answer::kTaken:
      return merge_taken(data_dir, topic_id, std::move(options));
    case CommitPost::Answer::kRefused: {
      abandon_group_change(data_dir, topic_id, options);
      // The service takes one commit per epoch and answers 409 to the one that lost.
      const Outcome outcome = posted.status == 409 ? Outcome::kCameSecond : Outcome::kRefused;
      return {outcome, 0, api_error_text(posted.error)};
    }
    case CommitPost::Answer::kUnknown:
      break;
  }
  // The reply can be lost after the service took the commit (a gateway that gave up, a cut
  // connection, a time-out), and the service may even take it later: only its log decides.
  const std::string lost = api_error_text(posted.error);
  auto log = e2e::fetch_commit_log_to_settle(ctx, topic_id);
  if (!log.ok()) return {Outcome::kMayTakeEffect, 0, lost};
  auto settled =
      e2e::settle_staged_commit(data_dir, topic_id, log.value(), options, /*answered_here=*/true);
  if (!settled.ok()) return {Outcome::kMayTakeEffect, 0, lost};
  switch (*settled) {
    case e2e::Settled::merged: {
      auto epoch = e2e::topic_group_epoch(data_dir, topic_id, options);
      if (epoch) return {Outcome::kMerged, *epoch, ""};
      return {Outcome::kNotMerged, 0, "no group " + topic_id};
    }
    case e2e::Settled::dropped:
      return {Outcome::kCameSecond, 0, ""};
    case e2e::Settled::nothing_staged:
      return settled_meanwhile(data_dir, topic_id, staged.commit, staged.epoch, log.value(),
                               std::move(options));
    case e2e::Settled::undecided:
    case e2e::Settled::in_flight:
      break;
  }
  return {Outcome::kMayTakeEffect, 0, lost};
}

std::string group_change_error(const GroupChange& change) {
  switch (change.outcome) {
    case GroupChange::Outcome::kMerged:
    case GroupChange::Outcome::kRefused:
      return change.detail;
    case GroupChange::Outcome::kCameSecond:
      return came_second_text(change.detail);
    case GroupChange::Outcome::kMayTakeEffect:
      return "The service did not confirm this change (" + change.detail +
             "); it may still take effect. This computer keeps it until the topic's commit log "
             "shows what became of it: tap Catch up on this topic to settle it (it sends the "
             "change again while the log shows neither it nor another change in its place).";
    case GroupChange::Outcome::kNotMerged:
      break;
  }
  return "The service took the change, but this computer could not apply it (" + change.detail +
         "). Catch up applies it.";
}

void abandon_group_change(const std::string& data_dir, const std::string& topic_id,
                          crypto::DeviceOptions options) {
  auto device = crypto::open_device(e2e::desktop_device_dir(data_dir), std::move(options));
  if (device.ok()) (void)crypto::discard_pending_commit(*device, topic_id);
}

AddCommit add_commit_of(const crypto::StagedCommit& staged, std::string account_id,
                        std::string device_id) {
  AddCommit add;
  add.epoch = staged.epoch;
  add.commit = crypto::base64_encode(staged.commit);
  add.welcome = crypto::base64_encode(staged.welcome);
  add.group_info = crypto::base64_encode(staged.group_info);
  add.ratchet_tree = crypto::base64_encode(staged.ratchet_tree);
  add.account_id = std::move(account_id);
  add.device_id = std::move(device_id);
  return add;
}

}  // namespace vyr::owner::detail
