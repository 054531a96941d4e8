// Shared helpers for the unit and integration tests. Link `vyr_testsupport`, then
//   #include "vyr/test/support.h"
//
//   ASSERT_OK(expr); EXPECT_OK(expr);
//       `expr` is anything with ok() and error() (Result<T>, Status, ApiResult<T>). On failure the
//       message names the expression and prints its error text; more can be streamed after it:
//       ASSERT_OK(load(path)) << path;
//
//   vyr::test::ScratchDir dir("store");
//       A fresh empty folder under the system temporary folder, unique to this process and
//       object; it and everything in it go when `dir` does. dir.path(), dir / "name", dir.str().
//
//   vyr::test::LogCapture log;
//       Collects every line of the process log while it lives (one capture at a time: the log
//       has one observer slot). log.has("text"), log.count("text"), log.lines().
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
//   vyr::test::wait_until([&] { return cond(); });
//       Polls a condition that other threads make true (the client's own tasks), for up to ten
//       seconds by default; returns whether it came true. Not for measuring time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/devservice/dev_service.h"
#include "vyr/test/ok.h"
#include "vyr/net/http_client.h"
#include "vyr/util/result.h"

namespace vyr::test {
namespace detail {

void sleep_briefly();  // a few milliseconds

}  // namespace detail

// A folder of its own, removed with its contents on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name = "scratch");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Every line of the process log while alive (lines as written, with timestamp and level).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(const std::string& part) const { return count(part) > 0; }
  std::size_t count(const std::string& part) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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

// Polls `pred` until it holds or `timeout` ends; whether it held.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    detail::sleep_briefly();
  }
  return true;
}

}  // namespace vyr::test
