#include "save_gate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vyr/util/file.h"

namespace vyr {
namespace {

struct SaveGate {
  std::mutex mu;
  std::condition_variable cv;
  int under_way = 0;    // guarded by mu
  bool closed = false;  // guarded by mu
};

// Never destroyed: writers may still be waiting at it while the process ends.
SaveGate& save_gate() {
  static SaveGate* gate = new SaveGate;
  return *gate;
}

}  // namespace

namespace detail {

SaveUnderWay::SaveUnderWay() {
  SaveGate& g = save_gate();
  std::unique_lock lock(g.mu);
  g.cv.wait(lock, [&] { return !g.closed; });
  ++g.under_way;
}

SaveUnderWay::~SaveUnderWay() {
  SaveGate& g = save_gate();
  std::lock_guard lock(g.mu);
  --g.under_way;
  g.cv.notify_all();
}

}  // namespace detail

bool finish_saves(std::chrono::milliseconds timeout) {
  SaveGate& g = save_gate();
  std::unique_lock lock(g.mu);
  const bool ended = g.cv.wait_for(lock, timeout, [&] { return g.under_way == 0; });
  g.closed = true;
  return ended;
}

}  // namespace vyr
