// A topic's standing on its owner's billing: what the billing routes answer (free slots, funding,
// balance), the plan of the topic list and whether publishing is taken all come from one
// record, so the demo never shows a topic "Not funded" that publishes all the same.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"

namespace vyr::devservice {
namespace {

using nlohmann::json;

// Each test makes its own account, named after the test, because the service is shared by the
// whole suite: topics made by other tests of the suite then sit on other owners' billing and use
// none of this owner's slots.
class DevServiceBillingTest : public ServiceTest {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto acc = svc().create_account(std::string(info->name()) + "@example.test");
    ASSERT_OK(acc);
    account_ = *acc;
    auto s = svc().create_session(account_);
    ASSERT_OK(s);
    session_ = *s;
  }

  // Sends a request as this test's owner unless `bearer` names another token. A null body is sent
  // as an empty body rather than the JSON text "null".
  Result<testing::HttpReply> call(const std::string& method, const std::string& target,
                                  const json& body = nullptr, const std::string& bearer = "") {
    return testing::http_request(
        api(), method, target,
        {{"Authorization", "Bearer " + (bearer.empty() ? session_ : bearer)},
         {"Content-Type", "application/json"}},
        body.is_null() ? "" : body.dump());
  }
  // The JSON answer of a request that must succeed.
  json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
    // A failed call is recorded but does not stop the test. The caller gets an empty json value,
    // or a discarded value when the body is not JSON, since parsing here throws no exception.
    auto r = call(method, target, body);
    EXPECT_TRUE(r.ok() && r->status == 200)
        << method << " " << target << ": " << (r ? std::to_string(r->status) + r->body : r.error());
    return r.ok() ? json::parse(r->body, nullptr, false) : json();
  }

  // A topic made in the owner's console; its publish key is kept for publishing by key.
  std::string console_topic(const std::string& alias) {
    json made = ok("POST", "/v1/topics", {{"visibility", "private"}, {"alias", alias}});
    // If creation failed, the id is empty, and the key is stored under an empty id.
    const std::string id = made.value("topic_id", "");
    keys_[id] = made.value("publish_key", "");
    return id;
  }

  // Checks that every reader of a topic's standing agrees with `want` ("free", "funded",
  // "unfunded"): the funding overview, the balance probe, the topic list and publishing, by the
  // owner's session and by the topic's publish key.
  void expect_standings(const std::map<std::string, std::string>& want, const std::string& step) {
    SCOPED_TRACE(step);
    json funding = ok("GET", "/v1/billing/funding");
    json list = ok("GET", "/v1/topics");
    // Both readers are indexed by topic id, so the checks below compare the same topic across
    // routes whatever order each route lists them in.
    std::map<std::string, json> rows, plans;
    for (const auto& t : funding["topics"]) rows[t["topic_id"]] = t;
    for (const auto& t : list["topics"]) plans[t["topic_id"]] = t["plan"];
    // An equal count means the funding route lists exactly the expected topics: a deleted topic
    // must be gone from it, not left behind as a row.
    ASSERT_EQ(rows.size(), want.size());
    int funded = 0;
    for (const auto& [id, standing] : want) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(rows.count(id));
      // "free" and "funded" are exclusive flags. An unfunded topic is one with both false.
      EXPECT_EQ(rows[id]["free"], standing == "free");
      EXPECT_EQ(rows[id]["funded"], standing == "funded");
      // The topic list's plan uses the same three words as `want`.
      EXPECT_EQ(plans[id], standing);
      // Only unfunded topics are refused, with 402. Free and funded topics both publish with 200.
      const int status = standing == "unfunded" ? 402 : 200;
      auto by_session = call("POST", "/v1/topics/" + id + "/messages",
                             {{"kind", "text"}, {"text", "by the owner"}});
      ASSERT_OK(by_session);
      EXPECT_EQ(by_session->status, status) << by_session->body;
      if (status == 402) {
        EXPECT_EQ(json::parse(by_session->body)["error"], "topic_not_funded");
      }
      // Only topics made by `console_topic` have a stored key. Topics made another way are checked
      // by the owner's session alone.
      if (keys_.count(id)) {
        auto by_key = call("POST", "/v1/topics/" + id + "/messages",
                           {{"kind", "text"}, {"text", "by a key"}}, keys_[id]);
        ASSERT_OK(by_key);
        EXPECT_EQ(by_key->status, status) << by_key->body;
      }
      // The bool adds 1 for each funded topic.
      funded += standing == "funded";
    }
    json balance = ok("GET", "/v1/billing/balance");
    EXPECT_EQ(funding["funded_topic_count"], funded);
    EXPECT_EQ(balance["funded_topic_count"], funded);
    // Each funded topic costs 300 cents a month, whatever number of months it was funded for. For
    // example, one funded topic gives 300 and none gives 0.
    EXPECT_EQ(balance["monthly_cents"], funded * 300);
  }

  std::string account_, session_;
  std::map<std::string, std::string> keys_;  // topic id -> publish key
};

TEST_F(DevServiceBillingTest, BillingAndPublishingReadOneStanding) {
  // The owner has three free slots: the first three topics take them, and the fourth is left
  // unfunded, as the first step expects.
  const std::string a = console_topic("a"), b = console_topic("b"), c = console_topic("c"),
                    d = console_topic("d");
  // Set only by the fifth step's action. The `want` lambdas capture it by reference and run after
  // their action, so they see its new value.
  std::string e;
  struct Step {
    const char* what;
    std::function<void()> act;
    // A function rather than a map, because `e` has no value until its step runs.
    std::function<std::map<std::string, std::string>()> want;
  } steps[] = {
      {"new topics take the free slots while one is left", [] {},
       [&] {
         return std::map<std::string, std::string>{
             {a, "free"}, {b, "free"}, {c, "free"}, {d, "unfunded"}};
       }},
      {"funding the fourth lets it publish",
       [&] {
         // Funding the fourth topic makes it publish again.
         ok("POST", "/v1/topics/" + d + "/fund", {{"funded", true}, {"months", 2}});
       },
       [&] {
         return std::map<std::string, std::string>{
             {a, "free"}, {b, "free"}, {c, "free"}, {d, "funded"}};
       }},
      {"stopping its funding stops its publishing",
       [&] {
         // Unfunding the fourth topic makes it refuse publishing again.
         ok("POST", "/v1/topics/" + d + "/fund", {{"funded", false}, {"months", 2}});
       },
       [&] {
         return std::map<std::string, std::string>{
             {a, "free"}, {b, "free"}, {c, "free"}, {d, "unfunded"}};
       }},
      {"a free slot moves to it",
       [&] {
         // `replace` names the topic that gives up its slot: `a` becomes unfunded and `d` becomes
         // free.
         ok("POST", "/v1/billing/free-topics", {{"topic_id", d}, {"replace", a}});
       },
       [&] {
         return std::map<std::string, std::string>{
             {a, "unfunded"}, {b, "free"}, {c, "free"}, {d, "free"}};
       }},
      {"a deleted topic gives its slot to the next new one",
       [&] {
         // Deleting `b` frees its slot, and the next new topic, `e`, takes it on creation.
         ok("DELETE", "/v1/topics/" + b + "?confirm=true");
         e = console_topic("e");
       },
       [&] {
         return std::map<std::string, std::string>{
             {a, "unfunded"}, {c, "free"}, {d, "free"}, {e, "free"}};
       }},
      {"a deleted funded topic no longer costs anything",
       [&] {
         // `a` is funded first, so the funded count would be 1. After the delete it is 0, and so
         // are the monthly cents.
         ok("POST", "/v1/topics/" + a + "/fund", {{"funded", true}, {"months", 1}});
         ok("DELETE", "/v1/topics/" + a + "?confirm=true");
       },
       [&] {
         return std::map<std::string, std::string>{{c, "free"}, {d, "free"}, {e, "free"}};
       }},
  };
  // The steps share one account and run in order, each starting from the state the previous one
  // left.
  for (const auto& s : steps) {
    s.act();
    expect_standings(s.want(), s.what);
  }
}

TEST_F(DevServiceBillingTest, EveryWayOfMakingAnOwnedTopicTakesASlot) {
  // The admin route is called with no Authorization header and names the owner in the body.
  auto by_admin =
      testing::http_request(api(), "POST", "/admin/topics", {{"Content-Type", "application/json"}},
                            json{{"alias", "admin"}, {"owner_account", account_}}.dump());
  ASSERT_OK(by_admin);
  ASSERT_EQ(by_admin->status, 200) << by_admin->body;
  const std::string first = json::parse(by_admin->body)["topic_id"];
  auto by_api = svc().create_topic({.alias = "cpp", .owner_account = account_});
  ASSERT_OK(by_api);
  // `first` and `second` have no stored publish key, so only the owner's session publishes to
  // them.
  const std::string second = by_api->id, third = console_topic("console"),
                    fourth = console_topic("over");
  expect_standings({{first, "free"}, {second, "free"}, {third, "free"}, {fourth, "unfunded"}},
                   "three slots, three ways");

  // A topic of no account is on nobody's billing: its key publishes.
  auto loose = svc().create_topic({.is_private = true});
  ASSERT_OK(loose);
  // Publishes with the topic's own token, not the owner's session.
  auto r = call("POST", "/v1/topics/" + loose->id + "/messages", {{"kind", "text"}, {"text", "x"}},
                loose->token);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST_F(DevServiceBillingTest, WithoutBillingEveryTopicPublishes) {
  std::vector<std::string> topics;
  // Four topics: with billing on, the fourth would be unfunded.
  for (const char* alias : {"a", "b", "c", "d"}) topics.push_back(console_topic(alias));
  // The admin route turns billing support off for this account only. It is called with no
  // Authorization header.
  auto off = testing::http_request(api(), "POST", "/admin/accounts/" + account_ + "/billing",
                                   {{"Content-Type", "application/json"}},
                                   json{{"supported", false}}.dump());
  ASSERT_OK(off);
  ASSERT_EQ(off->status, 200);
  json list = ok("GET", "/v1/topics");
  // With billing off, every plan reads "free", including the fourth topic's.
  for (const auto& t : list["topics"]) EXPECT_EQ(t["plan"], "free") << t;
  for (const auto& id : topics) {
    auto r = call("POST", "/v1/topics/" + id + "/messages", {{"kind", "text"}, {"text", "x"}});
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200) << id << ": " << r->body;
  }
}

}  // namespace
}  // namespace vyr::devservice
