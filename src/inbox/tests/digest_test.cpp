#include "vyr/inbox/digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "vyr/inbox/events.h"
#include "vyr/inbox/gateway.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/util/file_faults.h"
#include "vyr/util/store_writer.h"
#include "vyr/util/task.h"

namespace vyr::inbox {
namespace {

using testing::InboxFixture;
using testing::kCritical;
using testing::make_envelope;
using testing::make_sub;
using testing::ToastRecord;

// 2025-01-01T10:00:00Z
constexpr uint64_t kTen = 1735725600;

TEST(AppendToDigest, TitlesCountAndPeriods) {
  PendingMap m;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_FALSE(append_to_digest(m, "t", DigestMode::kHourly, "n" + std::to_string(i), " Ops ",
                                  kTen + 60 * i));
  }
  const Pending& b = m.at("t");
  EXPECT_EQ(b.count, 7u);
  EXPECT_EQ(b.titles, (std::vector<std::string>{"n3", "n4", "n5", "n6", "n7"}));
  EXPECT_EQ(b.alias, "Ops");
  EXPECT_EQ(b.bucket, kTen / 3600);

  // A blank display name keeps the alias; a blank title is "(untitled)"; long titles are cut
  // to 80 characters after trimming.
  PendingMap n;
  (void)append_to_digest(n, "t", DigestMode::kDaily, "   ", "A", kTen);
  (void)append_to_digest(n, "t", DigestMode::kDaily, "  " + std::string(100, 'x') + " ", " ", kTen);
  EXPECT_EQ(n.at("t").alias, "A");
  EXPECT_EQ(n.at("t").titles, (std::vector<std::string>{"(untitled)", std::string(80, 'x')}));
}

TEST(AppendToDigest, AnotherPeriodOrModePushesTheBatchOut) {
  PendingMap m;
  (void)append_to_digest(m, "t", DigestMode::kHourly, "first", "", kTen + 59 * 60);
  auto out = append_to_digest(m, "t", DigestMode::kHourly, "second", "", kTen + 61 * 60);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->count, 1u);
  EXPECT_EQ(out->titles, std::vector<std::string>{"first"});
  EXPECT_EQ(m.at("t").count, 1u);
  EXPECT_EQ(m.at("t").titles, std::vector<std::string>{"second"});

  // hourly -> daily in the same hour still pushes out.
  out = append_to_digest(m, "t", DigestMode::kDaily, "third", "", kTen + 62 * 60);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->mode, DigestMode::kHourly);
  EXPECT_EQ(m.at("t").mode, DigestMode::kDaily);
}

TEST(DueDigest, OnlyEndedNonEmptyBatchesAreDue) {
  PendingMap m;
  m["a"] = Pending{"a", DigestMode::kHourly, kTen / 3600, {"x"}, 1, ""};
  m["b"] = Pending{"b", DigestMode::kHourly, kTen / 3600 - 1, {}, 0, ""};  // count 0
  m["c"] = Pending{"c", DigestMode::kOff, 0, {"x"}, 1, ""};
  m["d"] = Pending{"d", DigestMode::kDaily, kTen / 86400, {"x"}, 1, ""};
  EXPECT_TRUE(due_digest_keys(m, kTen + 3599).empty());
  EXPECT_EQ(due_digest_keys(m, kTen + 3600), std::vector<std::string>{"a"});
  auto keys = std::vector<std::string>{"zz", "a"};
  auto taken = take_due_pending(keys, m);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->topic_id, "a");
  EXPECT_FALSE(take_due_pending(keys, m));
  EXPECT_EQ(m.count("a"), 0u);
}

class DigestFlow : public InboxFixture {};

TEST_F(DigestFlow, HourlyBatchIsFlushedOnceAfterItsHour) {
  Config c;
  c.subscriptions = {make_sub("t1", 3, "hourly")};
  c.subscriptions[0].local_alias = "Ops";
  AppState& s = make_state(c);
  at(kTen + 5 * 60);
  EXPECT_TRUE(handle_envelope(s, "t1", make_envelope("m1", "t1", "one")));
  at(kTen + 40 * 60);
  EXPECT_TRUE(handle_envelope(s, "t1", make_envelope("m2", "t1", "two")));
  EXPECT_TRUE(host_.toasts().empty());
  // The store changed twice (the second announcement may come a moment later, coalesced).
  for (int i = 0; i < 500 && host_.events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host_.events().size(), 2u);
  EXPECT_NE(read("digest.json").find("\"count\": 2"), std::string::npos);

  at(kTen + 3599);
  EXPECT_EQ(digest_flush_pass(s), 0u);
  at(kTen + 3600);
  EXPECT_EQ(digest_flush_pass(s), 1u);
  EXPECT_EQ(digest_flush_pass(s), 0u);
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"Ops", "2 updates: one, two", true}}));
  EXPECT_EQ(read("digest.json"), "{\n  \"pending\": {}\n}");
}

TEST_F(DigestFlow, NextHourPushesOutAtOnceWithTheTopicsDecision) {
  Config c;
  c.subscriptions = {make_sub("t1", 5, "hourly")};
  AppState& s = make_state(c);
  at(kTen + 59 * 60);
  (void)handle_envelope(s, "t1", make_envelope("m1", "t1", "one"));
  at(kTen + 61 * 60);
  (void)handle_envelope(s, "t1", make_envelope("m2", "t1", "two"));
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"Vyr", "1 update: one", true, kCritical}}));
  EXPECT_EQ(host_.alerts(), std::vector<int>{2});
  auto guard = s.lock();
  EXPECT_EQ(guard->digest.at("t1").titles, std::vector<std::string>{"two"});
}

TEST_F(DigestFlow, FileBatchesAtStartUp) {
  // A count-0 batch is never flushed; an unfollowed one is announced as loudness 3.
  write(
      "digest.json",
      R"({"pending":{"t1":{"topic_id":"t1","mode":"hourly","bucket":1,"count":0},)"
      R"("gone":{"topic_id":"gone","mode":"daily","bucket":1,"titles":["x"],"count":1,"alias":"G"}}})");
  Config c;
  c.subscriptions = {make_sub("t1", 3, "hourly")};
  AppState& s = make_state(c);
  {
    auto g = s.lock();
    load_digest_store(*g);
    ASSERT_EQ(g->digest.size(), 2u);
  }
  at(kTen);
  EXPECT_EQ(digest_flush_pass(s), 1u);
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"G", "1 update: x", true}}));
  host_.clear();
  (void)handle_envelope(s, "t1", make_envelope("m1", "t1", "one"));
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"Vyr", "0 updates", true}}));

  // A file with a capitalised mode is ignored whole.
  write("digest.json", R"({"pending":{"t1":{"topic_id":"t1","mode":"Hourly","bucket":1}}})");
  auto g = s.lock();
  load_digest_store(*g);
  EXPECT_TRUE(g->digest.empty());
}

TEST_F(DigestFlow, FlushTaskRunsEveryThirtySecondsOfVirtualTime) {
  clock_->set_auto_advance(false);
  Config c;
  AppState& s = make_state(c);
  at(kTen + 10);
  {
    auto g = s.lock();
    g->digest["t"] = Pending{"t", DigestMode::kHourly, kTen / 3600, {"a"}, 1, "T"};
  }
  auto state = state_;
  auto task = spawn("digest_flush_task", [state] { digest_flush_task(state); });
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(host_.toasts().empty());
  clock_->advance(std::chrono::seconds(3600));  // the hour ends while the task sleeps
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(host_.toasts(), (std::vector<ToastRecord>{{"T", "1 update: a", true}}));
  state_->stopping = true;
  clock_->advance(std::chrono::seconds(30));
  EXPECT_TRUE(task.wait_for(std::chrono::seconds(5)));
}

// digest.json under a burst. The app's one store writer runs here on a virtual clock that moves
// only when the test moves it, over a file seam that counts the writes of each file.
class DigestSaves : public InboxFixture {
 protected:
  void SetUp() override {
    InboxFixture::SetUp();
    Config c;
    c.subscriptions = {make_sub("t1", 3, "hourly")};
    make_state(c);
    at(kTen + 5 * 60);
  }
  void TearDown() override {
    writer_clock_->set_auto_advance(true);  // lets a writer waiting out its gap see the end
    InboxFixture::TearDown();
  }

  // One envelope into the digest-mode topic "t1", saved, then `n` more at once: these all wait
  // for the writer's gap. Envelope i is titled "title i".
  void burst(int n) {
    ASSERT_TRUE(handle_envelope(*state_, "t1", make_envelope("m0", "t1", "title 0")));
    flush_store_files();
    for (int i = 1; i <= n; ++i) {
      const std::string id = std::to_string(i);
      ASSERT_TRUE(handle_envelope(*state_, "t1", make_envelope("m" + id, "t1", "title " + id)));
    }
  }
  int digest_saves() const { return disk_.writes("digest.json"); }
  // The batch of "t1" in digest.json as the disk holds it now (nothing flushed first).
  std::optional<Pending> on_disk() const {
    auto bytes = read_file((dir_ / "digest.json").string());
    if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
    auto pending = read_digest_store(**bytes);
    if (!pending.ok() || pending->count("t1") == 0) return std::nullopt;
    return pending->at("t1");
  }
  uint32_t count_on_disk() const {
    auto batch = on_disk();
    return batch ? batch->count : 0;
  }
  std::vector<std::string> titles_on_disk() const {
    auto batch = on_disk();
    return batch ? batch->titles : std::vector<std::string>{};
  }
  // Lets the writer's gap pass; whether it then made its round of saves (waited for to its end).
  bool gap_passes() {
    const int before = writer_saves_.load();
    if (!writer_clock_->wait_for_sleepers(1)) return false;
    writer_clock_->advance(kStoreSaveGap);
    if (!test::wait_until([&] { return writer_saves_.load() > before; })) return false;
    writer_.flush();  // returns once the round under way has ended; nothing else waits
    return true;
  }

  FaultyFileSystem disk_;
  ScopedFileSystem disk_seam_{disk_};
  std::shared_ptr<VirtualClock> writer_clock_ =
      std::make_shared<VirtualClock>(from_unix_millis(0), /*auto_advance=*/false);
  std::atomic<int> writer_saves_{0};
  StoreWriter writer_{writer_clock_, kStoreSaveGap,
                      [this](const std::string& path, std::string_view text, Durability d) {
                        (void)save_store_file(path, text, d);
                        ++writer_saves_;
                      }};
  ScopedStoreWriter writer_seam_{writer_};
};

// What brings the newest batches of a burst to the disk.
enum class CatchUp { kTheWritersGapPasses, kASyncRestart };

class DigestBurst : public DigestSaves, public ::testing::WithParamInterface<CatchUp> {};

// A burst into a digest-mode topic costs digest.json one save at its start and one per gap of
// the writer, not one per envelope; a sync restart does not wait for the gap. Either way the
// newest batch reaches the disk whole.
TEST_P(DigestBurst, IsSavedAtItsStartAndThenWithTheNewestBatch) {
  burst(1000);
  EXPECT_EQ(digest_saves(), 1);
  EXPECT_EQ(count_on_disk(), 1u) << "the burst waits for the writer";
  if (GetParam() == CatchUp::kASyncRestart) {
    state_->stopping = true;  // no supervisor starts: only the restart's own steps run
    (void)restart_sync(state_);
  } else {
    ASSERT_TRUE(gap_passes());
  }
  const auto batch = on_disk();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->count, 1001u);
  EXPECT_EQ(batch->titles, (std::vector<std::string>{"title 996", "title 997", "title 998",
                                                     "title 999", "title 1000"}));
  EXPECT_EQ(digest_saves(), 2);
}

INSTANTIATE_TEST_SUITE_P(Inbox, DigestBurst,
                         ::testing::Values(CatchUp::kTheWritersGapPasses, CatchUp::kASyncRestart),
                         [](const auto& info) {
                           return info.param == CatchUp::kASyncRestart ? "SyncRestart" : "Gap";
                         });

// What removes a batch from digest.json before anyone is told of it.
enum class Removal { kAnnouncedByTheFlushTask, kPushedOutByTheNextHour, kTopicUnfollowed };

class DigestRemoval : public DigestSaves, public ::testing::WithParamInterface<Removal> {};

// A batch that leaves the map with a save that must be on the disk at once (the batch is about
// to be announced, or its topic was left) is gone from the file when the step returns, and a
// text of the burst still waiting for the writer's gap never brings it back.
TEST_P(DigestRemoval, ARemovedBatchNeverComesBackFromAnOlderText) {
  burst(100);
  ASSERT_EQ(titles_on_disk(), std::vector<std::string>{"title 0"});
  std::vector<std::string> left;  // the titles of the batch left on the disk
  switch (GetParam()) {
    case Removal::kAnnouncedByTheFlushTask:
      at(kTen + 3600);
      ASSERT_EQ(digest_flush_pass(*state_), 1u);
      break;
    case Removal::kPushedOutByTheNextHour:
      at(kTen + 3600 + 60);
      ASSERT_TRUE(handle_envelope(*state_, "t1", make_envelope("next", "t1", "next hour")));
      left = {"next hour"};
      break;
    case Removal::kTopicUnfollowed: {
      auto data = state_->lock();
      data->config.subscriptions = {make_sub("t2")};
      ASSERT_EQ(scrub_unfollowed(*data, false), 101u);
      break;
    }
  }
  EXPECT_EQ(titles_on_disk(), left) << "saved before the step returned";
  ASSERT_TRUE(gap_passes()) << "the envelopes of the burst still wait for the writer";
  EXPECT_EQ(titles_on_disk(), left);
}

INSTANTIATE_TEST_SUITE_P(Inbox, DigestRemoval,
                         ::testing::Values(Removal::kAnnouncedByTheFlushTask,
                                           Removal::kPushedOutByTheNextHour,
                                           Removal::kTopicUnfollowed),
                         [](const auto& info) {
                           switch (info.param) {
                             case Removal::kAnnouncedByTheFlushTask:
                               return "FlushTask";
                             case Removal::kPushedOutByTheNextHour:
                               return "PushedOut";
                             case Removal::kTopicUnfollowed:
                               return "Unfollowed";
                           }
                           return "";
                         });

}  // namespace
}  // namespace vyr::inbox
