/*
 * Tests the merge of the account's follow list with this computer's subscriptions and waiting
 * follows, run through account_follow_sync against the in-process service. Each test sets the
 * account's list at the service, builds a state with make_state (optionally injecting reply
 * faults), runs the sync and checks what the client sent, the subscriptions and pending lists left
 * in the state, and which topic keys remain in the memory credential store. A table of merge cases
 * drives one parameterised test. The rest cover the follow limit, signed-out and unreadable
 * replies, account grants for secret keys, inbox scrubbing, key forgetting, keyed waiting follows,
 * failed key removal and a save racing a slow sync.
 */
#include <thread>

#include "account_fixture.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/subscriptions.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/records/read_marks.h"

namespace vyr::account::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Valid ids from tid, e.g. tid(0xa) gives "t_" followed by 23 zeros and "a". O uses 0x0f, the same
// number owned_topic(0x0f) is called with, so O is the id of the account's owned topic.
const std::string A = tid(0xa), B = tid(0xb), C = tid(0xc), O = tid(0x0f);

// One merge case: what the account, this computer and the owned topics hold before a sync, and
// what must be true after it.
struct MergeCase {
  // Becomes the test instance's suffix through the name generator below, so each name must be
  // unique and usable as a test name.
  const char* name;
  // Stored at the service with set_account_follows before the sync.
  json account;  // the account's follow list
  // Becomes config.subscriptions; each of these topics also gets a stored key so the test can
  // check which keys the sync removes.
  std::vector<Subscription> local;
  Ids pending_follows, pending_prefs;
  // When true the service creates O owned by the signed-in account before the sync.
  bool owned;  // the account owns O
  // after
  bool put;
  // The subscriptions afterwards, in order, compared as (id, muted) pairs.
  std::vector<std::pair<std::string, bool>> subs;  // (id, muted)
  Ids pending_follows_after, pending_prefs_after;
  // Topics of `local` whose key must be gone after the sync; every other local topic must still
  // hold its key.
  Ids tokens_gone;
};

// Each MergeCase in the Values list below runs SyncSendsAppliesAndForgets once on a fresh fixture.
class MergeRules : public AccountTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeRules, SyncSendsAppliesAndForgets) {
  const MergeCase& c = GetParam();
  set_account_follows(c.account);
  if (c.owned) owned_topic(0x0f);
  Config config;
  config.subscriptions = c.local;
  config.pending_follows = c.pending_follows;
  config.pending_prefs = c.pending_prefs;
  auto state = make_state(config);
  // The key text is the same for all topics; only the presence of each topic's entry is checked
  // afterwards.
  for (const auto& s : c.local)
    store_topic_token(*store_, s.topic_id, "vyr_pk_" + std::string(20, 'k'));

  ASSERT_OK(account_follow_sync(state));

  EXPECT_EQ(count_sent("PUT /v1/me/subscriptions"), c.put ? 1u : 0u);
  std::vector<std::pair<std::string, bool>> subs;
  {
    auto g = state->lock();
    for (const auto& s : g->config.subscriptions) subs.emplace_back(s.topic_id, s.muted);
    EXPECT_EQ(g->config.pending_follows, c.pending_follows_after);
    EXPECT_EQ(g->config.pending_prefs, c.pending_prefs_after);
  }
  EXPECT_EQ(subs, c.subs);
  // Only local topics are checked, because only they were given a key.
  for (const auto& s : c.local) {
    const bool gone =
        std::find(c.tokens_gone.begin(), c.tokens_gone.end(), s.topic_id) != c.tokens_gone.end();
    EXPECT_EQ(has_topic_token(s.topic_id), !gone) << s.topic_id;
  }
}

// Aggregate initialisation follows the field order: name, account, local, pending_follows,
// pending_prefs, owned, put, subs, then the three after-lists. In the first case the account
// already has A, so A leaves pending_follows and pending_prefs while C, unknown to the account,
// stays pending, and no PUT is needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRules,
    ::testing::Values(MergeCase{"SameListsSendNothingAndDropKnownPendingIds",
                                json::array({follow(A)}),
                                {sub(A)},
                                {A, C},
                                {A},
                                false,
                                false,
                                {{A, false}},
                                {C},
                                {},
                                {}},
                      MergeCase{"TopicFollowedBeforeSignInIsAdded",
                                json::array(),
                                {sub(A)},
                                {A},
                                {},
                                false,
                                true,
                                {{A, false}},
                                {},
                                {},
                                {}},
                      MergeCase{"TopicUnfollowedElsewhereIsRemovedAndForgotten",
                                json::array({follow(A)}),
                                {sub(A), sub(B)},
                                {},
                                {},
                                false,
                                false,
                                {{A, false}},
                                {},
                                {},
                                {B}},
                      MergeCase{"MutedHereWhileOfflineWins",
                                json::array({follow(A, false)}),
                                {sub(A, true)},
                                {},
                                {A},
                                false,
                                true,
                                {{A, true}},
                                {},
                                {},
                                {}},
                      MergeCase{"PrefOfATopicNoLongerFollowedKeepsTheAccountCopy",
                                json::array({follow(A, false)}),
                                {},
                                {},
                                {A},
                                false,
                                false,
                                {{A, false}},
                                {},
                                {},
                                {}},
                      MergeCase{"OwnedTopicIsSentAndNeverDropped",
                                json::array(),
                                {sub(O)},
                                {},
                                {},
                                true,
                                true,
                                {{O, false}},
                                {},
                                {},
                                {}},
                      MergeCase{"InvalidIdOnTheAccountIsLeftOut",
                                json::array({follow(A), follow("t_bad")}),
                                {sub(A)},
                                {},
                                {},
                                false,
                                true,
                                {{A, false}},
                                {},
                                {},
                                {}},
                      MergeCase{"TopicTwiceOnTheAccountIsSentOnce",
                                json::array({follow(A), follow(A)}),
                                {sub(A)},
                                {},
                                {},
                                false,
                                true,
                                {{A, false}},
                                {},
                                {},
                                {}},
                      MergeCase{"PendingFollowOfADroppedTopicStaysPending",
                                json::array({follow(A)}),
                                {sub(A)},
                                {B},
                                {},
                                false,
                                false,
                                {{A, false}},
                                {B},
                                {},
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The account holds tid(1)..tid(50) and this computer adds tid(51): the merged list would be 51,
// so the sync fails with "follow_limit", keeps the local list and sends no PUT.
TEST_F(AccountTest, FollowLimitCountsTheMergedListAndChangesNothing) {
  json fifty = json::array();
  for (int i = 1; i <= 50; ++i) fifty.push_back(follow(tid(i)));
  set_account_follows(fifty);
  Config config;
  config.subscriptions = {sub(tid(51))};
  config.pending_follows = {tid(51)};
  auto state = make_state(config);
  auto s = account_follow_sync(state);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "follow_limit");
  EXPECT_EQ(sub_ids(), Ids{tid(51)});
  EXPECT_EQ(count_sent("PUT /v1/me/subscriptions"), 0u);

  // Fifty in all go through.
  fifty.erase(fifty.end() - 1);
  // With tid(50) removed the account holds 49, and adding tid(51) gives exactly 50, which the sync
  // accepts and the account stores.
  set_account_follows(fifty);
  ASSERT_OK(account_follow_sync(state));
  EXPECT_EQ(account_follows().size(), 50u);
}

// With no session the sync returns success without any request, while the explicit
// sync_subscriptions command answers "not signed in".
TEST_F(AccountTest, SignedOutSyncSendsNothing) {
  auto state = make_state({}, /*signed_in=*/false);
  ASSERT_OK(account_follow_sync(state));
  EXPECT_TRUE(sent().empty());
  auto answer = sync_subscriptions(state, [](const AppData&) { return std::string("view"); });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "not signed in");
}

// Replies the reader refuses fail the sync with its text and change nothing here.
TEST_F(AccountTest, UnreadableAccountListFailsWithTheReaderTextAndChangesNothing) {
  // A reply body the reader refuses, and a piece of text its error must contain.
  struct Bad {
    const char* body;
    const char* part;
  };
  // Cases: a member given twice, a null id, a fractional loudness, a negative loudness, and an
  // object where the list belongs.
  for (const Bad& bad : {Bad{R"({"subscriptions":[{"topic_id":"t_1","muted":true,"muted":false}]})",
                             "duplicate field `muted`"},
                         Bad{R"({"subscriptions":[{"topic_id":null}]})", "invalid type: null"},
                         Bad{R"({"subscriptions":[{"loudness":2.5}]})", "invalid type"},
                         Bad{R"({"subscriptions":[{"loudness":-1}]})", "invalid value"},
                         Bad{R"({"subscriptions":{}})", "invalid type: map"}}) {
    // Each subscriptions reply in this iteration answers 200 with the bad body, so only the reader
    // can fail the sync.
    service_->inject_reply_fault(
        {.path_prefix = "/v1/me/subscriptions", .status = 200, .body = bad.body});
    Config config;
    config.subscriptions = {sub(A)};
    config.pending_follows = {A};
    // A fresh state per case holding one subscription and one waiting follow, both of which must
    // survive the failure.
    auto state = make_state(config);
    auto s = account_follow_sync(state);
    ASSERT_FALSE(s.ok()) << bad.body;
    EXPECT_NE(s.error().find(bad.part), std::string::npos) << s.error();
    auto g = state->lock();
    EXPECT_EQ(g->config.subscriptions.size(), 1u);
    EXPECT_EQ(g->config.pending_follows, Ids{A});
  }
}

// A is created private at the service, so topic->token is its real key; B is given a key that is
// not its own.
TEST_F(AccountTest, SecretTopicKeysAreRegisteredWithTheAccount) {
  auto topic = service_.create_topic({.id = A, .is_private = true});
  ASSERT_OK(topic);
  set_account_follows(json::array({follow(A), follow(B)}));
  Config config;
  config.subscriptions = {sub(A), sub(B)};
  auto state = make_state(config);
  // One grant request is sent per stored secret key, whether or not the service accepts it.
  store_topic_token(*store_, A, topic->token);                      // a secret key: one grant
  store_topic_token(*store_, B, "vyr_sk_" + std::string(20, 'x'));  // not the topic's: refused
  vyr::test::LogCapture log;
  ASSERT_OK(account_follow_sync(state));
  EXPECT_EQ(count_sent("POST /v1/topics/" + A + "/account-grant"), 1u);
  EXPECT_EQ(count_sent("POST /v1/topics/" + B + "/account-grant"), 1u);
  // B's refused grant is logged as a warning and does not fail the sync; the key text itself never
  // reaches the log.
  EXPECT_TRUE(log.has("WARN account-grant " + B + ": "));
  EXPECT_FALSE(log.has("vyr_sk_"));
}

// Runs once with keep_unfollowed off and once with it on, scrubbing by hand rather than through a
// sync.
TEST_F(AccountTest, ScrubFollowsKeepUnfollowed) {
  for (bool keep : {false, true}) {
    Config config;
    config.subscriptions = {sub(A)};
    config.keep_unfollowed = keep;
    auto state = make_state(config);
    {
      auto g = state->lock();
      // e1 belongs to the followed A, e2 to the unfollowed B, e3 to no topic; each is also marked
      // read.
      for (const auto& [id, topic] : {std::pair{"e1", A}, {"e2", B}, {"e3", std::string()}}) {
        Envelope e;
        e.id = id;
        e.topic_id = topic;
        g->envelopes.push_back(e);
        g->envelope_ids.insert(id);
        g->read_ids.insert(id);
      }
      // A waiting digest entry for B, removed with B's envelopes when scrubbing is on.
      g->digest[B] = Pending{B, DigestMode::kHourly, 1, {}, 1, ""};
      // With keep off only e2 goes: 1 removed, 2 envelopes left, e2's read mark and B's digest
      // dropped; with keep on nothing changes.
      const size_t removed = inbox::scrub_unfollowed(*g, false);
      EXPECT_EQ(removed, keep ? 0u : 1u);
      EXPECT_EQ(g->envelopes.size(), keep ? 3u : 2u);
      EXPECT_EQ(g->read_ids.count("e2"), keep ? 1u : 0u);
      EXPECT_EQ(g->digest.size(), keep ? 1u : 0u);
      // Nothing followed: only a forced scrub removes, and then everything with a topic.
      g->config.subscriptions.clear();
      EXPECT_EQ(inbox::scrub_unfollowed(*g, false), 0u);
      EXPECT_EQ(inbox::scrub_unfollowed(*g, true), keep ? 0u : 1u);
    }
    // The read marks written to disk end with only e3, since e1 and e2 were both scrubbed.
    if (!keep) {
      std::unordered_set<std::string> marks;
      load_read_ids(dir_.str(), marks);
      EXPECT_EQ(marks, (std::unordered_set<std::string>{"e3"}));
    }
  }
}

// A and B share one key, which is also the current api token.
TEST_F(AccountTest, ForgetTopicTokenEmptiesTheApiTokenOnlyWhenNoOtherTopicHoldsIt) {
  const std::string shared = "vyr_pk_" + std::string(20, 's');
  Config config;
  config.subscriptions = {sub(A), sub(B)};
  auto state = make_state(config);
  store_topic_token(*store_, A, shared);
  store_topic_token(*store_, B, shared);
  auto g = state->lock();
  g->token = shared;
  // The id is passed with surrounding spaces and A's entry is still removed; the api token stays
  // because B's entry still holds the same key.
  inbox::forget_topic_token(store_.get(), *g, " " + A + " ", shared);
  EXPECT_FALSE(has_topic_token(A));
  EXPECT_EQ(g->token, shared);  // B still holds it
  // Once no topic holds the key, the api token is emptied.
  inbox::forget_topic_token(store_.get(), *g, B, shared);
  EXPECT_EQ(g->token, "");
}

// The decided ordering: a save made while a sync waits on the service keeps its new topic and its
// token; the sync neither drops it nor deletes the token.
// A follow made here with a topic key waits for this account; by its sync the key is no longer
// here. The account is not sent the topic, whose every read would be refused: the follow ends,
// and the log says why.
TEST_F(AccountTest, AWaitingFollowMadeWithAKeyIsNotSentOnceTheKeyIsGone) {
  // The store entry for A is either absent or holds a value that does not count as a key.
  struct Case {
    const char* name;
    std::optional<std::string> entry;  // the store's "topic:A" entry
  };
  const Case cases[] = {{"entry missing", std::nullopt}, {"entry holds no key", "vyr_pk_live_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account already follows B; C waits unkeyed and A waits marked as made with a key.
    set_account_follows(json::array({follow(B)}));
    (void)keychain_remove(*store_, topic_entry(A));
    if (c.entry) {
      ASSERT_TRUE(keychain_set(*store_, topic_entry(A), *c.entry));
    }
    // A fresh state per case; the pending entry is tied to this session's tag, so it belongs to
    // the signed-in account.
    auto state = make_state();
    state->lock()->account_pending = {
        {.session = session_tag(session_),
         .follows = {PendingFollow{.topic_id = A, .keyed = true}, PendingFollow{.topic_id = C}}}};
    vyr::test::LogCapture log;

    // The sync succeeds even though A is dropped.
    ASSERT_OK(account_follow_sync(state));

    Ids sent;
    for (const auto& f : account_follows()) sent.push_back(f.value("topic_id", ""));
    // C is sent without a key check, A is not sent at all, and the waiting entry is emptied
    // afterwards.
    EXPECT_EQ(sent, (Ids{B, C})) << "the follow made without a key still goes";
    EXPECT_EQ(sub_ids(), (Ids{B, C}));
    EXPECT_TRUE(log.has("WARN follow of " + A +
                        " not sent to the account: this computer no longer holds its key"));
    EXPECT_TRUE(state->lock()->account_pending.empty());
  }
}

// A topic sent with its key that the account's list comes back without: the follow sent no
// longer waits, and the key goes with it unless the topic is still followed here or its follow
// waits for another account.
TEST_F(AccountTest, AKeySentWithAFollowGoesWhenTheAccountLeavesItsTopicOut) {
  // Whether A's key survives depends only on another account still waiting for it, since the sync
  // drops A from the subscriptions here too.
  struct Case {
    const char* name;
    bool followed_here;  // a subscription of A, with the key
    bool waits_for_other;
    bool key_kept;
  };
  const Case cases[] = {
      {"followed here", true, false, false},
      {"followed for the account only", false, false, false},
      {"followed here, waiting for another account too", true, true, true},
  };
  // One key per loop, stored for A in every case.
  const std::string key = "vyr_sk_" + std::string(24, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_account_follows(json::array({follow(B)}));
    Config config;
    config.subscriptions = {sub(B)};
    if (c.followed_here) config.subscriptions.push_back(sub(A));
    auto state = make_state(config);
    store_topic_token(*store_, A, key);
    {
      auto g = state->lock();
      g->account_pending = {{.session = session_tag(session_),
                             .follows = {PendingFollow{.topic_id = A, .keyed = true}}}};
      if (c.waits_for_other)
        g->account_pending.push_back(
            {.account_id = "acc_other", .follows = {PendingFollow{.topic_id = A, .keyed = true}}});
    }
    // The account's list is read as it is; the list sent comes back without A.
    service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions"});
    // The second matching request, the PUT, is answered with a list holding only B, so A is left
    // out by the account.
    service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions",
                                  .status = 200,
                                  .body = json{{"subscriptions", {follow(B)}}}.dump()});

    ASSERT_OK(account_follow_sync(state));

    EXPECT_EQ(count_sent("PUT /v1/me/subscriptions"), 1u);
    EXPECT_EQ(sub_ids(), Ids{B});
    // Only the other account's waiting entry remains when it exists.
    EXPECT_EQ(state->lock()->account_pending.size(), c.waits_for_other ? 1u : 0u)
        << "the follow sent no longer waits";
    // The key stays only in the third case; following A here does not keep it because the
    // subscription to A is removed as well.
    EXPECT_EQ(has_topic_token(A), c.key_kept);
    // Faults and the request log are cleared so the next case counts from zero.
    service_->clear_faults();
    service_->clear_requests();
  }
}

// A key the credential store could not remove (a locked keyring keeps its items) stays on this
// computer: the sync goes on, and the log names the topic whose key stays. A key that was never
// stored is no news.
TEST_F(AccountTest, AKeyTheStoreCouldNotRemoveIsLoggedWithItsTopic) {
  // Either A is unfollowed on another device (the account never lists it) or it was sent with its
  // key and the account's reply leaves it out.
  struct Case {
    const char* name;
    bool left_out;  // else unfollowed on another device
    bool locked;    // the key is stored, and the store cannot remove it; else none is stored
  };
  const Case cases[] = {
      {"unfollowed elsewhere, keyring locked", false, true},
      {"sent, then left out by the account, keyring locked", true, true},
      {"unfollowed elsewhere, no key stored", false, false},
  };
  const std::string key = "vyr_sk_" + std::string(24, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.subscriptions = {sub(A), sub(B)};
    auto state = make_state(config);
    (void)keychain_remove(*store_, topic_entry(A));
    if (c.locked) store_topic_token(*store_, A, key);
    set_account_follows(json::array({follow(B)}));
    if (c.left_out) {
      state->lock()->account_pending = {{.session = session_tag(session_),
                                         .follows = {PendingFollow{.topic_id = A, .keyed = true}}}};
      // The account's list is read as it is; the list sent comes back without A.
      service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions"});
      service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions",
                                    .status = 200,
                                    .body = json{{"subscriptions", {follow(B)}}}.dump()});
    }
    // Every removal then fails with the unreachable error, which is the text the warning carries.
    if (c.locked)
      store_->fail(platform::MemoryCredentialStore::Op::kRemove,
                   platform::credential_unreachable("a keyring is locked"));
    vyr::test::LogCapture log;

    ASSERT_OK(account_follow_sync(state));

    EXPECT_EQ(sub_ids(), Ids{B});
    // Exactly one warning naming A and the store's error in the locked cases, none when no key was
    // stored.
    EXPECT_EQ(log.count("WARN key of topic " + A +
                        " stays in the credential store: Couldn't access platform secure storage: "
                        "a keyring is locked"),
              c.locked ? 1u : 0u);
    EXPECT_EQ(log.count("stays in the credential store"), c.locked ? 1u : 0u);
    // The key remains only where the store refused to remove it; in every case A leaves the
    // subscriptions.
    EXPECT_EQ(has_topic_token(A), c.locked);
    // The store is healed so the next case can remove and store keys again.
    store_->heal();
    service_->clear_faults();
    service_->clear_requests();
  }
}

// The subscriptions GET is held back 400 ms so the save below lands while the sync waits on it.
TEST_F(AccountTest, SaveDuringASlowSyncKeepsTheNewTopicAndItsToken) {
  set_account_follows(json::array({follow(A)}));
  Config config;
  config.subscriptions = {sub(A)};
  auto state = make_state(config);
  service_->inject_reply_fault({.path_prefix = "/v1/me/subscriptions", .delay_ms = 400});
  std::thread sync([&] { EXPECT_OK(account_follow_sync(state)); });
  // Waits until the sync's request has reached the service, so the save is certain to happen
  // during the delay.
  ASSERT_TRUE(service_->wait_for_requests(
      [](const auto& r) { return r.path == "/v1/me/subscriptions"; }, 1, std::chrono::seconds(10)));
  // The save keeps A and adds C with a key, while the sync still holds the account's older list.
  SaveRequest save{service_.api_base(), service_.gateway_base(), false, {}};
  const std::string token = "vyr_pk_live_" + std::string(20, 'n');
  save.subscriptions = {SubIn{.topic_id = A}, SubIn{.topic_id = C, .token = token}};
  auto answer = save_subscriptions(state, save, [](const AppData&) { return std::string("view"); });
  // Joined before any check so the sync's changes are complete.
  sync.join();
  ASSERT_OK(answer);
  // Neither C nor its key is lost to the sync, and the account ends up following both A and C.
  EXPECT_EQ(sub_ids(), (Ids{A, C}));
  EXPECT_EQ(keychain_get(*store_, topic_entry(C)), token);
  json ids = json::array();
  for (const auto& f : account_follows()) ids.push_back(f["topic_id"]);
  EXPECT_EQ(ids, json::array({A, C}));
}

}  // namespace
}  // namespace vyr::account::testing
