// Secret Service backend (libsecret). libsecret's synchronous calls can block for as long as the
// keyring daemon likes (an unlock prompt waits for the user forever), so every call gets a
// GCancellable that a watchdog thread cancels when the time-out passes.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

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
  if (e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
            (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED))) {
    return credential_unreachable(msg);
  }
  return credential_failed(msg);
}

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    Cancellable cancel;
    ErrorHolder err;
    gchar* value = nullptr;
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      value = secret_password_lookup_sync(schema(), cancel.c, &err.e, "service", s.c_str(),
                                          "account", u.c_str(), nullptr);
      fired = dog.fired();
    }
    if (err.e || fired) {
      if (value) secret_password_free(value);
      return classify(err.e, fired, timeout_);
    }
    if (!value) {
      // A locked keyring hides its items without an error; "missing" would then be a lie.
      Locks locks = find_locks(s, u, /*collections=*/true);
      if (locks.error) return *locks.error;
      if (locks.item || locks.any_collection) return credential_unreachable("a keyring is locked");
      return credential_missing();
    }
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
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      removed = secret_password_clear_sync(schema(), cancel.c, &err.e, "service", s.c_str(),
                                           "account", u.c_str(), nullptr);
      fired = dog.fired();
    }
    if (err.e || fired) return classify(err.e, fired, timeout_);
    // The clear skips the items of a locked keyring without an error: such an item stays, and
    // the caller must not count it as gone.
    Locks locks = find_locks(s, u, /*collections=*/false);
    if (locks.error) return *locks.error;
    if (locks.item) return credential_unreachable("a keyring is locked");
    if (!removed) return credential_missing();
    return CredentialDone{};
  }

 private:
  struct Locks {
    bool item = false;            // an item of this service + user is in a locked collection
    bool any_collection = false;  // some collection is locked (asked only with `collections`)
    std::optional<CredentialError> error;  // the service could not be asked
  };

  // Asks the service afresh each time: libsecret's cached collections keep the lock state they
  // had when first loaded, and a keyring locks and unlocks while the app runs.
  Locks find_locks(const std::string& service, const std::string& user, bool collections) {
    Locks out;
    Cancellable cancel;
    ErrorHolder err;
    bool fired;
    {
      Watchdog dog(cancel.c, timeout_);
      ask_locks(service, user, collections, cancel.c, &out, &err.e);
      fired = dog.fired();
    }
    if (err.e || fired) out.error = classify(err.e, fired, timeout_);
    return out;
  }

  void ask_locks(const std::string& service, const std::string& user, bool collections,
                 GCancellable* cancel, Locks* out, GError** error) {
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancel, error);
    if (!secrets) return;
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets));
    const gint ms = static_cast<gint>(timeout_.count());
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* args,
                    const char* reply) {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method,
                                         args, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, ms,
                                         cancel, error);
    };
    // The Secret Service lists the matching items of locked collections apart, without unlocking
    // anything; the attributes are those the clear and the lookup match.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", user.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
    GVariant* found = call(kServicePath, "org.freedesktop.Secret.Service", "SearchItems",
                           g_variant_new("(a{ss})", &attributes), "(aoao)");
    if (found) {
      GVariant* locked = g_variant_get_child_value(found, 1);
      out->item = g_variant_n_children(locked) > 0;
      g_variant_unref(locked);
      g_variant_unref(found);
    }
    GVariant* listed =
        !collections || *error
            ? nullptr
            : call(kServicePath, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)");
    GVariant* paths = nullptr;
    if (listed) g_variant_get(listed, "(v)", &paths);
    if (paths && g_variant_is_of_type(paths, G_VARIANT_TYPE("ao"))) {
      GVariantIter iter;
      const gchar* path = nullptr;
      g_variant_iter_init(&iter, paths);
      while (!out->any_collection && g_variant_iter_next(&iter, "&o", &path)) {
        GVariant* state =
            call(path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (!state) break;
        GVariant* flag = nullptr;
        g_variant_get(state, "(v)", &flag);
        out->any_collection =
            g_variant_is_of_type(flag, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(flag);
        g_variant_unref(flag);
        g_variant_unref(state);
      }
    }
    if (paths) g_variant_unref(paths);
    if (listed) g_variant_unref(listed);
    g_object_unref(secrets);
  }

  static constexpr const char* kServicePath = "/org/freedesktop/secrets";

  std::chrono::milliseconds timeout_;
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

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace vyr::platform
