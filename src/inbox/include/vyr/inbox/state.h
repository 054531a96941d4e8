// What the inbox needs of the application state: the AppData fields it reads and changes
// (behind one fair, non-re-entrant lock), the sync generation, the shared HTTPS client, the
// loud-alert flag, and the host hooks through which it reaches the main thread and the page.
//
// The application core owns AppState; until it carries these pieces the inbox defines them here
// under the same names, so that the code below reads as it will against the core's state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/inbox/records.h"
#include "vyr/inbox/store.h"
#include "vyr/net/http_client.h"
#include "vyr/platform/credential_store.h"
#include "vyr/util/clock.h"

namespace vyr::inbox {

// A mutex that serves waiters in the order they began to wait. Not re-entrant.
class FairMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;  // guarded by mu_
  uint64_t serving_ = 0;      // guarded by mu_
};

struct AppData {
  ConnectionStatus status;
  Config config;
  std::string token;
  std::string session;
  std::string device_key;
  std::string account_email;
  std::string display_name;
  std::vector<Envelope> envelopes;  // newest first, at most MAX_ENVELOPES
  IdSet envelope_ids;               // exactly the ids of `envelopes`
  IdSet read_ids;
  std::string data_dir;
  PendingMap digest;

  EnvelopeStore store() { return EnvelopeStore{envelopes, envelope_ids}; }
};

// One recent envelope for the tray: its id and its title as stored (the tray applies its own
// title rule).
struct RecentItem {
  std::string id;
  std::string title;
  bool operator==(const RecentItem&) const = default;
};

// How the inbox reaches the application. Every hook may be called from any worker thread and
// must not block; an empty hook is skipped.
struct Host {
  // Emits an application event to the page; false when the framework refused it.
  std::function<bool(const std::string& event, const std::string& payload_json)> emit;
  // Queues a closure for the main thread; false when the post was refused.
  std::function<bool(std::function<void()>)> post;
  // Main thread: rebuilds the tray menu from a status and the recent items.
  std::function<void(const ConnectionStatus& status, const std::vector<RecentItem>& recent)>
      rebuild_tray;
  // Main thread: shows one toast.
  std::function<void(const std::string& title, const std::string& text, bool sound)> show_toast;
  // Main thread: starts a loud alert of level 1 or 2.
  std::function<void(int level)> loud_alert;
};

// Network bounds of the gateway tasks.
struct GatewayTiming {
  // Longest wait for the next frame before the task looks at the generation again.
  std::chrono::milliseconds read_wait{1000};
  // Connect, TLS and WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{30000};
};

class AppState {
 public:
  AppState(AppData data, std::shared_ptr<net::HttpClient> client, Host host,
           std::shared_ptr<Clock> clock = system_clock());

  // Exclusive access to AppData until the guard is released.
  class Guard {
   public:
    explicit Guard(AppState* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    AppData* operator->() const { return &s_->data_; }
    AppData& operator*() const { return s_->data_; }
    void release() {
      if (s_ != nullptr) s_->mu_.unlock();
      s_ = nullptr;
    }

   private:
    AppState* s_;
  };

  Guard lock();
  // The main thread never waits for the lock.
  std::optional<Guard> try_lock();

  uint64_t generation() const { return sync_generation.load(std::memory_order_acquire); }

  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<std::atomic<bool>> loud_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> sync_generation{0};
  Host host;
  std::shared_ptr<Clock> clock;
  GatewayTiming timing;
  // Where per-topic tokens live; null: only the subscriptions' own tokens count.
  std::shared_ptr<platform::CredentialStore> credentials;
  // Set by tests (and at process end) to let the digest flush task return.
  std::atomic<bool> stopping{false};

 private:
  FairMutex mu_;
  AppData data_;  // guarded by mu_
};

// Starts a new sync generation: increments sync_generation and spawns sync_supervisor for it
// without waiting. Returns the new generation.
uint64_t restart_sync(const std::shared_ptr<AppState>& state);

// envelopes.json / digest.json in data_dir, written whole in place; failures are dropped.
// REQUIRES: the caller holds the lock (they take the locked AppData).
void write_envelopes_json(AppData& data);
void write_digest_json(AppData& data);

// Start-up readers: the store from envelopes.json (merged, so ordered and capped) and the
// batches of digest.json. A missing or faulty file gives an empty store / no batches, silently.
void load_envelope_store(const std::string& data_dir, AppData& data);
void load_digest_store(const std::string& data_dir, AppData& data);

// Whether delivery can run: both bases set and something to follow (a subscription with a topic
// id, or with no subscriptions at all the legacy topic_id).
bool delivery_configured(const Config& config);

}  // namespace vyr::inbox
