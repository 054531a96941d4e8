#include "vyr/state/fifo_mutex.h"

namespace vyr {

void FifoMutex::lock() {
  std::unique_lock lock(mu_);
  if (!held_ && head_ == nullptr) {
    held_ = true;
    return;
  }
  Waiter self;
  if (tail_ == nullptr) {
    head_ = &self;
  } else {
    tail_->next = &self;
  }
  tail_ = &self;
  // unlock() has taken `self` off the queue and left the lock held for us.
  self.cv.wait(lock, [&] { return self.granted; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (held_ || head_ != nullptr) return false;  // held, or someone is queued
  held_ = true;
  return true;
}

void FifoMutex::unlock() {
  std::lock_guard lock(mu_);
  Waiter* first = head_;
  if (first == nullptr) {
    held_ = false;
    return;
  }
  head_ = first->next;
  if (head_ == nullptr) tail_ = nullptr;
  first->granted = true;
  // Under mu_: once granted is seen the waiter returns and its condition variable is gone.
  first->cv.notify_one();
}

uint64_t FifoMutex::waiting() {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
  return n;
}

}  // namespace vyr
