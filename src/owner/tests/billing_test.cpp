// Billing commands against the development service: the unsupported probe, the answer's exact
// shape, the pre-session checks and the service's refusals.
#include "vyr/owner/billing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyr/net/api.h"
#include "vyr/test/support.h"

namespace vyr::owner {
namespace {

using nlohmann::json;

class BillingTest : public test::ServiceTest {
 protected:
  // The base SetUp must run first so that service_ exists before sign_in; if sign-in fails,
  // ASSERT_OK ends SetUp early and state_ stays null.
  void SetUp() override {
    test::ServiceTest::SetUp();
    auto who = service_.sign_in();
    ASSERT_OK(who);
    account_ = who->account;
    AppData data;
    data.config.http_base = service_.api_base();
    data.session = who->session;
    // Host{} carries no hooks, so nothing in these tests counts sync restarts.
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), Host{});
  }

  // Creates a topic owned by the signed-in account directly on the service and returns its id, or
  // "" after recording a failure, so later checks fail on the empty id instead of crashing.
  std::string topic(const std::string& alias) {
    devservice::TopicSpec spec;
    spec.alias = alias;
    spec.owner_account = account_;
    auto t = service_.create_topic(spec);
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->id : "";
  }
  // The reply every request of `path` gets from now on (until faults are cleared).
  void fault(const std::string& path, int status, const std::string& body, int count = 100) {
    // The default count of 100 outlasts every request a single test makes, so the reply holds
    // until clear_faults; path_prefix matches each request path that starts with it.
    devservice::ReplyFault f;
    f.path_prefix = path;
    f.status = status;
    f.body = body;
    f.count = count;
    service_->inject_reply_fault(f);
  }
  // Counts logged requests whose path equals `path` exactly, not by prefix.
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : service_->requests())
      if (r.path == path) ++n;
    return n;
  }
  // The last JSON body sent to `path`.
  json last_body(const std::string& path) {
    // A later match overwrites an earlier one, so the last request wins; with no match the result
    // is a null json value.
    json out;
    for (const auto& r : service_->requests())
      if (r.path == path) out = json::parse(r.body);
    return out;
  }

  std::string account_;
  std::shared_ptr<AppState> state_;
};

// The topic exists so that funding lists exactly one row, whose id the answer must carry.
TEST_F(BillingTest, OverviewAnswersFundingInByteOrder) {
  std::string t = topic("ops");
  auto v = billing_get(*state_);
  ASSERT_OK(v);
  json j = json::parse(*v);
  EXPECT_EQ(j["state"], "ok");
  std::vector<std::string> keys;
  // nlohmann::json keeps object members sorted by key, so this walk sees the names in byte order
  // whatever the text held; the order of the raw text is checked at the end.
  for (auto it = j["funding"].begin(); it != j["funding"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"balance_cents", "currency", "device_packs",
                                            "funded_topic_count", "monthly_cents", "reach",
                                            "runway_months", "topics"}));
  ASSERT_EQ(j["funding"]["topics"].size(), 1u);
  EXPECT_EQ(j["funding"]["topics"][0]["topic_id"], t);
  // reach always answers its full set of members; the empty-reach case in the next test lists the
  // same 16 names.
  EXPECT_EQ(j["funding"]["reach"].size(), 16u);
  // The text "state":"ok" is 12 characters and the closing brace makes 13, so the state member can
  // only be the last one, after funding.
  EXPECT_EQ(v->find("\"state\":\"ok\""), v->size() - 13) << "funding comes before state";
}

TEST_F(BillingTest, OverviewReplyShapes) {
  // Each case gives the balance route, the funding route or both a canned reply; a blank field
  // leaves that route to the real service.
  struct Case {
    const char* balance_status_body;  // "status|body" for the balance route, "" for the real one
    const char* funding;              // the funding reply body, "" for the real one
    const char* want;                 // the whole answer, or "!" + part of the error text
  } cases[] = {
      {"404|", "", R"({"state":"unsupported"})"},
      {"400|{\"error\":\"not_found\"}", "", R"({"state":"unsupported"})"},
      {"403|{\"error\":\"not_found\"}", "", "!unauthorized"},
      {"404|{\"error\":\"gone\"}", "", "!gone"},
      {"501|", "", "!server too old"},
      {"404|{\"error\":\"Not_Found\"}", "", "!Not_Found"},
      {"200|{\"balance_cents\":1.5}", "", "!floating point `1.5`"},
      {"200|{\"whatever\":1}", "{}",
       R"({"funding":{"balance_cents":null,"currency":"","device_packs":null,"funded_topic_count":null,)"
       R"("monthly_cents":null,"reach":null,"runway_months":null,"topics":[]},"state":"ok"})"},
      {"", R"({"runway_months":7})", "\"runway_months\":7.0"},
      {"", R"({"reach":{}})",
       R"("reach":{"ceiling_cents":0,"conn_seconds":0,"conn_seconds_per":0,"connection":0,"delivery":0,"free":0,)"
       R"("limit":0,"pack_cents":0,"pack_reach":0,"packs":0,"period":"","reach_per_pack":0,"remaining":0,)"
       R"("reserved":0,"resets_at":"","used":0})"},
      {"", R"({"reach":{"used":null}})", "!"},
      {"", R"({"topics":null})", "!"},
      {"", R"({"topics":[{"topic_id":"t","fund_intent":{"b":1,"a":[2]}}]})",
       R"({"cost_cents":null,"deliveries_30d":null,"free":false,"fund_intent":{"a":[2],"b":1},"fund_months":null,)"
       R"("funded":false,"name":"","topic_id":"t","visibility":""})"},
      {"", R"([5,"eur",100,2.5])", R"("balance_cents":5,"currency":"eur","device_packs":null)"},
      {"", R"({"balance_cents":1,"balance_cents":2})", "!duplicate field"},
      {"", "[]x", "!"},
  };
  // Faults and the request log are cleared before each case, so one case's canned replies and
  // logged requests never reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.balance_status_body) + " / " + c.funding);
    service_->clear_faults();
    std::string b = c.balance_status_body;
    if (!b.empty())
      fault("/v1/billing/balance", std::stoi(b.substr(0, b.find('|'))), b.substr(b.find('|') + 1));
    // *c.funding is the first character, so only a non-empty funding text installs a fault.
    if (*c.funding) fault("/v1/billing/funding", 200, c.funding);
    service_->clear_requests();
    auto v = billing_get(*state_);
    std::string want = c.want;
    // A want of just "!" leaves an empty fragment, which find always locates at 0, so those cases
    // only require some error.
    if (want[0] == '!') {
      ASSERT_FALSE(v.ok()) << *v;
      EXPECT_NE(v.error().find(want.substr(1)), std::string::npos) << v.error();
      // Every error must fit on one line, whatever text the service or the reader produced.
      EXPECT_EQ(v.error().find('\n'), std::string::npos);
    } else {
      ASSERT_OK(v);
      EXPECT_NE(v->find(want), std::string::npos) << *v;
    }
    // The funding route is asked only after a balance the client could read.
    if (want == R"({"state":"unsupported"})" || b.find("1.5") != std::string::npos) {
      EXPECT_EQ(requests_to("/v1/billing/funding"), 0u);
    }
  }
  service_->clear_faults();
  // A 404 on the funding route is not the unsupported probe: only the balance route answers
  // unsupported, and here the error is the bare status number.
  fault("/v1/billing/funding", 404, "");
  auto v = billing_get(*state_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "404");
}

TEST_F(BillingTest, ChecksBeforeTheSessionAndSignedOut) {
  // With the session cleared, each call either fails a local check or reports unauthorized, and
  // none may reach the service.
  state_->lock()->session = "";
  service_->clear_requests();
  // A topic id of only whitespace counts as missing, and that is found before the session is
  // looked at.
  EXPECT_EQ(billing_set_free(*state_, "  \t", "x").error(), "missing topic_id");
  // Months from 0 to 120 are accepted; 121 and -1 fail locally, while 120 passes and meets the
  // session check.
  EXPECT_EQ(billing_set_funded(*state_, "t", true, 121).error(), "invalid_months");
  EXPECT_EQ(billing_set_funded(*state_, "t", true, -1).error(), "invalid_months");
  EXPECT_EQ(billing_set_funded(*state_, "t", true, 120).error(), "unauthorized");
  EXPECT_EQ(billing_get(*state_).error(), "unauthorized");
  EXPECT_EQ(billing_buy_reach(*state_, 1).error(), "unauthorized");
  // An empty replace text is no local error, so this call gets as far as the session check.
  EXPECT_EQ(billing_set_free(*state_, "t", "").error(), "unauthorized");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BillingTest, FreeSlotsMoveAndRefusalsBecomeSentences) {
  // The service puts a new topic on a free slot while one is left: a, b and c hold the three.
  std::string a = topic("a"), b = topic("b"), c = topic("c"), d = topic("d");
  // Each of the three already holds a free slot, so each refusal becomes the sentence; the request
  // is still sent, as the body check for c shows.
  for (const auto& t : {a, b, c})
    EXPECT_EQ(billing_set_free(*state_, t, "").error(), "That topic already uses a free slot.");
  // With no replace given, the body carries topic_id alone and no replace member.
  EXPECT_EQ(last_body("/v1/billing/free-topics"), (json{{"topic_id", c}}));
  // A blank replace and, next, a replace equal to d itself both end in the sentence asking for a
  // free topic to give up.
  EXPECT_EQ(billing_set_free(*state_, d, " ").error(),
            "Pick one of your free topics to give up its slot.");
  EXPECT_EQ(billing_set_free(*state_, d, d).error(),
            "Pick one of your free topics to give up its slot.");
  // Both ids are trimmed before sending, as the body checked next shows.
  ASSERT_OK(billing_set_free(*state_, "  " + d + " ", " " + a + "  "));
  EXPECT_EQ(last_body("/v1/billing/free-topics"), (json{{"replace", a}, {"topic_id", d}}));
  auto v = json::parse(*billing_get(*state_));
  // After the swap a has lost its slot, and every other listed topic, d included, is free.
  for (const auto& t : v["funding"]["topics"]) EXPECT_EQ(t["free"], t["topic_id"] != a) << t;

  struct Case {
    int status;
    const char* body;
    const char* want;
  } refusals[] = {
      {409, R"({"error":"already_free"})", "That topic already uses a free slot."},
      {400, R"({"error":"replace_required"})", "Pick one of your free topics to give up its slot."},
      {403, R"({"error":"already_free"})", "unauthorized"},
      {409, R"({"error":"Already_Free"})", "Already_Free"},
      {200, "", "!"},
  };
  // A known code becomes a sentence only on its own status and exact spelling: a 403 is
  // unauthorized whatever the body, and a code in another case passes through as it came.
  for (const auto& c : refusals) {
    service_->clear_faults();
    fault("/v1/billing/free-topics", c.status, c.body);
    auto r = billing_set_free(*state_, a, "");
    ASSERT_FALSE(r.ok());
    // The "!" case only needs a failure, since a 200 with an empty body cannot be read.
    if (c.want[0] != '!') {
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST_F(BillingTest, BuyReachClampsAndPrefersTheSentence) {
  // Pack counts are clamped to 1 through 25 before sending: 0 and -3 become 1, 26 and 1000 become
  // 25.
  struct Clamp {
    int64_t asked, sent;
  } clamps[] = {{0, 1}, {-3, 1}, {1, 1}, {25, 25}, {26, 25}, {1000, 25}};
  for (const auto& c : clamps) {
    service_->clear_faults();
    // A canned success keeps the service's real balance untouched while the clamping cases run.
    fault("/v1/billing/apply", 200, R"({"ok":true})");
    ASSERT_OK(billing_buy_reach(*state_, c.asked));
    // The body is a single change of kind reach whose value is the clamped count.
    EXPECT_EQ(last_body("/v1/billing/apply"),
              (json{{"changes", {{{"kind", "reach"}, {"value", c.sent}}}}}));
  }
  // A non-blank message wins and is passed on untrimmed; a blank or missing message falls back to
  // the error code; 401 is unauthorized even with a message; a 501 with no message is server too
  // old.
  struct Refusal {
    int status;
    const char* body;
    const char* want;
  } refusals[] = {
      {402, R"({"message":" Not enough money ","error":"insufficient_balance"})",
       " Not enough money "},
      {402, R"({"error":"insufficient_balance"})", "insufficient_balance"},
      {402, R"({"message":"   ","error":"ceiling"})", "ceiling"},
      {401, R"({"message":"go away"})", "unauthorized"},
      {501, R"({"message":"Upgrade the service"})", "Upgrade the service"},
      {501, "", "server too old"},
  };
  for (const auto& c : refusals) {
    service_->clear_faults();
    fault("/v1/billing/apply", c.status, c.body);
    EXPECT_EQ(billing_buy_reach(*state_, 1).error(), c.want);
  }
  // Against the service itself: the packs raise the month's limit and are paid from the balance.
  service_->clear_faults();
  ASSERT_OK(billing_buy_reach(*state_, 2));
  auto v = json::parse(*billing_get(*state_));
  EXPECT_EQ(v["funding"]["reach"]["packs"], 2);
  // Two packs at 500 cents each take 1000 from a balance of 2500, so 1500 is expected.
  EXPECT_EQ(v["funding"]["balance_cents"], 2500 - 2 * 500);
}

TEST_F(BillingTest, FundingSendsWhatWasGiven) {
  // With the free slots taken, the next topic is not free, so funding it is a change the listing
  // can show.
  for (const char* alias : {"a", "b", "c"}) topic(alias);  // these take the free slots
  std::string t = topic("funded/one");
  // The body carries funded and months exactly as given.
  ASSERT_OK(billing_set_funded(*state_, t, true, 6));
  EXPECT_EQ(last_body("/v1/topics/" + t + "/fund"), (json{{"funded", true}, {"months", 6}}));
  auto v = json::parse(*billing_get(*state_));
  // Only the funded topic reports funded, and the count agrees.
  for (const auto& row : v["funding"]["topics"]) EXPECT_EQ(row["funded"], row["topic_id"] == t);
  EXPECT_EQ(v["funding"]["funded_topic_count"], 1);
  // Unfunding still sends months, here 0, rather than dropping the member.
  ASSERT_OK(billing_set_funded(*state_, t, false, 0));
  EXPECT_EQ(last_body("/v1/topics/" + t + "/fund"), (json{{"funded", false}, {"months", 0}}));

  // The result of the next call is ignored; only its target matters: the slash in the id is
  // percent-encoded, so the id stays one path segment.
  service_->clear_requests();
  (void)billing_set_funded(*state_, "a/b", false, 6);
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_EQ(service_->requests()[0].target, "/v1/topics/a%2Fb/fund");
  // The fault matches every path under /v1/topics/ and outlives this call, so it is cleared before
  // the next one.
  fault("/v1/topics/", 404, R"({"error":"not_found"})");
  EXPECT_EQ(billing_set_funded(*state_, t, true, 1).error(), "not_found");
  service_->clear_faults();
  fault("/v1/topics/", 200, "");
  // A 200 with an empty body cannot be read and is an error, not a success.
  EXPECT_FALSE(billing_set_funded(*state_, t, true, 1).ok());
}

}  // namespace
}  // namespace vyr::owner
