// Socket side of the service (Boost.Beast/Asio + OpenSSL). Internal: never in public headers.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "core.h"
#include "vyr/util/result.h"

namespace vyr::devservice {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

enum class Role { kApi, kGateway };

// Starts one connection's session; it lives as long as its pending operations. `tls` null
// serves plain text.
void start_http_session(tcp::socket&& socket, ssl::context* tls, std::shared_ptr<ServiceCore> core);
void start_gateway_session(tcp::socket&& socket, ssl::context* tls,
                           std::shared_ptr<ServiceCore> core);

// One listening socket and its accept loop.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens; the error names the failed step and the address.
  static Result<std::shared_ptr<Listener>> open(net::io_context& ioc, const tcp::endpoint& at,
                                                Role role, ssl::context* tls,
                                                std::shared_ptr<ServiceCore> core);
  std::uint16_t port() const { return port_; }
  void run();
  void close();  // any thread

  Listener(net::io_context& ioc, Role role, ssl::context* tls, std::shared_ptr<ServiceCore> core);

 private:
  void do_accept();

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  Role role_;
  ssl::context* tls_;
  std::shared_ptr<ServiceCore> core_;
  std::uint16_t port_ = 0;
};

}  // namespace vyr::devservice
