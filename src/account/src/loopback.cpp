#include "vyr/account/loopback.h"

#include <array>
#include <boost/asio.hpp>
#include <cstdio>
#include <vector>

#include "vyr/net/api.h"
#include "vyr/platform/url.h"
#include "vyr/util/text.h"

namespace vyr::account {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return utf8_lossy(out);
}

}  // namespace

bool callback_head_complete(std::string_view buffer) {
  return buffer.size() >= kMaxCallbackHead || buffer.find("\r\n\r\n") != std::string_view::npos ||
         buffer.find("\n\n") != std::string_view::npos;
}

Result<CallbackQuery> parse_callback_head(std::string_view head) {
  const std::string text = utf8_lossy(head);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto fields = split_white_space(line);
  const std::string target(fields.size() < 2 ? std::string_view() : fields[1]);
  auto url = platform::parse_url("http://localhost" + target);
  if (!url) return std::move(url).take_error();
  CallbackQuery out;
  if (!url->query) return out;
  std::string_view rest(*url->query);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      const std::string key = form_decode(piece.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
      if (key == "code") out.code = value;
      if (key == "state") out.state = value;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string callback_reply(bool signed_in) {
  const std::string_view page = signed_in ? kSignedInPage : kCanceledPage;
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

Result<std::string> callback_result(const CallbackQuery& query, std::string_view expected_state) {
  if (!query.code || query.code->empty()) return err("sign-in canceled");
  // Compared before the code is used anywhere: a code from another attempt is refused here.
  if (!query.state || *query.state != expected_state) return err("state mismatch");
  return *query.code;
}

// ---- listeners ----

struct LoopbackListeners::Impl {
  asio::io_context io;  // first: outlives every socket below
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  uint16_t port = 0;
};

LoopbackListeners::LoopbackListeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackListeners::LoopbackListeners(LoopbackListeners&&) noexcept = default;
LoopbackListeners& LoopbackListeners::operator=(LoopbackListeners&&) noexcept = default;
LoopbackListeners::~LoopbackListeners() = default;

uint16_t LoopbackListeners::port() const { return impl_->port; }
bool LoopbackListeners::has_ipv6() const { return impl_->acceptors.size() > 1; }

Result<LoopbackListeners> bind_loopback_listeners(
    const std::function<void(uint16_t)>& before_ipv6) {
  auto impl = std::make_unique<LoopbackListeners::Impl>();
  boost::system::error_code ec;
  auto v4 = std::make_unique<tcp::acceptor>(impl->io);
  // No SO_REUSEADDR: a port someone else holds must fail, not be shared.
  v4->open(tcp::v4(), ec);
  if (!ec) v4->bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) v4->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("loopback bind: " + ec.message());
  const auto local = v4->local_endpoint(ec);
  if (ec) return err(ec.message());
  impl->port = local.port();
  impl->acceptors.push_back(std::move(v4));
  if (before_ipv6) before_ipv6(impl->port);

  auto v6 = std::make_unique<tcp::acceptor>(impl->io);
  v6->open(tcp::v6(), ec);
  if (!ec) v6->set_option(asio::ip::v6_only(true), ec);
  if (!ec) v6->bind({asio::ip::address_v6::loopback(), impl->port}, ec);
  if (!ec) v6->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string line = "vyr: loopback [::1]:" + std::to_string(impl->port) +
                             " bind failed (" + ec.message() + "); IPv4 only\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  } else {
    impl->acceptors.push_back(std::move(v6));
  }
  return LoopbackListeners(std::move(impl));
}

namespace {

// The one sign-in attempt's wait: every listener keeps accepting, each connection reads its head
// on its own, and only a callback carrying the expected state ends the wait. Anything else
// (another program, a favicon request, a stale tab) is answered 400 and forgotten.
struct Waiter {
  struct Connection {
    explicit Connection(const tcp::acceptor::executor_type& ex) : socket(ex) {}
    tcp::socket socket;
    std::string buffer;
    std::array<char, 1024> chunk{};
    std::string reply;
    std::chrono::steady_clock::time_point started;
    bool answering = false;
  };
  using Conn = std::shared_ptr<Connection>;

  Waiter(std::string state, Clock& c) : expected_state(std::move(state)), clock(c) {}

  std::string expected_state;
  Clock& clock;
  std::optional<Result<std::string>> outcome;
  std::vector<Conn> open;
  bool stopped = false;

  void finish(Result<std::string> r) {
    if (!outcome) outcome.emplace(std::move(r));
  }

  void drop(const Conn& c) {
    boost::system::error_code ignored;
    c->socket.close(ignored);
    std::erase(open, c);
  }

  void accept(tcp::acceptor* acceptor) {
    auto c = std::make_shared<Connection>(acceptor->get_executor());
    acceptor->async_accept(c->socket, [this, acceptor, c](const boost::system::error_code& ec) {
      if (stopped || ec == asio::error::operation_aborted) return;
      if (ec == asio::error::connection_aborted) return accept(acceptor);
      if (ec) return finish(err(ec.message()));
      // Room for the newest: whoever holds the oldest connection open cannot crowd out the
      // browser's.
      if (open.size() >= kMaxCallbackConnections) drop(open.front());
      c->started = clock.steady_now();
      open.push_back(c);
      read(c);
      accept(acceptor);
    });
  }

  void read(const Conn& c) {
    c->socket.async_read_some(
        asio::buffer(c->chunk), [this, c](const boost::system::error_code& ec, size_t n) {
          if (stopped || !c->socket.is_open()) return;
          if (ec && ec != asio::error::eof) return drop(c);
          c->buffer.append(c->chunk.data(), n);
          // A closed peer ends the head too: what came so far is all there is.
          if (ec == asio::error::eof || n == 0 || callback_head_complete(c->buffer))
            return answer(c);
          read(c);
        });
  }

  void answer(const Conn& c) {
    c->answering = true;
    auto query = parse_callback_head(c->buffer);
    const bool ours = query && query->state && *query->state == expected_state;
    if (!ours) {
      c->reply = callback_bad_request_reply();
      asio::async_write(c->socket, asio::buffer(c->reply),
                        [this, c](const boost::system::error_code&, size_t) {
                          if (!stopped) drop(c);
                        });
      return;
    }
    // The expected state: a code signs in; none (the user refused at the provider) cancels.
    Result<std::string> result = callback_result(*query, expected_state);
    c->reply = callback_reply(result.ok());
    asio::async_write(
        c->socket, asio::buffer(c->reply),
        [this, c, result = std::move(result)](const boost::system::error_code&, size_t) mutable {
          if (stopped) return;
          // A failed write changes nothing: the outcome is already known.
          drop(c);
          finish(std::move(result));
        });
  }

  // Connections still reading their head after the read time-out are dropped without a reply.
  void drop_slow(std::chrono::steady_clock::time_point now) {
    std::vector<Conn> slow;
    for (const Conn& c : open)
      if (!c->answering && now - c->started >= kCallbackReadTimeout) slow.push_back(c);
    for (const Conn& c : slow) drop(c);
  }

  void close_all() {
    stopped = true;
    for (const Conn& c : std::vector<Conn>(open)) drop(c);
  }
};

}  // namespace

std::string callback_bad_request_reply() {
  const std::string_view page = kBadRequestPage;
  std::string out =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

Result<std::string> wait_for_callback(LoopbackListeners listeners, std::string_view expected_state,
                                      Clock& clock, const std::function<bool()>& cancelled) {
  auto& impl = *listeners.impl_;
  const auto deadline = clock.steady_now() + kSignInTimeout;
  Waiter waiter(std::string(expected_state), clock);
  for (auto& a : impl.acceptors) waiter.accept(a.get());
  // Short real slices so the deadlines are read from the injected clock: tests move it.
  while (!waiter.outcome) {
    if (cancelled && cancelled()) {
      waiter.finish(err("sign-in canceled"));
      break;
    }
    const auto now = clock.steady_now();
    if (now >= deadline) {
      waiter.finish(err(std::string(kSignInTimedOut)));
      break;
    }
    waiter.drop_slow(now);
    if (impl.io.stopped()) impl.io.restart();
    impl.io.run_for(std::chrono::milliseconds(50));
  }
  // Every listener and connection is closed on every path, the abandoned one included.
  waiter.close_all();
  for (auto& a : impl.acceptors) {
    boost::system::error_code ignored;
    a->close(ignored);
  }
  impl.io.restart();
  impl.io.poll();  // lets the cancelled handlers run (they see `stopped` and return)
  return std::move(*waiter.outcome);
}

}  // namespace vyr::account
