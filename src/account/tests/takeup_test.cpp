// The take-up of what a start could not read from the credential store, against the user's own
// actions: a sign-in or sign-out made while the store was out of reach is the newer state, and
// no take-up brings the older session back, also one that read the store before the action and
// applies after it. The store here is the whole store (no private file takes the writes), so
// whatever the user did while it was out of reach lives only in the state and config.json.
#include "vyr/account/takeup.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "account_fixture.h"
#include "vyr/account/chain.h"
#include "vyr/account/signin.h"

namespace vyr::account::testing {
namespace {

using Op = platform::MemoryCredentialStore::Op;

// The store, with one read of the session that can be held: it has read what the store keeps,
// then waits for release() before it answers that.
class HeldRead : public platform::CredentialStore {
 public:
  explicit HeldRead(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}

  platform::CredentialResult<std::string> get(std::string_view s, std::string_view u) override {
    auto got = inner_->get(s, u);
    std::unique_lock l(mu_);
    if (!armed_ || u != kSessionEntry) return got;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    return got;
  }
  platform::CredentialStatus set(std::string_view s, std::string_view u,
                                 std::string_view v) override {
    return inner_->set(s, u, v);
  }
  platform::CredentialStatus remove(std::string_view s, std::string_view u) override {
    return inner_->remove(s, u);
  }
  void watch_reach(std::function<void()> listener) override {
    inner_->watch_reach(std::move(listener));
  }

  void hold_next_session_read() {
    std::lock_guard l(mu_);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
};

class TakeUpTest : public AccountTest {
 protected:
  // A start of the app with the store answering `error` to every call (none: answering), signed
  // in as the fixture's account and with a device key the service knows, both kept in the store.
  std::shared_ptr<AppState> start(std::optional<platform::CredentialError> error) {
    EXPECT_TRUE(keychain_set(*store_, kSessionEntry, session_));
    EXPECT_TRUE(keychain_set(*store_, kDeviceEntry, known_device()));
    if (error) {
      for (Op op : {Op::kGet, Op::kSet, Op::kRemove}) store_->fail(op, *error);
    }
    Config config;
    config.http_base = service_.api_base();
    config.ws_base = service_.gateway_base();
    EXPECT_OK(write_config(dir_ / "config.json", config));
    state_ = set_up_core(service_, dir_, held_);
    if (!state_) return nullptr;
    state_->host.start_sync = [this](std::shared_ptr<AppState>, uint64_t) { ++restarts_; };
    return state_;
  }

  std::string known_device() {
    auto key = service_.mint_device();
    EXPECT_OK(key);
    return key.ok() ? *key : "";
  }

  SignInHooks hooks() {
    SignInHooks h;
    h.view = [](const AppData& d) { return d.session; };
    h.account_chain = account_chain_before_restart;
    return h;
  }

  std::string session() { return state_->lock()->session; }

  std::shared_ptr<HeldRead> held_ = std::make_shared<HeldRead>(store_);
};

TEST_F(TakeUpTest, TheUsersActionWhileTheStoreWasOutOfReachIsNeverUndone) {
  struct Case {
    const char* name;
    bool signs_in;             // as another account; else signs out
    bool while_take_up_reads;  // the store answers again first, and the action comes
                               // while a take-up has read it and not yet taken it
  };
  const Case cases[] = {
      {"sign-in while locked", true, false},
      {"sign-out while locked", false, false},
      {"sign-in while a take-up reads", true, true},
      {"sign-out while a take-up reads", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->heal();
    auto b = service_.sign_in(std::string("b-") + c.name + "@example.test");
    ASSERT_OK(b);
    ASSERT_TRUE(start(platform::credential_locked()));
    ASSERT_EQ(session(), "") << "the kept session is not read while locked";
    std::thread late;
    if (c.while_take_up_reads) {
      store_->heal();
      held_->hold_next_session_read();
      late = std::thread([state = state_] { take_up_unread(state, {}); });
      ASSERT_TRUE(held_->wait_held());
    }
    if (c.signs_in) {
      ASSERT_OK(sign_in_with_session(state_, b->session, hooks()));
    } else {
      (void)google_signout(state_, hooks());
    }
    const std::string want = c.signs_in ? b->session : "";
    EXPECT_EQ(session(), want);
    if (c.while_take_up_reads) {
      held_->release();
      late.join();
    } else {
      store_->heal();
      take_up_unread(state_, {});
    }
    EXPECT_EQ(session(), want) << "the older session came back";
    state_->stopping = true;
  }
}

// A take-up that finds nothing to take does nothing: no request, no new sync generation.
TEST_F(TakeUpTest, NothingToTakeUpDoesNothing) {
  struct Case {
    const char* name;
    std::optional<platform::CredentialError> at_start;
    bool heal;  // the store answers by the take-up
  };
  const Case cases[] = {
      {"every entry read at start", std::nullopt, true},
      {"the store still locked", platform::credential_locked(), false},
      {"the store still silent", platform::credential_unreachable("no answer"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->heal();
    ASSERT_TRUE(start(c.at_start));
    {
      // As the start's sync found them: a followed topic whose key it could not read.
      auto g = state_->lock();
      if (c.at_start) g->unread_topic_keys.insert(tid(1));
    }
    if (c.heal) store_->heal();
    const std::string before = session();
    service_->clear_requests();
    vyr::test::LogCapture log;
    take_up_unread(state_, {});
    EXPECT_EQ(restarts_.load(), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(session(), before);
    EXPECT_FALSE(log.has("took up"));
    state_->stopping = true;
  }
}

// The store keeps the take-up's listener for its whole life, but never the state: once the app's
// state is gone, an announcement of reach finds nothing to do.
TEST_F(TakeUpTest, TheStoreDoesNotKeepTheStateAlive) {
  ASSERT_TRUE(start(platform::credential_locked()));
  watch_credential_reach(state_, {});
  std::weak_ptr<AppState> weak = state_;
  state_->stopping = true;
  state_.reset();
  // The take-up started by the watch itself ends, and with it the last hold on the state.
  EXPECT_TRUE(vyr::test::wait_until([&] { return weak.expired(); }));
  store_->heal();
  service_->clear_requests();
  store_->announce_reach();
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace vyr::account::testing
