// The throwaway keyring of run_with_keyring.sh, for the tests that need a real Secret Service:
// the check that one answers, and its default collection locked and unlocked as a screen lock
// and a log-in do, from a connection of its own (as another program would).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/platform/credential_store.h"

// scripts/test sets VYR_REQUIRE_SECRET_SERVICE=1: there a missing service fails the test, so CI
// cannot go green without having run it. A plain ctest run on a machine without one skips.
#define VYR_NEED_SECRET_SERVICE()                                                           \
  if (!::vyr::platform::secret_service_available()) {                                       \
    const char* require = std::getenv("VYR_REQUIRE_SECRET_SERVICE");                        \
    if (require != nullptr && std::string(require) == "1")                                  \
      GTEST_FAIL() << "no Secret Service answers, and VYR_REQUIRE_SECRET_SERVICE=1 needs "  \
                      "one (is gnome-keyring installed? see run_with_keyring.sh)";          \
    GTEST_SKIP() << "no Secret Service answers on this machine (install gnome-keyring and " \
                    "dbus; run_with_keyring.sh starts a private one)";                      \
  }

// The password of run_with_keyring.sh's keyring: only a test run there may lock a keyring, so
// no test ever locks one of the user's.
#define VYR_NEED_THROWAWAY_KEYRING(password)                                                  \
  VYR_NEED_SECRET_SERVICE();                                                                  \
  const char* password = std::getenv("VYR_THROWAWAY_KEYRING_PASSWORD");                       \
  if (password == nullptr) {                                                                  \
    const char* require = std::getenv("VYR_REQUIRE_SECRET_SERVICE");                          \
    if (require != nullptr && std::string(require) == "1")                                    \
      GTEST_FAIL() << "locking a keyring needs run_with_keyring.sh's throwaway keyring";      \
    GTEST_SKIP() << "locks only run_with_keyring.sh's throwaway keyring, never one of yours"; \
  }

namespace vyr::platform::testing {

// A connection of its own to the session bus, apart from the one libsecret shares; null with *e
// set when there is none.
inline GDBusConnection* own_session_connection(GError** e) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, e);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e);
  g_free(address);
  return bus;
}

// The keyring's default collection, locked and unlocked through the Secret Service. Unlocking
// without a prompt takes gnome-keyring's own interface and the keyring's password.
class KeyringLock {
 public:
  KeyringLock() {
    GError* e = nullptr;
    bus_ = own_session_connection(&e);
    if (bus_ == nullptr) {
      error_ = e->message;
      g_error_free(e);
      return;
    }
    GVariant* alias =
        call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (alias == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    collection_ = path;
    g_variant_unref(alias);
    if (collection_ == "/") error_ = "no default collection";
  }
  ~KeyringLock() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;

  // Empty while the keyring can be reached.
  const std::string& error() const { return error_; }

  bool lock() {
    const gchar* paths[] = {collection_.c_str(), nullptr};
    GVariant* r =
        call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths), "(aoo)");
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

  bool unlock(const std::string& password) {
    return with_password(password, [&](GVariant* secret) {
      GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()");
      if (r != nullptr) g_variant_unref(r);
      return r != nullptr;
    });
  }

  // Makes a keyring besides the default one, with its own password, and from then on locks and
  // unlocks that one.
  bool create_other(const std::string& label, const std::string& password) {
    return with_password(password, [&](GVariant* secret) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                            g_variant_new_string(label.c_str()));
      GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "CreateWithMasterPassword",
                         g_variant_new("(a{sv}@(oayays))", &properties, secret), "(o)");
      if (r == nullptr) return false;
      const gchar* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      collection_ = path;
      g_variant_unref(r);
      return true;
    });
  }

  // create_other, then locks that keyring and checks the service lists it locked.
  bool create_other_locked(const std::string& label, const std::string& password) {
    if (!create_other(label, password) || !lock()) return false;
    if (locked() == true) return true;
    if (error_.empty()) error_ = "the other keyring is not listed locked";
    return false;
  }

  std::optional<bool> locked() {
    GVariant* r = call("org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)",
                       collection_.c_str());
    if (r == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    const bool out = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(r);
    return out;
  }

 private:
  // Runs `use` with the password as the service's secret, in a plain session of its own.
  template <class Use>
  bool with_password(const std::string& password, Use&& use) {
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    if (opened == nullptr) return false;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    const bool done = use(secret);
    g_variant_unref(output);
    g_variant_unref(opened);
    return done;
  }

  GVariant* call(const char* interface, const char* method, GVariant* args, const char* reply,
                 const char* path = "/org/freedesktop/secrets") {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface,
                                              method, args, G_VARIANT_TYPE(reply),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r == nullptr) {
      error_ = std::string(method) + ": " + e->message;
      g_error_free(e);
    }
    return r;
  }

  GDBusConnection* bus_ = nullptr;
  std::string collection_;
  std::string error_;
};

// The method calls that reach the Secret Service, as the bus shows them to a monitor (a
// connection of its own, made a monitor of the bus): what a store's call costs in round trips,
// libsecret's own calls included.
class SecretServiceCalls {
 public:
  SecretServiceCalls() {
    GError* e = nullptr;
    bus_ = own_session_connection(&e);
    GVariant* owner =
        bus_ == nullptr
            ? nullptr
            : g_dbus_connection_call_sync(
                  bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetNameOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (owner != nullptr) {
      const gchar* name = nullptr;
      g_variant_get(owner, "(&s)", &name);
      owner_ = name;
      g_variant_unref(owner);
      ready_.store(true, std::memory_order_release);
      filter_ = g_dbus_connection_add_filter(bus_, on_message, this, nullptr);
      const gchar* rules[] = {"type='method_call'", nullptr};
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
          "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &e);
      if (r != nullptr) g_variant_unref(r);
    }
    if (e != nullptr) {
      error_ = e->message;
      g_error_free(e);
    }
  }
  ~SecretServiceCalls() {
    if (bus_ == nullptr) return;
    if (filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    (void)runs_.load(std::memory_order_acquire);  // the filter's last run is over
  }
  SecretServiceCalls(const SecretServiceCalls&) = delete;
  SecretServiceCalls& operator=(const SecretServiceCalls&) = delete;

  const std::string& error() const { return error_; }

  // The calls since the last take, by method: every call made before this one has reached the
  // monitor once the ping sent after them has.
  std::map<std::string, int> take() {
    int pings;
    {
      std::lock_guard lock(mu_);
      pings = pings_;
    }
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        shared, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
        "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    g_object_unref(shared);
    std::unique_lock lock(mu_);
    EXPECT_TRUE(seen_.wait_for(lock, std::chrono::seconds(10), [&] { return pings_ > pings; }))
        << "the monitor never saw the ping";
    std::map<std::string, int> out;
    out.swap(calls_);
    return out;
  }

 private:
  // GDBus's worker thread runs it; GLib hands `this` over, and lets go of it, through locks of
  // its own that the thread sanitizer does not see: ready_ and runs_ are orderings it sees.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    auto* self = static_cast<SecretServiceCalls*>(data);
    if (!self->ready_.load(std::memory_order_acquire)) return message;
    message = self->count_call(message, incoming);
    self->runs_.fetch_add(1, std::memory_order_release);
    return message;
  }

  GDBusMessage* count_call(GDBusMessage* message, bool incoming) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    const char* to = g_dbus_message_get_destination(message);
    const char* member = g_dbus_message_get_member(message);
    if (to != nullptr && member != nullptr &&
        (std::string_view(to) == "org.freedesktop.secrets" || to == owner_)) {
      std::lock_guard lock(mu_);
      if (std::string_view(member) == "Ping")
        ++pings_;
      else
        ++calls_[member];
      seen_.notify_all();
    }
    // A monitor only listens: a call it saw is no call for it to answer.
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<uint64_t> runs_{0};
  std::string owner_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable seen_;
  std::map<std::string, int> calls_;  // guarded by mu_
  int pings_ = 0;                     // guarded by mu_
};

// The process id of the keyring daemon that owns the service's name; nullopt when none does.
inline std::optional<pid_t> keyring_daemon_pid() {
  GError* e = nullptr;
  GDBusConnection* bus = own_session_connection(&e);
  if (bus == nullptr) {
    g_error_free(e);
    return std::nullopt;
  }
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (r == nullptr) {
    g_error_free(e);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// The keyring daemon stopped (SIGSTOP) for as long as this lives, as a hung daemon is: it takes
// every call and answers none. Let go on every path, so no later test finds it stopped.
class StoppedDaemon {
 public:
  explicit StoppedDaemon(pid_t pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedDaemon() { resume(); }
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace vyr::platform::testing
