/*
 * Registers the topic flag, group-by-run and connection-state commands. Each one fetches the
 * managed AppState before it reads its arguments. The account functions get a callback that
 * renders the settings view as JSON and default-constructed follow-ups.
 */
#include "vyr/app/preferences.h"

#include "vyr/account/preferences.h"
#include "vyr/app/settings.h"
#include "vyr/state/app_state.h"

namespace vyr::app {
namespace {

account::ViewFn settings_view(const std::shared_ptr<AppState>& state) {
  // The lambda copies the credentials pointer, so the view uses the store that was present when
  // the command ran, even if the state later changes it.
  return [store = state->credentials](const AppData& d) {
    return config_view_json(config_view(d, credential_store_or_none(store)));
  };
}

using FlagFn = Result<std::string> (*)(const std::shared_ptr<AppState>&, std::string_view, bool,
                                       const account::ViewFn&, const account::PrefFollowUps&);

// Builds one command that reads "topicId" and the boolean under key, then passes both to fn.
Command topic_flag(const char* name, const char* key, FlagFn fn) {
  return {name, RunsOn::Task, [name, key, fn](App& app, const Args& args) -> Result<std::string> {
            auto state = app.state<AppState>();
            if (!state) return err(state_not_managed(name));
            auto topic = args.text("topicId");
            if (!topic) return std::move(topic).take_error();
            auto flag = args.boolean(key);
            if (!flag) return std::move(flag).take_error();
            // The empty braces pass default-constructed follow-ups to the flag function.
            return fn(state, *topic, *flag, settings_view(state), {});
          }};
}

}  // namespace

void register_preference_commands(Dispatcher& d) {
  d.add(topic_flag("set_topic_muted", "muted", &account::set_topic_muted));
  d.add(topic_flag("set_topic_hidden", "hidden", &account::set_topic_hidden));
  d.add({"set_group_by_run", RunsOn::Task, [](App& app, const Args& args) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("set_group_by_run"));
           auto value = args.boolean("groupByRun");
           if (!value) return std::move(value).take_error();
           return account::set_group_by_run(state, *value, settings_view(state), {});
         }});
  d.add({"connection_state", RunsOn::Task, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("connection_state"));
           return account::connection_state(*state);
         }});
}

}  // namespace vyr::app
