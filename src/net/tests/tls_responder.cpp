/*
 * A loopback TLS server for tests that answers HTTP/1.1 or HTTP/2 with replies from a handler. The
 * constructor makes a self-signed P-256 certificate, writes it to a temporary PEM file for clients
 * to trust, binds a free port and starts the accept thread. Each accepted connection gets a worker
 * running serve, which does the handshake and picks serve_http1 or serve_http2 by the ALPN result.
 * Both record every request into seen_ under mu_ and, after a reply, let idle_expired and end_idle
 * end a quiet connection in the way the options choose. The destructor stops accepting first, then
 * shuts the open sockets so the workers return, and joins them.
 */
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
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <strings.h>

namespace vyr::testing {
namespace {

// The certificate is both issuer and subject because it signs itself; X509_add_ext adds a copy, so
// the local extension is freed.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Any status not listed gets a generic phrase; only the text of the status line changes.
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

// Matches names case-insensitively and returns the first match, or nullptr; the pointer lives only
// as long as this SeenRequest.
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
  // The version field counts from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  // Masked to 31 bits so the serial is positive and fits a long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert),
                   static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Valid from an hour in the past, so a clock running slightly behind still accepts it.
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

  // The pid and a random number keep responders in parallel threads or processes from sharing a
  // file; the destructor removes it.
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
  if (options_.http2) {
    SSL_CTX_set_alpn_select_cb(
        ctx,
        +[](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
            unsigned in_len, void*) {
          // SSL_select_next_proto takes the first entry of this list that the client also offers,
          // so h2 wins whenever offered; with no overlap, NOACK goes on without ALPN and serve
          // falls back to HTTP/1.1.
          static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, out_len, kOffered, sizeof kOffered - 1, in, in_len) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  ctx_ = ctx;
  X509_free(cert);
  EVP_PKEY_free(key);

  // The address is zeroed, so port 0 lets the kernel pick a free loopback port, which getsockname
  // then reads back into port_.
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
  // Started last, since serve relies on ctx_ and the options already being set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsResponder::~TlsResponder() {
  // Setting this ends accept_loop within one 20 ms poll; joining it before taking mu_ means no
  // worker can be added to workers_ while they are joined.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close: a worker blocked in SSL_read sees the end of the stream, while
    // closing the descriptor stays with serve.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::filesystem::remove(ca_file_);
}

// Returns a copy taken under the lock, so callers can read while workers keep recording.
std::vector<SeenRequest> TlsResponder::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void TlsResponder::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms poll bounds how long stopping_ goes unchecked.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connection numbers start at 1 and rise with each accept, letting tests tell requests on
    // different connections apart.
    int connection = ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void TlsResponder::record(const SeenRequest& request) {
  std::lock_guard lock(mu_);
  seen_.push_back(request);
}

// Idle means every received byte has been consumed and nothing arrives for idle_time; only a poll
// time-out counts, so any data or error returns false.
bool TlsResponder::idle_expired(SSL* ssl, int fd, const std::string& unread) const {
  if (options_.idle_end == IdleEnd::kNever || !unread.empty() || SSL_pending(ssl) > 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(options_.idle_time.count())) == 0;
}

// Returns whether serve should close now. Close_notify and reset let serve close (FIN, or RST via
// a zero linger). The two kinds that keep the socket open count idle_ended_ here, because serve
// never sees them end.
bool TlsResponder::end_idle(SSL* ssl, int fd) {
  switch (options_.idle_end) {
    case IdleEnd::kCloseNotify:
      SSL_shutdown(ssl);
      return true;
    case IdleEnd::kCloseNotifyKeepOpen:
      SSL_shutdown(ssl);
      ++idle_ended_;
      return false;
    case IdleEnd::kReset: {
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return true;
    }
    case IdleEnd::kSilent:
      ++idle_ended_;
      // Whatever comes next on a dropped connection is never read; it ends with the responder.
      while (!stopping_) ::poll(nullptr, 0, 20);
      return true;
    case IdleEnd::kFin:
    case IdleEnd::kNever:
      break;
  }
  return true;
}

void TlsResponder::serve(int fd, int connection) {
  bool ended_idle = false;  // closed for lying idle
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
    // Only an ALPN choice of exactly "h2" selects HTTP/2; anything else, including no ALPN, is
    // served as HTTP/1.1.
    const bool h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    ended_idle = h2 ? serve_http2(ssl, fd, connection) : serve_http1(ssl, fd, connection);
  }
  SSL_free(ssl);
  // Closing and erasing under mu_ keeps the destructor's shutdown from reaching a descriptor
  // number that is already closed and perhaps reused.
  std::lock_guard lock(mu_);
  ::close(fd);
  std::erase(open_fds_, fd);
  // Counted once the client can see the end, so that a client waiting for the count never
  // writes into the connection while it is still open.
  if (ended_idle && options_.idle_end != IdleEnd::kSilent) ++idle_ended_;
}

namespace {

// Reads what a connection sends into a buffer, a TLS record at a time.
struct Reader {
  SSL* ssl;
  std::string buf;
  // False at the end of the stream or on an error.
  bool fill() {
    char chunk[4096];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Reads until buf holds at least size bytes; false if the stream ends first.
  bool fill_to(size_t size) {
    while (buf.size() < size) {
      if (!fill()) return false;
    }
    return true;
  }
};

}  // namespace

bool TlsResponder::serve_http1(SSL* ssl, int fd, int connection) {
  Reader in{ssl, {}};
  bool replied = false;
  bool closed = false;  // said goodbye and kept the socket open: nothing more is answered
  for (;;) {
    // Checked only after a reply, so only the gap between a reply and the next request counts as
    // idle.
    if (!closed && replied && idle_expired(ssl, fd, in.buf)) {
      if (end_idle(ssl, fd)) return true;
      closed = true;
    }
    size_t end;
    bool open = true;
    // The head may arrive over several records, or together with the next request, which stays in
    // buf.
    while ((end = in.buf.find("\r\n\r\n")) == std::string::npos && (open = in.fill())) {
    }
    if (!open) break;
    std::string& buf = in.buf;
    SeenRequest req;
    req.connection = connection;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For example "GET /a HTTP/1.1" splits at the first and last spaces into GET, /a and HTTP/1.1.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.protocol = first.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t content_length = 0;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      // Lines without a colon are skipped; only Content-Length frames a body, so without it the
      // body is empty.
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
        content_length = std::stoul(value);
      }
    }
    // Part of the body may already be in buf from reading the head.
    if (!in.fill_to(content_length)) break;
    req.body = buf.substr(0, content_length);
    buf.erase(0, content_length);
    // Recorded even after a goodbye, so a request written into a closed-off connection shows in
    // requests() although nobody answers it.
    record(req);
    if (closed) continue;
    CannedReply reply = handler_(req);
    if (reply.reset) {
      // A zero linger makes the close in serve send RST, so the request has been read but never
      // answered.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      break;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n" + reply.body;
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
    replied = true;
  }
  return false;
}

namespace {

// HTTP/2 frame types and flags (RFC 9113, section 6).
constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr size_t kMaxFrame = 16384;  // the client's SETTINGS_MAX_FRAME_SIZE until it says more

// The 9-byte header holds a 24-bit length, the type, the flags and a 31-bit stream id with the
// reserved bit cleared.
void put_frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream,
               std::string_view payload) {
  const size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8),
                        static_cast<char>(n),
                        static_cast<char>(type),
                        static_cast<char>(flags),
                        static_cast<char>(stream >> 24 & 0x7f),
                        static_cast<char>(stream >> 16),
                        static_cast<char>(stream >> 8),
                        static_cast<char>(stream)};
  out.append(head, 9);
  out.append(payload);
}

// An HPACK string literal without Huffman coding (RFC 7541, sections 5.1 and 5.2).
void put_hpack_string(std::string& out, std::string_view s) {
  // A 7-bit prefix with the Huffman bit clear; 300 bytes become 127, then 173 (45 plus the
  // continuation bit), then 1.
  size_t n = s.size();
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>(n % 128 + 128);
    out += static_cast<char>(n);
  }
  out.append(s);
}

// The reply's header block: every field a literal never added to the dynamic table, so the
// client's decoder needs nothing the responder would have to remember.
std::string hpack_reply(const CannedReply& reply) {
  std::string block;
  block += '\x08';  // literal without indexing, name ":status" (static table entry 8)
  put_hpack_string(block, std::to_string(reply.status));
  auto field = [&](std::string name, std::string_view value) {
    // HTTP/2 field names must be lower case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    block += '\x00';  // literal without indexing, new name
    put_hpack_string(block, name);
    put_hpack_string(block, value);
  };
  for (const auto& [k, v] : reply.headers) field(k, v);
  if (reply.status != 204) field("content-length", std::to_string(reply.body.size()));
  return block;
}

}  // namespace

bool TlsResponder::serve_http2(SSL* ssl, int fd, int connection) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Reader in{ssl, {}};
  // Without the client preface the connection is dropped without a reply.
  if (!in.fill_to(kPreface.size()) || in.buf.compare(0, kPreface.size(), kPreface) != 0) {
    return false;
  }
  in.buf.erase(0, kPreface.size());
  auto send = [&](const std::string& out) {
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
  };
  std::string out;
  // An empty SETTINGS frame is the server's preface and keeps every default.
  put_frame(out, kSettings, 0, 0, "");
  if (!send(out)) return false;
  std::map<uint32_t, SeenRequest> arriving;  // requests whose body is still coming, by stream
  bool replied = false;
  bool closed = false;  // said goodbye and kept the socket open: nothing more is answered
  for (;;) {
    // Also waits until no request is half-arrived, so a pause inside a request never counts as
    // idle.
    if (!closed && replied && arriving.empty() && idle_expired(ssl, fd, in.buf)) {
      if (end_idle(ssl, fd)) return true;
      closed = true;
    }
    if (!in.fill_to(9)) break;
    const auto* b = reinterpret_cast<const unsigned char*>(in.buf.data());
    const size_t length = size_t{b[0]} << 16 | size_t{b[1]} << 8 | b[2];
    const uint8_t type = b[3], flags = b[4];
    const uint32_t stream =
        uint32_t{b[5] & 0x7fu} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[7]} << 8 | b[8];
    if (!in.fill_to(9 + length)) break;
    std::string payload = in.buf.substr(9, length);
    in.buf.erase(0, 9 + length);
    out.clear();
    if (type == kSettings && !(flags & kAck)) put_frame(out, kSettings, kAck, 0, "");
    if (type == kPing && !(flags & kAck)) put_frame(out, kPing, kAck, 0, payload);
    if (type == kHeaders) {
      // The header block is never decoded, so an HTTP/2 SeenRequest carries only its protocol,
      // connection and body.
      SeenRequest& req = arriving[stream];
      req.protocol = "HTTP/2";
      req.connection = connection;
    }
    if (type == kData && arriving.count(stream) != 0) {
      std::string_view data = payload;
      if ((flags & kPadded) && !data.empty()) {
        const size_t pad = static_cast<unsigned char>(data[0]);
        // The first byte gives the pad length; with 10 bytes and pad 3, the data is bytes 1 to 6,
        // and an oversized pad leaves nothing.
        data = data.substr(1, data.size() - 1 - std::min(pad, data.size() - 1));
      }
      arriving[stream].body.append(data);
    }
    // A request is answered as soon as END_STREAM arrives, whether on its HEADERS or on its last
    // DATA frame.
    if ((type == kHeaders || type == kData) && (flags & kEndStream) &&
        arriving.count(stream) != 0) {
      SeenRequest req = std::move(arriving[stream]);
      arriving.erase(stream);
      record(req);
      if (!closed) {
        CannedReply reply = handler_(req);
        if (reply.reset) {
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          break;
        }
        // An empty body ends the stream on HEADERS; otherwise DATA frames of at most 16384 bytes
        // follow, so 20000 bytes go out as 16384 and 3616, with END_STREAM on the last.
        const bool no_body = reply.body.empty();
        put_frame(out, kHeaders, kEndHeaders | (no_body ? kEndStream : 0), stream,
                  hpack_reply(reply));
        for (size_t at = 0; at < reply.body.size(); at += kMaxFrame) {
          const bool last = at + kMaxFrame >= reply.body.size();
          put_frame(out, kData, last ? kEndStream : 0, stream,
                    std::string_view(reply.body).substr(at, kMaxFrame));
        }
        replied = true;
      }
    }
    // The acknowledgements and replies for one frame go out in one write; once closed, nothing
    // more is written, not even acknowledgements.
    if (!out.empty() && !closed && !send(out)) break;
  }
  return false;
}

}  // namespace vyr::testing
