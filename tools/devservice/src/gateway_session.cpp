// One gateway connection: TLS handshake, the HTTP upgrade request (checked, logged, maybe
// refused with a real status), then a WebSocket that receives the topic's frames. Reads only
// drain what the client sends; Beast answers pings and the close handshake while reading.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <atomic>
#include <deque>
#include <optional>

#include "codec.h"
#include "net.h"

namespace vyr::devservice {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxQueuedFrames = 65536;  // a client this far behind is cut off
constexpr std::size_t kMaxClientMessage = 1024 * 1024;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

struct Frame {
  std::shared_ptr<const std::string> bytes;
  bool binary = false;
};

template <class Stream>
class GatewaySession : public FrameSink,
                       public std::enable_shared_from_this<GatewaySession<Stream>> {
 public:
  GatewaySession(tcp::socket&& socket, ssl::context& tls,
                 std::shared_ptr<ServiceCore> core) requires kIsTls<Stream>
      : ws_(std::move(socket), tls), core_(std::move(core)) {}
  GatewaySession(tcp::socket&& socket, std::shared_ptr<ServiceCore> core) requires(!kIsTls<Stream>)
      : ws_(std::move(socket)), core_(std::move(core)) {}

  ~GatewaySession() override {
    if (registered_) core_->hub.remove(topic_, this);
  }

  void run() {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::get_lowest_layer(self->ws_).expires_after(kHandshakeTimeout);
      if constexpr (kIsTls<Stream>) {
        self->ws_.next_layer().async_handshake(ssl::stream_base::server,
                                               [self](beast::error_code ec) {
                                                 if (!ec) self->read_request();
                                               });
      } else {
        self->read_request();
      }
    });
  }

  void send(std::shared_ptr<const std::string> bytes, bool binary) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), bytes = std::move(bytes), binary]() mutable {
                if (self->ended_) return;
                if (self->queue_.size() >= kMaxQueuedFrames) return self->cut();
                self->queue_.push_back(Frame{std::move(bytes), binary});
                if (self->queue_.size() == 1) self->do_write();
              });
  }

  void drop(bool graceful) override {
    // Leave the registry at once, so a test that waits for the client's reconnection does not
    // count this connection.
    unregister();
    net::post(ws_.get_executor(), [self = this->shared_from_this(), graceful] {
      if (self->ended_) return;
      if (!graceful) return self->cut();
      self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
    });
  }

  void silence(std::function<void()> done) override {
    unregister();
    net::post(ws_.get_executor(), [self = this->shared_from_this(), done = std::move(done)] {
      if (!self->ended_) {
        self->end();
        // Parked first: the pending read ends aborted and lets go of the session, but the socket
        // must stay open. Cancelling leaves no read in flight, so pings go unanswered.
        self->core_->hub.park(self);
        beast::get_lowest_layer(self->ws_).cancel();
      }
      done();
    });
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_request(ec);
                     });
  }

  void on_request(beast::error_code ec) {
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuse(400, "malformed upgrade request: " + ec.message());
      return;
    }
    const auto& req = parser_->get();
    LoggedRequest entry;
    entry.listener = "gateway";
    entry.method = std::string(req.method_string());
    entry.target = std::string(req.target());
    const auto [path, query_text] = split_target(entry.target);
    entry.path = percent_decode(path).value_or(path);
    for (const auto& f : req)
      entry.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    entry.body = req.body();
    HttpRequest as_http{entry.method, entry.target, entry.headers, entry.body};
    core_->log_request(std::move(entry));

    if (!websocket::is_upgrade(req)) return refuse(426, "upgrade_required");
    auto query = parse_query(query_text);
    if (!query) return refuse(400, "bad percent-encoding in query");
    std::string topic, token;
    for (const auto& [k, v] : *query) {
      if (k == "topic" && topic.empty()) topic = v;
      if (k == "token" && token.empty()) token = v;
    }
    if (topic.empty()) return refuse(400, "missing topic");
    if (auto status = core_->take_handshake_refusal()) return refuse(*status, "refused");

    std::vector<std::string> creds;
    if (auto bearer = bearer_token(as_http)) creds.push_back(*bearer);
    if (!token.empty()) creds.push_back(token);
    switch (core_->state.gateway_access(topic, creds)) {
      case Outcome::kNotFound:
        return refuse(404, "not_found");
      case Outcome::kUnauthorized:
        return refuse(401, "unauthorized");
      case Outcome::kForbidden:
        return refuse(403, "forbidden");
      case Outcome::kOk:
        break;
    }

    topic_ = topic;
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vyr-devservice"); }));
    ws_.read_message_max(kMaxClientMessage);
    // A held handshake completes on the session's own strand once the hold ends.
    core_->accept_handshake([self = this->shared_from_this()] {
      net::dispatch(self->ws_.get_executor(), [self] { self->accept(); });
    });
  }

  void accept() {
    ws_.async_accept(parser_->get(), [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->registered_ = true;
      self->core_->hub.add(self->topic_, self);
      self->do_read();
    });
  }

  // Answers the upgrade request with a plain HTTP status and ends the connection.
  void refuse(int status, const std::string& text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(http::field::server, "vyr-devservice");
    res->set(http::field::content_type, "application/json");
    if (status == 426) res->set(http::field::upgrade, "websocket");
    res->body() = dump_json(ojson{{"error", text}});
    res->keep_alive(false);
    res->prepare_payload();
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    http::async_write(
        ws_.next_layer(), *res,
        [self = this->shared_from_this(), res](beast::error_code, std::size_t) { self->cut(); });
  }

  void do_read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      // The client sends no application frames; whatever comes is drained.
      self->buffer_.consume(self->buffer_.size());
      self->do_read();
    });
  }

  void do_write() {
    const Frame& f = queue_.front();
    ws_.binary(f.binary);
    ws_.async_write(net::buffer(*f.bytes),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->end();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->do_write();
                    });
  }

  void unregister() {
    const bool was = registered_.exchange(false);
    if (was) core_->hub.remove(topic_, this);
  }

  void end() {
    ended_ = true;
    // A non-empty queue has its front frame in a write still in flight, which reads its bytes
    // until it completes: only the frames behind it go.
    if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
    unregister();
  }

  // Cuts the TCP connection without a closing handshake.
  void cut() {
    end();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<ServiceCore> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string topic_;
  std::deque<Frame> queue_;
  // registered_ is touched from drop() on other threads as well as from the strand.
  std::atomic<bool> registered_{false};
  bool ended_ = false;
};

}  // namespace

void start_gateway_session(tcp::socket&& socket, ssl::context* tls,
                           std::shared_ptr<ServiceCore> core) {
  if (tls) {
    std::make_shared<GatewaySession<TlsStream>>(std::move(socket), *tls, std::move(core))->run();
  } else {
    std::make_shared<GatewaySession<PlainStream>>(std::move(socket), std::move(core))->run();
  }
}

}  // namespace vyr::devservice
