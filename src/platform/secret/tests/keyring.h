// The throwaway keyring of run_with_keyring.sh, for the tests that need a real Secret Service:
// the check that one answers, and its default collection locked and unlocked as a screen lock
// and a log-in do, from a connection of its own (as another program would).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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
    GVariant* r = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                       "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()");
    g_variant_unref(output);
    g_variant_unref(opened);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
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

}  // namespace vyr::platform::testing
