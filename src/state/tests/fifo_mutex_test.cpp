#include "vyr/state/fifo_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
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
