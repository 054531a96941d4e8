// FifoMutex: the AppData lock. Waiters are served in the order in which they began to wait, so a
// busy command can never starve a task that queued earlier. Not re-entrant: a thread that holds
// it and locks again waits for itself forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vyr {

class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits for its turn (first come, first served).
  void lock();
  // Takes the lock only when it is free and nobody waits; never blocks (for the UI thread).
  bool try_lock();
  // REQUIRES: held by the caller.
  void unlock();
  // Threads queued behind the holder (not counting it). For tests and diagnostics.
  uint64_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;  // guarded by mu_
  uint64_t serving_ = 0;      // guarded by mu_; the ticket that may hold the lock
};

}  // namespace vyr
