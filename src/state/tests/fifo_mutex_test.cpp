#include "vyr/state/fifo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyr {
namespace {

// Queues `n` threads behind a held lock, one after the other, and returns the order in which
// they got it.
std::vector<int> order_of_service(int n) {
  FifoMutex mu;
  mu.lock();
  std::mutex out_mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      mu.lock();
      {
        std::lock_guard lock(out_mu);
        order.push_back(i);
      }
      mu.unlock();
    });
    // Thread i has taken its place in the queue before thread i+1 starts.
    while (mu.waiting() != static_cast<uint64_t>(i + 1)) std::this_thread::yield();
  }
  mu.unlock();
  for (auto& t : threads) t.join();
  return order;
}

TEST(FifoMutexTest, WaitersAreServedInArrivalOrder) {
  std::vector<int> want(12);
  for (int i = 0; i < 12; ++i) want[i] = i;
  for (int round = 0; round < 5; ++round) EXPECT_EQ(order_of_service(12), want);
}

TEST(FifoMutexTest, TryLockNeverJumpsTheQueue) {
  FifoMutex mu;
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock()) << "held";
  std::atomic<bool> release{false};
  std::thread waiter([&] {
    mu.lock();
    while (!release) std::this_thread::yield();
    mu.unlock();
  });
  while (mu.waiting() != 1) std::this_thread::yield();
  mu.unlock();
  // The lock passed to the queued waiter at unlock, whether or not it has woken yet.
  EXPECT_FALSE(mu.try_lock());
  release = true;
  waiter.join();
  EXPECT_TRUE(mu.try_lock()) << "free and nobody waits";
  mu.unlock();
}

TEST(FifoMutexTest, ATimedWaitTakesTheLockWhenItsTurnComes) {
  FifoMutex mu;
  EXPECT_TRUE(mu.try_lock_for(std::chrono::milliseconds(0))) << "free";
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = mu.try_lock_for(std::chrono::minutes(1)); });
  while (mu.waiting() != 1) std::this_thread::yield();
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(mu.try_lock()) << "handed to the timed waiter";
  mu.unlock();
}

// Queues three waiters behind a held lock, the one at `leaver` with a timed wait that runs out
// while the lock is still held, then releases it. Answers whether the leaver got the lock and the
// order in which the others did; nullopt when the machine was too slow for all three to stand in
// the queue at once.
std::optional<std::pair<bool, std::vector<int>>> serve_with_a_leaver(int leaver) {
  FifoMutex mu;
  mu.lock();
  std::mutex out_mu;
  std::vector<int> order;
  std::atomic<bool> leaver_got{true};
  std::atomic<bool> leaver_done{false};
  std::vector<std::thread> threads;
  bool all_queued = false;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      if (i == leaver) {
        leaver_got = mu.try_lock_for(std::chrono::milliseconds(200));
        leaver_done = true;
        return;
      }
      mu.lock();
      {
        std::lock_guard lock(out_mu);
        order.push_back(i);
      }
      mu.unlock();
    });
    while (mu.waiting() != static_cast<uint64_t>(i + 1) && !leaver_done) std::this_thread::yield();
    all_queued = mu.waiting() == 3;
  }
  while (!leaver_done || mu.waiting() != 2) std::this_thread::yield();
  mu.unlock();
  for (auto& t : threads) t.join();
  if (!all_queued) return std::nullopt;
  EXPECT_TRUE(mu.try_lock()) << "free once the others are done";
  return std::make_pair(leaver_got.load(), order);
}

// A timed waiter whose time runs out leaves the queue wherever it stood in it: the others are
// still served in order and the lock is free after them.
TEST(FifoMutexTest, ATimedWaitThatRunsOutLeavesTheQueue) {
  for (int leaver = 0; leaver < 3; ++leaver) {
    SCOPED_TRACE("the waiter that gives up stands at " + std::to_string(leaver));
    auto served = serve_with_a_leaver(leaver);
    for (int attempt = 0; !served && attempt < 5; ++attempt) served = serve_with_a_leaver(leaver);
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->first);
    std::vector<int> want;
    for (int i = 0; i < 3; ++i)
      if (i != leaver) want.push_back(i);
    EXPECT_EQ(served->second, want);
  }
}

TEST(FifoMutexTest, ExcludesUnderContention) {
  FifoMutex mu;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        mu.lock();
        ++counter;
        mu.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 16000);
}

}  // namespace
}  // namespace vyr
