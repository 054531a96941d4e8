// Test fixtures around the development service. Link `vyr_testsupport`, then
//   #include "vyr/test/support.h"
// which also brings base.h (ASSERT_OK, ScratchDir, LogCapture, wait_until).
//
//   vyr::test::LocalService service;  ASSERT_OK(service.start());
//       The development service in-process, in a scratch folder, over TLS on ephemeral ports,
//       and an HTTPS client that trusts its CA (service.client()). start() also points
//       SSL_CERT_FILE at the CA, so OpenSSL's default paths (the WebSocket client) trust it.
//       Scene setting: create_account, create_session, sign_in (both at once), create_topic;
//       everything else through service.dev() / service-> (publish, faults, requests()...).
//       Destroying it stops the service.
//   class MyTest : public vyr::test::ServiceTest {...};
//       A gtest fixture that starts `service_` in SetUp.
//
//   vyr::test::publish_into(service, state, spec);
//       Publishes and puts the envelope into the client's store, as the gateway would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vyr/devservice/dev_service.h"
#include "vyr/test/base.h"
#include "vyr/net/http_client.h"
#include "vyr/util/result.h"

namespace vyr {
class AppState;
}  // namespace vyr

namespace vyr::test {

// An account and a session of it.
struct SignedIn {
  std::string account;  // "acc_…"
  std::string session;  // "vyr_sess_…"
};

// The development service in-process with a client that trusts it.
class LocalService {
 public:
  // `options.data_dir` empty: a scratch folder of this object's own. Ports default to ephemeral.
  explicit LocalService(devservice::DevServiceOptions options = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Starts the service, builds the client and sets SSL_CERT_FILE to the CA. The failed step's
  // error otherwise.
  Status start();
  void stop();  // idempotent

  // REQUIRES: start() succeeded (for all below).
  devservice::DevService& dev() { return *service_; }
  devservice::DevService* operator->() { return service_.get(); }
  const std::shared_ptr<net::HttpClient>& client() const { return client_; }
  std::string api_base() const;
  std::string gateway_base() const;
  std::string ca_file() const;
  std::string data_dir() const { return options_.data_dir; }

  Result<std::string> create_account(const std::string& email = "user@example.com");
  Result<std::string> create_session(const std::string& account_id);
  Result<SignedIn> sign_in(const std::string& email = "user@example.com");
  // A device key the service knows, as an earlier start minted it (POST /v1/devices).
  Result<std::string> mint_device();
  Result<devservice::TopicInfo> create_topic(const devservice::TopicSpec& spec = {});

 private:
  std::unique_ptr<ScratchDir> scratch_;
  devservice::DevServiceOptions options_;
  std::unique_ptr<devservice::DevService> service_;
  std::shared_ptr<net::HttpClient> client_;
};

// A gtest fixture owning a started LocalService.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  LocalService service_;
};

// Publishes `spec` (titled "a title" when it has no title) and puts its envelope at the front of
// `state`'s store, as the gateway would. The message id; "" after a failure (a test failure too).
std::string publish_into(LocalService& service, AppState& state, devservice::PublishSpec spec);

}  // namespace vyr::test
