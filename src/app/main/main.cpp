// vyr: the desktop client. Its only arguments ask for its usage or its version.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "vyr/app/command_line.h"
#include "vyr/app/run.h"
#include "vyr/app/stop_signals.h"
#include "vyr/platform/gtk.h"

namespace {

// The context (the packaged UI and the icon) is built on a thread of its own with an 8 MiB
// stack, which the main thread joins at once.
struct Context {
  vyr::platform::AssetLookup assets;
  std::string icon_png;
  bool ok = false;
};

void* build_context(void* out) {
  auto* ctx = static_cast<Context*>(out);
  ctx->assets = vyr::app::ui_asset;
  if (auto icon = vyr::app::icon_asset("128x128@2x.png"))
    ctx->icon_png.assign(reinterpret_cast<const char*>(icon->data), icon->size);
  ctx->ok = vyr::app::ui_asset("index.html").has_value();
  return nullptr;
}

// The value of `name` in `envp`, or nullptr. (getenv cannot be used yet: the C library sets the
// environment it reads after these functions.)
const char* early_env(char** envp, const char* name) {
  const size_t length = std::strlen(name);
  for (char** e = envp; e && *e; ++e) {
    if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
  }
  return nullptr;
}

// The program's first moment: glibc runs an executable's pre-initialisation functions before the
// initialiser of any shared library, and one of those starts a thread (the web engine's heap)
// long before main. From here on a stop signal is a Quit (stop_signals.h); under nohup the app
// goes on in a session of its own, the process started staying as its stand-in, before anything
// else runs. Only the C library's plain functions may be used here: even the C++ runtime is not
// initialised yet.
void first_moment(int, char**, char** envp) {
  vyr::app::take_stop_signals();
  vyr::app::run_apart_under_nohup();
  // Test mode: the process stops itself here, before any library's initialiser, so that a test
  // can send a signal at this moment (the later points are in main).
  const char* automation = early_env(envp, "VYR_AUTOMATION");
  const char* pause_at = early_env(envp, "VYR_TEST_PAUSE_AT");
  if (automation && std::strcmp(automation, "1") == 0 && pause_at &&
      std::strcmp(pause_at, "start") == 0)
    std::raise(SIGSTOP);
}

using PreInit = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] PreInit first_moment_entry = first_moment;

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything starts: no log, no window, no lock. A standard output closed at
  // start is on /dev/null by now (first_moment), where the answer would be lost without a word.
  std::FILE* out = vyr::app::closed_at_start(STDOUT_FILENO) ? nullptr : stdout;
  if (auto code = vyr::app::handle_command_line(argc, argv, out, stderr)) return *code;

  // Read before anything else, in particular before the set-up hook reads .env: a .env file
  // can never switch the automation mode on.
  const char* automation_var = std::getenv("VYR_AUTOMATION");
  const bool automation = automation_var && std::string(automation_var) == "1";
  if (!automation) {
    // WebKit opens a remote inspector on these by itself; outside the test mode nobody may
    // drive the page (and through it the commands) from another process.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Test mode: the process stops itself (SIGSTOP) at the named point of its start ("start": see
  // first_moment; "main": once every library is initialised; "display": just before the display
  // opens), so that a test can send a signal exactly there.
  const char* pause_var = automation ? std::getenv("VYR_TEST_PAUSE_AT") : nullptr;
  const std::string pause_at = pause_var ? pause_var : "";
  auto pause = [pause_at](const char* point) {
    if (pause_at == point) std::raise(SIGSTOP);
  };
  pause("main");

  return vyr::app::run_app(
      [automation,
       pause](vyr::app::StartHooks& hooks) -> vyr::Result<std::unique_ptr<vyr::app::Backend>> {
        Context ctx;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
        pthread_t thread;
        if (pthread_create(&thread, &attr, build_context, &ctx) != 0) {
          pthread_attr_destroy(&attr);
          hooks.fatal("unable to create thread with 8MiB stack");
        }
        pthread_attr_destroy(&attr);
        pthread_join(thread, nullptr);
        if (!ctx.ok) hooks.fatal("the packaged UI could not be found");

        vyr::platform::GtkOptions opts;
        opts.assets = ctx.assets;
        opts.icon_png = std::move(ctx.icon_png);
        opts.automation = automation;
        opts.log = [](std::string_view level, std::string_view text) {
          vyr::log_line(level, text);
        };
        pause("display");
        auto gtk = vyr::platform::GtkPlatform::create(std::move(opts));
        if (!gtk) return std::move(gtk).take_error();

        struct GtkBackendHolder final : vyr::app::Backend {
          std::unique_ptr<vyr::platform::GtkPlatform> p;
          vyr::platform::Platform platform() override { return p->platform(); }
          int run(std::function<void()> ready) override { return p->run(std::move(ready)); }
        };
        auto holder = std::make_unique<GtkBackendHolder>();
        holder->p = std::move(gtk).value();
        return std::unique_ptr<vyr::app::Backend>(std::move(holder));
      },
      automation);
}
