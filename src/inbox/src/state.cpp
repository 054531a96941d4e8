#include "vyr/inbox/state.h"

#include "vyr/inbox/sync.h"
#include "vyr/util/file.h"
#include "vyr/util/task.h"

namespace vyr::inbox {

void FairMutex::lock() {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  std::lock_guard<std::mutex> l(mu_);
  ++serving_;
  cv_.notify_all();
}

bool FairMutex::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

AppState::AppState(AppData data, std::shared_ptr<net::HttpClient> client, Host h,
                   std::shared_ptr<Clock> c)
    : http_client(std::move(client)), host(std::move(h)), clock(std::move(c)),
      data_(std::move(data)) {}

AppState::Guard AppState::lock() {
  mu_.lock();
  return Guard(this);
}

std::optional<AppState::Guard> AppState::try_lock() {
  if (!mu_.try_lock()) return std::nullopt;
  return Guard(this);
}

uint64_t restart_sync(const std::shared_ptr<AppState>& state) {
  const uint64_t generation = state->sync_generation.fetch_add(1) + 1;
  (void)spawn("sync_supervisor", [state, generation] { sync_supervisor(state, generation); });
  return generation;
}

void write_envelopes_json(AppData& data) {
  (void)write_whole_file(data.data_dir + "/envelopes.json", envelopes_json_text(data.envelopes));
}

void write_digest_json(AppData& data) {
  (void)create_dir_all(data.data_dir);
  (void)write_whole_file(data.data_dir + "/digest.json", digest_json_text(data.digest));
}

void load_envelope_store(const std::string& data_dir, AppData& data) {
  data.envelopes.clear();
  data.envelope_ids.clear();
  auto bytes = read_file(data_dir + "/envelopes.json");
  if (!bytes.ok() || !bytes->has_value()) return;
  auto list = read_envelope_list(**bytes);
  if (!list.ok()) return;
  merge_envelope_page(data.store(), std::move(*list));
}

void load_digest_store(const std::string& data_dir, AppData& data) {
  data.digest.clear();
  auto bytes = read_file(data_dir + "/digest.json");
  if (!bytes.ok() || !bytes->has_value()) return;
  auto pending = read_digest_store(**bytes);
  if (pending.ok()) data.digest = std::move(*pending);
}

bool delivery_configured(const Config& config) {
  if (config.http_base.empty() || config.ws_base.empty()) return false;
  if (config.subscriptions.empty()) return !config.topic_id.empty();
  for (const auto& s : config.subscriptions) {
    if (!s.topic_id.empty()) return true;
  }
  return false;
}

}  // namespace vyr::inbox
