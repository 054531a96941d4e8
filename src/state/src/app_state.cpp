#include "vyr/state/app_state.h"

#include "vyr/util/file.h"

namespace vyr {

AppState::AppState(AppData data, std::shared_ptr<net::HttpClient> client, Host h,
                   std::shared_ptr<Clock> c)
    : http_client(std::move(client)),
      host(std::move(h)),
      clock(std::move(c)),
      data_(std::move(data)) {}

AppState::Guard AppState::lock() {
  mu_.lock();
  return Guard(this);
}

std::optional<AppState::Guard> AppState::try_lock() {
  if (!mu_.try_lock()) return std::nullopt;
  return Guard(this);
}

std::optional<AppState::Guard> AppState::lock_for(std::chrono::milliseconds timeout) {
  if (!mu_.try_lock_for(timeout)) return std::nullopt;
  return Guard(this);
}

Config clone_config(const Config& config) { return config; }

uint64_t restart_sync(const std::shared_ptr<AppState>& state) {
  // The stores written behind reach the disk before the account or the follows change under
  // them (a sign-out, new settings) and before the next sync starts from them.
  flush_store_files();
  const uint64_t generation = state->sync_generation.fetch_add(1) + 1;
  state->generation_changed.notify();
  // A stop that comes after this check finds the supervisor before its first connection.
  if (state->stopping.load()) return generation;
  if (state->host.start_sync) state->host.start_sync(state, generation);
  return generation;
}

void stop_tasks(AppState& state) {
  // Set before the wake: a woken task sees the stop at its generation check.
  state.stopping.store(true);
  state.generation_changed.notify();
  if (state.http_client) state.http_client->close();
}

Config config_to_save(const AppData& data) {
  return config_to_save(data.config, data.token, data.session, data.device_key);
}

Status save_config_file(const AppData& data) {
  return write_config(std::filesystem::path(data.data_dir) / "config.json", config_to_save(data));
}

Result<ApiContext> api_context(AppState& state) {
  auto guard = state.lock();
  auto session = require_session(guard->session);
  if (!session.ok()) return err(api_error_text(session.error()));
  return ApiContext{guard->config.http_base, state.http_client, std::move(session).value(),
                    guard->account_id};
}

}  // namespace vyr
