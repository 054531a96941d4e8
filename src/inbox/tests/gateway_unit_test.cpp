#include "vyr/inbox/gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "vyr/inbox/events.h"
#include "vyr/util/log.h"
#include "vyr/test/support.h"

#include "fixture.h"

namespace vyr::inbox {
namespace {

using testing::InboxFixture;
using testing::kCritical;
using testing::kLow;
using testing::make_envelope;
using testing::make_sub;
using testing::ToastRecord;

TEST(Backoff, DelaysStayInTheirRanges) {
  // The lowest, a middle and a near-top random output.
  const uint64_t lows[] = {0, 1ull << 63, 0xFFFFFFF000000000ull};
  for (uint32_t attempt = 0; attempt < 8; ++attempt) {
    const double base = static_cast<double>(RECONNECT_BACKOFF_SECS[std::min<uint32_t>(attempt, 4)]);
    for (uint64_t r : lows) {
      const double d = std::chrono::duration<double>(backoff_delay(attempt, r)).count();
      EXPECT_GE(d, base) << attempt;
      EXPECT_LT(d, 1.4 * base) << attempt;
    }
  }
  EXPECT_EQ(backoff_status_seconds(backoff_delay(0, 0xFFFFFFF000000000ull)), 1u);
  EXPECT_EQ(backoff_status_seconds(backoff_delay(4, 0)), 30u);
  EXPECT_EQ(backoff_status_seconds(backoff_delay(9, 0xFFFFFFF000000000ull)), 41u);
  EXPECT_EQ(backoff_status_seconds(std::chrono::milliseconds(300)), 1u);
}

TEST(Redaction, OnlyTokensLongerThanSevenBytes) {
  EXPECT_EQ(redact_token_in_url("a vyr_sk_0123456789abcdef b vyr_sk_0123456789abcdef",
                                "vyr_sk_0123456789abcdef"),
            "a vyr_\u2026cdef b vyr_\u2026cdef");
  EXPECT_EQ(redact_token_in_url("x 1234567 y", "1234567"), "x 1234567 y");
  EXPECT_EQ(redact_token_in_url("x 12345678 y", "12345678"), "x \u2026 y");
}

TEST(GatewayTarget, QueryHeadersAndLogAddress) {
  Config c;
  c.ws_base = " wss://gw.example:8443/ws/$default/ ";
  const std::string token = "vyr_sk_0123456789abcdef";
  auto t = gateway_target(c, "t_1 x", token, std::chrono::seconds(30));
  ASSERT_OK(t);
  EXPECT_EQ(t->address, "wss://gw.example/ws");
  EXPECT_TRUE(t->request.tls);
  EXPECT_EQ(t->request.port, 8443);
  EXPECT_EQ(t->request.target, "/ws?topic=t_1+x&token=vyr_sk_0123456789abcdef");
  ASSERT_EQ(t->request.headers.size(), 2u);
  EXPECT_EQ(t->request.headers[0].first, "User-Agent");
  EXPECT_EQ(t->request.headers[1],
            (std::pair<std::string, std::string>{"Authorization", "Bearer " + token}));

  // A token that does not look valid goes nowhere; an existing query stays in front.
  c.ws_base = "ws://127.0.0.1/?v=2";
  t = gateway_target(c, "t", "short", std::chrono::seconds(30));
  ASSERT_OK(t);
  EXPECT_FALSE(t->request.tls);
  EXPECT_EQ(t->request.port, 80);
  EXPECT_EQ(t->request.target, "/?v=2&topic=t");
  EXPECT_EQ(t->request.headers.size(), 1u);

  for (const char* bad : {"", "not a url", "https://x.example"}) {
    c.ws_base = bad;
    EXPECT_FALSE(gateway_target(c, "t", "", std::chrono::seconds(30)).ok()) << bad;
  }
}

class LiveEnvelope : public InboxFixture {};

// Each row: the settings of the envelope's topic and what one new envelope announces.
TEST_F(LiveEnvelope, DecisionsReachTheMainThread) {
  struct Case {
    const char* name;
    bool followed, dnd, muted, preview_on_lock;
    uint8_t loudness;
    std::vector<ToastRecord> toasts;
    std::vector<int> alerts;
  } cases[] = {
      {"dnd", true, true, false, false, 5, {}, {}},
      {"muted", true, false, true, false, 5, {}, {}},
      {"loudness 0", true, false, false, false, 0, {}, {}},
      {"loudness 1", true, false, false, false, 1, {{"Ops", "Title", false, kLow}}, {}},
      {"loudness 2", true, false, false, false, 2, {{"Ops", "Title", false, kLow}}, {}},
      {"loudness 3", true, false, false, false, 3, {{"Ops", "Title", true}}, {}},
      {"loudness 4", true, false, false, false, 4, {{"Ops", "Title", true}}, {1}},
      {"loudness 5", true, false, false, false, 5, {{"Ops", "Title", true, kCritical}}, {2}},
      {"preview on lock", true, false, false, true, 3, {{"Ops", "Title\nsome words", true}}, {}},
      {"not followed", false, false, false, false, 0, {{"Alias", "Title", true}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.dnd = c.dnd;
    config.preview_on_lock = c.preview_on_lock;
    if (c.followed) {
      config.subscriptions = {make_sub("t1", c.loudness)};
      config.subscriptions[0].muted = c.muted;
      config.subscriptions[0].local_alias = "Ops";
    }
    AppState& s = make_state(config);
    host_.clear();
    Envelope e = make_envelope("m" + std::to_string(n++), "", "Title");
    e.preview = "  some \n words ";
    e.topic_alias = "Alias";
    EXPECT_TRUE(handle_envelope(s, "t1", e));
    EXPECT_EQ(host_.toasts(), c.toasts);
    EXPECT_EQ(host_.alerts(), c.alerts);
    EXPECT_EQ(host_.events().size(), 1u);
    EXPECT_EQ(host_.trays().size(), 1u);
  }
}

TEST_F(LiveEnvelope, KnownOrEmptyIdsAndBadFramesChangeNothing) {
  Config config;
  config.subscriptions = {make_sub("t1")};
  AppState& s = make_state(config);
  EXPECT_TRUE(handle_envelope(s, "t1", make_envelope("m1", "t1", "a")));
  const std::string file = read("envelopes.json");
  host_.clear();
  EXPECT_FALSE(handle_envelope(s, "t1", make_envelope("m1", "t1", "changed")));
  EXPECT_FALSE(handle_envelope(s, "t1", make_envelope("", "t1", "x")));
  handle_gateway_message(s, "t1",
                         net::WsItem{net::WsItem::Kind::kText, R"({"id":"m2"} {"id":"m3"})"});
  handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kText, "[1]"});
  handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kBinary, "{\"id\":\"\xff\"}"});
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(host_.toasts().empty());
  EXPECT_EQ(read("envelopes.json"), file);
  // A binary frame of valid UTF-8 JSON counts like a text frame.
  handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kBinary, R"({"id":"m4"})"});
  EXPECT_EQ(s.lock()->envelopes.front().id, "m4");
}

// A faulty service or proxy can send bad frames at any rate; the log's folder stays within its cap
// (the file and one older one), each kind of bad frame keeps its WARN there with the count of the
// ones held back, and the next good envelope is stored as ever.
TEST_F(LiveEnvelope, AFloodOfBadFramesKeepsTheLogWithinItsCap) {
  Config config;
  config.subscriptions = {make_sub("t1")};
  AppState& s = make_state(config);
  vyr::test::ScratchDir logs("logs");
  const std::string path = (logs / "vyr.log").string();
  constexpr uint64_t kCap = 4 << 10;
  struct LogIntoTheFolder {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    LogIntoTheFolder(const std::string& path, uint64_t cap) {
      process_logger().set_clock(clock);
      process_logger().open_file(path, cap);
    }
    ~LogIntoTheFolder() {
      process_logger().set_file(-1);
      process_logger().set_clock(system_clock());
    }
  } log_into(path, kCap);
  const std::pair<const char*, const char*> frames[] = {
      {"x", "bad envelope: expected value at line 1 column 1"},
      {"{}", "bad envelope: missing field `id` at line 1 column 2"},
      {"[1]", "bad envelope: invalid type: sequence, expected struct Envelope at line 1 column 0"},
      {R"({"id":"a"} 1)", "bad envelope: trailing characters at line 1 column 12"},
  };
  constexpr int kSeconds = 4, kPerSecond = 2500;
  for (int second = 0; second < kSeconds; ++second) {
    for (int i = 0; i < kPerSecond; ++i) {
      handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kText, frames[i % 4].first});
    }
    log_into.clock->advance(std::chrono::seconds(1));
  }
  log_info("the flood is over");
  handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kText, R"({"id":"good"})"});

  const std::string now = read_file(path).value().value_or("");
  const std::string before = read_file(path + ".1").value().value_or("");
  EXPECT_LE(now.size(), kCap);
  EXPECT_GT(before.size(), 0u) << "the flood was meant to fill more than one file";
  EXPECT_LE(before.size(), kCap);
  const std::string both = before + now;
  for (const auto& [frame, warn] : frames) {
    EXPECT_NE(both.find(std::string(" WARN ") + warn + "\n"), std::string::npos) << frame;
  }
  EXPECT_NE(both.find(" WARN " + std::to_string(kPerSecond / 4 - kRepeatsPerSecond) +
                      " more \"bad envelope: expected value\" lines within one second were not "
                      "written\n"),
            std::string::npos);
  EXPECT_EQ(s.lock()->envelopes.front().id, "good");
  EXPECT_NE(read("envelopes.json").find("\"good\""), std::string::npos);
}

// A bad frame can be megabytes long: its WARN quotes the start of the bad value and its length,
// so that a flood of them keeps minutes of the log instead of seconds.
TEST_F(LiveEnvelope, ALargeBadFramesWarnIsShort) {
  Config config;
  config.subscriptions = {make_sub("t1")};
  AppState& s = make_state(config);
  vyr::test::LogCapture log;
  const std::string value(1 << 20, 'x');
  const std::string frame = R"({"id":"m1","opens":")" + value + R"("})";
  handle_gateway_message(s, "t1", net::WsItem{net::WsItem::Kind::kText, frame});
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string warn = log.lines()[0].substr(25);
  EXPECT_EQ(warn, "WARN bad envelope: invalid type: string \"" + value.substr(0, 254) +
                      "\"... (1048576 bytes), expected u64 at line 1 column " +
                      std::to_string(frame.size() - 1));
  EXPECT_LT(warn.size(), 400u);
  EXPECT_TRUE(s.lock()->envelopes.empty());
}

// A burst: the page and the tray get the first state at once and then one state per interval
// carrying everything since; toasts beyond the burst limit fold into one summary at the end of
// the window, logged once.
TEST_F(LiveEnvelope, BurstIsCoalescedForTheMainThread) {
  pacing_clock_->set_auto_advance(false);
  Config config;
  config.subscriptions = {make_sub("t1", 5)};
  config.subscriptions[0].local_alias = "Ops";
  AppState& s = make_state(config);
  vyr::test::LogCapture log;
  constexpr int kBurst = 50;
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(handle_envelope(
        s, "t1", make_envelope("m" + std::to_string(i), "t1", "T" + std::to_string(i))));

  // At once: one state, the first toasts with their alerts; a state and a summary wait.
  ASSERT_TRUE(pacing_clock_->wait_for_sleepers(2));
  EXPECT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.trays().size(), 1u);
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"Ops", "T0", true, kCritical},
                                                      {"Ops", "T1", true, kCritical},
                                                      {"Ops", "T2", true, kCritical}}));
  EXPECT_EQ(host_.alerts(), (std::vector<int>{2, 2, 2}));
  // Nothing is logged per held toast: the whole burst gets one line, with its summary.
  EXPECT_EQ(log.lines().size(), 0u);

  // One interval later: one more state, and it is the latest.
  pacing_clock_->advance(STATE_ANNOUNCE_INTERVAL);
  auto states = [&] { return host_.events().size(); };
  for (int i = 0; i < 500 && states() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(states(), 2u);
  auto last = nlohmann::json::parse(host_.events().back().second);
  EXPECT_EQ(last["envelopes"].size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(last["envelopes"][0]["id"], "m49");
  ASSERT_EQ(host_.trays().size(), 2u);
  EXPECT_EQ(host_.trays().back().second.front().id, "m49");

  // The window ends: one summary toast with the loudest held alert.
  pacing_clock_->advance(TOAST_WINDOW);
  for (int i = 0; i < 500 && host_.toasts().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host_.toasts().size(), 4u);
  EXPECT_EQ(host_.toasts().back(),
            (ToastRecord{"Vyr", "47 more messages arrived", true, kCritical}));
  EXPECT_EQ(log.count("toast burst summary: 47 held toasts shown as one"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(host_.alerts(), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(states(), 2u);

  // Quiet again: the next envelope's toast is shown on its own. The summary opened a window,
  // so two more fit in it.
  ASSERT_TRUE(handle_envelope(s, "t1", make_envelope("late", "t1", "Late")));
  EXPECT_EQ(host_.toasts().back(), (ToastRecord{"Ops", "Late", true, kCritical}));
  EXPECT_EQ(held_toasts_text(1), "1 more message arrived");
}

}  // namespace
}  // namespace vyr::inbox
