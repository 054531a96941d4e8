// Helpers shared by the library's tests: a scratch directory, an in-memory vault with
// switchable faults; ASSERT_OK comes from the shared vyr/test/ok.h.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// Runs `body` in a child process and answers what it returned, or nullopt when the child did not
// end within `bound` (it is killed then): a call that would hang fails the test instead of
// stalling it. REQUIRES: the test runs no other thread that `body` needs.
inline std::optional<std::string> run_bounded(const std::function<std::string()>& body,
                                              std::chrono::seconds bound) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;  // the child closed its end: it is done
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!ended) return std::nullopt;
  return out;
}

}  // namespace vyr::crypto::testing
