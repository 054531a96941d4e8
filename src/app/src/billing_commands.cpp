/*
 * Registers four billing commands, each of which runs as a task off the main thread. Each one
 * reads its arguments from the invoke's JSON, takes the managed AppState, and passes both to the
 * matching owner:: billing function. That function's answer text or error becomes the reply.
 */
#include "vyr/app/billing_commands.h"

#include "vyr/owner/billing.h"
#include "vyr/state/app_state.h"

namespace vyr::app {

void register_billing_commands(Dispatcher& d) {
  d.add({"billing_get", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("billing_get"));
           return owner::billing_get(*state);
         }});
  // Arguments are read before the state, so a missing or mistyped topicId or replace is reported
  // even when no AppState is managed. The first bad key ends the command.
  d.add({"billing_set_free", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto topic = args.text("topicId");
           if (!topic) return std::move(topic).take_error();
           auto replace = args.text("replace");
           if (!replace) return std::move(replace).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("billing_set_free"));
           return owner::billing_set_free(*state, *topic, *replace);
         }});
  // packs is read as a signed 64-bit number, so a negative count is passed on to
  // owner::billing_buy_reach as it is.
  d.add({"billing_buy_reach", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           auto packs = args.signed_number("packs");
           if (!packs) return std::move(packs).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("billing_buy_reach"));
           return owner::billing_buy_reach(*state, *packs);
         }});
  d.add(
      {"billing_set_funded", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
         auto topic = args.text("topicId");
         if (!topic) return std::move(topic).take_error();
         auto funded = args.boolean("funded");
         if (!funded) return std::move(funded).take_error();
         // All three arguments are required: funded must be a JSON boolean and months a JSON
         // integer. A float such as 3.0 fails as an invalid type.
         auto months = args.signed_number("months");
         if (!months) return std::move(months).take_error();
         auto state = app.state<AppState>();
         if (!state) return err(state_not_managed("billing_set_funded"));
         return owner::billing_set_funded(*state, *topic, *funded, *months);
       }});
}

}  // namespace vyr::app
