// Signing in and out while the keyring is locked, against a real Secret Service (the throwaway
// keyring of run_with_keyring.sh) and the private file beside it, as the app opens them: what a
// later start finds is what the user did last, whichever store took it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../account_fixture.h"
#include "keyring.h"
#include "vyr/account/signin.h"
#include "vyr/config/keychain.h"
#include "vyr/net/api.h"
#include "vyr/state/startup.h"
#include "vyr/test/support.h"

namespace vyr::account {
namespace {

using platform::testing::KeyringLock;

class LockedKeyringSession : public test::ServiceTest {
 protected:
  // A start of the app on its folder: the credential store it opens (the Secret Service, the
  // private file as its fallback), then the set-up that reads the session back.
  std::shared_ptr<AppState> start() {
    if (state_) state_->stopping = true;
    state_.reset();
    warnings_.clear();
    store_ = platform::open_credential_store(
        dir_.path(), [this](const std::string& line) { warnings_.push_back(line); });
    state_ = testing::set_up_core(service_, dir_, store_);
    if (!state_) return nullptr;
    state_->host.start_sync = [](std::shared_ptr<AppState>, uint64_t) {};
    return state_;
  }

  SignInHooks hooks() {
    SignInHooks h;
    h.view = [](const AppData& d) { return d.session; };
    h.account_chain = [](const std::shared_ptr<AppState>&) {};
    return h;
  }

  std::string session() {
    auto g = state_->lock();
    return g->session;
  }

  // Whether the service still takes `session` (a sign-out whose logout failed leaves it alive).
  bool service_takes(const std::string& session) {
    return api_request_json(*service_.client(), service_.api_base(), session, "GET", "/v1/me").ok();
  }

  test::ScratchDir dir_{"locked-keyring"};
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<AppState> state_;
  std::vector<std::string> warnings_;
};

TEST_F(LockedKeyringSession, WhatTheUserDidLastHoldsAfterARestart) {
  VYR_NEED_THROWAWAY_KEYRING(password);
  struct Case {
    const char* name;
    // What the user does with the keyring locked, signed in as A; B is another account.
    std::function<void(const test::SignedIn& b)> locked;
    bool signed_in_as_b;  // else signed out
    bool a_alive;         // the service still takes A's session
  };
  const Case cases[] = {
      {"sign-out", [this](const test::SignedIn&) { (void)google_signout(state_, hooks()); }, false,
       false},
      {"sign-in of another account",
       [this](const test::SignedIn& b) {
         ASSERT_OK(sign_in_with_session(state_, b.session, hooks()));
       },
       true, true},
      {"sign-out whose logout the service answered 503",
       [this](const test::SignedIn&) {
         devservice::ReplyFault f;
         f.path_prefix = "/logout";
         f.status = 503;
         service_->inject_reply_fault(f);
         (void)google_signout(state_, hooks());
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyringLock keyring;
    ASSERT_EQ(keyring.error(), "");
    Config config;
    config.env = "dev";
    config.http_base = service_.api_base();
    config.ws_base = service_.gateway_base();
    ASSERT_OK(write_config(dir_ / "config.json", config));
    auto a = service_.sign_in(std::string("a-") + c.name + "@example.test");
    auto b = service_.sign_in(std::string("b-") + c.name + "@example.test");
    ASSERT_OK(a);
    ASSERT_OK(b);
    ASSERT_TRUE(start());
    ASSERT_OK(sign_in_with_session(state_, a->session, hooks()));
    ASSERT_TRUE(start());
    ASSERT_EQ(session(), a->session) << "A's session is in the keyring";

    ASSERT_TRUE(keyring.lock()) << keyring.error();
    ASSERT_EQ(keyring.locked(), true);
    test::LogCapture log;
    c.locked(*b);
    const std::string want = c.signed_in_as_b ? b->session : "";
    EXPECT_EQ(session(), want);
    if (c.signed_in_as_b) {
      ASSERT_EQ(warnings_.size(), 1u) << "B's session went to the private file";
      EXPECT_NE(warnings_[0].find("using the private file"), std::string::npos) << warnings_[0];
    }
    if (!c.signed_in_as_b) {
      // The keyring keeps A's session: the sign-out says so, and that it is not used again.
      EXPECT_TRUE(
          log.has("WARN sign-out: the session stays in the credential store "
                  "(Couldn't access platform secure storage: a keyring is locked); it "
                  "will not be used again"));
    }

    // Started again, the keyring still locked, then once it is open again.
    ASSERT_TRUE(start());
    EXPECT_EQ(session(), want) << "a start with the keyring locked";
    ASSERT_TRUE(keyring.unlock(password)) << keyring.error();
    ASSERT_EQ(keyring.locked(), false);
    ASSERT_TRUE(start());
    EXPECT_EQ(session(), want) << "a start with the keyring open";
    EXPECT_EQ(peek_session(*state_).ok(), c.signed_in_as_b);
    EXPECT_EQ(service_takes(a->session), c.a_alive);
    if (!c.signed_in_as_b) {
      // The first start that found the keyring open took A's session out of it.
      EXPECT_TRUE(
          platform::make_secret_service_store()->get(kKeychainService, kSessionEntry).missing());
    }

    // Whoever is signed in signs out, the keyring open: nothing is left for the next start.
    (void)google_signout(state_, hooks());
    service_->clear_faults();
    ASSERT_TRUE(start());
    EXPECT_EQ(session(), "");
    EXPECT_TRUE(store_->get(kKeychainService, kSessionEntry).missing());
  }
}

}  // namespace
}  // namespace vyr::account
