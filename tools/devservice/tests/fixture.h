// Shared set-up of the service's tests: one service per test suite on ephemeral ports, and
// helpers that talk to it as the client would.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_client.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/test/ok.h"

namespace vyr::devservice {

// A fresh data directory under the build tree, named after the test and this process (ctest
// runs the cases of one suite in parallel processes), removed when the process ends.
inline std::string fresh_dir(const std::string& name) {
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Cleanup cleanup;
  const std::string dir =
      std::string(VYR_BINARY_DIR) + "/devservice-tests/" + name + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  cleanup.dirs.push_back(dir);
  return dir;
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
    svc_ = std::make_unique<DevService>(DevServiceOptions{.data_dir = fresh_dir(info->name())});
    auto ports = svc_->start();
    ASSERT_OK(ports);
  }
  static void TearDownTestSuite() { svc_.reset(); }

  DevService& svc() { return *svc_; }
  testing::Endpoint api() const {
    return {.port = svc_->ports().api, .ca_file = svc_->ca_cert_path()};
  }
  testing::Endpoint gateway() const {
    return {.port = svc_->ports().gateway, .ca_file = svc_->ca_cert_path()};
  }

  std::string public_topic(ListShape shape = ListShape::kObject) {
    auto t = svc().create_topic({.list_shape = shape});
    EXPECT_TRUE(t.ok());
    return t.ok() ? t->id : "";
  }

  Result<testing::HttpReply> get(const std::string& target, const testing::Headers& h = {}) {
    return testing::http_request(api(), "GET", target, h);
  }

  static inline std::unique_ptr<DevService> svc_;
};

inline testing::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

}  // namespace vyr::devservice
