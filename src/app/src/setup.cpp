#include "vyr/app/setup.h"

#include "vyr/app/tray.h"

namespace vyr::app {

void install_vault() {}

Status setup_app(App& app, Env&) {
  app.shell().set_window_handler([&app](platform::WindowEvent ev) { window_event_handler(app, ev); });
  (void)build_tray_menu(app, "Not configured", {});
  show_main_window(app);
  return ok_status();
}

void register_settings_commands(Dispatcher&) {}

}  // namespace vyr::app
