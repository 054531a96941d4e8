#include "vyr/app/stop_signals.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyr::app {
namespace {

constexpr unsigned long kStopBits =
    (1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGHUP - 1));

// The stop signals among the mask on the line `field` ("SigBlk:", "SigIgn:") of a status text;
// all of them when the line is missing.
unsigned long stop_bits(const std::string& status_text, const char* field) {
  const auto at = status_text.find(field);
  if (at == std::string::npos) return kStopBits;
  return std::strtoul(status_text.c_str() + at + std::string(field).size(), nullptr, 16) &
         kStopBits;
}

// Runs the main loop until `done` holds, for at most 30 s.
template <typename Done>
void run_loop_until(Done done) {
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      30,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (!timed_out) g_source_remove(timer);
}

// From the moment the handler is in place a stop signal never ends the process by the default
// action, in whatever thread it lands, and waits for the main loop, which takes each kind once.
// Without a pipe to note them in (no descriptor to spare), GLib's handler takes over and those
// noted before it come to the loop all the same.
TEST(StopSignalsTest, ASignalBeforeTheLoopWaitsForIt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread it lands in makes its next intercepted
  // call, and now and then loses one sent by another thread (the SIGHUP here, in about one run
  // of five under load), so what this test checks cannot be seen under it.
  GTEST_SKIP() << "ThreadSanitizer's own signal delivery loses signals sent between threads";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, as the app is
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "with a descriptor to spare" : "without one");
    EXPECT_EXIT(
        {
          std::vector<int> spent;
          if (!descriptors) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
              spent.push_back(fd);
          }
          take_stop_signals();
          for (int fd : spent) ::close(fd);
          // A thread started afterwards, as a library's is, takes one meant for it.
          std::thread early([] {
            ::pthread_kill(::pthread_self(), SIGTERM);
            ::kill(::getpid(), SIGHUP);
          });
          early.join();
          ::kill(::getpid(), SIGTERM);
          std::vector<int> taken;
          catch_stop_signals([&](int signal) { taken.push_back(signal); });
          run_loop_until([&] { return taken.size() >= 2; });
          std::sort(taken.begin(), taken.end());
          ::_exit(taken == std::vector<int>{SIGHUP, SIGTERM} ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

enum class Start { kPosixSpawn, kForkExec, kGlibSpawnPlain, kGlibSpawnClosingDescriptors };

// The status text of `cat /proc/self/status` started the given way from the calling thread.
std::string child_status(Start how) {
  const char* argv[] = {"cat", "/proc/self/status", nullptr};
  if (how == Start::kGlibSpawnPlain || how == Start::kGlibSpawnClosingDescriptors) {
    // With the descriptors left open GLib starts the program through posix_spawn; closing them
    // takes it through a fork of its own.
    const auto flags = static_cast<GSpawnFlags>(
        G_SPAWN_SEARCH_PATH |
        (how == Start::kGlibSpawnPlain ? G_SPAWN_LEAVE_DESCRIPTORS_OPEN : G_SPAWN_DEFAULT));
    gchar* out = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, flags, nullptr, nullptr, &out,
                      nullptr, nullptr, nullptr))
      return {};
    std::string text = out;
    g_free(out);
    return text;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = -1;
  if (how == Start::kPosixSpawn) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  } else {
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::execvp(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

// A program the app starts, in any way a library may start it (GDBus starts dbus-launch through
// GLib, which uses posix_spawn; WebKit its processes), from the main thread or another, right
// after the start's signal set-up or later, gets the stop signals unblocked and not ignored, so
// it can be stopped as usual. That holds even when the app's own parent left them blocked or
// ignored.
TEST(StopSignalsTest, AProgramStartedFromTheFirstMomentOnGetsTheSignalsAsUsual) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    Start how;
    bool from_thread;
    bool parent_blocked_and_ignored;
  } cases[] = {
      {"posix_spawn", Start::kPosixSpawn, false, false},
      {"fork and exec", Start::kForkExec, false, false},
      {"GLib's spawn (posix_spawn)", Start::kGlibSpawnPlain, false, false},
      {"GLib's spawn (its own fork)", Start::kGlibSpawnClosingDescriptors, false, false},
      {"posix_spawn from a thread started afterwards", Start::kPosixSpawn, true, false},
      {"GLib's spawn from a thread started afterwards", Start::kGlibSpawnPlain, true, false},
      {"posix_spawn, the parent left them blocked and ignored", Start::kPosixSpawn, false, true},
      {"fork and exec, the parent left them blocked and ignored", Start::kForkExec, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          if (c.parent_blocked_and_ignored) {
            for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_IGN);
            sigset_t set;
            sigemptyset(&set);
            for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
          }
          take_stop_signals();
          std::string status;
          if (c.from_thread) {
            std::thread([&] { status = child_status(c.how); }).join();
          } else {
            status = child_status(c.how);
          }
          if (status.find("SigBlk:") == std::string::npos) ::_exit(3);
          if (stop_bits(status, "SigBlk:") != 0) ::_exit(1);
          if (stop_bits(status, "SigIgn:") != 0) ::_exit(2);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vyr::app
