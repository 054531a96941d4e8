// TLS material and listeners: the chain verifies with the generated CA for every loopback
// name, fails without it, and the material is reused across starts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.h"

namespace vyr::devservice {
namespace {

// Reads the whole file as bytes; a missing file yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes its running service, svc() and public_topic() from ServiceTest.
class DevServiceTlsTest : public ServiceTest {};

TEST_F(DevServiceTlsTest, ChainVerifiesForEveryLoopbackName) {
  struct Case {
    std::string host, address;
  };
  // Each case connects to the address but checks the certificate against the host; "::1" takes the
  // IP-literal check in verify_host.
  const Case cases[] = {{"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    for (std::uint16_t port : {svc().ports().api, svc().ports().gateway}) {
      testing::Endpoint at{
          .port = port, .host = c.host, .address = c.address, .ca_file = svc().ca_cert_path()};
      auto r = testing::http_request(at, "GET", "/v1/nothing");
      ASSERT_OK(r);
      // Any HTTP status shows that the TLS handshake verified; either status is accepted because
      // both listeners are asked the same path.
      EXPECT_TRUE(r->status == 404 || r->status == 426) << c.host << " " << r->status;
    }
  }
}

TEST_F(DevServiceTlsTest, ChainFailsWithoutTheCaOrForAnotherName) {
  struct Case {
    std::string what, host, ca;
  };
  // Each case breaks one link of the check: no anchors at all, a name missing from the
  // certificate, and an address missing from it while still connecting to 127.0.0.1.
  const Case cases[] = {
      {"no trust anchors", "localhost", ""},
      {"name not in the certificate", "vyr.example", svc().ca_cert_path()},
      {"address not in the certificate", "127.0.0.2", svc().ca_cert_path()},
  };
  for (const auto& c : cases) {
    testing::Endpoint at{
        .port = svc().ports().api, .host = c.host, .address = "127.0.0.1", .ca_file = c.ca};
    auto r = testing::http_request(at, "GET", "/v1/nothing");
    ASSERT_FALSE(r.ok()) << c.what;
    // The error carries open_conn's "handshake" prefix, so the failure came from TLS and not from
    // connecting.
    EXPECT_NE(r.error().find("handshake"), std::string::npos) << c.what << ": " << r.error();
    auto ws = testing::WsClient::connect(
        {.port = svc().ports().gateway, .host = c.host, .address = "127.0.0.1", .ca_file = c.ca},
        "/?topic=" + public_topic());
    // The gateway refuses the same cases, so connect returns no client.
    EXPECT_FALSE(ws.client) << c.what;
  }
}

TEST(DevServiceTlsMaterial, IsMadeOnceAndReused) {
  const std::string dir = fresh_dir("TlsMaterialReuse");
  std::string ca, server;
  // The first start writes the material; the second must find it and leave both files
  // byte-identical.
  for (int round = 0; round < 2; ++round) {
    DevService svc({.data_dir = dir});
    ASSERT_OK(svc.start());
    EXPECT_EQ(svc.ca_cert_path(), dir + "/ca.pem");
    if (round == 0) {
      ca = read_file(dir + "/ca.pem");
      server = read_file(dir + "/server.pem");
      EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(dir + "/ca.pem"), ca);
      EXPECT_EQ(read_file(dir + "/server.pem"), server);
    }
  }
}

TEST(DevServiceTlsMaterial, BrokenFilesAreReportedOrRepaired) {
  const std::string dir = fresh_dir("TlsMaterialBroken");
  {
    DevService svc({.data_dir = dir});
    ASSERT_OK(svc.start());
  }
  const std::string ca = read_file(dir + "/ca.pem");
  // A broken server key is made again under the same CA.
  std::ofstream(dir + "/server-key.pem") << "garbage";
  {
    DevService svc({.data_dir = dir});
    ASSERT_OK(svc.start());
    // The server key is remade under the existing CA, which stays unchanged.
    EXPECT_EQ(read_file(dir + "/ca.pem"), ca);
    auto r = testing::http_request({.port = svc.ports().api, .ca_file = svc.ca_cert_path()}, "GET",
                                   "/v1/nothing");
    // The request succeeds, so the new server certificate chains to the old CA.
    ASSERT_OK(r);
  }
  // A broken CA is never replaced silently: a user may have trusted it.
  std::ofstream(dir + "/ca.pem") << "garbage";
  DevService svc({.data_dir = dir});
  // Start fails rather than making a new CA, and the error names ca.pem.
  auto started = svc.start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("ca.pem"), std::string::npos) << started.error();
}

TEST(DevServiceListeners, BusyPortIsReportedWithTheStep) {
  const std::string dir = fresh_dir("ListenersBusy");
  DevService first({.data_dir = dir});
  auto ports = first.start();
  ASSERT_OK(ports);
  // The second service asks for the port the first one already holds.
  DevService second({.data_dir = dir, .api_port = ports->api});
  auto r = second.start();
  ASSERT_FALSE(r.ok());
  // rfind at position 0 is a prefix test: the error must begin with the bind step and the port.
  EXPECT_EQ(r.error().rfind("bind 127.0.0.1:" + std::to_string(ports->api), 0), 0u) << r.error();
}

TEST(DevServiceListeners, StopAndStartAgain) {
  const std::string dir = fresh_dir("ListenersRestart");
  DevService svc({.data_dir = dir});
  ASSERT_OK(svc.start());
  // Created without persist, this topic must still exist after a stop and a start of the same
  // object.
  auto topic = svc.create_topic({});
  ASSERT_OK(topic);
  svc.stop();
  // A second stop on a stopped service is expected to do nothing.
  svc.stop();
  ASSERT_OK(svc.start());
  auto r = testing::http_request({.port = svc.ports().api, .ca_file = svc.ca_cert_path()}, "GET",
                                 "/v1/topics/" + topic->id + "/messages");
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
}

TEST(DevServiceListeners, PlainModeServesWithoutTls) {
  // With tls off, the bases use http and ws, and clients connect with their tls flag off too.
  DevService svc({.data_dir = fresh_dir("ListenersPlain"), .tls = false});
  ASSERT_OK(svc.start());
  EXPECT_EQ(svc.api_base().rfind("http://localhost:", 0), 0u);
  EXPECT_EQ(svc.gateway_base().rfind("ws://localhost:", 0), 0u);
  auto topic = svc.create_topic({});
  ASSERT_OK(topic);
  auto r = testing::http_request({.port = svc.ports().api, .tls = false}, "GET",
                                 "/v1/topics/" + topic->id + "/messages");
  ASSERT_OK(r);
  // A new topic lists no messages.
  EXPECT_EQ(r->body, R"({"messages":[]})");
  auto ws = testing::WsClient::connect({.port = svc.ports().gateway, .tls = false},
                                       "/?topic=" + topic->id);
  ASSERT_TRUE(ws.client) << ws.error;
  // Waiting for the gateway to register the connection before pushing, so the frame has a
  // receiver.
  ASSERT_TRUE(svc.wait_for_gateway_connections(topic->id, 1, std::chrono::seconds(5)));
  // push_frame sends the text straight to the topic's sockets, which the read below receives as it
  // was sent.
  ASSERT_OK(svc.push_frame(topic->id, "x", FrameKind::kText));
  auto f = ws.client->read();
  ASSERT_OK(f);
  EXPECT_EQ(f->bytes, "x");
}

}  // namespace
}  // namespace vyr::devservice
