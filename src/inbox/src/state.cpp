#include "vyr/inbox/state.h"

#include "vyr/inbox/events.h"
#include "vyr/inbox/sync.h"
#include "vyr/util/file.h"
#include "vyr/util/log.h"
#include "vyr/util/task.h"

namespace vyr::inbox {

void write_envelopes_json(AppData& data) {
  // The file is rewritten after every new envelope, so its text is assembled in one buffer
  // reserved up front: one envelope at a time, each object indented one level for the array.
  // The bytes equal envelopes_json_text's.
  std::string text;
  text.reserve(data.envelopes.size() * 512);
  if (data.envelopes.empty()) {
    text = "[]";
  } else {
    text += "[\n  ";
    bool first = true;
    for (const auto& e : data.envelopes) {
      if (!first) text += ",\n  ";
      first = false;
      const std::string one = json::to_pretty(e);
      size_t from = 0;
      for (size_t nl; (nl = one.find('\n', from)) != std::string::npos; from = nl + 1) {
        text.append(one, from, nl + 1 - from);
        text += "  ";
      }
      text.append(one, from, std::string::npos);
    }
    text += "\n]";
  }
  // Replaced whole (never left half old, half new), without a flush, as the service resends what
  // a crash loses; a burst is coalesced into a few saves, as each replace costs a disk write.
  save_store_file_soon(data.data_dir + "/envelopes.json", std::move(text), Durability::kAtomic);
}

void write_digest_json(AppData& data) {
  write_digest_file(data.data_dir + "/digest.json", data.digest);
}

void load_envelope_store(AppData& data) {
  data.envelopes.clear();
  data.envelope_ids.clear();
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
