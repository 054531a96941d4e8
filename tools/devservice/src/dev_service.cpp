/*
 * Gives the public DevService interface over a ServiceCore. start prepares TLS or a private data
 * directory, enables persistence once, binds the API and gateway listeners on both loopback
 * addresses, and runs the event loop on worker threads. stop takes this down in an order that ends
 * connections and joins the workers before the remaining sessions are destroyed. The other methods
 * forward to the core. Those that change state go through changed, so with persistence on a failed
 * save comes back as their error, with the change undone.
 */
#include "vyr/devservice/dev_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "codec.h"
#include "core.h"
#include "net.h"
#include "tls_material.h"

namespace vyr::devservice {

namespace {

// A change made through the C++ API, as one change of the state (run_change): with
// persistence on, its result once the state file holds it, else the save's error and the change
// undone.
template <class Fn>
auto changed(ServiceCore& core, Fn fn) -> decltype(fn()) {
  // An optional holds the result, so the result type needs no default constructor. It is filled
  // only when the change runs to its end.
  std::optional<decltype(fn())> result;
  // A result the change produced is discarded when the save fails. Only the save's error is
  // returned.
  if (Status s = core.run_change([&] { result.emplace(fn()); }); !s.ok()) return err(s.error());
  // With an ok status the change returned normally, since a throwing change propagates out of
  // run_change, so result is set here.
  return std::move(*result);
}

}  // namespace

struct DevService::Impl {
  DevServiceOptions options;
  // Shared because listeners and sessions are handed the same pointer and can outlive a single
  // call.
  std::shared_ptr<ServiceCore> core = std::make_shared<ServiceCore>();
  // Keeps persistence from being enabled a second time when the service is started again after
  // stop.
  bool persistence_on = false;
  TlsFiles tls_files;
  // Declared before the loop: sessions that refer to it die with the loop.
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<net::io_context> ioc;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::thread> workers;
  Ports ports;
  // Guards start against a second start and makes stop a no-op while stopped.
  bool running = false;

  Status make_tls_context();
  // Binds 127.0.0.1 and ::1 on one port (0: a free one both can take).
  Result<std::uint16_t> listen_pair(std::uint16_t port, Role role);
};

Status DevService::Impl::make_tls_context() {
  auto files = ensure_tls_material(options.data_dir);
  if (!files) return std::move(files).take_error();
  tls_files = *files;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  // Only TLS 1.2 and later are accepted.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(tls_files.server_cert, ec);
  if (ec) return err("load " + tls_files.server_cert + ": " + ec.message());
  ctx->use_private_key_file(tls_files.server_key, ssl::context::pem, ec);
  if (ec) return err("load " + tls_files.server_key + ": " + ec.message());
  // The context is kept only once both files load, so a failed start tries again on the next
  // start.
  tls = std::move(ctx);
  return ok_status();
}

Result<std::uint16_t> DevService::Impl::listen_pair(std::uint16_t port, Role role) {
  const auto v4 = net::ip::make_address("127.0.0.1");
  const auto v6 = net::ip::make_address("::1");
  // An ephemeral port taken on 127.0.0.1 may be busy on ::1: try a few.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto first = Listener::open(*ioc, tcp::endpoint(v4, port), role, tls.get(), core);
    if (!first) return std::move(first).take_error();
    const std::uint16_t bound = (*first)->port();
    // The IPv6 listener takes whatever port the IPv4 one got, so both serve the same number.
    auto second = Listener::open(*ioc, tcp::endpoint(v6, bound), role, tls.get(), core);
    if (!second) {
      // Matching "ddress already in use" covers the message with either a capital or a lower-case
      // first letter.
      const bool busy = second.error().find("ddress already in use") != std::string::npos;
      if (busy && port == 0) continue;
      // An explicitly requested port that is busy on ::1 is an error, not a reason to move.
      if (busy) return std::move(second).take_error();
      // No IPv6 loopback on this machine: serve 127.0.0.1 alone.
      std::fprintf(stderr, "devservice: %s (serving 127.0.0.1 only)\n", second.error().c_str());
      listeners.push_back(*first);
      return bound;
    }
    listeners.push_back(*first);
    listeners.push_back(*second);
    return bound;
  }
  return err("no free port on both 127.0.0.1 and ::1");
}

DevService::DevService(DevServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

DevService::~DevService() { stop(); }

Result<Ports> DevService::start() {
  Impl& d = *impl_;
  if (d.running) return err("already started");
  if (d.options.data_dir.empty()) return err("data_dir is empty");
  try {
    // The TLS context is built on the first start and reused after stop.
    if (d.options.tls && !d.tls) VYR_TRY_STATUS(d.make_tls_context());
    if (!d.options.tls) VYR_TRY_STATUS(make_private_dir(d.options.data_dir));
    // Enabled before any listener exists, which meets enable_persistence's rule that it come
    // before any request.
    if (d.options.persist && !d.persistence_on) {
      VYR_TRY_STATUS(d.core->enable_persistence(d.options.data_dir + "/state.json"));
      d.persistence_on = true;
    }
    d.ioc = std::make_unique<net::io_context>(d.options.threads);
    d.listeners.clear();
    auto api = d.listen_pair(d.options.api_port, Role::kApi);
    // On failure the listeners and loop are dropped while running stays false, so start may be
    // called again. The TLS context and persistence stay set.
    if (!api) {
      d.listeners.clear();
      d.ioc.reset();
      return std::move(api).take_error();
    }
    // A failure here also drops the API pair already bound.
    auto gw = d.listen_pair(d.options.gateway_port, Role::kGateway);
    if (!gw) {
      d.listeners.clear();
      d.ioc.reset();
      return std::move(gw).take_error();
    }
    d.ports = Ports{*api, *gw};
    // Listeners begin accepting only after both pairs are bound.
    for (auto& l : d.listeners) l->run();
    // A thread count of 0 or less still gets one worker.
    const int n = d.options.threads > 0 ? d.options.threads : 1;
    for (int i = 0; i < n; ++i) {
      d.workers.emplace_back([ioc = d.ioc.get()] {
        // A handler that throws must not take the service down; the loop goes on.
        for (;;) {
          try {
            // run returns when the loop is stopped or runs out of work. After an exception, the
            // loop is entered again.
            ioc->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "devservice: handler failed: %s\n", e.what());
          }
        }
      });
    }
    d.running = true;
    return d.ports;
  } catch (const std::exception& e) {
    return err(std::string("start: ") + e.what());
  }
}

void DevService::stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  // Closing the listeners first stops new connections before the existing ones are cut.
  for (auto& l : d.listeners) l->close();
  // Gateway connections are cut without a closing handshake.
  d.core->hub.drop_all(false);
  d.ioc->stop();
  // After the joins, no handler runs, so the cleanup below cannot race with a session.
  for (auto& t : d.workers) t.join();
  d.workers.clear();
  d.listeners.clear();
  // Silenced sessions parked in the hub are let go here.
  d.core->hub.release_parked();
  // Held handshakes own their sessions, which own the core: let go of them unanswered.
  d.core->drop_held_handshakes();
  d.ioc.reset();  // destroys the sessions still waiting on I/O
  d.running = false;
}

Ports DevService::ports() const { return impl_->ports; }

std::string DevService::api_base() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://localhost:" + std::to_string(impl_->ports.api);
}

std::string DevService::gateway_base() const {
  return std::string(impl_->options.tls ? "wss" : "ws") +
         "://localhost:" + std::to_string(impl_->ports.gateway);
}

// Empty until a TLS start has made the material.
std::string DevService::ca_cert_path() const { return impl_->tls_files.ca_cert; }

Result<std::string> DevService::create_account(const std::string& email) {
  return changed(*impl_->core, [&] { return impl_->core->state.create_account(email); });
}
Result<std::string> DevService::create_session(const std::string& account_id) {
  return changed(*impl_->core, [&] { return impl_->core->state.create_session(account_id); });
}
Status DevService::revoke_session(const std::string& token) {
  return changed(*impl_->core, [&] { return impl_->core->state.revoke_session(token); });
}

// A failed save is discarded here, so the caller cannot see it.
void DevService::set_desktop_client_id(const std::string& id) {
  (void)impl_->core->run_change([&] { impl_->core->auth.set_client_id(id); });
}
std::string DevService::authorize(const AuthorizationSpec& spec) {
  std::string code;
  // An empty code stands for a change that was not saved.
  if (!impl_->core->run_change([&] { code = impl_->core->auth.add_code(spec); }).ok()) return "";
  return code;
}
std::vector<MagicLinkSent> DevService::magic_links() const {
  return impl_->core->auth.magic_links();
}
Result<TopicInfo> DevService::create_topic(const TopicSpec& spec) {
  return changed(*impl_->core, [&] { return impl_->core->create_topic(spec); });
}
Status DevService::set_list_shape(const std::string& topic_id, ListShape shape) {
  return changed(*impl_->core, [&] { return impl_->core->state.set_list_shape(topic_id, shape); });
}
Status DevService::grant_topic(const std::string& topic_id, const std::string& account_id) {
  return changed(*impl_->core,
                 [&] { return impl_->core->state.grant_topic(topic_id, account_id); });
}
Status DevService::add_topic_token(const std::string& topic_id, const std::string& token) {
  return changed(*impl_->core, [&] { return impl_->core->state.add_topic_token(topic_id, token); });
}
Result<std::string> DevService::account_follows(const std::string& account_id) const {
  // Reads go straight to the state, outside run_change.
  return impl_->core->state.admin_account_follows(account_id);
}
Status DevService::set_account_follows(const std::string& account_id,
                                       const std::string& follows_json) {
  return changed(*impl_->core, [&] {
    return impl_->core->state.admin_set_account_follows(account_id, follows_json);
  });
}
Result<std::string> DevService::device_follows(const std::string& device_key) const {
  return impl_->core->state.admin_device_follows(device_key);
}
Status DevService::set_account_profile(const std::string& account_id,
                                       const std::string& profile_json) {
  return changed(*impl_->core,
                 [&] { return impl_->core->state.admin_set_profile(account_id, profile_json); });
}
Status DevService::set_account_settings(const std::string& account_id,
                                        const std::string& settings_json) {
  return changed(*impl_->core,
                 [&] { return impl_->core->state.admin_set_settings(account_id, settings_json); });
}
Result<Published> DevService::publish(const PublishSpec& spec) {
  // A change that throws is undone by run_change and rethrown. Here it becomes an error instead.
  try {
    return changed(*impl_->core, [&] { return impl_->core->publish(spec); });
  } catch (const std::exception& e) {
    return err(std::string("publish: ") + e.what());
  }
}
Result<std::size_t> DevService::push_frame(const std::string& topic_id, const std::string& bytes,
                                           FrameKind kind) {
  // Frames are not state changes: nothing is saved or held for a save.
  return impl_->core->push_frame(topic_id, bytes, kind);
}
Result<std::uint64_t> DevService::append_commit_entry(const std::string& topic_id,
                                                      const std::string& entry_json) {
  try {
    return changed(*impl_->core,
                   [&] { return impl_->core->state.append_commit_entry(topic_id, entry_json); });
  } catch (const std::exception& e) {
    return err(std::string("append_commit_entry: ") + e.what());
  }
}
Status DevService::add_key_package(const std::string& topic_id, const std::string& kp) {
  return changed(*impl_->core, [&] { return impl_->core->state.add_key_package(topic_id, kp); });
}
Status DevService::describe_session(const std::string& token, const SessionDescription& d) {
  // An unknown token fails before any change runs, so nothing is saved.
  if (!impl_->core->state.account_of(token)) return err("unknown session");
  return changed(*impl_->core, [&] {
    // The owner book is guarded by its own mutex, taken inside the change.
    std::lock_guard lock(impl_->core->owner.mu);
    impl_->core->owner.sessions[token] = d;
    return ok_status();
  });
}
Status DevService::set_delete_rounds(const std::string& topic_id, int rounds) {
  // The topic is checked against the state before the owner book records its rounds.
  if (!impl_->core->state.topic_exists(topic_id)) return err("unknown topic " + topic_id);
  return changed(*impl_->core, [&] {
    std::lock_guard lock(impl_->core->owner.mu);
    impl_->core->owner.side(topic_id).delete_rounds = rounds;
    return ok_status();
  });
}
std::size_t DevService::drop_gateway_connections(bool graceful) {
  // Returns how many connections the hub dropped, without touching the listeners.
  return impl_->core->hub.drop_all(graceful);
}
std::size_t DevService::silence_gateway_connections() { return impl_->core->hub.silence_all(); }
void DevService::refuse_next_handshakes(int count, int status) {
  impl_->core->refuse_next_handshakes(count, status);
}
void DevService::hold_handshakes(bool hold) { impl_->core->hold_handshakes(hold); }
void DevService::inject_reply_fault(const ReplyFault& fault) {
  impl_->core->inject_reply_fault(fault);
}
void DevService::clear_faults() { impl_->core->clear_faults(); }
std::vector<LoggedRequest> DevService::requests() const { return impl_->core->requests(); }
void DevService::clear_requests() { impl_->core->clear_requests(); }
bool DevService::wait_for_requests(const std::function<bool(const LoggedRequest&)>& match,
                                   std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->core->wait_for_requests(match, n, timeout);
}
std::size_t DevService::gateway_connections(const std::string& topic_id) const {
  return impl_->core->hub.count(topic_id);
}
bool DevService::wait_for_gateway_connections(const std::string& topic_id, std::size_t n,
                                              std::chrono::milliseconds timeout) const {
  return impl_->core->hub.wait_for(topic_id, n, timeout);
}

}  // namespace vyr::devservice
