// End to end against the in-process development service over TLS: backfill, live delivery,
// reconnection, refusals and generations.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "fixture.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/inbox/commands.h"
#include "vyr/inbox/events.h"
#include "vyr/inbox/gateway.h"
#include "vyr/inbox/sync.h"
#include "vyr/config/build_constants.h"
#include "vyr/test/support.h"
#include "vyr/util/log.h"
#include "vyr/util/task.h"

namespace vyr::inbox {
namespace {

using testing::make_sub;
using namespace std::chrono_literals;

using vyr::test::LogCapture;
using vyr::test::wait_until;

class LiveDelivery : public testing::InboxFixture {
 protected:
  void SetUp() override {
    InboxFixture::SetUp();
    ASSERT_OK(service_.start());  // also trusts its CA for the WebSocket client
  }
  void TearDown() override {
    if (state_) {
      state_->sync_generation += 1000;  // every task of these tests ends at its next check
      state_->stopping = true;
    }
    service_.stop();
    // Tasks hold the state: each supervisor ends once its gateway tasks have noticed the end
    // (within their read wait).
    EXPECT_TRUE(wait_until([&] { return supervisors_ended(); }));
    InboxFixture::TearDown();
  }

  Config config_for(std::vector<Subscription> subs) {
    Config c;
    c.http_base = service_.api_base();
    c.ws_base = service_.gateway_base();
    c.subscriptions = std::move(subs);
    return c;
  }

  AppState& start_state(Config c) {
    AppState& s = make_state(std::move(c));
    s.http_client = service_.client();
    s.timing.read_wait = 200ms;
    // Each generation's supervisor is kept, so a test can wait for it to end: then it starts
    // nothing more.
    s.host.start_sync = [this](std::shared_ptr<AppState> state, uint64_t generation) {
      std::lock_guard<std::mutex> l(supervisors_mu_);
      supervisors_.push_back(spawn("sync_supervisor", [state = std::move(state), generation] {
        sync_supervisor(state, generation);
      }));
    };
    return s;
  }

  // A state whose HTTPS client is its own: the stop (or the quit) closes it for good, which would
  // leave the service's shared client closed for the cases after it.
  AppState& start_state_with_own_client(Config c) {
    AppState& s = start_state(std::move(c));
    net::HttpClientOptions http;
    http.extra_ca_file = service_.ca_file();
    auto client = net::HttpClient::create(http);
    EXPECT_TRUE(client.ok()) << client.error();
    if (client.ok()) s.http_client = *client;
    return s;
  }

  // Follows topic `t` alone, starts a generation and waits until its gateway is connected and
  // the first connection's catch-up request is out (so a reply fault set next is not its).
  void follow_connected(const std::string& t) {
    start_state(config_for({make_sub(t)}));
    restart_sync(state_);
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
    ASSERT_TRUE(wait_until([&] { return page_requests(t) == 2; }));
  }

  // Whether the supervisor of the n-th generation started here (0 = the first) has ended.
  bool supervisor_ended(size_t n) {
    std::lock_guard<std::mutex> l(supervisors_mu_);
    return n < supervisors_.size() && supervisors_[n].wait_for(0ms);
  }
  bool supervisors_ended() {
    std::lock_guard<std::mutex> l(supervisors_mu_);
    for (const auto& t : supervisors_)
      if (!t.wait_for(0ms)) return false;
    return true;
  }

  // No announcement of the page's state runs or is scheduled: every change made so far is in
  // host_.events().
  bool announced() {
    std::lock_guard<std::mutex> l(state_->pacing.mu);
    return !state_->pacing.state_flushing && !state_->pacing.state_dirty;
  }

  std::string topic(bool is_private = false) {
    devservice::TopicSpec spec;
    spec.is_private = is_private;
    auto t = service_->create_topic(spec);
    EXPECT_OK(t);
    tokens_[t->id] = t->token;
    return t->id;
  }

  Result<devservice::Published> published(const std::string& topic_id, const std::string& title) {
    devservice::PublishSpec p;
    p.topic_id = topic_id;
    p.title = title;
    p.body = "body of " + title;
    auto r = service_->publish(p);
    EXPECT_OK(r);
    return r;
  }
  // The envelope as the gateway pushed it.
  std::string publish(const std::string& topic_id, const std::string& title) {
    auto r = published(topic_id, title);
    return r.ok() ? r->envelope_json : "";
  }
  // How many gateway connections of the topic it reached.
  size_t publish_reaching(const std::string& topic_id, const std::string& title) {
    auto r = published(topic_id, title);
    return r.ok() ? r->connections : SIZE_MAX;
  }

  size_t stored() { return state_->lock()->envelopes.size(); }
  ConnectionStatus status() { return state_->lock()->status; }
  std::vector<std::string> status_kinds() {
    std::vector<std::string> kinds;
    for (const auto& [event, payload] : host_.events()) {
      kinds.push_back(nlohmann::json::parse(payload)["connection"].dump());
    }
    return kinds;
  }
  // The backfill page requests of a topic: the supervisor's and each catch-up's.
  size_t page_requests(const std::string& topic_id) {
    size_t n = 0;
    for (const auto& r : service_->requests())
      n += r.listener == "api" && r.path == "/v1/topics/" + topic_id + "/messages";
    return n;
  }
  std::vector<std::string> stored_titles() {
    std::vector<std::string> titles;
    for (const auto& e : state_->lock()->envelopes) titles.push_back(e.title);
    return titles;
  }
  // Ends the generation of the n-th supervisor started here and waits until it has ended: its
  // gateway tasks, and their catch-up fetches, are over.
  void end_generation(size_t n) {
    state_->sync_generation += 1;
    ASSERT_TRUE(wait_until([&] { return supervisor_ended(n); }));
  }
  size_t gateway_handshakes() {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.listener == "gateway";
    return n;
  }
  // Drops the gateway connection, publishes `titles` to `t` while it is down (the task waits out
  // its back-off in virtual time) and lets it connect again. The clock stays in manual mode.
  // `frame`, when given, gets the last one's envelope as the gateway would have pushed it.
  void publish_during_a_gap(const std::string& t, const std::vector<std::string>& titles,
                            std::string* frame = nullptr) {
    clock_->set_auto_advance(false);
    EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    for (const auto& title : titles) {
      std::string json = publish(t, title);
      if (frame != nullptr) *frame = std::move(json);
    }
    clock_->advance(60s);
  }
  // How many envelopes the page's state lists once every change made so far is announced. Their
  // toasts may still be on their way: another task's announcement can list an envelope before the
  // task that took it posted its toast, so a test waits for those too (host_.posted).
  size_t state_listed() {
    if (!announced()) return SIZE_MAX;
    auto events = host_.events();
    if (events.empty()) return SIZE_MAX;
    return nlohmann::json::parse(events.back().second)["envelopes"].size();
  }

  test::LocalService service_;
  std::map<std::string, std::string> tokens_;
  std::mutex supervisors_mu_;
  std::vector<Task<void>> supervisors_;
};

TEST_F(LiveDelivery, BackfillThenLiveForSeveralTopicsAndDuplicatesIgnored) {
  const std::string a = topic(), b = topic(), c = topic();
  publish(a, "a-old");
  publish(b, "b-old");
  start_state(config_for({make_sub(a), make_sub(b, 5), make_sub(c, 0)}));
  restart_sync(state_);
  for (const auto& t : {a, b, c}) {
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s)) << t;
  }
  EXPECT_EQ(stored(), 2u);
  ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));

  const std::string frame = publish(b, "b-live");
  publish(a, "a-live");
  publish(c, "c-live");
  ASSERT_TRUE(wait_until([&] { return stored() == 5; }));
  EXPECT_TRUE(wait_until([&] { return host_.posted(2, 1); }));
  EXPECT_EQ(host_.toasts().size(), 2u);
  EXPECT_EQ(host_.alerts(), std::vector<int>{2});  // b is loudness 5; c (0) is silent
  EXPECT_NE(read("envelopes.json").find("b-live"), std::string::npos);

  // The same envelope pushed again changes nothing and announces nothing. Each gateway wrote
  // "connected" before it read its live envelope: with all five stored, only the announcement of
  // those writes may still be running; counting starts after it.
  ASSERT_TRUE(wait_until([&] { return announced(); }));
  const size_t events = host_.events().size();
  ASSERT_TRUE(service_->push_frame(b, frame, devservice::FrameKind::kText).ok());
  ASSERT_TRUE(service_->push_frame(b, "not json", devservice::FrameKind::kText).ok());
  publish(a, "marker");
  ASSERT_TRUE(wait_until([&] { return host_.events().size() == events + 1; }));
  EXPECT_EQ(stored(), 6u);
  EXPECT_EQ(host_.toasts().size(), 3u);

  // The handshake carries our User-Agent, and a public topic with no token sends none.
  for (const auto& r : service_->requests()) {
    if (r.listener != "gateway") continue;
    EXPECT_EQ(r.header("User-Agent").value_or(""), build::kUserAgent);
    EXPECT_FALSE(r.header("Authorization").has_value());
    EXPECT_EQ(r.target.find("token="), std::string::npos);
  }
}

// The status names why the key was missing: none anywhere, or a keyring that is locked (the
// key may well be there).
TEST_F(LiveDelivery, BackfillUnauthorizedStartsNoGateway) {
  struct Case {
    const char* name;
    std::optional<platform::CredentialError> store_read;  // nullopt: no store
    const char* why;
  };
  const Case cases[] = {
      {"no key", std::nullopt,
       " \u2014 private topic needs vyr_sk_ or vyr_pk_; public topics need only the id"},
      {"no key in the store", platform::credential_missing(),
       " \u2014 private topic needs vyr_sk_ or vyr_pk_; public topics need only the id"},
      {"the keyring locked", platform::credential_locked(),
       " \u2014 the keyring is locked, so its key could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string open = topic(), closed = topic(true);
    AppState& s = start_state(config_for({make_sub(open), make_sub(closed)}));
    if (c.store_read) {
      auto store = std::make_shared<platform::MemoryCredentialStore>();
      store->fail(platform::MemoryCredentialStore::Op::kGet, *c.store_read);
      s.credentials = store;
    }
    const size_t handshakes = gateway_handshakes();
    restart_sync(state_);
    ASSERT_TRUE(wait_until([&] { return status().kind == ConnectionStatus::Kind::kAuthRequired; }));
    EXPECT_EQ(status().detail, "HTTP 401 on " + closed + c.why);
    EXPECT_TRUE(log.has("ERROR backfill HTTP 401 topic=" + closed + " token "));
    ASSERT_TRUE(wait_until([&] { return supervisors_ended(); }));
    EXPECT_EQ(gateway_handshakes(), handshakes);
  }
}

TEST_F(LiveDelivery, TopicTokenReachesBackfillAndGateway) {
  const std::string closed = topic(true);
  Subscription sub = make_sub(closed);
  sub.token = tokens_[closed];
  publish(closed, "secret");
  start_state(config_for({sub}));
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(closed, 1, 10s));
  EXPECT_EQ(stored(), 1u);
  bool saw_bearer = false;
  for (const auto& r : service_->requests()) {
    if (r.listener == "gateway") {
      saw_bearer = r.header("Authorization") == "Bearer " + tokens_[closed];
    }
  }
  EXPECT_TRUE(saw_bearer);
}

TEST_F(LiveDelivery, ServerTooOldOnBackfill) {
  const std::string t = topic();
  start_state(config_for({make_sub(t)}));
  devservice::ReplyFault f;
  f.status = 501;
  f.body = "{}";
  service_->inject_reply_fault(f);
  restart_sync(state_);
  ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::server_too_old(); }));
  ASSERT_TRUE(wait_until([&] { return supervisor_ended(0); }));
  EXPECT_EQ(gateway_handshakes(), 0u);
}

TEST_F(LiveDelivery, HandshakeRefusalEndsOnlyThatTopicsTask) {
  for (int code : {401, 403}) {
    SCOPED_TRACE(code);
    LogCapture log;
    const std::string a = topic(), b = topic();
    start_state(config_for({make_sub(a)}));
    service_->refuse_next_handshakes(1, code);
    restart_sync(state_);
    ASSERT_TRUE(wait_until([&] { return status().kind == ConnectionStatus::Kind::kAuthRequired; }));
    EXPECT_EQ(status().detail, "WebSocket 401 on " + a + " \u2014 private topic needs a token");
    EXPECT_TRUE(log.has(" HTTP " + std::to_string(code)));
    // The supervisor ends only when its gateway task has returned: a task that tried again
    // would keep it running.
    const size_t round = code == 401 ? 0 : 2;
    ASSERT_TRUE(wait_until([&] { return supervisor_ended(round); }));
    EXPECT_EQ(gateway_handshakes(), 1u);  // no second attempt

    // With two topics one refusal leaves the other connected.
    service_->clear_requests();
    state_->lock()->config.subscriptions = {make_sub(a), make_sub(b)};
    service_->refuse_next_handshakes(1, code);
    restart_sync(state_);
    ASSERT_TRUE(wait_until(
        [&] { return service_->gateway_connections(a) + service_->gateway_connections(b) == 1; }));
    // The refused task returns, as the round above showed; the other one stays.
    ASSERT_TRUE(wait_until([&] { return gateway_handshakes() == 2; }));
    EXPECT_EQ(service_->gateway_connections(a) + service_->gateway_connections(b), 1u);
    state_->sync_generation += 1;
    service_->clear_requests();
  }
}

TEST_F(LiveDelivery, DroppedConnectionShowsReconnectingAndComesBack) {
  const std::string t = topic();
  ASSERT_NO_FATAL_FAILURE(follow_connected(t));
  host_.clear();
  // The page sees the reconnecting status before the task sleeps it out (quick changes would
  // otherwise reach it coalesced, as the latest one).
  clock_->set_auto_advance(false);
  EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& k : status_kinds())
      if (k.find("reconnecting") != k.npos) return true;
    return false;
  }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->set_auto_advance(true);
  clock_->advance(1400ms);
  ASSERT_TRUE(wait_until([&] {
    auto k = status_kinds();
    return k.size() >= 2 && k.back() == R"({"kind":"connected"})";
  }));
  EXPECT_EQ(service_->gateway_connections(t), 1u);
  // A connection that was up retries after 1 to 1.4 s: the status shows 1 second.
  // (The first connect's own event may still arrive after the clear.)
  auto kinds = status_kinds();
  auto first = std::find_if(kinds.begin(), kinds.end(),
                            [](const std::string& k) { return k.find("reconnecting") != k.npos; });
  ASSERT_NE(first, kinds.end());
  EXPECT_EQ(*first, R"({"kind":"reconnecting","seconds":1})");
  EXPECT_EQ(kinds.back(), R"({"kind":"connected"})");
  const auto slept = clock_->total_slept();
  EXPECT_GE(slept, 1s);
  EXPECT_LT(slept, 1400ms);
  publish(t, "after");
  EXPECT_TRUE(wait_until([&] { return stored() == 1; }));
}

// A message published while the gateway connection was down is fetched once a connection is
// made again, whether the first handshake after the drop succeeds or two are refused first
// (backing off 1, 2 and 5 s in virtual time), and announced as it would have been live: the
// state event and its toast.
TEST_F(LiveDelivery, WhatWasPublishedDuringAGapIsListedAfterTheReconnect) {
  const struct {
    const char* what;
    int refused;
  } cases[] = {{"the next handshake succeeds", 0}, {"two handshakes are refused first", 2}};
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = topic();
    ASSERT_NO_FATAL_FAILURE(follow_connected(t));
    host_.clear();

    clock_->set_auto_advance(false);
    service_->refuse_next_handshakes(c.refused, 503);
    EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    publish(t, "gap");
    for (int i = 0; i <= c.refused; ++i) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1)) << i;
      clock_->advance(60s);
    }
    clock_->set_auto_advance(true);
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    EXPECT_EQ(gateway_handshakes(), 2u + static_cast<size_t>(c.refused));

    ASSERT_TRUE(wait_until([&] { return stored() == 1; }));
    EXPECT_EQ(stored_titles(), std::vector<std::string>{"gap"});
    EXPECT_NE(read("envelopes.json").find("\"gap\""), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return state_listed() == 1 && host_.posted(1); }));
    EXPECT_EQ(host_.toasts(), (std::vector<testing::ToastRecord>{{"Vyr", "gap", true}}));
    EXPECT_EQ(page_requests(t), 3u);

    // The connection goes on live.
    publish(t, "live");
    ASSERT_TRUE(wait_until([&] { return stored() == 2; }));
    EXPECT_TRUE(wait_until([&] { return host_.toasts().size() == 2; }));
    end_generation(round++);
    service_->clear_requests();
  }
}

// What is published after the start-up backfill read its page and before the first connection
// is made (its handshake held back here) is listed and announced once, as live delivery would
// have announced it, for each followed topic; what the backfill listed stays silent. It costs
// one more page request per topic: the first connection's.
TEST_F(LiveDelivery, WhatWasPublishedBeforeTheFirstConnectionIsAnnouncedOnce) {
  using testing::kCritical;
  const std::string loud = topic(), plain = topic();
  publish(loud, "old");
  start_state(config_for({make_sub(loud, 5), make_sub(plain)}));
  service_->hold_handshakes(true);
  restart_sync(state_);
  // The gateway tasks start once every backfill page is merged.
  ASSERT_TRUE(service_->wait_for_requests(
      [](const devservice::LoggedRequest& r) { return r.listener == "gateway"; }, 2, 10s));
  EXPECT_EQ(stored_titles(), std::vector<std::string>{"old"});
  EXPECT_EQ(publish_reaching(loud, "in the window"), 0u) << "no connection could have brought it";
  EXPECT_EQ(publish_reaching(plain, "plain window"), 0u);
  service_->hold_handshakes(false);
  ASSERT_TRUE(service_->wait_for_gateway_connections(loud, 1, 10s));
  ASSERT_TRUE(wait_until([&] { return state_listed() == 3; }));
  ASSERT_TRUE(wait_until([&] { return host_.posted(2, 1); }));
  auto toasts = host_.toasts();
  std::sort(toasts.begin(), toasts.end(),
            [](const auto& a, const auto& b) { return a.text < b.text; });
  EXPECT_EQ(toasts, (std::vector<testing::ToastRecord>{{"Vyr", "in the window", true, kCritical},
                                                       {"Vyr", "plain window", true}}));
  EXPECT_EQ(host_.alerts(), std::vector<int>{2});

  // Live goes on, each envelope announced once.
  publish(loud, "live");
  ASSERT_TRUE(wait_until([&] { return state_listed() == 4; }));
  EXPECT_TRUE(wait_until([&] { return host_.toasts().size() == 3; }));
  end_generation(0);
  EXPECT_EQ(host_.toasts().size(), 3u);
  EXPECT_EQ(page_requests(loud), 2u);
  EXPECT_EQ(page_requests(plain), 2u);
}

// A restart of the sync (settings saved, a topic followed, a sign-in) goes on from what the last
// generation knew of each topic. A message published while the old connection was down (its
// reconnect refused) is announced once, by the new generation's backfill, though its connection
// comes only later; a topic whose connection was up announces nothing; a topic followed at the
// restart starts quietly, its history listed, never announced.
TEST_F(LiveDelivery, ARestartKeepsWhatTheLastGenerationKnewOfEachTopic) {
  const struct {
    const char* what;
    bool gap;  // the connection is down at the restart, and "m" was published meanwhile
  } cases[] = {{"a gap open at the restart", true}, {"the connection up at the restart", false}};
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = topic(), added = topic();
    publish(added, "history");
    ASSERT_NO_FATAL_FAILURE(follow_connected(t));
    host_.clear();
    if (c.gap) {
      // The connection drops and the next handshake is refused; the old task then waits out its
      // back-off in virtual time, so it never connects again.
      clock_->set_auto_advance(false);
      service_->refuse_next_handshakes(1, 503);
      EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      clock_->advance(60s);
      ASSERT_TRUE(wait_until([&] { return gateway_handshakes() == 2; }));
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
      EXPECT_EQ(publish_reaching(t, "m"), 0u);
    }
    // The save: the new generation's connections are held back until its backfill is judged.
    service_->hold_handshakes(true);
    {
      auto data = state_->lock();
      data->config.subscriptions.push_back(make_sub(added));
    }
    restart_sync(state_);
    ASSERT_TRUE(wait_until([&] { return state_listed() == (c.gap ? 2u : 1u); }));
    const std::vector<testing::ToastRecord> gap_toast = {{"Vyr", "m", true}};
    if (c.gap) {
      EXPECT_TRUE(wait_until([&] { return host_.toasts() == gap_toast; }));
    }
    EXPECT_EQ(host_.toasts().size(), c.gap ? 1u : 0u);

    clock_->set_auto_advance(true);
    clock_->advance(60s);
    service_->hold_handshakes(false);
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    ASSERT_TRUE(service_->wait_for_gateway_connections(added, 1, 10s));
    ASSERT_TRUE(wait_until([&] { return supervisor_ended(2 * round); }));
    // Each new connection's catch-up is out: what they fetch is no news.
    ASSERT_TRUE(wait_until([&] { return page_requests(t) == 4 && page_requests(added) == 2; }));
    publish(t, "live");
    EXPECT_TRUE(wait_until([&] { return host_.toasts().size() == (c.gap ? 2u : 1u); }));
    end_generation(2 * round + 1);
    auto toasts = host_.toasts();
    ASSERT_FALSE(toasts.empty());
    EXPECT_EQ(toasts.back().text, "live");
    EXPECT_EQ(toasts.size(), c.gap ? 2u : 1u);
    ++round;
    service_->clear_requests();
  }
}

// Each connection, the first of a generation too (it follows the supervisor's backfill), fetches
// the page exactly once; with nothing missed that adds nothing.
TEST_F(LiveDelivery, EachConnectionFetchesThePageOnce) {
  size_t round = 0;
  for (size_t drops : {0u, 1u, 3u}) {
    SCOPED_TRACE(drops);
    const std::string t = topic();
    publish(t, "old");
    ASSERT_NO_FATAL_FAILURE(follow_connected(t));
    for (size_t i = 1; i <= drops; ++i) {
      EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
      ASSERT_TRUE(wait_until([&] { return gateway_handshakes() == i + 1; })) << i;
      ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s)) << i;
      // Its request is out before the next drop: a reconnect that finds one waiting to start
      // leaves the fetch to it.
      ASSERT_TRUE(wait_until([&] { return page_requests(t) >= i + 2; })) << i;
    }
    publish(t, "live");
    ASSERT_TRUE(wait_until([&] { return stored() == 2; }));
    end_generation(round++);
    EXPECT_EQ(page_requests(t), 2 + drops);
    EXPECT_EQ(stored(), 2u);
    service_->clear_requests();
  }
}

// Reconnects while a catch-up's reply is on its way: that reply was made before their gaps, so
// one more fetch follows it, and only one however many reconnects come meanwhile.
TEST_F(LiveDelivery, ReconnectsDuringACatchUpAddOneFetchAfterIt) {
  const std::string t = topic();
  ASSERT_NO_FATAL_FAILURE(follow_connected(t));
  devservice::ReplyFault held;  // answered as it was at arrival, long after
  held.path_prefix = "/v1/topics/";
  held.take_request = true;
  held.delay_ms = 4000;
  service_->inject_reply_fault(held);
  EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
  ASSERT_TRUE(wait_until([&] { return page_requests(t) == 3; }));

  clock_->set_auto_advance(false);
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s)) << i;
    EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
    ASSERT_TRUE(clock_->wait_for_sleepers(1)) << i;
    publish(t, "gap " + std::to_string(i));
    clock_->advance(60s);
  }
  clock_->set_auto_advance(true);
  ASSERT_TRUE(wait_until([&] { return stored() == 3; }));
  end_generation(0);
  EXPECT_EQ(page_requests(t), 4u);
}

// What a gap hid is announced after the reconnect as the live path would have announced it, oldest
// first, by its topic's loudness, muting, the do-not-disturb setting and its digest mode; what
// the start-up backfill listed is never announced, then or by the catch-up's page.
TEST_F(LiveDelivery, TheCatchUpAnnouncesTheGapAsTheLivePathWould) {
  using testing::kCritical;
  using testing::kLow;
  using Toasts = std::vector<testing::ToastRecord>;
  struct Case {
    const char* what;
    uint8_t loudness;
    bool muted = false, dnd = false;
    const char* digest = "off";
    Toasts toasts = {};
    std::vector<int> alerts = {};
    uint32_t batch = 0;  // the topic's digest count
  } cases[] = {
      {"loudness 0", 0},
      {"loudness 2", 2, false, false, "off",
       Toasts{{"Vyr", "gap 1", false, kLow}, {"Vyr", "gap 2", false, kLow}}},
      {"loudness 3", 3, false, false, "off",
       Toasts{{"Vyr", "gap 1", true}, {"Vyr", "gap 2", true}}},
      {"loudness 4",
       4,
       false,
       false,
       "off",
       Toasts{{"Vyr", "gap 1", true}, {"Vyr", "gap 2", true}},
       {1, 1}},
      {"loudness 5",
       5,
       false,
       false,
       "off",
       Toasts{{"Vyr", "gap 1", true, kCritical}, {"Vyr", "gap 2", true, kCritical}},
       {2, 2}},
      {"muted", 5, true},
      {"do not disturb", 5, false, true},
      {"hourly digest", 5, false, false, "hourly", {}, {}, 2},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = topic();
    publish(t, "old");
    Subscription sub = make_sub(t, c.loudness, c.digest);
    sub.muted = c.muted;
    Config config = config_for({sub});
    config.dnd = c.dnd;
    host_.clear();
    start_state(config);
    restart_sync(state_);
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));

    ASSERT_NO_FATAL_FAILURE(publish_during_a_gap(t, {"gap 1", "gap 2"}));
    clock_->set_auto_advance(true);
    ASSERT_TRUE(wait_until(
        [&] { return state_listed() == 3 && host_.posted(c.toasts.size(), c.alerts.size()); }));
    // Once the generation has ended its catch-ups have posted all they ever will.
    end_generation(round++);
    EXPECT_EQ(host_.toasts(), c.toasts);
    EXPECT_EQ(host_.alerts(), c.alerts);
    {
      auto data = state_->lock();
      auto batch = data->digest.find(t);
      EXPECT_EQ(batch == data->digest.end() ? 0u : batch->second.count, c.batch);
    }
  }
}

// A frame that follows the catch-up page that listed and announced its envelope is no news: the
// envelope is announced once in all.
TEST_F(LiveDelivery, AFrameThatFollowsItsCatchUpIsNotAnnouncedAgain) {
  const std::string t = topic();
  start_state(config_for({make_sub(t, 5)}));
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
  std::string frame;
  ASSERT_NO_FATAL_FAILURE(publish_during_a_gap(t, {"gap"}, &frame));
  clock_->set_auto_advance(true);
  ASSERT_TRUE(wait_until([&] { return state_listed() == 1 && host_.posted(1, 1); }));
  ASSERT_EQ(host_.toasts().size(), 1u);
  ASSERT_TRUE(service_->push_frame(t, frame, devservice::FrameKind::kText).ok());
  publish(t, "live");
  ASSERT_TRUE(wait_until([&] { return state_listed() == 2 && host_.posted(2, 2); }));
  using testing::kCritical;
  EXPECT_EQ(host_.toasts(), (std::vector<testing::ToastRecord>{{"Vyr", "gap", true, kCritical},
                                                               {"Vyr", "live", true, kCritical}}));
  EXPECT_EQ(host_.alerts(), (std::vector<int>{2, 2}));
}

// A catch-up whose fetch fails for a reason that may pass (an answer of 503, no answer at all) is
// tried again while its connection lasts, after the gateway's first back-off (1 to 1.4 s of
// virtual time), one request per try; one that cannot succeed (401, 404) is logged and left to
// the next gap, which lists and announces what this one missed. Either way the connection and
// its status stay as they were.
TEST_F(LiveDelivery, ACatchUpIsTriedAgainOnlyWhenItsFailureMayPass) {
  struct Case {
    const char* what;
    devservice::ReplyFault fault;
    bool retried;
  } cases[] = {
      {"busy", {.status = 503, .body = R"({"error":"busy"})"}, true},
      {"no answer", {.close_without_reply = true}, true},
      {"unauthorized", {.status = 401, .body = "{}"}, false},
      {"not found", {.status = 404, .body = R"({"error":"not_found"})"}, false},
  };
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const std::string t = topic();
    ASSERT_NO_FATAL_FAILURE(follow_connected(t));
    devservice::ReplyFault fault = c.fault;
    fault.path_prefix = "/v1/topics/" + t + "/messages";
    service_->inject_reply_fault(fault);
    host_.clear();
    ASSERT_NO_FATAL_FAILURE(publish_during_a_gap(t, {"gap"}));
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    ASSERT_TRUE(wait_until([&] { return log.has("ERROR backfill "); }));
    if (c.retried) {
      ASSERT_TRUE(clock_->wait_for_sleepers(1));  // the catch-up, in its back-off
      EXPECT_EQ(page_requests(t), 3u);
      clock_->advance(990ms);
      EXPECT_EQ(page_requests(t), 3u);
      clock_->advance(410ms);
      ASSERT_TRUE(wait_until([&] { return state_listed() == 1 && host_.posted(1); }));
      EXPECT_EQ(page_requests(t), 4u);
      EXPECT_EQ(host_.toasts().size(), 1u);
    } else {
      publish(t, "live");
      ASSERT_TRUE(wait_until([&] { return stored() == 1; }));
      EXPECT_EQ(stored_titles(), std::vector<std::string>{"live"});
      EXPECT_EQ(clock_->sleepers(), 0) << "no catch-up waits to try again";
      EXPECT_EQ(page_requests(t), 3u);
      ASSERT_NO_FATAL_FAILURE(publish_during_a_gap(t, {}));
      ASSERT_TRUE(wait_until([&] { return state_listed() == 2 && host_.posted(2); }));
      EXPECT_EQ(stored_titles(), (std::vector<std::string>{"live", "gap"}));
      EXPECT_EQ(host_.toasts().size(), 2u);
      EXPECT_EQ(page_requests(t), 4u);
    }
    EXPECT_EQ(status(), ConnectionStatus::connected());
    for (const auto& k : status_kinds()) EXPECT_EQ(k.find("offline"), std::string::npos) << k;
    clock_->set_auto_advance(true);
    end_generation(round++);
    service_->clear_faults();
  }
}

// A catch-up waiting to try again ends when its connection drops (the next connection's catch-up
// starts at once instead of waiting behind it), when its generation ends and when the quit
// begins, all without virtual time passing.
TEST_F(LiveDelivery, ACatchUpStopsTryingWithItsConnectionGenerationOrTheQuit) {
  enum End { kDrop, kGeneration, kQuit };
  const std::pair<const char*, End> cases[] = {
      {"the connection drops", kDrop}, {"the generation ends", kGeneration}, {"the quit", kQuit}};
  size_t round = 0;
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    service_->clear_requests();
    const std::string t = topic();
    start_state_with_own_client(config_for({make_sub(t)}));
    restart_sync(state_);
    ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
    ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
    ASSERT_TRUE(wait_until([&] { return page_requests(t) == 2; }));  // the first catch-up's
    devservice::ReplyFault busy{.count = 1000, .status = 503};
    busy.path_prefix = "/v1/topics/" + t + "/messages";
    service_->inject_reply_fault(busy);
    ASSERT_NO_FATAL_FAILURE(publish_during_a_gap(t, {}));
    // Four tries, the last one's back-off 15 to 21 s long.
    for (size_t tries = 1; tries <= 4; ++tries) {
      ASSERT_TRUE(wait_until([&] { return page_requests(t) == 2 + tries; })) << tries;
      ASSERT_TRUE(clock_->wait_for_sleepers(1)) << tries;
      if (tries < 4) clock_->advance(8s);
    }
    switch (end) {
      case kDrop:
        EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
        ASSERT_TRUE(
            wait_until([&] { return status().kind == ConnectionStatus::Kind::kReconnecting; }));
        // The gateway's back-off (1 to 1.4 s), in steps: far from the old catch-up's end.
        for (int step = 0; step < 40 && gateway_handshakes() < 3; ++step) {
          clock_->advance(200ms);
          (void)wait_until([&] { return gateway_handshakes() == 3; }, 50ms);
        }
        ASSERT_EQ(gateway_handshakes(), 3u);
        EXPECT_TRUE(wait_until([&] { return page_requests(t) == 7; }));
        clock_->set_auto_advance(true);
        end_generation(round);
        break;
      case kGeneration:
        end_generation(round);
        break;
      case kQuit:
        stop_tasks(*state_);
        ASSERT_TRUE(wait_until([&] { return supervisor_ended(round); }));
        break;
    }
    ++round;
    clock_->set_auto_advance(true);
    service_->clear_faults();
  }
}

// A catch-up whose generation ended while its request was out merges nothing.
TEST_F(LiveDelivery, AnOutdatedCatchUpMergesNothing) {
  const std::string t = topic();
  ASSERT_NO_FATAL_FAILURE(follow_connected(t));
  publish(t, "live");
  ASSERT_TRUE(wait_until([&] { return stored() == 1; }));

  // The next gap: its reply is held back while the generation ends.
  devservice::ReplyFault slow;
  slow.path_prefix = "/v1/topics/";
  slow.delay_ms = 2000;
  service_->inject_reply_fault(slow);
  service_->clear_requests();
  EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
  publish(t, "gap");
  ASSERT_TRUE(wait_until([&] { return page_requests(t) == 1; }));
  end_generation(0);
  EXPECT_EQ(stored_titles(), std::vector<std::string>{"live"});
}

TEST_F(LiveDelivery, AGatewayThatStopsAnsweringIsNoticedAndReplaced) {
  LogCapture log;
  const std::string t = topic();
  AppState& s = start_state(config_for({make_sub(t)}));
  // Short, so the test does not wait long in real time; the keep-alive itself is the product's.
  // A ping goes out after half of it: long enough for a loaded machine to answer in time.
  s.timing.idle_timeout = 1500ms;
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
  // Quiet but alive: the pings are answered, so the connection stays. Real time past the idle
  // timeout is what this checks, so it waits that long (and a little more), on the socket's clock.
  std::this_thread::sleep_for(s.timing.idle_timeout + 500ms);
  EXPECT_EQ(gateway_handshakes(), 1u);
  EXPECT_FALSE(log.has("read:"));

  // The service goes silent with the TCP connection still open: the task sees the dead peer,
  // backs off as after any drop, and connects again.
  clock_->set_auto_advance(false);
  EXPECT_EQ(service_->silence_gateway_connections(), 1u);
  ASSERT_TRUE(wait_until([&] { return status().kind == ConnectionStatus::Kind::kReconnecting; }));
  EXPECT_TRUE(log.has("ERROR ws " + t +
                      " read: the peer stopped answering: nothing received for 1500 ms, "
                      "keep-alive ping unanswered"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->set_auto_advance(true);
  clock_->advance(1400ms);
  ASSERT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  EXPECT_EQ(gateway_handshakes(), 2u);
  publish(t, "after");
  EXPECT_TRUE(wait_until([&] { return stored() == 1; }));
}

// Frames the WebSocket layer refuses end the connection with a line that says what was wrong;
// the task reconnects as after any read error.
TEST_F(LiveDelivery, RefusedFramesAreLoggedForWhatTheyAre) {
  LogCapture log;
  const std::string t = topic();
  start_state(config_for({make_sub(t)}));
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  struct Case {
    std::string what;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"text that is not UTF-8", "{\"id\":\"\xff\xfe\"}",
       "read: a text message was not valid UTF-8; connection closed"},
      {"over the size limit", std::string(16 * 1024 * 1024 + 1, 'a'),
       "read: a message was larger than the limit of 16777216 bytes; connection closed"},
  };
  size_t handshakes = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = "ERROR ws " + t + " " + c.line;
    ASSERT_TRUE(service_->push_frame(t, c.bytes, devservice::FrameKind::kText).ok());
    ++handshakes;
    // Sending, refusing and replacing the 16 MiB frame's connection takes tens of seconds in an
    // instrumented build on a busy machine: the wait ends when the line is logged and exactly one
    // new connection took the old one's place. Its bound, within the test's time-out, only ends a
    // run in which that never happens.
    const bool replaced = wait_until(
        [&] {
          return log.has(line) && gateway_handshakes() == handshakes &&
                 service_->gateway_connections(t) == 1;
        },
        80s);
    ASSERT_TRUE(log.has(line));
    ASSERT_TRUE(replaced) << gateway_handshakes() << " handshakes, "
                          << service_->gateway_connections(t) << " connections";
  }
  EXPECT_EQ(stored(), 0u);
  publish(t, "after");
  EXPECT_TRUE(wait_until([&] { return stored() == 1; }));
}

TEST_F(LiveDelivery, RepeatedFailuresBackOffAlongTheTable) {
  // Nothing listens at the gateway: every attempt fails, each wait from the table.
  const std::string t = topic();
  Config c = config_for({make_sub(t)});
  c.ws_base = "wss://127.0.0.1:1";
  start_state(c);
  // One wait at a time: each status is seen by the page before the task sleeps it out (quick
  // status changes would otherwise reach the page coalesced, as the latest one).
  clock_->set_auto_advance(false);
  restart_sync(state_);
  std::vector<uint64_t> seconds;
  auto reconnecting = [&] {
    std::vector<uint64_t> out;
    for (const auto& k : status_kinds()) {
      auto j = nlohmann::json::parse(k);
      if (j["kind"] == "reconnecting") out.push_back(j["seconds"]);
    }
    return out;
  };
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(wait_until([&] { return reconnecting().size() > i; })) << i;
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(60s);
  }
  seconds = reconnecting();
  state_->sync_generation += 1;
  clock_->set_auto_advance(true);
  clock_->advance(60s);
  ASSERT_GE(seconds.size(), 6u);
  const uint64_t lo[] = {1, 2, 5, 15, 30, 30}, hi[] = {1, 2, 6, 20, 41, 41};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE(seconds[i], lo[i]) << i;
    EXPECT_LE(seconds[i], hi[i]) << i;
  }
}

TEST_F(LiveDelivery, SettingsSavedMidBackfillStopTheOldGeneration) {
  const std::string t = topic();
  start_state(config_for({make_sub(t)}));
  devservice::ReplyFault slow;
  slow.delay_ms = 700;
  slow.path_prefix = "/v1/topics/";
  service_->inject_reply_fault(slow);
  const uint64_t first = restart_sync(state_);
  // The first generation's backfill is under way (its reply is held back).
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : service_->requests())
      if (r.target.rfind("/v1/topics/", 0) == 0) return true;
    return false;
  }));
  const uint64_t second = restart_sync(state_);
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  // Once the first generation's supervisor has ended it can start no gateway.
  ASSERT_TRUE(wait_until([&] { return supervisor_ended(0); }));
  EXPECT_EQ(service_->gateway_connections(t), 1u);
  EXPECT_EQ(gateway_handshakes(), 1u);
}

TEST_F(LiveDelivery, OldGenerationLetsGoOfAQuietConnection) {
  const std::string t = topic();
  AppState& s = start_state(config_for({make_sub(t)}));
  // The product's own wait: no bound but the keep-alive, whose answered pings never end it, so
  // only the new generation's signal can.
  s.timing.read_wait = GatewayTiming{}.read_wait;
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  // A frame it handled: the old task is past its start and back in its wait.
  publish(t, "first");
  ASSERT_TRUE(wait_until([&] { return stored() == 1; }));
  restart_sync(state_);
  // The new generation's handshake (the old connection may be gone before it).
  ASSERT_TRUE(wait_until([&] { return gateway_handshakes() == 2; }));
  // A quiet topic never wakes the old reader: without the generation's signal it would hold its
  // connection forever, so any generous bound shows the fault (a loaded machine may need
  // seconds).
  ASSERT_TRUE(wait_until([&] { return service_->gateway_connections(t) == 1; }, 30s));
  // The one left is the new generation's: it still delivers, and alone.
  EXPECT_EQ(publish_reaching(t, "fresh"), 1u);
  EXPECT_TRUE(wait_until([&] { return stored() == 2; }));
}

// Once the quit began no task starts a connection or a call, wherever it stood: a task started
// afterwards of the generation then current, a sync restarted afterwards, a command, and a
// gateway task waiting out its back-off after its connection dropped. Each ends instead.
TEST_F(LiveDelivery, NoTaskConnectsOrCallsOnceTheQuitBegan) {
  const std::string t = topic();
  auto current_config = [&] { return state_->lock()->config; };
  struct Case {
    const char* what;
    std::function<void()> before_stop;  // on the test's thread
    std::function<void()> after_stop;   // as a task of its own
  };
  const Case cases[] = {
      {"a gateway task of the current generation", nullptr,
       [&] { gateway_task(state_, state_->generation(), current_config(), t, ""); }},
      {"a supervisor of the current generation", nullptr,
       [&] { sync_supervisor(state_, state_->generation()); }},
      {"a sync restarted", nullptr, [&] { restart_sync(state_); }},
      {"a refresh of the inbox", nullptr, [&] { (void)refresh_inbox(*state_); }},
      {"a gateway task waiting to reconnect",
       [&] {
         const size_t pages = page_requests(t);
         restart_sync(state_);
         ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
         // The backfill's and the first connection's catch-up's.
         ASSERT_TRUE(wait_until([&] { return page_requests(t) == pages + 2; }));
         clock_->set_auto_advance(false);
         EXPECT_EQ(service_->drop_gateway_connections(false), 1u);
         ASSERT_TRUE(clock_->wait_for_sleepers(1));
       },
       [&] { clock_->set_auto_advance(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_state_with_own_client(config_for({make_sub(t)}));
    if (c.before_stop) c.before_stop();
    const size_t sent = service_->requests().size();
    stop_tasks(*state_);
    Task<void> task = spawn("after the stop", c.after_stop);
    ASSERT_TRUE(task.wait_for(10s));
    ASSERT_TRUE(wait_until([&] { return supervisors_ended(); }));
    EXPECT_EQ(service_->requests().size(), sent);
    EXPECT_EQ(service_->gateway_connections(t), 0u);
  }
}

TEST_F(LiveDelivery, RefreshInboxAnswersTheGrowth) {
  const std::string a = topic(), b = topic();
  AppState& s = start_state(config_for({make_sub(a), make_sub(b)}));
  EXPECT_EQ(refresh_inbox(s), 0u);
  publish(a, "1");
  publish(a, "2");
  publish(b, "3");
  EXPECT_EQ(refresh_inbox(s), 3u);
  EXPECT_EQ(refresh_inbox(s), 0u);
  // Each refresh announces the state; quick ones are coalesced, the latest shows all three.
  EXPECT_TRUE(wait_until([&] {
    auto events = host_.events();
    return !events.empty() && nlohmann::json::parse(events.back().second)["envelopes"].size() == 3;
  }));
  EXPECT_LE(host_.events().size(), 3u);

  // No followed topic: 0 without a request or an event. The paced announcement of the refresh
  // above may still be on its way: let it arrive first.
  ASSERT_TRUE(wait_until([&] { return announced(); }));
  AppState& none = make_state(Config{});
  host_.clear();
  service_->clear_requests();
  EXPECT_EQ(refresh_inbox(none), 0u);
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(LiveDelivery, RefreshLogsAFailingTopicAndGoesOn) {
  LogCapture log;
  const std::string open = topic(), closed = topic(true);
  publish(open, "x");
  AppState& s = start_state(config_for({make_sub(closed), make_sub(open)}));
  EXPECT_EQ(refresh_inbox(s), 1u);
  EXPECT_TRUE(log.has("WARN refresh " + closed + ": unauthorized"));
  EXPECT_EQ(status(), ConnectionStatus::not_configured());
}

// Each row: one reply of the messages list and what the fetch makes of it.
TEST_F(LiveDelivery, BackfillReplyShapes) {
  const std::string t = topic();
  start_state(config_for({make_sub(t)}));
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: the ids that come back, joined with ","
    std::string ids;
  } cases[] = {
      {200, R"({"messages":[]})", "", ""},
      {200, "[]", "", ""},
      {200, R"({"messages":[{"id":"a"},{"id":""},{"id":"b"}]})", "", "a,b"},
      {200, R"([{"id":"a","extra":{"k":1}}])", "", "a"},
      {200, R"({"messages":null})", "unexpected list payload", ""},
      {200, R"("x")", "unexpected list payload", ""},
      {200, R"({"messages":[{"id":"a"},{"title":"no id"}]})", "missing field `id`", ""},
      {200, R"({"messages":[5]})", "invalid type", ""},
      {200, "not json", "expected", ""},
      {500, "<html>", "500", ""},
      {409, R"({"error":"topic frozen"})", "topic frozen", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    devservice::ReplyFault f;
    f.status = c.status;
    f.body = c.body;
    service_->inject_reply_fault(f);
    auto r = fetch_topic_messages(*service_.client(), state_->lock()->config, t, "");
    if (c.error.empty()) {
      ASSERT_OK(r);
      std::string ids;
      for (const auto& e : r.value()) ids += (ids.empty() ? "" : ",") + e.id;
      EXPECT_EQ(ids, c.ids);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(api_error_text(r.error()).find(c.error), std::string::npos)
          << api_error_text(r.error());
    }
  }
}

TEST_F(LiveDelivery, AMessageFailureShowsOfflineAndGatewaysStillStart) {
  LogCapture log;
  const std::string t = topic();
  start_state(config_for({make_sub(t)}));
  devservice::ReplyFault f;
  f.status = 200;
  f.body = R"({"messages":null})";
  service_->inject_reply_fault(f);
  // The status is announced on a pacing task: a handshake answered at once could replace it
  // before that task ran, and the page would only ever see "connected". Held back, the gateway
  // leaves it up until the page has seen it.
  service_->hold_handshakes(true);
  restart_sync(state_);
  const auto offline =
      nlohmann::json::parse(R"({"kind":"offline","detail":"unexpected list payload"})");
  EXPECT_TRUE(wait_until([&] {
    for (const auto& k : status_kinds())
      if (nlohmann::json::parse(k) == offline) return true;
    return false;
  }));
  EXPECT_TRUE(log.has("ERROR backfill " + t + ": unexpected list payload"));
  ASSERT_TRUE(service_->wait_for_requests(
      [](const devservice::LoggedRequest& r) { return r.listener == "gateway"; }, 1, 10s));
  service_->hold_handshakes(false);
  ASSERT_TRUE(service_->wait_for_gateway_connections(t, 1, 10s));
  EXPECT_TRUE(wait_until([&] { return status() == ConnectionStatus::connected(); }));
}

TEST_F(LiveDelivery, LegacyTopicUsesTheApiTokenNeverTheSession) {
  const std::string closed = topic(true);
  Config c = config_for({});
  c.topic_id = closed;
  AppState& s = start_state(c);
  {
    auto g = s.lock();
    g->token = tokens_[closed];
    g->session = "vyr_sess_0123456789abcdef0123";
  }
  publish(closed, "legacy");
  restart_sync(state_);
  ASSERT_TRUE(service_->wait_for_gateway_connections(closed, 1, 10s));
  EXPECT_EQ(stored(), 1u);
  for (const auto& r : service_->requests()) {
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + tokens_[closed]) << r.target;
  }
}

TEST_F(LiveDelivery, NotConfiguredMakesNoRequest) {
  Config c = config_for({make_sub("")});
  c.topic_id = "t_legacy";  // not consulted while the subscriptions list is non-empty
  start_state(c);
  restart_sync(state_);
  ASSERT_TRUE(wait_until([&] { return !host_.events().empty(); }));
  EXPECT_EQ(status(), ConnectionStatus::not_configured());
  EXPECT_TRUE(service_->requests().empty());
}

TEST(GatewayConnect, AStalledServerCountsAsAFailedAttempt) {
  // A listener that never answers: the TLS handshake stalls until the bound.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Config c;
  c.ws_base = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  GatewayConnect r = connect_gateway(c, "t", "", 300ms);
  EXPECT_FALSE(r.connection);
  EXPECT_FALSE(r.error.unauthorized);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(log.has("ERROR ws wss://127.0.0.1/ error connect and handshake timed out"));
  ::close(fd);
}

// The WebSocket client reads the default trust store once for all its connections, and again
// when SSL_CERT_FILE or the file it names changes: a service's gateway is trusted exactly while
// its CA is the one named.
TEST(GatewayConnect, TrustFollowsSslCertFileAndItsFile) {
  test::LocalService a, b;
  ASSERT_OK(a.start());
  ASSERT_OK(b.start());  // SSL_CERT_FILE now names b's CA
  auto topic_a = a->create_topic({});
  auto topic_b = b->create_topic({});
  ASSERT_OK(topic_a);
  ASSERT_OK(topic_b);
  auto reaches = [](test::LocalService& s, const std::string& topic) {
    Config c;
    c.ws_base = s.gateway_base();
    return connect_gateway(c, topic, "", 5s).connection != nullptr;
  };
  EXPECT_TRUE(reaches(b, topic_b->id));
  EXPECT_TRUE(reaches(b, topic_b->id)) << "a second connection, from the kept store";
  EXPECT_FALSE(reaches(a, topic_a->id)) << "a's CA is not named";

  ::setenv("SSL_CERT_FILE", a.ca_file().c_str(), 1);
  EXPECT_TRUE(reaches(a, topic_a->id));
  EXPECT_FALSE(reaches(b, topic_b->id));

  // One path, its contents replaced.
  test::ScratchDir dir("trust");
  const std::string named = (dir / "ca.pem").string();
  auto copy = [&](const std::string& from) {
    std::filesystem::copy_file(from, named, std::filesystem::copy_options::overwrite_existing);
  };
  copy(a.ca_file());
  ::setenv("SSL_CERT_FILE", named.c_str(), 1);
  EXPECT_TRUE(reaches(a, topic_a->id));
  copy(b.ca_file());
  EXPECT_TRUE(reaches(b, topic_b->id));
  EXPECT_FALSE(reaches(a, topic_a->id));
}

}  // namespace
}  // namespace vyr::inbox
