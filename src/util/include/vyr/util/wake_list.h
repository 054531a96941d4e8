// The wakes of waits that another thread may have to end early: a waiter adds its wake, the
// thread that ends the wait calls them all. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vyr {

class WakeList {
 public:
  // Calls `wake` on every later notify() until cancel(id); `wake` must not block for long and
  // must not call back into this list. Returns the id that cancels it.
  uint64_t subscribe(std::function<void()> wake);
  // Once it returns, the `wake` of `id` is not running and is never called again.
  void cancel(uint64_t id);
  void notify();

 private:
  std::mutex mu_;
  uint64_t last_id_ = 0;                                           // guarded by mu_
  std::vector<std::pair<uint64_t, std::function<void()>>> wakes_;  // guarded by mu_
};

}  // namespace vyr
