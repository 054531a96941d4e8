// AppState: the one application state of the process. Mutable data lives in AppData behind one
// FIFO lock; the HTTPS client, the loud-alert flag and the sync generation are used without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/config/keychain.h"
#include "vyr/net/api.h"
#include "vyr/net/http_client.h"
#include "vyr/platform/credential_store.h"
#include "vyr/platform/notifier.h"
#include "vyr/records/account_pending.h"
#include "vyr/records/connection_status.h"
#include "vyr/records/envelope.h"
#include "vyr/digest/digest.h"
#include "vyr/state/fifo_mutex.h"
#include "vyr/util/clock.h"
#include "vyr/util/wake_list.h"
#include "vyr/util/file.h"  // write_whole_file, used by the store writers
#include "vyr/util/result.h"

namespace vyr {

namespace inbox {
class TopicWatchBook;
}

using IdSet = std::unordered_set<std::string>;

// One stored envelope's element of the envelopes.json array, shared with the saves in flight,
// which join the elements on the background writer (it reads `text` alone).
struct EnvelopeFileText {
  std::string id;
  std::string text;
  // Set, under the data lock, when the texts kept under `id` are dropped: the element then no
  // longer stands for the stored envelope of that id.
  bool dropped = false;
};
// The elements of one write of the whole file, in store order. It owns the elements it looked up
// or made and holds the write before it, which keeps alive every element taken from it: so a
// write that takes most elements from the one before copies pointers, not shared ownership. Every
// so many writes one owns all of its elements and holds none, so the chain stays short.
struct EnvelopeFileParts {
  std::vector<const EnvelopeFileText*> elements;
  std::vector<std::shared_ptr<EnvelopeFileText>> owned;
  std::shared_ptr<const EnvelopeFileParts> earlier;
  int chain = 0;  // writes held through `earlier`
};

// What one stored envelope turns into on output, kept with it so that envelopes.json and the
// page's state are concatenations instead of every envelope written anew for each change.
struct EnvelopeTexts {
  std::shared_ptr<EnvelopeFileText> file;  // null until written
  std::string row;                         // its row object in "vyr-state"; "" until written
  // The two inputs of `row` that are not the envelope's own: the trimmed local alias of its
  // topic and whether it was unread.
  std::string row_alias;
  bool row_unread = true;
};
using EnvelopeTextMap = std::unordered_map<std::string, EnvelopeTexts>;

// How the store changed since its file elements were last taken: a count of envelopes put in
// at the front (pushing the oldest out at the back), or any other change. While only the first
// happened, the next write is the new elements followed by the front of the last write.
struct EnvelopeEdits {
  size_t front_adds = 0;
  bool other = true;
};

// Everything that changes while the program runs. Reached only through AppState::lock() or
// AppState::try_lock(); nothing outside keeps a pointer into it after the guard is released.
struct AppData {
  ConnectionStatus status;
  Config config;
  std::string token;       // API token; "" or a token that token_looks_valid accepts
  std::string session;     // "" when signed out
  std::string device_key;  // "" until stored or minted
  // The entries of these three (token, session, device key) the start could not read from the
  // credential store: what they keep is taken up once the store can be read (account/takeup.h).
  // A sign-in or sign-out, and a token saved by the user, clear the mark of their own entry: the
  // user's newer state is never replaced by what the store kept from before.
  UnreadSecrets unread;
  // The followed topics whose key the current sync generation could not read from the credential
  // store; the take-up starts a new generation, which reads them again.
  IdSet unread_topic_keys;
  // The account `session` belongs to, as the service named it; "" while signed out or not yet
  // known. Set only from a reply to a request made with that very session.
  std::string account_id;
  std::string account_email;
  std::string display_name;
  // The account display_name was pulled for ("" when not known): a sign-in of another account
  // does not show it.
  std::string display_name_account;
  // Account changes not yet taken by the account they were made for (account_pending.json).
  std::vector<AccountPending> account_pending;
  EnvelopeList envelopes;  // newest first, at most 200
  IdSet envelope_ids;      // exactly the ids of `envelopes`
  // By id, for stored envelopes only. A stored envelope never changes in place: storing one drops
  // any texts kept under its id, and the writers drop those of ids that left the store.
  EnvelopeTextMap envelope_texts;
  // The file elements last handed to the writer, in the store order of then. The store changes
  // mostly at its ends, so the next write takes most elements from here, in order, without
  // looking each up by id.
  std::shared_ptr<const EnvelopeFileParts> envelope_files;
  EnvelopeEdits envelope_edits;  // since envelope_files was taken
  IdSet read_ids;
  std::string data_dir;  // the application directory
  PendingMap digest;     // pending batches by topic key
  // What live delivery knows of each followed topic's gaps, kept across sync generations (the
  // inbox's; null until its first generation).
  std::shared_ptr<inbox::TopicWatchBook> topic_watches;
};

class AppState;

// One recent envelope for the tray: its id and its title as stored.
struct RecentItem {
  std::string id;
  std::string title;
  bool operator==(const RecentItem&) const = default;
};

// How the core and the inbox reach the desktop shell. Every hook may be called from any worker
// thread, never with the AppData lock held, and must not block; an empty hook is skipped.
struct Host {
  // Emits an application event to the page; false when the framework refused it.
  std::function<bool(const std::string& event, const std::string& payload_json)> emit;
  // Queues a closure for the main thread; false when the post was refused (then dropped).
  std::function<bool(std::function<void()>)> post;
  // Main thread: rebuilds the tray menu from a status and the recent items.
  std::function<void(const ConnectionStatus& status, const std::vector<RecentItem>& recent)>
      rebuild_tray;
  // Main thread: shows one toast.
  std::function<void(const std::string& title, const std::string& text, bool sound,
                     platform::Urgency urgency)>
      show_toast;
  // Main thread: starts a loud alert of level 1 or 2.
  std::function<void(int level)> loud_alert;
  // Starts the sync supervisor of `generation` (restart_sync calls it and does not wait).
  std::function<void(std::shared_ptr<AppState> state, uint64_t generation)> start_sync;
};

// Pacing of what the inbox hands to the main thread under a burst (kept by inbox/events.cpp):
// the page's state and the tray go at most a few times a second, toasts at a bounded rate.
struct AnnouncePacing {
  // Its own clock, so that tests of back-off on the state's clock do not see these waits.
  std::shared_ptr<Clock> clock = system_clock();
  std::mutex mu;
  // The page's state and the tray.
  bool state_dirty = false;     // a change not yet announced
  bool state_flushing = false;  // an announcement runs or is scheduled; it carries the change
  std::optional<std::chrono::steady_clock::time_point> state_last;
  // Toasts: a window with a few shown at once; the rest are counted into one summary.
  std::optional<std::chrono::steady_clock::time_point> toast_window;
  uint32_t toasts_in_window = 0;
  uint32_t toasts_held = 0;
  bool held_sound = false;
  int held_loud = 0;
  bool toast_flush_scheduled = false;
};

// Network bounds of the gateway tasks.
struct GatewayTiming {
  // Longest wait for the next frame before the task looks at the generation again. Default:
  // zero, no bound of its own: the wait ends with a frame, the end of the connection, the
  // keep-alive's verdict on a dead peer (idle_timeout), or the generation's signal.
  std::chrono::milliseconds read_wait{0};
  // Connect, TLS and WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // Quiet for half of it: a keep-alive ping; quiet for all of it: the peer is taken for dead and
  // the task reconnects.
  std::chrono::milliseconds idle_timeout{30000};
};

// Wakes the long waits of tasks (a gateway task's wait for its next frame) when the sync
// generation changes, so that no task has to look at the generation on a timer. Any thread.
using GenerationSignal = WakeList;

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // Exclusive access to AppData until released (or destroyed).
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

  // Hold it in a std::shared_ptr: tasks and closures keep it alive.
  AppState(AppData data, std::shared_ptr<net::HttpClient> client, Host host,
           std::shared_ptr<Clock> clock = system_clock());
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Waits its turn for the AppData lock (first come, first served). Never hold the guard across
  // a network request, a sleep, a join or a wait for another task; it is not re-entrant.
  Guard lock();
  // The guard when the lock is free and nobody waits; nullopt otherwise. For the main thread.
  std::optional<Guard> try_lock();
  // Waits its turn for at most `timeout`; nullopt when it had not come by then.
  std::optional<Guard> lock_for(std::chrono::milliseconds timeout);

  uint64_t generation() const { return sync_generation.load(std::memory_order_acquire); }
  // Whether the tasks of `generation` go on: it is still the current one and no stop has begun.
  bool generation_goes_on(uint64_t generation) const {
    return !stopping.load() && this->generation() == generation;
  }

  // Fields used without the AppData lock. Set them before the state is shared; later they are
  // only read (the atomics excepted).
  std::shared_ptr<net::HttpClient> http_client;  // the process's one client
  std::shared_ptr<std::atomic<bool>> loud_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> sync_generation{0};  // only restart_sync changes it
  GenerationSignal generation_changed;       // restart_sync and stop_tasks notify it
  Host host;
  std::shared_ptr<Clock> clock;
  GatewayTiming timing;
  // Where tokens and topic tokens live; null: only the settings' own copies count.
  std::shared_ptr<platform::CredentialStore> credentials;
  // The endpoint pairs this build (or test) runs with; settings commands validate against them.
  Endpoints endpoints = Endpoints::from_build();
  // Set by stop_tasks (and by tests) to let long-lived tasks return and keep them from starting
  // anything new.
  std::atomic<bool> stopping{false};
  AnnouncePacing pacing;
  // Orders the account follow syncs and the commands that change the followed topics: one at a
  // time, first come first served, so a topic added while a sync is in flight is not taken for
  // one the account dropped. Taken before the AppData lock, never while holding it.
  FifoMutex follow_order;

 private:
  FifoMutex mu_;
  AppData data_;  // guarded by mu_
};

// An independent deep copy of the settings (Config holds only values, so a copy is deep).
Config clone_config(const Config& config);

// Starts a new sync generation: adds 1 to sync_generation, wakes the tasks waiting on
// generation_changed and hands the new value to host.start_sync without waiting. Returns the
// new generation. Once stop_tasks has run it starts nothing.
// REQUIRES: the caller does not hold the AppData lock.
uint64_t restart_sync(const std::shared_ptr<AppState>& state);

// The end of the process begins: sets `stopping`, so that no task starts a connection or a sync
// from here on and every generation's tasks end at their next check, wakes the tasks that wait
// on generation_changed, and closes the HTTPS client to new calls. What runs already is not cut
// short. Any thread; more than once is harmless.
// REQUIRES: the caller does not hold the AppData lock.
void stop_tasks(AppState& state);

// What config.json receives from AppData (no secret that lives in the credential store).
Config config_to_save(const AppData& data);

// Writes config_to_save(data) to data_dir/config.json.
// REQUIRES: the caller holds the AppData lock (it passes the guarded data).
Status save_config_file(const AppData& data);

// The http client, a settings copy and the normalised session, taken under the lock; fails with
// "unauthorized" (before any request) when the session is not a well-shaped "vyr_sess_" token.
Result<ApiContext> api_context(AppState& state);

}  // namespace vyr
