#include "vyr/inbox/gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "vyr/inbox/catch_up.h"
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
using testing::topic_history;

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

// A gateway task's story, one step at a time: its connections, frames and drops, and the
// catch-up pages it takes.
struct Step {
  enum Kind { kConnect, kFrames, kDrop, kPage, kFill, kRestart, kLate } kind;
  std::vector<std::pair<std::string, std::string>> envelopes = {};  // id (also its title), ts
  uint64_t connection = 0;  // kPage: the connection it was fetched after; 0: the current one
};
Step connect() { return {Step::kConnect}; }
Step drop() { return {Step::kDrop}; }
// A new sync generation (settings saved, a follow, a sign-in): its supervisor takes the topic's
// record from the book; its backfill is the page that follows, of connection 0.
Step restart() { return {Step::kRestart}; }
// The supervisor of the generation before the current one runs late: it takes its record from
// the book only now, after the newer one did, and its backfill page (these envelopes) lands.
Step late(std::vector<std::pair<std::string, std::string>> e) { return {Step::kLate, e}; }
Step frames(std::vector<std::pair<std::string, std::string>> e) { return {Step::kFrames, e}; }
Step page(std::vector<std::pair<std::string, std::string>> e, uint64_t connection = 0) {
  return {Step::kPage, e, connection};
}
// Envelopes of another, quiet topic, newer than any of the story's: the store's cap lets the
// story's go, and keeps out what a page brings of the story later (it holds the newest it knows).
Step fill() { return {Step::kFill}; }

class CatchUpPage : public InboxFixture {
 protected:
  // Plays the steps for topic "t1" (loudness 3); returns the texts of the toasts, in order.
  std::vector<std::string> play(const HeldMark& at_start, const std::vector<Step>& steps) {
    Config config;
    config.subscriptions = {make_sub("t1"), make_sub("t9", 0)};
    AppState& s = make_state(config);
    // The first generation's record, kept in the book as its supervisor keeps it.
    uint64_t generation = 1;
    s.sync_generation = generation;
    std::shared_ptr<TopicWatch> watch;
    {
      auto data = s.lock();
      watch = begin_topic_watches(*data, generation, {"t1"})[0];
      *watch = TopicWatch("t1", at_start);
    }
    uint64_t connection = 0;
    int filled = 0;
    for (const Step& step : steps) {
      std::vector<Envelope> list;
      for (const auto& [id, ts] : step.envelopes) list.push_back(make_envelope(id, "t1", id, ts));
      switch (step.kind) {
        case Step::kConnect: {
          auto locked = s.lock();
          watch->connected(++connection);
          break;
        }
        case Step::kDrop:
          watch->gap_begins(*s.lock());
          break;
        case Step::kRestart: {
          s.sync_generation = ++generation;
          auto data = s.lock();
          watch = begin_topic_watches(*data, generation, {"t1"})[0];
          connection = 0;
          break;
        }
        case Step::kLate: {
          std::shared_ptr<TopicWatch> own;
          {
            auto data = s.lock();
            own = begin_topic_watches(*data, generation - 1, {"t1"})[0];
          }
          (void)take_catch_up_page(s, generation - 1, *own, 0, std::move(list));
          break;
        }
        case Step::kFrames:
          for (auto& e : list) (void)handle_envelope(s, "t1", std::move(e), watch.get());
          break;
        case Step::kPage:
          (void)take_catch_up_page(s, generation, *watch,
                                   step.connection ? step.connection : connection, std::move(list));
          break;
        case Step::kFill:
          for (size_t i = 0; i < MAX_ENVELOPES; ++i) {
            (void)handle_envelope(
                s, "t9", make_envelope("f" + std::to_string(filled++), "t9", "fill", "99"));
          }
          break;
      }
    }
    std::vector<std::string> texts;
    for (const auto& t : host_.toasts()) texts.push_back(t.text);
    return texts;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& e : state_->lock()->envelopes)
      if (e.topic_id == "t1") ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Each row: what the backfill found, the story (the events of TopicWatch's table), the toasts
// (frames' and catch-ups' in order) and what the store lists of the topic at the end. ts are short
// texts here ("10" < "20"); a row shows at most three toasts, the bound for a burst.
TEST_F(CatchUpPage, AnnouncesWhatTheGapHidOnceAndNothingElse) {
  const HeldMark unknown = HeldMark::unknown(), nothing = HeldMark::nothing();
  // The backfill found one envelope, x.
  const HeldMark x = HeldMark::of_page({make_envelope("x", "t1", "x", "10")});
  struct Case {
    const char* what;
    HeldMark at_start;
    std::vector<Step> steps;
    std::vector<std::string> toasts;
    std::vector<std::string> listed;
  } cases[] = {
      {"the gap's envelopes, oldest first; what was held is no news",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(),
        page({{"c", "30"}, {"b", "20"}, {"a", "10"}})},
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"what the frames stored counts as held after the cap let it go",
       HeldMark::of_page({make_envelope("h", "t1", "h", "05")}),
       {connect(), frames({{"a", "10"}}), fill(), drop(), connect(),
        page({{"b", "20"}, {"a", "10"}, {"h", "05"}})},
       {"a", "b"},
       {}},
      {"what the backfill found counts as held though the store never had it",
       HeldMark::of_page({make_envelope("h", "t1", "h", "10")}),
       {connect(), drop(), connect(), page({{"b", "20"}, {"h", "10"}, {"g", "05"}})},
       {"b"},
       {"b", "g", "h"}},
      {"a failed backfill and nothing held: nothing replayed, all listed",
       unknown,
       {connect(), drop(), connect(), page({{"b", "20"}, {"a", "10"}})},
       {},
       {"a", "b"}},
      {"an empty backfill: all is news",
       nothing,
       {connect(), drop(), connect(), page({{"b", "20"}, {"a", "10"}})},
       {"a", "b"},
       {"a", "b"}},
      {"of the mark's instant, what was not held is news",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(),
        page({{"c", "11"}, {"b", "10"}, {"a", "10"}})},
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"a frame that follows the page is no news",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(), page({{"b", "20"}, {"a", "10"}}),
        frames({{"b", "20"}})},
       {"a", "b"},
       {"a", "b"}},
      {"nor once the cap let it go",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(), page({{"b", "20"}}), fill(),
        frames({{"b", "20"}})},
       {"a", "b"},
       {}},
      {"what came live first is not announced again, though the cap let it go",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(), frames({{"c", "30"}}), fill(),
        page({{"c", "30"}, {"b", "20"}, {"a", "10"}})},
       {"a", "c", "b"},
       {}},
      {"from the first frame on the page is left to the frames",
       nothing,
       {connect(), drop(), connect(), frames({{"c", "30"}}),
        page({{"d", "40"}, {"c", "30"}, {"b", "20"}}), frames({{"d", "40"}})},
       {"c", "b", "d"},
       {"b", "c", "d"}},
      {"a gap whose catch-up never came is announced by the next",
       nothing,
       {connect(), drop(), connect(), frames({{"c", "30"}}), drop(), connect(),
        page({{"d", "40"}, {"c", "30"}, {"b", "20"}})},
       {"c", "b", "d"},
       {"b", "c", "d"}},
      {"a page of an earlier connection announces a later gap's envelope, once",
       nothing,
       {connect(), drop(), connect(), frames({{"c", "30"}}), drop(), connect(),
        page({{"e", "50"}, {"c", "30"}}, 2), fill(), frames({{"e", "50"}})},
       {"c", "e"},
       {}},
      {"several drops without a frame between them are one gap",
       nothing,
       {connect(), frames({{"a", "10"}}), drop(), connect(), drop(), connect(),
        frames({{"c", "30"}}), fill(), page({{"c", "30"}, {"b", "20"}, {"a", "10"}})},
       {"a", "c", "b"},
       {}},
      // The start: the first connection catches up too.
      {"what came between the backfill's page and the first frame is news, the page is not",
       HeldMark::of_page({make_envelope("h", "t1", "h", "10")}),
       {connect(), frames({{"f", "30"}}), page({{"f", "30"}, {"s", "20"}, {"h", "10"}})},
       {"f", "s"},
       {"f", "h", "s"}},
      {"a failed backfill: the first page lists quietly and marks the gap that goes on",
       unknown,
       {connect(), page({{"a", "10"}}), drop(), connect(), page({{"b", "20"}, {"a", "10"}})},
       {"b"},
       {"a", "b"}},
      // Connections that end before their first frame, and pages that land after them.
      {"a page landing after its connection ended, before the next: the gap goes on",
       x,
       {connect(), drop(), connect(), drop(), page({{"a", "20"}, {"x", "10"}}), connect(),
        page({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b"},
       {"a", "b", "x"}},
      {"and what it announced stays announced once the cap let it go",
       x,
       {connect(), drop(), connect(), drop(), page({{"a", "20"}, {"x", "10"}}), fill(), connect(),
        page({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b"},
       {}},
      {"a page landing after the next connection's first frame",
       x,
       {connect(), drop(), connect(), drop(), connect(), frames({{"c", "40"}}),
        page({{"c", "40"}, {"a", "20"}, {"x", "10"}}, 2),
        page({{"c", "40"}, {"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"c", "a", "b"},
       {"a", "b", "c", "x"}},
      {"a page landing after its connection, which had frames, ended",
       x,
       {connect(), frames({{"c", "30"}}), drop(), page({{"e", "50"}, {"c", "30"}, {"x", "10"}}),
        connect(), page({{"f", "60"}, {"e", "50"}, {"c", "30"}, {"x", "10"}})},
       {"c", "e", "f"},
       {"c", "e", "f", "x"}},
      {"flapping: each page lands after its connection ended",
       x,
       {connect(), drop(), connect(), drop(), page({{"a", "20"}, {"x", "10"}}), connect(), drop(),
        page({{"b", "30"}, {"a", "20"}, {"x", "10"}}), connect(),
        page({{"c", "40"}, {"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b", "c"},
       {"a", "b", "c", "x"}},
      // The first frames share one instant, and the cap lets them go before the page.
      {"the first frames' instant is theirs",
       x,
       {connect(), drop(), connect(), frames({{"c1", "30"}, {"c2", "30"}}), fill(),
        page({{"c2", "30"}, {"c1", "30"}, {"b", "20"}, {"x", "10"}})},
       {"c1", "c2", "b"},
       {}},
      {"another id of that instant, which no frame brought, is the gap's",
       x,
       {connect(), drop(), connect(), frames({{"c1", "30"}, {"c2", "30"}}), fill(),
        page({{"c2", "30"}, {"c1", "30"}, {"g", "30"}, {"x", "10"}})},
       {"c1", "c2", "g"},
       {}},
      // A new sync generation goes on from the last one's record; its backfill is a page.
      {"a gap open at a restart: the new backfill announces what it hid",
       x,
       {connect(), frames({{"a", "20"}}), drop(), restart(),
        page({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b"},
       {"a", "b", "x"}},
      {"a connection up at a restart: what it held is no news",
       x,
       {connect(), frames({{"a", "20"}}), restart(), page({{"a", "20"}, {"x", "10"}}), connect(),
        page({{"a", "20"}, {"x", "10"}}), frames({{"c", "40"}})},
       {"a", "c"},
       {"a", "c", "x"}},
      {"what came after the old generation let go of its connection is news",
       x,
       {connect(), frames({{"a", "20"}}), restart(), page({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b"},
       {"a", "b", "x"}},
      {"a gap closed before a restart, whose catch-up never came",
       x,
       {connect(), drop(), connect(), frames({{"c", "30"}}), restart(),
        page({{"c", "30"}, {"b", "20"}, {"x", "10"}})},
       {"c", "b"},
       {"b", "c", "x"}},
      {"restarts in a row, their backfills failing, keep the gap",
       x,
       {connect(), drop(), restart(), restart(), connect(), page({{"b", "20"}, {"x", "10"}})},
       {"b"},
       {"b", "x"}},
      // A supervisor of an older generation that runs late changes nothing: the newer one's
      // backfill announces the gap, and the next generation goes on from the newer one's record.
      {"a late supervisor of an older generation announces and lists nothing",
       x,
       {connect(), frames({{"a", "20"}}), drop(), restart(),
        late({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a"},
       {"a"}},
      {"what its page held is announced by the newer generation's backfill",
       x,
       {connect(), frames({{"a", "20"}}), drop(), restart(),
        late({{"b", "30"}, {"a", "20"}, {"x", "10"}}),
        page({{"b", "30"}, {"a", "20"}, {"x", "10"}})},
       {"a", "b"},
       {"a", "b", "x"}},
      {"once, and the next generation takes the newer one's record, not the late one's",
       x,
       {restart(), late({{"b", "30"}, {"x", "10"}}), fill(), page({{"b", "30"}, {"x", "10"}}),
        restart(), page({{"b", "30"}, {"x", "10"}})},
       {"b"},
       {}},
      {"a restart before the first backfill landed: that backfill stays quiet",
       unknown,
       {restart(), page({{"b", "20"}, {"a", "10"}}), connect(), page({{"b", "20"}, {"a", "10"}})},
       {},
       {"a", "b"}},
      {"that instant in the page of a connection that has ended",
       x,
       {connect(), drop(), connect(), frames({{"c1", "30"}, {"c2", "30"}}), drop(), connect(),
        fill(), page({{"c2", "30"}, {"c1", "30"}, {"x", "10"}}, 2)},
       {"c1", "c2"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clear();
    EXPECT_EQ(play(c.at_start, c.steps), c.toasts);
    EXPECT_EQ(listed(), c.listed);
  }
}

// Each row: the pages the store is given, in order, by the roads that give them: the start-up
// backfill of each topic, the catch-up after each first connection (which merges only what the
// store does not hold), and a refresh. Whatever the order, the store then holds the newest 200 of
// all it was given: older history never pushes a newer envelope out. A page that brings nothing
// newer than the store keeps writes nothing and emits nothing.
TEST_F(CatchUpPage, TheStoreKeepsTheNewestWhicheverRoadBringsAPage) {
  // A long topic: 300 a second apart. A and B: 150 each, B's all newer. A small topic's 3 sent
  // during the start, after a long topic's history.
  const auto long_topic = topic_history("L", 300, 0);
  const auto a = topic_history("A", 150, 0), b = topic_history("B", 150, 1000);
  const auto big = topic_history("H", 1000, 0), small = topic_history("S", 3, 5000);
  enum Road { kBackfill, kCatchUp, kRefresh };
  struct Given {
    Road road;
    std::vector<Envelope> page;
    bool news = true;  // whether it changes the store (written, emitted)
  };
  struct Case {
    const char* what;
    std::vector<Given> pages;
  } cases[] = {
      {"one long topic: its backfill, then the first connection's catch-up",
       {{kBackfill, long_topic}, {kCatchUp, long_topic, false}}},
      {"A then B, each backfilled and caught up",
       {{kBackfill, a}, {kBackfill, b}, {kCatchUp, a, false}, {kCatchUp, b, false}}},
      {"B then A, each backfilled and caught up",
       {{kBackfill, b}, {kBackfill, a}, {kCatchUp, b, false}, {kCatchUp, a, false}}},
      {"a long topic's page after a short one's at the start",
       {{kBackfill, small}, {kBackfill, big}, {kCatchUp, small, false}, {kCatchUp, big, false}}},
      {"a refresh after that start",
       {{kBackfill, small}, {kBackfill, big}, {kRefresh, small, false}, {kRefresh, big, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.subscriptions = {make_sub("L"), make_sub("A"), make_sub("B"), make_sub("H"),
                            make_sub("S")};
    AppState& s = make_state(config);
    std::map<std::string, TopicWatch> watches;
    std::vector<Envelope> all;
    // Nothing of the page's state is announced or waits to be (announcements are paced).
    auto settled = [&] {
      std::lock_guard<std::mutex> l(s.pacing.mu);
      return !s.pacing.state_dirty && !s.pacing.state_flushing;
    };
    for (const Given& g : c.pages) {
      const std::string topic = g.page.front().topic_id;
      SCOPED_TRACE(topic);
      watches.try_emplace(topic, topic);
      ASSERT_TRUE(vyr::test::wait_until(settled));
      const size_t events = host_.events().size();
      flush_store_files();
      std::filesystem::remove(dir_ / "envelopes.json");
      switch (g.road) {
        case kBackfill:
          (void)take_catch_up_page(s, s.generation(), watches.at(topic), 0, g.page);
          break;
        case kCatchUp:
          s.lock(), watches.at(topic).connected(1);
          (void)take_catch_up_page(s, s.generation(), watches.at(topic), 1, g.page);
          break;
        case kRefresh: {
          auto data = s.lock();
          (void)merge_envelope_page(store_of(*data), g.page);
          break;
        }
      }
      if (g.road != kRefresh) {
        EXPECT_EQ(!read("envelopes.json").empty(), g.news) << "written";
        if (g.news) {
          EXPECT_TRUE(
              vyr::test::wait_until([&] { return settled() && host_.events().size() > events; }));
        } else {
          EXPECT_TRUE(settled());
          EXPECT_EQ(host_.events().size(), events);
        }
      }
      all.insert(all.end(), g.page.begin(), g.page.end());
    }
    std::sort(all.begin(), all.end(),
              [](const Envelope& x, const Envelope& y) { return envelope_order(x, y) < 0; });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Envelope& x, const Envelope& y) { return x.id == y.id; }),
              all.end());
    if (all.size() > MAX_ENVELOPES) all.resize(MAX_ENVELOPES);
    std::vector<std::string> want, stored;
    for (const auto& e : all) want.push_back(e.id);
    for (const auto& e : s.lock()->envelopes) stored.push_back(e.id);
    EXPECT_EQ(stored, want);
  }
}

// 1,000 envelopes published during a gap: a loud topic's are announced within the live path's
// bound for bursts (three toasts, then one summary with the loudest alert), an hourly topic's
// batch counts every one, also those the store's cap let go at once; the store is written once
// and the state emitted once.
TEST_F(CatchUpPage, AThousandGapEnvelopesAreAnnouncedAsABurstIs) {
  pacing_clock_->set_auto_advance(false);
  constexpr int kGap = 1000;
  struct Case {
    const char* what;
    Subscription sub;
    std::vector<ToastRecord> toasts;  // once the toast window has ended
    std::vector<int> alerts;
    uint32_t batch;  // the topic's digest count
  } cases[] = {
      {"loudness 5",
       make_sub("t1", 5),
       {{"Vyr", "gap 0", true, kCritical},
        {"Vyr", "gap 1", true, kCritical},
        {"Vyr", "gap 2", true, kCritical},
        {"Vyr", "997 more messages arrived", true, kCritical}},
       {2, 2, 2, 2},
       0},
      {"hourly digest", make_sub("t1", 5, "hourly"), {}, {}, kGap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.subscriptions = {c.sub};
    AppState& s = make_state(config);
    host_.clear();
    // The backfill found one envelope; the first connection drops at once.
    TopicWatch watch("t1", HeldMark::of_page({make_envelope("old", "t1", "old", "0000")}));
    auto locked = [&](auto step) { step(*s.lock()); };
    locked([&](AppData&) { watch.connected(1); });
    locked([&](AppData& d) { watch.gap_begins(d); });
    locked([&](AppData&) { watch.connected(2); });
    std::vector<Envelope> page;
    for (int i = kGap - 1; i >= 0; --i) {
      std::string ts = std::to_string(i + 1);
      ts.insert(0, 4 - ts.size(), '0');
      page.push_back(make_envelope("m" + std::to_string(i), "t1", "gap " + std::to_string(i), ts));
    }
    page.push_back(make_envelope("old", "t1", "old", "0000"));
    EXPECT_EQ(take_catch_up_page(s, s.generation(), watch, 2, std::move(page)),
              static_cast<size_t>(kGap));
    EXPECT_EQ(s.lock()->envelopes.size(), MAX_ENVELOPES);
    EXPECT_EQ(s.lock()->envelopes.front().id, "m999");
    const auto batch = s.lock()->digest.find("t1");
    EXPECT_EQ(batch == s.lock()->digest.end() ? 0u : batch->second.count, c.batch);
    // The summary waits for the window's end.
    if (!c.toasts.empty()) {
      ASSERT_TRUE(pacing_clock_->wait_for_sleepers(1));
    }
    pacing_clock_->advance(TOAST_WINDOW);
    // The summary and its alert are two posts of the pacing task: both are waited for.
    EXPECT_TRUE(
        vyr::test::wait_until([&] { return host_.posted(c.toasts.size(), c.alerts.size()); }));
    EXPECT_EQ(host_.toasts(), c.toasts);
    EXPECT_EQ(host_.alerts(), c.alerts);
    EXPECT_EQ(host_.events().size(), 1u);
  }
}

// The page's place for an envelope of the mark's own instant: newer when its id was not held.
TEST(HeldMarkTest, OrdersByTsThenByWhatWasHeldOfThatInstant) {
  auto e = [](const char* id, const char* ts) { return make_envelope(id, "t", id, ts); };
  EXPECT_FALSE(HeldMark::unknown().newer(e("a", "99")));
  EXPECT_TRUE(HeldMark::nothing().newer(e("a", "")));
  HeldMark m = HeldMark::of_page({e("a", "10"), e("b", "20"), e("c", "20")});
  EXPECT_FALSE(m.newer(e("b", "20")));
  EXPECT_FALSE(m.newer(e("c", "20")));
  EXPECT_TRUE(m.newer(e("d", "20")));
  EXPECT_TRUE(m.newer(e("a", "21")));
  EXPECT_FALSE(m.newer(e("z", "19")));
  HeldMark unknown = HeldMark::unknown();
  unknown.add(m);
  EXPECT_TRUE(unknown.newer(e("d", "20"))) << "an unknown mark calls nothing newer";
  EXPECT_FALSE(unknown.newer(e("c", "20")));
  // More of one instant than it keeps: the whole instant counts as held.
  HeldMark busy = HeldMark::nothing();
  for (size_t i = 0; i <= HeldMark::kIdsAtTs; ++i) busy.add("30", "x" + std::to_string(i));
  EXPECT_FALSE(busy.newer(e("y", "30")));
  EXPECT_TRUE(busy.newer(e("y", "31")));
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

  // One interval later: one more state, and it is the latest. The tray's rebuild is posted after
  // the state is emitted: both are waited for.
  pacing_clock_->advance(STATE_ANNOUNCE_INTERVAL);
  auto states = [&] { return host_.events().size(); };
  ASSERT_TRUE(vyr::test::wait_until([&] { return states() >= 2 && host_.trays().size() >= 2; }));
  ASSERT_EQ(states(), 2u);
  auto last = nlohmann::json::parse(host_.events().back().second);
  EXPECT_EQ(last["envelopes"].size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(last["envelopes"][0]["id"], "m49");
  ASSERT_EQ(host_.trays().size(), 2u);
  EXPECT_EQ(host_.trays().back().second.front().id, "m49");

  // The window ends: one summary toast with the loudest held alert.
  pacing_clock_->advance(TOAST_WINDOW);
  ASSERT_TRUE(vyr::test::wait_until([&] { return host_.posted(4, 4); }));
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
