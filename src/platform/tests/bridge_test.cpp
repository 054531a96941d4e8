/*
 * Drives a Bridge through a fixture that records each invoke its handler receives and each answer
 * sent to the reply sink. Tests can then check which JSON messages are handed on, refused,
 * answered once or failed in bulk. SetUp installs the recording handler and begins a document at
 * kAppIndexUri, keeping the returned page token that msg() puts in every message. Each message
 * goes through send(), which calls Bridge::receive with the fixture's sink. The last test checks
 * asset_path_for and content_type_for against a table of request paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyr/platform/assets.h"
#include "vyr/platform/webview.h"

namespace vyr::platform {
namespace {

struct Answer {
  bool ok;
  std::string text;
};

// A bridge whose handler keeps every invoke so the test decides when and how to answer.
struct BridgeFixture : ::testing::Test {
  // The counter given to the Bridge returns 1, 2, 3 and so on, one more on each call.
  Bridge bridge{[n = uint64_t{0}]() mutable { return ++n; }};
  std::vector<Invoke> invokes;
  std::vector<Answer> answers;
  std::string token;

  void SetUp() override {
    // Invokes are only stored, never answered, so each one stays pending until a test resolves or
    // rejects its Reply.
    bridge.set_handler([this](Invoke inv) { invokes.push_back(std::move(inv)); });
    token = bridge.begin_document(kAppIndexUri);
  }
  std::mutex answers_mu;  // replies may arrive from several threads at once
  Reply::Sink sink() {
    return [this](bool ok, std::string text) {
      std::lock_guard lock(answers_mu);
      answers.push_back({ok, std::move(text)});
    };
  }
  // receive returns false when it drops the message outright, as not from the current page. True
  // means the message was taken, even when it is only answered with a failure.
  bool send(const std::string& json, std::string_view uri = kAppIndexUri) {
    return bridge.receive(uri, json, sink());
  }
  // Builds {"cmd":…,"args":…,"page":<token>} by pasting cmd and args in unescaped, so args must
  // already be JSON text.
  std::string msg(const std::string& cmd, const std::string& args = "{}") {
    return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"page":")" + token + R"("})";
  }
};

TEST_F(BridgeFixture, HandsInvokeToHandlerAndRepliesOnce) {
  ASSERT_TRUE(send(msg("get_config", R"({"a":1})")));
  ASSERT_EQ(invokes.size(), 1u);
  EXPECT_EQ(invokes[0].command, "get_config");
  EXPECT_EQ(invokes[0].args_json, R"({"a":1})");
  EXPECT_EQ(bridge.pending(), 1u);
  // Only the first resolve or reject of a Reply counts. Later ones return false and send nothing,
  // so answers holds exactly one entry.
  EXPECT_TRUE(invokes[0].reply.resolve("{}"));
  EXPECT_FALSE(invokes[0].reply.reject("late"));
  EXPECT_FALSE(invokes[0].reply.resolve("null"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(bridge.pending(), 0u);
}

TEST_F(BridgeFixture, MissingOrNullArgsBecomeEmptyObject) {
  ASSERT_TRUE(send(R"({"cmd":"x","page":")" + token + R"("})"));
  ASSERT_TRUE(send(R"({"cmd":"x","args":null,"page":")" + token + R"("})"));
  ASSERT_EQ(invokes.size(), 2u);
  EXPECT_EQ(invokes[0].args_json, "{}");
  EXPECT_EQ(invokes[1].args_json, "{}");
}

TEST_F(BridgeFixture, DropsMessagesNotFromOurCurrentPage) {
  // Built with the first page token, which is stale once the page reloads below.
  const std::string stale = msg("get_config");
  // Not our scheme, a look-alike origin, a stale token, no token, garbage.
  EXPECT_FALSE(send(stale, "http://127.0.0.1:8000/"));
  EXPECT_FALSE(send(stale, "about:blank"));
  EXPECT_FALSE(send(stale, "vyr://app.evil/index.html"));
  EXPECT_FALSE(send(stale, "vyr://app:1/index.html"));
  token = bridge.begin_document("vyr://app/index.html");  // the page reloaded
  EXPECT_FALSE(send(stale));
  EXPECT_FALSE(send(R"({"cmd":"get_config","args":{}})"));
  EXPECT_FALSE(send("not json"));
  EXPECT_TRUE(send(msg("get_config")));
  // While a foreign document is shown nothing is accepted, not even the current token.
  EXPECT_TRUE(bridge.begin_document("http://localhost:9/").empty());
  EXPECT_FALSE(send(msg("get_config"), "http://localhost:9/"));
  // Only the one message sent after the reload reached the handler, and dropped messages get no
  // answer at all.
  EXPECT_EQ(invokes.size(), 1u);
  EXPECT_TRUE(answers.empty());
}

TEST_F(BridgeFixture, RejectsMalformedInvokesFromOurPage) {
  // From the current page, a non-text cmd or a non-object args is answered with a failure instead
  // of reaching the handler, and receive still returns true.
  EXPECT_TRUE(send(R"({"cmd":5,"page":")" + token + R"("})"));
  EXPECT_TRUE(send(R"({"cmd":"x","args":[1],"page":")" + token + R"("})"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_TRUE(invokes.empty());
}

TEST_F(BridgeFixture, FloodIsRejectedBeyondPendingLimitAndRecovers) {
  // All kMaxPending + 10 sends are taken. The first kMaxPending wait in invokes, and the 10 beyond
  // the limit are answered at once with kBusyText.
  for (size_t i = 0; i < Bridge::kMaxPending + 10; ++i) ASSERT_TRUE(send(msg("slow")));
  EXPECT_EQ(invokes.size(), Bridge::kMaxPending);
  ASSERT_EQ(answers.size(), 10u);
  for (const auto& a : answers) EXPECT_EQ(a.text, Bridge::kBusyText);
  // Answering one invoke frees one pending slot, so the next message reaches the handler again.
  invokes[0].reply.resolve("null");
  EXPECT_TRUE(send(msg("slow")));
  EXPECT_EQ(invokes.size(), Bridge::kMaxPending + 1);
}

TEST_F(BridgeFixture, CrashFailsEveryPendingInvokeOnce) {
  ASSERT_TRUE(send(msg("a")));
  ASSERT_TRUE(send(msg("b")));
  invokes[0].reply.resolve("1");
  // a was already resolved, so only b is still pending. fail_pending returns 1 and adds one failed
  // answer after a's.
  EXPECT_EQ(bridge.fail_pending(Bridge::kCrashText), 1u);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].text, Bridge::kCrashText);
  EXPECT_FALSE(invokes[1].reply.resolve("late"));  // the body finishing later changes nothing
  EXPECT_EQ(bridge.pending(), 0u);
}

TEST_F(BridgeFixture, RepliesFromManyThreadsEachArriveOnce) {
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(send(msg("x")));
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  answers.clear();
  // Copies of each Reply are resolved from four threads at once. Expecting 50 wins out of 200
  // attempts shows that the copies of one Reply share a single answered state.
  std::vector<Reply> replies;
  for (auto& inv : invokes) replies.push_back(inv.reply);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (auto& r : replies)
        if (r.resolve("null")) ++wins;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 50);
  EXPECT_EQ(answers.size(), 50u);
  EXPECT_EQ(bridge.pending(), 0u);
}

TEST(AssetsTest, RequestPathsMapInsideTheUiFolderOnly) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/", "index.html"},       {"", "index.html"},          {"/index.html", "index.html"},
      {"/shell.js", "shell.js"}, {"/img/a.png", "img/a.png"}, {"/../etc/passwd", nullptr},
      {"/a/../b", nullptr},      {"/./x", nullptr},           {"/%2e%2e/x", nullptr},
      {"//x", nullptr},          {"/a\\b", nullptr},          {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Refused inputs include parent or dot segments, percent-encoded dots, a doubled slash, a
    // backslash and a path without a leading slash. Both "/" and the empty path map to index.html.
    auto p = asset_path_for(c.in);
    if (c.out) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, c.out);
    } else {
      EXPECT_FALSE(p.has_value());
    }
  }
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("shell.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("styles.css"), "text/css; charset=utf-8");
  // An extension outside the three text types falls back to application/octet-stream.
  EXPECT_EQ(content_type_for("blob.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vyr::platform
