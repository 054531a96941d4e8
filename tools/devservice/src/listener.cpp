/*
 * Accepts TCP connections on one endpoint and hands each one to an HTTP API session or a gateway
 * session according to its role, over TLS when a context is given. open() creates the listener and
 * runs open, reuse_address, v6_only (for IPv6 only), bind and listen in that order, returning the
 * first failure together with the address. run() starts an accept loop that re-arms itself after
 * every connection. The acceptor and its retry timer share one strand, and close() is posted onto
 * that strand.
 */
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "net.h"

namespace vyr::devservice {

Listener::Listener(net::io_context& ioc, Role role, ssl::context* tls,
                   std::shared_ptr<ServiceCore> core)
    : ioc_(ioc),
      acceptor_(net::make_strand(ioc)),
      retry_(acceptor_.get_executor()),
      role_(role),
      tls_(tls),
      core_(std::move(core)) {}

Result<std::shared_ptr<Listener>> Listener::open(net::io_context& ioc, const tcp::endpoint& at,
                                                 Role role, ssl::context* tls,
                                                 std::shared_ptr<ServiceCore> core) {
  auto l = std::make_shared<Listener>(ioc, role, tls, std::move(core));
  const std::string where = at.address().to_string() + ":" + std::to_string(at.port());
  boost::system::error_code ec;
  l->acceptor_.open(at.protocol(), ec);
  if (ec) return err("open " + where + ": " + ec.message());
  l->acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return err("set_option " + where + ": " + ec.message());
  if (at.address().is_v6()) {
    // Only ::1 itself: never the IPv4-mapped addresses, which the other listener serves.
    l->acceptor_.set_option(net::ip::v6_only(true), ec);
    if (ec) return err("set_option " + where + ": " + ec.message());
  }
  l->acceptor_.bind(at, ec);
  if (ec) return err("bind " + where + ": " + ec.message());
  l->acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err("listen " + where + ": " + ec.message());
  // Read back from the socket, so binding port 0 reports the port the OS picked.
  l->port_ = l->acceptor_.local_endpoint(ec).port();
  if (ec) return err("local_endpoint " + where + ": " + ec.message());
  return l;
}

void Listener::run() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->do_accept(); });
}

void Listener::close() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

void Listener::do_accept() {
  acceptor_.async_accept(
      net::make_strand(ioc_),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        // After close(), the pending accept fails; checking is_open first ends the loop instead of
        // retrying.
        if (!self->acceptor_.is_open()) return;
        if (ec) {
          // A peer that left, or no file descriptors: try again shortly rather than spin.
          self->retry_.expires_after(std::chrono::milliseconds(50));
          self->retry_.async_wait([self](boost::system::error_code) {
            if (self->acceptor_.is_open()) self->do_accept();
          });
          return;
        }
        if (self->role_ == Role::kApi)
          start_http_session(std::move(socket), self->tls_, self->core_);
        else
          start_gateway_session(std::move(socket), self->tls_, self->core_);
        // Re-arms the accept only after the connection has been handed off.
        self->do_accept();
      });
}

}  // namespace vyr::devservice
