#include "vyr/app/stop_signals.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyr::app {
namespace {

constexpr unsigned long kStopBits =
    (1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGHUP - 1));

// The signals of `bits` (the stop signals unless said) among the mask on the line `field`
// ("SigBlk:", "SigIgn:") of a status text; all of them when the line is missing.
unsigned long stop_bits(const std::string& status_text, const char* field,
                        unsigned long bits = kStopBits) {
  const auto at = status_text.find(field);
  if (at == std::string::npos) return bits;
  return std::strtoul(status_text.c_str() + at + std::string(field).size(), nullptr, 16) & bits;
}

// Opens descriptors until there is none to spare, and returns them.
std::vector<int> spend_descriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> spent;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spent.push_back(fd);
  return spent;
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
          const std::vector<int> spent = descriptors ? std::vector<int>{} : spend_descriptors();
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

// The descriptors open in this process, below 1024.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  }
  return fds;
}

std::string descriptor_target(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Nothing but a stop signal is ever taken for one. A launcher may start the app with standard
// descriptors closed: they are opened on /dev/null, and what is then written to standard output
// and error (log lines, a library's warnings) neither goes into the signals' note nor stops the
// app. A byte that comes into the note from elsewhere is no stop either. On a build that made
// its note where a standard descriptor was closed, each byte written to standard error was
// taken for a signal and the app quit by itself.
TEST(StopSignalsTest, NothingButAStopSignalIsTakenForOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::vector<int> closed;  // at start
    bool into_the_note;       // bytes written straight into the note's pipe
  } cases[] = {
      {"standard input and error closed", {0, 2}, false},
      {"all three standard descriptors closed", {0, 1, 2}, false},
      {"stray bytes in the note", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start_and_stop = [&c] {
      for (int fd : c.closed) ::close(fd);
      const std::vector<int> before = open_descriptors();
      take_stop_signals();
      for (int fd : c.closed) {
        if (descriptor_target(fd) != "/dev/null") ::_exit(3);
      }
      const std::string text = "a library's warning\n";
      for (int fd : {1, 2}) [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
      if (c.into_the_note) {
        // The note is the pair the handler's set-up opened; its write end is write-only.
        int ends = 0;
        for (int fd : open_descriptors()) {
          if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
          if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) continue;
          const unsigned char stray[] = {0, 9, 10, 'x', 0x7f, 0xff, SIGTERM + 1, SIGINT + 1};
          if (::write(fd, stray, sizeof stray) != static_cast<ssize_t>(sizeof stray)) ::_exit(4);
          ++ends;
        }
        if (ends != 1) ::_exit(5);
      }
      ::kill(::getpid(), SIGINT);
      std::vector<int> taken;
      catch_stop_signals([&](int signal) { taken.push_back(signal); });
      run_loop_until([&] { return !taken.empty(); });
      ::_exit(taken == std::vector<int>{SIGINT} ? 0 : 2);
    };
    EXPECT_EXIT(start_and_stop(), ::testing::ExitedWithCode(0), "");
  }
}

// A SIGHUP the app was started with ignored (nohup) stays ignored; SIGTERM and SIGINT ignored at
// start (a shell starts its background jobs with SIGINT ignored) are taken all the same.
TEST(StopSignalsTest, AHangUpIgnoredAtStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "with a descriptor to spare" : "without one");
    EXPECT_EXIT(
        {
          for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_IGN);
          const std::vector<int> spent = descriptors ? std::vector<int>{} : spend_descriptors();
          take_stop_signals();
          for (int fd : spent) ::close(fd);
          std::vector<int> taken;
          catch_stop_signals([&](int signal) { taken.push_back(signal); });
          for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::kill(::getpid(), signal);
          run_loop_until([&] { return taken.size() >= 2; });
          std::sort(taken.begin(), taken.end());
          ::_exit(taken == std::vector<int>{SIGINT, SIGTERM} ? 0 : 2);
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
// ignored, but for a SIGHUP the parent ignored (nohup), which stays ignored in what the app
// starts as in the app. A SIGCHLD the parent ignored is not ignored there either, so what the
// app starts learns how its own children end.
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
            for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) std::signal(signal, SIG_IGN);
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
          const unsigned long ignored = c.parent_blocked_and_ignored ? 1ul << (SIGHUP - 1) : 0;
          if (stop_bits(status, "SigIgn:") != ignored) ::_exit(2);
          if (stop_bits(status, "SigIgn:", 1ul << (SIGCHLD - 1)) != 0) ::_exit(4);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Reads from `fd` into `seen` until `text` has come (to its end when `text` is empty), for at
// most 30 s; whether `text` came.
bool read_until(int fd, std::string& seen, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.empty() || seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text.empty();
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// Under nohup the process started stays as the app's stand-in and the app runs on in a session of
// its own, so a hang-up sent to the group the app was started in (a terminal's, or a shell's
// job's) leaves it and what it started alone; the stand-in passes SIGTERM and SIGINT on and ends
// as the app ends, and when it is killed the app gets SIGTERM. Without nohup nothing changes.
// Each case starts the app as a terminal starts its command (a session of its own) or as an
// interactive shell starts a job (a process group of its own); the app reports over a pipe.
// On a build that ran the app where it was started, the hang-up ended the program it started
// (GLib starts it with SIGHUP at its default action). A launcher may start it with SIGCHLD
// ignored (`env --ignore-signal=CHLD nohup vyr`): the stand-in still ends as the app ends, and the
// app has SIGCHLD at its default action for its own children. On a build that left it ignored,
// the kernel reaped the app at once and the stand-in's wait failed: it ended 127 every time.
TEST(StopSignalsTest, UnderNohupTheProcessStartedStandsInForTheAppRunningApart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Then { kExit3, kKilled, kSigterm, kSigint, kHangUpToTheGroup, kStandInKilled };
  struct Case {
    const char* what;
    bool nohup;
    bool own_session;  // else a process group of its own
    Then then;
    int status;  // of the process started: an exit code, or minus the signal that ended it
    const char* reports;
    bool child_end_ignored = false;  // SIGCHLD ignored by the launcher
  } cases[] = {
      {"the app exits 3", true, false, Then::kExit3, 3, "apart\n"},
      {"the app is killed", true, true, Then::kKilled, -SIGKILL, "apart\n"},
      {"SIGTERM to the process started", true, false, Then::kSigterm, 0, "apart\nSIGTERM\n"},
      {"SIGINT to the process started", true, true, Then::kSigint, 0, "apart\nSIGINT\n"},
      {"a hang-up to a shell job's group", true, false, Then::kHangUpToTheGroup, 0,
       "apart\nready\nlived\n"},
      {"a hang-up to a terminal command's group", true, true, Then::kHangUpToTheGroup, 0,
       "apart\nready\nlived\n"},
      {"the process started is killed", true, false, Then::kStandInKilled, -SIGKILL,
       "apart\nSIGTERM\n"},
      {"without nohup", false, false, Then::kExit3, 3, "in place\n"},
      {"SIGCHLD ignored, the app exits 3", true, false, Then::kExit3, 3, "apart\n", true},
      {"SIGCHLD ignored, the app is killed", true, true, Then::kKilled, -SIGKILL, "apart\n", true},
      {"SIGCHLD ignored, SIGTERM to the process started", true, false, Then::kSigterm, 0,
       "apart\nSIGTERM\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal back until the thread it lands in makes its next intercepted
    // call: the stand-in's, passed on from its handler, does not reach the app's loop there.
    if (c.then == Then::kSigterm || c.then == Then::kSigint) continue;
#endif
    const auto start_and_end = [&c] {
      int reports[2];
      int go[2];
      if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) ::_exit(10);
      const pid_t started = ::fork();
      if (started < 0) ::_exit(11);
      if (started == 0) {
        if (c.own_session) {
          ::setsid();
        } else {
          ::setpgid(0, 0);
        }
        std::signal(SIGHUP, c.nohup ? SIG_IGN : SIG_DFL);
        std::signal(SIGCHLD, c.child_end_ignored ? SIG_IGN : SIG_DFL);
        const pid_t as_started = ::getpid();
        take_stop_signals();
        run_apart_under_nohup();
        if (::getpid() == as_started) {
          say(reports[1], "in place");
        } else if (::getppid() == as_started && ::getsid(0) == ::getpid()) {
          say(reports[1], "apart");
        } else {
          say(reports[1], "elsewhere");
        }
        // The app learns how its own children end.
        struct sigaction child_ended {};
        if (sigaction(SIGCHLD, nullptr, &child_ended) != 0 || child_ended.sa_handler == SIG_IGN)
          ::_exit(15);
        std::vector<int> taken;
        catch_stop_signals([&](int signal) { taken.push_back(signal); });
        switch (c.then) {
          case Then::kExit3:
            ::_exit(3);
          case Then::kKilled:
            ::raise(SIGKILL);
            ::_exit(12);
          case Then::kHangUpToTheGroup: {
            // A program started through GLib, which sets SIGHUP back to its default action;
            // each round trip through it shows it running.
            const char* argv[] = {"cat", nullptr};
            int to = -1;
            int from = -1;
            if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                          G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &to,
                                          &from, nullptr, nullptr))
              ::_exit(13);
            std::signal(SIGPIPE, SIG_IGN);
            std::string echoed;
            say(to, "1");
            if (read_until(from, echoed, "1\n")) say(reports[1], "ready");
            std::string sent;
            if (!read_until(go[0], sent, "sent")) ::_exit(14);
            say(to, "2");
            if (read_until(from, echoed, "2\n")) say(reports[1], "lived");
            ::_exit(0);
          }
          default:
            run_loop_until([&] { return !taken.empty(); });
            for (int signal : taken) say(reports[1], stop_signal_name(signal));
            ::_exit(0);
        }
      }
      ::close(reports[1]);
      std::string seen;
      if (!read_until(reports[0], seen, "\n")) ::_exit(20);
      switch (c.then) {
        case Then::kSigterm:
          ::kill(started, SIGTERM);
          break;
        case Then::kSigint:
          ::kill(started, SIGINT);
          break;
        case Then::kHangUpToTheGroup:
          if (!read_until(reports[0], seen, "ready\n")) ::_exit(21);
          // As a closing terminal does: to the whole group, which the process started leads.
          ::killpg(started, SIGHUP);
          say(go[1], "sent");
          break;
        case Then::kStandInKilled:
          ::kill(started, SIGKILL);
          break;
        default:
          break;
      }
      int status = 0;
      if (::waitpid(started, &status, 0) != started) ::_exit(22);
      const bool as_expected = c.status >= 0 ? WIFEXITED(status) && WEXITSTATUS(status) == c.status
                                             : WIFSIGNALED(status) && WTERMSIG(status) == -c.status;
      read_until(reports[0], seen, "");
      if (!as_expected) {
        std::fprintf(stderr, "the process started ended with status %d\n", status);
        ::_exit(23);
      }
      if (seen != c.reports) {
        std::fprintf(stderr, "reported: %s\n", seen.c_str());
        ::_exit(24);
      }
      ::_exit(0);
    };
    EXPECT_EXIT(start_and_end(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vyr::app
