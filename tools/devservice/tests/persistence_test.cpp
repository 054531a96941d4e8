// A persisting service restarted on its folder answers as before: what a client did over the API
// (signing in, follows, owned topics, messages, keys, membership, billing) is all still there.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "vyr/util/file.h"

namespace vyr::devservice {
namespace {

using nlohmann::json;

// Replays what a client does against one service; set session to act as the signed-in account,
// clear it to act anonymously.
class Client {
 public:
  // Takes the API port and the generated CA of the running service; the port belongs to this
  // start, so a new Client is made after the restart.
  explicit Client(const DevService& svc)
      : at_{.port = svc.ports().api, .ca_file = svc.ca_cert_path()} {}

  // The reply of a request, with the session when there is one.
  Result<testing::HttpReply> send(const std::string& method, const std::string& target,
                                  const std::string& body = "", testing::Headers headers = {}) {
    // http_request applies headers with set, which replaces, so a session bearer appended here
    // would override a caller's own Authorization; the test clears session before it sends the
    // device key.
    if (!session.empty()) headers.emplace_back("Authorization", "Bearer " + session);
    headers.emplace_back("Content-Type", "application/json");
    return testing::http_request(at_, method, target, headers, body);
  }
  // The JSON answer of a request that must succeed.
  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    // A null body sends nothing, not the text "null".
    auto r = send(method, target, body.is_null() ? "" : body.dump());
    // A failure is a non-fatal expectation, so the test carries on; the message gives status and
    // body, or the transport error.
    EXPECT_TRUE(r.ok() && r->status == 200)
        << method << " " << target << ": " << (r ? std::to_string(r->status) + r->body : r.error());
    // Parsing with exceptions off gives a discarded value for a non-JSON body; a failed request
    // gives null JSON.
    return r.ok() ? json::parse(r->body, nullptr, false) : json();
  }

  // Bearer token added to each send; empty means anonymous.
  std::string session;

 private:
  testing::Endpoint at_;
};

// The token of the newest link the service "mailed".
std::string newest_link(const DevService& svc) {
  // The service records links instead of mailing them; the last one is the newest, and an empty
  // list gives an empty string.
  const auto links = svc.magic_links();
  return links.empty() ? "" : links.back().token;
}

// Makes one account touch every kind of persisted state, records each read, then restarts on the
// same folder and expects identical answers.
TEST(DevServicePersistence, WhatAClientDidSurvivesARestart) {
  const std::string dir = fresh_dir("PersistenceClient");
  // One fixed 64-character public key, used for both devices.
  const std::string key(64, 'a');
  // These outlive the first service's scope so the second service can be checked against them.
  std::vector<std::string> reads;
  std::vector<std::pair<int, std::string>> before;
  std::string unused_link;
  std::string session;
  {
    // persist makes the service save its state under dir; leaving this scope destroys the service,
    // which is the restart.
    DevService svc({.data_dir = dir, .persist = true});
    ASSERT_OK(svc.start());
    Client c(svc);
    c.call("POST", "/v1/auth/magic-link", {{"email", "d@example.test"}, {"next", "/"}});
    session = c.call("POST", "/v1/auth/magic-link/consume", {{"token", newest_link(svc)}})
                  .value("session", "");
    ASSERT_FALSE(session.empty());
    c.session = session;
    // A second link is requested and never consumed, so the restart can show that pending links
    // survive.
    c.call("POST", "/v1/auth/magic-link", {{"email", "d@example.test"}, {"next", "/"}});
    unused_link = newest_link(svc);

    // Two follows, one with a local alias and one without.
    c.call("PUT", "/v1/me/subscriptions",
           {{"subscriptions",
             {{{"topic_id", "t_de0000000000000000000001"}, {"local_alias", "Demo"}},
              {{"topic_id", "t_de0000000000000000000002"}}}}});
    c.call("PUT", "/v1/me/profile", {{"display_name", "D"}});
    c.call("PUT", "/v1/me/settings", {{"dnd", true}});
    const std::string news =
        c.call("POST", "/v1/topics", {{"visibility", "public"}, {"alias", "news"}})["topic_id"];
    const std::string sealed = c.call(
        "POST", "/v1/topics",
        {{"visibility", "private"}, {"alias", "ops"}, {"crypto_mode", "e2e_mls"}})["topic_id"];
    const std::string text_id = c.call("POST", "/v1/topics/" + news + "/messages",
                                       {{"kind", "text"}, {"text", "# hi"}})["id"];
    // The explicit length keeps the leading NUL byte; send is used because call would JSON-encode
    // the body, and the headers mark it as MLS at epoch 0.
    auto mls = c.send("POST", "/v1/topics/" + sealed + "/messages", std::string("\0\x01", 2),
                      {{"X-Vyr-Body-Type", "mls"}, {"X-Vyr-Epoch", "0"}});
    ASSERT_OK(mls);
    ASSERT_EQ(mls->status, 200) << mls->body;
    const std::string mls_id = json::parse(mls->body)["id"];
    const std::string dev =
        c.call("POST", "/v1/me/devices", {{"label", "laptop"}, {"public_key", key}})["device_id"];
    c.call("POST", "/v1/topics/" + sealed + "/key-packages",
           {{"device_id", dev}, {"package", "AAAA"}});
    c.call("POST", "/v1/me/devices", {{"label", "phone"}, {"public_key", key}});
    // Adds the first device at epoch 1 with its account; the ack below confirms that same epoch.
    c.call("POST", "/v1/topics/" + sealed + "/commits",
           {{"kind", "add"},
            {"epoch", 1},
            {"commit", "AA=="},
            {"welcome", "AA=="},
            {"adds", {{{"account_id", "x"}, {"device_id", dev}}}}});
    c.call("POST", "/v1/topics/" + sealed + "/acks", {{"device_id", dev}, {"epoch", 1}});
    c.call("POST", "/v1/topics/" + sealed + "/grants", {{"ttl_sec", 60}});
    c.call("POST", "/v1/account-keys", {{"capabilities", json::array()}, {"scope", "all"}});
    // news and sealed took free slots when made; a third topic takes the last one, and a fourth
    // takes sealed's, which is then funded.
    c.call("POST", "/v1/topics", {{"visibility", "public"}, {"alias", "spare"}});
    const std::string extra =
        c.call("POST", "/v1/topics", {{"visibility", "public"}, {"alias", "extra"}})["topic_id"];
    // Moves a free slot to extra, with replace naming sealed as the topic that gives its slot up.
    c.call("POST", "/v1/billing/free-topics", {{"topic_id", extra}, {"replace", sealed}});
    c.call("POST", "/v1/topics/" + sealed + "/fund", {{"funded", true}, {"months", 2}});
    c.call("POST", "/v1/topics/" + news + "/freeze");
    c.call("PUT", "/v1/topics/" + news + "/soul", {{"description", "about"}});
    // Without a session, POST /v1/devices registers an anonymous device, whose key then serves as
    // its own bearer.
    c.session.clear();
    const std::string device_key = c.call("POST", "/v1/devices")["device_key"];
    auto pushed = c.send("PUT", "/v1/devices/me/subscriptions",
                         R"({"subscriptions":[{"topic_id":"t_de0000000000000000000001"}]})",
                         {{"Authorization", "Bearer " + device_key}});
    ASSERT_OK(pushed);
    ASSERT_EQ(pushed->status, 200) << pushed->body;

    // Each read must answer byte for byte the same after the restart; the last reads the device's
    // follows through the admin path keyed by device_key.
    reads = {"/v1/me",
             "/v1/me/subscriptions",
             "/v1/me/profile",
             "/v1/me/settings",
             "/v1/topics",
             "/v1/topics/" + news + "/messages",
             "/v1/messages/" + text_id + "/body",
             "/v1/topics/" + sealed + "/messages",
             "/v1/messages/" + mls_id + "/body",
             "/v1/topics/" + sealed + "/commits?since=0",
             "/v1/topics/" + sealed + "/members",
             "/v1/topics/" + sealed + "/key-packages",
             "/v1/topics/" + sealed + "/publish-keys",
             "/v1/topics/" + sealed + "/grants",
             "/v1/me/devices",
             "/v1/account-keys",
             "/v1/billing/balance",
             "/v1/billing/funding",
             "/admin/devices/" + device_key + "/subscriptions"};
    // Reads run as the account again, after the anonymous device calls.
    c.session = session;
    for (const auto& target : reads) {
      auto r = c.send("GET", target);
      ASSERT_OK(r);
      ASSERT_EQ(r->status, 200) << target << ": " << r->body;
      // Stored by index so each entry lines up with its target in reads.
      before.emplace_back(r->status, r->body);
    }
  }

  // Same folder with persist on: this service loads what the first one saved.
  DevService svc({.data_dir = dir, .persist = true});
  ASSERT_OK(svc.start());
  Client c(svc);
  // The pre-restart token is reused, so every read passes only if sessions survived as well.
  c.session = session;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto r = c.send("GET", reads[i]);
    ASSERT_OK(r);
    // Comparing the pair reports a change in either status or body, tagged with the target.
    EXPECT_EQ(std::make_pair(r->status, r->body), before[i]) << reads[i];
  }
  // A link mailed before the restart still signs in, once.
  c.session.clear();
  // The first consume signs in with the pending link and the second is refused, so the link still
  // works once and only once.
  for (int want : {200, 400}) {
    auto r = c.send("POST", "/v1/auth/magic-link/consume", json{{"token", unused_link}}.dump());
    ASSERT_OK(r);
    EXPECT_EQ(r->status, want) << r->body;
  }
}

// A file written while each topic kept a plan of its own ("free" for all) beside the billing
// book, which gave them no slot: billing called them unfunded while they published. Loaded now,
// they take their owner's free slots in creation order, so both agree and what published still
// does.
TEST(DevServicePersistence, TopicsOfAnOlderFileKeepPublishingAndBillingAgrees) {
  const std::string dir = fresh_dir("PersistenceOlderPlans");
  std::string session;
  std::vector<std::string> topics;
  {
    DevService svc({.data_dir = dir, .persist = true});
    ASSERT_OK(svc.start());
    Client c(svc);
    c.call("POST", "/v1/auth/magic-link", {{"email", "o@example.test"}, {"next", "/"}});
    session = c.call("POST", "/v1/auth/magic-link/consume", {{"token", newest_link(svc)}})
                  .value("session", "");
    ASSERT_FALSE(session.empty());
    c.session = session;
    // Four topics against three free slots, the count the loop below expects.
    for (const char* alias : {"one", "two", "three", "four"})
      topics.push_back(c.call("POST", "/v1/topics", {{"visibility", "public"}, {"alias", alias}})
                           .value("topic_id", ""));
  }
  // The persisted state lives in this one file.
  const std::string path = dir + "/state.json";
  auto text = read_file(path);
  ASSERT_OK(text);
  // read_file gives an empty optional for a missing file; this checks the file was written.
  ASSERT_TRUE(text->has_value());
  json older = json::parse(**text);
  // Rewrites the file to the older shape: every owned topic gets plan "free" and every billing
  // account loses its free slots.
  for (auto& [id, t] : older["owner"]["topics"].items()) t["plan"] = "free";
  for (auto& [id, b] : older["billing"]["accounts"].items()) b["free_topics"] = json::array();
  // Written back atomically, so the next start reads either the old file or the whole new one.
  ASSERT_OK(replace_file(path, older.dump(1), Durability::kAtomic));

  DevService svc({.data_dir = dir, .persist = true});
  ASSERT_OK(svc.start());
  Client c(svc);
  c.session = session;
  // Funding lists each topic with a free flag, gathered into a map by id.
  json funding = c.call("GET", "/v1/billing/funding");
  std::map<std::string, bool> free;
  for (const auto& t : funding["topics"]) free[t["topic_id"]] = t["free"];
  for (std::size_t i = 0; i < topics.size(); ++i) {
    // Slots go in creation order: topics 0 to 2 are free and publish with 200; topic 3 is unfunded
    // and gets 402.
    const bool slot = i < 3;
    EXPECT_EQ(free[topics[i]], slot) << i;
    auto r = c.send("POST", "/v1/topics/" + topics[i] + "/messages",
                    json{{"kind", "text"}, {"text", "after the upgrade"}}.dump());
    ASSERT_OK(r);
    EXPECT_EQ(r->status, slot ? 200 : 402) << i << ": " << r->body;
  }
}

}  // namespace
}  // namespace vyr::devservice
