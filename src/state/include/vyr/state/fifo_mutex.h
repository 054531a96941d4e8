// FifoMutex: the AppData lock. Waiters are served in the order in which they began to wait, so a
// busy command can never starve a task that queued earlier. Not re-entrant: a thread that holds
// it and locks again waits for itself forever.
//
// Each waiter sleeps on a condition variable of its own and unlock hands the lock straight to
// the first one, so a release wakes exactly one thread however many queue (fifty gateway tasks
// in a burst), instead of all of them to see whose turn it is.
#pragma once

#include <chrono>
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
  // The same, for at most `timeout`: true when the lock was taken; false when the turn had not
  // come by then (the caller then holds nothing and has left the queue).
  bool try_lock_for(std::chrono::milliseconds timeout);
  // Takes the lock only when it is free and nobody waits; never blocks (for the UI thread).
  bool try_lock();
  // REQUIRES: held by the caller.
  void unlock();
  // Threads queued behind the holder (not counting it). For tests and diagnostics.
  uint64_t waiting();

 private:
  // A queued thread, on its own stack while it waits.
  struct Waiter {
    std::condition_variable cv;
    Waiter* next = nullptr;
    bool granted = false;  // guarded by mu_
  };

  // Takes the lock when it is free and nobody waits, else puts `self` at the end of the queue.
  // Returns whether the lock was taken. REQUIRES: `lock` holds mu_.
  bool take_or_queue(Waiter& self);

  std::mutex mu_;
  bool held_ = false;       // guarded by mu_
  Waiter* head_ = nullptr;  // guarded by mu_; served first
  Waiter* tail_ = nullptr;  // guarded by mu_
};

}  // namespace vyr
