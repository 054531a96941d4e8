// The gateway's WebSocket client on Boost.Beast. Every operation is asynchronous on a private
// io_context that the calling thread runs only up to a deadline, so connecting is bounded as a
// whole and a wait for the next frame can give up, or be woken from another thread, and let the
// gateway task look at its generation.
#include "vyr/net/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "trust_store.h"
#include "vyr/util/log.h"

namespace vyr::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

// The layers under the WebSocket, as types of our own so that the teardown below is theirs.
struct PlainLayer : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};
struct TlsLayer : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

// Once the WebSocket layer has sent its close frame it tears the connection down. Beast's own
// teardown waits for the peer (its TLS close_notify, or the end of its data) without a bound, so
// a dead peer could hold the connection forever, and an unclean end would replace the reason
// the connection was failed (a message over the limit, text that is not UTF-8) with a TLS error.
// Closing the socket at once keeps the reason and cannot hang.
template <class Layer, class Handler>
void close_now(Layer& layer, Handler&& handler) {
  error_code ec;
  beast::get_lowest_layer(layer).socket().close(ec);
  asio::post(layer.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}
template <class Handler>
void async_teardown(beast::role_type, PlainLayer& layer, Handler&& handler) {
  close_now(layer, std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type, TlsLayer& layer, Handler&& handler) {
  close_now(layer, std::forward<Handler>(handler));
}

// The default trust store (SSL_CERT_FILE / SSL_CERT_DIR, else the system's), read once and shared
// by every connection: reading the system bundle costs about 20 ms of CPU, paid otherwise by
// each of the gateway's connections, one per followed topic. It is read again when either
// variable or the file it names changes. Null when it cannot be made; the caller then reads the
// paths itself.
X509_STORE* shared_default_store() {
  static std::mutex mu;
  static X509_STORE* store = nullptr;  // guarded by mu; one reference held here
  static std::string key;              // guarded by mu
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  std::string file = env(X509_get_default_cert_file_env());
  if (file.empty()) file = X509_get_default_cert_file();
  std::string now = file + '\n' + env(X509_get_default_cert_dir_env()) + '\n';
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    now += std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
  }
  std::lock_guard lock(mu);
  if (store == nullptr || key != now) {
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
      X509_STORE_free(fresh);
      return nullptr;
    }
    settle_shared_store(fresh);
    X509_STORE_free(store);
    store = fresh;
    key = std::move(now);
  }
  return X509_STORE_up_ref(store) == 1 ? store : nullptr;
}

using PlainStream = websocket::stream<PlainLayer>;
using TlsStream = websocket::stream<TlsLayer>;

// Owns the io_context, the TLS context and the stream, in that order of construction, so the
// stream never outlives what it uses.
template <class Stream>
class Session final : public WsConnection {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  explicit Session(const WsRequest& req)
      : req_(req), tls_ctx_(ssl::context::tls_client), resolver_(ioc_), ws_(make_stream()) {}

  ~Session() override { shut_down(); }

  // Runs the whole opening sequence up to the request's time-out.
  WsConnectError connect() {
    deadline_ = steady::now() + req_.timeout;
    start_resolve();
    run_until_done(deadline_);
    if (!done_) {
      shut_down();
      return WsConnectError{0, "connect and handshake timed out after " +
                                   std::to_string(req_.timeout.count() / 1000) + " s"};
    }
    if (!failed_) {
      // The WebSocket layer takes over from here: reads are bounded by next()'s wait, and the
      // keep-alive pings tell a dead peer from a quiet one.
      const bool keep_alive = req_.idle_timeout.count() > 0;
      websocket::stream_base::timeout opt{
          websocket::stream_base::none(),
          keep_alive
              ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(req_.idle_timeout)
              : websocket::stream_base::none(),
          keep_alive};
      ws_.set_option(opt);
    }
    return error_;
  }

  bool failed() const { return failed_; }

  void wake() override {
    // The flag belongs to the thread that runs the io_context; the posted handler runs there,
    // in the current wait or at the start of the next one.
    asio::post(ioc_, [this] { woken_ = true; });
  }

  WsItem next(std::chrono::milliseconds wait) override {
    if (finished_) return final_;
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
        read_done_ = true;
        read_ec_ = ec;
      });
    }
    // A bounded wait is a timer of its own rather than run_one_until(), which Asio wakes every
    // second: with one connection per followed topic those wake-ups add up at idle.
    const bool bounded = wait != std::chrono::milliseconds::max();
    const uint64_t wait_id = ++wait_id_;
    waited_out_ = false;
    if (bounded) {
      wait_timer_.expires_after(wait);
      wait_timer_.async_wait([this, wait_id](error_code ec) {
        if (!ec && wait_id == wait_id_) waited_out_ = true;
      });
    }
    while (!read_done_ && !woken_ && !waited_out_) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one() == 0 && !read_done_ && !woken_ && !waited_out_) {
        // Nothing left that could end the wait (cannot happen while the read is pending).
        finish(WsItem{WsItem::Kind::kError, "the connection has nothing left to wait for"});
        return final_;
      }
    }
    if (bounded) wait_timer_.cancel();
    woken_ = false;
    if (!read_done_) return WsItem{WsItem::Kind::kNothing, {}};
    reading_ = false;
    if (read_ec_ == websocket::error::closed) {
      finish(WsItem{WsItem::Kind::kEnded, {}});
      return final_;
    }
    if (read_ec_) {
      finish(WsItem{WsItem::Kind::kError, read_error_text(read_ec_)});
      return final_;
    }
    WsItem item{ws_.got_text() ? WsItem::Kind::kText : WsItem::Kind::kBinary,
                beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return item;
  }

 private:
  // The read errors a user can act on, in words; the rest as the library words them.
  std::string read_error_text(error_code ec) const {
    if (ec == beast::error::timeout) {
      return "the peer stopped answering: nothing received for " +
             duration_text(req_.idle_timeout) + ", keep-alive ping unanswered";
    }
    if (ec == websocket::error::bad_frame_payload) {
      return "a text message was not valid UTF-8; connection closed";
    }
    if (ec == websocket::error::message_too_big) {
      return "a message was larger than the limit of " + std::to_string(ws_.read_message_max()) +
             " bytes; connection closed";
    }
    return ec.message();
  }

  static std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
  }

  Stream make_stream() {
    if constexpr (kTls) {
      tls_ctx_.set_verify_mode(ssl::verify_peer);
      if (X509_STORE* store = shared_default_store()) {
        SSL_CTX_set_cert_store(tls_ctx_.native_handle(), store);  // takes the reference
      } else {
        error_code ec;
        tls_ctx_.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
        // Not fatal: the handshake then fails on the certificate check, with its own line.
        if (ec) log_warn("ws tls: the default trust store did not load: " + ec.message());
      }
      return Stream(ioc_, tls_ctx_);
    } else {
      return Stream(ioc_);
    }
  }

  void run_until_done(steady::time_point deadline) {
    while (!done_) {
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0) {
        if (steady::now() >= deadline) return;
      }
    }
  }

  void fail(error_code ec, std::string_view step) {
    failed_ = true;
    done_ = true;
    error_.text = std::string(step) + ": " + ec.message();
  }

  void start_resolve() {
    resolver_.async_resolve(req_.host, std::to_string(req_.port),
                            [this](error_code ec, tcp::resolver::results_type results) {
                              if (ec || results.empty()) {
                                failed_ = true;
                                done_ = true;
                                error_.text = "resolve " + req_.host + ": " +
                                              (ec ? ec.message() + ": " : std::string()) +
                                              "could not resolve to any address";
                                return;
                              }
                              auto& low = beast::get_lowest_layer(ws_);
                              low.expires_at(deadline_);
                              low.async_connect(results,
                                                [this](error_code ec2, const tcp::endpoint&) {
                                                  if (ec2) return fail(ec2, "connect");
                                                  if constexpr (kTls) {
                                                    start_tls();
                                                  } else {
                                                    start_handshake();
                                                  }
                                                });
                            });
  }

  void start_tls() {
    if constexpr (kTls) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), req_.host.c_str())) {
        return fail(
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()),
            "ssl_sni");
      }
      tls.set_verify_callback(ssl::host_name_verification(req_.host));
      tls.async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) return fail(ec, "ssl_handshake");
        start_handshake();
      });
    }
  }

  void start_handshake() {
    beast::get_lowest_layer(ws_).expires_never();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - steady::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    websocket::stream_base::timeout opt{left, websocket::stream_base::none(), false};
    ws_.set_option(opt);
    ws_.set_option(
        websocket::stream_base::decorator([headers = req_.headers](websocket::request_type& r) {
          for (const auto& [name, value] : headers) r.set(name, value);
        }));
    const bool v6 = req_.host.find(':') != std::string::npos;
    host_header_ = (v6 ? "[" + req_.host + "]" : req_.host) + ":" + std::to_string(req_.port);
    ws_.async_handshake(response_, host_header_, req_.target, [this](error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        failed_ = true;
        done_ = true;
        error_.http_status = static_cast<int>(response_.result_int());
        error_.text = "HTTP " + std::to_string(error_.http_status);
        return;
      }
      if (ec) return fail(ec, "handshake");
      done_ = true;
    });
  }

  void finish(WsItem item) {
    finished_ = true;
    final_ = std::move(item);
    shut_down();
  }

  // Cuts the connection without a closing handshake. Handlers made ready by the close run
  // now; timers still pending (the WebSocket layer's own) are dropped with the io_context
  // rather than waited for.
  void shut_down() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_.restart();
    ioc_.poll();
    ioc_.stop();
  }

  WsRequest req_;
  asio::io_context ioc_;
  ssl::context tls_ctx_;
  tcp::resolver resolver_;
  Stream ws_;
  websocket::response_type response_;
  std::string host_header_;
  steady::time_point deadline_;
  bool done_ = false;
  bool failed_ = false;
  bool closed_ = false;
  WsConnectError error_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  asio::steady_timer wait_timer_{ioc_};
  uint64_t wait_id_ = 0;     // the wait whose timer may end it
  bool waited_out_ = false;  // the current wait's time is up
  bool woken_ = false;       // wake() reached the io_context's thread
  error_code read_ec_;
  bool finished_ = false;
  WsItem final_;
};

template <class Stream>
WsConnectResult connect_with(const WsRequest& request) {
  auto session = std::make_unique<Session<Stream>>(request);
  WsConnectError error = session->connect();
  if (session->failed() || !error.text.empty()) return WsConnectResult{nullptr, std::move(error)};
  return WsConnectResult{std::move(session), {}};
}

}  // namespace

WsConnectResult ws_connect(const WsRequest& request) {
  try {
    return request.tls ? connect_with<TlsStream>(request) : connect_with<PlainStream>(request);
  } catch (const std::exception& e) {
    // Asio reports resource exhaustion (no descriptors, no memory) by throwing.
    return WsConnectResult{nullptr, WsConnectError{0, e.what()}};
  }
}

}  // namespace vyr::net
