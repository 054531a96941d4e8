#include "vyr/util/wake_list.h"

namespace vyr {

uint64_t WakeList::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wakes_.emplace_back(++last_id_, std::move(wake));
  return last_id_;
}

void WakeList::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(wakes_, [id](const auto& w) { return w.first == id; });
}

void WakeList::notify() {
  // Under the lock, so that a cancelled wake is never running once cancel() returned.
  std::lock_guard lock(mu_);
  for (const auto& w : wakes_) w.second();
}

}  // namespace vyr
