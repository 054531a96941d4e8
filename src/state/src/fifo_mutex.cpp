#include "vyr/state/fifo_mutex.h"

namespace vyr {

void FifoMutex::lock() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (serving_ != next_ticket_) return false;  // held, or someone is queued
  ++next_ticket_;
  return true;
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Every waiter checks whether its ticket came up; the queue is short (tasks of one process).
  cv_.notify_all();
}

uint64_t FifoMutex::waiting() {
  std::lock_guard lock(mu_);
  uint64_t queued = next_ticket_ - serving_;  // holder included
  return queued == 0 ? 0 : queued - 1;
}

}  // namespace vyr
