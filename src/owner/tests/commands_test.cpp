// The owner commands against the development service: main paths, checks before the session,
// service refusals, exact answers and the requests as sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <set>

#include "vyr/account/follow_sync.h"
#include "vyr/account/pending.h"
#include "vyr/config/keychain.h"
#include "vyr/owner/membership.h"
#include "vyr/owner/owner.h"
#include "vyr/platform/credential_store.h"
#include "vyr/records/account_pending.h"
#include "vyr/records/read_marks.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"

namespace vyr::owner {
namespace {

using Json = nlohmann::json;
using devservice::LoggedRequest;

// `want` is the answer, or "~" followed by a part of the error.
void expect_answer(const Result<std::string>& r, const std::string& want) {
  // A want starting with "~" asks for a failure whose error holds the rest as a fragment; any
  // other want must equal the answer exactly.
  if (want[0] == '~') {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_NE(r.error().find(want.substr(1)), std::string::npos) << r.error();
  } else {
    ASSERT_OK(r);
    EXPECT_EQ(*r, want);
  }
}

// Each test signs in on a fresh development service, keeps its data in a scratch directory and
// uses an in-memory credential store, so key writes and removals can be checked and made to fail.
class OwnerCommands : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    auto who = service_.sign_in("owner@example.com");
    ASSERT_OK(who);
    account_ = who->account;
    AppData data;
    data.session = who->session;
    data.config.http_base = service_.api_base();
    data.data_dir = dir_.str();
    Host host;
    // Counts each call of the host's start_sync hook; tests expect 0 when a command must leave
    // sync alone and 1 when it changed what this computer follows.
    host.start_sync = [this](std::shared_ptr<AppState>, uint64_t) { ++restarts_; };
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), std::move(host));
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    // Commands reach the credential store through state_->credentials, so store_ sees every key
    // write and removal they make.
    state_->credentials = store_;
  }

  // A topic of this account made on the service directly.
  std::string owned_topic(bool is_private = false) {
    // Returns "" after recording a failure, so later requests carry an empty segment instead of
    // crashing the test.
    devservice::TopicSpec spec;
    spec.owner_account = account_;
    spec.is_private = is_private;
    auto t = service_.create_topic(spec);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->id : "";
  }

  // Signing out here is only clearing the held session text; commands treat an empty session as
  // unauthorized.
  void sign_out() { state_->lock()->session.clear(); }

  std::vector<LoggedRequest> sent() { return service_->requests(); }
  // Records a failure and returns a default request when nothing was logged, so later field checks
  // fail instead of reading past the end.
  LoggedRequest last() {
    auto all = sent();
    EXPECT_FALSE(all.empty());
    return all.empty() ? LoggedRequest{} : all.back();
  }

  // On a failed result, the failure is recorded and a null json is returned.
  static Json parse(const Result<std::string>& r) {
    EXPECT_OK(r);
    return r.ok() ? Json::parse(*r) : Json();
  }

  test::ScratchDir dir_{"owner"};
  std::string account_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::MemoryCredentialStore> store_;
  std::atomic<int> restarts_{0};
  // A road with no hooks set: commands given it answer kNoEncryptedRoad wherever an encrypted step
  // would have to run.
  EncryptedRoad no_road_;
};

TEST_F(OwnerCommands, SignedOutEveryCommandIsUnauthorizedAndSendsNothing) {
  // The topic exists so that each command is otherwise well formed and only the missing session
  // stops it.
  const std::string t = owned_topic();
  sign_out();
  service_->clear_requests();
  // Four bytes is well under AVATAR_MAX_BYTES, so the avatar command gets past its size check.
  const std::vector<uint8_t> image(4, 1);
  const std::vector<std::pair<const char*, std::function<Result<std::string>()>>> commands = {
      {"list", [&] { return owner_list_topics(*state_); }},
      {"create", [&] { return owner_create_topic(state_, "a", "public", false, no_road_); }},
      {"alias", [&] { return owner_patch_alias(*state_, t, "a"); }},
      {"crypto", [&] { return owner_set_crypto_mode(*state_, t, "none", no_road_); }},
      {"freeze", [&] { return owner_topic_action(*state_, t, "freeze"); }},
      {"delete", [&] { return owner_delete_topic(state_, t); }},
      {"keys", [&] { return owner_list_publish_keys(*state_, t); }},
      {"mint", [&] { return owner_mint_publish_key(*state_, t, no_road_); }},
      {"revoke", [&] { return owner_revoke_publish_key(*state_, t, "k"); }},
      {"grants", [&] { return owner_list_grants(*state_, t); }},
      {"mint grant", [&] { return owner_mint_grant(*state_, t); }},
      {"revoke grant", [&] { return owner_revoke_grant(*state_, t, "g"); }},
      {"listeners", [&] { return owner_list_listeners(*state_, t); }},
      {"account keys", [&] { return owner_list_account_keys(*state_); }},
      {"mint account key", [&] { return owner_mint_account_key(*state_); }},
      {"revoke account key", [&] { return owner_revoke_account_key(*state_, "k"); }},
      {"invite", [&] { return owner_invite(*state_, t, "a@b", "send"); }},
      {"soul", [&] { return owner_put_soul(*state_, t, "d", "h"); }},
      {"avatar", [&] { return owner_put_avatar(*state_, t, "image/png", image); }},
      {"delete avatar", [&] { return owner_delete_avatar(*state_, t); }},
      {"usage", [&] { return owner_get_usage(*state_); }},
      {"profile", [&] { return owner_get_profile(*state_); }},
      {"patch profile", [&] { return owner_patch_profile(*state_, "Ann"); }},
      {"stats", [&] { return message_stats(*state_, "m"); }},
      {"devices", [&] { return owner_list_devices(*state_); }},
      {"revoke device", [&] { return owner_revoke_device(*state_, "s"); }},
  };
  // Every command, whatever it reads or writes, reports exactly unauthorized.
  for (const auto& [name, run] : commands) {
    auto r = run();
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "unauthorized") << name;
  }
  // Nothing reached the service and no command restarted sync.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(OwnerCommands, ChecksThatComeBeforeTheSession) {
  sign_out();
  // One byte over the limit; the case at the limit itself passes this check.
  const std::vector<uint8_t> too_big(AVATAR_MAX_BYTES + 1, 0);
  // Each of the first cases fails a check made before the session: encryption needs the private
  // visibility, and a blank one does not count; a whitespace-only topic id is missing; an e-mail
  // needs an @ somewhere; an avatar may not exceed AVATAR_MAX_BYTES. The last three pass those
  // checks, marking where each boundary lies.
  struct Case {
    const char* name;
    std::function<Result<std::string>()> run;
    const char* error;
  } cases[] = {
      {"encrypted public",
       [&] { return owner_create_topic(state_, "a", "public", true, no_road_); },
       "an encrypted topic is private"},
      {"encrypted blank", [&] { return owner_create_topic(state_, "a", "", true, no_road_); },
       "an encrypted topic is private"},
      {"delete blank", [&] { return owner_delete_topic(state_, " \t "); }, "missing topic_id"},
      {"delete empty", [&] { return owner_delete_topic(state_, ""); }, "missing topic_id"},
      {"invite blank", [&] { return owner_invite(*state_, "t", "   ", "send"); }, "invalid_email"},
      {"invite no at", [&] { return owner_invite(*state_, "t", "me.example.com", "send"); },
       "invalid_email"},
      {"avatar too large", [&] { return owner_put_avatar(*state_, "t", "image/png", too_big); },
       "too_large"},
      // Passes the privacy check, then meets the session check.
      {"encrypted private",
       [&] { return owner_create_topic(state_, "a", " private ", true, no_road_); },
       kNoEncryptedRoad.data()},  // a literal: ends in a NUL
      {"invite at first", [&] { return owner_invite(*state_, "t", " @x ", "send"); },
       "unauthorized"},
      {"avatar at the limit",
       [&] {
         // Exactly AVATAR_MAX_BYTES is allowed, so this upload meets the session check.
         return owner_put_avatar(*state_, "t", "image/png", std::vector<uint8_t>(AVATAR_MAX_BYTES));
       },
       "unauthorized"},
  };
  // In "encrypted private" the trimmed visibility passes, and with no_road_ the missing road is
  // reported before the session is looked at, hence kNoEncryptedRoad rather than unauthorized.
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // None of these checks sends a request.
  EXPECT_TRUE(sent().empty());
}

TEST_F(OwnerCommands, CreateFollowsTheTopicHereAndListsIt) {
  // Alias and visibility are trimmed before sending, and the body lists alias before visibility.
  auto created = parse(owner_create_topic(state_, "  News ", " public ", false, no_road_));
  const std::string id = created["topic_id"];
  EXPECT_EQ(last().body, R"({"alias":"News","visibility":"public"})");
  EXPECT_EQ(created["alias"], "News");
  EXPECT_EQ(created["visibility"], "public");
  EXPECT_TRUE(created["publish_key"].get<std::string>().starts_with("vyr_pk_"));
  // A plain topic's answer has no group_key member at all.
  EXPECT_FALSE(created.contains("group_key"));
  {
    // Creating also follows the new topic here: one subscription with loudness 3, digest off, not
    // muted or hidden and no token, queued in pending_follows and made the current topic_id.
    auto data = state_->lock();
    ASSERT_EQ(data->config.subscriptions.size(), 1u);
    const Subscription& s = data->config.subscriptions[0];
    EXPECT_EQ(s.topic_id, id);
    EXPECT_EQ(s.loudness, 3);
    EXPECT_EQ(s.digest, "off");
    EXPECT_FALSE(s.muted || s.hidden || s.token.has_value());
    EXPECT_EQ(data->config.pending_follows, std::vector<std::string>{id});
    EXPECT_EQ(data->config.topic_id, id);
  }
  // The follow is already saved to config.json in the data directory when the command returns.
  auto file = read_file(dir_.str() + "/config.json");
  ASSERT_TRUE(file.ok() && file->has_value());
  EXPECT_NE((**file).find(id), std::string::npos);
  // Changing the follows restarts sync once.
  EXPECT_EQ(restarts_, 1);

  // The answer carries the key order of the record, whatever the service sent.
  auto list = owner_list_topics(*state_);
  ASSERT_OK(list);
  // The members come in the record's order, with epoch and publish_key null when the service gives
  // none.
  EXPECT_EQ(
      *list,
      std::string("[") + R"({"topic_id":")" + id +
          R"(","alias":"News","label":"","visibility":"public","plan":"free","frozen":false,)"
          R"("publish_frozen":false,"crypto_mode":"none","downgraded":false,"epoch":null,"publish_key":null})" +
          "]");
  // The list is a GET that asks for JSON and carries the held session as a bearer token.
  auto req = last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + state_->lock()->session);
}

TEST_F(OwnerCommands, CreatingAFollowedTopicAddsNoSecondSubscription) {
  // The service echoes the id as given by the admin fault, as if this computer followed it.
  service_->inject_reply_fault({.count = 1,
                                .path_prefix = "/v1/topics",
                                .status = 200,
                                .body = R"({"topic_id":" t_known ","alias":"x"})"});
  {
    // The subscription is held without spaces, while the canned reply pads the id.
    auto data = state_->lock();
    Subscription s;
    s.topic_id = "t_known";
    data->config.subscriptions.push_back(s);
  }
  auto created = parse(owner_create_topic(state_, "x", "public", false, no_road_));
  // The answer carries the id as the service sent it, spaces included.
  EXPECT_EQ(created["topic_id"], " t_known ");
  auto data = state_->lock();
  // The padded id still matches the held subscription, so it is trimmed for the comparison, and no
  // second follow or pending follow is added.
  EXPECT_EQ(data->config.subscriptions.size(), 1u);
  EXPECT_TRUE(data->config.pending_follows.empty());
  EXPECT_EQ(data->config.topic_id, "");  // already followed: left alone
  // config.json is still written and sync is still restarted once, although the follows did not
  // change.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
  data.release();
  EXPECT_EQ(restarts_, 1);
}

TEST_F(OwnerCommands, LifecycleCommandsSendTheirRequestsAndAnswerTheTopic) {
  const std::string t = owned_topic(/*is_private=*/true);
  // Each case runs one lifecycle command on a private topic and checks the one member it changes,
  // plus the method, target and body that were sent.
  struct Case {
    std::function<Result<std::string>()> run;
    const char* method;
    std::string path;
    const char* body;
    const char* key;
    Json want;
  } cases[] = {
      {[&] { return owner_patch_alias(*state_, " " + t + " ", " Renamed "); }, "PATCH",
       "/v1/topics/" + t, R"({"alias":"Renamed"})", "alias", "Renamed"},
      {[&] { return owner_topic_action(*state_, t, "freeze"); }, "POST",
       "/v1/topics/" + t + "/freeze", "", "frozen", true},
      {[&] { return owner_topic_action(*state_, t, "unfreeze"); }, "POST",
       "/v1/topics/" + t + "/unfreeze", "", "frozen", false},
      {[&] { return owner_topic_action(*state_, t, "publish-freeze"); }, "POST",
       "/v1/topics/" + t + "/publish-freeze", "", "publish_frozen", true},
      {[&] { return owner_topic_action(*state_, t, "publish-unfreeze"); }, "POST",
       "/v1/topics/" + t + "/publish-unfreeze", "", "publish_frozen", false},
      {[&] { return owner_set_crypto_mode(*state_, t, " none ", no_road_); }, "POST",
       "/v1/topics/" + t + "/crypto-mode", R"({"confirm":true,"crypto_mode":"none"})", "downgraded",
       false},
  };
  for (const auto& c : cases) {
    auto answer = parse(c.run());
    EXPECT_EQ(answer[c.key], c.want) << c.path;
    // Each answer is the whole topic record of 11 members, the same shape the topic list gives.
    EXPECT_EQ(answer.size(), 11u);
    auto req = last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, c.body) << c.path;
    // A request without a body carries no Content-Type header.
    if (std::string(c.body).empty()) {
      EXPECT_FALSE(req.header("Content-Type")) << c.path;
    }
  }
  // An empty id is sent as an empty segment; the service's answer decides.
  auto empty = owner_topic_action(*state_, "", "freeze");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "not_found");
  EXPECT_EQ(last().target, "/v1/topics//freeze");

  // Encryption switched on at the service, but this build has no group step.
  auto on = owner_set_crypto_mode(*state_, t, "e2e_mls", no_road_);
  ASSERT_FALSE(on.ok());
  // The service did switch the mode, so the error opens with "Encryption turned on. " and then
  // says why the group step could not run.
  EXPECT_EQ(on.error(), "Encryption turned on. " + std::string(kNoEncryptedRoad));
  // The road in place: its group step runs whenever the reply says e2e_mls.
  std::vector<std::string> grouped;
  EncryptedRoad road;
  // The hook gets the data directory and a topic id; its error is what the command reports after
  // the same opening.
  road.ensure_topic_group = [&](const std::string& dir, const std::string& topic) -> Status {
    grouped.push_back(topic);
    EXPECT_EQ(dir, dir_.str());
    return err("device store locked");
  };
  road.mint_group_publisher = [](const ApiContext&, const std::string&,
                                 const std::string&) -> Result<EncryptedRoad::Publisher> {
    return err("unused");
  };
  // The result is not checked; grouped ends holding only t_x, so this call ran no group step.
  auto still_on =
      owner_set_crypto_mode(*state_, t, "none", road);  // asked off, but the injected reply says on
  (void)still_on;
  // The canned reply names another topic in e2e_mls mode, whatever mode was asked for.
  service_->inject_reply_fault({.count = 1,
                                .path_prefix = "/v1/topics/",
                                .status = 200,
                                .body = R"({"topic_id":"t_x","crypto_mode":"e2e_mls"})"});
  auto again = owner_set_crypto_mode(*state_, t, "none", road);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Encryption turned on. device store locked");
  // The group step runs for the topic id in the reply, not the one asked for.
  EXPECT_EQ(grouped, std::vector<std::string>{"t_x"});
}

TEST_F(OwnerCommands, ServiceRefusalsAndBadRepliesBecomeOneLine) {
  const std::string t = owned_topic();
  // 401 and 403 are unauthorized, 501 is server too old whatever the body, a JSON error code is
  // passed on even when it is empty, and with no code the bare status number is the error; a 200
  // the reader cannot read gives the reader's own text.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;  // "" : the reader's text, checked for a fragment below
    std::string fragment;
  } cases[] = {
      {401, "", "", "unauthorized", ""},
      {403, R"({"error":"forbidden"})", "application/json", "unauthorized", ""},
      {501, R"({"error":"x"})", "application/json", "server too old", ""},
      {404, R"({"error":"not_found"})", "application/json", "not_found", ""},
      {404, "", "", "404", ""},
      {500, "<html>", "text/html", "500", ""},
      {409, R"({"error":""})", "application/json", "", ""},
      {200, "", "", "", "EOF while parsing"},
      {200, "[]", "application/json", "", "struct OwnedTopic"},
      {200, R"({"alias":"a","alias":"b"})", "application/json", "", "duplicate field `alias`"},
      {200, R"({"epoch":-1})", "application/json", "", "expected u64"},
  };
  // Each fault has count 1, so it answers this case's one request and the next case starts clean.
  for (const auto& c : cases) {
    service_->inject_reply_fault({.count = 1,
                                  .path_prefix = "/v1/topics/",
                                  .status = c.status,
                                  .body = c.body,
                                  .content_type = c.content_type});
    auto r = owner_topic_action(*state_, t, "freeze");
    ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
    if (c.fragment.empty()) {
      EXPECT_EQ(r.error(), c.want) << c.status << " " << c.body;
    } else {
      // The reader refuses a reply of the wrong shape, a repeated member and a negative epoch
      // alike.
      EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
    }
  }
  // The pass-through commands read only that the reply is JSON.
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = ""});
  // The publish-keys reply is passed through, but an empty body is still not JSON.
  auto empty = owner_list_publish_keys(*state_, t);
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("EOF while parsing"), std::string::npos) << empty.error();
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics", .status = 200, .body = "{}"});
  // A topic list reply without a topics member answers an empty list, while a topics member of the
  // wrong type is an error.
  EXPECT_EQ(*owner_list_topics(*state_), "[]");
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics", .status = 200, .body = R"({"topics":5})"});
  EXPECT_FALSE(owner_list_topics(*state_).ok());
}

TEST_F(OwnerCommands, IdsGoIntoThePathAsOneSegment) {
  // Ids are trimmed and percent-encoded into one path segment: '/' becomes %2F, a space %20, each
  // UTF-8 byte is escaped, and "." and ".." are escaped to %2E so they cannot act as dot segments;
  // an empty id leaves an empty segment.
  const std::string t = owned_topic();
  struct Case {
    std::function<Result<std::string>()> run;
    std::string target;
  } cases[] = {
      {[&] { return owner_list_publish_keys(*state_, "  " + t + " "); },
       "/v1/topics/" + t + "/publish-keys"},
      {[&] { return owner_revoke_publish_key(*state_, t, "a/b c"); },
       "/v1/topics/" + t + "/publish-keys/a%2Fb%20c"},
      {[&] { return owner_list_publish_keys(*state_, ""); }, "/v1/topics//publish-keys"},
      {[&] { return owner_revoke_grant(*state_, t, "g/1"); }, "/v1/topics/" + t + "/grants/g%2F1"},
      {[&] { return owner_list_grants(*state_, ""); }, "/v1/topics//grants"},
      {[&] { return owner_list_listeners(*state_, "t\xC3\xA9"); }, "/v1/topics/t%C3%A9/listeners"},
      {[&] { return owner_revoke_account_key(*state_, " ak_1 "); }, "/v1/account-keys/ak_1"},
      {[&] { return message_stats(*state_, " m/1 "); }, "/v1/messages/m%2F1/stats"},
      {[&] { return owner_revoke_device(*state_, ".."); }, "/v1/me/sessions/%2E%2E"},
      {[&] { return owner_delete_avatar(*state_, "."); }, "/v1/topics/%2E/avatar"},
  };
  for (const auto& c : cases) {
    // Each run must send exactly one request; its answer is ignored.
    service_->clear_requests();
    (void)c.run();
    auto all = sent();
    ASSERT_EQ(all.size(), 1u) << c.target;
    EXPECT_EQ(all[0].target, c.target);
  }
}

TEST_F(OwnerCommands, PublishKeysListMintAndRevoke_PlainRoad) {
  const std::string t = owned_topic();
  // The padded id is trimmed before use.
  auto minted = owner_mint_publish_key(*state_, " " + t + " ", no_road_);
  ASSERT_OK(minted);
  auto m = Json::parse(*minted);
  // The answer opens with topic_id, then publish_key, group_key, device_id and note; the plain
  // road leaves group_key and device_id empty.
  EXPECT_EQ(minted->substr(0, 13), R"({"topic_id":")");
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(m["note"], "topic " + t);
  EXPECT_EQ(m["group_key"], "");
  EXPECT_EQ(m["device_id"], "");
  EXPECT_NE(minted->find(R"(","group_key":"","device_id":"","note":")"), std::string::npos)
      << *minted;
  // Minting first reads the owner's topics, then posts to the topic's publish-key route with no
  // body and no Content-Type.
  auto reqs = sent();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/v1/topics");
  EXPECT_EQ(reqs.back().target, "/v1/topics/" + t + "/publish-key");
  EXPECT_EQ(reqs.back().body, "");
  EXPECT_FALSE(reqs.back().header("Content-Type"));

  auto list = parse(owner_list_publish_keys(*state_, t));
  ASSERT_EQ(list["publish_keys"].size(),
            1u);  // the service counts only this mint (creation made none)
  const std::string key_id = list["publish_keys"][0]["key_id"];
  // Revoking answers revoked true; a second revoke of the same key is the service's not_found.
  EXPECT_EQ(parse(owner_revoke_publish_key(*state_, t, key_id))["revoked"], true);
  auto again = owner_revoke_publish_key(*state_, t, key_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "not_found");

  // Case counts in the look-up; nothing is minted for a topic not owned.
  std::string upper = t;
  // Replacing the third character with 'X' gives an id the owned topics do not hold, so the
  // look-up fails and only its own request is sent.
  upper[2] = 'X';
  service_->clear_requests();
  auto none = owner_mint_publish_key(*state_, upper, no_road_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no such topic");
  EXPECT_EQ(sent().size(), 1u);
  // A reply without a key answers an empty one.
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = R"({"topic_id":"t_q"})"});
  // The prefix /v1/topics/ does not match the topic list at /v1/topics, so only the publish-key
  // post gets this reply; the missing key is answered as "", and the note still names the asked
  // topic, not t_q.
  EXPECT_EQ(*owner_mint_publish_key(*state_, t, no_road_),
            R"({"topic_id":"t_q","publish_key":"","group_key":"","device_id":"","note":"topic )" +
                t + R"("})");
}

TEST_F(OwnerCommands, EncryptedRoadOfTheMint) {
  const std::string t = owned_topic(true);
  // The immediately invoked lambda builds a road whose group step succeeds, so the switch to
  // e2e_mls goes through.
  ASSERT_OK(owner_set_crypto_mode(*state_, t, "e2e_mls", [] {
    EncryptedRoad r;
    r.ensure_topic_group = [](const std::string&, const std::string&) -> Status {
      return ok_status();
    };
    r.mint_group_publisher = [](const ApiContext&, const std::string&,
                                const std::string&) -> Result<EncryptedRoad::Publisher> {
      return err("unused");
    };
    return r;
  }()));
  // Once the topic is encrypted, minting without a road is refused with kNoEncryptedRoad.
  auto refused = owner_mint_publish_key(*state_, t, no_road_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNoEncryptedRoad);

  EncryptedRoad road;
  road.ensure_topic_group = [](const std::string&, const std::string&) -> Status {
    return ok_status();
  };
  road.mint_group_publisher = [](const ApiContext&, const std::string& topic,
                                 const std::string&) -> Result<EncryptedRoad::Publisher> {
    // The publisher hook supplies the group key and device id that the answer carries.
    return EncryptedRoad::Publisher{"GK" + topic, "dev_1"};
  };
  const std::string note =
      "Device dev_1 holds this key. Revoke that device to stop it reading later messages. The "
      "server does not "
      "see the group key. Import the group key with vyr-cli mls import.";
  auto ok = parse(owner_mint_publish_key(*state_, t, road));
  EXPECT_EQ(ok["group_key"], "GK" + t);
  EXPECT_EQ(ok["device_id"], "dev_1");
  EXPECT_EQ(ok["note"], note);
  EXPECT_TRUE(ok["publish_key"].get<std::string>().starts_with("vyr_pk_"));

  // On the encrypted road a failed key request still answers success: publish_key is empty, the
  // group key is kept, and the note is prefixed with the service's error code in parentheses.
  service_->inject_reply_fault({.count = 1,
                                .path_prefix = "/v1/topics/" + t + "/publish-key",
                                .status = 500,
                                .body = R"({"error":"quota"})"});
  auto partial = parse(owner_mint_publish_key(*state_, t, road));
  EXPECT_EQ(partial["topic_id"], t);
  EXPECT_EQ(partial["publish_key"], "");
  EXPECT_EQ(partial["group_key"], "GK" + t);
  EXPECT_EQ(partial["note"],
            "The publisher joined, but a new publish key was not created (quota). " + note);
}

TEST_F(OwnerCommands, MintedSecretsAreAnsweredOnceAndNeverLogged) {
  const std::string t = owned_topic(true);
  // Captures log lines from here on, so the secret checks below see everything the mints and the
  // invite wrote.
  test::LogCapture log;
  auto grant = owner_mint_grant(*state_, t);
  ASSERT_OK(grant);
  // A grant is asked for with ttl_sec 0 in a JSON body.
  EXPECT_EQ(last().body, R"({"ttl_sec":0})");
  EXPECT_EQ(last().header("Content-Type"), "application/json");
  auto g = Json::parse(*grant);
  EXPECT_TRUE(grant->starts_with(R"({"token":")")) << *grant;
  // The grant answer opens with its token, then a null publish_key and key_id before grant_id,
  // with further members such as topic_id after it.
  EXPECT_NE(grant->find(R"(","publish_key":null,"key_id":null,"grant_id":")"), std::string::npos)
      << *grant;
  EXPECT_NE(grant->find(R"("topic_id":")"), std::string::npos);  // further keys after grant_id

  auto key = owner_mint_account_key(*state_);
  ASSERT_OK(key);
  // An account key is asked for with the publish and read capabilities over scope "*".
  EXPECT_EQ(last().body, R"({"capabilities":["publish","read"],"scope":"*"})");
  auto k = Json::parse(*key);
  // The padded address is accepted, and the listen role yields a listen_key.
  auto invite = parse(owner_invite(*state_, t, " friend@example.com ", "listen"));

  // None of the three secrets, the grant token, the account key token or the listen key, appears
  // in any captured log line.
  for (const std::string& secret : {g["token"].get<std::string>(), k["token"].get<std::string>(),
                                    invite["listen_key"].get<std::string>()}) {
    EXPECT_FALSE(secret.empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  auto grants = parse(owner_list_grants(*state_, t));
  // After the grant mint and the listen invite the service lists two grants and counts two
  // listeners.
  EXPECT_EQ(grants["grants"].size(), 2u);
  EXPECT_EQ(parse(owner_list_listeners(*state_, t))["total"], 2);
  EXPECT_EQ(parse(owner_revoke_grant(*state_, t, g["grant_id"].get<std::string>()))["revoked"],
            true);
  auto keys = parse(owner_list_account_keys(*state_));
  ASSERT_EQ(keys["account_keys"].size(), 1u);
  EXPECT_EQ(keys["account_keys"][0]["key_id"], k["key_id"]);
  EXPECT_EQ(parse(owner_revoke_account_key(*state_, k["key_id"].get<std::string>()))["revoked"],
            true);

  // A mint reply the reader refuses shows nothing of the secret.
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/account-keys", .status = 200, .body = R"({"token":7})"});
  // A token of the wrong type fails in the reader, whose text names the expected type.
  auto bad = owner_mint_account_key(*state_);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("expected a string"), std::string::npos) << bad.error();
}

TEST_F(OwnerCommands, InviteSendsTheBodyInKeyOrderAndAnswersTheRecord) {
  const std::string t = owned_topic(true);
  // Only a role that trims to exactly "send" is sent as send; "Send" and "" become listen, and the
  // answer then carries a listen_key instead of a publish_key.
  struct Case {
    const char* role;
    const char* sent_role;
    const char* secret_key;
  } cases[] = {{" send ", "send", "publish_key"},
               {"Send", "listen", "listen_key"},
               {"", "listen", "listen_key"}};
  for (const auto& c : cases) {
    auto answer = owner_invite(*state_, t, "  a@b ", c.role);
    ASSERT_OK(answer);
    // The body lists email, next and role in that order, with the e-mail trimmed and next fixed at
    // /inbox.
    EXPECT_EQ(last().body,
              std::string(R"({"email":"a@b","next":"/inbox","role":")") + c.sent_role + R"("})");
    auto j = Json::parse(*answer);
    // The answer always has nine members, topic_id first and sent last.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_TRUE(j[c.secret_key].is_string()) << *answer;
    EXPECT_TRUE(answer->starts_with(R"({"topic_id":")" + t + R"(","email":"a@b","role":")"))
        << *answer;
    EXPECT_TRUE(answer->ends_with(R"("sent":false})")) << *answer;
  }
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = R"({"sent":true,"x":1})"});
  // Missing members take their defaults, empty texts and null keys, and the unknown x is dropped.
  EXPECT_EQ(
      *owner_invite(*state_, t, "a@b", "send"),
      R"({"topic_id":"","email":"","role":"","next":"","listen_key":null,"grant_id":null,"publish_key":null,"key_id":null,"sent":true})");
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = R"({"email":null})"});
  // A null e-mail is a type error, not a default.
  EXPECT_FALSE(owner_invite(*state_, t, "a@b", "send").ok());
}

TEST_F(OwnerCommands, SoulAndAvatar) {
  const std::string t = owned_topic();
  // Description and homepage are sent untrimmed, spaces kept.
  auto soul = parse(owner_put_soul(*state_, t, "  about  ", " https://x.example "));
  EXPECT_EQ(last().body, R"({"description":"  about  ","homepage":" https://x.example "})");
  EXPECT_EQ(soul["description"], "  about  ");

  // A type is kept only when it starts with "image/" exactly; anything else, a different case or a
  // leading space included, is sent as image/png, while "image/" alone is kept.
  struct Case {
    std::string given, sent;
  } types[] = {{"image/webp", "image/webp"}, {"text/plain", "image/png"}, {"", "image/png"},
               {"Image/png", "image/png"},   {" image/gif", "image/png"}, {"image/", "image/"}};
  for (const auto& c : types) {
    (void)owner_put_avatar(*state_, t, c.given, {1, 2, 3});
    auto req = last();
    EXPECT_EQ(req.header("Content-Type"), c.sent) << c.given;
    // The avatar upload sends no Accept header, and the body is the bytes unchanged.
    EXPECT_FALSE(req.header("Accept")) << c.given;
    EXPECT_EQ(req.body, std::string("\x01\x02\x03", 3));
  }
  auto full =
      parse(owner_put_avatar(*state_, t, "image/png", std::vector<uint8_t>(AVATAR_MAX_BYTES, 7)));
  // An upload at the limit answers AVATAR_MAX_BYTES as its size, and an empty upload answers 0.
  EXPECT_EQ(full["bytes"], AVATAR_MAX_BYTES);
  EXPECT_EQ(parse(owner_put_avatar(*state_, t, "image/png", {}))["bytes"], 0);

  // A header value from the page never carries a line break or other control byte.
  service_->clear_requests();
  // Each value holds a control byte: CR with LF, a lone LF, NUL, DEL or tab; the NUL string is
  // built with its length of 10 so the NUL stays in.
  for (const std::string& bad :
       {std::string("image/png\r\nX-Evil: 1"), std::string("image/png\n"),
        std::string("image/\0png", 10), std::string("image/\x7f"), std::string("image/\t")}) {
    auto r = owner_put_avatar(*state_, t, bad, {1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid content type");
  }
  // These types are refused before any request is sent.
  EXPECT_TRUE(sent().empty());

  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = ""});
  // An empty reply to the upload cannot be read.
  auto empty = owner_put_avatar(*state_, t, "image/png", {1});
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("EOF while parsing"), std::string::npos);
  service_->inject_reply_fault({.count = 1,
                                .path_prefix = "/v1/topics/",
                                .status = 413,
                                .body = R"({"error":"too_large"})"});
  // A 413 passes on the service's code as the error.
  EXPECT_EQ(owner_put_avatar(*state_, t, "image/png", {1}).error(), "too_large");
  ASSERT_OK(owner_put_avatar(*state_, t, "image/png", {9}));
  // Deleting the avatar answers removed true.
  EXPECT_EQ(parse(owner_delete_avatar(*state_, t))["removed"], true);
}

TEST_F(OwnerCommands, UsageAndDeliveryStats) {
  const std::string t = owned_topic();
  devservice::PublishSpec p;
  p.topic_id = t;
  p.title = "hello";
  p.body = "12345";
  // The five-byte body counts as five stored bytes and one envelope in the usage meter.
  auto published = service_->publish(p);
  ASSERT_OK(published);

  auto usage = owner_get_usage(*state_);
  ASSERT_OK(usage);
  // The usage answer starts with plan, then period.
  EXPECT_TRUE(usage->starts_with(R"({"plan":"free","period":")")) << *usage;
  auto u = Json::parse(*usage);
  EXPECT_EQ(u["used"]["envelopes"], 1);
  EXPECT_EQ(u["used"]["stored_bytes"], 5);

  // The padded message id is trimmed; the stats answer lists its members in this fixed order,
  // every counter 0 here.
  auto stats = message_stats(*state_, " " + published->id + " ");
  ASSERT_OK(stats);
  EXPECT_EQ(
      *stats,
      R"({"id":")" + published->id + R"(","topic_id":")" + t +
          R"(","delivered":0,"fanout_attempted":0,"fanout_gone":0,"opens":0,"unique_opens":0})");
  // An unknown message id gives the service's not_found.
  auto missing = message_stats(*state_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "not_found");
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/me/usage", .status = 200, .body = R"({"plan":null})"});
  // A null plan is an error, not the empty default.
  EXPECT_FALSE(owner_get_usage(*state_).ok());
}

// Every reply is read against its type: a well-formed reply of another shape is the reader's
// error, never an empty success.
TEST_F(OwnerCommands, RepliesOfTheWrongTypeAreErrorsNotEmptySuccesses) {
  const std::string t = owned_topic();
  struct Case {
    const char* name;
    std::string path;
    std::function<Result<std::string>()> run;
    const char* reply;
    const char* want;  // the answer, or "~" + a part of the error
  };
  // The last case reads a well-formed reply and answers the record's members in order, topic_id
  // then grants, and within a row grant_id, prefix, created_at, label, followed by unknown members
  // such as more.
  const Case cases[] = {
      {"profile with a numeric name", "/v1/me/profile", [&] { return owner_get_profile(*state_); },
       R"({"account_id":"a","display_name":5})", "~invalid type"},
      {"members as object", "/v1/topics/t/members", [&] { return owner_mls_members(*state_, "t"); },
       R"({"members":{}})", "~invalid type"},
      {"members missing", "/v1/topics/t/members", [&] { return owner_mls_members(*state_, "t"); },
       "{}", "~missing field `members`"},
      {"member with a numeric account", "/v1/topics/t/members",
       [&] { return owner_mls_members(*state_, "t"); },
       R"({"members":[{"account_id":5,"devices":[]}]})", "~invalid type"},
      {"members as array", "/v1/topics/t/members", [&] { return owner_mls_members(*state_, "t"); },
       "[]", "~invalid type"},
      {"pending of nulls", "/v1/topics/t/key-packages",
       [&] { return owner_mls_pending(*state_, "t"); }, R"({"key_packages":null})",
       "~invalid type: null"},
      {"pending row not an object", "/v1/topics/t/key-packages",
       [&] { return owner_mls_pending(*state_, "t"); }, R"({"key_packages":[7]})", "~invalid type"},
      {"pending row without package", "/v1/topics/t/key-packages",
       [&] { return owner_mls_pending(*state_, "t"); },
       R"({"key_packages":[{"device_id":"d","account_id":"a"}]})", "~missing field `package`"},
      {"grants as object", "/v1/topics/" + t + "/grants",
       [&] { return owner_list_grants(*state_, t); }, R"({"topic_id":"t","grants":{}})",
       "~invalid type"},
      {"grants missing", "/v1/topics/" + t + "/grants",
       [&] { return owner_list_grants(*state_, t); }, R"({"topic_id":"t"})",
       "~missing field `grants`"},
      {"grant with a numeric id", "/v1/topics/" + t + "/grants",
       [&] { return owner_list_grants(*state_, t); },
       R"({"grants":[{"grant_id":5,"prefix":"p","created_at":"c"}]})", "~invalid type"},
      {"grants well formed, extra members carried", "/v1/topics/" + t + "/grants",
       [&] { return owner_list_grants(*state_, t); },
       R"({"grants":[{"label":"x","grant_id":"g","prefix":"p","created_at":"c"}],"more":true,)"
       R"("topic_id":"t"})",
       R"({"topic_id":"t","grants":[{"grant_id":"g","prefix":"p","created_at":"c","label":"x"}],)"
       R"("more":true})"},
  };
  // Faults are cleared between cases, and each installed fault answers one request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    service_->inject_reply_fault(
        {.count = 1, .path_prefix = c.path, .status = 200, .body = c.reply});
    auto r = c.run();
    expect_answer(r, c.want);
  }
}

// The usage meter and the profile give every member a default: a reply that lacks one, or that
// holds null where null is allowed, is answered with the default; a member of another JSON type
// is still the reader's error.
TEST_F(OwnerCommands, UsageAndProfileMembersTakeTheirDefaults) {
  struct Case {
    const char* name;
    bool usage;  // else the profile
    const char* reply;
    const char* want;  // the answer, or "~" + a part of the error
  };
  // Missing texts default to "" and missing limits or used to null; limits and used are carried as
  // any JSON value, and a profile nested under another member is not unwrapped, so its four texts
  // stay empty.
  const Case cases[] = {
      {"usage empty", true, "{}", R"({"plan":"","period":"","limits":null,"used":null})"},
      {"usage without counters", true, R"({"plan":"free","period":"2026-12"})",
       R"({"plan":"free","period":"2026-12","limits":null,"used":null})"},
      {"usage of null counters", true,
       R"({"plan":"free","period":"2026-12","limits":null,"used":null})",
       R"({"plan":"free","period":"2026-12","limits":null,"used":null})"},
      {"usage counters of any type", true, R"({"limits":3,"used":[1,2]})",
       R"({"plan":"","period":"","limits":3,"used":[1,2]})"},
      {"usage plan null", true, R"({"plan":null})", "~invalid type: null"},
      {"usage period a number", true, R"({"period":5})", "~invalid type"},
      {"usage not an object", true, R"("free")", "~struct UsageMeter"},
      {"profile empty", false, "{}",
       R"({"account_id":"","primary_email":"","display_name":"","avatar_url":""})"},
      {"profile without account", false, R"({"primary_email":"b@x.test","display_name":"Bea"})",
       R"({"account_id":"","primary_email":"b@x.test","display_name":"Bea","avatar_url":""})"},
      {"profile of unknown members only", false, R"({"profile":{"account_id":"a"}})",
       R"({"account_id":"","primary_email":"","display_name":"","avatar_url":""})"},
      {"profile account null", false, R"({"account_id":null})", "~invalid type: null"},
      {"profile account a number", false, R"({"account_id":7})", "~invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clear_faults();
    service_->inject_reply_fault({.count = 1,
                                  .path_prefix = c.usage ? "/v1/me/usage" : "/v1/me/profile",
                                  .status = 200,
                                  .body = c.reply});
    auto r = c.usage ? owner_get_usage(*state_) : owner_get_profile(*state_);
    expect_answer(r, c.want);
  }
}

TEST_F(OwnerCommands, AccountProfileReadAndRename) {
  {
    // The held values differ from the service's, to show which commands overwrite them.
    auto data = state_->lock();
    data->account_email = "kept@example.com";
    data->display_name = "Old";
  }
  auto got = owner_get_profile(*state_);
  ASSERT_OK(got);
  // The profile comes from the service: its e-mail is the sign-in address and its display name
  // empty.
  EXPECT_EQ(*got,
            R"({"account_id":")" + account_ +
                R"(","primary_email":"owner@example.com","display_name":"","avatar_url":""})");
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().path, "/v1/me/profile");
  EXPECT_EQ(state_->lock()->display_name, "Old");  // reading changes nothing here

  // The name is trimmed of spaces and tabs before sending.
  auto renamed = owner_patch_profile(*state_, " \t Ann Lee  ");
  ASSERT_OK(renamed);
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().body, R"({"display_name":"Ann Lee"})");
  EXPECT_EQ(last().header("Content-Type"), "application/json");
  EXPECT_EQ(*renamed, R"({"account_id":")" + account_ +
                          R"(","primary_email":"owner@example.com","display_name":"Ann Lee",)"
                          R"("avatar_url":""})");
  // A later read gives the same record.
  EXPECT_EQ(*owner_get_profile(*state_), *renamed);
  {
    // A successful rename stores the reply's name and e-mail as the held ones.
    auto data = state_->lock();
    EXPECT_EQ(data->display_name, "Ann Lee");
    EXPECT_EQ(data->account_email, "owner@example.com");
  }

  // An empty e-mail in the reply keeps the one held; an empty name clears the held one.
  service_->inject_reply_fault({.count = 1,
                                .path_prefix = "/v1/me/profile",
                                .status = 200,
                                .body = R"({"account_id":"a1","avatar_url":"https://a/x.png",)"
                                        R"("primary_email":""})"});
  // A blank name trims to "" and is still sent.
  auto blank = owner_patch_profile(*state_, "   ");
  ASSERT_OK(blank);
  EXPECT_EQ(last().body, R"({"display_name":""})");
  // The answer is the reply as read, empty e-mail included; only the held texts follow the
  // keep-or-clear rule.
  EXPECT_EQ(
      *blank,
      R"({"account_id":"a1","primary_email":"","display_name":"","avatar_url":"https://a/x.png"})");
  {
    auto data = state_->lock();
    EXPECT_EQ(data->display_name, "");
    EXPECT_EQ(data->account_email, "owner@example.com");
  }

  // A failed change leaves the held texts as they were.
  state_->lock()->display_name = "Held";
  // Each failure is checked for both the read and the rename, each with a one-request fault; the
  // held name must still be Held afterwards.
  struct Case {
    int status;
    const char* body;
    const char* want;  // the whole error, or a fragment of the reader's text
  } cases[] = {
      {401, "", "unauthorized"},
      {501, "", "server too old"},
      {400, R"({"error":"name_too_long"})", "name_too_long"},
      {500, "", "500"},
      {200, R"({"display_name":null})", "invalid type: null, expected a string"},
      {200, "[]", "struct Profile"},
  };
  for (const auto& c : cases) {
    for (bool patch : {false, true}) {
      service_->inject_reply_fault(
          {.count = 1, .path_prefix = "/v1/me/profile", .status = c.status, .body = c.body});
      auto r = patch ? owner_patch_profile(*state_, "New") : owner_get_profile(*state_);
      ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
      EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(state_->lock()->display_name, "Held");
}

TEST_F(OwnerCommands, SessionsViewAndSignOut) {
  // Another session of this account, described as a browser.
  auto other = service_.create_session(account_);
  ASSERT_OK(other);
  devservice::SessionDescription web;
  web.client = "web";
  web.label = "Firefox";
  // A user agent of 75 characters, longer than the view keeps.
  web.user_agent = std::string(75, 'u');
  ASSERT_OK(service_->describe_session(*other, web));

  // The view answers a loaded state, with the current session as the first row.
  auto view = parse(owner_list_devices(*state_));
  ASSERT_EQ(view["state"], "loaded");
  ASSERT_EQ(view["rows"].size(), 2u);
  EXPECT_EQ(view["rows"][0]["current"], true);
  EXPECT_EQ(view["rows"][1]["title"], "Firefox");
  // The view cuts the user agent to its first 60 characters.
  EXPECT_EQ(view["rows"][1]["user_agent"], std::string(60, 'u'));
  EXPECT_EQ(view["confirm_body"], "It will need to sign in again.");

  const std::string id = view["rows"][1]["id"];
  // Revoking trims the id and answers the JSON null.
  EXPECT_EQ(*owner_revoke_device(*state_, " " + id + " "), "null");
  EXPECT_EQ(*owner_revoke_device(*state_, id), "null");  // gone already: signed out
  EXPECT_EQ(parse(owner_list_devices(*state_))["rows"].size(), 1u);

  // Listing answers a state instead of an error: 501, and 404 with or without not_found, mean
  // unsupported; other failures are failed, with the error text as message.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {501, "", R"({"state":"unsupported"})"},
      {404, "", R"({"state":"unsupported"})"},
      {404, R"({"error":"not_found"})", R"({"state":"unsupported"})"},
      {401, "", R"({"state":"failed","message":"unauthorized"})"},
      {500, R"({"error":"boom"})", R"({"state":"failed","message":"boom"})"},
  };
  for (const auto& c : cases) {
    service_->inject_reply_fault(
        {.count = 1, .path_prefix = "/v1/me/sessions", .status = c.status, .body = c.body});
    EXPECT_EQ(*owner_list_devices(*state_), c.want) << c.status;
  }
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/me/sessions", .status = 200, .body = "{}"});
  // A reply missing sessions is a failed state carrying the reader's text.
  EXPECT_TRUE(Json::parse(*owner_list_devices(*state_))["message"].get<std::string>().find(
                  "missing field `sessions`") != std::string::npos);
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/me/sessions", .status = 500, .body = R"({"error":"boom"})"});
  // Revoking, unlike listing, returns a failure as an error.
  EXPECT_EQ(owner_revoke_device(*state_, "x").error(), "boom");
}

// Adds a setup in which this computer holds local data for two topics, to check what deleting one
// of them removes.
class OwnerDeletion : public OwnerCommands {
 protected:
  // This computer follows the topic and another one, with envelopes, read marks and a digest
  // batch of each, and the topic's token in the credential store.
  void follow_two(const std::string& t, const std::string& other) {
    // For each topic: a subscription, an envelope with id e_<topic> recorded as known and as read,
    // and an empty digest batch.
    auto data = state_->lock();
    for (const auto& id : {t, other}) {
      Subscription s;
      s.topic_id = id;
      data->config.subscriptions.push_back(s);
      Envelope e;
      e.id = "e_" + id;
      e.topic_id = id;
      data->envelopes.push_back(e);
      data->envelope_ids.insert(e.id);
      data->read_ids.insert(e.id);
      data->digest[id] = Pending{};
    }
    data->config.topic_id = t;
    // The pending lists name both topics in different orders, so removal from each is checked
    // independently of position.
    data->config.pending_follows = {t, other};
    data->config.pending_prefs = {other, t};
    data->token = "vyr_sk_" + std::string(24, 'a');
    // The held token is also written to the store under t's entry.
    ASSERT_TRUE(keychain_set(*store_, topic_entry(t), data->token));
  }
};

TEST_F(OwnerDeletion, RepeatsWhileRowsRemainThenForgetsTheTopicHere) {
  const std::string t = owned_topic(), other = owned_topic();
  follow_two(t, other);
  // Two rounds with rows left make the service answer remaining twice, so the deletion sends three
  // requests in all.
  ASSERT_OK(service_->set_delete_rounds(t, 2));
  service_->clear_requests();
  auto answer = parse(owner_delete_topic(state_, " " + t + " "));
  EXPECT_EQ(sent().size(), 3u);
  // Each request is a DELETE with confirm=true.
  EXPECT_EQ(last().target, "/v1/topics/" + t + "?confirm=true");
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_EQ(answer["remaining"], false);
  EXPECT_EQ(answer["rows"], 3);
  EXPECT_EQ(answer.size(), 8u);

  auto data = state_->lock();
  // Locally the deleted topic is dropped everywhere: subscription, pending follow and prefs, token
  // and stored key, envelopes, read marks and digest batch; the current topic moves to the one
  // left.
  ASSERT_EQ(data->config.subscriptions.size(), 1u);
  EXPECT_EQ(data->config.subscriptions[0].topic_id, other);
  EXPECT_EQ(data->config.topic_id, other);
  EXPECT_EQ(data->config.pending_follows, std::vector<std::string>{other});
  EXPECT_EQ(data->config.pending_prefs, std::vector<std::string>{other});
  EXPECT_EQ(data->token, "");  // only the deleted topic held it
  EXPECT_FALSE(keychain_get(*store_, topic_entry(t)));
  ASSERT_EQ(data->envelopes.size(), 1u);
  EXPECT_EQ(data->envelopes[0].topic_id, other);
  EXPECT_EQ(data->read_ids.count("e_" + t), 0u);
  EXPECT_EQ(data->digest.count(t), 0u);
  data.release();
  flush_store_files();  // envelopes.json is written behind, a burst at a time
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "envelopes.json"));
  // Sync restarts once for the changed follows.
  EXPECT_EQ(restarts_, 1);

  // Deleted before: the same clean-up, which now changes nothing.
  auto again = parse(owner_delete_topic(state_, t));
  EXPECT_EQ(again["already_deleted"], true);
  // The second run leaves the local data as it was.
  EXPECT_EQ(state_->lock()->config.subscriptions.size(), 1u);
}

TEST_F(OwnerDeletion, StopsAfterAHundredRequests) {
  const std::string t = owned_topic();
  ASSERT_OK(service_->set_delete_rounds(t, 1000));
  service_->clear_requests();
  auto answer = parse(owner_delete_topic(state_, t));
  // With rows still left after MAX_DELETE_REQUESTS requests the command stops, answers remaining
  // true, and still does the local clean-up and restart.
  EXPECT_EQ(sent().size(), static_cast<size_t>(MAX_DELETE_REQUESTS));
  EXPECT_EQ(answer["remaining"], true);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(OwnerDeletion, AFailedRepeatChangesNothingHere) {
  const std::string t = owned_topic(), other = owned_topic();
  follow_two(t, other);
  ASSERT_OK(service_->set_delete_rounds(t, 5));
  // The first request is answered, the second fails.
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 200, .body = R"({"remaining":true})"});
  service_->inject_reply_fault(
      {.count = 1, .path_prefix = "/v1/topics/", .status = 503, .body = R"({"error":"busy"})"});
  auto r = owner_delete_topic(state_, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "busy");
  // When a request fails, nothing local is removed and sync is not restarted.
  auto data = state_->lock();
  EXPECT_EQ(data->config.subscriptions.size(), 2u);
  EXPECT_TRUE(keychain_get(*store_, topic_entry(t)));
  EXPECT_EQ(data->envelopes.size(), 2u);
  data.release();
  EXPECT_EQ(restarts_, 0);
}

TEST_F(OwnerDeletion, ATopicNotFollowedStillLosesItsStoredToken) {
  const std::string t = owned_topic();
  ASSERT_TRUE(keychain_set(*store_, topic_entry(t), "vyr_sk_" + std::string(24, 'b')));
  // The stored key is removed even though no subscription named the topic.
  ASSERT_OK(owner_delete_topic(state_, t));
  EXPECT_FALSE(keychain_get(*store_, topic_entry(t)));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));
  EXPECT_EQ(restarts_, 1);
}

// The topic is deleted, but a locked keyring keeps its key: the deletion goes through here too,
// and the log names the topic whose key stays on this computer.
TEST_F(OwnerDeletion, AKeyTheKeyringKeepsIsLoggedWithItsTopic) {
  const std::string t = owned_topic(), other = owned_topic();
  follow_two(t, other);
  // Only removals from the store fail, with the unreachable error.
  store_->fail(platform::MemoryCredentialStore::Op::kRemove,
               platform::credential_unreachable("a keyring is locked"));
  test::LogCapture log;
  // The deletion still succeeds, and the warning names the topic and the store's error text.
  ASSERT_OK(owner_delete_topic(state_, t));
  EXPECT_TRUE(log.has("WARN key of topic " + t +
                      " stays in the credential store: Couldn't access platform secure storage: a "
                      "keyring is locked"));
  auto data = state_->lock();
  ASSERT_EQ(data->config.subscriptions.size(), 1u);
  EXPECT_EQ(data->config.subscriptions[0].topic_id, other);
  data.release();
  // Once the store is healed, reading shows the key was left in it.
  store_->heal();
  EXPECT_TRUE(keychain_get(*store_, topic_entry(t))) << "the keyring kept it";
  EXPECT_EQ(restarts_, 1);
}

// The topic's follow waited for an account (the start-up's follow of an owned topic, or a save,
// whose push the account refused): the deletion ends it for whichever account it waited for, since
// the topic is gone for all of them, and then drops the key; no later sync of that account sends
// the topic or follows it here again. Another topic's waiting follow stays.
TEST_F(OwnerDeletion, EndsTheTopicsWaitingFollowsForEveryAccountAndThenItsKey) {
  struct Case {
    const char* name;
    bool for_owner;  // else for another account
    bool keyed;      // followed with the topic's key, which the credential store holds
  };
  const Case cases[] = {{"waits for the owner", true, false},
                        {"waits for the owner, keyed", true, true},
                        {"waits for another account", false, false},
                        {"waits for another account, keyed", false, true}};
  int n = 0;
  // Each case uses a new second account and fresh topics, so earlier cases leave nothing that
  // could match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = service_.sign_in("other" + std::to_string(++n) + "@example.com");
    ASSERT_OK(other);
    auto topic = service_.create_topic({.is_private = true, .owner_account = account_});
    // q is not owned by this account; its waiting follow must survive the deletion.
    auto kept = service_.create_topic({});
    ASSERT_OK(topic);
    ASSERT_OK(kept);
    const std::string t = topic->id, q = kept->id;
    const std::string owner_session = state_->lock()->session;
    // The waiting follows are tagged with this session: the owner's own, or the other account's.
    const std::string session = c.for_owner ? owner_session : other->session;
    {
      auto data = state_->lock();
      // The deletion itself always runs as the owner, and the previous case's subscriptions are
      // replaced.
      data->session = owner_session;
      data->config.subscriptions.clear();
      for (const auto& id : {t, q}) {
        Subscription s;
        s.topic_id = id;
        data->config.subscriptions.push_back(s);
      }
      // An empty account_id marks the owner's case; the follows wait under the tag of `session`.
      data->account_pending = {{.account_id = c.for_owner ? "" : other->account,
                                .session = account::session_tag(session),
                                .follows = {PendingFollow{.topic_id = t, .keyed = c.keyed},
                                            PendingFollow{.topic_id = q}}}};
      // Also saved to the data directory, so the saved file is checked after the deletion too.
      ASSERT_OK(save_account_pending(data->data_dir, data->account_pending));
    }
    if (c.keyed) {
      // In keyed cases the store holds t's key, which must go once no follow of t waits.
      ASSERT_TRUE(keychain_set(*store_, topic_entry(t), topic->token));
    }

    ASSERT_OK(owner_delete_topic(state_, t));

    auto waiting = [&](const std::vector<AccountPending>& pending) {
      std::vector<std::string> ids;
      for (const auto& p : pending)
        for (const auto& f : p.follows) ids.push_back(f.topic_id);
      return ids;
    };
    // Only q still waits, both in memory and in the saved file.
    EXPECT_EQ(waiting(state_->lock()->account_pending), std::vector<std::string>{q});
    EXPECT_EQ(waiting(load_account_pending(dir_.str())), std::vector<std::string>{q});
    EXPECT_FALSE(keychain_get(*store_, topic_entry(t))) << "no follow of the topic waits";

    // The account the follow waited for syncs: the other topic is sent, the deleted one is not.
    {
      auto data = state_->lock();
      // The later sync runs as the account the follows waited for.
      data->session = session;
    }
    service_->clear_requests();
    ASSERT_OK(account::account_follow_sync(state_));
    size_t puts = 0, naming = 0;
    for (const auto& r : sent()) {
      if (r.method != "PUT" || r.path != "/v1/me/subscriptions") continue;
      ++puts;
      naming += r.body.find(t) != std::string::npos;
    }
    // The sync puts the follows exactly once, and the deleted topic is absent from that body.
    EXPECT_EQ(puts, 1u);
    EXPECT_EQ(naming, 0u) << "the deleted topic is never sent";
    auto data = state_->lock();
    std::set<std::string> followed;
    for (const auto& s : data->config.subscriptions) followed.insert(s.topic_id);
    EXPECT_EQ(followed.count(t), 0u) << "nor followed here again";
    EXPECT_EQ(followed.count(q), 1u);
    // The owner's session is put back for the next case.
    data->session = owner_session;
  }
}

}  // namespace
}  // namespace vyr::owner
