#include "vyr/inbox/commands.h"

#include "vyr/inbox/events.h"
#include "vyr/inbox/sync.h"
#include "vyr/inbox/views.h"
#include "vyr/util/log.h"
#include "vyr/util/memory.h"
#include "vyr/util/task.h"

namespace vyr::inbox {

std::string list_envelopes(AppState& state) {
  std::vector<EnvelopeView> views;
  {
    auto data = state.lock();
    views = build_envelope_views(*data);
  }
  return envelope_views_json(views);
}

uint64_t refresh_inbox(AppState& state) {
  std::string session;
  std::vector<SyncTarget> targets;
  Config config;
  {
    auto data = state.lock();
    session = data->session;
    targets = collect_sync_targets(data->config.subscriptions, state.credentials.get());
    config = data->config;
  }
  std::vector<SyncPair> pairs = sync_pairs(targets, session);
  if (pairs.empty()) return 0;

  using Backfill = ApiResult<std::vector<Envelope>>;
  std::vector<Task<Backfill>> fetches;
  for (const auto& p : pairs) {
    fetches.push_back(spawn("refresh", [client = state.http_client, config, p]() -> Backfill {
      return fetch_topic_messages(*client, config, p.topic_id, p.token);
    }));
  }
  uint64_t total = 0;
  bool changed = false;
  for (size_t i = 0; i < fetches.size(); ++i) {
    auto joined = fetches[i].join();
    if (!joined.ok()) continue;
    Backfill& result = *joined;
    if (!result.ok()) {
      log_warn("refresh " + pairs[i].topic_id + ": " + api_error_text(result.error()));
      continue;
    }
    auto data = state.lock();
    const size_t before = data->envelopes.size();
    // A page with nothing newer than the store keeps leaves it, and its file, as they are.
    if (!merge_envelope_page(store_of(*data), std::move(result).value())) continue;
    changed = true;
    if (data->envelopes.size() > before) total += data->envelopes.size() - before;
    write_envelopes_json(*data);
  }
  // Each page was read on a thread of its own, whose arena would keep its peak for good.
  release_free_memory();
  if (changed) emit_state(state);
  return total;
}

}  // namespace vyr::inbox
