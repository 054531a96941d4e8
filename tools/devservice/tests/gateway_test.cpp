// The WebSocket gateway: upgrade checks, fan-out, raw frames, pings, refusals and drops.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"

namespace vyr::devservice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DevServiceGatewayTest : public ServiceTest {
 protected:
  // A refusal is recorded with its status and error, and a null client is returned, so callers
  // assert on the result. `extra_query` is appended after the topic and must start with "&".
  std::unique_ptr<testing::WsClient> open(const std::string& topic, const testing::Headers& h = {},
                                          const std::string& extra_query = "") {
    auto c = testing::WsClient::connect(gateway(), "/?topic=" + topic + extra_query, h);
    EXPECT_TRUE(c.client) << "refused " << c.refused_status << " " << c.error;
    return std::move(c.client);
  }
};

TEST_F(DevServiceGatewayTest, PublishFansOutToEveryConnectionOfTheTopic) {
  const std::string topic = public_topic();
  const std::string other = public_topic();
  auto a = open(topic);
  auto b = open(topic);
  auto elsewhere = open(other);
  ASSERT_TRUE(a && b && elsewhere);
  // The publish count below is checked against these numbers, so the test first waits until the
  // gateway reports each connection.
  ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 2, seconds(5)));
  ASSERT_TRUE(svc().wait_for_gateway_connections(other, 1, seconds(5)));

  auto p = svc().publish({.topic_id = topic, .title = "hi", .body = "b"});
  ASSERT_OK(p);
  // Only the two connections of `topic` are reached. The connection on `other` is not counted.
  EXPECT_EQ(p->connections, 2u);
  for (auto* c : {a.get(), b.get()}) {
    auto f = c->read();
    ASSERT_OK(f);
    EXPECT_FALSE(f->binary);
    // Each connection receives a text frame whose bytes equal the envelope the publish returned.
    EXPECT_EQ(f->bytes, p->envelope_json);
    EXPECT_EQ(nlohmann::json::parse(f->bytes).at("title"), "hi");
  }
  // Nothing arrives on the other topic's connection within 100 ms, so the read fails.
  auto none = elsewhere->read(milliseconds(100));
  EXPECT_FALSE(none.ok());
}

TEST_F(DevServiceGatewayTest, RawFramesArriveAsGiven) {
  const std::string topic = public_topic();
  auto c = open(topic);
  ASSERT_TRUE(c);
  ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 1, seconds(5)));
  struct Case {
    std::string bytes;
    FrameKind kind;
  };
  // Text that is not JSON, JSON with trailing text, and binary frames, including bytes that are
  // not valid UTF-8, all arrive byte for byte. The frame type is kept as well.
  const Case cases[] = {
      {"not json at all", FrameKind::kText},
      {R"({"id":"m1"} trailing)", FrameKind::kText},
      {R"({"id":"m2"})", FrameKind::kBinary},
      {std::string("\xff\xfe{\"id\":\"m3\"}"), FrameKind::kBinary},
  };
  for (const auto& k : cases) {
    auto n = svc().push_frame(topic, k.bytes, k.kind);
    ASSERT_OK(n);
    // The count is the number of connections reached: here, the single open one.
    EXPECT_EQ(*n, 1u);
    auto f = c->read();
    ASSERT_OK(f);
    EXPECT_EQ(f->bytes, k.bytes);
    EXPECT_EQ(f->binary, k.kind == FrameKind::kBinary);
  }
  // Pushing to a topic the gateway does not know fails instead of reaching nobody.
  EXPECT_FALSE(svc().push_frame("t_nothere", "x", FrameKind::kText).ok());
}

TEST_F(DevServiceGatewayTest, PingsAreAnswered) {
  const std::string topic = public_topic();
  auto c = open(topic);
  ASSERT_TRUE(c);
  ASSERT_OK(c->ping());
  ASSERT_OK(c->ping());
}

TEST_F(DevServiceGatewayTest, HandshakesAreCheckedAndRefusedWithRealStatuses) {
  auto account = svc().create_account("gw@example.test");
  ASSERT_OK(account);
  auto session = svc().create_session(*account);
  ASSERT_OK(session);
  auto priv = svc().create_topic({.is_private = true, .owner_account = *account});
  ASSERT_OK(priv);
  const std::string pub = public_topic();
  struct Case {
    std::string what;
    std::string target;
    testing::Headers headers;
    int refused;  // 0: accepted
  };
  // A private topic accepts its token in the query or as a bearer, or the owner's session. A wrong
  // token gets 401, an unknown topic 404 and a missing topic 400. A path before the query is
  // accepted.
  const Case cases[] = {
      {"public topic", "/?topic=" + pub, {}, 0},
      {"private without token", "/?topic=" + priv->id, {}, 401},
      {"private with query token", "/?topic=" + priv->id + "&token=" + priv->token, {}, 0},
      {"private with bearer", "/?topic=" + priv->id, bearer(priv->token), 0},
      {"private with owner session", "/?topic=" + priv->id, bearer(*session), 0},
      {"private with wrong token",
       "/?topic=" + priv->id + "&token=vyr_sk_0000000000000000",
       {},
       401},
      {"unknown topic", "/?topic=t_000000000000000000000009", {}, 404},
      {"no topic", "/", {}, 400},
      {"base with a path", "/ws/$default?topic=" + pub, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = testing::WsClient::connect(gateway(), c.target, c.headers);
    if (c.refused == 0) {
      EXPECT_TRUE(r.client) << c.what << ": " << r.refused_status << " " << r.error;
    } else {
      // Refused cases check only the status.
      EXPECT_EQ(r.refused_status, c.refused) << c.what << ": " << r.error;
    }
  }
}

TEST_F(DevServiceGatewayTest, InjectedRefusalsUseTheGivenStatusThenStop) {
  const std::string topic = public_topic();
  // Each status refuses exactly two handshakes, then a third connects normally.
  for (int status : {401, 403, 501, 503}) {
    svc().refuse_next_handshakes(2, status);
    for (int i = 0; i < 2; ++i) {
      auto r = testing::WsClient::connect(gateway(), "/?topic=" + topic);
      EXPECT_EQ(r.refused_status, status);
    }
    EXPECT_TRUE(open(topic));
  }
}

TEST_F(DevServiceGatewayTest, PlainRequestsToTheGatewayGet426) {
  // A plain GET without an upgrade gets 426 and a JSON error body.
  auto r = testing::http_request(gateway(), "GET", "/?topic=" + public_topic());
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 426);
  EXPECT_EQ(r->body, R"({"error":"upgrade_required"})");
}

TEST_F(DevServiceGatewayTest, HandshakesAreLogged) {
  // The log must end up holding only the handshake, so it is emptied first.
  svc().clear_requests();
  const std::string topic = public_topic();
  auto c = open(topic, {{"User-Agent", "vyr-linux/0.2.3"}}, "&token=abc%2Bdef");
  ASSERT_TRUE(c);
  const auto log = svc().requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].listener, "gateway");
  // The target is logged as sent, with its percent-encoding kept.
  EXPECT_EQ(log[0].target, "/?topic=" + topic + "&token=abc%2Bdef");
  EXPECT_EQ(log[0].header("User-Agent"), "vyr-linux/0.2.3");
}

TEST_F(DevServiceGatewayTest, DroppedConnectionsEndAndClientsCanReconnect) {
  // Both a forced drop and a graceful one end the client's connection with a "closed" error.
  for (bool graceful : {false, true}) {
    const std::string topic = public_topic();
    auto a = open(topic);
    ASSERT_TRUE(a);
    ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 1, seconds(5)));
    // The drop takes no topic argument, so only at least one dropped connection is required.
    EXPECT_GE(svc().drop_gateway_connections(graceful), 1u);
    EXPECT_EQ(svc().gateway_connections(topic), 0u);
    auto f = a->read(seconds(5));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().rfind("closed", 0), 0u) << f.error();
    auto b = open(topic);
    ASSERT_TRUE(b);
    EXPECT_TRUE(svc().wait_for_gateway_connections(topic, 1, seconds(5)));
  }
}

// A silenced connection is a peer gone without a word: open, but deaf and mute.
TEST_F(DevServiceGatewayTest, SilencedConnectionsStayOpenButNeverAnswer) {
  const std::string topic = public_topic();
  auto a = open(topic);
  ASSERT_TRUE(a);
  ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 1, seconds(5)));
  // The silenced connection no longer counts as a gateway connection, but its socket stays open.
  EXPECT_EQ(svc().silence_gateway_connections(), 1u);
  EXPECT_EQ(svc().gateway_connections(topic), 0u);
  // The ping times out rather than failing as closed.
  const Status ping = a->ping(milliseconds(300));
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error(), "pong: timeout");
  auto quiet = a->read(milliseconds(100));
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), "timeout");  // not closed

  // New connections are served as usual; the silenced one gets nothing.
  auto b = open(topic);
  ASSERT_TRUE(b);
  ASSERT_TRUE(svc().wait_for_gateway_connections(topic, 1, seconds(5)));
  auto p = svc().publish({.topic_id = topic, .title = "after", .body = "b"});
  ASSERT_OK(p);
  // The publish reaches only `b`.
  EXPECT_EQ(p->connections, 1u);
  ASSERT_OK(b->read());
  EXPECT_EQ(a->read(milliseconds(100)).error(), "timeout");

  // Clearing the faults cuts it.
  svc().clear_faults();
  // Within five seconds the silenced connection reads as closed.
  auto cut = a->read(seconds(5));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("closed", 0), 0u) << cut.error();
  // `b` is untouched by the clearing and still answers pings.
  ASSERT_OK(b->ping());
}

TEST_F(DevServiceGatewayTest, FiftyConcurrentConnections) {
  std::vector<std::string> topics;
  for (int i = 0; i < 5; ++i) topics.push_back(public_topic());
  // Sized up front, so each thread writes only its own slot and the vector is never reallocated
  // while threads run.
  std::vector<std::unique_ptr<testing::WsClient>> clients(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      // Client `i` joins topic `i % 5`, so each of the five topics gets ten clients.
      clients[i] = testing::WsClient::connect(gateway(), "/?topic=" + topics[i % 5]).client;
    });
  }
  for (auto& t : threads) t.join();
  // Publishing waits until all ten connections of each topic are registered.
  for (const auto& t : topics) ASSERT_TRUE(svc().wait_for_gateway_connections(t, 10, seconds(5)));
  for (const auto& t : topics) ASSERT_OK(svc().publish({.topic_id = t, .title = t}));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(clients[i]);
    auto f = clients[i]->read();
    ASSERT_OK(f);
    // Each client gets exactly the publish of its own topic, whose title is the topic id.
    EXPECT_EQ(nlohmann::json::parse(f->bytes).at("title"), topics[i % 5]);
  }
}

}  // namespace
}  // namespace vyr::devservice
