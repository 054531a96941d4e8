#include "vyr/app/stop_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

namespace vyr::app {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool is_stop_signal(int number) {
  for (int signal : kStopSignals) {
    if (number == signal) return true;
  }
  return false;
}

// A hang-up the app was started with ignored stays ignored: that is what nohup asks for, so
// that a program outlives its terminal. SIGTERM and SIGINT are taken even then: a shell starts
// every background job with SIGINT ignored without the user asking, and they are the ways to
// choose "Quit" where there is no tray.
bool keeps_ignored(int signal) { return signal == SIGHUP; }

// The kinds left ignored as the app was started, one bit each. Set once, before any other
// thread exists.
unsigned left_ignored = 0;

// The handler's note to the main loop: one byte per signal taken, written by the handler, read
// by the loop. Set once, before the handler is installed.
int noted[2] = {-1, -1};

// Without a pipe (no descriptor to spare at start), the kinds taken so far, one bit each.
std::atomic<unsigned> noted_kinds{0};

// Whether a stop was noted at all: what waits without the main loop (a start's keyring reads)
// looks here.
std::atomic<bool> stop_noted{false};

void note_signal(int signal) {
  const int saved = errno;
  stop_noted.store(true, std::memory_order_relaxed);
  if (noted[1] >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the note: the loop has notes enough to read already.
    [[maybe_unused]] const ssize_t written = ::write(noted[1], &number, 1);
  } else {
    noted_kinds.fetch_or(1u << signal);
  }
  errno = saved;
}

gboolean read_notes(gint fd, GIOCondition, gpointer data) {
  const auto& on_signal = *static_cast<std::function<void(int)>*>(data);
  std::vector<int> taken;  // each kind once: a stream of one signal is one stop
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t i = 0; i < n; ++i) {
      // Only our handler writes here, but a byte from anywhere else must never be a stop.
      if (!is_stop_signal(buf[i])) continue;
      bool seen = false;
      for (int s : taken) seen = seen || s == buf[i];
      if (!seen) taken.push_back(buf[i]);
    }
  }
  for (int signal : taken) on_signal(signal);
  return G_SOURCE_CONTINUE;
}

// The standard descriptors that were closed as the program started, one bit each. Set once,
// before any other thread exists.
unsigned closed_as_started = 0;

// Opens each closed standard descriptor on /dev/null. A launcher may start the app with them
// closed; the next descriptor opened would take one's place, and what the app, its libraries and
// the programs it starts write to standard output or error would go into that file or pipe.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    closed_as_started |= 1u << fd;
    // The lowest free descriptor, so this one; not close-on-exec, as the programs the app
    // starts expect the three open too.
    if (::open("/dev/null", O_RDWR) < 0) return;
  }
}

// `fd`, or a copy of it above the standard descriptors when it is one of them (there was no
// /dev/null to fill them with); -1 when it cannot be moved.
int above_standard_descriptors(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The stand-in's: the app's process, which it passes SIGTERM and SIGINT on to. Set before the
// stand-in's handler is installed.
pid_t app_process = -1;

void pass_on(int signal) {
  const int saved = errno;
  ::kill(app_process, signal);
  errno = saved;
}

// What the process started under nohup does once the app runs in its child `app`: it passes the
// stops on and ends as the app ends.
[[noreturn]] void stand_in_for(pid_t app) {
  app_process = app;
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t passed;
  sigemptyset(&passed);
  for (int signal : kStopSignals) {
    if (keeps_ignored(signal)) continue;
    sigaction(signal, &action, nullptr);
    sigaddset(&passed, signal);
  }
  // The note is the app's alone. (One noted before the handler above was in place went into it,
  // and so to the app, as it should.)
  for (int& fd : noted) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Waits without reaping, so that no signal passed on can reach another process given the
  // app's id; the passing on stops before the app is reaped.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(app), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) ::_exit(127);
  }
  sigprocmask(SIG_BLOCK, &passed, nullptr);
  int status = 0;
  while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // Ended by a signal: so does the stand-in, for whoever started it to see, without a second
  // core file.
  const int signal = WTERMSIG(status);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(signal, &by_default, nullptr);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, signal);
  sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void run_apart_under_nohup() {
  if (!(left_ignored & (1u << SIGHUP))) return;
  const pid_t started = ::getpid();
  const pid_t app = ::fork();
  // No process to spare: the app goes on where it was started, a hang-up reaching what it starts.
  if (app < 0) return;
  if (app > 0) stand_in_for(app);
  // A child leads no process group, so it may lead a session of its own: no terminal's signal,
  // nor any other sent to the group it was started in, reaches it or what it starts.
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The stand-in ended before the line above: a SIGTERM as it would have sent.
  if (::getppid() != started) ::kill(::getpid(), SIGTERM);
}

void take_stop_signals() {
  static bool taken = false;
  if (taken) return;
  taken = true;
  fill_standard_descriptors();
  // A SIGCHLD the launcher left ignored makes the kernel reap each child as it ends, so no wait
  // learns how it ended: not the stand-in's for the app, nor GLib's (g_spawn_sync, a child watch
  // added after its child ended), through which the app starts every program. Set back to its
  // default here, before the stand-in's fork, it is so in the app and, as exec keeps only an
  // ignored signal ignored, in all the app starts.
  struct sigaction child_ended {};
  if (sigaction(SIGCHLD, nullptr, &child_ended) == 0 && child_ended.sa_handler == SIG_IGN) {
    child_ended.sa_handler = SIG_DFL;
    child_ended.sa_flags = 0;
    sigaction(SIGCHLD, &child_ended, nullptr);
  }
  // Close-on-exec: the programs the app starts must not hold the loop's notes.
  if (::pipe2(noted, O_CLOEXEC | O_NONBLOCK) == 0) {
    noted[0] = above_standard_descriptors(noted[0]);
    noted[1] = above_standard_descriptors(noted[1]);
    if (noted[0] < 0 || noted[1] < 0) {
      if (noted[0] >= 0) ::close(noted[0]);
      if (noted[1] >= 0) ::close(noted[1]);
      noted[0] = noted[1] = -1;
    }
  }
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Nothing is blocked, so a signal may land in any thread amid a call: that call goes on (those
  // the system never restarts, such as poll, are retried by the libraries that make them).
  action.sa_flags = SA_RESTART;
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) {
    sigaddset(&set, signal);
    struct sigaction before {};
    if (keeps_ignored(signal) && sigaction(signal, nullptr, &before) == 0 &&
        before.sa_handler == SIG_IGN) {
      left_ignored |= 1u << signal;
      continue;
    }
    sigaction(signal, &action, nullptr);
  }
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void catch_stop_signals(std::function<void(int signal)> on_signal) {
  if (noted[0] >= 0) {
    // Never removed: after the loop the notes stay unread.
    g_unix_fd_add(noted[0], G_IO_IN, read_notes,
                  new std::function<void(int)>(std::move(on_signal)));
    return;
  }
  // Without a pipe (no descriptor to spare at start), GLib's own handler takes them.
  struct Caught {
    std::function<void(int)> fn;
    int signal;
  };
  for (int signal : kStopSignals) {
    if (left_ignored & (1u << signal)) continue;
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Caught*>(data);
          c->fn(c->signal);
          return G_SOURCE_CONTINUE;
        },
        new Caught{on_signal, signal}, +[](gpointer data) { delete static_cast<Caught*>(data); });
  }
  // Those our handler took before GLib's replaced it come again, to GLib's.
  const unsigned kinds = noted_kinds.exchange(0);
  for (int signal : kStopSignals) {
    if (kinds & (1u << signal)) ::kill(::getpid(), signal);
  }
}

bool stop_signal_noted() { return stop_noted.load(std::memory_order_relaxed); }

bool closed_at_start(int fd) { return fd >= 0 && fd <= 2 && (closed_as_started & (1u << fd)); }

const char* stop_signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "another signal";
  }
}

}  // namespace vyr::app
