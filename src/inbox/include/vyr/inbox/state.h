// The inbox's part of the application state: the store files, the start-up readers, and the
// hooks through which the application starts live delivery and the digest flush.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vyr/inbox/records.h"
#include "vyr/inbox/store.h"
#include "vyr/state/app_state.h"

namespace vyr::inbox {

// envelopes.json / digest.json in data_dir, replaced whole; failures are dropped. envelopes.json
// and write_digest_json_soon are written behind, a few times a second under a burst (a crash
// loses the changes of the last kStoreSaveGap at most); write_digest_json returns once
// digest.json is saved, for a change about to be announced or made by the user.
// REQUIRES: the caller holds the lock (they take the locked AppData).
void write_envelopes_json(AppData& data);
void write_digest_json(AppData& data);
void write_digest_json_soon(AppData& data);

// The text write_envelopes_json saves, byte for byte envelopes_json_text(data.envelopes), made
// from each envelope's kept file text (written and kept for those that have none yet).
// REQUIRES: the caller holds the lock.
std::string envelopes_file_text(AppData& data);

// Drops the kept texts of ids no longer in the store. REQUIRES: the caller holds the lock.
void forget_unstored_texts(AppData& data);

// Start-up readers: the store from envelopes.json (merged, so ordered, de-duplicated and
// capped) and the batches of digest.json, from data.data_dir. A missing file gives an empty
// store / no batches; a faulty one the same, after it is kept aside as damaged with one WARN.
void load_envelope_store(AppData& data);
void load_digest_store(AppData& data);
// Both, as the set-up hook's store step.
void load_inbox_stores(AppData& data);

// Whether delivery can run: both bases set and something to follow (a subscription with a topic
// id, or with no subscriptions at all the legacy topic_id).
bool delivery_configured(const Config& config);

// restart_sync's starter: spawns the sync supervisor of `generation` and does not wait.
void start_sync_supervisor(std::shared_ptr<AppState> state, uint64_t generation);

// Spawns the digest flush task (it runs until the state is stopping).
void start_digest_flush(std::shared_ptr<AppState> state);

}  // namespace vyr::inbox
