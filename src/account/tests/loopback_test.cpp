#include "vyr/account/loopback.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "vyr/test/support.h"

namespace vyr::account {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- the request head ----

TEST(CallbackHead, ParsingTable) {
  // One head per case: ok picks whether result is the code or the error text, and a null result
  // means parsing itself fails.
  struct Case {
    const char* name;
    std::string head;
    const char* result;  // the code, or the error text
    bool ok;
  };
  // Worked cases: with a repeated key the later one wins, so state=S&state=T compares T against S
  // and fails. A '#' ends the query, so code=C#&state=S reads no state at all.
  const Case cases[] = {
      {"escaped plus", "GET /callback?state=S&code=A%2BB HTTP/1.1\r\n\r\n", "A+B", true},
      {"plus is a blank", "GET /callback?state=S&code=A+B HTTP/1.1\r\n\r\n", "A B", true},
      {"provider error", "GET /callback?error=access_denied&state=S HTTP/1.1\r\n\r\n",
       "sign-in canceled", false},
      {"path plays no part", "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "sign-in canceled", false},
      {"last state counts", "GET /callback?code=A&state=S&state=T HTTP/1.1\r\n\r\n",
       "state mismatch", false},
      {"last code counts", "GET /callback?code=A&code=B&state=S HTTP/1.1\r\n\r\n", "B", true},
      {"state missing", "GET /callback?code=A HTTP/1.1\r\n\r\n", "state mismatch", false},
      {"empty code", "GET /callback?code=&state=S HTTP/1.1\r\n\r\n", "sign-in canceled", false},
      {"extra and empty pieces",
       "GET /callback?&scope=email+openid&authuser=0&&code=C&state=S&prompt HTTP/1.1\r\n\r\n", "C",
       true},
      {"key without value", "GET /callback?code&state=S HTTP/1.1\r\n\r\n", "sign-in canceled",
       false},
      {"fragment is not query", "GET /callback?code=C#&state=S HTTP/1.1\r\n\r\n", "state mismatch",
       false},
      {"bad UTF-8 escape replaced", "GET /callback?code=%FF&state=S HTTP/1.1\r\n\r\n",
       "\xEF\xBF\xBD", true},
      {"state compared byte for byte", "GET /callback?code=C&state=s HTTP/1.1\r\n\r\n",
       "state mismatch", false},
      {"empty request", "", "sign-in canceled", false},
      {"request line only, no end", "GET /callback?code=C&state=S", "C", true},
      {"bare line feeds", "GET /callback?code=C&state=S HTTP/1.1\n\n", "C", true},
      {"tab separated", "GET\t/callback?code=C&state=S\tHTTP/1.1\r\n\r\n", "C", true},
      {"unicode blank separates", "GET\xE3\x80\x80/callback?code=C&state=S HTTP/1.1\r\n\r\n", "C",
       true},
      {"not a URL", "GET :99999 HTTP/1.1\r\n\r\n", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = parse_callback_head(c.head);
    if (c.result == nullptr) {
      ASSERT_FALSE(query.ok());
      EXPECT_FALSE(query.error().empty());
      continue;
    }
    ASSERT_OK(query);
    // Every case expects the state "S", so a lowercase s fails as a byte-for-byte mismatch.
    auto result = callback_result(*query, "S");
    EXPECT_EQ(result.ok(), c.ok);
    EXPECT_EQ(result.ok() ? result.value() : result.error(), c.result);
  }
}

// A head is complete at its blank line, ended by CRLF or by bare LF, or once it holds
// kMaxCallbackHead bytes. One byte fewer with no blank line is still incomplete.
TEST(CallbackHead, CompleteWhenBlankLineOrFull) {
  EXPECT_TRUE(callback_head_complete("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(callback_head_complete("GET / HTTP/1.1\n\n"));
  EXPECT_TRUE(callback_head_complete(std::string(kMaxCallbackHead, 'a')));
  EXPECT_FALSE(callback_head_complete(std::string(kMaxCallbackHead - 1, 'a')));
  EXPECT_FALSE(callback_head_complete("GET /callback?code=A HTTP/1.1\r\n"));
}

TEST(CallbackHead, ReplyPages) {
  // The lengths are pinned because callback_reply writes them as Content-Length: the 88-byte
  // signed-in page gives "Content-Length: 88", and the canceled page gives 77.
  EXPECT_EQ(kSignedInPage.size(), 88u);
  EXPECT_EQ(kCanceledPage.size(), 77u);
  EXPECT_EQ(kSignInTimedOut.size(), 124u);
  EXPECT_EQ(callback_reply(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 88\r\n"
            "Connection: close\r\n\r\n" +
                std::string(kSignedInPage));
  EXPECT_NE(callback_reply(false).find("Content-Length: 77\r\n"), std::string::npos);
}

// ---- live listeners ----

// A browser's side of one connection: sends the pieces (optionally half-closing), then reads
// until the listener closes.
std::string exchange(const tcp::endpoint& to, const std::vector<std::string>& pieces,
                     bool half_close = false) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(to, ec);
  // A "connect: " prefix is how the tests tell that a listener has closed.
  if (ec) return "connect: " + ec.message();
  for (const auto& p : pieces) {
    asio::write(s, asio::buffer(p), ec);
    // Separate segments: the listener must keep reading into the same head.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Half-closing ends the request without a blank line, as a browser that closes after the request
  // line would.
  if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
  std::string reply;
  char buf[1024];
  // Bytes read before the error are kept, so a listener that drops the connection unanswered
  // yields an empty string.
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

tcp::endpoint v4(uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }
tcp::endpoint v6(uint16_t port) { return {asio::ip::address_v6::loopback(), port}; }

// The reply's body after the first CRLF blank line, or "" when no full head came back.
std::string page_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The right callback for state S, used to end a wait that a rejected request left running.
const std::string kCallback = "GET /callback?state=S&code=right HTTP/1.1\r\n\r\n";

struct LiveCase {
  const char* name;
  std::vector<std::string> pieces;
  bool half_close;
  const char* result;     // the wait's outcome; nullptr: the wait goes on (400 page)
  std::string_view page;  // the page of the reply
  // False where the page may be lost, so only the wait's outcome is checked.
  bool check_page = true;
};

// Only the callback with the attempt's state ends the wait; any other request is answered 400
// and the right callback after it still signs in.
TEST(LoopbackListener, OnlyTheCallbackWithTheStateEndsTheWaitOnEitherAddress) {
  const LiveCase cases[] = {
      {"two segments split inside the query",
       {"GET /callback?state=S&co", "de=abc HTTP/1.1\r\nHost: l\r\n\r\n"},
       false,
       "abc",
       kSignedInPage},
      {"closed right after the request line",
       {"GET /callback?code=xyz&state=S"},
       true,
       "xyz",
       kSignedInPage},
      {"head of 9000 bytes without an end",
       {"GET /callback?code=big&state=S HTTP/1.1\r\nX: " + std::string(9000, 'a')},
       false,
       "big",
       kSignedInPage,
       /* unread bytes make the close a reset that may eat the page */ false},
      {"access denied with the state",
       {"GET /callback?error=access_denied&state=S HTTP/1.1\r\n\r\n"},
       false,
       "sign-in canceled",
       kCanceledPage},
      {"preconnect that sends nothing", {}, true, nullptr, kBadRequestPage},
      {"wrong state",
       {"GET /callback?code=c&state=T HTTP/1.1\r\n\r\n"},
       false,
       nullptr,
       kBadRequestPage},
      {"no state", {"GET /callback?code=c HTTP/1.1\r\n\r\n"}, false, nullptr, kBadRequestPage},
      {"access denied without the state",
       {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n"},
       false,
       nullptr,
       kBadRequestPage},
      {"favicon", {"GET /favicon.ico HTTP/1.1\r\n\r\n"}, false, nullptr, kBadRequestPage},
      {"not a URL", {"GET :99999 HTTP/1.1\r\n\r\n"}, false, nullptr, kBadRequestPage},
  };
  // One clock serves every case and is never advanced, so no time-out can end a wait here.
  VirtualClock clock;
  for (bool ipv6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ipv6 ? " over [::1]" : " over 127.0.0.1"));
      auto listeners = bind_loopback_listeners();
      ASSERT_OK(listeners);
      const uint16_t port = listeners->port();
      // GTEST_SKIP returns from the whole test, so a host without IPv6 loopback stops at the first
      // [::1] case, after every IPv4 case has run.
      if (ipv6 && !listeners->has_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
      // The lambda moves the listeners into the wait on its own thread while this thread plays the
      // browser.
      auto waited = std::async(
          std::launch::async, [&] { return wait_for_callback(std::move(*listeners), "S", clock); });
      const std::string reply = exchange(ipv6 ? v6(port) : v4(port), c.pieces, c.half_close);
      if (c.check_page) {
        EXPECT_EQ(page_of(reply), c.page);
      }
      // A rejected request gets a 400 and the wait keeps running for at least 100 ms. A later
      // correct callback on the same port then still ends it with "right".
      if (c.result == nullptr) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "the wait goes on";
        EXPECT_EQ(page_of(exchange(ipv6 ? v6(port) : v4(port), {kCallback})), kSignedInPage);
        auto result = waited.get();
        ASSERT_OK(result);
        EXPECT_EQ(*result, "right");
      } else {
        auto result = waited.get();
        EXPECT_EQ(result.ok() ? result.value() : result.error(), c.result);
      }
      // Closed afterwards on both addresses: a second callback finds nobody.
      EXPECT_EQ(exchange(v4(port), {kCallback}).rfind("connect: ", 0), 0u);
      // The [::1] probe sends nothing; only whether it connects matters.
      EXPECT_EQ(exchange(v6(port), {}).rfind("connect: ", 0), 0u);
    }
  }
}

// Connections that stay idle cannot hold the browser off: it is served beside them, and each is
// dropped unanswered once its read time-out passes (virtual time) while the wait goes on.
TEST(LoopbackListener, IdleConnectionsNeitherBlockTheCallbackNorLiveLong) {
  VirtualClock clock(from_unix_millis(1735689600000), false);
  auto listeners = bind_loopback_listeners();
  ASSERT_OK(listeners);
  const uint16_t port = listeners->port();
  auto waited = std::async(std::launch::async,
                           [&] { return wait_for_callback(std::move(*listeners), "S", clock); });
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  // Three idle connections are made, and the first writes half a head that never ends.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(v4(port));
  }
  asio::write(*idle[0], asio::buffer(std::string("GET /callback?code=slow")));  // never ends
  // Served while they are open; answered, this one also shows they were all accepted (in order).
  EXPECT_EQ(page_of(exchange(v4(port), {"GET /favicon.ico HTTP/1.1\r\n\r\n"})), kBadRequestPage);

  // Past the read time-out every idle connection is closed by the listener, unanswered.
  clock.advance(kCallbackReadTimeout);
  // Each read gets zero bytes and EOF or a reset: the listener closed them without a reply.
  for (auto& s : idle) {
    char byte;
    boost::system::error_code ec;
    const size_t n = s->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // Dropping idle connections does not end the wait.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // New idle connections, more than are read at once: the browser still gets through.
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  // Two more idle connections than the listener reads at once; the callback after them must still
  // be served.
  for (size_t i = 0; i < kMaxCallbackConnections + 2; ++i) {
    crowd.push_back(std::make_unique<tcp::socket>(io));
    crowd.back()->connect(v4(port));
  }
  EXPECT_EQ(page_of(exchange(v4(port), {kCallback})), kSignedInPage);
  auto result = waited.get();
  ASSERT_OK(result);
  EXPECT_EQ(*result, "right");
}

TEST(LoopbackListener, TheUsersCancelEndsTheWait) {
  VirtualClock clock;
  auto listeners = bind_loopback_listeners();
  ASSERT_OK(listeners);
  const uint16_t port = listeners->port();
  std::atomic<bool> cancel{false};
  // The cancel predicate is polled on the wait's thread while this thread sets it, hence the
  // atomic.
  auto waited = std::async(std::launch::async, [&] {
    return wait_for_callback(std::move(*listeners), "S", clock, [&] { return cancel.load(); });
  });
  // A wrong state gets a 400 first, showing that cancel ends a wait that is still running.
  EXPECT_EQ(page_of(exchange(v4(port), {"GET /callback?code=c&state=T HTTP/1.1\r\n\r\n"})),
            kBadRequestPage);
  cancel = true;
  auto result = waited.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "sign-in canceled");
  EXPECT_EQ(exchange(v4(port), {kCallback}).rfind("connect: ", 0), 0u) << "closed";
}

TEST(LoopbackListener, PortTakenOnIpv6GoesOnWithIpv4) {
  asio::io_context io;
  tcp::acceptor squatter(io);
  // The fallback to IPv4 is reported on stderr, so it is captured around the bind.
  testing::internal::CaptureStderr();
  // The hook gets the chosen port, and the squatter takes [::1] on it, so the listeners' own IPv6
  // bind fails with "Address already in use".
  auto listeners = bind_loopback_listeners([&](uint16_t port) {
    boost::system::error_code ec;
    squatter.open(tcp::v6(), ec);
    squatter.set_option(asio::ip::v6_only(true), ec);
    squatter.bind(v6(port), ec);
    squatter.listen(1, ec);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_OK(listeners);
  // If the squatter could not open an IPv6 socket, the host has no IPv6 loopback to take.
  if (!squatter.is_open()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_FALSE(listeners->has_ipv6());
  EXPECT_EQ(err, "vyr: loopback [::1]:" + std::to_string(listeners->port()) +
                     " bind failed (Address already in use); IPv4 only\n");
  VirtualClock clock;
  const uint16_t port = listeners->port();
  auto waited = std::async(std::launch::async,
                           [&] { return wait_for_callback(std::move(*listeners), "S", clock); });
  // The reply is ignored; only the code the wait returns is checked.
  exchange(v4(port), {"GET /callback?code=c4&state=S HTTP/1.1\r\n\r\n"});
  auto result = waited.get();
  ASSERT_OK(result);
  EXPECT_EQ(*result, "c4");
}

// A clock whose reads can be counted, so a test knows when the wait has taken its deadline.
class CountingClock : public Clock {
 public:
  WallTime now() const override { return inner.now(); }
  // Each steady read is counted, so a test can tell the wait has looked at the clock. The count is
  // mutable and atomic because this is const and runs on the wait's thread.
  std::chrono::steady_clock::time_point steady_now() const override {
    ++reads;
    return inner.steady_now();
  }
  void sleep_for(Duration d) override { inner.sleep_for(d); }
  VirtualClock inner{from_unix_millis(1735689600000), false};
  mutable std::atomic<int> reads{0};
};

TEST(LoopbackListener, TimesOutInVirtualTimeDroppingASlowClient) {
  CountingClock clock;
  auto listeners = bind_loopback_listeners();
  ASSERT_OK(listeners);
  const uint16_t port = listeners->port();
  auto waited = std::async(std::launch::async,
                           [&] { return wait_for_callback(std::move(*listeners), "S", clock); });
  // A client that starts a head and never ends it.
  auto slow = std::async(std::launch::async, [&] {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(v4(port));
    asio::write(s, asio::buffer(std::string("GET /callback?code=late")));
    std::string reply;
    char buf[256];
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      reply.append(buf, n);
      if (ec) break;
    }
    return reply;
  });
  // The first read is the wait taking its start time. Advancing before it would push the deadline
  // later.
  ASSERT_TRUE(test::wait_until([&] { return clock.reads >= 1; }));
  // One second short of kSignInTimeout: the wait must still be running after this.
  clock.inner.advance(kSignInTimeout - std::chrono::seconds(1));
  const int seen = clock.reads;
  // Two more reads show the wait has checked the clock again after the advance.
  ASSERT_TRUE(test::wait_until([&] { return clock.reads >= seen + 2; }));
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The last second reaches the deadline, so the wait ends with kSignInTimedOut.
  clock.inner.advance(std::chrono::seconds(1));
  auto result = waited.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSignInTimedOut);
  EXPECT_EQ(slow.get(), "");  // dropped without a reply
}

}  // namespace
}  // namespace vyr::account
