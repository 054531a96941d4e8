// The inbox rows the UI receives (EnvelopeView) and the payload of "vyr-state" (StateSnapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/inbox/records.h"
#include "vyr/inbox/state.h"
#include "vyr/util/json.h"

namespace vyr::inbox {

struct EnvelopeView {
  std::string id;
  std::string topic_id;
  std::string topic_label;  // "{alias} [{topic_id}]", else the envelope's label, else topic_id
  std::string ts;
  std::string title;      // "(untitled)" when empty
  std::string preview;    // "" when absent
  std::string body_type;  // "markdown" when absent
  std::optional<std::string> run_id;
  std::optional<std::string> return_url;  // only http(s) links
  std::optional<uint64_t> delivered;
  std::optional<uint64_t> opens;
  std::optional<uint64_t> unique_opens;
  bool unread = true;
  std::string crypto_mode;  // "" when the envelope names none
};

struct StateSnapshot {
  ConnectionStatus connection;
  std::vector<EnvelopeView> envelopes;
  bool group_by_run = false;
};

// One row, built from a stored envelope with the settings' subscriptions and the read ids.
EnvelopeView envelope_view(const Envelope& e, const std::vector<Subscription>& subs,
                           const IdSet& read_ids);

// The rows of the whole store without hidden topics, in store order.
// REQUIRES: the caller holds the lock.
std::vector<EnvelopeView> build_envelope_views(const AppData& data);

// Compact JSON: "[" views "]".
void write_envelope_views_json(json::Writer& w, const std::vector<EnvelopeView>& views);
std::string envelope_views_json(const std::vector<EnvelopeView>& views);
// Compact JSON: {"connection":…,"envelopes":[…],"group_by_run":…}.
std::string state_snapshot_json(const StateSnapshot& snapshot);

// The "vyr-state" payload of the locked store, byte for byte state_snapshot_json of a snapshot
// made with build_envelope_views, data.status and data.config.group_by_run. Each row is kept
// with its envelope (with the alias and read mark it was written with), so only new or changed
// rows are written. REQUIRES: the caller holds the lock.
std::string state_snapshot_text(AppData& data);

// The first `limit` envelopes of the store (unfiltered), as tray items.
std::vector<RecentItem> recent_menu_items(const EnvelopeList& store, size_t limit);

}  // namespace vyr::inbox
