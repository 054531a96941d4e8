// The credential store against a real Secret Service, the path a desktop user's secrets take.
// ctest runs each case through run_with_keyring.sh: a private D-Bus session with a throwaway,
// unlocked gnome-keyring, so the user's own keyring is never touched.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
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
using testing::SecretServiceCalls;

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

// Counts the store's word that what it could not read may be within reach.
class Reaches {
 public:
  explicit Reaches(CredentialStore& store) {
    store.watch_reach([state = state_] {
      std::lock_guard lock(state->mu);
      ++state->count;
      state->cv.notify_all();
    });
  }
  int count() {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }
  // Waits until the store has told more than `seen` times.
  bool wait_past(int seen, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, bound, [&] { return state_->count > seen; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A locked keyring keeps its items out of reach and takes nothing, and nothing else is "locked":
// a read or a removal of what it keeps answers "locked", of what no keyring holds "missing"; a
// write while it is locked answers "locked" and replaces nothing. And no call asks to unlock it.
TEST(SecretServiceTest, ALockedKeyringKeepsWhatItHoldsAndNothingElse) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  using K = CredentialErrorKind;
  struct Case {
    const char* name;
    bool locked;
    bool stored;
    std::optional<K> get;     // nullopt: the value comes back
    std::optional<K> set;     // nullopt: written
    std::optional<K> remove;  // nullopt: removed
  };
  const Case cases[] = {
      {"unlocked, stored", false, true, std::nullopt, std::nullopt, std::nullopt},
      {"unlocked, nothing stored", false, false, K::kMissing, std::nullopt, std::nullopt},
      {"locked, stored", true, true, K::kUnreachable, K::kUnreachable, K::kUnreachable},
      {"locked, nothing stored", true, false, K::kMissing, K::kUnreachable, K::kMissing},
      {"unlocked again, stored", false, true, std::nullopt, std::nullopt, std::nullopt},
  };
  auto store = make_secret_service_store();
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  const std::string other = "vyr_sk_" + std::string(24, 'o');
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
    (void)calls.take();

    auto got = store->get(service, user);
    auto written = store->set(service, user, other);
    auto removed = store->remove(service, user);

    auto check = [&](const char* what, const CredentialError* error, std::optional<K> want) {
      SCOPED_TRACE(what);
      if (!want) {
        EXPECT_EQ(error, nullptr) << error->text;
        return;
      }
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, *want) << error->text;
      EXPECT_EQ(error->locked, *want == K::kUnreachable) << "a lock is told apart";
      if (*want == K::kUnreachable) {
        EXPECT_EQ(error->text, credential_locked().text);
      }
    };
    check("read", got.ok() ? nullptr : &got.error(), c.get);
    if (got.ok()) {
      EXPECT_EQ(got.value(), value);
    }
    check("write", written.ok() ? nullptr : &written.error(), c.set);
    check("removal", removed.ok() ? nullptr : &removed.error(), c.remove);
    const auto asked = calls.take();
    EXPECT_EQ(asked.count("Unlock"), 0u) << "no call asks to unlock the keyring";
    EXPECT_EQ(asked.count("Prompt"), 0u);
    EXPECT_EQ(asked.count("Dismiss"), 0u);

    if (c.locked) {
      ASSERT_TRUE(keyring.unlock(password)) << keyring.error();
      ASSERT_EQ(keyring.locked(), false) << keyring.error();
    }
    // What the calls answered is what the keyring holds once it is open again: the write while
    // it was locked replaced nothing, the removal it refused left the item.
    auto after = store->get(service, user);
    if (c.stored && !removed.ok()) {
      EXPECT_TRUE(after.ok() && after.value() == value) << "the locked item stays as it was";
      EXPECT_TRUE(store->remove(service, user).ok());
    } else {
      EXPECT_TRUE(after.missing());
    }
  }
}

// What each call asks the service, as a bus monitor sees it: a read one search (and the secret
// when there is one), a write one look at the keyring's lock and the item, a removal one search
// (and the items it removes), locked or not; never an unlock.
TEST(SecretServiceTest, EachCallAsksOnlyWhatItNeeds) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  auto store = make_secret_service_store();
  Reaches reaches(*store);
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  ASSERT_TRUE(store->set(service, "stored", value).ok());
  EXPECT_TRUE(store->get(service, "absent").missing());
  (void)calls.take();

  using Calls = std::map<std::string, int>;
  enum class Op { kGet, kSet, kRemove };
  struct Case {
    const char* name;
    bool locked;
    Op op;
    const char* user;
    const char* answer;  // "value", "done" or the error's text
    Calls want;
  };
  const std::string missing = credential_missing().text, locked = credential_locked().text;
  const Case cases[] = {
      {"read", false, Op::kGet, "stored", "value", {{"SearchItems", 1}, {"GetSecrets", 1}}},
      {"read of an absent entry", false, Op::kGet, "absent", missing.c_str(), {{"SearchItems", 1}}},
      {"removal of an absent entry",
       false,
       Op::kRemove,
       "absent",
       missing.c_str(),
       {{"SearchItems", 1}}},
      {"locked: read", true, Op::kGet, "stored", locked.c_str(), {{"SearchItems", 1}}},
      {"locked: read of an absent entry",
       true,
       Op::kGet,
       "absent",
       missing.c_str(),
       {{"SearchItems", 1}}},
      {"locked: write", true, Op::kSet, "stored", locked.c_str(), {{"Get", 1}}},
      {"locked: removal", true, Op::kRemove, "stored", locked.c_str(), {{"SearchItems", 1}}},
      {"locked: removal of an absent entry",
       true,
       Op::kRemove,
       "absent",
       missing.c_str(),
       {{"SearchItems", 1}}},
      {"unlocked again: read of an absent entry",
       false,
       Op::kGet,
       "absent",
       missing.c_str(),
       {{"SearchItems", 1}}},
      {"write", false, Op::kSet, "stored", "done", {{"Get", 1}, {"CreateItem", 1}}},
      {"removal", false, Op::kRemove, "stored", "done", {{"SearchItems", 1}, {"Delete", 1}}},
  };
  bool is_locked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.locked != is_locked) {
      const int seen = reaches.count();
      ASSERT_TRUE(c.locked ? keyring.lock() : keyring.unlock(password)) << keyring.error();
      ASSERT_EQ(keyring.locked(), c.locked);
      // The store's own look at an unlock is its watcher's, not the calls'.
      if (!c.locked) {
        ASSERT_TRUE(reaches.wait_past(seen)) << "the unlock was never told";
      }
      is_locked = c.locked;
      (void)calls.take();
    }
    std::string answer;
    if (c.op == Op::kGet) {
      auto got = store->get(service, c.user);
      answer = got.ok() ? (got.value() == value ? "value" : got.value()) : got.error().text;
    } else {
      auto done =
          c.op == Op::kSet ? store->set(service, c.user, value) : store->remove(service, c.user);
      answer = done.ok() ? "done" : done.error().text;
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(calls.take(), c.want);
  }
}

// The store tells its listeners of an unlock, once the service lists that collection unlocked,
// and of nothing else: not a lock, and not a signal that does not come from the service, which
// changes no answer either.
TEST(SecretServiceTest, AnUnlockIsToldAndNothingElseIs) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  KeyringLock keyring;
  ASSERT_EQ(keyring.error(), "");
  auto store = make_secret_service_store();
  Reaches reaches(*store);
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  ASSERT_TRUE(store->set(service, "stored", value).ok());
  ASSERT_TRUE(keyring.lock()) << keyring.error();
  ASSERT_EQ(keyring.locked(), true);

  // Signals made up by another program, sent straight to the store's connection (no match rule
  // of anyone's keeps them out): a collection the service does not list, and the real one,
  // "unlocked" while it stays locked.
  GError* e = nullptr;
  GDBusConnection* forger = testing::own_session_connection(&e);
  ASSERT_NE(forger, nullptr) << e->message;
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string target = g_dbus_connection_get_unique_name(shared);
  for (const char* path : {"/org/freedesktop/secrets/collection/made_up",
                           "/org/freedesktop/secrets/aliases/default"}) {
    for (bool now_locked : {true, false}) {
      GVariantBuilder changed;
      g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&changed, "{sv}", "Locked",
                            g_variant_new_boolean(now_locked ? TRUE : FALSE));
      EXPECT_TRUE(g_dbus_connection_emit_signal(
          forger, target.c_str(), path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
          g_variant_new("(sa{sv}as)", "org.freedesktop.Secret.Collection", &changed, nullptr),
          nullptr));
    }
  }
  // The bus keeps one sender's messages in order: once the store's connection answered this
  // ping, it has read every signal above.
  GVariant* pong =
      g_dbus_connection_call_sync(forger, target.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (pong != nullptr) g_variant_unref(pong);
  g_object_unref(shared);
  g_dbus_connection_close_sync(forger, nullptr, nullptr);
  g_object_unref(forger);

  EXPECT_TRUE(store->get(service, "absent").missing());
  EXPECT_TRUE(store->remove(service, "absent").missing());
  EXPECT_TRUE(store->get(service, "stored").error().locked);
  EXPECT_EQ(reaches.count(), 0) << "neither a lock nor a made-up signal is an unlock";

  ASSERT_TRUE(keyring.unlock(password)) << keyring.error();
  ASSERT_TRUE(reaches.wait_past(0)) << "the unlock was never told";
  auto got = store->get(service, "stored");
  EXPECT_TRUE(got.ok() && got.value() == value);
  EXPECT_TRUE(store->remove(service, "stored").ok());
}

// A locked keyring that holds nothing of ours changes nothing: an absent entry reads as missing,
// and is told so once, whatever the other keyring holds; the default keyring takes writes.
TEST(SecretServiceTest, AnotherLockedKeyringHidesNothingOfOurs) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  KeyringLock other;
  ASSERT_TRUE(other.create_other_locked("another keyring", "another-password")) << other.error();
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  auto store = make_remembering_store(make_secret_service_store());
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  (void)calls.take();
  for (int i = 0; i < 3; ++i) {
    auto got = store->get(service, "topic:absent");
    EXPECT_TRUE(got.missing()) << (got.ok() ? got.value() : got.error().text);
  }
  EXPECT_TRUE(store->remove(service, "topic:absent").missing());
  ASSERT_TRUE(store->set(service, "topic:stored", value).ok());
  EXPECT_EQ(store->get(service, "topic:stored").value(), value);
  const auto asked = calls.take();
  EXPECT_EQ(asked.count("SearchItems") ? asked.at("SearchItems") : 0, 3)
      << "one read of the absent entry, its removal, and the written one read back";
  EXPECT_TRUE(store->remove(service, "topic:stored").ok());
}

// A service that stops answering costs one time-out: the calls after it answer "unreachable"
// at once without asking it, until it answers again, which the store tells its listeners.
TEST(SecretServiceTest, ASilentServiceCostsOneTimeOut) {
  VYR_NEED_SECRET_SERVICE();
  SecretServiceCalls calls;
  ASSERT_EQ(calls.error(), "");
  auto pid = testing::keyring_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  auto store = make_secret_service_store(std::chrono::milliseconds(500));
  Reaches reaches(*store);
  const std::string service = unique_service();
  const std::string value = "vyr_sk_" + std::string(24, 'k');
  ASSERT_TRUE(store->set(service, "stored", value).ok());
  (void)calls.take();

  testing::StoppedDaemon stopped(*pid);
  ASSERT_TRUE(stopped.stopped());
  auto first = store->get(service, "stored");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, CredentialErrorKind::kUnreachable);
  EXPECT_EQ(first.error().text, credential_unreachable("no answer within 500 ms").text);
  for (int i = 0; i < 10; ++i) {
    auto got = store->get(service, "stored");
    auto written = store->set(service, "other", value);
    auto removed = store->remove(service, "stored");
    for (const CredentialError* e :
         {got.ok() ? nullptr : &got.error(), written.ok() ? nullptr : &written.error(),
          removed.ok() ? nullptr : &removed.error()}) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, CredentialErrorKind::kUnreachable);
      EXPECT_FALSE(e->locked);
    }
  }
  EXPECT_EQ(reaches.count(), 0);

  stopped.resume();
  ASSERT_TRUE(reaches.wait_past(0)) << "the service answers again, and the store says so";
  const auto asked = calls.take();
  EXPECT_EQ(asked.count("SearchItems") ? asked.at("SearchItems") : 0, 1)
      << "only the first call reached the silent service";
  EXPECT_EQ(asked.count("CreateItem") + asked.count("Delete"), 0u);
  auto got = store->get(service, "stored");
  EXPECT_TRUE(got.ok() && got.value() == value);
  EXPECT_TRUE(store->remove(service, "stored").ok());
}

// A call that waits on a silent service ends a moment after the process begins to stop, long
// before its time-out.
TEST(SecretServiceTest, AStopEndsAWaitOnASilentService) {
  VYR_NEED_SECRET_SERVICE();
  auto pid = testing::keyring_daemon_pid();
  ASSERT_TRUE(pid.has_value());
  std::atomic<bool> stopping{false};
  auto store = make_secret_service_store(std::chrono::minutes(10), [&] { return stopping.load(); });
  const std::string service = unique_service();
  ASSERT_TRUE(store->get(service, "absent").missing());

  testing::StoppedDaemon stopped(*pid);
  ASSERT_TRUE(stopped.stopped());
  std::promise<CredentialResult<std::string>> answered;
  std::thread reader([&] { answered.set_value(store->get(service, "absent")); });
  auto answer = answered.get_future();
  stopping = true;
  const bool ended = answer.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
  stopped.resume();
  reader.join();
  ASSERT_TRUE(ended) << "the read waited on after the stop";
  auto got = answer.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, credential_unreachable("the app is stopping").text);
}

}  // namespace
}  // namespace vyr::platform
