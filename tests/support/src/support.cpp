#include "vyr/test/support.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "vyr/util/file.h"
#include "vyr/util/log.h"

namespace vyr::test {

namespace detail {
void sleep_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
}  // namespace detail

ScratchDir::ScratchDir(const std::string& name) {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("vyr-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  flush_store_files();  // no save may land in the folder while it is removed
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  process_logger().set_observer([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { process_logger().set_observer({}); }

std::size_t LogCapture::count(const std::string& part) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

LocalService::LocalService(devservice::DevServiceOptions options) : options_(std::move(options)) {
  if (options_.data_dir.empty()) {
    scratch_ = std::make_unique<ScratchDir>("service");
    options_.data_dir = scratch_->str();
  }
}

LocalService::~LocalService() { stop(); }

Status LocalService::start() {
  service_ = std::make_unique<devservice::DevService>(options_);
  auto ports = service_->start();
  if (!ports.ok()) return err("start the development service: " + ports.error());
  net::HttpClientOptions http;
  http.extra_ca_file = service_->ca_cert_path();
  auto client = net::HttpClient::create(http);
  if (!client.ok()) return err("make the HTTPS client: " + client.error());
  client_ = *client;
  ::setenv("SSL_CERT_FILE", service_->ca_cert_path().c_str(), 1);
  return {};
}

void LocalService::stop() {
  if (service_) service_->stop();
}

std::string LocalService::api_base() const { return service_->api_base(); }
std::string LocalService::gateway_base() const { return service_->gateway_base(); }
std::string LocalService::ca_file() const { return service_->ca_cert_path(); }

Result<std::string> LocalService::create_account(const std::string& email) {
  return service_->create_account(email);
}

Result<std::string> LocalService::create_session(const std::string& account_id) {
  return service_->create_session(account_id);
}

Result<SignedIn> LocalService::sign_in(const std::string& email) {
  auto account = service_->create_account(email);
  if (!account.ok()) return std::move(account).take_error();
  auto session = service_->create_session(*account);
  if (!session.ok()) return std::move(session).take_error();
  return SignedIn{*account, *session};
}

Result<devservice::TopicInfo> LocalService::create_topic(const devservice::TopicSpec& spec) {
  return service_->create_topic(spec);
}

void ServiceTest::SetUp() { ASSERT_OK(service_.start()); }

}  // namespace vyr::test
