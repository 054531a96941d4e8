#include "vyr/app/run.h"

#include "vyr/app/browser.h"
#include "vyr/app/inbox_hooks.h"
#include "vyr/app/packaged.h"
#include "vyr/app/billing_commands.h"
#include "vyr/app/owner_commands.h"
#include "vyr/owner/membership.h"
#include "vyr/app/soul.h"
#include "vyr/app/preferences.h"
#include "vyr/app/quit.h"
#include "vyr/app/setup.h"
#include "vyr/app/signin.h"
#include "vyr/app/single_instance.h"
#include "vyr/app/stop_signals.h"
#include "vyr/app/tray.h"
#include "vyr/config/config.h"
#include "vyr/e2e/desktop.h"
#include "vyr/toast/identity.h"
#include "vyr/toast/toast.h"
#include "vyr/state/startup.h"
#include "vyr/util/crash.h"
#include "vyr/util/env.h"
#include "vyr/util/file.h"
#include "vyr/util/instance_lock.h"
#include "vyr/util/log.h"
#include "vyr/util/task.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace vyr::app {

namespace {

// The first toast makes the desktop entry and icons that its "desktop-entry" hint names, on a
// thread of its own (the environment is read after set-up, which alone changes it).
void register_toast_identity() {
  toast::DesktopIdentity id;
  id.data_home = toast::desktop_data_home(process_env());
  id.system_dirs = toast::desktop_data_dirs(process_env());
  std::error_code ec;
  id.exec_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  static constexpr std::pair<std::string_view, std::string_view> kIcons[] = {
      {"32x32.png", "32x32"}, {"128x128.png", "128x128"}, {"128x128@2x.png", "256x256"}};
  for (auto [file, dir] : kIcons) {
    if (auto icon = icon_asset(file))
      id.icons.push_back(
          {std::string(dir), std::string(reinterpret_cast<const char*>(icon->data), icon->size)});
  }
  if (auto s = toast::install_desktop_identity(id); !s.ok())
    log_line("ERROR", "toast: registry: " + s.error());
}

// A write of the toast identity cut short (the end of a process on a slow disk) leaves its
// temporary in the user's data folder; the next start removes it. On a thread of its own, as the
// identity is written: that folder may be on the slow disk that cut the write short, and the start
// must not wait for it. Run after set-up, which alone changes the environment, so that it looks
// where the identity is written.
void remove_toast_identity_temporaries() {
  for (const auto& r : toast::remove_identity_temporaries(toast::desktop_data_home(process_env())))
    log_info("removed " + std::to_string(r.count) + " temporary files of ended saves in " + r.dir);
}

// Takes the application folder's lock. Returns true when another instance holds it: that one
// has then been asked to show its window (`raised`). `held_error` gets the reason when the lock
// could not be taken at all (the app then runs without it).
bool another_instance_runs(const std::string& dir, bool& raised, std::string& held_error) {
  auto lock = InstanceLock::take(dir);
  if (!lock.ok()) {
    held_error = lock.error();
    return false;
  }
  if (lock->has_value()) {
    // Held until the process ends, however it ends.
    (void)new InstanceLock(std::move(**lock));
    return false;
  }
  // The running instance may still be starting: its bus name comes a moment after its lock.
  raised = false;
  for (int attempt = 0; attempt < 20 && !raised; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    raised = raise_running_instance(dir);
  }
  return true;
}

}  // namespace

void StartHooks::fatal(std::string_view message) const { fail_main_thread(message); }

void register_commands(Dispatcher& d) {
  d.add({"open_return_url", RunsOn::kMain, [](App& app, const Args& args) -> Result<std::string> {
           auto url = args.text("url");
           if (!url) return std::move(url).take_error();
           return open_return_url(app, *url);
         }});
  d.add({"billing_open_topup", RunsOn::kMain,
         [](App& app, const Args&) -> Result<std::string> { return billing_open_topup(app); }});
  register_settings_commands(d);
  register_inbox_commands(d);
  register_owner_commands(d, owner::desktop_encrypted_road());
  register_billing_commands(d);
  register_soul_command(d);
  register_signin_commands(d);
}

void register_automation_commands(Dispatcher& d) {
  d.add({"automation_show_toast", RunsOn::kTask,
         [](App& app, const Args& args) -> Result<std::string> {
           auto title = args.text("title");
           if (!title) return std::move(title).take_error();
           auto text = args.text("text");
           if (!text) return std::move(text).take_error();
           auto sound = args.boolean("sound");
           if (!sound) return std::move(sound).take_error();
           (void)app.shell().post([&app, title = *title, text = *text, sound = *sound] {
             toast::show_toast(
                 app.platform().notifier,
                 [&app](std::string_view l, std::string_view m) { app.log(l, m); }, title, text,
                 sound, platform::Urgency::kNormal);
           });
           return std::string("null");
         }});
  d.add({"automation_loud_alert", RunsOn::kTask,
         [](App& app, const Args& args) -> Result<std::string> {
           auto level = args.whole_number("level");
           if (!level) return std::move(level).take_error();
           auto flag = app.loud_flag();
           if (!flag) return err(state_not_managed("automation_loud_alert"));
           (void)app.shell().post([&app, flag, level = static_cast<int>(*level)] {
             toast::loud_alert(app.shell(), flag, level);
           });
           return std::string("null");
         }});
}

int run_app(const BackendFactory& make_backend, bool automation) {
  return run_main_guarded([&]() -> int {
    // Every folder of this start is decided here, once, with what .env will add: the instance
    // lock and bus name, the log, the credential store and the settings all follow it.
    const StartFolders folders = decide_start_folders(process_env());

    // One instance per application folder: a second start shows the first one's window and
    // ends before it opens, writes or connects anything.
    const std::string app_dir = folders.app_dir.string();
    std::string lock_error;
    if (!app_dir.empty()) {
      bool raised = false;
      if (another_instance_runs(app_dir, raised, lock_error)) {
        std::fprintf(stderr, "Vyr is already running for %s; %s\n", app_dir.c_str(),
                     raised ? "its window was shown" : "it did not answer, so nothing was done");
        return 0;
      }
    }

    // A stop signal ends the app as the tray's "Quit" does. The program has caught them since
    // before its libraries started (main.cpp); the main loop reads them, so one that came during
    // start-up waits for the app to be there.
    auto quitting = std::make_shared<App*>(nullptr);
    catch_stop_signals([quitting](int signal) {
      log_info(std::string(stop_signal_name(signal)) + " received: quitting");
      if (*quitting) on_menu_event(**quitting, "quit");
    });

    // 1-4: log file, crash hook, start lines, credential store and signature vault.
    // A stop during the start cuts short a wait on a keyring that does not answer: the main loop,
    // which acts on the stop, runs only once the start's reads are done.
    CoreStart core = start_core(process_env(), folders, nullptr, stop_signal_noted);
    if (!lock_error.empty()) log_warn("single instance: " + lock_error + "; running without it");
    // A save cut short by a kill leaves its temporary behind; those of live writers stay.
    if (!app_dir.empty()) {
      for (const auto& dir : {app_dir, e2e::desktop_device_dir(app_dir)}) {
        if (int n = remove_dead_writers_temporaries(dir); n > 0)
          log_info("removed " + std::to_string(n) + " temporary files of ended saves in " + dir);
      }
    }
    // A publish-key mint cut short leaves its publisher device (a private key) behind.
    if (!app_dir.empty()) {
      if (int n = owner::remove_interrupted_mints(app_dir); n > 0)
        log_info("removed " + std::to_string(n) + " publisher devices of interrupted mints");
    }
    toast::set_identity_registration(register_toast_identity);

    // 5-7: the backend (context on its own thread, window "main", web view), then the
    // navigation filter and the dispatcher.
    StartHooks hooks;
    auto backend = make_backend(hooks);
    if (!backend) fail_main_thread("error while running Vyr: " + backend.error());
    // The backend, the handle and the dispatcher are never destroyed: detached tasks may still
    // post, emit or reply while the process exits, so they must outlive everything.
    Backend* b = std::move(backend).value().release();
    App* app = new App(
        b->platform(),
        [](std::string name, std::function<void()> fn) {
          auto task = vyr::spawn(std::move(name), std::move(fn));
          // A task that could not start has already finished with an error.
          return !(task.wait_for(std::chrono::milliseconds(0)) && !task.join().ok());
        },
        [](std::string_view level, std::string_view msg) { log_line(level, msg); });
    *quitting = app;
    Dispatcher* dispatcher = new Dispatcher(*app);
    register_commands(*dispatcher);
    if (automation) register_automation_commands(*dispatcher);
    App& a = *app;
    a.platform().webview.set_navigation_filter(
        [&a](const std::string& url) { return navigation_policy(a, url); });
    a.platform().webview.set_invoke_handler(
        [dispatcher](platform::Invoke inv) { dispatcher->handle(std::move(inv)); });
    a.platform().tray.set_select_handler([&a](const std::string& id) { on_menu_event(a, id); });
    if (!app_dir.empty()) {
      std::string why = serve_instance_requests(app_dir, [&a] {
        log_info("a second start asked for the window");
        show_main_window(a);
      });
      if (!why.empty()) log_info("single instance: " + why + "; a second start cannot show it");
    }

    // 8: the main loop; it runs the set-up hook first. Its end is the end of the process.
    const int code = b->run([&a, credentials = core.credentials, dir = folders.app_dir] {
      SetupOptions options = with_inbox(with_account());
      options.core.app_dir = dir;
      if (auto s = setup_app(a, process_env(), credentials, options); !s.ok())
        fail_main_thread(s.error());
      (void)vyr::spawn("identity-temporaries", remove_toast_identity_temporaries);
    });
    end_process(a, code);
  });
}

}  // namespace vyr::app
