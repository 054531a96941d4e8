// The credential store against a real Secret Service, the path a desktop user's secrets take.
// ctest runs each case through run_with_keyring.sh: a private D-Bus session with a throwaway,
// unlocked gnome-keyring, so the user's own keyring is never touched.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "round_trip.h"
#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

// scripts/test sets VYR_REQUIRE_SECRET_SERVICE=1: there a missing service fails the test, so CI
// cannot go green without having run it. A plain ctest run on a machine without one skips.
#define VYR_NEED_SECRET_SERVICE()                                                           \
  if (!secret_service_available()) {                                                        \
    const char* require = std::getenv("VYR_REQUIRE_SECRET_SERVICE");                        \
    if (require != nullptr && std::string(require) == "1")                                  \
      GTEST_FAIL() << "no Secret Service answers, and VYR_REQUIRE_SECRET_SERVICE=1 needs "  \
                      "one (is gnome-keyring installed? see run_with_keyring.sh)";          \
    GTEST_SKIP() << "no Secret Service answers on this machine (install gnome-keyring and " \
                    "dbus; run_with_keyring.sh starts a private one)";                      \
  }

std::string unique_service() {
  return "app.quolen.vyr.test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

TEST(SecretServiceTest, RoundTripAgainstRealService) {
  VYR_NEED_SECRET_SERVICE();
  auto store = make_secret_service_store();
  check_round_trip(*store, unique_service());
}

// Where a Secret Service answers, secrets go there: no warning and no file beside the settings.
TEST(SecretServiceTest, OpenChoosesTheServiceOverTheFile) {
  VYR_NEED_SECRET_SERVICE();
  fs::path dir = fs::temp_directory_path() / ("vyr-credstore-open-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(std::random_device{}()));
  int warnings = 0;
  auto store = open_credential_store(dir, [&](const std::string&) { ++warnings; });
  std::string service = unique_service();
  ASSERT_TRUE(store->set(service, "vyr_sess", "vyr_sess_abcdefghijklmnopqrstu").ok());
  EXPECT_EQ(warnings, 0);
  EXPECT_FALSE(fs::exists(dir / std::string(kCredentialFileName)));
  EXPECT_EQ(make_secret_service_store()->get(service, "vyr_sess").value(),
            "vyr_sess_abcdefghijklmnopqrstu");
  EXPECT_TRUE(store->remove(service, "vyr_sess").ok());
  fs::remove_all(dir);
}

// The throwaway keyring's default collection, locked and unlocked through the Secret Service as
// a screen lock and a log-in do. Unlocking without a prompt takes gnome-keyring's own interface
// and the password run_with_keyring.sh gave the keyring.
class KeyringLock {
 public:
  KeyringLock() {
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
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
    if (bus_ != nullptr) g_object_unref(bus_);
  }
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

// A locked keyring keeps its items out of reach: a read cannot tell what is stored, and a removal
// that left the item in place must not be taken for one that found nothing to remove.
TEST(SecretServiceTest, ALockedKeyringAnswersUnreachableToReadsAndRemovals) {
  VYR_NEED_SECRET_SERVICE();
  const char* password = std::getenv("VYR_THROWAWAY_KEYRING_PASSWORD");
  if (password == nullptr) {
    const char* require = std::getenv("VYR_REQUIRE_SECRET_SERVICE");
    if (require != nullptr && std::string(require) == "1")
      GTEST_FAIL() << "locking a keyring needs run_with_keyring.sh's throwaway keyring";
    GTEST_SKIP() << "locks only run_with_keyring.sh's throwaway keyring, never one of yours";
  }
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  using K = CredentialErrorKind;
  struct Case {
    const char* name;
    bool locked;
    bool stored;
    std::optional<K> get;     // nullopt: the value comes back
    std::optional<K> remove;  // nullopt: removed
  };
  // The unlocked rows come first: what the store learnt of the keyring then must not hide the lock.
  const Case cases[] = {
      {"unlocked, stored", false, true, std::nullopt, std::nullopt},
      {"unlocked, nothing stored", false, false, K::kMissing, K::kMissing},
      {"locked, stored", true, true, K::kUnreachable, K::kUnreachable},
      {"locked, nothing stored", true, false, K::kUnreachable, K::kMissing},
      {"unlocked again, stored", false, true, std::nullopt, std::nullopt},
  };
  auto store = make_secret_service_store();
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("topic:") + c.name;
    if (c.stored) {
      ASSERT_TRUE(store->set(service, user, value).ok());
    }
    if (c.locked) {
      ASSERT_TRUE(keyring.lock()) << keyring.error();
      ASSERT_EQ(keyring.locked(), true) << keyring.error();
    }

    auto got = store->get(service, user);
    auto removed = store->remove(service, user);

    if (c.get) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, *c.get) << got.error().text;
    } else {
      EXPECT_TRUE(got.ok() && got.value() == value);
    }
    if (c.remove) {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().kind, *c.remove) << removed.error().text;
      if (*c.remove == K::kUnreachable) {
        EXPECT_EQ(removed.error().text,
                  "Couldn't access platform secure storage: a keyring is locked");
      }
    } else {
      EXPECT_TRUE(removed.ok()) << removed.error().text;
    }
    if (c.locked) {
      ASSERT_TRUE(keyring.unlock(password)) << keyring.error();
      ASSERT_EQ(keyring.locked(), false) << keyring.error();
    }
    // What the removal answered is what the keyring holds once it is open again.
    auto after = store->get(service, user);
    if (c.stored && !removed.ok()) {
      EXPECT_TRUE(after.ok() && after.value() == value) << "the locked item stays";
      EXPECT_TRUE(store->remove(service, user).ok());
    } else {
      EXPECT_TRUE(after.missing());
    }
  }
}

}  // namespace
}  // namespace vyr::platform
