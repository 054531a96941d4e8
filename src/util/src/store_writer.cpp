/*
 * Writes store files behind their callers. submit keeps only the newest text maker per path in
 * pending_. The thread in run waits for pending texts and for gap_ to pass since the last round,
 * then saves a batch under save_mu_. flush and flush(path) save at once on the caller's thread,
 * and flush_within bounds how long the caller waits. save_mu_ serialises saving rounds, and mu_
 * guards the map, the round count, the last save time and the closing and flusher state. The
 * process-wide writer is used unless a ScopedStoreWriter installs another.
 */
#include "vyr/util/store_writer.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace vyr {

StoreWriter::StoreWriter(std::shared_ptr<Clock> clock, Duration gap, Save save)
    : clock_(std::move(clock)), gap_(gap), save_(std::move(save)), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() {
  {
    std::unique_lock lock(mu_);
    // Detached flush_within threads use this object, so the destructor waits for them before
    // closing. Texts still pending are not saved here.
    cv_.wait(lock, [&] { return flushers_ == 0; });
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StoreWriter::submit(const std::string& path, std::function<std::string()> make_text,
                         Durability durability) {
  std::function<std::string()> superseded;  // released after the lock
  {
    std::lock_guard lock(mu_);
    auto& item = pending_[path];
    // The replaced maker never runs; it is destroyed after the lock is released, so whatever it
    // captured is freed outside mu_.
    superseded = std::exchange(item.first, std::move(make_text));
    item.second = durability;
  }
  cv_.notify_all();
}

void StoreWriter::flush() {
  std::lock_guard save(save_mu_);
  save_pending();
}

bool StoreWriter::flush_within(std::chrono::milliseconds timeout) {
  {
    // Nothing waiting and no round under way: nothing to start a thread for.
    std::unique_lock save(save_mu_, std::try_to_lock);
    // When save_mu_ is busy a round is under way, so the check is skipped and the thread path
    // waits for it.
    if (save.owns_lock()) {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return true;
    }
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // mu
  };
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so the destructor cannot finish while the thread still
    // holds this.
    ++flushers_;
  }
  try {
    std::thread([this, done] {
      flush();
      {
        std::lock_guard lock(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
      std::lock_guard lock(mu_);
      --flushers_;
      cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu_);
      --flushers_;
    }
    // The thread could not start: flush here without a bound and report success.
    flush();
    return true;
  }
  std::unique_lock lock(done->mu);
  // On timeout this returns false while the thread goes on flushing; done is shared so it outlives
  // this call.
  return done->cv.wait_for(lock, timeout, [&] { return done->done; });
}

void StoreWriter::flush(const std::string& path) {
  std::lock_guard save(save_mu_);
  save_pending(&path);
}

void StoreWriter::save_pending(const std::string* only) {
  decltype(pending_) batch;
  {
    std::lock_guard lock(mu_);
    if (only == nullptr) {
      batch.swap(pending_);
    } else if (auto item = pending_.extract(*only)) {
      batch.insert(std::move(item));
    }
  }
  if (batch.empty()) return;
  // Makers and save_ run outside mu_, so submit is not blocked by a slow save.
  for (auto& [path, item] : batch) save_(path, item.first(), item.second);
  // Cleared before mu_ is taken, so the makers are destroyed outside the lock.
  batch.clear();
  std::lock_guard lock(mu_);
  // Only a round that saved something moves the gap and the round count.
  last_save_ = clock_->steady_now();
  ++rounds_;
}

void StoreWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
    if (closing_) return;
    const auto now = clock_->steady_now();
    // With a gap of 2 s, a last save at 10 s and now at 11 s, the thread sleeps 1 s and checks
    // again.
    if (last_save_ && now < *last_save_ + gap_) {
      const Duration wait = *last_save_ + gap_ - now;
      lock.unlock();
      clock_->sleep_for(wait);
      lock.lock();
      continue;  // a flush may have taken the texts meanwhile
    }
    // A flush may take save_mu_ first and save these texts itself: the gap then counts from its
    // round, and the texts handed over after it wait for that gap as usual.
    const uint64_t rounds = rounds_;
    lock.unlock();
    {
      std::lock_guard save(save_mu_);
      bool flushed;
      {
        std::lock_guard again(mu_);
        flushed = rounds_ != rounds;
      }
      // Skipped when a flush finished a round after the snapshot: that flush saved the texts, and
      // newer ones wait out the gap on the next pass.
      if (!flushed) save_pending();
    }
    lock.lock();
  }
}

namespace {

std::atomic<StoreWriter*> g_scoped_writer{nullptr};

// Never destroyed: its thread may still be waiting out a gap while the process exits.
StoreWriter& app_store_writer() {
  if (StoreWriter* scoped = g_scoped_writer.load(std::memory_order_acquire)) return *scoped;
  static StoreWriter* w = [] {
    auto* writer = new StoreWriter(system_clock(), kStoreSaveGap,
                                   [](const std::string& path, std::string_view text,
                                      Durability d) { (void)save_store_file(path, text, d); });
    // Registered once, with the writer, so pending texts are flushed when the process exits
    // normally.
    std::atexit([] { flush_store_files(); });
    return writer;
  }();
  return *w;
}

}  // namespace

void save_store_file_soon(const std::string& path, std::string text, Durability durability) {
  app_store_writer().submit(
      path, [text = std::move(text)]() mutable { return std::move(text); }, durability);
}

void save_store_file_soon(const std::string& path, std::function<std::string()> make_text,
                          Durability durability) {
  app_store_writer().submit(path, std::move(make_text), durability);
}

void flush_store_files() { app_store_writer().flush(); }

void flush_store_file(const std::string& path) { app_store_writer().flush(path); }

// Scopes nest: each one restores the writer it replaced, so they must end in reverse order.
ScopedStoreWriter::ScopedStoreWriter(StoreWriter& writer)
    : previous_(g_scoped_writer.exchange(&writer, std::memory_order_acq_rel)) {}

ScopedStoreWriter::~ScopedStoreWriter() {
  g_scoped_writer.store(previous_, std::memory_order_release);
}

bool flush_store_files(std::chrono::milliseconds timeout) {
  return app_store_writer().flush_within(timeout);
}

}  // namespace vyr
