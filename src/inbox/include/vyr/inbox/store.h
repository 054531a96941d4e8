// The envelope store: the newest envelopes the client knows (at most MAX_ENVELOPES, newest
// first) and the set of their ids. It lives in AppData; every operation here expects the caller
// to hold the AppData lock, and none of them locks, logs or writes a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vyr/inbox/records.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::inbox {

inline constexpr size_t MAX_ENVELOPES = 200;

// envelopes.json is read up to this size: an inbox that grew far past its limit (an older build,
// a damaged clock) is still ours, so it is read, cut to the newest and saved small; only a larger
// file is kept aside as damaged.
inline constexpr size_t kEnvelopeFileCap = size_t{512} << 20;

// Invariants after every operation: at most MAX_ENVELOPES entries, no empty id, no repeated id,
// and `ids` holds exactly the ids of `list`.
// `texts`, when given, loses the entries of envelopes stored or evicted here.
// `edits`, when given, counts what changed (see EnvelopeEdits).
struct EnvelopeStore {
  EnvelopeList& list;
  IdSet& ids;
  EnvelopeTextMap* texts = nullptr;
  EnvelopeEdits* edits = nullptr;
};

// Drops the texts kept under `id`, if any, marking its file element as dropped for the saves
// and the file elements that still hold it.
void drop_envelope_texts(EnvelopeTextMap& texts, const std::string& id);

// The store inside AppData. REQUIRES: the caller holds the lock.
inline EnvelopeStore store_of(AppData& data) {
  return EnvelopeStore{data.envelopes, data.envelope_ids, &data.envelope_texts,
                       &data.envelope_edits};
}

// True when `text` is in `set` (an empty set answers at once).
bool id_set_contains(const IdSet& set, std::string_view text);

// Puts `e` at the front unless its id is empty or known (a known envelope is never updated),
// then drops entries from the back (whatever their ts) beyond MAX_ENVELOPES. True when stored.
bool insert_envelope(EnvelopeStore store, Envelope e);

// Merges one fetched page (or the stored file): the store then holds the newest MAX_ENVELOPES
// by envelope_order of what it held and the page's envelopes it did not hold (a repeated id
// within the page keeps the later copy), newest first, so no merge lets an envelope go while it
// keeps an older one. Puts live insertions back in order, also for an empty page. True when the
// store changed (an envelope came or went, or the order moved); false leaves it untouched.
bool merge_envelope_page(EnvelopeStore store, std::vector<Envelope> page);

// The envelope a full list lets go first when a merge brings a newer one: its oldest by
// envelope_order. Null while the list holds fewer than MAX_ENVELOPES (a merge then drops none).
const Envelope* oldest_kept(const EnvelopeList& list);

// Reads the list of envelopes.json keeping only the newest `keep` envelopes by envelope_order
// (a repeated id keeps its later copy, an empty id is skipped), newest first, so a file that
// grew huge costs its text and little more. *read gets the number of list elements. Fails as
// read_envelope_list does.
Result<std::vector<Envelope>> read_newest_envelopes(std::string_view text, size_t keep,
                                                    size_t* read);

// Newest first: the greater ts first, then the greater id; byte-wise comparison. Returns <0 when
// a comes before b, >0 when after, 0 when (ts, id) are equal.
int envelope_order(const Envelope& a, const Envelope& b);

}  // namespace vyr::inbox
