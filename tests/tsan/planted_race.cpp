// Races planted on purpose, for the thread-sanitizer build only: expect_race.sh runs each case
// with tests/tsan.supp and expects ThreadSanitizer to report it. Both sides are writes of ours to
// one int; one of them runs where GLib's frames or threads are involved. A suppression that left
// out such a race (one naming GLib, which matches any frame of either stack) fails that check.
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>

// Outside any namespace and not static, so that every store stays in the program.
int planted_value = 0;

namespace {

// Orders the two sides in real time without an ordering ThreadSanitizer sees (a relaxed atomic
// gives it none), so that each case runs the same way every time and still races.
std::atomic<bool> first_side_done{false};

void wait_for_first_side() {
  while (!first_side_done.load(std::memory_order_relaxed)) std::this_thread::yield();
}

[[gnu::noinline]] void planted_first_write() {
  planted_value = 1;
  first_side_done.store(true, std::memory_order_relaxed);
}

[[gnu::noinline]] void planted_second_write() { planted_value = 2; }

gboolean write_and_quit(gpointer loop) {
  wait_for_first_side();
  planted_second_write();
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// One side on a thread of our own, the other in a callback of GLib's main loop.
int main_loop_case(bool timeout) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread writer(planted_first_write);
  if (timeout) {
    g_timeout_add(1, write_and_quit, loop);
  } else {
    g_idle_add(write_and_quit, loop);
  }
  g_main_loop_run(loop);
  writer.join();
  g_main_loop_unref(loop);
  return 0;
}

gpointer write_on_glib_thread(gpointer) {
  planted_first_write();
  return nullptr;
}

// One side on a thread GLib started, the other on the main thread.
int glib_thread_case() {
  GThread* writer = g_thread_new("planted", write_on_glib_thread, nullptr);
  wait_for_first_side();
  planted_second_write();
  g_thread_join(writer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view which = argc == 2 ? argv[1] : "";
  if (which == "main-loop-idle") return main_loop_case(false);
  if (which == "main-loop-timeout") return main_loop_case(true);
  if (which == "glib-thread") return glib_thread_case();
  std::fprintf(stderr, "usage: %s main-loop-idle|main-loop-timeout|glib-thread\n", argv[0]);
  return 2;
}
