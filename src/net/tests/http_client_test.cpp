#include "vyr/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <map>

#include "tls_responder.h"
#include "vyr/test/base.h"
#include "vyr/test/ok.h"

namespace vyr::net {
namespace {

using vyr::testing::CannedReply;
using vyr::testing::SeenRequest;
using vyr::testing::TlsResponder;

std::shared_ptr<HttpClient> client_for(const TlsResponder& server, HttpClientOptions o = {}) {
  o.extra_ca_file = server.ca_file();
  auto c = HttpClient::create(std::move(o));
  EXPECT_OK(c);
  return c.ok() ? c.value() : nullptr;
}

CannedReply echo_ok(const SeenRequest&) { return {200, {{"X-Reply", "yes"}}, "hello"}; }

TEST(HttpClientTest, SendsExactlyTheListedHeadersAndReusesTheConnection) {
  TlsResponder server(echo_ok);
  auto client = client_for(server);
  for (int i = 0; i < 3; ++i) {
    auto r = client->send({"GET", server.base_url() + "/a", {}, std::nullopt});
    ASSERT_OK(r);
    EXPECT_EQ(r.value().status, 200);
    EXPECT_EQ(r.value().body, "hello");
    ASSERT_NE(r.value().header("x-reply"), nullptr);
  }
  auto post = client->send({"POST", server.base_url() + "/b", {{"X-Vyr-Title", "T"}}, "raw"});
  ASSERT_OK(post);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(*seen[0].header("User-Agent"), "vyr-linux/0.2.3");
  EXPECT_EQ(seen[0].header("Accept"), nullptr) << "libcurl's default Accept is removed";
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "raw");
  EXPECT_EQ(seen[3].header("Content-Type"), nullptr) << "no form type is invented";
  EXPECT_EQ(seen[3].header("Expect"), nullptr);
  EXPECT_EQ(*seen[3].header("X-Vyr-Title"), "T");
  EXPECT_EQ(server.connections(), 1) << "one TLS connection serves every request";
}

TEST(HttpClientTest, ManyThreadsShareOneClient) {
  TlsResponder server(echo_ok);
  auto client = client_for(server);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = client->send({"GET", server.base_url() + "/p", {}, std::nullopt});
        if (r.ok() && r.value().body == "hello") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_LE(server.connections(), 8) << "idle connections are reused";
}

TEST(HttpClientTest, MethodsAndBodies) {
  TlsResponder server(echo_ok);
  auto client = client_for(server);
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" = no Content-Length
  } cases[] = {
      {"GET", std::nullopt, ""},   {"DELETE", std::nullopt, ""}, {"PUT", "{}", "2"},
      {"PATCH", "{\"a\":1}", "7"}, {"POST", std::nullopt, "0"},  {"DELETE", "x", "1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client->send({c.method, server.base_url() + "/m", {}, c.body}).ok()) << c.method;
    SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    const std::string* len = seen.header("Content-Length");
    EXPECT_EQ(len ? *len : "", c.want_length) << c.method;
  }
}

TEST(HttpClientTest, HeadersWithLineBreaksFailBeforeSending) {
  TlsResponder server(echo_ok);
  auto client = client_for(server);
  for (const HttpHeader& h : std::vector<HttpHeader>{{"X-A", "a\r\nInjected: 1"},
                                                     {"X-A", "a\nb"},
                                                     {"X-A", std::string("a\0b", 3)},
                                                     {"X-A\r\nB", "v"},
                                                     {"Bad Name", "v"},
                                                     {"", "v"}}) {
    auto r = client->send({"GET", server.base_url() + "/", {h}, std::nullopt});
    EXPECT_FALSE(r.ok()) << h.name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClientTest, TrustComesOnlyFromTheConfiguredFiles) {
  TlsResponder server(echo_ok);
  auto untrusting = HttpClient::create({});
  ASSERT_OK(untrusting);
  auto r = untrusting.value()->send({"GET", server.base_url() + "/", {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  HttpClientOptions missing;
  missing.extra_ca_file = "/nonexistent/ca.pem";
  auto bad = HttpClient::create(missing);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "could not read CA file /nonexistent/ca.pem");
}

// The CA files are read once into one store that every connection shares: an extra file without a
// certificate is refused when the client is made, and the shared store serves connections made
// at once from many threads.
TEST(HttpClientTest, TheCaFilesAreReadOnceAndSharedByEveryConnection) {
  vyr::test::ScratchDir dir("ca-files");
  struct Case {
    const char* name;
    const char* text;
  };
  const Case unusable[] = {
      {"empty.pem", ""},
      {"words.pem", "not a certificate\n"},
      {"broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const Case& c : unusable) {
    {
      std::ofstream out(dir / c.name);
      out << c.text;
    }
    HttpClientOptions o;
    o.system_ca_file = "";
    o.extra_ca_file = (dir / c.name).string();
    auto made = HttpClient::create(o);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error(),
              "CA file " + o.extra_ca_file + " holds no certificate that could be read");
  }

  TlsResponder server(echo_ok);
  // A system bundle without certificates still lets the extra file trust the server.
  HttpClientOptions empty_system;
  empty_system.system_ca_file = (dir / unusable[0].name).string();
  auto trusting = client_for(server, empty_system);
  ASSERT_TRUE(trusting);
  EXPECT_OK(trusting->send({"GET", server.base_url() + "/", {}, std::nullopt}));

  auto client = client_for(server);
  ASSERT_TRUE(client);
  constexpr int kThreads = 12;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = client->send({"GET", server.base_url() + "/", {}, std::nullopt});
      if (r.ok() && r->status == 200 && r->body == "hello") ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads);
}

TEST(HttpClientTest, RedirectsAreFollowedUpToTen) {
  TlsResponder server([](const SeenRequest& r) -> CannedReply {
    int n = std::stoi(r.target.substr(1));
    if (n == 0) return {200, {}, "done"};
    return {302, {{"Location", "/" + std::to_string(n - 1)}}, ""};
  });
  auto client = client_for(server);
  auto ten = client->send({"GET", server.base_url() + "/10", {}, std::nullopt});
  ASSERT_OK(ten);
  EXPECT_EQ(ten.value().body, "done");
  auto eleven = client->send({"GET", server.base_url() + "/11", {}, std::nullopt});
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

// A redirect that leaves https fails the request, whatever the scheme it names; the plain
// address is never asked.
TEST(HttpClientTest, RedirectsNeverLeaveHttps) {
  for (const char* location :
       {"http://127.0.0.1:1/plain", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(location);
    TlsResponder server([&](const SeenRequest&) -> CannedReply {
      return {302, {{"Location", location}}, ""};
    });
    auto client = client_for(server);
    HttpClient::Failure why = HttpClient::Failure::kNoReply;
    auto r = client->send({"GET", server.base_url() + "/start", {}, std::nullopt}, &why);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "redirect refused: only https redirects are followed");
    EXPECT_EQ(why, HttpClient::Failure::kRefused);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClientTest, ProxyVariablesAreHonoured) {
  TlsResponder server(echo_ok);
  // A proxy nobody listens on: requests fail unless NO_PROXY exempts the host.
  HttpClientOptions via_dead_proxy;
  via_dead_proxy.https_proxy = "http://127.0.0.1:9";
  auto blocked =
      client_for(server, via_dead_proxy)->send({"GET", server.base_url() + "/", {}, std::nullopt});
  EXPECT_FALSE(blocked.ok());
  via_dead_proxy.no_proxy = "127.0.0.1";
  auto exempt =
      client_for(server, via_dead_proxy)->send({"GET", server.base_url() + "/", {}, std::nullopt});
  EXPECT_OK(exempt);
  HttpClientOptions all;
  all.all_proxy = "http://127.0.0.1:9";
  EXPECT_FALSE(
      client_for(server, all)->send({"GET", server.base_url() + "/", {}, std::nullopt}).ok());
}

TEST(HttpClientTest, OptionsFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string https, http, all, no, ca;
  } cases[] = {
      {{{"HTTPS_PROXY", "http://up"}, {"https_proxy", "http://low"}}, "http://up", "", "", "", ""},
      {{{"https_proxy", "http://low"}, {"http_proxy", "http://h"}},
       "http://low",
       "http://h",
       "",
       "",
       ""},
      {{{"HTTP_PROXY", "http://H"}, {"all_proxy", "socks5://a"}, {"no_proxy", "x,y"}},
       "",
       "http://H",
       "socks5://a",
       "x,y",
       ""},
      {{{"ALL_PROXY", ""}, {"all_proxy", "http://a"}, {"SSL_CERT_FILE", "/ca.pem"}},
       "",
       "",
       "http://a",
       "",
       "/ca.pem"},
  };
  for (const Case& c : cases) {
    auto o =
        HttpClientOptions::from_environment([&](const char* name) -> std::optional<std::string> {
          auto it = c.vars.find(name);
          if (it == c.vars.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(o.https_proxy, c.https);
    EXPECT_EQ(o.http_proxy, c.http);
    EXPECT_EQ(o.all_proxy, c.all);
    EXPECT_EQ(o.no_proxy, c.no);
    EXPECT_EQ(o.extra_ca_file, c.ca);
  }
}

// Each also says whether trying again may help: a time-out or an address nobody answers may
// pass, a reply over the bound comes back as large.
TEST(HttpClientTest, TimeOutAndBodyLimitEndTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TlsResponder server([&](const SeenRequest& r) -> CannedReply {
    if (r.target == "/slow") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return {200, {}, std::string(2048, 'x')};
  });
  HttpClientOptions o;
  o.timeout = std::chrono::milliseconds(200);
  o.max_body_bytes = 1024;
  auto client = client_for(server, o);
  HttpClient::Failure why = HttpClient::Failure::kRefused;
  auto slow = client->send({"GET", server.base_url() + "/slow", {}, std::nullopt}, &why);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().find("imed out"), std::string::npos) << slow.error();
  EXPECT_EQ(why, HttpClient::Failure::kNoReply);
  why = HttpClient::Failure::kRefused;
  EXPECT_FALSE(client->send({"GET", "https://127.0.0.1:1/", {}, std::nullopt}, &why).ok());
  EXPECT_EQ(why, HttpClient::Failure::kNoReply);
  // The body limit is checked with a time-out a loaded machine cannot reach.
  o.timeout = std::chrono::seconds(30);
  auto roomy = client_for(server, o);
  why = HttpClient::Failure::kNoReply;
  auto big = roomy->send({"GET", server.base_url() + "/big", {}, std::nullopt}, &why);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "reply body larger than 1024 bytes");
  EXPECT_EQ(why, HttpClient::Failure::kRefused);
}

// A connection that the service resets after reading a request, before any reply, must not make
// the client send that request again on a fresh connection: the service may have acted on it.
TEST(HttpClientTest, AConnectionResetBeforeTheReplyIsTheCallsErrorNotASecondSend) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  } cases[] = {{"POST", R"({"pack":"reach"})"}, {"GET", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::atomic<int> resets{0};
    TlsResponder server([&](const SeenRequest& r) -> CannedReply {
      if (r.target == "/once" && resets++ == 0) return {.reset = true};
      return echo_ok(r);
    });
    auto client = client_for(server);
    // Warm the pool, so the call below goes out on a reused connection.
    ASSERT_OK(client->send({"GET", server.base_url() + "/warm", {}, std::nullopt}));
    auto r = client->send({c.method, server.base_url() + "/once", {}, c.body});
    EXPECT_FALSE(r.ok()) << "status " << (r.ok() ? r.value().status : 0);
    int sent = 0;
    for (const SeenRequest& s : server.requests()) sent += s.target == "/once";
    EXPECT_EQ(sent, 1) << "the request reached the service exactly once";
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "connection closed before the reply; the request is not sent again");
    }
    // The client stays usable: the next call goes out on a fresh connection.
    auto next = client->send({"GET", server.base_url() + "/after", {}, std::nullopt});
    ASSERT_OK(next);
    EXPECT_EQ(next.value().body, "hello");
  }
}

// A server ends keep-alive connections left idle, in each way servers and the boxes between do,
// over HTTP/1.1 and HTTP/2. The call after the pause succeeds and the service sees it exactly
// once, on a new connection, for a GET and a POST. A close_notify was the fault: libcurl took the
// waiting alert for a live connection, wrote the call into it and then had to send it again,
// which is refused. A dropped connection that nobody closes is left alone once older than the
// client's idle limit. Every case runs beside the others, since each waits out its server's idle
// time.
//
// Over HTTP/2 libcurl's own check reads the alert before the call, so with the socket kept open
// nothing is left on it to see. That check runs on the call's way to the connection only within
// a second of the client's last sweep of its idle connections (made by the call before), so the
// HTTP/2 cases call as soon as their server has ended the connection.
TEST(HttpClientTest, ACallAfterAnIdlePauseGoesOutOnceAndSucceeds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using vyr::testing::IdleEnd;
  struct Case {
    const char* name;
    bool http2;
    IdleEnd how;
    milliseconds idle;  // the server's idle time after a reply
    seconds max_idle_reuse;
    milliseconds pause;  // from the last reply to the call; libcurl counts idle time in seconds
  } cases[] = {
      {"close_notify", false, IdleEnd::kCloseNotify, seconds(1), seconds(20), seconds(2)},
      {"close_notify, socket kept open", false, IdleEnd::kCloseNotifyKeepOpen, seconds(1),
       seconds(20), seconds(2)},
      {"fin", false, IdleEnd::kFin, seconds(1), seconds(20), seconds(2)},
      {"reset", false, IdleEnd::kReset, seconds(1), seconds(20), seconds(2)},
      {"dropped", false, IdleEnd::kSilent, seconds(1), seconds(1), seconds(3)},
      {"h2 close_notify", true, IdleEnd::kCloseNotify, milliseconds(100), seconds(20),
       milliseconds(0)},
      {"h2 close_notify, socket kept open", true, IdleEnd::kCloseNotifyKeepOpen, milliseconds(100),
       seconds(20), milliseconds(0)},
  };
  struct Run {
    const Case* c;
    std::string method;
    std::string warm, result;
    int idle_ended = 0;
    std::vector<SeenRequest> seen;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) runs.push_back({&c, method});
  }
  auto text = [](const Result<HttpResponse>& r) {
    return r.ok() ? std::to_string(r->status) + " " + r->body : r.error();
  };
  const std::string posted = R"({"after":"pause"})";
  std::vector<std::thread> threads;
  for (Run& run : runs) {
    threads.emplace_back([&] {
      TlsResponder server(echo_ok, {run.c->how, run.c->idle, run.c->http2});
      HttpClientOptions o;
      o.max_idle_reuse = run.c->max_idle_reuse;
      auto client = client_for(server, o);
      auto warm = client->send({"GET", server.base_url() + "/warm", {}, std::nullopt});
      const auto replied = std::chrono::steady_clock::now();
      run.warm = text(warm);
      // The server's idle clock runs late on a loaded machine: wait for it, then the pause.
      vyr::test::wait_until([&] { return server.idle_ended() > 0; }, seconds(60));
      std::this_thread::sleep_until(replied + run.c->pause);
      run.idle_ended = server.idle_ended();
      std::optional<std::string> body;
      if (run.method == "POST") body = posted;
      run.result = text(client->send({run.method, server.base_url() + "/after", {}, body}));
      run.seen = server.requests();
    });
  }
  for (auto& t : threads) t.join();
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.c->name) + " " + run.method);
    EXPECT_EQ(run.warm, "200 hello");
    EXPECT_EQ(run.idle_ended, 1) << "the server ended the idle connection before the call";
    EXPECT_EQ(run.result, "200 hello");
    // The first request is the warm-up; every other one is a copy of the call.
    ASSERT_EQ(run.seen.size(), 2u) << "the service saw the call exactly once";
    const SeenRequest &warm = run.seen[0], &after = run.seen[1];
    EXPECT_EQ(after.protocol, run.c->http2 ? "HTTP/2" : "HTTP/1.1");
    EXPECT_NE(after.connection, warm.connection) << "the call went out on a new connection";
    EXPECT_EQ(after.body, run.method == "POST" ? posted : "");
  }
}

}  // namespace
}  // namespace vyr::net
