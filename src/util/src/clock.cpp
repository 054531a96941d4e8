/*
 * Converts wall times to and from Unix milliseconds and seconds, and provides the process's real
 * clock and a virtual clock for tests. A sleep that a SleepCut can end early registers a wake with
 * the cut; the wake takes the sleeper's mutex before notifying, so a cut is never lost. The
 * virtual clock keeps its wall time, its elapsed steady time and the deadlines of parked sleepers
 * under one mutex. advance() moves time and then waits until every due sleeper has left, and the
 * destructor waits until no sleeper is parked.
 */
#include "vyr/util/clock.h"

#include <thread>

namespace vyr {

int64_t unix_millis(WallTime t) {
  // duration_cast truncates toward zero: 1.5 ms before the epoch gives -1, while unix_seconds
  // floors.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t unix_seconds(WallTime t) {
  // floor rounds toward negative infinity: 0.5 s before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime from_unix_millis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

void SleepCut::cut() {
  cut_.store(true);
  wakes_.notify();
}

bool Clock::sleep_for(Duration d, SleepCut& cut) {
  // A cut already made returns true at once, even for a zero duration.
  if (cut.is_cut()) return true;
  if (d.count() <= 0) return false;
  std::mutex mu;
  std::condition_variable cv;
  // The wake takes the sleeper's mutex: a cut between the check below and the wait is not lost.
  const uint64_t id = cut.on_cut([&] {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [&] { return cut.is_cut(); });
  }
  // Cancelled before mu and cv leave scope, since the wake captures them by reference.
  cut.cancel(id);
  return cut.is_cut();
}

namespace {

class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(Duration d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

VirtualClock::VirtualClock(WallTime start, bool auto_advance)
    : wall_(start), auto_advance_(auto_advance) {}

VirtualClock::~VirtualClock() {
  std::unique_lock<std::mutex> lock(mu_);
  closing_ = true;
  cv_.notify_all();
  // Sleepers still parked hold references to this object: let them leave first.
  cv_.wait(lock, [this] { return deadlines_.empty(); });
}

WallTime VirtualClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point VirtualClock::steady_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Steady time is the virtual elapsed time counted from a zero epoch, whatever wall time the
  // clock started at.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
}

void VirtualClock::sleep_for(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  park(lock, d, nullptr);
}

bool VirtualClock::sleep_for(Duration d, SleepCut& cut) {
  // The wake takes mu_: a cut between the sleeper's last look and its wait is not lost.
  const uint64_t id = cut.on_cut([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cut.is_cut()) park(lock, d, &cut);
  }
  cut.cancel(id);
  return cut.is_cut();
}

void VirtualClock::park(std::unique_lock<std::mutex>& lock, Duration d, const SleepCut* cut) {
  if (d.count() <= 0 || closing_) return;
  if (auto_advance_) {
    // The sleep completes at once: slept, wall and elapsed time all move by d, so a 2 s sleep at
    // elapsed 5 s leaves elapsed at 7 s.
    slept_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    elapsed_ += d;
    cv_.notify_all();
    return;
  }
  const Duration start = elapsed_;
  const Duration deadline = elapsed_ + d;
  // Erasing by the returned entry removes only this sleeper's deadline, even when another sleeper
  // waits for the same one.
  auto entry = deadlines_.insert(deadline);
  // Lets wait_for_sleepers() see the new count.
  cv_.notify_all();
  auto was_cut = [&] { return cut != nullptr && cut->is_cut(); };
  cv_.wait(lock, [&] { return elapsed_ >= deadline || closing_ || auto_advance_ || was_cut(); });
  deadlines_.erase(entry);
  // Cut early: only the time that passed counts as slept, so a 10 s sleep from elapsed 3 s cut at
  // 7 s adds 4 s. Otherwise the whole d counts, and if auto-advance was switched on before the
  // deadline, the clock jumps to it.
  if (elapsed_ < deadline && was_cut()) {
    slept_ += elapsed_ - start;
  } else {
    slept_ += d;
    if (auto_advance_ && elapsed_ < deadline) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(deadline - elapsed_);
      elapsed_ = deadline;
    }
  }
  // Wakes advance() and the destructor to look at the deadlines again.
  cv_.notify_all();
}

void VirtualClock::set_auto_advance(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto_advance_ = on;
  cv_.notify_all();
}

void VirtualClock::advance(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  if (d.count() <= 0) return;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  elapsed_ += d;
  cv_.notify_all();
  // Return only once every sleeper that is due has left sleep_for, so the caller's next
  // wait_for_sleepers() sees the woken threads park again, not their old entries.
  cv_.wait(lock, [&] { return closing_ || deadlines_.empty() || *deadlines_.begin() > elapsed_; });
}

void VirtualClock::set(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  // Moves only wall time; steady time and parked sleepers are left as they are.
  wall_ = t;
}

int VirtualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(deadlines_.size());
}

bool VirtualClock::wait_for_sleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(deadlines_.size()) >= n; });
}

Duration VirtualClock::total_slept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

}  // namespace vyr
