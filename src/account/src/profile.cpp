#include "vyr/account/profile.h"

#include <nlohmann/json.hpp>

#include "vyr/account/account_api.h"
#include "vyr/util/log.h"

namespace vyr::account {
namespace {

// The signed-in context and the settings as they are now; nullopt without a session.
std::optional<std::pair<ApiContext, Config>> context_copy(AppState& state) {
  Config config;
  std::string session;
  {
    auto g = state.lock();
    config = clone_config(g->config);
    session = g->session;
  }
  auto s = require_session(session);
  if (!s.ok() || !state.http_client) return std::nullopt;
  ApiContext ctx{config.http_base, state.http_client, std::move(s).value()};
  return std::pair{std::move(ctx), std::move(config)};
}

}  // namespace

void pull_account_profile(const std::shared_ptr<AppState>& state) {
  auto copied = context_copy(*state);
  if (!copied) return;
  const ApiContext& ctx = copied->first;
  if (auto profile = request_profile(ctx, "GET", "/v1/me/profile"); profile.ok()) {
    auto g = state->lock();
    if (!profile.value().primary_email.empty()) g->account_email = profile.value().primary_email;
    g->display_name = profile.value().display_name;
  }
  if (auto settings = request_settings(ctx, "GET", "/v1/me/settings"); settings.ok()) {
    auto g = state->lock();
    if (g->config.pending_settings) return;  // newer here than there
    g->config.group_by_run = settings.value().group_by_run;
    g->config.dnd = settings.value().dnd;
    (void)save_config_file(*g);
  }
}

std::string settings_not_sent_text(std::string_view error) {
  return "account settings not saved on the service (" + std::string(error) +
         "); kept on this computer and sent again at the next sync";
}

Status push_account_settings(const std::shared_ptr<AppState>& state) {
  auto copied = context_copy(*state);
  if (!copied) return ok_status();
  const Config& config = copied->second;
  const nlohmann::json body = {{"dnd", config.dnd}, {"group_by_run", config.group_by_run}};
  auto reply = request_settings(copied->first, "PUT", "/v1/me/settings", &body);
  auto g = state->lock();
  if (!reply.ok()) {
    const std::string text = api_error_text(reply.error());
    log_error("PUT /v1/me/settings: " + text);
    g->config.pending_settings = true;
    return err(settings_not_sent_text(text));
  }
  // Only what was sent is settled: a switch flipped meanwhile still waits for its own push.
  if (g->config.dnd == config.dnd && g->config.group_by_run == config.group_by_run)
    g->config.pending_settings = false;
  return ok_status();
}

void retry_account_settings(const std::shared_ptr<AppState>& state) {
  {
    auto g = state->lock();
    if (!g->config.pending_settings) return;
  }
  (void)push_account_settings(state);
}

}  // namespace vyr::account
