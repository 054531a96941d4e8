// Helpers shared by the library's tests: a scratch directory, an in-memory vault with
// switchable faults; ASSERT_OK comes from the shared vyr/test/ok.h.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/crypto/vault.h"
#include "vyr/test/ok.h"

#define EXPECT_ERR(expr, text)                  \
  do {                                          \
    const auto& vyr_err_ = (expr);              \
    ASSERT_FALSE(vyr_err_.ok()) << #expr;       \
    EXPECT_EQ(vyr_err_.error(), text) << #expr; \
  } while (0)

namespace vyr::crypto::testing {

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vyr-crypto-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class MemoryVault : public SignatureVault {
 public:
  Status store(const std::string& name, std::span<const uint8_t> blob) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++stores;
    if (!fail_store.empty()) return err(fail_store);
    blobs[name].assign(blob.begin(), blob.end());
    return {};
  }
  Result<std::optional<std::vector<uint8_t>>> load(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    loads.push_back(name);
    if (!fail_load.empty()) return err(fail_load);
    auto it = blobs.find(name);
    if (it == blobs.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }

  // Tests set these directly; the vault is only used on the test's thread.
  std::map<std::string, std::vector<uint8_t>> blobs;
  std::vector<std::string> loads;
  std::string fail_store;  // non-empty: store fails with this text
  std::string fail_load;
  int stores = 0;

 private:
  std::mutex mu_;
};

}  // namespace vyr::crypto::testing
