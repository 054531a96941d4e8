/*
 * Tests for spawned tasks and their joined results, for the crash handling that turns escaping
 * exceptions, main-thread failures and fatal signals into one ERROR panic log line, and for the
 * virtual clock, sleep cuts and per-thread random numbers. Tasks are started with spawn and read
 * back with join or wait_for. A join gives a result whose error carries the panic text. Death
 * tests run the crash paths in a child process so that the exit code and the panic line can be
 * checked. VirtualClock lets sleeping loops be stepped with advance and wait_for_sleepers instead
 * of waiting in real time.
 */
#include "vyr/util/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyr/test/base.h"
#include "vyr/util/clock.h"
#include "vyr/util/crash.h"
#include "vyr/util/log.h"
#include "vyr/util/random.h"

namespace vyr {
namespace {

using std::chrono::seconds;

TEST(Spawn, ReturnsTheValueOfTheTask) {
  auto t = spawn("adder", [] { return 40 + 2; });
  auto r = t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  std::atomic<int> ran{0};
  // A task with no return value still joins to an ok result, so only the side effect shows that it
  // ran.
  auto v = spawn("void", [&] { ran = 1; });
  EXPECT_TRUE(v.join().ok());
  EXPECT_EQ(ran.load(), 1);
}

TEST(Spawn, AnEscapingExceptionEndsOnlyThatTask) {
  test::LogCapture log;
  // The explicit int return type is needed because a lambda that only throws would otherwise be
  // deduced as void.
  auto bad = spawn("fetch t1", []() -> int { throw std::runtime_error("boom"); });
  auto odd = spawn("odd", [] { throw 7; });
  auto good = spawn("fetch t2", [] { return 1; });
  auto r = bad.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task `fetch t1` panicked: boom");
  // A thrown value that is not a std::exception has no message, so the panic text falls back to
  // "unknown exception".
  EXPECT_EQ(odd.join().error(), "task `odd` panicked: unknown exception");
  // The good task's value is intact although two tasks beside it failed.
  EXPECT_EQ(*good.join(), 1);
  bool found = false;
  for (const auto& l : log.lines()) {
    // The match must start at offset 24, just past a 24-character timestamp such as
    // "…T09:05:03.042Z", so the level has to follow the timestamp directly and the exception text
    // has to sit on the next line.
    if (l.find(" ERROR panic: panicked at task `fetch t1`:\nboom") == 24) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(Crash, MainThreadFailureExitsWith101AfterAPanicLine) {
  // Each EXPECT_EXIT runs its statement in a child process, so the exit with 101 ends only that
  // child.
  EXPECT_EXIT(fail_main_thread("set-up failed"), ::testing::ExitedWithCode(101),
              "ERROR panic: set-up failed");
  EXPECT_EXIT(run_main_guarded([]() -> int { throw std::runtime_error("no dir"); }),
              ::testing::ExitedWithCode(101), "ERROR panic: no dir");
  // When the callable returns normally, run_main_guarded hands back its return value.
  EXPECT_EQ(run_main_guarded([] { return 0; }), 0);
}

TEST(Crash, FatalSignalsWriteAPanicLineThenDie) {
  // The threadsafe style re-runs the test binary for each death test instead of forking, and the
  // tasks spawned earlier make that necessary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_hook();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "ERROR panic: fatal signal 11 \\(SIGSEGV\\)");
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread([] { throw std::logic_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "ERROR panic: panicked at terminate:\nescaped");
}

// The pipe's read end is closed, so the logger's write fails, and exit code 0 shows that the
// failed write ended neither the line nor the process.
TEST(Crash, AClosedStandardErrorDoesNotEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_crash_hook();
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(2);
        close(fds[0]);
        Logger log(system_clock(), fds[1]);
        log.line("INFO", "nobody reads this");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Crash, SignalLineFormat) {
  char buf[160];
  // The first argument after the buffer size is Unix milliseconds, and its last three digits, 042,
  // come back as the fraction of the second.
  size_t n = format_signal_line(buf, sizeof buf, 1741338303042, SIGABRT);
  EXPECT_EQ(std::string(buf, n),
            "2025-03-07T09:05:03.042Z ERROR panic: fatal signal 6 (SIGABRT)\n");
  n = format_signal_line(buf, sizeof buf, 951782400999, SIGBUS);
  EXPECT_EQ(std::string(buf, n), "2000-02-29T00:00:00.999Z ERROR panic: fatal signal 7 (SIGBUS)\n");
  // With only 10 bytes of room the function reports 9 bytes written instead of the full line.
  n = format_signal_line(buf, 10, 0, SIGILL);
  EXPECT_EQ(n, 9u);  // truncated, never overrun
}

TEST(VirtualClockTest, AutoAdvanceRunsBackOffInstantly) {
  VirtualClock clock(from_unix_millis(0));
  // The sleeps are 1, 2, 4, 8 and 16 seconds, 31 in all. Auto-advance moves the clock by each
  // sleep at once.
  for (int i = 0; i < 5; ++i) clock.sleep_for(seconds(1 << i));
  EXPECT_EQ(clock.total_slept(), seconds(31));
  EXPECT_EQ(unix_seconds(clock.now()), 31);
}

TEST(VirtualClockTest, ManualModeParksSleepersUntilTimeIsAdvanced) {
  VirtualClock clock(from_unix_millis(0), /*auto_advance=*/false);
  std::atomic<int> passes{0};
  auto loop = spawn("flush", [&] {
    for (int i = 0; i < 3; ++i) {
      ++passes;
      clock.sleep_for(seconds(30));
    }
  });
  // This waits until the task is parked in its first sleep, so passes is read only after its
  // increment.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(passes.load(), 1);
  clock.advance(seconds(29));
  // After 29 of 30 seconds the task is still asleep.
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(seconds(1));
  // After one more second it wakes, runs pass 2 and parks again. This wait makes sure pass 2
  // happened before it is checked.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(passes.load(), 2);
  clock.advance(seconds(30));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The third sleep ends at 90 seconds and the loop finishes: 3 passes of 30 seconds each.
  clock.advance(seconds(30));
  EXPECT_TRUE(loop.join().ok());
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(unix_seconds(clock.now()), 90);
}

// A sleep with a cut ends when it is cut, on the real clock and on a virtual one in manual mode
// (whose time then stays where it was); a cut made before the sleep ends it at its start.
TEST(VirtualClockTest, ACutEndsASleepAtOnce) {
  VirtualClock manual(from_unix_millis(0), /*auto_advance=*/false);
  struct Case {
    const char* what;
    Clock* clock;
  } cases[] = {{"virtual", &manual}, {"system", system_clock().get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SleepCut cut;
    auto sleeper = spawn("sleeper", [&] { return c.clock->sleep_for(std::chrono::hours(1), cut); });
    // Only the manual clock counts sleepers. On the system clock the 50 ms check alone shows that
    // the sleep has not ended.
    if (c.clock == &manual) {
      ASSERT_TRUE(manual.wait_for_sleepers(1));
    }
    EXPECT_FALSE(sleeper.wait_for(std::chrono::milliseconds(50)));
    cut.cut();
    ASSERT_TRUE(sleeper.wait_for(std::chrono::seconds(10)));
    // sleep_for returns true when a cut ended it.
    EXPECT_TRUE(sleeper.join().value());
    EXPECT_TRUE(c.clock->sleep_for(std::chrono::hours(1), cut));  // already cut: no wait
  }
  // The cut left the manual clock at 0, and no sleeper stays parked.
  EXPECT_EQ(unix_seconds(manual.now()), 0);
  EXPECT_EQ(manual.sleepers(), 0);

  // Uncut, it sleeps its time out.
  VirtualClock automatic(from_unix_millis(0));
  SleepCut never;
  // False means the full 5 seconds ran out, and auto-advance moved the clock by exactly that.
  EXPECT_FALSE(automatic.sleep_for(seconds(5), never));
  EXPECT_EQ(unix_seconds(automatic.now()), 5);
}

TEST(Random, SeededSequencesRepeatPerThread) {
  // Re-seeding the calling thread with the same value replays the same sequence.
  seed_thread_random(7);
  uint64_t a = random_u64(), b = random_u64();
  seed_thread_random(7);
  EXPECT_EQ(random_u64(), a);
  EXPECT_EQ(random_u64(), b);
  EXPECT_NE(a, b);
  // Another thread has its own generator: the seed here does not fix its sequence.
  auto other = spawn("rng", [] { return random_u64(); });
  EXPECT_TRUE(other.join().ok());
}

}  // namespace
}  // namespace vyr
