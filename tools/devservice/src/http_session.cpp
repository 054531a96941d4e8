// One API connection: TLS handshake, then HTTP/1.1 requests one after the other (keep-alive),
// each logged, routed and answered, with injected reply faults applied on the way out.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <optional>

#include "codec.h"
#include "net.h"

namespace vyr::devservice {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Every handshake, read and write re-arms the lowest layer's expiry to this value first. A client
// that stalls for 30 seconds at any step ends that operation with a timeout error, and the session
// then closes.
constexpr auto kIoTimeout = std::chrono::seconds(30);
// A header block larger than 64 KiB ends the read with header_limit, which on_read answers with
// 431.
constexpr std::size_t kHeaderLimit = 64 * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

// Chooses at compile time which constructor exists and whether handshake and shutdown run over TLS
// or plain TCP.
template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Matches any error from Beast's HTTP error category, found by taking the category of an arbitrary
// HTTP error. It leaves out end_of_stream (the client closed between requests) and partial_message
// (the connection ended mid-message), so those only close the connection and get no 400.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Statuses whose replies carry no body by definition.
bool bodyless(int status) { return status < 200 || status == 204 || status == 304; }

// Each pending async operation captures shared_from_this, so the session lives exactly as long as
// some handler still holds it. When no handler is left, the stream and its socket are destroyed.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The timer is built on the stream's executor, so delay handlers run where the I/O handlers run.
  HttpSession(tcp::socket&& socket, ssl::context& tls,
              std::shared_ptr<ServiceCore> core) requires kIsTls<Stream>
      : stream_(std::move(socket), tls), timer_(stream_.get_executor()), core_(std::move(core)) {}
  HttpSession(tcp::socket&& socket, std::shared_ptr<ServiceCore> core) requires(!kIsTls<Stream>)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), core_(std::move(core)) {}

  // A failed TLS handshake starts no read, so the session is released once the handshake handler
  // returns.
  void run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kIsTls<Stream>) {
        beast::get_lowest_layer(self->stream_).expires_after(kIoTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (!ec) self->do_read();
        });
      } else {
        self->do_read();
      }
    });
  }

 private:
  // A Beast request parser handles one message only, so each request gets a fresh one, and its
  // limits must be set before reading starts. buffer_ is kept across requests so bytes the client
  // sent after the previous message are not lost.
  void do_read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBytes);
    parser_->header_limit(kHeaderLimit);
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    // The header first: a client that waits for "100 Continue" (libcurl does for larger bodies)
    // gets it at once instead of sending after its own pause.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    // Errors, and requests with no body (the parser is already done after the header), skip body
    // reading.
    if (ec || parser_->is_done()) return on_read(ec);
    const auto expect = parser_->get()[http::field::expect];
    // The Expect value is compared without regard to case; without it the body is read directly.
    if (!iequals(std::string(expect), "100-continue")) return read_body();
    // The interim reply is HTTP/1.1 and lives in a shared_ptr captured by the handler, so it
    // outlives the async write.
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code e, std::size_t) {
                        if (e) return self->do_close();
                        self->read_body();
                      });
  }

  // Continues with the same parser, which already holds the header, until the message is complete.
  void read_body() {
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  // body_limit and header_limit belong to the HTTP error category too, so they must be tested
  // before is_parse_error; otherwise they would get 400.
  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // Tests still see what the client tried to send, without the body.
      // The limit is checked once the header is in, so method, target and fields are there.
      if (!parser_->get().target().empty()) log_entry(to_request(parser_->get()));
      return reply_and_close(413, "request body larger than 16 MiB");
    }
    if (ec == http::error::header_limit) return reply_and_close(431, "request headers too large");
    if (is_parse_error(ec)) return reply_and_close(400, "malformed request: " + ec.message());
    // Timeouts, resets and end_of_stream close without any reply.
    if (ec) return do_close();

    const auto& msg = parser_->get();
    HttpRequest req = to_request(msg);
    // Saved for send, which may run only after a fault delay.
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();

    std::optional<ReplyFault> fault;
    // Admin targets take no fault and leave no log entry.
    if (!is_admin_target(req.target)) {
      // The fault is bound before the request shows in the log: a test that saw the request
      // and then clears or adds faults never changes what this request gets.
      fault = core_->take_reply_fault(split_target(req.target).first);
      log_entry(req);
    }
    std::optional<HttpResponse> taken;
    // With take_request the handler runs now, before any delay, so its effects occur even when the
    // reply is replaced or delayed.
    if (fault && fault->take_request) taken = route(req);
    if (fault && fault->delay_ms > 0) {
      // The request, fault and routed reply are moved into the handler because this frame ends.
      // The wait's error is ignored, so respond runs even if the wait is cancelled.
      timer_.expires_after(std::chrono::milliseconds(fault->delay_ms));
      timer_.async_wait(
          [self = this->shared_from_this(), req = std::move(req), fault,
           taken = std::move(taken)](beast::error_code) { self->respond(req, fault, taken); });
      return;
    }
    respond(req, fault, taken);
  }

  static HttpRequest to_request(const http::request<http::string_body>& msg) {
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Headers are copied in received order, duplicates included.
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    return req;
  }

  // Admin requests are never logged: the log is what the client sent.
  void log_entry(const HttpRequest& req) {
    if (is_admin_target(req.target)) return;
    const std::string path = split_target(req.target).first;
    LoggedRequest entry;
    entry.listener = "api";
    entry.method = req.method;
    entry.target = req.target;
    // If percent-decoding fails, the raw path is logged instead.
    entry.path = percent_decode(path).value_or(path);
    entry.headers = req.headers;
    entry.body = req.body;
    core_->log_request(std::move(entry));
  }

  HttpResponse route(const HttpRequest& req) {
    try {
      // A handler exception becomes a 500 carrying its message, so the connection carries on.
      return core_->handle(req);
    } catch (const std::exception& e) {
      return error_reply(500, std::string("internal: ") + e.what());
    }
  }

  // `taken`: the reply of a request already handled (a fault that takes the request).
  void respond(const HttpRequest& req, const std::optional<ReplyFault>& fault,
               const std::optional<HttpResponse>& taken) {
    // The socket is closed with no TLS shutdown and no further read, so the session ends here.
    if (fault && fault->close_without_reply) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
      return;
    }
    HttpResponse res;
    // A nonzero fault status replaces the reply outright, and an empty fault content type means no
    // Content-Type header. A reply routed by take_request is then thrown away.
    if (fault && fault->status != 0) {
      res.status = fault->status;
      res.body = fault->body;
      res.content_type = fault->content_type.empty()
                             ? std::nullopt
                             : std::optional<std::string>(fault->content_type);
    } else {
      res = taken ? *taken : route(req);
    }
    // Applied after the reply is chosen, so it cuts either a fault reply or a routed one.
    if (fault && fault->close_mid_reply) return cut_reply(res);
    send(res);
  }

  // Reply headers are added with insert, so repeated names stay repeated. For statuses under 200,
  // 204 and 304 the body is dropped before prepare_payload sets the length. After the write, an
  // error ends the session; otherwise the connection closes or the next request is read.
  void send(const HttpResponse& r) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(r.status));
    res->set(http::field::server, "vyr-devservice");
    if (r.content_type) res->set(http::field::content_type, *r.content_type);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    if (!bodyless(r.status)) res->body() = r.body;
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!self->keep_alive_) return self->do_close();
                        self->do_read();
                      });
  }

  // Announces the whole body, sends half of it and cuts the connection: the client sees a
  // reply that ends early.
  void cut_reply(const HttpResponse& r) {
    // Built by hand, bypassing Beast's serializer. It always says HTTP/1.1 with the reason
    // "Fault", whatever the request's version.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Fault\r\n";
    if (r.content_type) head += "Content-Type: " + *r.content_type + "\r\n";
    // Content-Length is the body size plus one, so even a complete body would be short. For a
    // 10-byte body the header says 11 and only 5 bytes follow; an empty body announces 1 and sends
    // nothing.
    head += "Content-Length: " + std::to_string(r.body.size() + 1) + "\r\n\r\n";
    auto raw = std::make_shared<std::string>(head + r.body.substr(0, r.body.size() / 2));
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    net::async_write(stream_, net::buffer(*raw),
                     [self = this->shared_from_this(), raw](beast::error_code, std::size_t) {
                       // The socket is closed whatever the write's result, with no TLS
                       // close_notify.
                       beast::error_code ignored;
                       beast::get_lowest_layer(self->stream_).socket().close(ignored);
                     });
  }

  void reply_and_close(int status, const std::string& text) {
    // Forces send to close after writing. The reply's version is that of the previous request on
    // this connection, or 11 on the first.
    keep_alive_ = false;
    send(error_reply(status, text));
  }

  void do_close() {
    if constexpr (kIsTls<Stream>) {
      // Sends the TLS close_notify, bounded to 5 seconds, then closes the socket whether or not
      // the shutdown succeeded.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      // Only the sending side is shut; the socket closes when the session is released.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  net::steady_timer timer_;
  std::shared_ptr<ServiceCore> core_;
  beast::flat_buffer buffer_;
  // Optional so it can be re-emplaced for each request.
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  // Used for replies sent before any request has been parsed.
  unsigned version_ = 11;
};

}  // namespace

void start_http_session(tcp::socket&& socket, ssl::context* tls,
                        std::shared_ptr<ServiceCore> core) {
  // A null TLS context means plain HTTP on this listener.
  if (tls) {
    std::make_shared<HttpSession<TlsStream>>(std::move(socket), *tls, std::move(core))->run();
  } else {
    std::make_shared<HttpSession<PlainStream>>(std::move(socket), std::move(core))->run();
  }
}

}  // namespace vyr::devservice
