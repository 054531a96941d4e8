/*
 * Implements the test client over Boost.Asio and Beast with OpenSSL. Each HTTP request or raw
 * exchange opens its own connection in a Conn, which owns a private io_context, an optional TLS
 * context and a plain or TLS stream. Every asynchronous step is made blocking by run_until, which
 * pumps that io_context until a completion flag flips or a deadline passes, so each step gets its
 * own time-out and its own error prefix. with_stream hands one generic lambda whichever stream the
 * variant holds. WsClient moves the connected stream into a WebSocket stream kept in its Impl and
 * keeps at most one read outstanding; read and ping share that read, so a pong and the next data
 * frame both arrive through it.
 */
#include "test_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

namespace vyr::devservice::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Compares header names without regard to case; the cast to unsigned char keeps tolower defined
// for bytes above 127.
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

tcp::endpoint endpoint_of(const Endpoint& at) {
  const std::string addr = !at.address.empty()      ? at.address
                           : at.host == "localhost" ? "127.0.0.1"
                                                    : at.host;
  return tcp::endpoint(net::ip::make_address(addr), at.port);
}

// Runs the loop until `done` or the time-out; false on time-out.
template <class Pred>
bool run_until(net::io_context& ioc, Pred done, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so the time-out bounds the whole wait and not each turn of the
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // run_one_for leaves the context stopped once it runs out of work; without restart every later
    // call would return at once and the loop would spin until the deadline.
    ioc.restart();
    // duration_cast truncates, so 0.4 ms left becomes 0 ms; the added millisecond keeps the final
    // wait from being zero.
    ioc.run_one_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                    std::chrono::milliseconds(1));
  }
  return true;
}

// load_verify_file throws when the CA file cannot be read; open_conn turns that into a "ca:"
// error.
std::unique_ptr<ssl::context> client_context(const Endpoint& at) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (!at.ca_file.empty()) ctx->load_verify_file(at.ca_file);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI for names, and the peer's certificate must name exactly this host or address.
void verify_host(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // A failed parse means the host is a name, not an IP literal.
  net::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    // SNI is only sent for names; an IP literal is instead checked against the certificate's IP
    // entries.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  }
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connected (and for TLS, handshaken) stream, plain or TLS.
struct Conn {
  // Each connection has its own loop, so no two connections share an io_context.
  net::io_context ioc;
  // Declared before s, so it is destroyed after the TLS stream that refers to it.
  std::unique_ptr<ssl::context> ctx;
  // Holds monostate until open_conn has connected the stream.
  std::variant<std::monostate, beast::tcp_stream, TlsStream> s;
};

Status open_conn(Conn& c, const Endpoint& at, std::chrono::milliseconds timeout) {
  // The TCP stream stays local until connect succeeds; it is then moved into the variant as-is or
  // wrapped in TLS.
  beast::tcp_stream tcp_s(c.ioc);
  bool done = false;
  beast::error_code ec;
  tcp_s.async_connect(endpoint_of(at), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(
          c.ioc, [&] { return done; }, timeout))
    return err("connect: timeout");
  if (ec) return err("connect: " + ec.message());
  // Plain mode stops here, with no TLS context and no handshake.
  if (!at.tls) {
    c.s.emplace<beast::tcp_stream>(std::move(tcp_s));
    return ok_status();
  }
  try {
    c.ctx = client_context(at);
  } catch (const std::exception& e) {
    return err(std::string("ca: ") + e.what());
  }
  // verify_host has to run before the handshake so that SNI and the name check are in place when
  // the server's certificate arrives.
  auto& tls = c.s.emplace<TlsStream>(std::move(tcp_s), *c.ctx);
  verify_host(tls.native_handle(), at.host);
  done = false;
  tls.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(
          c.ioc, [&] { return done; }, timeout))
    return err("handshake: timeout");
  if (ec) return err("handshake: " + ec.message());
  return ok_status();
}

// Both branches must return the same type; callers ensure this by giving their lambdas an explicit
// return type.
template <class F>
auto with_stream(Conn& c, F&& f) {
  if (auto* t = std::get_if<TlsStream>(&c.s)) return f(*t);
  return f(std::get<beast::tcp_stream>(c.s));
}

}  // namespace

// Returns the first field whose name matches regardless of case; later fields with the same name
// are ignored.
std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

Result<HttpReply> http_request(const Endpoint& at, const std::string& method,
                               const std::string& target, const Headers& headers,
                               const std::string& body, std::chrono::milliseconds timeout) {
  Conn c;
  VYR_TRY_STATUS(open_conn(c, at, timeout));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // The Host header carries the port, e.g. "localhost:8443".
  req.set(http::field::host, at.host + ":" + std::to_string(at.port));
  // set replaces a field of the same name, so a caller's own Host header overrides the default
  // above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, which is "0" for an empty body.
  req.prepare_payload();
  // A GET without a body goes out with no Content-Length at all instead of "Content-Length: 0".
  if (body.empty() && method == "GET") req.erase(http::field::content_length);

  return with_stream(c, [&](auto& stream) -> Result<HttpReply> {
    bool done = false;
    beast::error_code ec;
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(
            c.ioc, [&] { return done; }, timeout))
      return err("write: timeout");
    if (ec) return err("write: " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Replies larger than 64 MiB make the read fail.
    parser.body_limit(64 * 1024 * 1024);
    done = false;
    http::async_read(stream, buf, parser, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run_until(
            c.ioc, [&] { return done; }, timeout))
      return err("read: timeout");
    if (ec) return err("read: " + ec.message());
    HttpReply r;
    r.status = static_cast<int>(parser.get().result_int());
    r.body = parser.get().body();
    for (const auto& f : parser.get())
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return r;
  });
}

Result<std::string> raw_exchange(const Endpoint& at, const std::string& bytes,
                                 std::chrono::milliseconds timeout) {
  Conn c;
  VYR_TRY_STATUS(open_conn(c, at, timeout));
  return with_stream(c, [&](auto& stream) -> Result<std::string> {
    bool done = false;
    beast::error_code ec;
    net::async_write(stream, net::buffer(bytes), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // A write time-out is still an error; only a completed write that failed is ignored.
    if (!run_until(
            c.ioc, [&] { return done; }, timeout))
      return err("write: timeout");
    // The server may answer before it has read everything; a failed write is no failure here.
    std::string out;
    char chunk[4096];
    for (;;) {
      done = false;
      std::size_t n = 0;
      stream.async_read_some(net::buffer(chunk), [&](beast::error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
      // A read time-out returns whatever arrived so far rather than an error.
      if (!run_until(
              c.ioc, [&] { return done; }, timeout))
        return out;
      // The chunk is appended before the error check because a read can deliver bytes and
      // end-of-stream together.
      out.append(chunk, n);
      if (ec) return out;
    }
  });
}

// read_pending marks an outstanding async_read and read_done/read_ec hold its result; pong is set
// by the control callback, and ping_sent/ping_ec hold the ping write's result.
struct WsClient::Impl {
  Conn conn;
  std::variant<std::monostate, websocket::stream<beast::tcp_stream>, websocket::stream<TlsStream>>
      ws;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool pong = false;
  bool ping_sent = false;
  beast::error_code ping_ec;

  template <class F>
  auto with_ws(F&& f) {
    if (auto* t = std::get_if<websocket::stream<TlsStream>>(&ws)) return f(*t);
    return f(std::get<websocket::stream<beast::tcp_stream>>(ws));
  }

  // The handler captures this, so the Impl must outlive any read still pending; frames collect in
  // buffer.
  void start_read() {
    read_pending = true;
    read_done = false;
    with_ws([&](auto& s) {
      s.async_read(buffer, [this](beast::error_code e, std::size_t) {
        read_ec = e;
        read_done = true;
      });
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

WsClient::Connect WsClient::connect(const Endpoint& at, const std::string& target,
                                    const Headers& headers, std::chrono::milliseconds timeout) {
  Connect out;
  auto impl = std::make_unique<Impl>();
  if (auto s = open_conn(impl->conn, at, timeout); !s.ok()) {
    out.error = s.error();
    return out;
  }
  // The handshaken stream is moved out of conn.s; conn.ioc still drives the WebSocket stream built
  // from it.
  if (auto* t = std::get_if<TlsStream>(&impl->conn.s))
    impl->ws.emplace<websocket::stream<TlsStream>>(std::move(*t));
  else
    impl->ws.emplace<websocket::stream<beast::tcp_stream>>(
        std::move(std::get<beast::tcp_stream>(impl->conn.s)));

  // The control callback keeps a raw pointer; the Impl lives on the heap, so the pointer stays
  // valid when the unique_ptr moves into the WsClient.
  Impl* p = impl.get();
  impl->with_ws([&](auto& s) {
    s.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Beast runs this callback only while a read is in progress; only pong frames set the flag.
    s.control_callback([p](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) p->pong = true;
    });
    websocket::response_type res;
    bool done = false;
    beast::error_code ec;
    s.async_handshake(res, at.host, target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until(
            p->conn.ioc, [&] { return done; }, timeout)) {
      out.error = "ws handshake: timeout";
      return;
    }
    // upgrade_declined means the server answered with plain HTTP; its status and body are reported
    // apart from transport errors.
    if (ec == websocket::error::upgrade_declined) {
      out.refused_status = static_cast<int>(res.result_int());
      out.refused_body = res.body();
      return;
    }
    if (ec) {
      out.error = "ws handshake: " + ec.message();
      return;
    }
  });
  // On an error or refusal the Impl is dropped here, which closes the connection.
  if (out.error.empty() && out.refused_status == 0) out.client.reset(new WsClient(std::move(impl)));
  return out;
}

Result<WsFrame> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  // A read left pending by a timed-out read or by ping is reused rather than started again, since
  // one stream allows only one read at a time.
  if (!d.read_pending) d.start_read();
  if (!run_until(
          d.conn.ioc, [&] { return d.read_done; }, timeout))
    return err("timeout");
  // Cleared once the read completes, so the next call starts a fresh read.
  d.read_pending = false;
  if (d.read_ec) return err("closed: " + d.read_ec.message());
  WsFrame f;
  f.binary = d.with_ws([](auto& s) { return s.got_binary(); });
  f.bytes = beast::buffers_to_string(d.buffer.data());
  // Consuming the buffer keeps the next frame from being appended to this one.
  d.buffer.consume(d.buffer.size());
  return f;
}

Status WsClient::ping(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  // Both flags are reset so that a pong from an earlier ping does not count.
  d.pong = false;
  d.ping_sent = false;
  d.with_ws([&](auto& s) {
    s.async_ping({}, [&d](beast::error_code e) {
      d.ping_ec = e;
      d.ping_sent = true;
    });
  });
  if (!run_until(
          d.conn.ioc, [&] { return d.ping_sent; }, timeout))
    return err("ping: timeout");
  if (d.ping_ec) return err("ping: " + d.ping_ec.message());
  // The pong arrives through the read loop; keep one read pending for it.
  if (!d.read_pending) d.start_read();
  // Waits for either the pong or a data frame completing the pending read.
  if (!run_until(
          d.conn.ioc, [&] { return d.pong || d.read_done; }, timeout))
    return err("pong: timeout");
  // When a data frame came first, read_pending is still set, so the next read() returns that frame
  // at once.
  if (!d.pong) return err("no pong before the next frame");
  return ok_status();
}

}  // namespace vyr::devservice::testing
