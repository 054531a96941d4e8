// Injected reply faults: replaced replies, delays, path filters, counts and cut connections.
#include <gtest/gtest.h>

#include "fixture.h"

namespace vyr::devservice {
namespace {

// The service is shared by the suite, so a fault left pending by one test, such as one whose count
// was not used up, would otherwise hit the next test's requests.
class DevServiceFaultTest : public ServiceTest {
 protected:
  void TearDown() override { svc().clear_faults(); }
};

TEST_F(DevServiceFaultTest, RepliesAreReplacedAsInjected) {
  // A fresh public topic has no messages, so its real reply body is `{"messages":[]}`.
  const std::string topic = public_topic();
  const std::string target = "/v1/topics/" + topic + "/messages";
  struct Case {
    std::string what;
    ReplyFault fault;
    int status;
    std::string body;
    // nullopt means the reply must carry no Content-Type header at all.
    std::optional<std::string> content_type;
  };
  // A 204 reply drops the given body. When no content type is given, the reply is labelled
  // application/json, while an empty content type sends no header. Bytes that are not valid UTF-8
  // come back unchanged.
  const Case cases[] = {
      {"204", {.status = 204, .body = "ignored"}, 204, "", "application/json"},
      {"500 json",
       {.status = 500, .body = R"({"error":"boom"})"},
       500,
       R"({"error":"boom"})",
       "application/json"},
      {"html page",
       {.status = 502, .body = "<html><h1>Bad gateway</h1></html>", .content_type = "text/html"},
       502,
       "<html><h1>Bad gateway</h1></html>",
       "text/html"},
      {"not json 200",
       {.status = 200, .body = "hello", .content_type = ""},
       200,
       "hello",
       std::nullopt},
      {"invalid utf-8",
       {.status = 200, .body = "{\"messages\":[\"\xff\"]}"},
       200,
       "{\"messages\":[\"\xff\"]}",
       "application/json"},
  };
  for (const auto& c : cases) {
    svc().inject_reply_fault(c.fault);
    auto r = get(target);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_EQ(r->header("Content-Type"), c.content_type) << c.what;
    // One fault, one reply: the next one is real again.
    auto real = get(target);
    ASSERT_OK(real);
    EXPECT_EQ(real->status, 200) << c.what;
    EXPECT_EQ(real->body, R"({"messages":[]})") << c.what;
  }
}

TEST_F(DevServiceFaultTest, CountAndPathPrefixSelectTheReplies) {
  const std::string topic = public_topic();
  // Only requests whose path starts with the prefix match the fault and use up its count of two.
  svc().inject_reply_fault({.count = 2, .path_prefix = "/v1/messages/", .status = 503});
  // This path does not match, so it gets a real reply and leaves the count untouched.
  auto other = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(other);
  EXPECT_EQ(other->status, 200);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = get("/v1/messages/none/body");
    ASSERT_OK(r);
    statuses.push_back(r->status);
  }
  // The third request finds the fault used up and gets the real answer, 404, since no message
  // "none" exists.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 404}));
}

TEST_F(DevServiceFaultTest, DelayedReplyStillArrives) {
  const std::string topic = public_topic();
  // A fault with only a delay keeps the real status and body.
  svc().inject_reply_fault({.delay_ms = 200});
  const auto start = std::chrono::steady_clock::now();
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(DevServiceFaultTest, ConnectionClosedMidReply) {
  const std::string topic = public_topic();
  // Status 0 and status 200 both end with the cut, so the connection is closed whatever status is
  // given.
  for (int status : {0, 200}) {
    svc().inject_reply_fault(
        {.status = status, .body = R"({"messages":[1,2,3,4]})", .close_mid_reply = true});
    auto r = get("/v1/topics/" + topic + "/messages");
    ASSERT_FALSE(r.ok()) << r->body;
    // The error must start with "read:", showing that the reply was cut while being read.
    EXPECT_EQ(r.error().rfind("read:", 0), 0u) << r.error();
  }
}

TEST_F(DevServiceFaultTest, ATakenRequestIsActedOnWhateverItsReply) {
  // The request of each case registers a device labelled with the case's name; whether the
  // service acted shows in the account's device list.
  auto account = svc().create_account("faults@example.com");
  ASSERT_OK(account);
  auto session = svc().create_session(*account);
  ASSERT_OK(session);
  struct Case {
    std::string what;
    ReplyFault fault;
    int status;  // 0: no reply at all
    bool acted;
  };
  const Case cases[] = {
      {"504", {.status = 504, .body = "<html>504</html>"}, 504, false},
      {"504 taken", {.status = 504, .body = "<html>504</html>", .take_request = true}, 504, true},
      {"late 504 taken", {.delay_ms = 100, .status = 504, .take_request = true}, 504, true},
      {"no reply", {.close_without_reply = true}, 0, false},
      {"no reply taken", {.take_request = true, .close_without_reply = true}, 0, true},
  };
  for (const auto& c : cases) {
    // The fault is copied and narrowed to the device route, so the device list request below gets
    // a real reply.
    ReplyFault fault = c.fault;
    fault.path_prefix = "/v1/me/devices";
    svc().inject_reply_fault(fault);
    auto r = testing::http_request(
        api(), "POST", "/v1/me/devices", bearer(*session),
        R"({"label":")" + c.what + R"(","public_key":")" + std::string(64, 'a') + R"("})");
    // With no reply the request itself fails. Otherwise the faulted status arrives as given.
    if (c.status == 0) {
      EXPECT_FALSE(r.ok()) << c.what;
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->status, c.status) << c.what;
    }
    auto list = get("/v1/me/devices", bearer(*session));
    ASSERT_OK(list);
    // The closing quote makes the match exact: `"label":"504"` does not match the device labelled
    // "504 taken".
    EXPECT_EQ(list->body.find(R"("label":")" + c.what + "\"") != std::string::npos, c.acted)
        << c.what;
  }
}

TEST_F(DevServiceFaultTest, ClearFaultsForgetsPendingOnes) {
  const std::string topic = public_topic();
  // Five pending reply faults and five pending handshake refusals. Clearing drops both kinds, so
  // the next request and the next handshake are both served normally.
  svc().inject_reply_fault({.count = 5, .status = 500});
  svc().refuse_next_handshakes(5, 401);
  svc().clear_faults();
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(testing::WsClient::connect(gateway(), "/?topic=" + topic).client);
}

}  // namespace
}  // namespace vyr::devservice
