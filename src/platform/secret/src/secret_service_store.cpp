// Secret Service backend (libsecret). libsecret's synchronous calls can block for as long as the
// keyring daemon likes (an unlock prompt waits for the user forever), so every call gets a
// GCancellable that a watchdog thread cancels when the time-out passes.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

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

// Cancels a GCancellable after a time-out unless destroyed first.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable);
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
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

struct Cancellable {
  GCancellable* c = g_cancellable_new();
  ~Cancellable() { g_object_unref(c); }
};

struct ErrorHolder {
  GError* e = nullptr;
  ~ErrorHolder() {
    if (e) g_error_free(e);
  }
};

// Sorts a GError into unreachable (no service, bus trouble, locked, timed out) or failed.
CredentialError classify(const GError* e, bool timed_out, std::chrono::milliseconds timeout) {
  if (timed_out) {
    return credential_unreachable("no answer within " + std::to_string(timeout.count()) + " ms");
  }
  std::string msg = e && e->message ? e->message : "unknown error";
  if (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) {
    CredentialError locked = credential_unreachable(msg);
    locked.locked = true;
    return locked;
  }
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR)) {
    return credential_unreachable(msg);
  }
  return credential_failed(msg);
}

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";

// The signals that tell of the collections and their locks: the service's own (a collection
// made, removed or changed), the collections' property changes, and a new owner of the service's
// name (another daemon: nothing learnt of the old one holds).
const char* const kLockRules[] = {
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.Secret.Service'",
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',arg0='org.freedesktop.Secret.Collection'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.secrets'",
};

// What the store knows of the service's collections and their locks: learnt once, then kept
// current by the service's signals. A filter on libsecret's connection reads those as the bus
// delivers them, before any later reply on that connection reaches its caller; so once a call
// has its answer, every lock or unlock the service made before answering is known here.
struct LockBook {
  struct Collection {
    std::optional<bool> locked;  // nullopt: not known, to be asked
    uint64_t changes = 0;        // signals about it so far
  };
  std::mutex mu;
  bool listed = false;        // `collections` names every collection of the service
  uint64_t list_changes = 0;  // signals about the list so far
  std::map<std::string, Collection> collections;

  void learn(const std::string& path, std::optional<bool> locked) {
    Collection& c = collections[path];
    c.locked = locked;
    ++c.changes;
  }
  void forget_list() {
    listed = false;
    ++list_changes;
  }
  void forget_all() {
    forget_list();
    for (auto& [path, c] : collections) learn(path, std::nullopt);
  }
};

// What the filter is handed. GLib passes it to GDBus's worker thread, and frees it once no run
// of the filter can use it, through locks of its own that ThreadSanitizer does not see; these
// atomics make both hand-overs orderings it sees: the publication before the filter's first run,
// and every run before the free.
struct FilterData {
  explicit FilterData(std::shared_ptr<LockBook> b) : book(std::move(b)) {
    published.store(true, std::memory_order_release);
  }
  std::shared_ptr<LockBook> book;
  std::atomic<bool> published{false};
  std::atomic<uint64_t> runs{0};
};

void free_filter_data(gpointer data) {
  auto* filter = static_cast<FilterData*>(data);
  (void)filter->runs.load(std::memory_order_acquire);
  delete filter;
}

GDBusMessage* read_lock_signals(GDBusMessage* message, LockBook& book);

// The connection's filter: runs on GDBus's worker thread for every message, in the order they
// arrive; it reads the signals of kLockRules and passes every message on untouched.
GDBusMessage* watch_locks(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                          gpointer data) {
  auto* filter = static_cast<FilterData*>(data);
  if (!filter->published.load(std::memory_order_acquire)) return message;
  if (incoming) message = read_lock_signals(message, *filter->book);
  filter->runs.fetch_add(1, std::memory_order_release);
  return message;
}

GDBusMessage* read_lock_signals(GDBusMessage* message, LockBook& book) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (interface == nullptr || member == nullptr || path == nullptr || body == nullptr)
    return message;
  const std::string_view i(interface), m(member);
  if (i == kServiceInterface) {
    if (m == "CollectionCreated" || m == "CollectionDeleted") {
      std::lock_guard lock(book.mu);
      book.forget_list();
    } else if (m == "CollectionChanged" && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
      const gchar* changed = nullptr;
      g_variant_get(body, "(&o)", &changed);
      std::lock_guard lock(book.mu);
      book.learn(changed, std::nullopt);
    }
  } else if (i == "org.freedesktop.DBus.Properties" && m == "PropertiesChanged" &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* of = nullptr;
    GVariant* changed = nullptr;
    const gchar** invalidated = nullptr;
    g_variant_get(body, "(&s@a{sv}^a&s)", &of, &changed, &invalidated);
    if (std::string_view(of) == kCollectionInterface) {
      GVariant* locked = g_variant_lookup_value(changed, "Locked", G_VARIANT_TYPE_BOOLEAN);
      bool dropped = false;
      for (const gchar** p = invalidated; p != nullptr && *p != nullptr; ++p)
        dropped = dropped || std::string_view(*p) == "Locked";
      std::lock_guard lock(book.mu);
      if (locked != nullptr)
        book.learn(path, g_variant_get_boolean(locked) != FALSE);
      else if (dropped)
        book.learn(path, std::nullopt);
      if (locked != nullptr) g_variant_unref(locked);
    }
    g_variant_unref(changed);
    g_free(invalidated);
  } else if (i == "org.freedesktop.DBus" && m == "NameOwnerChanged" &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
    const gchar* name = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, nullptr);
    if (std::string_view(name) == kSecrets) {
      std::lock_guard lock(book.mu);
      book.forget_all();
    }
  }
  return message;
}

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  ~SecretServiceStore() override {
    std::lock_guard lock(listen_mu_);
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    for (const char* rule : kLockRules) {
      // Sent without waiting: a reply would need a main loop no one runs here.
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "RemoveMatch", g_variant_new("(s)", rule),
                             nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    Cancellable cancel;
    ErrorHolder err;
    gchar* value = nullptr;
    std::optional<bool> locked;
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      value = secret_password_lookup_sync(schema(), cancel.c, &err.e, "service", s.c_str(),
                                          "account", u.c_str(), nullptr);
      // A locked keyring hides its items without an error; "missing" would then be a lie.
      if (!value && !err.e) locked = any_locked(cancel.c, &err.e);
      fired = dog.fired();
    }
    if (err.e || fired) {
      if (value) secret_password_free(value);
      return classify(err.e, fired, timeout_);
    }
    if (!value) return *locked ? credential_locked() : credential_missing();
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override {
    std::string s(service), u(user), v(value);
    if (!g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr) ||
        v.find('\0') != std::string::npos) {
      return credential_failed("Data is not UTF-8 encoded");
    }
    std::string label = u + "." + s;
    Cancellable cancel;
    ErrorHolder err;
    gboolean ok;
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                      cancel.c, &err.e, "service", s.c_str(), "account", u.c_str(),
                                      nullptr);
      fired = dog.fired();
    }
    if (!ok || err.e || fired) return classify(err.e, fired, timeout_);
    return CredentialDone{};
  }

  CredentialStatus remove(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    Cancellable cancel;
    ErrorHolder err;
    gboolean removed;
    bool kept = false;
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      removed = secret_password_clear_sync(schema(), cancel.c, &err.e, "service", s.c_str(),
                                           "account", u.c_str(), nullptr);
      // The clear skips the items of a locked keyring without an error: such an item stays, and
      // the caller must not count it as gone. Only a locked keyring can keep one.
      if (!err.e && any_locked(cancel.c, &err.e) && !err.e)
        kept = item_locked(s, u, cancel.c, &err.e);
      fired = dog.fired();
    }
    if (err.e || fired) return classify(err.e, fired, timeout_);
    if (kept) return credential_locked();
    if (!removed) return credential_missing();
    return CredentialDone{};
  }

 private:
  GVariant* call(GDBusConnection* bus, const char* destination, const char* path,
                 const char* interface, const char* method, GVariant* args, const char* reply,
                 GCancellable* cancel, GError** error) {
    return g_dbus_connection_call_sync(
        bus, destination, path, interface, method, args, reply ? G_VARIANT_TYPE(reply) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout_.count()), cancel, error);
  }

  // libsecret's connection (GLib's shared session bus), with the filter and the match rules in
  // place: the book is current from here on. nullptr and `error` set when it cannot be had.
  GDBusConnection* listening(GCancellable* cancel, GError** error) {
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, error);
    if (secrets == nullptr) return nullptr;
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets));
    std::lock_guard lock(listen_mu_);
    if (bus != bus_) {
      // First use, or the shared connection was replaced (the bus went away and came back).
      if (bus_ != nullptr) {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
        bus_ = nullptr;
      }
      book_ = std::make_shared<LockBook>();
      filter_ =
          g_dbus_connection_add_filter(bus, watch_locks, new FilterData(book_), free_filter_data);
      bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
      rules_ = 0;
    }
    for (; rules_ < std::size(kLockRules); ++rules_) {
      GVariant* added =
          call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "AddMatch", g_variant_new("(s)", kLockRules[rules_]), nullptr, cancel, error);
      if (added == nullptr) break;
      g_variant_unref(added);
    }
    g_object_unref(secrets);
    return *error == nullptr ? bus : nullptr;
  }

  // Whether some collection of the service is locked. Asks only what the book does not know: the
  // list of collections and the lock of each, once; afterwards the signals keep them.
  bool any_locked(GCancellable* cancel, GError** error) {
    GDBusConnection* bus = listening(cancel, error);
    if (bus == nullptr) return false;
    std::shared_ptr<LockBook> book;
    {
      std::lock_guard lock(listen_mu_);
      book = book_;
    }
    std::vector<std::string> paths;
    uint64_t seen;
    bool listed;
    {
      std::lock_guard lock(book->mu);
      listed = book->listed;
      seen = book->list_changes;
      for (const auto& [path, c] : book->collections) paths.push_back(path);
    }
    if (!listed) {
      GVariant* got =
          call(bus, kSecrets, kServicePath, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", kServiceInterface, "Collections"), "(v)", cancel, error);
      if (got == nullptr) return false;
      GVariant* list = nullptr;
      g_variant_get(got, "(v)", &list);
      paths.clear();
      if (g_variant_is_of_type(list, G_VARIANT_TYPE("ao"))) {
        GVariantIter iter;
        const gchar* path = nullptr;
        g_variant_iter_init(&iter, list);
        while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
      }
      g_variant_unref(list);
      g_variant_unref(got);
      std::lock_guard lock(book->mu);
      // A signal since the question may have changed the list: then it is asked again next time.
      if (book->list_changes == seen) {
        std::map<std::string, LockBook::Collection> now;
        for (const auto& path : paths) now[path] = book->collections[path];
        book->collections = std::move(now);
        book->listed = true;
      }
    }
    for (const auto& path : paths) {
      std::optional<bool> locked;
      uint64_t changes;
      {
        std::lock_guard lock(book->mu);
        const LockBook::Collection& c = book->collections[path];
        locked = c.locked;
        changes = c.changes;
      }
      if (!locked) {
        GVariant* got =
            call(bus, kSecrets, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)", cancel, error);
        if (got == nullptr) return false;
        GVariant* flag = nullptr;
        g_variant_get(got, "(v)", &flag);
        locked = g_variant_is_of_type(flag, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(flag);
        g_variant_unref(flag);
        g_variant_unref(got);
        std::lock_guard lock(book->mu);
        LockBook::Collection& c = book->collections[path];
        if (c.changes == changes) c.locked = locked;
      }
      if (*locked) return true;
    }
    return false;
  }

  // Whether an item of this service + user sits in a locked collection: the Secret Service lists
  // the matching items of locked collections apart, without unlocking anything. The attributes
  // are those the clear and the lookup match.
  bool item_locked(const std::string& service, const std::string& user, GCancellable* cancel,
                   GError** error) {
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, error);
    if (secrets == nullptr) return false;
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", user.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
    GVariant* found = call(g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets)), kSecrets,
                           kServicePath, kServiceInterface, "SearchItems",
                           g_variant_new("(a{ss})", &attributes), "(aoao)", cancel, error);
    g_object_unref(secrets);
    if (found == nullptr) return false;
    GVariant* locked = g_variant_get_child_value(found, 1);
    const bool out = g_variant_n_children(locked) > 0;
    g_variant_unref(locked);
    g_variant_unref(found);
    return out;
  }

  std::chrono::milliseconds timeout_;
  std::mutex listen_mu_;
  GDBusConnection* bus_ = nullptr;  // where the filter is; guarded by listen_mu_
  guint filter_ = 0;                // guarded by listen_mu_
  size_t rules_ = 0;                // match rules added on bus_; guarded by listen_mu_
  std::shared_ptr<LockBook> book_;  // guarded by listen_mu_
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
  Cancellable cancel;
  ErrorHolder err;
  GDBusConnection* bus = nullptr;
  {
    Watchdog dog(cancel.c, timeout);
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.c, &err.e);
  }
  if (!bus) return false;
  bool found = bus_call_bool(bus, "NameHasOwner", timeout) || name_activatable(bus, timeout);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout,
                                                           std::function<bool()> stopping) {
  (void)stopping;
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace vyr::platform
