/*
 * Registers the sign-in commands with the dispatcher. Each command runs as a task, fetches the
 * managed AppState and fails with a state-not-managed error when there is none. Two helpers,
 * no_args and text_arg, wrap a plain function pointer into such a command, and text_arg first
 * reads one named text argument. Commands that change the session get a fresh set of hooks from
 * signin_hooks for each call, reaching the settings view, the system browser and the taskbar
 * button. A Google sign-in counts as cancelled once app.signin_cancels() differs from its value
 * when that sign-in began.
 */
#include "vyr/app/signin.h"

#include "vyr/account/chain.h"
#include "vyr/account/signin.h"
#include "vyr/app/browser.h"
#include "vyr/app/settings.h"
#include "vyr/toast/toast.h"

namespace vyr::app {
namespace {

// What the sign-in operations get from the shell: the settings view, the system browser and the
// taskbar button.
account::SignInHooks signin_hooks(App& app, const std::shared_ptr<AppState>& state) {
  account::SignInHooks h;
  // The account chain before its restart of live delivery, which the sign-in itself does next.
  h.account_chain = account::account_chain_before_restart;
  // The lambda holds its own copy of the state's credentials member, taken when the hooks are
  // built.
  h.view = [store = state->credentials](const AppData& d) {
    return config_view_json(config_view(d, credential_store_or_none(store)));
  };
  h.open_browser = [&app](const std::string& url) { return open_in_browser(app, url); };
  // The taskbar update is queued through shell().post rather than made from the task the sign-in
  // runs in. The post's result is dropped, and nothing happens when App holds no loud flag.
  h.sync_taskbar = [&app] {
    (void)app.shell().post([&app] {
      if (auto flag = app.loud_flag()) toast::sync_taskbar_button(app.shell(), *flag);
    });
  };
  return h;
}

using NoArgs = Result<std::string> (*)(App&, const std::shared_ptr<AppState>&);
using TextArg = Result<std::string> (*)(App&, const std::shared_ptr<AppState>&, const std::string&);

// The name is captured as a raw pointer, so it must outlive the command; every caller here passes
// a string literal.
Command no_args(const char* name, NoArgs fn) {
  return {name, RunsOn::kTask, [name, fn](App& app, const Args&) -> Result<std::string> {
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            return fn(app, state);
          }};
}

// A missing or non-text argument returns its lookup error unchanged, before fn runs.
Command text_arg(const char* name, const char* key, TextArg fn) {
  return {name, RunsOn::kTask, [name, key, fn](App& app, const Args& args) -> Result<std::string> {
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            auto text = args.text(key);
            if (!text) return std::move(text).take_error();
            return fn(app, state, *text);
          }};
}

}  // namespace

void register_signin_commands(Dispatcher& d) {
  d.add(no_args("google_signin", [](App& app, const std::shared_ptr<AppState>& s) {
    account::SignInHooks hooks = signin_hooks(app, s);
    // The start value is read when this sign-in runs, not at registration, so only cancels made
    // after it began can end it.
    hooks.cancelled = [&app, start = app.signin_cancels()] {
      return app.signin_cancels() != start;
    };
    return account::google_signin(s, hooks);
  }));
  // Ends a Google sign-in that waits for the browser; without one it changes nothing.
  d.add(no_args("google_signin_cancel",
                [](App& app, const std::shared_ptr<AppState>&) -> Result<std::string> {
                  app.cancel_signin();
                  // The result is the JSON literal null.
                  return std::string("null");
                }));
  d.add(no_args("peek_session", [](App&, const std::shared_ptr<AppState>& s) {
    return account::peek_session(*s);
  }));
  d.add(no_args("google_signout",
                [](App& app, const std::shared_ptr<AppState>& s) -> Result<std::string> {
                  return account::google_signout(s, signin_hooks(app, s));
                }));
  d.add(text_arg("magic_link_request", "email",
                 [](App&, const std::shared_ptr<AppState>& s, const std::string& v) {
                   return account::magic_link_request(*s, v);
                 }));
  d.add(text_arg("magic_link_complete", "link",
                 [](App& app, const std::shared_ptr<AppState>& s, const std::string& v) {
                   return account::magic_link_complete(s, v, signin_hooks(app, s));
                 }));
  d.add(text_arg("sign_in_with_session", "session",
                 [](App& app, const std::shared_ptr<AppState>& s, const std::string& v) {
                   return account::sign_in_with_session(s, v, signin_hooks(app, s));
                 }));
}

}  // namespace vyr::app
