// The admin API over HTTP, and the envelope options of publishing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "codec.h"
#include "fixture.h"

namespace vyr::devservice {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Adds a JSON helper for the admin listener on top of the shared service fixture.
class DevServiceAdminTest : public ServiceTest {
 protected:
  // Sends body as JSON and returns the parsed reply. A status other than want becomes an error
  // holding the status and body, and a transport error is passed through.
  Result<json> admin(const std::string& method, const std::string& path,
                     const json& body = json::object(), int want = 200) {
    auto r = testing::http_request(api(), method, path, {{"Content-Type", "application/json"}},
                                   body.dump());
    if (!r) return std::move(r).take_error();
    if (r->status != want) return err(std::to_string(r->status) + " " + r->body);
    return json::parse(r->body);
  }
};

// Builds a full scene through the admin API only, then reads it as a client would with the session
// and topic tokens. Finally it checks that revoking the session locks it out.
TEST_F(DevServiceAdminTest, SceneCanBeSetOverHttp) {
  auto acc = admin("POST", "/admin/accounts", {{"email", "a@example.test"}});
  ASSERT_OK(acc);
  auto sess = admin("POST", "/admin/sessions", {{"account_id", (*acc)["account_id"]}});
  ASSERT_OK(sess);
  // rfind with position 0 is a starts-with test on the session token prefix.
  EXPECT_EQ((*sess)["token"].get<std::string>().rfind("vyr_sess_", 0), 0u);
  auto topic =
      admin("POST", "/admin/topics",
            {{"private", true}, {"owner_account", (*acc)["account_id"]}, {"list_shape", "array"}});
  ASSERT_OK(topic);
  const std::string id = (*topic)["topic_id"];
  EXPECT_TRUE(is_topic_id(id)) << id;
  // The body is sent in base64, and a null content_type asks for a body served with no
  // Content-Type header, which is checked further down.
  auto pub = admin(
      "POST", "/admin/topics/" + id + "/publish",
      {{"title", "T"}, {"body_base64", base64_encode("\x01\x02")}, {"content_type", nullptr}});
  ASSERT_OK(pub);
  // The envelope digest covers the decoded bytes, not the base64 text.
  EXPECT_EQ((*pub)["envelope"]["sha256"], sha256_hex("\x01\x02"));
  // Commit log and key package entries take opaque base64 strings; only success is asserted.
  ASSERT_OK(admin("POST", "/admin/topics/" + id + "/commits", {{"commit", "AAAA"}}));
  ASSERT_OK(admin("POST", "/admin/topics/" + id + "/key-packages", {{"key_package", "AAAA"}}));

  // The topic was made with list_shape array, so the reply is a bare JSON array indexed at 0.
  auto list = get("/v1/topics/" + id + "/messages", bearer((*sess)["token"]));
  ASSERT_OK(list);
  EXPECT_EQ(json::parse(list->body).at(0).at("id"), (*pub)["id"]);
  // The topic's own token also opens a private body.
  auto body =
      get("/v1/messages/" + (*pub)["id"].get<std::string>() + "/body", bearer((*topic)["token"]));
  ASSERT_OK(body);
  EXPECT_EQ(body->body, "\x01\x02");
  EXPECT_EQ(body->header("Content-Type"), std::nullopt);

  ASSERT_OK(admin("POST", "/admin/sessions/revoke", {{"token", (*sess)["token"]}}));
  auto after = get("/v1/topics/" + id + "/messages", bearer((*sess)["token"]));
  ASSERT_OK(after);
  // After revocation the same token gets 401, while the HTTP call itself still succeeds.
  EXPECT_EQ(after->status, 401);
}

// fields_json values replace the generated ones verbatim, even a null title and a digest that does
// not match the body. omit drops named fields, and unknown keys are appended.
TEST_F(DevServiceAdminTest, PublishOverridesFieldsAddsExtrasAndOmits) {
  const std::string topic = public_topic();
  auto p = svc().publish({.topic_id = topic,
                          .title = "orig",
                          .body = "b",
                          .fields_json = R"({"zeta":1,"title":null,"ts":"2020-01-01T00:00:00Z",
                                             "sha256":"00","crypto":{"mode":"e2e_mls","epoch":3}})",
                          .omit = {"preview"}});
  ASSERT_OK(p);
  // ordered_json keeps the key order, so the position of the extras can be checked.
  const auto env = ordered_json::parse(p->envelope_json);
  EXPECT_TRUE(env["title"].is_null());
  EXPECT_EQ(env["ts"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(env["sha256"], "00");
  EXPECT_FALSE(env.contains("preview"));
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  // Extras come after the named fields, in the order given.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "zeta");
  EXPECT_EQ(keys.back(), "crypto");
}

// Burst titles are numbered from 1 in publish order, so the newest-first list reads 3, 2, 1.
TEST_F(DevServiceAdminTest, BurstPublishesInOrder) {
  const std::string topic = public_topic();
  auto r = admin("POST", "/admin/topics/" + topic + "/burst", {{"count", 3}, {"title", "Load"}});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["published"], 3);
  auto list = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(list);
  const json listed = json::parse(list->body);
  std::vector<std::string> titles;
  for (const auto& m : listed["messages"]) titles.push_back(m["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Load 3", "Load 2", "Load 1"}));  // newest first
}

// Omitting id makes publish return an empty id, and the listed envelope has no id key at all.
TEST_F(DevServiceAdminTest, EnvelopeWithoutIdIsListedButHasNoBody) {
  const std::string topic = public_topic();
  auto p = svc().publish({.topic_id = topic, .body = "b", .omit = {"id"}});
  ASSERT_OK(p);
  EXPECT_EQ(p->id, "");
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  EXPECT_FALSE(json::parse(r->body)["messages"][0].contains("id"));
}

TEST_F(DevServiceAdminTest, BadAdminInputIsAClear400) {
  const std::string topic = public_topic();
  struct Case {
    std::string path;
    std::string body;
  };
  // Each case is a different kind of bad input. They cover unparsable JSON, a wrong top-level
  // type, wrong field types, an unknown list shape, an unknown account and bad base64. The rest
  // are an unknown topic, a missing, oversized or string count, and a fault status of 42. Every
  // one must answer 400 with an error key.
  const Case cases[] = {
      {"/admin/topics", "{not json"},
      {"/admin/topics", "[1]"},
      {"/admin/topics", R"({"private":"yes"})"},
      {"/admin/topics", R"({"list_shape":"tree"})"},
      {"/admin/sessions", R"({"account_id":"acc_none"})"},
      {"/admin/topics/" + topic + "/publish", R"({"fields":[1]})"},
      {"/admin/topics/" + topic + "/publish", R"({"body_base64":"***"})"},
      {"/admin/topics/t_nope/publish", R"({})"},
      {"/admin/topics/" + topic + "/commits", R"("entry")"},
      {"/admin/topics/" + topic + "/burst", R"({})"},
      {"/admin/topics/" + topic + "/burst", R"({"count":100001})"},
      {"/admin/topics/" + topic + "/burst", R"({"count":"3"})"},
      {"/admin/topics/t_nope/burst", R"({"count":1})"},
      {"/admin/faults/refuse-handshakes", R"({"status":42})"},
  };
  for (const auto& c : cases) {
    auto r = testing::http_request(api(), "POST", c.path, {}, c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
    EXPECT_TRUE(json::parse(r->body).contains("error")) << r->body;
  }
}

TEST_F(DevServiceAdminTest, FaultsAndLogOverHttp) {
  const std::string topic = public_topic();
  ASSERT_OK(admin("DELETE", "/admin/requests"));
  ASSERT_OK(admin("POST", "/admin/faults/replies",
                  {{"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}}));
  // Faults apply to client requests: the canned 500 reply with its HTML body comes back exactly.
  auto r = get("/v1/topics/" + topic + "/messages", {{"User-Agent", "ua/1"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "<html>oops</html>");
  auto log = admin("GET", "/admin/requests");
  ASSERT_OK(log);
  // Admin requests are not logged; the client's are, with their headers.
  ASSERT_EQ((*log)["requests"].size(), 1u) << log->dump();
  const auto& entry = (*log)["requests"][0];
  EXPECT_EQ(entry["path"], "/v1/topics/" + topic + "/messages");
  bool saw_ua = false;
  // Logged headers are stored as [name, value] pairs.
  for (const auto& h : entry["headers"]) saw_ua |= h[0] == "User-Agent" && h[1] == "ua/1";
  EXPECT_TRUE(saw_ua) << entry.dump();

  // A count of 1 refuses only the next handshake, so the connect after it succeeds.
  ASSERT_OK(admin("POST", "/admin/faults/refuse-handshakes", {{"count", 1}, {"status", 501}}));
  EXPECT_EQ(testing::WsClient::connect(gateway(), "/?topic=" + topic).refused_status, 501);

  auto ws = testing::WsClient::connect(gateway(), "/?topic=" + topic).client;
  ASSERT_TRUE(ws);
  // Waits until the service has registered the socket, so silencing has one connection to act on
  // and reports 1.
  ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 1, std::chrono::seconds(5)));
  auto silenced = admin("POST", "/admin/faults/silence-connections", json::object());
  ASSERT_OK(silenced);
  EXPECT_EQ((*silenced)["silenced"], 1);
  // A silenced connection gets no pong within 200 ms.
  EXPECT_FALSE(ws->ping(std::chrono::milliseconds(200)).ok());
  ASSERT_OK(admin("DELETE", "/admin/faults"));
  // Clearing all faults closes the silenced socket, so the read fails with an error starting with
  // "closed".
  EXPECT_EQ(ws->read(std::chrono::seconds(5)).error().rfind("closed", 0), 0u);
}

// Admin requests that carry an Origin header or a Host other than loopback are refused with 403.
// Loopback hosts, with or without a port, pass.
TEST_F(DevServiceAdminTest, BrowsersAndForeignHostsAreKeptOut) {
  struct Case {
    testing::Headers headers;
    int status;
    std::string path = "/admin/accounts";
  };
  // The escaped spelling of the admin path is refused the same way, and a host that only begins
  // with localhost still counts as foreign.
  const Case cases[] = {
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "https://evil.example"}}, 403, "/%61dmin/accounts"},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "evil.example:47811"}}, 403},
      {{{"Host", "localhost.evil.example"}}, 403},
      {{{"Host", "[::1]:47811"}}, 200},
      {{{"Host", "127.0.0.1"}}, 200},
  };
  for (const auto& c : cases) {
    testing::Headers h = c.headers;
    auto r = testing::http_request(api(), "POST", c.path, h, "{}");
    ASSERT_OK(r);
    // Each case sets exactly one header, so only the first is printed.
    EXPECT_EQ(r->status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
  }
}

// The first service lives in the inner block, so it is destroyed before a second one opens the
// same data directory.
TEST(DevServicePersistence, StateSurvivesARestart) {
  const std::string dir = fresh_dir("PersistenceRestart");
  std::string topic, id, session;
  {
    DevService svc({.data_dir = dir, .persist = true});
    ASSERT_OK(svc.start());
    auto acc = svc.create_account("p@example.test");
    ASSERT_OK(acc);
    auto s = svc.create_session(*acc);
    ASSERT_OK(s);
    session = *s;
    auto t = svc.create_topic({.is_private = true, .owner_account = *acc});
    ASSERT_OK(t);
    topic = t->id;
    // The body holds a NUL and a 0xff byte; the explicit length 2 keeps the NUL.
    auto p = svc.publish({.topic_id = topic, .body = std::string("\0\xff", 2)});
    ASSERT_OK(p);
    id = p->id;
    ASSERT_OK(svc.append_commit_entry(topic, R"({"welcome":"AA=="})"));
  }
  // Tokens and keys are in there: owner-only.
  namespace fs = std::filesystem;
  // The data directory must be 0700 and state.json 0600.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  DevService svc({.data_dir = dir, .persist = true});
  ASSERT_OK(svc.start());
  // The restarted service is reached through its own port and CA path, and the old session token
  // must still work.
  const testing::Endpoint at{.port = svc.ports().api, .ca_file = svc.ca_cert_path()};
  auto body = testing::http_request(at, "GET", "/v1/messages/" + id + "/body", bearer(session));
  ASSERT_OK(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, std::string("\0\xff", 2));
  auto commits =
      testing::http_request(at, "GET", "/v1/topics/" + topic + "/commits?since=0", bearer(session));
  ASSERT_OK(commits);
  // The commit entry comes back with seq 1 and its stored fields.
  EXPECT_EQ(commits->body, R"({"commits":[{"seq":1,"welcome":"AA=="}]})");
}

TEST(DevServicePersistence, UnreadableStateFileStopsTheStart) {
  const std::string dir = fresh_dir("PersistenceBroken");
  std::filesystem::create_directories(dir);
  // The file is valid JSON but has the wrong type for accounts. The start must fail and name the
  // file instead of starting empty.
  std::ofstream(dir + "/state.json") << "{\"accounts\": 7}";
  DevService svc({.data_dir = dir, .persist = true});
  auto r = svc.start();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("state.json"), std::string::npos) << r.error();
}

TEST(DevServiceCodec, Base64AndPercentDecoding) {
  // Covers empty input and two, one or no padding chars. It rejects a length that is not a
  // multiple of 4, three padding chars, padding before the end and a char outside the alphabet.
  const std::pair<std::string, std::optional<std::string>> b64[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"Y*Q=", std::nullopt},
  };
  for (const auto& [in, out] : b64) EXPECT_EQ(base64_decode(in), out) << in;
  // These cases use the default mode, where '+' stays literal; truncated and non-hex escapes fail.
  const std::pair<std::string, std::optional<std::string>> pct[] = {
      {"a%20b", "a b"},    {"%2F", "/"},         {"a+b", "a+b"},
      {"%", std::nullopt}, {"%2", std::nullopt}, {"%zz", std::nullopt},
  };
  for (const auto& [in, out] : pct) EXPECT_EQ(percent_decode(in), out) << in;
  // In form mode the same input turns '+' into a space.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
}

}  // namespace
}  // namespace vyr::devservice
