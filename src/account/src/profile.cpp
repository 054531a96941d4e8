#include "vyr/account/profile.h"

#include <nlohmann/json.hpp>

#include "vyr/account/account_api.h"
#include "vyr/account/pending.h"
#include "vyr/util/log.h"

namespace vyr::account {
namespace {

// The signed-in context and the session it was taken for; nullopt without a session.
struct SignedIn {
  ApiContext ctx;
  std::string session;
};

std::optional<SignedIn> signed_in(AppState& state, const AppData& data) {
  auto s = require_session(data.session);
  if (!s.ok() || !state.http_client) return std::nullopt;
  return SignedIn{ApiContext{data.config.http_base, state.http_client, std::move(s).value()},
                  data.session};
}

// One PUT of switches waiting for `who`. Their acceptance settles them, unless they changed
// meanwhile (a newer change waits for its own push). A failure is logged; its text is returned.
Status send_settings(AppState& state, const ApiContext& ctx, const AccountRef& who,
                     const PendingSettings& values) {
  const nlohmann::json body = {{"dnd", values.dnd}, {"group_by_run", values.group_by_run}};
  auto reply = request_settings(ctx, "PUT", "/v1/me/settings", &body);
  if (!reply.ok()) {
    const std::string text = api_error_text(reply.error());
    log_error("PUT /v1/me/settings: " + text);
    return err(text);
  }
  auto g = state.lock();
  if (AccountPending* p = pending_for(*g, who); p != nullptr && p->settings == values) {
    p->settings.reset();
    (void)save_pending(*g);
  }
  return ok_status();
}

}  // namespace

bool settings_wait(AppData& data) {
  const AccountPending* p = pending_for(data, current_account(data));
  return p != nullptr && p->settings.has_value();
}

void pull_account_profile(const std::shared_ptr<AppState>& state) {
  std::optional<SignedIn> in;
  {
    auto g = state->lock();
    in = signed_in(*state, *g);
  }
  if (!in) return;
  if (auto profile = request_profile(in->ctx, "GET", "/v1/me/profile"); profile.ok()) {
    auto g = state->lock();
    // A reply for a session that has ended since is not this account's.
    if (g->session == in->session) {
      const Profile& p = profile.value();
      confirm_account(*g, in->session, p.account_id, state->credentials.get());
      if (!p.primary_email.empty()) g->account_email = p.primary_email;
      g->display_name = p.display_name;
      g->display_name_account = g->account_id;
    }
  }
  if (auto settings = request_settings(in->ctx, "GET", "/v1/me/settings"); settings.ok()) {
    auto g = state->lock();
    if (g->session != in->session) return;
    if (settings_wait(*g)) return;  // newer here than there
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
  std::optional<SignedIn> in;
  AccountRef who;
  PendingSettings values;
  {
    auto g = state->lock();
    in = signed_in(*state, *g);
    if (!in) return ok_status();
    who = current_account(*g);
    // Only what was recorded for this account: the settings themselves may still hold another
    // account's change when this session began after it and its own switches were not pulled.
    const AccountPending* p = pending_for(*g, who);
    if (p == nullptr || !p->settings) return ok_status();
    values = *p->settings;
  }
  Status sent = send_settings(*state, in->ctx, who, values);
  if (sent.ok()) return ok_status();
  return err(settings_not_sent_text(sent.error()));
}

void retry_account_settings(const std::shared_ptr<AppState>& state) {
  (void)push_account_settings(state);
}

}  // namespace vyr::account
