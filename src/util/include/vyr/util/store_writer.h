// The background writer behind save_store_file_soon, as its own object so that tests can run one
// on a virtual clock and watch the saves it makes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vyr/util/clock.h"
#include "vyr/util/file.h"

namespace vyr {

// The least time between the end of one save round of the app's writer and the start of the
// next: a burst of envelopes then costs a couple of whole-file saves a second, not one per
// envelope.
inline constexpr Duration kStoreSaveGap = std::chrono::milliseconds(500);

// Saves the newest text handed over for each path, on a thread of its own: a text handed over
// while nothing was saved for `gap` is saved at once; the later ones wait until `gap` has passed
// since the last save ended and are then saved together, each path once, with its newest text.
class StoreWriter {
 public:
  using Save = std::function<void(const std::string& path, std::string_view text, Durability)>;

  StoreWriter(std::shared_ptr<Clock> clock, Duration gap, Save save);
  // Ends the thread, once the rounds that flush_within left behind have ended; texts not yet
  // saved are dropped (flush first to keep them).
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Hands over the text of `path`, made by `make_text` when its save comes (outside every lock of
  // the caller), unless a newer one of the path replaces it first.
  void submit(const std::string& path, std::function<std::string()> make_text,
              Durability durability);

  // Saves every text handed over before the call now, on the calling thread, without waiting for
  // the gap; a save the thread is making is finished first. Returns once all of them are saved
  // (or failed).
  void flush();
  // The same for the text of `path` alone: for a save its caller must know on the disk before it
  // goes on, in order with the texts of the path handed over before it.
  void flush(const std::string& path);

  // flush() with a bound, for the end of the process: the round runs on a thread of its own and
  // the caller waits for it at most `timeout`. Returns true when every text handed over before
  // the call is saved (or failed) by then, false when the round is still under way: it goes on
  // without the caller, and what it has not written yet keeps its last saved content should the
  // process end meanwhile. When no thread can be started, flushes on the calling thread.
  bool flush_within(std::chrono::milliseconds timeout);

 private:
  void run();
  // Saves the pending texts of `only`, or all of them when it is null. REQUIRES: save_mu_ held.
  void save_pending(const std::string* only = nullptr);

  const std::shared_ptr<Clock> clock_;
  const Duration gap_;
  const Save save_;
  std::mutex save_mu_;  // held for a whole save round, taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<std::function<std::string()>, Durability>> pending_;  // mu_
  std::optional<std::chrono::steady_clock::time_point> last_save_;  // mu_; end of the last round
  uint64_t rounds_ = 0;   // mu_; rounds that saved something, by any thread
  bool closing_ = false;  // mu_
  int flushers_ = 0;      // mu_; rounds of flush_within still under way
  std::thread thread_;
};

// flush_store_files (file.h) for the one file `path`: for a save its caller must know on the disk
// before it goes on (a change it is about to announce), made through save_store_file_soon so
// that no older text of the file still waiting for the writer can overtake it.
void flush_store_file(const std::string& path);

// Puts `writer` in place of the app's writer (save_store_file_soon, flush_store_file[s]) for the
// scope's lifetime: tests run it on a virtual clock. Not for use while other threads hand over
// texts.
class ScopedStoreWriter {
 public:
  explicit ScopedStoreWriter(StoreWriter& writer);
  ~ScopedStoreWriter();
  ScopedStoreWriter(const ScopedStoreWriter&) = delete;
  ScopedStoreWriter& operator=(const ScopedStoreWriter&) = delete;

 private:
  StoreWriter* previous_;
};

}  // namespace vyr
