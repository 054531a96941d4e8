#include "vyr/app/stop_signals.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyr::app {
namespace {

constexpr unsigned long kStopBits =
    (1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGHUP - 1));

unsigned long blocked_bits(const std::string& status_text) {
  const auto at = status_text.find("SigBlk:");
  if (at == std::string::npos) return ~0ul;
  return std::strtoul(status_text.c_str() + at + 7, nullptr, 16) & kStopBits;
}

// The stop signals the calling thread holds blocked.
unsigned long blocked_here() {
  std::ifstream f("/proc/thread-self/status");
  return blocked_bits(std::string(std::istreambuf_iterator<char>(f), {}));
}

// The stop signals a program started from this thread holds blocked.
unsigned long blocked_in_child() {
  gchar* out = nullptr;
  const gchar* argv[] = {"cat", "/proc/self/status", nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, nullptr, nullptr, nullptr))
    return ~0ul;
  const unsigned long bits = blocked_bits(out);
  g_free(out);
  return bits;
}

// From the first line of main a stop signal never ends the process by the default action, in
// whatever thread it lands (a library's started before main has them unblocked), and never
// interrupts a thread started during start-up: it waits for the main loop, which takes each kind
// once. The programs the app starts can be stopped as usual.
TEST(StopSignalsTest, ASignalDuringStartUpWaitsForTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, as main() is
  EXPECT_EXIT(
      {
        // As a library's thread started while the program is loaded.
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::thread early([&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done; });
        });
        block_stop_signals();
        unsigned long started = 0;
        std::thread([&] { started = blocked_here(); }).join();
        if (started != kStopBits) ::_exit(3);
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        if (blocked_in_child() != 0) ::_exit(1);
        std::vector<int> taken;
        catch_stop_signals([&](int signal) { taken.push_back(signal); });
        unblock_stop_signals();
        bool timed_out = false;
        g_timeout_add_seconds(
            30,
            +[](gpointer flag) -> gboolean {
              *static_cast<bool*>(flag) = true;
              return G_SOURCE_REMOVE;
            },
            &timed_out);
        while (taken.size() < 2 && !timed_out) g_main_context_iteration(nullptr, TRUE);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::sort(taken.begin(), taken.end());
        if (taken != std::vector<int>{SIGHUP, SIGTERM}) ::_exit(2);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyr::app
