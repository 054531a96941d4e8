// Secret Service backend (libsecret). Every call is a bounded question that never asks the user
// anything: libsecret's password calls unlock a locked keyring on their own (an Unlock and a
// Prompt, which waits for the user as long as it likes, and whose dismissal has brought
// gnome-keyring down), so the store speaks the service's own methods through libsecret's
// path-level calls, which unlock nothing, and tells a locked keyring's item from a missing one
// by the service's search, which lists the locked ones apart. A service that stops answering
// costs one time-out: from then on the store answers at once, until the service answers again.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"app.quolen.vyr.Credential",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// How long a call may still wait once the process has begun to stop: an answering service
// replies within milliseconds, and what is on its way is not cut short for nothing.
constexpr auto kStopGrace = std::chrono::seconds(1);
// How often a waiting call looks whether the process began to stop.
constexpr auto kStopPoll = std::chrono::milliseconds(100);
// Each question of the watcher that waits for a silent service to answer again.
constexpr auto kProbeTimeout = std::chrono::seconds(30);

enum class Fired { kNo, kTimedOut, kStopping };

// Cancels a GCancellable when the time-out passes, or a moment after `stopping` turns true,
// unless destroyed first.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout,
           std::function<bool()> stopping)
      : stopping_(std::move(stopping)), thread_([this, cancellable, timeout] {
          const auto deadline = Clock::now() + timeout;
          std::optional<Clock::time_point> stop_deadline;
          std::unique_lock lock(mu_);
          while (!done_) {
            const auto now = Clock::now();
            if (stopping_ && !stop_deadline && stopping_()) stop_deadline = now + kStopGrace;
            const auto until = stop_deadline ? std::min(deadline, *stop_deadline) : deadline;
            if (now >= until) {
              fired_ = until == deadline ? Fired::kTimedOut : Fired::kStopping;
              g_cancellable_cancel(cancellable);
              return;
            }
            cv_.wait_until(lock,
                           stopping_ && !stop_deadline ? std::min(until, now + kStopPoll) : until);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Fired fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  const std::function<bool()> stopping_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Fired fired_ = Fired::kNo;
  std::thread thread_;  // last: it uses everything above
};

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
};

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBus = "org.freedesktop.DBus";
// The collection new items go to: the service resolves the alias (gnome-keyring's "login").
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "no answer within " + std::to_string(timeout.count()) + " ms";
}

// Sorts a GError into unreachable (no service, bus trouble, locked) or failed.
CredentialError classify(const GError* e) {
  std::string msg = e && e->message ? e->message : "unknown error";
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return credential_locked();
  if (e && g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    const bool locked =
        name != nullptr && std::string_view(name) == "org.freedesktop.Secret.Error.IsLocked";
    g_free(name);
    if (locked) return credential_locked();
  }
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR)) {
    return credential_unreachable(msg);
  }
  return credential_failed(msg);
}

// The signals that tell of an unlock: a collection's properties changed, and a new owner of the
// service's name (another daemon).
const char* const kWatchRules[] = {
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.Secret.Collection'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.secrets'",
};

// What the connection's filter learns, for the store's watcher thread to act on. Only the
// service's own signals count: the connection is shared with the rest of the process, which
// asks the bus for signals of its own, and anyone may send a signal straight to it.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  std::string owner;               // the unique name that owns the service's name; "" unknown
  bool had_owner = false;          // a daemon was known before: a new one is another
  std::set<std::string> unlocked;  // collections the service says were unlocked
  bool new_owner = false;          // another daemon took the service's name
  bool probe = false;              // a call timed out: ask until the service answers
  bool closing = false;
};

// What the filter is handed. GLib passes it to GDBus's worker thread, and frees it once no run
// of the filter can use it, through locks of its own that ThreadSanitizer does not see; these
// atomics make both hand-overs orderings it sees: the publication before the filter's first run,
// and every run before the free.
struct FilterData {
  explicit FilterData(std::shared_ptr<Watch> w) : watch(std::move(w)) {
    published.store(true, std::memory_order_release);
  }
  std::shared_ptr<Watch> watch;
  std::atomic<bool> published{false};
  std::atomic<uint64_t> runs{0};
};

void free_filter_data(gpointer data) {
  auto* filter = static_cast<FilterData*>(data);
  (void)filter->runs.load(std::memory_order_acquire);
  delete filter;
}

void read_watched_signal(GDBusMessage* message, Watch& watch) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return;
  const char* sender = g_dbus_message_get_sender(message);
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (sender == nullptr || interface == nullptr || member == nullptr || path == nullptr ||
      body == nullptr)
    return;
  const std::string_view from(sender), i(interface), m(member);
  if (from == kBus && i == kBus && m == "NameOwnerChanged" &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
    const gchar *name = nullptr, *now = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, &now);
    if (std::string_view(name) != kSecrets) return;
    std::lock_guard lock(watch.mu);
    if (!watch.owner.empty()) watch.had_owner = true;
    watch.owner = now;
    // A daemon started for the first call is no news; one that replaced another is.
    if (*now != '\0' && watch.had_owner) {
      watch.new_owner = true;
      watch.cv.notify_all();
    }
    return;
  }
  std::unique_lock lock(watch.mu);
  if (watch.owner.empty() || from != watch.owner) return;
  if (i == kPropertiesInterface && m == "PropertiesChanged" &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* of = nullptr;
    GVariant* changed = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(body, "(&s@a{sv}@as)", &of, &changed, &invalidated);
    g_variant_unref(invalidated);
    if (std::string_view(of) == kCollectionInterface) {
      GVariant* locked = g_variant_lookup_value(changed, "Locked", G_VARIANT_TYPE_BOOLEAN);
      if (locked != nullptr) {
        if (!g_variant_get_boolean(locked)) {
          watch.unlocked.insert(path);
          watch.cv.notify_all();
        }
        g_variant_unref(locked);
      }
    }
    g_variant_unref(changed);
  }
}

// The connection's filter: runs on GDBus's worker thread for every message, in the order they
// arrive; it reads the watched signals and passes every message on untouched.
GDBusMessage* watch_signals(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                            gpointer data) {
  auto* filter = static_cast<FilterData*>(data);
  if (!filter->published.load(std::memory_order_acquire)) return message;
  if (incoming) read_watched_signal(message, *filter->watch);
  filter->runs.fetch_add(1, std::memory_order_release);
  return message;
}

struct Strv {
  gchar** v = nullptr;
  ~Strv() { g_strfreev(v); }
  bool empty() const { return v == nullptr || v[0] == nullptr; }
};

class SecretServiceStore : public CredentialStore {
 public:
  SecretServiceStore(std::chrono::milliseconds timeout, std::function<bool()> stopping)
      : timeout_(timeout), stopping_(std::move(stopping)), watch_(std::make_shared<Watch>()) {
    watcher_ = std::thread([this] { watch_reach_loop(); });
  }

  ~SecretServiceStore() override {
    {
      std::lock_guard lock(watch_->mu);
      watch_->closing = true;
    }
    watch_->cv.notify_all();
    g_cancellable_cancel(watcher_cancel_);
    watcher_.join();
    g_object_unref(watcher_cancel_);
    std::lock_guard lock(listen_mu_);
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    for (const char* rule : kWatchRules) {
      // Sent without waiting: a reply would need a main loop no one runs here.
      g_dbus_connection_call(bus_, kBus, "/org/freedesktop/DBus", kBus, "RemoveMatch",
                             g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    return bounded<std::string>([&](Call& call) -> CredentialResult<std::string> {
      Strv unlocked, locked;
      if (!search(call, s, u, unlocked, locked)) return classify(call.err.e);
      if (unlocked.empty()) return locked.empty() ? credential_missing() : credential_locked();
      SecretValue* value = secret_service_get_secret_for_dbus_path_sync(call.secrets, unlocked.v[0],
                                                                        call.cancel, &call.err.e);
      if (value == nullptr) {
        if (call.err.e != nullptr) return classify(call.err.e);
        // Gone between the search and the read.
        return credential_missing();
      }
      const gchar* text = secret_value_get_text(value);
      std::optional<std::string> out;
      if (text != nullptr) out = text;
      secret_value_unref(value);
      if (!out) return credential_failed("the stored secret is not text");
      return *out;
    });
  }

  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override {
    const std::string s(service), u(user), v(value);
    if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr) ||
        v.find('\0') != std::string::npos) {
      return credential_failed("Data is not UTF-8 encoded");
    }
    return bounded<CredentialDone>([&](Call& call) -> CredentialStatus {
      // A locked keyring takes nothing; asked all the same, a service may answer with an unlock
      // prompt, which would wait for the user.
      GVariant* got = call_method(call, kDefaultCollection, kPropertiesInterface, "Get",
                                  g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)");
      if (got == nullptr) {
        if (g_dbus_error_is_remote_error(call.err.e) && !timed_out_error(call.err.e))
          return credential_unreachable(std::string("no default keyring (") + call.err.e->message +
                                        ")");
        return classify(call.err.e);
      }
      GVariant* flag = nullptr;
      g_variant_get(got, "(v)", &flag);
      const bool locked =
          !g_variant_is_of_type(flag, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(flag);
      g_variant_unref(flag);
      g_variant_unref(got);
      if (locked) return credential_locked();

      GHashTable* properties = g_hash_table_new_full(
          g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
      const std::string label = u + "." + s;
      g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                          g_variant_ref_sink(g_variant_new_string(label.c_str())));
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      g_variant_builder_add(&attributes, "{ss}", "service", s.c_str());
      g_variant_builder_add(&attributes, "{ss}", "account", u.c_str());
      g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
      g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                          g_variant_ref_sink(g_variant_builder_end(&attributes)));
      SecretValue* secret = secret_value_new(v.c_str(), -1, "text/plain");
      gchar* item = secret_service_create_item_dbus_path_sync(
          call.secrets, kDefaultCollection, properties, secret, SECRET_ITEM_CREATE_REPLACE,
          call.cancel, &call.err.e);
      secret_value_unref(secret);
      g_hash_table_unref(properties);
      if (item == nullptr) return classify(call.err.e);
      g_free(item);
      return CredentialDone{};
    });
  }

  CredentialStatus remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    return bounded<CredentialDone>([&](Call& call) -> CredentialStatus {
      Strv unlocked, locked;
      if (!search(call, s, u, unlocked, locked)) return classify(call.err.e);
      bool removed = false;
      for (gchar** p = unlocked.v; p != nullptr && *p != nullptr; ++p) {
        if (!secret_service_delete_item_dbus_path_sync(call.secrets, *p, call.cancel, &call.err.e))
          return classify(call.err.e);
        removed = true;
      }
      // A locked keyring keeps its item: the caller must not count it as gone.
      if (!locked.empty()) return credential_locked();
      if (!removed) return credential_missing();
      return CredentialDone{};
    });
  }

  void watch_reach(std::function<void()> listener) override {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(std::move(listener));
  }

 private:
  // One call's hold on the service: its cancellable, error and the service with its session.
  struct Call {
    GCancellable* cancel = g_cancellable_new();
    ErrorHolder err;
    SecretService* secrets = nullptr;
    ~Call() {
      if (secrets != nullptr) g_object_unref(secrets);
      g_object_unref(cancel);
    }
  };

  static bool timed_out_error(const GError* e) {
    return e != nullptr && ((e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) ||
                            (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) ||
                            (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_NO_REPLY));
  }

  // Runs `body` against the service, bounded by the time-out (and by the process's stop). A
  // service that did not answer once is not asked again until it answers the watcher.
  template <class T, class Body>
  CredentialResult<T> bounded(Body&& body) {
    if (silent_.load(std::memory_order_acquire)) return credential_unreachable(silent_text());
    Call call;
    std::optional<CredentialResult<T>> out;
    Fired fired;
    {
      Watchdog dog(call.cancel, timeout_, stopping_);
      call.secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancel, &call.err.e);
      if (call.secrets != nullptr && listen(call)) out.emplace(body(call));
      fired = dog.fired();
    }
    if (fired != Fired::kNo || timed_out_error(call.err.e)) {
      fall_silent();
      return credential_unreachable(fired == Fired::kStopping ? "the app is stopping"
                                                              : timeout_text(timeout_));
    }
    if (!out) return classify(call.err.e);
    return std::move(*out);
  }

  std::string silent_text() const {
    return timeout_text(timeout_) + " before; not asked again until it answers";
  }

  void fall_silent() {
    silent_.store(true, std::memory_order_release);
    std::lock_guard lock(watch_->mu);
    watch_->probe = true;
    watch_->cv.notify_all();
  }

  GVariant* call_method(Call& call, const char* path, const char* interface, const char* method,
                        GVariant* args, const char* reply) {
    return g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(call.secrets)), kSecrets, path, interface, method,
        args, reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(timeout_.count()), call.cancel, &call.err.e);
  }

  // The service's items of this service + user, those of unlocked collections and those of
  // locked ones apart. Unlocks nothing.
  bool search(Call& call, const std::string& service, const std::string& user, Strv& unlocked,
              Strv& locked) {
    GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(),
                                                     "account", user.c_str(), nullptr);
    const gboolean found = secret_service_search_for_dbus_paths_sync(
        call.secrets, schema(), attributes, call.cancel, &unlocked.v, &locked.v, &call.err.e);
    g_hash_table_unref(attributes);
    return found != FALSE;
  }

  // The filter and the match rules on libsecret's connection, and the service's owner: from
  // here on the watcher hears of every unlock. False with call.err set when the bus refused.
  bool listen(Call& call) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(call.secrets));
    std::lock_guard lock(listen_mu_);
    if (bus != bus_) {
      // First use, or the shared connection was replaced (the bus went away and came back).
      if (bus_ != nullptr) {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
        bus_ = nullptr;
      }
      filter_ = g_dbus_connection_add_filter(bus, watch_signals, new FilterData(watch_),
                                             free_filter_data);
      bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
      rules_ = 0;
      owner_known_ = false;
    }
    for (; rules_ < std::size(kWatchRules); ++rules_) {
      GVariant* added = g_dbus_connection_call_sync(
          bus, kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
          g_variant_new("(s)", kWatchRules[rules_]), nullptr, G_DBUS_CALL_FLAGS_NONE,
          static_cast<gint>(timeout_.count()), call.cancel, &call.err.e);
      if (added == nullptr) return false;
      g_variant_unref(added);
    }
    if (!owner_known_) {
      // Asked after the rule on its changes is in place, so no change between is missed.
      GVariant* owner = g_dbus_connection_call_sync(
          bus, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner", g_variant_new("(s)", kSecrets),
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_.count()),
          call.cancel, nullptr);
      owner_known_ = true;
      if (owner != nullptr) {
        const gchar* name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        std::lock_guard w(watch_->mu);
        if (watch_->owner.empty()) watch_->owner = name;
        g_variant_unref(owner);
      }
    }
    return true;
  }

  // The watcher: a thread of the store's own that tells the listeners when what could not be
  // read may be within reach. It believes an unlock only once the service lists that collection
  // as unlocked, and asks a silent service until it answers.
  void watch_reach_loop() {
    for (;;) {
      std::set<std::string> unlocked;
      bool new_owner, probe;
      {
        std::unique_lock lock(watch_->mu);
        watch_->cv.wait(lock, [&] {
          return watch_->closing || watch_->new_owner || watch_->probe || !watch_->unlocked.empty();
        });
        if (watch_->closing) return;
        unlocked.swap(watch_->unlocked);
        new_owner = std::exchange(watch_->new_owner, false);
        probe = std::exchange(watch_->probe, false);
      }
      if (new_owner) {
        // Another daemon: nothing learnt of the old one holds, its session neither.
        secret_service_disconnect();
        silent_.store(false, std::memory_order_release);
        announce();
        continue;
      }
      if (probe) {
        if (!answers_again()) {
          std::lock_guard lock(watch_->mu);
          if (!watch_->closing) watch_->probe = true;
          continue;
        }
        silent_.store(false, std::memory_order_release);
        announce();
        continue;
      }
      if (std::any_of(unlocked.begin(), unlocked.end(),
                      [&](const std::string& path) { return listed_unlocked(path); }))
        announce();
    }
  }

  // The session bus connection libsecret uses too; asking for it never waits on the service.
  GDBusConnection* watched_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

  // One question to the service that its own main loop answers; true once it answered, also
  // with an error (a service gone answers at once from then on). False while it stays silent.
  bool answers_again() {
    GDBusConnection* bus = watched_bus();
    if (bus == nullptr) return true;
    ErrorHolder err;
    GVariant* got = g_dbus_connection_call_sync(
        bus, kSecrets, kServicePath, kPropertiesInterface, "Get",
        g_variant_new("(ss)", kServiceInterface, "Collections"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(std::chrono::milliseconds(kProbeTimeout).count()), watcher_cancel_,
        &err.e);
    g_object_unref(bus);
    if (got != nullptr) g_variant_unref(got);
    return got != nullptr || !timed_out_error(err.e);
  }

  // Whether the service lists `path` among its collections, unlocked.
  bool listed_unlocked(const std::string& path) {
    GDBusConnection* bus = watched_bus();
    if (bus == nullptr) return false;
    auto property = [&](const char* at, const char* interface, const char* name) -> GVariant* {
      GVariant* got = g_dbus_connection_call_sync(
          bus, kSecrets, at, kPropertiesInterface, "Get", g_variant_new("(ss)", interface, name),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_.count()),
          watcher_cancel_, nullptr);
      if (got == nullptr) return nullptr;
      GVariant* value = nullptr;
      g_variant_get(got, "(v)", &value);
      g_variant_unref(got);
      return value;
    };
    bool listed = false, open = false;
    if (GVariant* list = property(kServicePath, kServiceInterface, "Collections")) {
      if (g_variant_is_of_type(list, G_VARIANT_TYPE("ao"))) {
        GVariantIter iter;
        const gchar* each = nullptr;
        g_variant_iter_init(&iter, list);
        while (g_variant_iter_next(&iter, "&o", &each)) listed = listed || path == each;
      }
      g_variant_unref(list);
    }
    if (listed) {
      if (GVariant* locked = property(path.c_str(), kCollectionInterface, "Locked")) {
        open =
            g_variant_is_of_type(locked, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(locked);
        g_variant_unref(locked);
      }
    }
    g_object_unref(bus);
    return open;
  }

  void announce() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(listeners_mu_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
  }

  const std::chrono::milliseconds timeout_;
  const std::function<bool()> stopping_;
  const std::shared_ptr<Watch> watch_;
  std::atomic<bool> silent_{false};  // a call timed out and the service has not answered since

  std::mutex listen_mu_;
  GDBusConnection* bus_ = nullptr;  // where the filter is; guarded by listen_mu_
  guint filter_ = 0;                // guarded by listen_mu_
  size_t rules_ = 0;                // match rules added on bus_; guarded by listen_mu_
  bool owner_known_ = false;        // the owner was asked on bus_; guarded by listen_mu_

  std::mutex listeners_mu_;
  std::vector<std::function<void()>> listeners_;  // guarded by listeners_mu_

  GCancellable* watcher_cancel_ = g_cancellable_new();
  std::thread watcher_;  // last: it uses everything above
};

// The session bus address GLib would use, without letting GLib autolaunch a bus of its own.
std::string session_bus_address() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a && *a) return a;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && *rt) {
    std::filesystem::path bus = std::filesystem::path(rt) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return "";
}

bool bus_call_bool(GDBusConnection* bus, const char* method, std::chrono::milliseconds timeout) {
  ErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &err.e);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

bool name_activatable(GDBusConnection* bus, std::chrono::milliseconds timeout) {
  ErrorHolder err;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &err.e);
  if (!reply) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (std::string_view(name) == "org.freedesktop.secrets") found = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool secret_service_available(std::chrono::milliseconds timeout) {
  std::string address = session_bus_address();
  if (address.empty() || address.rfind("disabled:", 0) == 0) return false;
  GCancellable* cancel = g_cancellable_new();
  ErrorHolder err;
  GDBusConnection* bus = nullptr;
  {
    Watchdog dog(cancel, timeout, {});
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &err.e);
  }
  g_object_unref(cancel);
  if (!bus) return false;
  bool found = bus_call_bool(bus, "NameHasOwner", timeout) || name_activatable(bus, timeout);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout,
                                                           std::function<bool()> stopping) {
  return std::make_shared<SecretServiceStore>(timeout, std::move(stopping));
}

}  // namespace vyr::platform
