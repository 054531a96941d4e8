// Account changes the account has not taken yet: they outlive a restart, go out with the first
// sync that reaches their account, and never go out with another account's session.
#include "vyr/account/pending.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "account_fixture.h"
#include "vyr/account/account_api.h"
#include "vyr/account/chain.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/preferences.h"
#include "vyr/account/profile.h"
#include "vyr/account/signin.h"
#include "vyr/account/subscriptions.h"
#include "vyr/state/startup.h"
#include "vyr/util/file.h"

namespace vyr::account::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

std::string view_of(const AppData& d) { return d.display_name; }

class PendingTest : public AccountTest {
 protected:
  // The state signed in as the fixture's account, following `follows` here and on the account.
  std::shared_ptr<AppState> following(const Ids& follows) {
    json list = json::array();
    Config config;
    for (const auto& id : follows) {
      list.push_back(follow(id));
      config.subscriptions.push_back(sub(id));
    }
    set_account_follows(list);
    auto state = make_state(config);
    EXPECT_TRUE(keychain_set(*store_, kSessionEntry, session_));
    return state;
  }

  // The process ends and starts again on the same folder and credential store: the settings and
  // what waits for the account are read back as at start-up, then the start task's account steps
  // run against the (now healthy) service.
  std::shared_ptr<AppState> restart() {
    if (state_) state_->stopping = true;
    state_.reset();
    state_ = set_up_core(service_, dir_, store_);
    if (!state_) return nullptr;
    state_->host.start_sync = [this](std::shared_ptr<AppState>, uint64_t) { ++restarts_; };
    device_startup_steps(state_);
    return state_;
  }

  SignInHooks hooks() {
    SignInHooks h;
    h.view = view_of;
    h.account_chain = account_chain_before_restart;
    return h;
  }

  // The account's settings as the service keeps them, read with one of its sessions.
  AccountSettings account_settings(const std::string& session) {
    auto s = request_settings(ApiContext{service_.api_base(), service_.client(), session}, "GET",
                              "/v1/me/settings");
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : AccountSettings{};
  }
  Ids follow_ids(const std::string& account) {
    auto text = service_->account_follows(account);
    Ids out;
    if (text.ok())
      for (const auto& f : json::parse(*text)) out.push_back(f.value("topic_id", ""));
    return out;
  }
  // The PUTs of `path` sent with `session`.
  size_t puts_as(const std::string& path, const std::string& session) {
    size_t n = 0;
    for (const auto& r : service_->requests())
      n += r.method == "PUT" && r.path == path && r.header("Authorization") == "Bearer " + session;
    return n;
  }
  // The preferences view's save of `ids` with do-not-disturb `dnd`.
  Status save(const std::shared_ptr<AppState>& state, const Ids& ids, bool dnd) {
    SaveRequest r{service_.api_base(), service_.gateway_base(), dnd, {}};
    for (const auto& id : ids) r.subscriptions.push_back(SubIn{.topic_id = id});
    auto answer = save_subscriptions(state, r, view_of);
    return answer.ok() ? ok_status() : Status(err(answer.error()));
  }
  // Accounts A and B, made afresh for `name`: answers the state signed in as A (named by the
  // service when `named`), following `follows` here and on A's account; *b is B.
  std::shared_ptr<AppState> as_a_beside_b(const std::string& name, const Ids& follows, bool named,
                                          vyr::test::SignedIn* b) {
    auto a = service_.sign_in("a-" + name + "@example.test");
    auto other = service_.sign_in("b-" + name + "@example.test");
    EXPECT_TRUE(a.ok() && other.ok());
    if (!a.ok() || !other.ok()) return nullptr;
    account_ = a->account;
    session_ = a->session;
    *b = *other;
    auto state = following(follows);
    if (named) follow_owned_topics(state);  // the start chain's GET /v1/me names the account
    return state;
  }
  // What account_pending.json keeps: A's switches and unfollows when A was named, else nothing.
  void expect_kept_for_a(bool named, const PendingSettings& settings, const Ids& unfollows) {
    const auto kept = load_account_pending(dir_.str());
    if (!named) {
      EXPECT_TRUE(kept.empty());
      return;
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].account_id, account_);
    EXPECT_EQ(kept[0].settings, settings);
    EXPECT_EQ(kept[0].unfollows, unfollows);
  }
  // account_pending.json names sessions only by their tag: none of `sessions` is written there.
  void expect_no_session_in_file(const std::vector<std::string>& sessions) {
    auto text = read_file((dir_ / kAccountPendingFileName).string());
    ASSERT_OK(text);
    if (!text->has_value()) return;
    for (const auto& s : sessions) EXPECT_EQ((*text)->find(s), std::string::npos);
  }
  // The PUTs of the account's follows sent with `session` whose body names `topic`.
  size_t follow_puts_naming(const std::string& topic, const std::string& session) {
    size_t n = 0;
    for (const auto& r : service_->requests())
      n += r.method == "PUT" && r.path == "/v1/me/subscriptions" &&
           r.header("Authorization") == "Bearer " + session &&
           r.body.find(topic) != std::string::npos;
    return n;
  }
  void refuse(const std::string& path) {
    service_->inject_reply_fault(
        {.count = 100, .path_prefix = path, .status = 500, .body = R"({"error":"down"})"});
  }
  // A save of `ids` whose follow sync the account refuses.
  void save_refused(const std::shared_ptr<AppState>& state, const Ids& ids) {
    refuse("/v1/me/subscriptions");
    EXPECT_FALSE(save(state, ids, false).ok());
    service_->clear_faults();
  }
  // A case afresh (no settings or waiting changes left by the one before): answers the state
  // signed in as A (named), beside *b; both accounts and this computer follow `x`, and the store
  // holds a key for `f`, which stays for whichever account f comes to wait for.
  std::shared_ptr<AppState> fresh_a_beside_b(const std::string& name, const std::string& x,
                                             const std::string& f, vyr::test::SignedIn* b) {
    std::filesystem::remove(dir_ / kAccountPendingFileName);
    std::filesystem::remove(dir_ / "config.json");
    auto state = as_a_beside_b(name, {x}, true, b);
    if (state == nullptr) return nullptr;
    EXPECT_TRUE(service_->set_account_follows(b->account, json::array({follow(x)}).dump()).ok());
    store_topic_token(*store_, f, "vyr_pk_live_" + std::string(20, 'f'));
    return state;
  }
};

// A change the account refused is on the disk: after a restart, the start-up pull does not put
// the account's older copy over it, and the first sync that reaches the account sends it.
TEST_F(PendingTest, RefusedChangesAreSentByTheFirstSyncAfterARestart) {
  const std::string A = tid(1), B = tid(2), C = tid(3);
  struct Case {
    const char* name;
    const char* refused;  // the account refuses PUTs of this path until the restart
    std::function<Status(const std::shared_ptr<AppState>&)> change;
    AccountSettings account;  // the account's switches at the end
    Ids follows;              // the account's follows and this computer's at the end
  };
  const Case cases[] = {
      {"grouping",
       "/v1/me/settings",
       [&](const std::shared_ptr<AppState>& s) -> Status {
         auto answer = set_group_by_run(s, true, view_of, account_follow_ups());
         return answer.ok() ? ok_status() : Status(err(answer.error()));
       },
       {.group_by_run = true},
       {A, B, C}},
      {"do not disturb",
       "/v1/me/settings",
       [&](const std::shared_ptr<AppState>& s) {
         return save(s, {A, B, C}, true);
       },
       {.dnd = true},
       {A, B, C}},
      {"unfollow",
       "/v1/me/subscriptions",
       [&](const std::shared_ptr<AppState>& s) {
         return save(s, {A, C}, false);
       },
       {},
       {A, C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / kAccountPendingFileName);
    auto who = service_.sign_in(std::string(c.name) + "@example.test");
    ASSERT_OK(who);
    account_ = who->account;
    session_ = who->session;
    auto state = following({A, B, C});
    ASSERT_OK(account_follow_sync(state));

    refuse(c.refused);
    Status changed = c.change(state);
    ASSERT_FALSE(changed.ok());
    service_->clear_faults();
    ASSERT_FALSE(load_account_pending(dir_.str()).empty());
    expect_no_session_in_file({session_});

    auto again = restart();
    ASSERT_NE(again, nullptr);
    const AccountSettings now = account_settings(session_);
    EXPECT_EQ(now.dnd, c.account.dnd);
    EXPECT_EQ(now.group_by_run, c.account.group_by_run);
    EXPECT_EQ(follow_ids(account_), c.follows);
    EXPECT_EQ(sub_ids(), c.follows);
    {
      auto g = again->lock();
      EXPECT_EQ(g->config.dnd, c.account.dnd) << "the start-up pull kept the change";
      EXPECT_EQ(g->config.group_by_run, c.account.group_by_run);
      EXPECT_TRUE(g->account_pending.empty()) << "taken by the account";
    }
    EXPECT_TRUE(load_account_pending(dir_.str()).empty());
  }
}

// What waits for one account never goes out with another's session. Once the service has named
// the account, the change stays for it and goes out when it signs in again; a change whose account
// was never named is dropped with the session, saying so.
TEST_F(PendingTest, ChangesWaitForTheirOwnAccountAcrossSignOutAndAnotherSignIn) {
  const std::string X = tid(1), Y = tid(2);
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "account named" : "account never named");
    vyr::test::SignedIn b;
    auto state = as_a_beside_b(named ? "1" : "2", {X, Y}, named, &b);
    ASSERT_NE(state, nullptr);
    ASSERT_OK(service_->set_account_follows(b.account, json::array({follow(Y)}).dump()));

    // For A, refused: grouping on, Y unfollowed.
    refuse("/v1/me/settings");
    refuse("/v1/me/subscriptions");
    ASSERT_FALSE(set_group_by_run(state, true, view_of, account_follow_ups()).ok());
    ASSERT_FALSE(save(state, {X}, false).ok());
    service_->clear_faults();

    vyr::test::LogCapture log;
    expect_no_session_in_file({session_, b.session});
    // Unnamed, the sign-out asks the service which account this is; here it cannot answer.
    if (!named)
      service_->inject_reply_fault({.path_prefix = "/v1/me", .status = 503, .body = "{}"});
    google_signout(state, hooks());
    service_->clear_faults();
    EXPECT_EQ(log.has("WARN account changes not yet sent were dropped"), !named);
    EXPECT_EQ(log.has("INFO account changes not yet sent are kept for " + account_), named);
    ASSERT_OK(sign_in_with_session(state, b.session, hooks()));

    EXPECT_EQ(puts_as("/v1/me/settings", b.session), 0u);
    EXPECT_FALSE(account_settings(b.session).group_by_run) << "B's settings are B's";
    EXPECT_EQ(follow_ids(b.account), Ids{Y}) << "B still follows Y";
    EXPECT_FALSE(state->lock()->config.group_by_run) << "B's switches are shown";
    // Kept on the disk for A alone, or gone.
    expect_kept_for_a(named, {.dnd = false, .group_by_run = true}, {Y});

    // A again, with a new session: what waits for A goes out now (Y, followed here again with
    // B, stays followed), or was dropped.
    google_signout(state, hooks());
    auto a2 = service_.dev().create_session(account_);
    ASSERT_OK(a2);
    ASSERT_OK(sign_in_with_session(state, *a2, hooks()));
    EXPECT_EQ(account_settings(*a2).group_by_run, named);
    EXPECT_EQ(state->lock()->config.group_by_run, named);
    EXPECT_TRUE(load_account_pending(dir_.str()).empty());
    google_signout(state, hooks());
  }
}

// A topic followed here while signed in as A, that A's account did not take, waits for A alone:
// across a sign-out, a restart and B's sign-in it is never sent with B's session, and the next
// time A signs in it goes out once, with A's session. A topic followed while signed out joins the
// next sign-in, whichever account it is.
TEST_F(PendingTest, AFollowGoesOnlyToTheAccountItWasMadeFor) {
  const std::string X = tid(1), F = tid(6);
  struct Case {
    const char* name;
    bool followed_as_a;  // else while signed out
    bool restart;        // the process restarts while signed out, before B signs in
  };
  const Case cases[] = {
      {"followed as A, B signs in", true, false},
      {"followed as A, restart signed out, B signs in", true, true},
      {"followed signed out, B signs in", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyr::test::SignedIn b;
    auto state = fresh_a_beside_b("f" + std::to_string(++n), X, F, &b);
    ASSERT_NE(state, nullptr);
    if (c.followed_as_a) {
      save_refused(state, {X, F});
      expect_no_session_in_file({session_});
      google_signout(state, hooks());
    } else {
      google_signout(state, hooks());
      ASSERT_OK(save(state, {X, F}, false));
    }
    if (c.restart) state = restart();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(sub_ids(), (Ids{X, F})) << "still followed here until an account says otherwise";

    ASSERT_OK(sign_in_with_session(state, b.session, hooks()));
    if (!c.followed_as_a) {
      EXPECT_EQ(follow_ids(b.account), (Ids{X, F})) << "joins the account signed in next";
      EXPECT_EQ(sub_ids(), (Ids{X, F}));
      EXPECT_TRUE(state->lock()->config.pending_follows.empty());
      google_signout(state, hooks());
      continue;
    }
    EXPECT_EQ(follow_puts_naming(F, b.session), 0u) << "never sent with B's session";
    EXPECT_EQ(follow_ids(b.account), Ids{X});
    EXPECT_EQ(sub_ids(), Ids{X}) << "B's list is followed here";
    EXPECT_TRUE(has_topic_token(F)) << "F's key waits with F for A";
    EXPECT_EQ(follow_ids(account_), Ids{X}) << "A has not signed in again yet";
    expect_no_session_in_file({session_, b.session});

    google_signout(state, hooks());
    auto a2 = service_.dev().create_session(account_);
    ASSERT_OK(a2);
    ASSERT_OK(sign_in_with_session(state, *a2, hooks()));
    EXPECT_EQ(follow_ids(account_), (Ids{X, F}));
    EXPECT_EQ(sub_ids(), (Ids{X, F}));
    ASSERT_OK(account_follow_sync(state));
    EXPECT_EQ(follow_puts_naming(F, *a2), 1u) << "sent once";
    EXPECT_EQ(follow_puts_naming(F, b.session), 0u);
    EXPECT_TRUE(load_account_pending(dir_.str()).empty());
    google_signout(state, hooks());
  }
}

// A topic followed here for an account that has not taken it yet, then removed from the list
// while signed out: the removal ends the follow for every account it waited for, so no later
// sign-in of them follows it here again (without its key) or sends it to the account.
TEST_F(PendingTest, ARemovalSavedSignedOutEndsTheFollowWaitingForAnyAccount) {
  const std::string X = tid(1), F = tid(6);
  struct Case {
    const char* name;
    bool also_for_b;  // F was followed again as B, refused too: it waits for B as well
  };
  const Case cases[] = {{"waits for A", false}, {"waits for A and for B", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyr::test::SignedIn b;
    auto state = fresh_a_beside_b("r" + std::to_string(++n), X, F, &b);
    ASSERT_NE(state, nullptr);
    save_refused(state, {X, F});
    google_signout(state, hooks());
    if (c.also_for_b) {
      ASSERT_OK(sign_in_with_session(state, b.session, hooks()));
      ASSERT_EQ(sub_ids(), Ids{X}) << "B's list is followed here";
      save_refused(state, {X, F});
      google_signout(state, hooks());
    }
    auto waiting = [&] {
      size_t count = 0;
      for (const auto& p : load_account_pending(dir_.str()))
        for (const auto& f : p.follows) count += f.topic_id == F;
      return count;
    };
    ASSERT_EQ(waiting(), c.also_for_b ? 2u : 1u);

    ASSERT_OK(save(state, {X}, false));
    EXPECT_EQ(waiting(), 0u) << "no follow of F waits any more";
    EXPECT_TRUE(state->lock()->config.pending_follows.empty());
    EXPECT_FALSE(has_topic_token(F)) << "no account needs F's key now";

    for (const bool as_b : {false, true}) {
      if (as_b && !c.also_for_b) continue;
      const std::string account = as_b ? b.account : account_;
      auto again = service_.dev().create_session(account);
      ASSERT_OK(again);
      ASSERT_OK(sign_in_with_session(state, *again, hooks()));
      ASSERT_OK(account_follow_sync(state));
      EXPECT_EQ(follow_puts_naming(F, *again), 0u) << "never sent";
      EXPECT_EQ(follow_ids(account), Ids{X});
      EXPECT_EQ(sub_ids(), Ids{X}) << "not followed here again";
      google_signout(state, hooks());
    }
  }
}

// A change made under a session whose account the service never named (GET /v1/me and the
// profile failed at start-up) would end with the session. Leaving it (sign-out, or another
// account's sign-in), the service is asked which account it is: when it answers, the change waits
// for that account and goes out at its next sign-in; when it cannot, the answer the user sees says
// the change was dropped.
TEST_F(PendingTest, AChangeOfAnUnnamedSessionIsKeptOrToldWhenTheSessionEnds) {
  const std::string X = tid(1);
  struct Case {
    const char* name;
    bool service_answers;  // GET /v1/me while the session ends
    bool sign_out;         // else B signs in over A
    bool also_unfollow;    // X is unfollowed too (refused): two changes wait
    const char* told;      // what the answer says when the service cannot name the account
  };
  const Case cases[] = {
      {"sign-out, the service names the account", true, true, false, ""},
      {"sign-out, the service cannot", false, true, false,
       "1 change to your account settings was not sent and was dropped"},
      {"B signs in, the service names A", true, false, false, ""},
      {"B signs in, the service cannot", false, false, true,
       "2 changes to your account settings were not sent and were dropped"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyr::test::SignedIn b;
    auto state = as_a_beside_b("u" + std::to_string(++n), {X}, false, &b);
    ASSERT_NE(state, nullptr);
    refuse("/v1/me/settings");
    auto changed = set_group_by_run(state, true, view_of, account_follow_ups());
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), settings_not_sent_text("down"));
    if (c.also_unfollow) {
      refuse("/v1/me/subscriptions");
      ASSERT_FALSE(save(state, {}, false).ok());
    }
    service_->clear_faults();
    expect_no_session_in_file({session_});

    if (!c.service_answers)
      service_->inject_reply_fault({.path_prefix = "/v1/me", .status = 503, .body = "{}"});
    vyr::test::LogCapture log;
    std::string answer;
    if (c.sign_out) {
      answer = google_signout(state, hooks());
    } else {
      auto in = apply_native_login(
          state, NativeLogin{.session = b.session, .account_id = b.account}, hooks());
      ASSERT_OK(in);
      answer = *in;
    }
    service_->clear_faults();
    const json told = json::parse(answer, nullptr, false);
    if (c.service_answers) {
      EXPECT_FALSE(told.is_object() && told.contains("notice")) << answer;
      expect_kept_for_a(true, {.dnd = false, .group_by_run = true}, {});
    } else {
      ASSERT_TRUE(told.is_object()) << answer;
      EXPECT_EQ(told.value("notice", ""), c.told);
      EXPECT_TRUE(log.has("WARN account changes not yet sent were dropped"));
    }
    EXPECT_EQ(puts_as("/v1/me/settings", b.session), 0u);
    expect_no_session_in_file({session_, b.session});

    // A signs in again.
    google_signout(state, hooks());
    auto a2 = service_.dev().create_session(account_);
    ASSERT_OK(a2);
    ASSERT_OK(sign_in_with_session(state, *a2, hooks()));
    EXPECT_EQ(account_settings(*a2).group_by_run, c.service_answers);
    EXPECT_EQ(state->lock()->config.group_by_run, c.service_answers);
    EXPECT_TRUE(load_account_pending(dir_.str()).empty());
    google_signout(state, hooks());
  }
}

// What waits for an account follows it to its next session, whether the sign-in reply named the
// account or a later reply did: after a restart, that session finds it before the service has named
// the account again (here GET /v1/me fails at start), so the start-up sync does not take the
// unfollowed topic back from the account.
TEST_F(PendingTest, ChangesKeptForAnAccountGoWithItsNextSessionAcrossARestart) {
  const std::string X = tid(1), Y = tid(2);
  for (const bool named_by_sign_in : {true, false}) {
    SCOPED_TRACE(named_by_sign_in ? "named by the sign-in" : "named by GET /v1/me");
    std::filesystem::remove(dir_ / kAccountPendingFileName);
    vyr::test::SignedIn b;
    auto state = as_a_beside_b(named_by_sign_in ? "k1" : "k2", {X, Y}, true, &b);
    ASSERT_NE(state, nullptr);
    refuse("/v1/me/subscriptions");
    ASSERT_FALSE(save(state, {X}, false).ok());
    google_signout(state, hooks());
    auto again = service_.dev().create_session(account_);
    ASSERT_OK(again);
    // Its sync is still refused.
    if (named_by_sign_in) {
      ASSERT_OK(sign_in_with_session(state, *again, hooks()));
    } else {
      ASSERT_OK(apply_native_login(state, NativeLogin{.session = *again}, hooks()));
    }
    ASSERT_EQ(waiting_unfollows(*state), Ids{Y});
    service_->clear_faults();

    // The start's device merge and its GET /v1/me, the two requests before the follow sync.
    service_->inject_reply_fault(
        {.count = 2, .path_prefix = "/v1/me", .status = 500, .body = "{}"});
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(follow_ids(account_), Ids{X});
    EXPECT_EQ(sub_ids(), Ids{X});
    EXPECT_TRUE(load_account_pending(dir_.str()).empty());
    service_->clear_faults();
  }
}

// The merge of this computer's device into the account answers the account's whole list, the
// topic unfollowed here included: that reply does not follow it here again, so the sync after it
// still takes it off the account. (Here the device is merged at the start after the unfollow.)
TEST_F(PendingTest, AMergeReplyDoesNotBringBackATopicUnfollowedHere) {
  const std::string X = tid(1), Y = tid(2);
  auto state = following({X, Y});
  refuse("/v1/me/subscriptions");
  ASSERT_FALSE(save(state, {X}, false).ok());
  service_->clear_faults();
  ASSERT_FALSE(keychain_get(*store_, kDeviceEntry).has_value()) << "no device merged yet";

  ASSERT_NE(restart(), nullptr);
  EXPECT_EQ(count_sent("POST /v1/me/merge"), 1u);
  EXPECT_EQ(follow_ids(account_), Ids{X});
  EXPECT_EQ(sub_ids(), Ids{X});
  EXPECT_TRUE(load_account_pending(dir_.str()).empty());
}

// The push of a change runs after the change itself, on another hold of the lock. When A's session
// has given way to B's in between (and B's own switches could not be pulled, so the settings still
// show A's change), the push sends nothing with B's session: the change stays A's, or is dropped
// with A's unnamed session.
TEST_F(PendingTest, AChangeWhoseSessionEndedBeforeItsPushGoesToNoOtherAccount) {
  const std::string X = tid(1);
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "account named" : "account never named");
    vyr::test::SignedIn b;
    auto state = as_a_beside_b(named ? "p1" : "p2", {X}, named, &b);
    ASSERT_NE(state, nullptr);

    PrefFollowUps follow = account_follow_ups();
    follow.push_settings = [&](const std::shared_ptr<AppState>& s) {
      if (!named)
        service_->inject_reply_fault({.path_prefix = "/v1/me", .status = 503, .body = "{}"});
      google_signout(s, hooks());
      service_->inject_reply_fault(
          {.count = 1, .path_prefix = "/v1/me/settings", .status = 500, .body = "{}"});
      EXPECT_TRUE(sign_in_with_session(s, b.session, hooks()).ok());
      return push_account_settings(s);
    };
    ASSERT_OK(set_group_by_run(state, true, view_of, follow));

    EXPECT_EQ(puts_as("/v1/me/settings", b.session), 0u);
    EXPECT_FALSE(account_settings(b.session).group_by_run) << "B's settings are B's";
    expect_kept_for_a(named, {.dnd = false, .group_by_run = true}, {});
    google_signout(state, hooks());
    service_->clear_faults();
  }
}

// A reply to a request made with A's session that arrives after B signed in is not B's: A's owned
// topics are not followed for B, and the topics A follows here (with their secret keys) are neither
// put into B's list nor registered with B's account. (The reply is held 3 s; B's sign-in, a
// completed Google or e-mailed-link sign-in, switches the session without a request of its own,
// well within that.)
TEST_F(PendingTest, AReplyForAnEndedSessionGivesTheNextAccountNothing) {
  struct Case {
    const char* name;
    const char* held;  // the path whose reply comes late
    std::function<void(const std::shared_ptr<AppState>&)> step;
    int topic;  // the private topic followed here as A
  };
  const Case cases[] = {
      {"owned topics", "/v1/topics",
       [](const std::shared_ptr<AppState>& s) { follow_owned_topics(s); }, 1},
      {"follow sync", "/v1/me/subscriptions",
       [](const std::shared_ptr<AppState>& s) { (void)account_follow_sync(s); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string X = tid(c.topic);
    vyr::test::SignedIn b;
    auto state = as_a_beside_b("o" + std::to_string(c.topic), {X}, false, &b);
    ASSERT_NE(state, nullptr);
    auto x = service_.create_topic({.id = X, .is_private = true});
    ASSERT_OK(x);
    store_topic_token(*store_, X, x->token);
    ASSERT_OK(service_.create_topic({.owner_account = account_}));

    service_->inject_reply_fault(
        {.count = 1, .path_prefix = c.held, .delay_ms = 3000, .take_request = true});
    std::thread a_steps([&] { c.step(state); });
    ASSERT_TRUE(service_->wait_for_requests(
        [&](const auto& r) {
          return r.path == c.held && r.header("Authorization") == "Bearer " + session_;
        },
        1, std::chrono::seconds(30)));
    // B signs in over A (A's session stays valid on the service).
    auto signed_in = apply_native_login(
        state, NativeLogin{.session = b.session, .account_id = b.account}, hooks());
    a_steps.join();
    ASSERT_OK(signed_in);
    ASSERT_OK(account_follow_sync(state));

    EXPECT_EQ(follow_ids(b.account), Ids{}) << "B follows nothing of A's";
    size_t grants_as_b = 0;
    for (const auto& r : service_->requests())
      grants_as_b +=
          r.path.ends_with("/account-grant") && r.header("Authorization") == "Bearer " + b.session;
    EXPECT_EQ(grants_as_b, 0u) << "no key held for A is registered with B";
    EXPECT_EQ(sub_ids(), Ids{}) << "this computer follows B's list";
    google_signout(state, hooks());
    service_->clear_faults();
  }
}

// Changes made under a session whose account the service has not named yet join, once it does,
// what waits for that account from an earlier session; the session's own switches are the newer,
// and so are its follows and removals of a topic the earlier session followed or removed (the
// key of a follow so ended goes). A reply for a session that has ended changes nothing.
TEST(PendingAccounts, NamingTheAccountJoinsItsChangesAndTakesItsSwitches) {
  const std::string old_session = "vyr_sess_" + std::string(24, 'o');
  const std::string session = "vyr_sess_" + std::string(24, 'n');
  AppData d;
  d.data_dir =
      (std::filesystem::temp_directory_path() / ("vyr-pending-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(d.data_dir);
  d.session = session;
  d.account_pending = {
      {.account_id = "acc_b",
       .session = session_tag("vyr_sess_" + std::string(24, 'b')),
       .unfollows = {"t_b"}},
      {.account_id = "acc_a",
       .session = session_tag(old_session),
       .settings = PendingSettings{.dnd = true, .group_by_run = false},
       .unfollows = {"t_1", "t_2"},
       .follows = {PendingFollow{.topic_id = "t_3", .keyed = true},
                   PendingFollow{.topic_id = "t_4", .keyed = true}}},
      {.session = session_tag(session),
       .settings = PendingSettings{.dnd = false, .group_by_run = true},
       .unfollows = {"t_2", "t_3"},
       .follows = {PendingFollow{.topic_id = "t_1"}}},
  };
  const auto before = d.account_pending;
  platform::MemoryCredentialStore store;
  for (const char* id : {"t_3", "t_4"})
    store_topic_token(store, id, "vyr_pk_live_" + std::string(20, 'k'));

  confirm_account(d, "vyr_sess_" + std::string(24, 'x'), "acc_a", &store);  // not the session held
  EXPECT_EQ(d.account_pending, before);
  EXPECT_EQ(d.account_id, "");

  confirm_account(d, session, "acc_a", &store);
  EXPECT_EQ(d.account_id, "acc_a");
  ASSERT_EQ(d.account_pending.size(), 2u);
  EXPECT_EQ(d.account_pending[0], before[0]) << "another account's changes stay as they were";
  const AccountPending& a = d.account_pending[1];
  EXPECT_EQ(a.account_id, "acc_a");
  EXPECT_EQ(a.session, session_tag(session));
  EXPECT_EQ(a.settings, (PendingSettings{.dnd = false, .group_by_run = true}));
  EXPECT_EQ(a.unfollows, (Ids{"t_2", "t_3"})) << "t_1 was followed again since";
  Ids followed;
  for (const auto& f : a.follows) followed.push_back(f.topic_id);
  EXPECT_EQ(followed, (Ids{"t_1", "t_4"})) << "t_3 was removed since";
  EXPECT_FALSE(keychain_get(store, topic_entry("t_3")).has_value());
  EXPECT_TRUE(keychain_get(store, topic_entry("t_4")).has_value());
  EXPECT_FALSE(d.config.dnd);
  EXPECT_TRUE(d.config.group_by_run) << "the switches waiting for the account are shown";
  EXPECT_EQ(load_account_pending(d.data_dir), d.account_pending);
  std::filesystem::remove_all(d.data_dir);
}

}  // namespace
}  // namespace vyr::account::testing
