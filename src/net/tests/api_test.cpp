/*
 * Tests the API helpers. It checks how an HTTP status and body become an error, and whether that
 * error may pass on a later try. It also covers how a session string is checked and how invalid
 * UTF-8 is repaired. Against a local TLS responder whose reply is chosen by request path, it
 * checks the shape of signed-in requests and the errors that real replies produce.
 */
#include "vyr/net/api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tls_responder.h"
#include "vyr/test/ok.h"

namespace vyr {
namespace {

using vyr::testing::CannedReply;
using vyr::testing::SeenRequest;
using vyr::testing::TlsResponder;

// A session of the accepted shape (the prefix plus 16 characters); RequireSession shows that a
// shorter one is refused.
const std::string kSession = "vyr_sess_" + std::string(16, 's');

TEST(ApiTest, ClassifyHttpError) {
  // may_pass: whether the same request may be answered otherwise later.
  struct Case {
    uint16_t status;
    std::string body, want;
    // Defaults to false, so a case that leaves it out expects an error that may not pass.
    bool may_pass = false;
  } cases[] = {
      {401, "", "unauthorized"},
      {403, "{\"error\":\"forbidden topic\"}", "unauthorized"},
      {501, "{\"error\":\"x\"}", "server too old"},
      {409, "{\"error\":\"already exists\"}", "already exists"},
      {409, "{\"error\":\"\"}", ""},
      {409, "{\"error\":5}", "409"},
      {500, "<html>oops</html>", "500", true},
      {503, "{\"error\":\"busy\"}", "busy", true},
      {599, "", "599", true},
      {404, "", "404"},
      {400, "[\"error\"]", "400"},
      {408, "", "408", true},
      {429, "{\"detail\":\"slow down\"}", "429", true},
      {99, "", "099"},
      {200, "", "200"},
  };
  // The table shows the rules. 401 and 403 read as unauthorized, and 501 as server too old,
  // whatever the body. Otherwise a string "error" field becomes the text, even an empty one (409
  // gives ""). A non-string or absent field leaves the status as three digits (99 gives "099").
  // may_pass holds for 408, 429, 500, 503 and 599, and not for 501 or the others.
  for (const Case& c : cases) {
    const ApiError e = classify_http_error(c.status, c.body);
    EXPECT_EQ(api_error_text(e), c.want) << c.status << " " << c.body;
    EXPECT_EQ(api_error_may_pass(e), c.may_pass) << c.status;
  }
  // Without a reply: only what the client says may pass.
  ApiError lost = ApiError::text("Connection refused");
  // A client-side error may pass only once no_reply is set.
  EXPECT_FALSE(api_error_may_pass(lost));
  lost.no_reply = true;
  EXPECT_TRUE(api_error_may_pass(lost));
  EXPECT_EQ(classify_http_error(401, "").kind, ApiError::Kind::kUnauthorized);
  EXPECT_EQ(classify_http_error(501, "").kind, ApiError::Kind::kServerTooOld);
}

TEST(ApiTest, RequireSession) {
  // Surrounding spaces, quotes and a "Bearer " prefix are stripped before the check.
  EXPECT_EQ(require_session("  'Bearer " + kSession + "' ").value(), kSession);
  // Empty, too short, a different prefix, or no prefix at all: each one is refused as
  // unauthorized.
  for (const std::string& bad : std::vector<std::string>{
           "", "vyr_sess_short", "vyr_dk_" + std::string(20, 'd'), std::string(30, 'x')}) {
    auto r = require_session(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(api_error_text(r.error()), "unauthorized");
  }
}

TEST(ApiTest, Utf8Lossy) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xe2\x82", "\uFFFD"},                  // truncated sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
      {"\xf0\x9f\x98"
       "x",
       "\uFFFD"
       "x"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
  };
  // A truncated sequence becomes one replacement character. An encoded surrogate and the overlong
  // C0 AF instead give one replacement per byte.
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want);
}

// Replies chosen by the request path: "/{status}/{kind}".
CannedReply scripted(const SeenRequest& r) {
  const std::string& t = r.target;
  if (t == "/v1/me") return {200, {}, "{\"email\":\"a@b\"}"};
  if (t == "/401/error") return {401, {}, "{\"error\":\"bad session\"}"};
  if (t == "/401/plain") return {401, {}, ""};
  if (t == "/403/error") return {403, {}, "{\"error\":\"no\"}"};
  if (t == "/501/plain") return {501, {}, "not implemented"};
  if (t == "/409/error") return {409, {}, "{\"error\":\"topic exists\"}"};
  if (t == "/409/plain") return {409, {}, ""};
  // An error text of 1 << 20 = 1048576 bytes, to check how long service text is shortened.
  if (t == "/500/long") return {500, {}, "{\"error\":\"" + std::string(1 << 20, 'e') + "\"}"};
  if (t == "/204") return {204, {}, ""};
  if (t == "/200/html") return {200, {}, "<html></html>"};
  if (t == "/200/badutf8")
    return {200,
            {},
            "{\"t\":\"a\xff"
            "b\"}"};
  // Echoes the request body, so a test can see exactly what was sent.
  if (t == "/200/echo") return {200, {}, r.body};
  // Any other path, such as "/nowhere", is answered with 404.
  return {404, {}, ""};
}

class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest() : server_(scripted) {
    net::HttpClientOptions o;
    // The responder's CA file is given to the client so that the responder's certificate verifies.
    o.extra_ca_file = server_.ca_file();
    client_ = net::HttpClient::create(o).value();
    // The base ends in a double slash; SignedInRequestShape expects base and path joined by
    // exactly one slash.
    http_base_ = server_.base_url() + "//";
  }
  ApiResult<nlohmann::json> call(const std::string& path, const std::string& session = kSession,
                                 const nlohmann::json* body = nullptr) {
    return api_request_json(*client_, http_base_, session, "GET", path, body);
  }

  TlsResponder server_;
  std::shared_ptr<net::HttpClient> client_;
  std::string http_base_;
};

TEST_F(ApiServerTest, StatusesBecomeTheRightErrors) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/401/error", "unauthorized"},
      {"/401/plain", "unauthorized"},
      {"/403/error", "unauthorized"},
      {"/501/plain", "server too old"},
      {"/409/error", "topic exists"},
      {"/409/plain", "409"},
      // A faulty service's text goes into log lines: its start only, with its length.
      {"/500/long", std::string(256, 'e') + "... (1048576 bytes)"},
      {"/204", "EOF while parsing a value at line 1 column 0"},
      {"/200/html", "expected value at line 1 column 1"},
      {"/nowhere", "404"},
  };
  // For "/500/long" the text keeps its first 256 characters and then the full byte count. "/204"
  // and "/200/html" fail while parsing JSON, and the parser's message becomes the text.
  for (const Case& c : cases) {
    auto r = call(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(api_error_text(r.error()), c.want) << c.path;
  }
}

TEST_F(ApiServerTest, SignedInRequestShape) {
  auto me = call("/v1/me", "Bearer " + kSession + "  ");
  ASSERT_OK(me);
  EXPECT_EQ(me.value()["email"], "a@b");
  SeenRequest seen = server_.requests().back();
  EXPECT_EQ(seen.target, "/v1/me") << "one slash between base and path";
  // The session was passed with trailing spaces; it is sent trimmed.
  EXPECT_EQ(*seen.header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(*seen.header("Accept"), "application/json");
  EXPECT_EQ(*seen.header("User-Agent"), "vyr-linux/0.2.3");
  // A request without a body sends no Content-Type.
  EXPECT_EQ(seen.header("Content-Type"), nullptr);

  nlohmann::json body = {{"b", 1}, {"a", "x"}};
  auto echo = api_request_json(*client_, http_base_, kSession, "POST", "/200/echo", &body);
  ASSERT_TRUE(echo.ok());
  seen = server_.requests().back();
  // The object prints with its keys sorted, as nlohmann::json orders object keys by default.
  EXPECT_EQ(seen.body, "{\"a\":\"x\",\"b\":1}");
  EXPECT_EQ(*seen.header("Content-Type"), "application/json");
}

TEST_F(ApiServerTest, ReplyWithInvalidUtf8StillParses) {
  auto r = call("/200/badutf8");
  ASSERT_OK(r);
  // The invalid byte becomes U+FFFD, so the reply still parses as JSON.
  EXPECT_EQ(r.value()["t"],
            "a\uFFFD"
            "b");
}

TEST_F(ApiServerTest, NoRequestWithoutASession) {
  auto r = call("/v1/me", "vyr_sess_short");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ApiError::unauthorized());
  // The session is refused before anything is sent, so the responder records no request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiServerTest, TransportFailureGivesTheClientText) {
  // A base where the test expects no server. The failure then comes from the transport, and the
  // client's own text is passed through as a message.
  http_base_ = "https://127.0.0.1:9";
  auto r = call("/v1/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ApiError::Kind::kMessage);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace vyr
