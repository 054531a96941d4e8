#include "vyr/app/setup.h"

#include "vyr/app/preferences.h"
#include "vyr/app/settings.h"
#include "vyr/app/tray.h"
#include "vyr/state/app_state.h"
#include "vyr/state/startup.h"
#include "vyr/toast/toast.h"
#include "vyr/util/log.h"

namespace vyr::app {
namespace {

// The core hands over titles as stored; the tray shows them by its own rule.
std::vector<RecentItem> tray_items(const std::vector<vyr::RecentItem>& recent) {
  std::vector<RecentItem> out;
  for (const auto& r : recent) out.push_back({r.id, recent_title(r.title)});
  return out;
}

}  // namespace

Status setup_app(App& app, Env& env, std::shared_ptr<platform::CredentialStore> credentials,
                 const SetupOptions& options) {
  // 1. Window events first, so a close during the rest of set-up already hides.
  if (app.shell().has_window())
    app.shell().set_window_handler(
        [&app](platform::WindowEvent ev) { window_event_handler(app, ev); });

  // 2-11. .env, the application directory, settings, tokens, stores, status, HTTPS client and
  // the state itself.
  CoreSetupOptions core = options.core;
  auto made = setup_core(env, std::move(credentials), std::move(core));
  if (!made) return std::move(made).take_error();
  std::shared_ptr<AppState> state = std::move(made).value();
  // The core reaches the shell through these hooks; they are set before any task starts.
  Host& host = state->host;
  host.emit = [&app](const std::string& event, const std::string& payload) {
    return app.platform().webview.emit(event, payload).ok();
  };
  host.post = [&app](std::function<void()> fn) { return app.shell().post(std::move(fn)); };
  host.rebuild_tray = [&app](const ConnectionStatus& status,
                             const std::vector<vyr::RecentItem>& recent) {
    (void)build_tray_menu(app, status_text(status), tray_items(recent));
  };
  host.show_toast = [&app](const std::string& title, const std::string& text, bool sound,
                           platform::Urgency urgency) {
    toast::show_toast(
        app.platform().notifier, [](std::string_view l, std::string_view m) { log_line(l, m); },
        title, text, sound, urgency);
  };
  host.loud_alert = [&app, flag = state->loud_flag](int level) {
    toast::loud_alert(app.shell(), flag, level);
  };
  if (options.start_sync) host.start_sync = options.start_sync;
  app.manage(state, state->loud_flag);

  // 12. Background tasks that start with the state (the inbox adds the digest flush).
  if (options.start_tasks) options.start_tasks(app, state);

  // 13. The tray, without waiting for the lock.
  std::string status_line = status_text(ConnectionStatus::not_configured());
  std::vector<RecentItem> recent;
  if (auto g = state->try_lock()) {
    status_line = status_text((*g)->status);
    recent = recent_menu_items((*g)->envelopes, 6);
    g->release();
  }
  (void)build_tray_menu(app, status_line, recent);

  // 14. The window.
  show_main_window(app);

  // 15. The start task: what exists of it today ends by starting live delivery.
  app.spawn("device_startup_task", [state, start = options.start_task] {
    if (start) start(state);
    restart_sync(state);
  });
  return ok_status();
}

void register_settings_commands(Dispatcher& d) {
  d.add({"get_config", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("get_config"));
           return get_config(*state);
         }});
  d.add({"save_config", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("save_config"));
           auto http = args.text("httpBase");
           if (!http) return std::move(http).take_error();
           auto ws = args.text("wsBase");
           if (!ws) return std::move(ws).take_error();
           auto topic = args.text("topicId");
           if (!topic) return std::move(topic).take_error();
           auto token = args.text("token");
           if (!token) return std::move(token).take_error();
           return save_config(state, *http, *ws, *topic, *token);
         }});
  // The preference commands of the accounts side (mute, hide, grouping, connection status).
  register_preference_commands(d);
}

}  // namespace vyr::app
