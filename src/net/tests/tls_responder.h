// A tiny HTTPS responder on 127.0.0.1 (ephemeral port) for tests: a self-signed certificate
// made on the spot, one thread per connection, keep-alive, and a scripted handler. It speaks
// HTTP/1.1, and HTTP/2 to a client that takes it when offered (ALPN "h2").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace vyr::testing {

// Over HTTP/2 the header block is not decoded (HPACK): method, target and headers stay empty,
// and a request is known by its connection, its place and its body.
struct SeenRequest {
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  int connection = 0;    // which connection carried it: 1 for the first accepted, and so on
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive); nullptr when absent.
  const std::string* header(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Resets the connection (RST) instead of answering, after the request was read in full.
  bool reset = false;
};

// What the responder does with a keep-alive connection left idle after a reply, as servers and
// the boxes between do.
enum class IdleEnd {
  kNever,
  kCloseNotify,  // TLS close_notify, then FIN (nginx, Go's net/http, Apache)
  // TLS close_notify, the socket left open until the client closes it (a server waiting for the
  // client's own close_notify). What still arrives on it is read and counted, never answered.
  kCloseNotifyKeepOpen,
  kFin,     // FIN alone, no TLS goodbye
  kReset,   // RST
  kSilent,  // stops reading it and says nothing (a NAT or load balancer that dropped it)
};

struct ResponderOptions {
  IdleEnd idle_end = IdleEnd::kNever;
  std::chrono::milliseconds idle_time{0};  // idle time after a reply before the connection ends
  bool http2 = false;                      // offers HTTP/2 as well as HTTP/1.1
};

class TlsResponder {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  explicit TlsResponder(Handler handler, ResponderOptions options = {});
  ~TlsResponder();

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // PEM file of the self-signed certificate (the trust anchor clients need).
  const std::string& ca_file() const { return ca_file_; }
  int connections() const { return connections_.load(); }
  // Connections ended (or left silent) for being idle.
  int idle_ended() const { return idle_ended_.load(); }
  std::vector<SeenRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  // Each returns whether the connection was ended (closed) for lying idle.
  bool serve_http1(ssl_st* ssl, int fd, int connection);
  bool serve_http2(ssl_st* ssl, int fd, int connection);
  // Whether the connection lay idle for the idle time, with nothing of a request read.
  bool idle_expired(ssl_st* ssl, int fd, const std::string& unread) const;
  // Ends a connection that lay idle as the options say. True when it is to be closed now; false
  // when it stays open to be read (kCloseNotifyKeepOpen).
  bool end_idle(ssl_st* ssl, int fd);
  void record(const SeenRequest& request);

  Handler handler_;
  ResponderOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::string ca_file_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> idle_ended_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vyr::testing
