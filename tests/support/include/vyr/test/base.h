// Test helpers that need nothing but vyr_util, so that every layer's tests can use them. Link
// `vyr_testbase`, then
//   #include "vyr/test/base.h"
//
//   ASSERT_OK(expr); EXPECT_OK(expr);      (see ok.h)
//
//   vyr::test::ScratchDir dir("store");
//       A fresh empty folder under the system temporary folder, unique to this process and
//       object; it and everything in it go when `dir` does. dir.path(), dir / "name", dir.str().
//
//   vyr::test::LogCapture log;
//       Collects every line of the process log while it lives (one capture at a time: the log
//       has one observer slot). log.has("text"), log.count("text"), log.lines(). It lets go of
//       the log when it goes, also when an ASSERT leaves the test early.
//
//   vyr::test::wait_until([&] { return cond(); });
//       Polls a condition that other threads make true (the client's own tasks), for up to ten
//       seconds by default; returns whether it came true. Not for measuring time.
//
// The development service fixtures are in support.h (`vyr_testsupport`).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/test/ok.h"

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
