// The credential store against a real Secret Service, the path a desktop user's secrets take.
// ctest runs each case through run_with_keyring.sh: a private D-Bus session with a throwaway,
// unlocked gnome-keyring, so the user's own keyring is never touched.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "keyring.h"
#include "round_trip.h"
#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;
using testing::KeyringLock;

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

// A locked keyring keeps its items out of reach: a read cannot tell what is stored, and a removal
// that left the item in place must not be taken for one that found nothing to remove.
TEST(SecretServiceTest, ALockedKeyringAnswersUnreachableToReadsAndRemovals) {
  VYR_NEED_THROWAWAY_KEYRING(password);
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
      EXPECT_EQ(got.error().locked, c.locked) << "a lock is told apart from other trouble";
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

// The method calls that reach the Secret Service, as the bus shows them to a monitor (a
// connection of its own, made a monitor of the bus): what a store's call costs in round trips,
// libsecret's own calls included.
class SecretServiceCalls {
 public:
  SecretServiceCalls() {
    GError* e = nullptr;
    bus_ = testing::own_session_connection(&e);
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

// What the lock check costs: the store learns the keyring's locks once and then follows the
// service's own signals, so a read or a removal costs what libsecret's call costs, locked or
// not, also when another program locks and unlocks the keyring in between.
TEST(SecretServiceTest, TheLockCheckCostsNoRoundTrip) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  auto store = make_secret_service_store();
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  ASSERT_TRUE(store->set(service, "stored", value).ok());
  // Learnt here: the collections and their locks.
  EXPECT_TRUE(store->get(service, "absent").missing());
  (void)calls.take();

  using Calls = std::map<std::string, int>;
  enum class Op { kGet, kRemove };
  struct Case {
    const char* name;
    bool locked;
    Op op;
    const char* user;
    Calls want;
  };
  const Case cases[] = {
      {"read", false, Op::kGet, "stored", {{"SearchItems", 1}, {"GetSecrets", 1}}},
      {"read of an absent entry", false, Op::kGet, "absent", {{"SearchItems", 1}}},
      {"removal of an absent entry", false, Op::kRemove, "absent", {{"SearchItems", 1}}},
      {"locked: read of an absent entry", true, Op::kGet, "absent", {{"SearchItems", 1}}},
      // The second search tells whether the locked keyring keeps the entry.
      {"locked: removal of an absent entry", true, Op::kRemove, "absent", {{"SearchItems", 2}}},
      {"unlocked again: read of an absent entry", false, Op::kGet, "absent", {{"SearchItems", 1}}},
      {"removal", false, Op::kRemove, "stored", {{"SearchItems", 1}, {"Delete", 1}}},
  };
  bool locked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.locked != locked) {
      ASSERT_TRUE(c.locked ? keyring.lock() : keyring.unlock(password)) << keyring.error();
      ASSERT_EQ(keyring.locked(), c.locked);
      locked = c.locked;
      (void)calls.take();
    }
    if (c.op == Op::kGet) {
      auto got = store->get(service, c.user);
      EXPECT_EQ(got.ok() ? "value" : got.error().text, std::string(c.user) == "stored" ? "value"
                                                       : c.locked ? credential_locked().text
                                                                  : credential_missing().text);
    } else {
      auto removed = store->remove(service, c.user);
      EXPECT_EQ(removed.ok() ? "removed" : removed.error().text,
                std::string(c.user) == "stored" ? "removed" : credential_missing().text);
    }
    EXPECT_EQ(calls.take(), c.want);
  }
}

}  // namespace
}  // namespace vyr::platform
