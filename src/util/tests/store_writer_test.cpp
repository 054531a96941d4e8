#include "vyr/util/store_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace {

using namespace std::chrono_literals;

constexpr Duration kGap = 500ms;

// A writer on a virtual clock that only moves when the test moves it, recording its saves.
class StoreWriterTest : public ::testing::Test {
 protected:
  struct Saved {
    std::string path, text;
    bool operator==(const Saved&) const = default;
  };

  StoreWriterTest()
      : clock_(std::make_shared<VirtualClock>(from_unix_millis(0), /*auto_advance=*/false)),
        writer_(std::make_unique<StoreWriter>(
            clock_, kGap, [this](const std::string& path, std::string_view text, Durability) {
              std::unique_lock l(mu_);
              // A held save ends when released, or after a while should nobody release it.
              held_cv_.wait_for(l, 10s, [&] { return !held_; });
              saved_.push_back({path, std::string(text)});
            })) {}

  ~StoreWriterTest() override {
    hold(false);
    clock_->set_auto_advance(true);  // lets a writer waiting out its gap see the end
    writer_.reset();
  }

  // While held, every save waits (a slow disk).
  void hold(bool held) {
    {
      std::lock_guard l(mu_);
      held_ = held;
    }
    held_cv_.notify_all();
  }

  std::vector<Saved> saved() {
    std::lock_guard l(mu_);
    return saved_;
  }

  // Waits (in real time, bounded) until `n` saves were made.
  bool wait_for_saves(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (saved().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void submit(const std::string& path, const std::string& text) {
    writer_->submit(
        path, [text] { return text; }, Durability::kAtomic);
  }

  // "a" saved as "0"; then "a" as "1", "b" as "b1" and "a" as "2" waiting for the gap.
  void submit_texts_within_a_gap() {
    submit("a", "0");
    ASSERT_TRUE(wait_for_saves(1));
    submit("a", "1");
    submit("b", "b1");
    submit("a", "2");
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }

  std::shared_ptr<VirtualClock> clock_;
  std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;  // mu_
  std::vector<Saved> saved_;
  std::unique_ptr<StoreWriter> writer_;
};

// A burst of texts after a quiet time: the first is saved at once, the rest wait out the gap and
// become one save of the newest text per path; then the writer rests until the next text.
TEST_F(StoreWriterTest, ABurstIsSavedOnceAtItsStartAndOncePerGap) {
  submit("a", "0");
  ASSERT_TRUE(wait_for_saves(1));
  for (int i = 1; i <= 1000; ++i) {
    submit("a", std::to_string(i));
    if (i % 10 == 0) submit("b", "b" + std::to_string(i));
  }
  ASSERT_TRUE(clock_->wait_for_sleepers(1)) << "the writer waits out the gap";
  EXPECT_EQ(saved().size(), 1u) << "nothing more is saved before the gap has passed";

  clock_->advance(kGap - 1ms);
  EXPECT_EQ(saved().size(), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(wait_for_saves(3));
  EXPECT_EQ(saved(), (std::vector<Saved>{{"a", "0"}, {"a", "1000"}, {"b", "b1000"}}));

  // More texts within the next gap wait for it too; none comes twice.
  submit("a", "1001");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(kGap);
  ASSERT_TRUE(wait_for_saves(4));
  clock_->advance(10 * kGap);
  EXPECT_EQ(saved().size(), 4u);
  EXPECT_EQ(saved().back(), (Saved{"a", "1001"}));
}

// A flush saves what waits for the gap at once, on the caller's thread, and the writer does not
// save it again when the gap ends; a flush with nothing waiting saves nothing.
TEST_F(StoreWriterTest, FlushSavesTheNewestTextsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(submit_texts_within_a_gap());
  writer_->flush();
  EXPECT_EQ(saved(), (std::vector<Saved>{{"a", "0"}, {"a", "2"}, {"b", "b1"}}));
  writer_->flush();
  clock_->advance(kGap);
  clock_->advance(kGap);
  EXPECT_EQ(saved().size(), 3u);
}

// A flush of one path saves its newest text alone, after a save the writer is making; the
// other paths keep waiting for the gap, and the flushed text is not saved again.
TEST_F(StoreWriterTest, FlushOfOnePathSavesItAlone) {
  ASSERT_NO_FATAL_FAILURE(submit_texts_within_a_gap());
  writer_->flush("a");
  EXPECT_EQ(saved(), (std::vector<Saved>{{"a", "0"}, {"a", "2"}}));
  writer_->flush("c");  // nothing waits for it
  clock_->advance(kGap);
  ASSERT_TRUE(wait_for_saves(3));
  clock_->advance(10 * kGap);
  EXPECT_EQ(saved(), (std::vector<Saved>{{"a", "0"}, {"a", "2"}, {"b", "b1"}}));
}

// The end of the process flushes with a bound: while a save hangs on a slow disk the flush comes
// back at its bound, and the save goes on without it; otherwise it comes back once all is saved.
TEST_F(StoreWriterTest, FlushWithinComesBackAtItsBoundWhileASaveHangs) {
  EXPECT_TRUE(writer_->flush_within(0ms)) << "nothing waits";
  submit("a", "0");
  ASSERT_TRUE(wait_for_saves(1));
  hold(true);
  submit("a", "1");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_FALSE(writer_->flush_within(100ms));
  EXPECT_EQ(saved().size(), 1u);
  hold(false);
  ASSERT_TRUE(wait_for_saves(2));
  EXPECT_EQ(saved().back(), (Saved{"a", "1"}));

  submit("b", "b1");
  EXPECT_TRUE(writer_->flush_within(10s));
  EXPECT_EQ(saved().back(), (Saved{"b", "b1"}));
}

}  // namespace
}  // namespace vyr
