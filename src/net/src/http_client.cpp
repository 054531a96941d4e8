#include "vyr/net/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "trust_store.h"
#include "vyr/config/build_constants.h"

namespace vyr::net {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_header(const HttpRequest& r, std::string_view name) {
  for (const HttpHeader& h : r.headers) {
    if (iequals(h.name, name)) return true;
  }
  return false;
}

// A header that would split the request (CR, LF) or be cut short (NUL) never reaches the wire.
Status check_header(const HttpHeader& h) {
  auto bad = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (h.name.empty() || bad(h.name) || h.name.find_first_of(": \t") != std::string::npos) {
    return err("invalid header name \"" + std::string(h.name.substr(0, 40)) + "\"");
  }
  if (bad(h.value))
    return err("invalid value for header " + h.name + ": it contains CR, LF or NUL");
  return ok_status();
}

Result<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("could not read CA file " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string scheme_of(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return "";
  std::string s(url.substr(0, p));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Adds the certificates and CRLs of `pem` to `store`, as libcurl reads a CA blob. False when the
// text is not PEM or holds neither.
bool add_ca_pem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return added > 0;
}

// Every connection's TLS context gets the one store read at start. libcurl would otherwise parse
// the whole CA bundle again for each new connection: with fifty topics fetched at once that cost
// seconds of CPU, most of it waiting on OpenSSL's locks.
CURLcode use_shared_ca_store(CURL*, void* ssl_ctx, void* store) {
  auto* s = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(s) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), s);
  return CURLE_OK;
}

// A pooled easy handle and the sockets of the connections its cache keeps open, so that a call
// can look at a reused connection before writing on it (libcurl names no socket before the
// transfer ends). One thread uses a handle at a time.
struct PooledHandle {
  CURL* curl = nullptr;
  std::vector<curl_socket_t> sockets;
};

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  curl_socket_t s = ::socket(a->family, a->socktype, a->protocol);
  if (s != CURL_SOCKET_BAD) static_cast<PooledHandle*>(user)->sockets.push_back(s);
  return s;
}

int close_socket(void* user, curl_socket_t s) {
  std::erase(static_cast<PooledHandle*>(user)->sockets, s);
  return ::close(s);
}

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The handle's socket connected from `local_port` to `remote_port`, or CURL_SOCKET_BAD.
curl_socket_t find_socket(const PooledHandle& h, int local_port, int remote_port) {
  for (curl_socket_t s : h.sockets) {
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
      continue;
    }
    if (port_of(local) == local_port && port_of(remote) == remote_port) return s;
  }
  return CURL_SOCKET_BAD;
}

// Whether the server has ended (or is ending) an idle connection. Between calls nothing is owed
// on it: the last reply was read in full. So the end of the stream, an error, or any byte
// waiting (a TLS close_notify, a "408" sent before closing) means it must not carry a request.
// libcurl 7.88's own check takes a waiting byte for a live connection: after a server closed an
// idle connection with a close_notify, as TLS servers do, the next call was written into it.
bool idle_connection_ended(curl_socket_t s) {
  char byte;
  ssize_t n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Whether the connection's TLS layer has already taken the server's close_notify. libcurl's
// HTTP/2 check reads what waits on an idle connection and takes that alert for a live
// connection too, leaving nothing on the socket to see while the server keeps it open.
bool tls_closed_by_server(CURL* h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  return (SSL_get_shutdown(static_cast<SSL*>(info->internals)) & SSL_RECEIVED_SHUTDOWN) != 0;
}

struct Transfer {
  PooledHandle* handle = nullptr;
  HttpResponse response;
  size_t max_body = 0;
  bool too_large = false;
  // Requests put on the wire by this transfer, and whether a reply began since the last one.
  int requests_sent = 0;
  bool reply_seen = false;
  bool resend_refused = false;
  // The first request was held back: the reused connection it was to go out on had ended.
  bool ended_connection = false;
};

// libcurl sends a request again on a fresh connection when a reused connection died before any
// reply byte came back. The service may well have acted on the first copy (a purchase, a
// one-time code), so a second send without a reply in between is refused: the call fails. A
// redirect is told apart by the reply that came before it.
//
// Before the first request goes out on a reused connection, that connection is checked: one the
// server ended while it lay idle is refused before anything is written, and the call is made
// again on a new connection (the service never saw it, so it still sees one copy).
int before_request(void* user, char*, char*, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->requests_sent > 0 && !t->reply_seen) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->requests_sent == 0) {
    long new_connections = 0;
    curl_easy_getinfo(t->handle->curl, CURLINFO_NUM_CONNECTS, &new_connections);
    curl_socket_t s =
        new_connections == 0 ? find_socket(*t->handle, local_port, remote_port) : CURL_SOCKET_BAD;
    if (s != CURL_SOCKET_BAD &&
        (idle_connection_ended(s) || tls_closed_by_server(t->handle->curl))) {
      t->ended_connection = true;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  ++t->requests_sent;
  t->reply_seen = false;
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->reply_seen = true;
    t->response.headers.clear();  // a new response (redirect or 100-continue) starts
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

HttpClientOptions HttpClientOptions::from_environment(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  HttpClientOptions o;
  auto first = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      if (auto v = getenv(name); v && !v->empty()) return *v;
    }
    return "";
  };
  o.extra_ca_file = first("SSL_CERT_FILE", "SSL_CERT_FILE");
  o.http_proxy = first("HTTP_PROXY", "http_proxy");
  o.https_proxy = first("HTTPS_PROXY", "https_proxy");
  o.all_proxy = first("ALL_PROXY", "all_proxy");
  o.no_proxy = first("NO_PROXY", "no_proxy");
  return o;
}

// DNS answers and TLS sessions are shared through one CURLSH. Live connections are kept by a
// pool of easy handles instead: libcurl 7.88 documents connection sharing through CURLSH as
// unsafe between concurrent threads, while an easy handle keeps its own connection cache across
// curl_easy_reset.
struct HttpClient::Impl {
  HttpClientOptions options;
  X509_STORE* ca_store = nullptr;
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<std::unique_ptr<PooledHandle>> idle;
  std::atomic<bool> closed{false};

  static constexpr size_t kMaxIdle = 8;

  ~Impl() {
    for (auto& h : idle) curl_easy_cleanup(h->curl);
    if (share) curl_share_cleanup(share);
    if (ca_store) X509_STORE_free(ca_store);
  }

  std::unique_ptr<PooledHandle> take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        std::unique_ptr<PooledHandle> h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h->curl);
        return h;
      }
    }
    auto h = std::make_unique<PooledHandle>();
    h->curl = curl_easy_init();
    if (h->curl == nullptr) return nullptr;
    return h;
  }

  void give_back(std::unique_ptr<PooledHandle> h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(h));
    } else {
      curl_easy_cleanup(h->curl);  // closes its sockets through `h`, still alive here
    }
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

void HttpClient::close() { impl_->closed.store(true); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return err(std::string("libcurl: ") + curl_easy_strerror(global));

  auto impl = std::make_unique<Impl>();
  if (options.user_agent.empty()) options.user_agent = build::kUserAgent;
  impl->ca_store = X509_STORE_new();
  if (impl->ca_store == nullptr) return err("OpenSSL: cannot create a certificate store");
  bool any_file = false;
  for (const std::string* file : {&options.system_ca_file, &options.extra_ca_file}) {
    if (file->empty()) continue;
    any_file = true;
    auto pem = read_whole(*file);
    if (!pem.ok()) return std::move(pem).take_error();
    // An empty system bundle is no reason to refuse an extra file that does the trusting; a
    // file chosen on purpose that trusts nothing is a mistake worth saying.
    if (!add_ca_pem(impl->ca_store, *pem) && file == &options.extra_ca_file) {
      return err("CA file " + *file + " holds no certificate that could be read");
    }
  }
  if (!any_file) return err("no CA certificates configured");
  settle_shared_store(impl->ca_store);
  impl->options = std::move(options);

  impl->share = curl_share_init();
  if (!impl->share) return err("libcurl: cannot create a share handle");
  Impl* raw = impl.get();
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, raw);
  curl_share_setopt(
      impl->share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
      });
  curl_share_setopt(
      impl->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
      });
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  return send(request, nullptr);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, Failure* failure) const {
  Failure ignored;
  Failure& why = failure != nullptr ? *failure : ignored;
  why = Failure::kRefused;
  for (const HttpHeader& h : request.headers) VYR_TRY_STATUS(check_header(h));
  if (request.method.empty() ||
      request.method.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos) {
    return err("invalid request method");
  }
  if (impl_->closed.load()) return err("not sent: Vyr is quitting");
  why = Failure::kNoReply;
  const HttpClientOptions& o = impl_->options;
  std::unique_ptr<PooledHandle> pooled = impl_->take();
  if (!pooled) return err("libcurl: cannot create a request handle");
  CURL* h = pooled->curl;

  Transfer t;
  t.handle = pooled.get();
  t.max_body = o.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const HttpHeader& hd : request.headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" is its spelling of an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // libcurl adds these on its own; a request sends only the headers it lists.
  if (!has_header(request, "Accept")) headers = curl_slist_append(headers, "Accept:");
  // A POST, PUT or PATCH always carries a body for libcurl, if only an empty one, and would
  // get a form Content-Type of libcurl's own.
  const bool carries_body = request.body.has_value() || request.method == "POST" ||
                            request.method == "PUT" || request.method == "PATCH";
  if (carries_body && !has_header(request, "Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  headers = curl_slist_append(headers, "Expect:");

  std::string scheme = scheme_of(request.url);
  const std::string& proxy = scheme == "https" && !o.https_proxy.empty() ? o.https_proxy
                             : scheme == "http" && !o.http_proxy.empty() ? o.http_proxy
                                                                         : o.all_proxy;

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, pooled.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, pooled.get());
  // A connection idle this long is not reused: it may have been dropped on the way without a
  // word (a NAT or a load balancer), or its server may close it while the request is on its way.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle_reuse.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS: whatever the first request was, only https is followed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_ca_store);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->ca_store);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own lookup
  curl_easy_setopt(h, CURLOPT_NOPROXY, o.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's CONNECT reply is no reply to the request (and would hide a resend).
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  const std::string& m = request.method;
  const bool sends_body = carries_body;
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (m == "GET" && !sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (t.ended_connection) {
    // Nothing was written on the ended connection: the call goes out once, on a new one.
    t = Transfer{.handle = pooled.get(), .max_body = o.max_body_bytes};
    errbuf[0] = 0;
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    rc = curl_easy_perform(h);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A refused redirect shows as an unsupported protocol on a 3xx reply: say what happened.
  bool refused_redirect = rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400;
  curl_slist_free_all(headers);
  impl_->give_back(std::move(pooled));

  if (t.too_large || refused_redirect || rc == CURLE_TOO_MANY_REDIRECTS ||
      rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    why = Failure::kRefused;
  }
  if (t.too_large) {
    return err("reply body larger than " + std::to_string(o.max_body_bytes) + " bytes");
  }
  if (refused_redirect) return err("redirect refused: only https redirects are followed");
  if (t.resend_refused) {
    return err("connection closed before the reply; the request is not sent again");
  }
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return err(text);
  }
  t.response.status = static_cast<uint16_t>(status);
  return std::move(t.response);
}

}  // namespace vyr::net
