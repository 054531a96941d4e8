/*
 * Registers the inbox's commands for listing envelopes, refreshing the inbox and fetching a body.
 * It also wraps SetupOptions so that store loading, the start task and the started tasks each do
 * the inbox's part as well. Each wrapper captures the hook already set and still calls it, so
 * with_inbox can be combined with other functions that wrap the same options.
 */
#include "vyr/app/inbox_hooks.h"

#include "vyr/inbox/body.h"
#include "vyr/inbox/commands.h"
#include "vyr/inbox/state.h"
#include "vyr/records/read_marks.h"

namespace vyr::app {

void register_inbox_commands(Dispatcher& d) {
  d.add({"list_envelopes", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("list_envelopes"));
           return inbox::list_envelopes(*state);
         }});
  d.add({"refresh_inbox", RunsOn::kTask, [](App& app, const Args&) -> Result<std::string> {
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("refresh_inbox"));
           // The refresh's result is replied as its decimal text.
           return std::to_string(inbox::refresh_inbox(*state));
         }});

  // fetch_body: opening a message. Its decrypted bodies live as long as this table.
  d.add({"fetch_body", RunsOn::kTask,
         [cache = std::make_shared<inbox::BodyCache>()](App& app,
                                                        const Args& args) -> Result<std::string> {
           // The body cache is created once, when the command is registered, and its shared_ptr is
           // captured by the body, so every fetch_body call uses the same cache, whichever task
           // runs it.
           auto id = args.text("id");
           if (!id.ok()) return std::move(id).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("fetch_body"));
           auto view = inbox::fetch_body(*state, *cache, *id);
           if (!view.ok()) return std::move(view).take_error();
           return render::body_view_to_json(*view);
         }});
}

SetupOptions with_inbox(SetupOptions options) {
  // Any previously set loader runs first; the inbox stores are loaded after it.
  options.core.load_stores = [prev = options.core.load_stores](AppData& data) {
    if (prev) prev(data);
    inbox::load_inbox_stores(data);
  };
  // The inbox's sync supervisor is used only when no start_sync was given, so a caller's own
  // choice takes precedence.
  if (!options.start_sync) options.start_sync = inbox::start_sync_supervisor;
  // The start task begins with the read marks, before anything else it does, so the first
  // lists already show opened envelopes as read.
  options.start_task = [prev = options.start_task](std::shared_ptr<AppState> state) {
    {
      // The lock is held only inside this block while the read ids load, and it is released before
      // the previous start task runs.
      auto data = state->lock();
      load_read_ids(data->data_dir, data->read_ids);
    }
    if (prev) prev(state);
  };
  // Any previously set start tasks start first; the digest flush is started after them.
  options.start_tasks = [prev = options.start_tasks](App& app, std::shared_ptr<AppState> state) {
    if (prev) prev(app, state);
    inbox::start_digest_flush(state);
  };
  return options;
}

}  // namespace vyr::app
