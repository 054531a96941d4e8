#include "vyr/state/fifo_mutex.h"

namespace vyr {

bool FifoMutex::take_or_queue(Waiter& self) {
  if (!held_ && head_ == nullptr) {
    held_ = true;
    return true;
  }
  if (tail_ == nullptr) {
    head_ = &self;
  } else {
    tail_->next = &self;
  }
  tail_ = &self;
  return false;
}

void FifoMutex::lock() {
  std::unique_lock lock(mu_);
  Waiter self;
  if (take_or_queue(self)) return;
  // unlock() has taken `self` off the queue and left the lock held for us.
  self.cv.wait(lock, [&] { return self.granted; });
}

bool FifoMutex::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  Waiter self;
  if (take_or_queue(self)) return true;
  if (self.cv.wait_for(lock, timeout, [&] { return self.granted; })) return true;
  // Not granted, so still queued: leave, or a later unlock would hand the lock to nobody.
  Waiter* before = nullptr;
  for (Waiter* w = head_; w != &self; w = w->next) before = w;
  (before == nullptr ? head_ : before->next) = self.next;
  if (tail_ == &self) tail_ = before;
  return false;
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
