/*
 * Registers the preference, subscription and device-key commands, and adds the account's start-up
 * steps to the set-up options. Every command fetches the managed AppState before it reads its
 * arguments, and those that change settings get a callback that renders the settings view as JSON.
 * topic_flag and switch_command build the repeated shapes, and save_subscriptions parses a JSON
 * list argument into a request. with_account chains new start hooks after any hooks already in the
 * options.
 */
#include "vyr/app/preferences.h"

#include "vyr/account/chain.h"
#include "vyr/account/device.h"
#include "vyr/account/follow_sync.h"
#include "vyr/account/preferences.h"
#include "vyr/account/subscriptions.h"
#include "vyr/account/takeup.h"
#include "vyr/app/settings.h"
#include "vyr/owner/membership.h"
#include "vyr/state/app_state.h"

namespace vyr::app {
namespace {

account::ViewFn settings_view(const std::shared_ptr<AppState>& state) {
  // The credentials pointer is copied into the view, and credential_store_or_none turns a null
  // pointer into a store that reports every entry out of reach.
  return [store = state->credentials](const AppData& d) {
    return config_view_json(config_view(d, credential_store_or_none(store)));
  };
}

using FlagFn = Result<std::string> (*)(const std::shared_ptr<AppState>&, std::string_view, bool,
                                       const account::ViewFn&, const account::PrefFollowUps&);

Command topic_flag(const char* name, const char* key, FlagFn fn) {
  return {name, RunsOn::kTask, [name, key, fn](App& app, const Args& args) -> Result<std::string> {
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            auto topic = args.text("topicId");
            if (!topic) return std::move(topic).take_error();
            auto flag = args.boolean(key);
            if (!flag) return std::move(flag).take_error();
            // The topic flags and group-by-run get the account follow-ups; the switches below get
            // none.
            return fn(state, *topic, *flag, settings_view(state), account::account_follow_ups());
          }};
}

using SwitchFn = Result<std::string> (*)(AppState&, bool, const account::ViewFn&);

// For settings that take the state by reference and a view but no follow-ups.
Command switch_command(const char* name, const char* key, SwitchFn fn) {
  return {name, RunsOn::kTask, [name, key, fn](App& app, const Args& args) -> Result<std::string> {
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            auto value = args.boolean(key);
            if (!value) return std::move(value).take_error();
            return fn(*state, *value, settings_view(state));
          }};
}

// Every required argument is read and the subscriptions list is parsed before any field of the
// request is filled, so an early return leaves nothing half-built.
Result<std::string> save_subscriptions_command(App& app, const Args& args) {
  auto state = app.state<AppState>();
  if (!state) return err(state_not_managed("save_subscriptions"));
  account::SaveRequest request;
  auto http = args.text("httpBase");
  if (!http) return std::move(http).take_error();
  auto ws = args.text("wsBase");
  if (!ws) return std::move(ws).take_error();
  auto dnd = args.boolean("dnd");
  if (!dnd) return std::move(dnd).take_error();
  // The subscriptions arrive as raw JSON text and are parsed here into the account's row type.
  auto rows = args.raw("subscriptions");
  if (!rows) return std::move(rows).take_error();
  auto parsed = json::parse<std::vector<account::SubIn>>(*rows);
  // A parse failure is reported as an invalid "subscriptions" argument, carrying the parser's
  // message.
  if (!parsed) return err(args.invalid("subscriptions", parsed.error()));
  request.http_base = std::move(*http);
  request.ws_base = std::move(*ws);
  request.dnd = *dnd;
  request.subscriptions = std::move(*parsed);
  auto generation = args.optional_text("generation");
  if (!generation) return std::move(generation).take_error();
  // "generation" is optional and is handed on as it came, present or absent.
  request.generation = std::move(*generation);
  return account::save_subscriptions(state, request, settings_view(state));
}

}  // namespace

void register_preference_commands(Dispatcher& d) {
  d.add(topic_flag("set_topic_muted", "muted", &account::set_topic_muted));
  d.add(topic_flag("set_topic_hidden", "hidden", &account::set_topic_hidden));
  d.add({"set_group_by_run", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("set_group_by_run"));
           auto value = args.boolean("groupByRun");
           if (!value) return std::move(value).take_error();
           return account::set_group_by_run(state, *value, settings_view(state),
                                            account::account_follow_ups());
         }});
  d.add(switch_command("set_preview_on_lock", "previewOnLock", &account::set_preview_on_lock));
  d.add(switch_command("set_keep_unfollowed", "keepUnfollowed", &account::set_keep_unfollowed));
  d.add(switch_command("set_diagnostics", "diagnostics", &account::set_diagnostics));
  d.add({"connection_state", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("connection_state"));
           return account::connection_state(*state);
         }});
  // A plain function is registered here in place of a lambda.
  d.add({"save_subscriptions", RunsOn::kTask, &save_subscriptions_command});
  d.add({"sync_subscriptions", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("sync_subscriptions"));
           return account::sync_subscriptions(state, settings_view(state));
         }});
  d.add({"device_key", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("device_key"));
           return account::device_key(*state);
         }});
}

// Takes the options by value, wraps both start hooks, and returns the changed copy.
SetupOptions with_account(SetupOptions options) {
  // What the start could not read from the credential store is taken up once it can be.
  options.start_tasks = [prev = options.start_tasks](App& app, std::shared_ptr<AppState> state) {
    // Any hook already set runs first, then the account's own steps.
    if (prev) prev(app, state);
    account::TakeUpHooks hooks;
    // Takes the store from the state at each call: the store keeps the hooks for its whole life.
    hooks.view = [](AppState& s) { return get_config(s).value(); };
    account::watch_credential_reach(state, std::move(hooks));
  };
  // Same chaining for the single-state start hook.
  options.start_task = [prev = options.start_task](std::shared_ptr<AppState> state) {
    if (prev) prev(state);
    // The device start-up steps run before any staged group changes are settled, in this order on
    // each start.
    account::device_startup_steps(state);
    owner::settle_staged_group_changes(*state);
  };
  return options;
}

}  // namespace vyr::app
