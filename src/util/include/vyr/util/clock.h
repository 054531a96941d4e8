// Time behind an interface: the system clock for the app, a virtual clock for tests, so that
// back-off, digest periods and 30-second loops run in virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "vyr/util/wake_list.h"

namespace vyr {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Ends the sleeps that wait on it (Clock::sleep_for with a cut), at once and for good: for a wait
// whose reason can go away before it is over. Thread safe.
class SleepCut {
 public:
  SleepCut() = default;
  SleepCut(const SleepCut&) = delete;
  SleepCut& operator=(const SleepCut&) = delete;

  // Ends every sleep waiting on it now and every later one at its start. More than once is
  // harmless.
  void cut();
  bool is_cut() const { return cut_.load(); }

  // For clocks: `wake` runs at the cut until cancel(id) (see WakeList); a caller looks at
  // is_cut() after subscribing, so a cut that came first is not missed.
  uint64_t on_cut(std::function<void()> wake) { return wakes_.subscribe(std::move(wake)); }
  void cancel(uint64_t id) { wakes_.cancel(id); }

 private:
  std::atomic<bool> cut_{false};
  WakeList wakes_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Current wall-clock time (UTC).
  virtual WallTime now() const = 0;
  // Monotonic time for measuring intervals; never goes back.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Blocks the calling thread for `d` (a non-positive duration returns at once).
  virtual void sleep_for(Duration d) = 0;
  // The same, ended early by `cut`. Returns true when the sleep was cut (also when `cut` was cut
  // before it began, which returns at once). Default: waits in real time.
  virtual bool sleep_for(Duration d, SleepCut& cut);
};

// Milliseconds / whole seconds since 1970-01-01T00:00:00Z (negative before it).
int64_t unix_millis(WallTime t);
int64_t unix_seconds(WallTime t);
WallTime from_unix_millis(int64_t ms);

// The real clock. Shared by the whole process; thread safe.
std::shared_ptr<Clock> system_clock();

// A clock for tests. Time moves only through advance()/set() and sleeps. Thread safe.
//
// In auto-advance mode (the default) sleep_for moves time forward by the duration and returns
// at once, so a loop with back-off runs instantly in one thread. In manual mode sleep_for blocks
// until other threads advance time past its deadline; wait_for_sleepers() lets a test wait until
// its task threads are parked in sleep_for, so every step is deterministic.
class VirtualClock : public Clock {
 public:
  // Default start: 2025-01-01T00:00:00Z.
  explicit VirtualClock(WallTime start = from_unix_millis(1735689600000), bool auto_advance = true);
  ~VirtualClock() override;

  WallTime now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(Duration d) override;
  // A cut sleeper leaves at once and takes no virtual time with it.
  bool sleep_for(Duration d, SleepCut& cut) override;

  void set_auto_advance(bool on);
  // Moves time forward by `d` and wakes the sleepers whose deadline has come; returns once they
  // have left sleep_for.
  void advance(Duration d);
  // Sets the wall time (may go back; steady time is unaffected).
  void set(WallTime t);
  // Number of threads currently blocked in sleep_for (manual mode).
  int sleepers() const;
  // Waits, in real time, up to `timeout` until at least `n` threads are blocked in sleep_for.
  // Returns whether that happened.
  bool wait_for_sleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Total virtual time slept through sleep_for, for checking back-off sequences.
  Duration total_slept() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;                      // guarded by mu_
  Duration elapsed_{0};                // guarded by mu_; steady time since construction
  Duration slept_{0};                  // guarded by mu_
  bool auto_advance_;                  // guarded by mu_
  std::multiset<Duration> deadlines_;  // guarded by mu_; one per parked sleeper
  bool closing_ = false;               // guarded by mu_

  // Parks until `deadline`, the cut (when given) or the end. REQUIRES: `lock` holds mu_.
  void park(std::unique_lock<std::mutex>& lock, Duration d, const SleepCut* cut);
};

}  // namespace vyr
