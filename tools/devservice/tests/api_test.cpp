// The client-facing API: the three inbox reads, their access checks and the error shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "codec.h"
#include "fixture.h"

namespace vyr::devservice {
namespace {

using nlohmann::json;

// Uses ServiceTest unchanged; the name groups the client API tests.
class DevServiceApiTest : public ServiceTest {};

// Collects the id of each entry in order; at() throws if an entry has no id.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.at("id").get<std::string>());
  return ids;
}

// Runs once per shape: object wraps the list under "messages", while array sends it bare.
TEST_F(DevServiceApiTest, MessagesAreListedNewestFirstInBothShapes) {
  for (ListShape shape : {ListShape::kObject, ListShape::kArray}) {
    const std::string topic = public_topic(shape);
    std::vector<std::string> published;
    for (const char* title : {"one", "two", "three"}) {
      auto p = svc().publish({.topic_id = topic, .title = title, .body = title});
      ASSERT_OK(p);
      // Inserting at the front keeps published in newest-first order, which is the order the list
      // must have.
      published.insert(published.begin(), p->id);
    }
    auto r = get("/v1/topics/" + topic + "/messages");
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    const json body = json::parse(r->body);
    const json& list = shape == ListShape::kObject ? body.at("messages") : body;
    ASSERT_TRUE(list.is_array()) << r->body;
    EXPECT_EQ(ids_of(list), published);
  }
}

// The shape can change after creation, and an empty topic in array shape answers exactly [].
TEST_F(DevServiceApiTest, ListShapeCanBeSwitchedPerTopic) {
  const std::string topic = public_topic();
  ASSERT_OK(svc().set_list_shape(topic, ListShape::kArray));
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "[]");
}

// ordered_json keeps the wire order, so the whole key sequence of a default envelope is compared.
TEST_F(DevServiceApiTest, EnvelopeCarriesAllNamedFieldsInOrder) {
  const std::string topic = public_topic();
  ASSERT_OK(svc().publish({.topic_id = topic, .title = "t", .body = "hello"}));
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  const auto env = nlohmann::ordered_json::parse(r->body).at("messages").at(0);
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "id",         "topic_id", "topic_alias", "topic_label", "ts",        "title",
      "body_bytes", "sha256",   "tags",        "schema",      "body_type", "preview",
      "path",       "run_id",   "return_url",  "delivered",   "opens",     "unique_opens"};
  EXPECT_EQ(keys, expected);
  // body_bytes is the byte length, 5 for "hello", and body_type defaults to markdown.
  EXPECT_EQ(env["body_bytes"], 5);
  EXPECT_EQ(env["sha256"], sha256_hex("hello"));
  EXPECT_EQ(env["body_type"], "markdown");
}

TEST_F(DevServiceApiTest, BodyIsServedAsPublishedAndMatchesTheEnvelopeDigest) {
  const std::string topic = public_topic();
  // 13 bytes including a 0xff and a NUL; the explicit length keeps the NUL and the tail.
  const std::string bytes("{\"a\":1}\n\xff\x00tail", 13);
  auto p = svc().publish(
      {.topic_id = topic, .title = "bin", .body = bytes, .content_type = "application/json"});
  ASSERT_OK(p);
  auto r = get("/v1/messages/" + p->id + "/body");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bytes);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  // The digest stored at publish time matches the bytes actually served.
  EXPECT_EQ(json::parse(p->envelope_json).at("sha256"), sha256_hex(r->body));
}

TEST_F(DevServiceApiTest, BodyContentTypeCanBeLeftOutOrEmpty) {
  const std::string topic = public_topic();
  // send_content_type false leaves the header out entirely, while an empty content_type sends it
  // with an empty value.
  auto none = svc().publish({.topic_id = topic, .body = "x", .send_content_type = false});
  auto empty = svc().publish({.topic_id = topic, .body = "y", .content_type = ""});
  ASSERT_OK(none);
  ASSERT_OK(empty);
  auto r1 = get("/v1/messages/" + none->id + "/body");
  auto r2 = get("/v1/messages/" + empty->id + "/body");
  ASSERT_OK(r1);
  ASSERT_OK(r2);
  EXPECT_EQ(r1->header("Content-Type"), std::nullopt);
  EXPECT_EQ(r2->header("Content-Type"), "");
}

TEST_F(DevServiceApiTest, EncodedIdsAreDecodedAsOnePathSegment) {
  const std::string topic = public_topic();
  // The id holds a space, a slash and a percent sign, each of which is escaped in the URL below.
  ASSERT_OK(svc().publish({.topic_id = topic, .body = "odd", .fields_json = R"({"id":"a b/c%"})"}));
  auto r = get("/v1/messages/a%20b%2Fc%25/body");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "odd");
  const auto log = svc().requests();
  ASSERT_FALSE(log.empty());
  // The log keeps the raw target and the decoded path. The escaped slash stayed part of the id
  // segment instead of splitting it.
  EXPECT_EQ(log.back().target, "/v1/messages/a%20b%2Fc%25/body");
  EXPECT_EQ(log.back().path, "/v1/messages/a b/c%/body");
}

TEST_F(DevServiceApiTest, CommitLogIsRelayedAfterSince) {
  const std::string topic = public_topic();
  // Entries get seq 1 and 2 in append order, and seq comes first in each relayed entry.
  ASSERT_OK(svc().append_commit_entry(topic, R"({"welcome":"AAEC"})"));
  ASSERT_OK(svc().append_commit_entry(topic, R"({"commit":"AwQF","epoch":2})"));
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // since is exclusive: 1 returns only seq 2, a missing since acts as 0, and a value past the end
  // gives an empty list. Negative or non-numeric values get 400 with a fixed message.
  const Case cases[] = {
      {"?since=0", 200,
       R"({"commits":[{"seq":1,"welcome":"AAEC"},{"seq":2,"commit":"AwQF","epoch":2}]})"},
      {"", 200, R"({"commits":[{"seq":1,"welcome":"AAEC"},{"seq":2,"commit":"AwQF","epoch":2}]})"},
      {"?since=1", 200, R"({"commits":[{"seq":2,"commit":"AwQF","epoch":2}]})"},
      {"?since=9", 200, R"({"commits":[]})"},
      {"?since=-1", 400, R"({"error":"since must be a non-negative integer"})"},
      {"?since=x", 400, R"({"error":"since must be a non-negative integer"})"},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/topics/" + topic + "/commits" + c.query);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
  }
}

// Who may read what, for each of the three reads.
TEST_F(DevServiceApiTest, AccessChecksAnswer401And403And404) {
  // Two accounts with a live session each, plus a revoked session for the owner.
  auto owner = svc().create_account("owner@example.test");
  auto other = svc().create_account("other@example.test");
  ASSERT_OK(owner);
  ASSERT_OK(other);
  auto owner_session = svc().create_session(*owner);
  auto other_session = svc().create_session(*other);
  auto revoked = svc().create_session(*owner);
  ASSERT_OK(owner_session);
  ASSERT_OK(other_session);
  ASSERT_OK(revoked);
  ASSERT_OK(svc().revoke_session(*revoked));
  auto priv = svc().create_topic({.is_private = true, .owner_account = *owner});
  ASSERT_OK(priv);
  const std::string pub = public_topic();
  auto priv_msg = svc().publish({.topic_id = priv->id, .body = "secret"});
  auto pub_msg = svc().publish({.topic_id = pub, .body = "open"});
  ASSERT_OK(priv_msg);
  ASSERT_OK(pub_msg);

  struct Case {
    std::string what;
    std::string token;  // empty: no Authorization header
    int private_status;
    int public_status;
  };
  // Each token lists the status expected on the private topic's reads and on the public topic's
  // reads. A wrong topic token fails private reads only. A revoked or unknown session token is
  // rejected even on public reads.
  const Case cases[] = {
      {"no token", "", 401, 200},
      {"topic token", priv->token, 200, 200},
      {"wrong topic token", "vyr_sk_0000000000000000000000000000", 401, 200},
      {"owner session", *owner_session, 200, 200},
      {"session without access", *other_session, 403, 200},
      {"revoked session", *revoked, 401, 401},
      {"unknown session", "vyr_sess_00000000000000000000000000", 401, 401},
  };
  for (const auto& c : cases) {
    // An empty token sends no Authorization header.
    const testing::Headers h = c.token.empty() ? testing::Headers{} : bearer(c.token);
    // Three reads for the private topic and two for the public one; the commit log is read only on
    // the private topic.
    const std::pair<std::string, int> reads[] = {
        {"/v1/topics/" + priv->id + "/messages", c.private_status},
        {"/v1/messages/" + priv_msg->id + "/body", c.private_status},
        {"/v1/topics/" + priv->id + "/commits?since=0", c.private_status},
        {"/v1/topics/" + pub + "/messages", c.public_status},
        {"/v1/messages/" + pub_msg->id + "/body", c.public_status},
    };
    for (const auto& [target, status] : reads) {
      auto r = get(target, h);
      ASSERT_OK(r);
      EXPECT_EQ(r->status, status) << c.what << " " << target;
      // Every 401 carries the same body.
      if (status == 401) {
        EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
      }
    }
  }
}

TEST_F(DevServiceApiTest, UnknownThingsAnswerNotFound) {
  // A well-formed but unknown topic id, an unknown message, unknown routes, the root and an empty
  // topic segment all answer 404 with not_found.
  for (const std::string target :
       {"/v1/topics/t_000000000000000000000001/messages", "/v1/messages/nope/body",
        "/v1/topics/t_000000000000000000000001/commits?since=0", "/v1/nothing", "/",
        "/v1/topics//messages"}) {
    auto r = get(target);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, R"({"error":"not_found"})") << target;
  }
}

TEST_F(DevServiceApiTest, MalformedRequestsGetAClear4xx) {
  const std::string topic = public_topic();
  struct Case {
    std::string what;
    std::string raw;
    std::string status_line;
  };
  // raw_exchange sends raw bytes, so malformed syntax reaches the server as written.
  const Case cases[] = {
      {"bad escape",
       "GET /v1/topics/%zz/messages HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400"},
      {"wrong method",
       "DELETE /v1/topics/" + topic +
           "/messages HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"body over 16 MiB",
       "POST /v1/topics/" + topic + "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
           std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413"},
      {"bad content length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = testing::raw_exchange(api(), c.raw);
    ASSERT_OK(r);
    // Each answer must come within 5 s. The oversize case sends headers only, so its 413 must not
    // wait for a body.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.what;
    // The first 12 chars are the status line up to and including the code.
    EXPECT_EQ(r->substr(0, 12), c.status_line) << c.what << ": " << *r;
    EXPECT_NE(r->find("{\"error\":"), std::string::npos) << c.what;
  }
  // The service is still there.
  auto r = get("/v1/topics/" + topic + "/messages");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
}

// Header lookup on a logged request ignores case and gives nullopt for an absent name. The
// Authorization value is logged as sent.
TEST_F(DevServiceApiTest, RequestLogShowsWhatTheClientSent) {
  svc().clear_requests();
  const std::string topic = public_topic();
  auto r = get("/v1/topics/" + topic + "/messages", {{"User-Agent", "vyr-linux/0.2.3"},
                                                     {"Authorization", "Bearer abc"},
                                                     {"Accept", "application/json"}});
  ASSERT_OK(r);
  const auto log = svc().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].listener, "api");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("user-agent"), "vyr-linux/0.2.3");
  EXPECT_EQ(log[0].header("AUTHORIZATION"), "Bearer abc");
  EXPECT_EQ(log[0].header("X-Missing"), std::nullopt);
}

// wait_for_requests counts matching entries. With none it times out after 20 ms, and a request
// from another thread ends the second wait.
TEST_F(DevServiceApiTest, WaitForRequestsSeesRequestsFromOtherThreads) {
  const std::string topic = public_topic();
  const std::string path = "/v1/topics/" + topic + "/messages";
  auto is_list = [&](const LoggedRequest& r) { return r.path == path; };
  EXPECT_FALSE(svc().wait_for_requests(is_list, 1, std::chrono::milliseconds(20)));
  std::thread client([&] { (void)get(path); });
  EXPECT_TRUE(svc().wait_for_requests(is_list, 1, std::chrono::seconds(5)));
  client.join();
}

// The interim 100 Continue must come before the final 404, and the body is still read and logged.
TEST_F(DevServiceApiTest, ExpectContinueIsAnsweredBeforeTheBody) {
  svc().clear_requests();
  auto r = testing::raw_exchange(
      api(),
      "POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_OK(r);
  EXPECT_EQ(r->rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404", 0), 0u) << *r;
  const auto log = svc().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, "hello");
}

// Only 1024 of the declared bytes are sent. The request is logged with its path and headers but
// with an empty body.
TEST_F(DevServiceApiTest, OversizeRequestIsLoggedWithoutItsBody) {
  svc().clear_requests();
  auto r = testing::raw_exchange(
      api(), "POST /v1/big HTTP/1.1\r\nHost: localhost\r\nUser-Agent: big/1\r\nContent-Length: " +
                 std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n" + std::string(1024, 'x'));
  ASSERT_OK(r);
  EXPECT_EQ(r->substr(0, 12), "HTTP/1.1 413");
  const auto log = svc().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/big");
  EXPECT_EQ(log[0].header("User-Agent"), "big/1");
  EXPECT_EQ(log[0].body, "");
}

// Fifty threads run at once, odd ones reading the body and even ones the list, and every call must
// return 200.
TEST_F(DevServiceApiTest, FiftyConcurrentClients) {
  const std::string topic = public_topic();
  auto p = svc().publish({.topic_id = topic, .body = "shared"});
  ASSERT_OK(p);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      auto r = get(i % 2 ? "/v1/messages/" + p->id + "/body" : "/v1/topics/" + topic + "/messages");
      if (r.ok() && r->status == 200) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 50);
}

}  // namespace
}  // namespace vyr::devservice
