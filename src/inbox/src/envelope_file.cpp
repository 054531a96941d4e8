#include "vyr/inbox/state.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyr/inbox/events.h"
#include "vyr/inbox/sync.h"
#include "vyr/util/file.h"
#include "vyr/util/log.h"
#include "vyr/util/store_writer.h"
#include "vyr/util/task.h"

namespace vyr::inbox {

namespace {

// `e` as an element of the envelopes.json array: its pretty text indented one level.
std::string file_element_text(const Envelope& e) {
  const std::string one = json::to_pretty(e);
  std::string out;
  out.reserve(one.size() + one.size() / 8);
  size_t from = 0;
  for (size_t nl; (nl = one.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.append(one, from, nl + 1 - from);
    out += "  ";
  }
  out.append(one, from, std::string::npos);
  return out;
}

// The number of elements of `last` that lead the store after its `adds` newest envelopes, when
// the store changed only by envelopes put in at the front since `last` was taken: the others
// then left from the back. Checked at both ends, so a store changed some other way unnoticed
// is not taken for one.
std::optional<size_t> kept_from_last(const AppData& data, const EnvelopeFileParts& last) {
  const EnvelopeEdits& edits = data.envelope_edits;
  const size_t adds = edits.front_adds;
  const size_t n = data.envelopes.size();
  const size_t had = last.elements.size();
  if (edits.other || adds > n || n != std::min(had + adds, MAX_ENVELOPES)) return std::nullopt;
  const size_t kept = n - adds;
  if (kept > 0 && (data.envelopes[adds].id != last.elements[0]->id ||
                   data.envelopes[n - 1].id != last.elements[kept - 1]->id)) {
    return std::nullopt;
  }
  return kept;
}

// Each stored envelope's element of the file, in store order (written and kept for those that
// have none yet). The file is rewritten after every new envelope, so each element is written once.
// As the store mostly gains envelopes at the front and loses them at the back, such a change
// takes the new elements and then the front of the last write as they stand; after any other
// change the elements of the last write are taken in order while they match, and only the
// others looked up by id.
std::shared_ptr<const EnvelopeFileParts> envelope_file_parts(AppData& data) {
  constexpr int kLongestChain = 32;
  forget_unstored_texts(data);
  auto parts = std::make_shared<EnvelopeFileParts>();
  parts->elements.reserve(data.envelopes.size());
  static const std::vector<const EnvelopeFileText*> kNone;
  const std::vector<const EnvelopeFileText*>* last = &kNone;
  if (data.envelope_files && data.envelope_files->chain + 1 < kLongestChain) {
    last = &data.envelope_files->elements;
    parts->earlier = data.envelope_files;
    parts->chain = data.envelope_files->chain + 1;
  }
  auto element_of = [&](const Envelope& e) {
    EnvelopeTexts& kept = data.envelope_texts[e.id];
    if (!kept.file) {
      kept.file = std::make_shared<EnvelopeFileText>();
      kept.file->id = e.id;
      kept.file->text = file_element_text(e);
    }
    parts->owned.push_back(kept.file);
    parts->elements.push_back(kept.file.get());
  };
  const std::optional<size_t> kept =
      parts->earlier ? kept_from_last(data, *data.envelope_files) : std::nullopt;
  if (kept) {
    const size_t adds = data.envelopes.size() - *kept;
    for (size_t i = 0; i < adds; ++i) element_of(data.envelopes[i]);
    parts->elements.insert(parts->elements.end(), last->begin(),
                           last->begin() + static_cast<std::ptrdiff_t>(*kept));
  } else {
    size_t next = 0;  // the first element of `last` not yet taken or passed over
    for (const auto& e : data.envelopes) {
      while (next < last->size() && (*last)[next]->dropped) ++next;
      // An element not dropped is the one kept under its id, so taking it equals the lookup.
      if (next < last->size() && (*last)[next]->id == e.id) {
        parts->elements.push_back((*last)[next++]);
        continue;
      }
      element_of(e);
    }
  }
  data.envelope_files = parts;
  data.envelope_edits = EnvelopeEdits{0, false};
  return parts;
}

std::string join_file_parts(const EnvelopeFileParts& written) {
  const auto& parts = written.elements;
  if (parts.empty()) return "[]";
  size_t size = 4;
  for (const auto* p : parts) size += p->text.size() + 4;
  std::string text;
  text.reserve(size);
  text += "[\n  ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += ",\n  ";
    text += parts[i]->text;
  }
  text += "\n]";
  return text;
}

}  // namespace

void forget_unstored_texts(AppData& data) {
  if (data.envelope_texts.size() <= data.envelope_ids.size()) return;
  std::erase_if(data.envelope_texts, [&](const auto& entry) {
    if (data.envelope_ids.count(entry.first) != 0) return false;
    if (entry.second.file) entry.second.file->dropped = true;
    return true;
  });
}

std::string envelopes_file_text(AppData& data) {
  return join_file_parts(*envelope_file_parts(data));
}

void write_envelopes_json(AppData& data) {
  // Replaced whole (never left half old, half new), without a flush, as the service resends what
  // a crash loses; a burst is coalesced into a few saves, as each replace costs a disk write. Only
  // the elements are taken under the data lock: the writer joins them for the saves it makes.
  save_store_file_soon(
      data.data_dir + "/envelopes.json",
      [parts = envelope_file_parts(data)] { return join_file_parts(*parts); }, Durability::kAtomic);
}

void write_digest_json_soon(AppData& data) {
  // Every save of digest.json goes through the one store writer, from a copy of the batches
  // taken under the data lock: the texts reach the disk in the order of the states they were
  // made from, so no older text can bring back a batch that a later save removed. Durable, as a
  // pending batch exists nowhere else until it is shown.
  save_store_file_soon(
      data.data_dir + "/digest.json",
      [dir = data.data_dir, pending = data.digest] {
        (void)create_dir_all(dir);
        return digest_json_text(pending);
      },
      Durability::kDurable);
}

void write_digest_json(AppData& data) {
  write_digest_json_soon(data);
  flush_store_file(data.data_dir + "/digest.json");
}

void load_envelope_store(AppData& data) {
  data.envelopes.clear();
  data.envelope_ids.clear();
  data.envelope_edits.other = true;
  for (const auto& [id, kept] : data.envelope_texts) {
    if (kept.file) kept.file->dropped = true;
  }
  data.envelope_texts.clear();
  std::vector<Envelope> list;
  size_t read = 0;
  bool loaded = load_stored_file(
      data.data_dir + "/envelopes.json",
      [&](std::string_view bytes) {
        auto newest = read_newest_envelopes(bytes, MAX_ENVELOPES, &read);
        if (!newest.ok()) return Status(std::move(newest).take_error());
        list = std::move(*newest);
        return Status();
      },
      kEnvelopeFileCap);
  if (!loaded) return;
  bool changed = read > list.size();
  if (read > MAX_ENVELOPES) {
    log_info("envelopes.json held " + std::to_string(read) + " envelopes; kept the newest " +
             std::to_string(list.size()));
  }
  for (auto& e : list) changed = cap_envelope_texts(e) || changed;
  merge_envelope_page(store_of(data), std::move(list));
  // Saved at once, so the next start reads the small file.
  if (changed) write_envelopes_json(data);
}

void load_digest_store(AppData& data) {
  data.digest.clear();
  load_stored_file(data.data_dir + "/digest.json", [&](std::string_view bytes) -> Status {
    auto pending = read_digest_store(bytes);
    if (!pending.ok()) return std::move(pending).take_error();
    data.digest = std::move(*pending);
    return {};
  });
}

void load_inbox_stores(AppData& data) {
  load_envelope_store(data);
  load_digest_store(data);
}

bool delivery_configured(const Config& config) {
  if (config.http_base.empty() || config.ws_base.empty()) return false;
  if (config.subscriptions.empty()) return !config.topic_id.empty();
  for (const auto& s : config.subscriptions) {
    if (!s.topic_id.empty()) return true;
  }
  return false;
}

void start_sync_supervisor(std::shared_ptr<AppState> state, uint64_t generation) {
  (void)spawn("sync_supervisor",
              [state = std::move(state), generation] { sync_supervisor(state, generation); });
}

void start_digest_flush(std::shared_ptr<AppState> state) {
  (void)spawn("digest_flush_task", [state = std::move(state)] { digest_flush_task(state); });
}

}  // namespace vyr::inbox
