/*
 * Implements the base test helpers: scratch folders that are named apart per process and per
 * object and removed with their contents, a log capture that holds the process logger's single
 * observer slot while it lives, and the short sleep behind wait_until.
 */
#include "vyr/test/base.h"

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
  // The process id separates concurrent test binaries, and the counter separates objects within
  // one process.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("vyr-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::error_code ec;
  // Leftovers from an earlier process with the same id are removed first, so the folder starts
  // empty.
  std::filesystem::remove_all(path_, ec);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // Store saves are flushed before the removal, so no file can appear in the folder while it is
  // deleted.
  flush_store_files();  // no save may land in the folder while it is removed
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  // Setting the observer replaces any earlier one, so two live captures would not both see the
  // lines.
  process_logger().set_observer([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { process_logger().set_observer({}); }

std::size_t LogCapture::count(const std::string& part) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Lines are counted, not occurrences: a line holding the text twice counts once.
  for (const auto& l : lines_) n += l.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace vyr::test
