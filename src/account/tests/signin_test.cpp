/*
 * Tests the sign-in code in two layers: pure helpers (base64url and PKCE, building the
 * authorization URL, status and error text, finding magic-link tokens, reading the login JSON),
 * then whole flows against the development service. SignInTest builds an AppState aimed at that
 * service, with an in-memory credential store and hooks that count taskbar syncs and sync
 * restarts. Its browse method acts as the browser: it reads the authorization URL, has the service
 * approve it, and calls the loopback callback from a second thread. signin_view runs google_signin
 * and joins that thread, so page_ and the request log are settled before any check. Cases inject
 * reply faults or alter the approval, then check the error text, the log, what was stored and how
 * many restarts happened.
 */
#include "vyr/account/signin.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vyr/account/loopback.h"
#include "vyr/config/keychain.h"
#include "vyr/platform/url.h"
#include "vyr/test/support.h"

namespace vyr::account {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using platform::MemoryCredentialStore;

// ---- pieces ----

TEST(SignInPieces, Base64UrlAndPkce) {
  // RFC 4648 test vectors, in the URL-safe alphabet without padding.
  EXPECT_EQ(base64url_nopad(""), "");
  // One, two and three input bytes give two, three and four characters, so no '=' padding is ever
  // added.
  EXPECT_EQ(base64url_nopad("f"), "Zg");
  EXPECT_EQ(base64url_nopad("fo"), "Zm8");
  EXPECT_EQ(base64url_nopad("foo"), "Zm9v");
  // This input reaches the last two alphabet positions, which the URL-safe alphabet writes as '-'
  // and '_' rather than '+' and '/'.
  EXPECT_EQ(base64url_nopad("\xfb\xff\xbf"), "-_-_");
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string v = pkce_verifier();
  // 43 characters is within the verifier length range that RFC 7636 allows.
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Two calls must differ, so a fixed or reused verifier fails here.
  EXPECT_NE(v, pkce_verifier());
  // 22 unpadded base64url characters hold 132 bits: enough for 16 bytes but not for 17.
  EXPECT_EQ(random_nonce16().size(), 22u);
}

TEST(SignInPieces, AuthorizationUrlMembersInOrderAndEncoded) {
  // A space becomes %20 (not '+'), '/' becomes %2F, and the accented letter becomes its two UTF-8
  // bytes. The members keep a fixed order.
  EXPECT_EQ(google_auth_url("id 1/é", "http://localhost:5123/callback", "st", "no", "ch"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=id%201%2F%C3%A9"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A5123%2Fcallback&response_type=code"
            "&scope=openid%20email%20profile&state=st&nonce=no&code_challenge=ch"
            "&code_challenge_method=S256");
}

TEST(SignInPieces, StatusTextAndAuthErrors) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  // A code with no known reason keeps its number and gets a placeholder reason.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // Any string "error" member is used, even an empty one. Non-JSON text, a non-string error and a
  // non-object body all fall back to the bare status number.
  EXPECT_EQ(auth_error_text(R"({"error":"invalid_grant"})", 400), "invalid_grant");
  EXPECT_EQ(auth_error_text(R"({"error":""})", 400), "");
  EXPECT_EQ(auth_error_text("<html>nope</html>", 400), "400");
  EXPECT_EQ(auth_error_text(R"({"error":5})", 401), "401");
  EXPECT_EQ(auth_error_text(R"(["error"])", 500), "500");
}

TEST(SignInPieces, MagicLinkTokenTable) {
  // nullptr means no token is expected. A bare token is trimmed. In a link, the value of ml= or
  // token= is used without percent-decoding, and the fragment is dropped. A value that lacks the
  // ml_ prefix is skipped in favour of a later member. A query member with no '=' makes the whole
  // link fail.
  const std::pair<const char*, const char*> cases[] = {
      {"ml_abc", "ml_abc"},
      {"  ml_abc \n", "ml_abc"},
      {"ml_a bc", nullptr},  // an inner blank makes it a link without "="
      {"https://x.example/inbox?ml=ml_abc&x=1", "ml_abc"},
      {"https://x.example/inbox?token=ml_abc", "ml_abc"},
      {"https://x.example/inbox?ml=ml_a%2Bb", "ml_a%2Bb"},  // sent as pasted
      {"https://x.example/inbox?x&ml=ml_abc", nullptr},
      {"https://x.example/inbox?ml=ml_abc#top", "ml_abc"},
      {"https://x.example/inbox?ml=abc&token=ml_def", "ml_def"},
      {"https://x.example/inbox?ml=abc", nullptr},
      {"ml= ml_abc", "ml_abc"},
      {"", nullptr},
      {"   ", nullptr},
      {"https://x.example/inbox", nullptr},
  };
  for (const auto& [pasted, want] : cases) {
    SCOPED_TRACE(pasted);
    auto got = magic_link_token(pasted);
    if (want == nullptr) {
      // gtest evaluates the streamed *got only when the expectation fails, so it runs only when an
      // unwanted value came back, and it shows that value.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // ASSERT leaves the test, so the dereference below never sees an empty optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(SignInPieces, NativeLoginReader) {
  // The unknown member "new" is ignored. A settings object without group_by_run reads it as false,
  // as checked below.
  auto full = parse_native_login(
      R"({"session":"s","account_id":"a","profile":{"primary_email":"e@x"},"settings":{"dnd":true},"new":1})");
  ASSERT_OK(full);
  EXPECT_EQ(full->profile->primary_email, "e@x");
  EXPECT_TRUE(full->settings->dnd);
  EXPECT_FALSE(full->settings->group_by_run);
  // A null profile or null settings reads as absent, not as an error.
  auto nulls = parse_native_login(R"({"session":"s","profile":null,"settings":null})");
  ASSERT_OK(nulls);
  EXPECT_FALSE(nulls->profile.has_value());
  // Each of these is refused: no session, a null display name, a duplicate session key, a null
  // dnd, a top-level array and empty input.
  for (const char* bad : {R"({"profile":{}})", R"({"session":"s","profile":{"display_name":null}})",
                          R"({"session":"s","session":"t"})",
                          R"({"session":"s","settings":{"dnd":null}})", "[]", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_native_login(bad).ok());
  }
  // Column 2 points at the closing brace, where the reader found the object ended without a
  // session.
  EXPECT_EQ(parse_native_login("{}").error(), "missing field `session` at line 1 column 2");
}

// ---- against the development service ----

// The view the tests read back.
std::string test_view(const AppData& d) {
  // The session is reduced to a flag, so the view the tests compare never carries the secret
  // itself.
  return nlohmann::json{{"session_set", !d.session.empty()},
                        {"account_email", d.account_email},
                        {"group_by_run", d.config.group_by_run},
                        {"dnd", d.config.dnd}}
      .dump();
}

// Query members of a URL in order.
std::vector<std::pair<std::string, std::string>> query_members(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  // The query is everything after the first '?'. Each '&' piece splits at its first '='. Values
  // stay percent-encoded, so tests can compare the encoded form.
  const std::string q = url.substr(url.find('?') + 1);
  std::stringstream ss(q);
  std::string piece;
  while (std::getline(ss, piece, '&'))
    out.emplace_back(piece.substr(0, piece.find('=')), piece.substr(piece.find('=') + 1));
  return out;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Sends one GET to the loopback callback as the browser would and returns the page.
std::string visit(uint16_t port, const std::string& target) {
  // A new io_context per call keeps each visit independent of the others. If the connection fails,
  // the result is an empty page.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "";
  // No Connection: close header is sent. The loop below reads until the listener closes the
  // stream.
  asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"), ec);
  std::string reply;
  char buf[512];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // Bytes are appended before the error check, so a final chunk that comes with end of stream is
    // kept.
    reply.append(buf, n);
    if (ec) break;
  }
  // The headers are dropped, leaving the body after the first blank line, so tests compare it with
  // the page constants.
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

class SignInTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    store_ = std::make_shared<MemoryCredentialStore>();
    AppData data;
    // The trailing slash appears in the logged "fetching native config from" line that the
    // round-trip test expects.
    data.config.http_base = service_.api_base() + "/";
    data.data_dir = dir_.str();
    Host host;
    // Each restart of delivery bumps restarts_. Tests use the count to tell whether a sign-in or
    // sign-out took effect.
    host.start_sync = [this](std::shared_ptr<AppState>, uint64_t) { ++restarts_; };
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), host, clock_);
    // The store is set after construction so tests can read it and make it fail.
    state_->credentials = store_;
    hooks_.view = test_view;
    hooks_.sync_taskbar = [this] { ++taskbar_syncs_; };
    hooks_.open_browser = [this](const std::string& url) { return browse(url); };
  }

  // What the test browser does with the authorization URL; the default approves as
  // user@example.com and comes back with the code and the state it was given.
  Status browse(const std::string& url) {
    auth_url_ = url;
    auto members = query_members(url);
    std::map<std::string, std::string> m;
    for (auto& [k, v] : members) m[k] = percent_decode(v);
    const std::string redirect = m["redirect_uri"];
    port_ = static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    // The service records the challenge, redirect, account and nonce it approved. It checks the
    // later exchange against these.
    devservice::AuthorizationSpec spec{m["code_challenge"], redirect, "user@example.com",
                                       m["nonce"]};
    // tamper_ can change what the service approves, so the service's own mismatch checks can be
    // triggered.
    if (tamper_) tamper_(spec);
    const std::string code = service_->authorize(spec);
    // wrong_state_ replaces the attempt's state with "other", which acts as a callback from some
    // other attempt.
    std::string target =
        "/callback?code=" + code + "&state=" + (wrong_state_ ? "other" : m["state"]);
    // This runs after the code was issued but before the callback, so an injected fault hits the
    // exchange and not the config fetch.
    if (before_callback_) before_callback_();
    // browse is called from inside google_signin, which must return here before it can wait on its
    // listener. So the callback GET runs on its own thread, and visited_ is set only after the
    // reply was read.
    browser_ = std::thread([this, target] {
      page_ = visit(port_, target);
      visited_ = true;
    });
    return ok_status();
  }

  void TearDown() override {
    // Joined here too, for tests that leave early without going through signin_view.
    if (browser_.joinable()) browser_.join();
  }

  std::optional<std::string> stored_session() { return keychain_get(*store_, kSessionEntry); }
  std::string config_text() {
    // If config.json does not exist, this returns empty text.
    std::ifstream in(dir_ / "config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t requests_to(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.method == method && r.path == path;
    return n;
  }
  const devservice::LoggedRequest* last_request(const std::string& path) {
    // The copy is kept in last_, so the pointer returned stays valid until the next call.
    last_ = service_->requests();
    for (auto it = last_.rbegin(); it != last_.rend(); ++it)
      if (it->path == path) return &*it;
    return nullptr;
  }
  nlohmann::json signin_view() {
    auto r = google_signin(state_, hooks_);
    // Joined before returning, so page_ and the service's request log include the callback. An
    // error comes back as a JSON string, and success as the parsed view object.
    if (browser_.joinable()) browser_.join();
    if (!r.ok()) return r.error();
    return nlohmann::json::parse(*r);
  }

  test::ScratchDir dir_{"signin"};
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<MemoryCredentialStore> store_;
  std::shared_ptr<AppState> state_;
  SignInHooks hooks_;
  std::atomic<int> restarts_{0};
  int taskbar_syncs_ = 0;
  std::string auth_url_;
  uint16_t port_ = 0;
  std::thread browser_;
  std::atomic<bool> visited_{false};
  std::string page_;
  bool wrong_state_ = false;
  std::function<void(devservice::AuthorizationSpec&)> tamper_;
  std::function<void()> before_callback_;
  std::vector<devservice::LoggedRequest> last_;
};

TEST_F(SignInTest, GoogleRoundTripSignsInAndKeepsSecretsOutOfTheLog) {
  test::LogCapture log;
  bool chain_ran_before_restart = false;
  // The chain records whether it ran before delivery was restarted. The check below needs that
  // order.
  hooks_.account_chain = [&](const std::shared_ptr<AppState>&) {
    chain_ran_before_restart = restarts_ == 0;
  };
  auto view = signin_view();
  ASSERT_TRUE(view.is_object()) << view;
  EXPECT_EQ(view["session_set"], true);
  EXPECT_EQ(view["account_email"], "user@example.com");
  EXPECT_EQ(page_, kSignedInPage);
  EXPECT_TRUE(chain_ran_before_restart);
  EXPECT_EQ(restarts_, 1);

  // The authorization URL: eight members in order, the port the listener got.
  auto members = query_members(auth_url_);
  std::vector<std::string> keys;
  for (auto& [k, v] : members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                            "state", "nonce", "code_challenge",
                                            "code_challenge_method"}));
  // With no override, the client id comes from the development service's native config.
  EXPECT_EQ(members[0].second, "vyr-dev-desktop.apps.googleusercontent.com");
  // The redirect carries the port the listener actually bound, percent-encoded.
  EXPECT_EQ(members[1].second, "http%3A%2F%2Flocalhost%3A" + std::to_string(port_) + "%2Fcallback");
  EXPECT_EQ(members[3].second, "openid%20email%20profile");
  // The state has the nonce length (22). The challenge has the length of an unpadded SHA-256
  // digest (43).
  EXPECT_EQ(members[4].second.size(), 22u);
  EXPECT_EQ(members[6].second.size(), 43u);

  // The exchange: four members in order, no credentials; the service checked the verifier
  // against the challenge it was told about.
  const auto* exchange = last_request("/v1/auth/oidc/google/native");
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->method, "POST");
  // The exchange sends no credentials, since no session exists yet.
  EXPECT_FALSE(exchange->header("Authorization").has_value());
  // ordered_json keeps the keys in the order they were sent, so the order check below means
  // something.
  auto body = nlohmann::ordered_json::parse(exchange->body);
  std::vector<std::string> body_keys;
  for (auto& [k, v] : body.items()) body_keys.push_back(k);
  EXPECT_EQ(body_keys, (std::vector<std::string>{"code", "nonce", "redirect_uri", "verifier"}));
  // The verifier hashes to the challenge that was in the URL, yet the verifier itself never
  // appeared there.
  EXPECT_EQ(pkce_challenge(body["verifier"].get<std::string>()), members[6].second);
  EXPECT_EQ(auth_url_.find(body["verifier"].get<std::string>()), std::string::npos);

  // Stored in the credential store, not in config.json.
  auto session = stored_session();
  ASSERT_TRUE(session.has_value());
  // The session prefix never reaches config.json when the store accepts the session.
  EXPECT_EQ(config_text().find("vyr_sess_"), std::string::npos);
  // peek_session returns the stored session as a JSON string literal.
  EXPECT_EQ(*peek_session(*state_), nlohmann::json(*session).dump());

  EXPECT_TRUE(
      log.has("INFO google sign-in: fetching native config from " + service_.api_base() + "/"));
  EXPECT_TRUE(log.has("INFO google sign-in: opening browser, callback http://localhost:" +
                      std::to_string(port_) + "/callback"));
  EXPECT_TRUE(log.has("INFO google sign-in: got callback, exchanging code"));
  // None of the one-time values, nor the session, appear anywhere in the captured log.
  for (const std::string& secret :
       {body["verifier"].get<std::string>(), body["code"].get<std::string>(),
        body["nonce"].get<std::string>(), members[4].second, *session})
    EXPECT_EQ(log.count(secret), 0u) << secret;
}

// A callback with another attempt's state is answered 400 and ends nothing; the user's cancel
// then ends the attempt, and the foreign code is never used.
TEST_F(SignInTest, ForeignStateIsRefusedAndTheUsersCancelEndsTheAttempt) {
  test::LogCapture log;
  wrong_state_ = true;
  // The user cancels only once the foreign callback has been answered. So the 400 page is seen
  // first, and the attempt is still waiting when the cancel arrives.
  hooks_.cancelled = [this] { return visited_.load(); };
  EXPECT_EQ(signin_view(), "sign-in canceled");
  EXPECT_EQ(page_, kBadRequestPage);
  EXPECT_EQ(requests_to("POST", "/v1/auth/oidc/google/native"), 0u);
  EXPECT_TRUE(log.has("ERROR google sign-in: callback: sign-in canceled"));
  // The failed attempt syncs the taskbar exactly once.
  EXPECT_EQ(taskbar_syncs_, 1);
  EXPECT_FALSE(stored_session().has_value());
  EXPECT_TRUE(state_->lock()->session.empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SignInTest, NativeConfigFailuresOpenNoListener) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  };
  // An empty or missing client id means the server is not configured. A non-200 status gives the
  // status text. Bad JSON or a null id gives a decoding error. A blank id is accepted, and the
  // flow goes on to open the browser.
  const Case cases[] = {
      {"empty object", 200, "{}", "native sign-in is not configured on this server"},
      {"empty client id", 200, R"({"desktop_client_id":""})",
       "native sign-in is not configured on this server"},
      {"not found", 404, R"({"error":"not_found"})", "native config HTTP 404 Not Found"},
      {"odd status", 599, "", "native config HTTP 599 <unknown status code>"},
      {"not JSON", 200, "<html>", "error decoding response body"},
      {"null client id", 200, R"({"desktop_client_id":null})", "error decoding response body"},
      {"blank client id is a client id", 200, R"({"desktop_client_id":" "})", nullptr},
  };
  bool opened = false;
  // Opening the browser always fails here, so a case that gets that far ends with this error.
  hooks_.open_browser = [&](const std::string&) {
    opened = true;
    return Status(err("could not open browser (exit code: 1)"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened = false;
    service_->inject_reply_fault(
        {.path_prefix = "/v1/auth/oidc/google/native", .status = c.status, .body = c.body});
    auto r = google_signin(state_, hooks_);
    ASSERT_FALSE(r.ok());
    // A null want means the config was accepted, so the browser error is expected.
    EXPECT_EQ(r.error(), c.want ? c.want : "could not open browser (exit code: 1)");
    EXPECT_EQ(opened, c.want == nullptr);
  }
  // Only the blank-id case reaches the browser, and only that failure syncs the taskbar.
  EXPECT_EQ(taskbar_syncs_, 1);  // only the browser failure
  // No failure here writes config.json.
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(SignInTest, ExchangeFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
    bool logged;
  };
  const Case cases[] = {
      {"error string", 400, R"({"error":"invalid_grant"})", "invalid_grant", true},
      {"html refusal", 400, "<html>bad</html>", "400", true},
      {"401 has no special words", 401, R"({"error":5})", "401", true},
      {"empty session", 200, R"({"session":""})", "server did not return a session", false},
      {"profile with null name", 200,
       R"({"session":"vyr_sess_0123456789abcdef","profile":{"display_name":null}})", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // The fault is injected only at callback time, so the config fetch and the authorization run
    // normally.
    before_callback_ = [&] {
      service_->inject_reply_fault(
          {.path_prefix = "/v1/auth/oidc/google/native", .status = c.status, .body = c.body});
    };
    auto view = signin_view();
    // A null profile name fails to parse, so every case, including the one with no expected text,
    // ends in an error string.
    ASSERT_TRUE(view.is_string()) << view;
    if (c.want) {
      EXPECT_EQ(view, c.want);
    }
    EXPECT_EQ(log.has("ERROR google sign-in: exchange: " + view.get<std::string>()), c.logged);
    EXPECT_FALSE(stored_session().has_value());
    EXPECT_EQ(restarts_, 0);
  }
  // The service's own checks: a verifier that does not match the approved challenge, a
  // different redirect URI.
  before_callback_ = nullptr;
  // The service approves some other challenge, so the real verifier no longer matches it.
  tamper_ = [](devservice::AuthorizationSpec& s) {
    s.challenge = pkce_challenge("someone else's verifier");
  };
  EXPECT_EQ(signin_view(), "pkce_mismatch");
  // The service approves some other redirect than the one the listener used.
  tamper_ = [](devservice::AuthorizationSpec& s) {
    s.redirect_uri = "http://localhost:1/callback";
  };
  EXPECT_EQ(signin_view(), "redirect_uri_mismatch");
}

TEST_F(SignInTest, BrowserThatNeverComesBackTimesOutInVirtualTime) {
  auto clock = std::make_shared<VirtualClock>(from_unix_millis(1735689600000), false);
  AppData data;
  data.config = state_->lock()->config;
  data.data_dir = dir_.str();
  // A fresh state with an empty Host and its own clock, keeping the config so it still reaches the
  // service.
  state_ = std::make_shared<AppState>(std::move(data), service_.client(), Host{}, clock);
  std::atomic<bool> opened{false};
  // This browser opens but never calls back, so only the timeout can end the attempt.
  hooks_.open_browser = [&](const std::string& url) {
    auth_url_ = url;
    opened = true;
    return ok_status();
  };
  test::LogCapture log;
  // google_signin blocks until it times out, so it runs on another thread while this one moves
  // virtual time.
  auto result = std::async(std::launch::async, [&] { return google_signin(state_, hooks_); });
  // Time moves only once the browser is open, so the listener's wait has started.
  ASSERT_TRUE(test::wait_until([&] { return opened.load(); }));
  // The wait may take its deadline a moment after the browser started: move time in steps
  // until it gives up, and check that it did not before 600 seconds.
  clock->advance(kSignInTimeout - std::chrono::seconds(1));
  auto done = [&] {
    // A short real-time wait lets the sign-in thread react to the clock before the future is
    // checked.
    return result.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  };
  EXPECT_FALSE(done());
  clock->advance(std::chrono::seconds(1));
  // If it is not done yet, a whole extra timeout is added, which covers a deadline taken slightly
  // after the browser opened.
  if (!done()) clock->advance(kSignInTimeout);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kSignInTimedOut);
  EXPECT_TRUE(
      log.has(std::string("ERROR google sign-in: callback: ") + std::string(kSignInTimedOut)));
}

TEST_F(SignInTest, MagicLinkRequestAndConsume) {
  // An address without '@' is refused locally, before any request is made.
  EXPECT_EQ(magic_link_request(*state_, "no-at-sign").error(), "invalid_email");
  EXPECT_EQ(requests_to("POST", "/v1/auth/magic-link"), 0u);
  ASSERT_OK(magic_link_request(*state_, "  ann@example.com \t"));
  const auto* req = last_request("/v1/auth/magic-link");
  ASSERT_NE(req, nullptr);
  // The address arrives trimmed, along with a fixed next path.
  EXPECT_EQ(req->body, R"({"email":"ann@example.com","next":"/inbox"})");
  EXPECT_EQ(req->header("Accept"), "application/json");
  EXPECT_FALSE(req->header("Authorization").has_value());
  auto links = service_->magic_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].email, "ann@example.com");

  // A link with a member that has no '=' is refused as bad_magic_link.
  EXPECT_EQ(
      magic_link_complete(state_, "https://x.example/inbox?x&ml=" + links[0].token, hooks_).error(),
      "bad_magic_link");
  // Blanks around a full pasted link are trimmed before the token is taken from it.
  auto view = magic_link_complete(state_, "  " + links[0].link + "  ", hooks_);
  ASSERT_OK(view);
  EXPECT_EQ(nlohmann::json::parse(*view)["account_email"], "ann@example.com");
  EXPECT_EQ(last_request("/v1/auth/magic-link/consume")->body,
            R"({"token":")" + links[0].token + "\"}");
  EXPECT_TRUE(stored_session().has_value());
  EXPECT_EQ(restarts_, 1);
  // Used once only: the service refuses it, nothing changes.
  const auto before = stored_session();
  // A second use of the same token is refused by the service, and the stored session stays as it
  // was.
  EXPECT_EQ(magic_link_complete(state_, links[0].token, hooks_).error(), "invalid_or_used_link");
  EXPECT_EQ(stored_session(), before);

  // A 429 reply with a non-JSON body falls back to the bare status number.
  service_->inject_reply_fault(
      {.path_prefix = "/v1/auth/magic-link", .status = 429, .body = "slow down"});
  EXPECT_EQ(magic_link_request(*state_, "ann@example.com").error(), "429");
}

TEST_F(SignInTest, PastedSessionNeedsItsShapeAndTheService) {
  auto who = service_.sign_in("pat@example.com");
  ASSERT_OK(who);
  // No prefix, a different prefix, and the right prefix but too short are each refused by shape
  // alone.
  for (const std::string& bad :
       {std::string("junk"), "vyr_dk_" + std::string(20, 'a'), std::string("vyr_sess_short")}) {
    EXPECT_EQ(sign_in_with_session(state_, bad, hooks_).error(),
              "that is not an vyr_sess_ session");
  }
  // None of the malformed sessions reached the service.
  EXPECT_EQ(requests_to("GET", "/v1/me"), 0u);
  // A session of the right shape that the service does not know is refused, and nothing is stored
  // or written.
  EXPECT_EQ(sign_in_with_session(state_, "vyr_sess_" + std::string(30, 'x'), hooks_).error(),
            "unauthorized");
  EXPECT_FALSE(stored_session().has_value());
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  state_->lock()->config.group_by_run = true;
  // Surrounding blanks, quotes and a "Bearer " prefix are removed before the session is used.
  auto view = sign_in_with_session(state_, " \"Bearer " + who->session + "\" ", hooks_);
  ASSERT_OK(view);
  auto v = nlohmann::json::parse(*view);
  EXPECT_EQ(v["account_email"], "pat@example.com");
  EXPECT_EQ(v["group_by_run"], true);  // untouched by a pasted session
  EXPECT_EQ(stored_session(), who->session);
  // The session is checked against /v1/me as a bearer token.
  EXPECT_EQ(last_request("/v1/me")->header("Authorization"), "Bearer " + who->session);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(SignInTest, SignOutDropsTheSessionAndRestartsDelivery) {
  auto who = service_.sign_in("out@example.com");
  ASSERT_OK(who);
  ASSERT_OK(sign_in_with_session(state_, who->session, hooks_));
  ASSERT_EQ(restarts_, 1);
  auto v = nlohmann::json::parse(google_signout(state_, hooks_));
  EXPECT_EQ(v["session_set"], false);
  EXPECT_EQ(v["account_email"], "");
  // Sign-out posts to /logout with the session as a bearer token and an empty body.
  const auto* logout = last_request("/logout");
  ASSERT_NE(logout, nullptr);
  EXPECT_EQ(logout->header("Authorization"), "Bearer " + who->session);
  EXPECT_TRUE(logout->body.empty());
  // Signing out restarts delivery, bringing the count to 2.
  EXPECT_EQ(restarts_, 2);
  EXPECT_FALSE(stored_session().has_value());
  EXPECT_EQ(config_text().find("vyr_sess_"), std::string::npos);
  EXPECT_EQ(peek_session(*state_).error(), "not signed in");
  // The service revoked it.
  EXPECT_EQ(sign_in_with_session(state_, who->session, hooks_).error(), "unauthorized");

  // Signed out already, or the service out of reach: no request or a failed one, same result.
  service_->clear_requests();
  // With no session there is no logout request, yet delivery still restarts (count 3).
  google_signout(state_, hooks_);
  EXPECT_EQ(requests_to("POST", "/logout"), 0u);
  // The session is put back in memory only, and the service is stopped, so this logout request
  // fails.
  state_->lock()->session = who->session;
  service_.stop();
  v = nlohmann::json::parse(google_signout(state_, hooks_));
  EXPECT_EQ(v["session_set"], false);
  // The failed logout still signs out and restarts, bringing the count to 4.
  EXPECT_EQ(restarts_, 4);
}

TEST_F(SignInTest, ApplyNativeLoginTable) {
  const std::string s1 = "vyr_sess_" + std::string(20, '1');
  struct Case {
    const char* name;
    NativeLogin login;
    const char* email;
    bool group_by_run, dnd;
  };
  const Case cases[] = {
      {"no profile empties the e-mail, keeps the flags",
       {s1, "", std::nullopt, std::nullopt},
       "",
       true,
       true},
      {"settings with group_by_run only",
       {s1, "", NativeProfile{"a", "e@x", "", ""}, NativeSettings{true, false}},
       "e@x",
       true,
       false},
      {"24 bytes without a known prefix pass the shape check",
       {std::string(24, 'z'), "", std::nullopt, NativeSettings{}},
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto g = state_->lock();
      g->account_email = "old@x";
      // Each case starts from an old e-mail and both flags set, so clearing or keeping them shows
      // up.
      g->config.group_by_run = g->config.dnd = true;
    }
    auto view = apply_native_login(state_, c.login, hooks_);
    ASSERT_OK(view);
    auto v = nlohmann::json::parse(*view);
    EXPECT_EQ(v["account_email"], c.email);
    EXPECT_EQ(v["group_by_run"], c.group_by_run);
    EXPECT_EQ(v["dnd"], c.dnd);
    EXPECT_EQ(stored_session(), c.login.session);
  }
  const int restarts = restarts_;
  // A session this short is refused, and delivery is not restarted.
  EXPECT_EQ(apply_native_login(state_, {"short", "", std::nullopt, std::nullopt}, hooks_).error(),
            "server did not return a session");
  EXPECT_EQ(restarts_, restarts);

  // A credential store that refuses the session: it is kept in config.json so it survives a
  // restart; once the store takes it again it leaves the file.
  store_->fail(MemoryCredentialStore::Op::kSet, platform::credential_unreachable("locked"));
  ASSERT_OK(apply_native_login(state_, {s1, "", std::nullopt, std::nullopt}, hooks_));
  EXPECT_NE(config_text().find(s1), std::string::npos);
  store_->heal();
  // Once the store accepts the session again, the copy in config.json is removed.
  ASSERT_OK(apply_native_login(state_, {s1, "", std::nullopt, std::nullopt}, hooks_));
  EXPECT_EQ(config_text().find(s1), std::string::npos);
}

}  // namespace
}  // namespace vyr::account
