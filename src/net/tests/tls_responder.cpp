#include "tls_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <strings.h>

namespace vyr::testing {
namespace {

void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 409:
      return "Conflict";
    case 501:
      return "Not Implemented";
    default:
      return "Status";
  }
}

}  // namespace

const std::string* SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return &v;
  }
  return nullptr;
}

TlsResponder::TlsResponder(Handler handler, ResponderOptions options)
    : handler_(std::move(handler)), options_(options) {
  // A client that gave up (time-out, body limit) closes its end while we still write the reply;
  // the write must fail with EPIPE instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vyr test responder"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  add_ext(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_sign(cert, key, EVP_sha256());

  ca_file_ = (std::filesystem::temp_directory_path() /
              ("vyr-responder-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}()) + ".pem"))
                 .string();
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  ctx_ = ctx;
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("responder: bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsResponder::~TlsResponder() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::filesystem::remove(ca_file_);
}

std::vector<SeenRequest> TlsResponder::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TlsResponder::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsResponder::serve(int fd) {
  bool ended_idle = false;  // ended for lying idle
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    char chunk[4096];
    auto fill = [&]() {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    bool replied = false;
    // True when the connection lay idle after a reply for the idle time.
    auto idle_expired = [&]() {
      if (options_.idle_end == IdleEnd::kNever || !replied || !buf.empty() ||
          SSL_pending(ssl) > 0) {
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, static_cast<int>(options_.idle_time.count())) == 0;
    };
    for (;;) {
      size_t end;
      bool open = true;
      if (idle_expired()) {
        if (options_.idle_end == IdleEnd::kCloseNotify) {
          SSL_shutdown(ssl);
        } else if (options_.idle_end == IdleEnd::kReset) {
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        // Counted once the client can see the end (after the close below), so that a client
        // waiting for the count never writes into the connection while it is still open.
        ended_idle = true;
        if (options_.idle_end == IdleEnd::kSilent) {
          ++idle_ended_;
          // Whatever comes next on a dropped connection is never read; it ends with the responder.
          while (!stopping_) ::poll(nullptr, 0, 20);
        }
        break;
      }
      while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = fill())) {
      }
      if (!open) break;
      SeenRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(line.substr(0, colon), value);
        if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
          content_length = std::stoul(value);
        }
      }
      while (buf.size() < content_length && (open = fill())) {
      }
      if (!open) break;
      req.body = buf.substr(0, content_length);
      buf.erase(0, content_length);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      CannedReply reply = handler_(req);
      if (reply.reset) {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        break;
      }
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      if (reply.status != 204)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      out += "\r\n" + reply.body;
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
      replied = true;
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  ::close(fd);
  std::erase(open_fds_, fd);
  if (ended_idle && options_.idle_end != IdleEnd::kSilent) ++idle_ended_;
}

}  // namespace vyr::testing
