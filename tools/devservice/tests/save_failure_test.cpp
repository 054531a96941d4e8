// A persisting service whose state file cannot take a change (a full disk, a failed rename)
// refuses that change: 503 state_not_saved, with nothing of it kept in memory or sent to the
// gateway, so what a client was told and what a restart finds always agree. The next change
// that can be saved is taken and survives a restart.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "vyr/util/file_faults.h"

namespace vyr::devservice {
namespace {

using nlohmann::json;
using Fault = FaultyFileSystem::Fault;

class DevServiceSaveFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    start();
    auto acc = svc_->create_account("s@example.test");
    ASSERT_OK(acc);
    account_ = *acc;
    auto s = svc_->create_session(account_);
    ASSERT_OK(s);
    session_ = *s;
    auto r = send("POST", "/v1/topics", {{"visibility", "public"}, {"alias", "news"}});
    ASSERT_OK(r);
    ASSERT_EQ(r->status, 200) << r->body;
    topic_ = json::parse(r->body)["topic_id"];
  }

  void start() {
    svc_ = std::make_unique<DevService>(DevServiceOptions{.data_dir = dir_, .persist = true});
    ASSERT_OK(svc_->start());
  }

  Result<testing::HttpReply> send(const std::string& method, const std::string& target,
                                  const json& body = nullptr) {
    return testing::http_request(
        {.port = svc_->ports().api, .ca_file = svc_->ca_cert_path()}, method, target,
        {{"Authorization", "Bearer " + session_}, {"Content-Type", "application/json"}},
        body.is_null() ? "" : body.dump());
  }

  // Everything a client can read of what the changes below touch.
  std::vector<std::string> picture() {
    std::vector<std::string> out;
    const std::vector<std::string> reads = {"/v1/topics", "/v1/topics/" + topic_ + "/messages",
                                            "/v1/me/subscriptions", "/v1/billing/funding",
                                            "/admin/auth/magic-links"};
    for (const auto& target : reads) {
      auto r = send("GET", target);
      out.push_back(r ? std::to_string(r->status) + " " + r->body : r.error());
    }
    return out;
  }

  // Sends a change while the state file's next save fails with `fault`: it must be refused
  // and leave the picture as it was.
  void expect_refused(Fault fault, const std::string& method, const std::string& target,
                      const json& body) {
    const auto before = picture();
    fs_.arm(fault, "state.json");
    auto r = send(method, target, body);
    ASSERT_OK(r);
    EXPECT_TRUE(fs_.fired());
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(r->body, R"({"error":"state_not_saved"})");
    EXPECT_EQ(picture(), before);
  }

  FaultyFileSystem fs_;
  ScopedFileSystem seam_{fs_};
  std::string dir_, account_, session_, topic_;
  std::unique_ptr<DevService> svc_;
};

TEST_F(DevServiceSaveFailureTest, ARefusedChangeIsTakenWhenTheDiskHasRoomAgain) {
  struct Change {
    const char* what;
    std::string method, target;
    json body;
  } changes[] = {
      {"a topic made in the console",
       "POST",
       "/v1/topics",
       {{"visibility", "public"}, {"alias", "more"}}},
      {"a message published",
       "POST",
       "/v1/topics/" + topic_ + "/messages",
       {{"kind", "text"}, {"text", "# hello"}}},
      {"the account's follows",
       "PUT",
       "/v1/me/subscriptions",
       {{"subscriptions", {{{"topic_id", topic_}}}}}},
      {"a sign-in link mailed",
       "POST",
       "/v1/auth/magic-link",
       {{"email", "s@example.test"}, {"next", "/"}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    expect_refused(Fault::kDiskFull, c.method, c.target, c.body);
    const auto before = picture();
    auto again = send(c.method, c.target, c.body);
    ASSERT_OK(again);
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_NE(picture(), before);
  }
  const auto taken = picture();
  svc_.reset();
  start();
  EXPECT_EQ(picture(), taken);
}

TEST_F(DevServiceSaveFailureTest, EveryWayTheSaveFailsRefusesAndSendsNothing) {
  auto ws = testing::WsClient::connect(
      {.port = svc_->ports().gateway, .ca_file = svc_->ca_cert_path()}, "/?topic=" + topic_);
  ASSERT_TRUE(ws.client) << ws.error;
  ASSERT_TRUE(svc_->wait_for_gateway_connections(topic_, 1, std::chrono::seconds(30)));
  for (Fault f : {Fault::kOpen, Fault::kDiskFull, Fault::kShortWrite, Fault::kSync, Fault::kClose,
                  Fault::kRename}) {
    SCOPED_TRACE(static_cast<int>(f));
    expect_refused(f, "POST", "/v1/topics/" + topic_ + "/messages",
                   {{"kind", "text"}, {"text", "lost"}});
  }
  // The first frame the gateway sends is the message that was taken: none went out for the
  // refused ones.
  auto taken =
      send("POST", "/v1/topics/" + topic_ + "/messages", {{"kind", "text"}, {"text", "kept"}});
  ASSERT_OK(taken);
  ASSERT_EQ(taken->status, 200) << taken->body;
  auto frame = ws.client->read(std::chrono::seconds(30));
  ASSERT_OK(frame);
  EXPECT_EQ(json::parse(frame->bytes)["id"], json::parse(taken->body)["id"]);

  // A change made through the C++ calls is refused alike.
  fs_.arm(Fault::kDiskFull, "state.json");
  const auto before = picture();
  auto made = svc_->create_topic({.alias = "cpp", .owner_account = account_});
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("No space left on device"), std::string::npos) << made.error();
  EXPECT_EQ(picture(), before);
}

TEST_F(DevServiceSaveFailureTest, ARefusedChangeIsNotFoundAfterARestart) {
  // A save can fail after the new file has taken the old one's place (the folder's flush is
  // the last step): what the next start reads must still be what the clients were told.
  for (Fault f : {Fault::kDiskFull, Fault::kRename, Fault::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(f));
    const auto before = picture();
    fs_.arm(f, "state.json");
    auto r =
        send("POST", "/v1/topics/" + topic_ + "/messages", {{"kind", "text"}, {"text", "refused"}});
    ASSERT_OK(r);
    ASSERT_TRUE(fs_.fired());
    EXPECT_EQ(r->status, 503) << r->body;
    svc_.reset();
    start();
    EXPECT_EQ(picture(), before);
  }
}

}  // namespace
}  // namespace vyr::devservice
