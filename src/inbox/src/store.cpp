#include "vyr/inbox/store.h"

#include <algorithm>

#include "vyr/util/json_reader.h"

namespace vyr::inbox {

bool id_set_contains(const IdSet& set, std::string_view text) {
  if (set.empty()) return false;
  return set.find(std::string(text)) != set.end();
}

void drop_envelope_texts(EnvelopeTextMap& texts, const std::string& id) {
  auto it = texts.find(id);
  if (it == texts.end()) return;
  if (it->second.file) it->second.file->dropped = true;
  texts.erase(it);
}

bool insert_envelope(EnvelopeStore store, Envelope e) {
  if (e.id.empty() || id_set_contains(store.ids, e.id)) return false;
  // Texts under this id were written from an earlier envelope that has since left the store.
  if (store.texts != nullptr) drop_envelope_texts(*store.texts, e.id);
  store.ids.insert(e.id);
  store.list.push_front(std::move(e));
  if (store.edits != nullptr) ++store.edits->front_adds;
  while (store.list.size() > MAX_ENVELOPES) {
    store.ids.erase(store.list.back().id);
    if (store.texts != nullptr) drop_envelope_texts(*store.texts, store.list.back().id);
    store.list.pop_back();
  }
  return true;
}

namespace {

// Unsigned byte-wise comparison; a prefix is the smaller text.
int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare uses unsigned byte order
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int envelope_order(const Envelope& a, const Envelope& b) {
  int ts = compare_bytes(a.ts, b.ts);
  if (ts != 0) return -ts;
  return -compare_bytes(a.id, b.id);
}

const Envelope* oldest_kept(const EnvelopeList& list) {
  if (list.size() < MAX_ENVELOPES) return nullptr;
  const Envelope* oldest = &list.front();
  for (const Envelope& e : list) {
    if (envelope_order(e, *oldest) > 0) oldest = &e;
  }
  return oldest;
}

bool merge_envelope_page(EnvelopeStore store, std::vector<Envelope> page) {
  auto newer = [](const Envelope* a, const Envelope* b) { return envelope_order(*a, *b) < 0; };
  // The store in order; live insertions went to the front whatever their ts.
  std::vector<Envelope*> held;
  held.reserve(store.list.size());
  for (Envelope& e : store.list) held.push_back(&e);
  std::stable_sort(held.begin(), held.end(), newer);
  // Once the store is full, only what is newer than its oldest can stay.
  const Envelope* oldest = held.size() >= MAX_ENVELOPES ? held[MAX_ENVELOPES - 1] : nullptr;

  // The page's envelopes that may go in: not stored, of an id given twice the later copy (the
  // id counts as given whatever that copy's place), and newer than what a full store lets go.
  std::vector<Envelope*> fresh;
  IdSet given;
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (it->id.empty() || id_set_contains(store.ids, it->id)) continue;
    if (!given.insert(it->id).second) continue;
    if (oldest != nullptr && envelope_order(*it, *oldest) >= 0) continue;
    fresh.push_back(&*it);
  }
  // A page far longer than the store costs a selection, not a sort of the whole page.
  if (fresh.size() > MAX_ENVELOPES) {
    std::nth_element(fresh.begin(), fresh.begin() + MAX_ENVELOPES, fresh.end(), newer);
    fresh.resize(MAX_ENVELOPES);
  }
  std::sort(fresh.begin(), fresh.end(), newer);

  // The newest of both, at most MAX_ENVELOPES: a merge never lets an envelope go while it keeps
  // an older one.
  std::vector<Envelope*> kept;
  kept.reserve(std::min(held.size() + fresh.size(), MAX_ENVELOPES));
  std::merge(held.begin(), held.end(), fresh.begin(), fresh.end(), std::back_inserter(kept), newer);
  if (kept.size() > MAX_ENVELOPES) kept.resize(MAX_ENVELOPES);

  bool changed = kept.size() != store.list.size();
  for (size_t i = 0; !changed && i < kept.size(); ++i) changed = kept[i] != &store.list[i];
  if (!changed) return false;

  IdSet kept_held;
  for (const Envelope* e : kept) {
    if (id_set_contains(store.ids, e->id)) kept_held.insert(e->id);
  }
  for (const Envelope& e : store.list) {
    if (id_set_contains(kept_held, e.id)) continue;
    store.ids.erase(e.id);
    if (store.texts != nullptr) drop_envelope_texts(*store.texts, e.id);
  }
  EnvelopeList list;
  for (Envelope* e : kept) {
    if (!id_set_contains(kept_held, e->id)) {
      // Texts under this id were written from an earlier envelope that has since left.
      if (store.texts != nullptr) drop_envelope_texts(*store.texts, e->id);
      store.ids.insert(e->id);
    }
    list.push_back(std::move(*e));
  }
  store.list = std::move(list);
  if (store.edits != nullptr) store.edits->other = true;
  return true;
}

namespace {

// Leaves the newest `keep` of `list` (in arrival order) newest first, a repeated id keeping the
// copy that came last.
void keep_newest(std::vector<Envelope>& list, size_t keep) {
  IdSet seen;
  std::vector<Envelope> unique;
  unique.reserve(list.size());
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (seen.insert(it->id).second) unique.push_back(std::move(*it));
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Envelope& a, const Envelope& b) { return envelope_order(a, b) < 0; });
  if (unique.size() > keep) unique.resize(keep);
  list = std::move(unique);
}

}  // namespace

Result<std::vector<Envelope>> read_newest_envelopes(std::string_view text, size_t keep,
                                                    size_t* read) {
  *read = 0;
  json::Reader r(text);
  VYR_TRY_STATUS(r.begin_array("a sequence"));
  std::vector<Envelope> kept;
  for (;;) {
    auto more = r.next_element();
    if (!more.ok()) return std::move(more).take_error();
    if (!*more) break;
    auto e = read_envelope_json(r);
    if (!e.ok()) return std::move(e).take_error();
    ++*read;
    if (e->id.empty()) continue;
    kept.push_back(std::move(*e));
    // Folded in steps, so memory stays near twice `keep` however long the list is.
    if (kept.size() >= 2 * keep + 64) keep_newest(kept, keep);
  }
  VYR_TRY_STATUS(r.end_array());
  VYR_TRY_STATUS(r.finish());
  keep_newest(kept, keep);
  return kept;
}

}  // namespace vyr::inbox
