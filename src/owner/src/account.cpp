// The account's side of the console: profile, usage meter, message delivery stats, signed-in
// sessions.
#include "request.h"
#include "vyr/account/account_api.h"
#include "vyr/owner/owner.h"
#include "vyr/owner/records.h"

namespace vyr::owner {

using detail::failed;
using detail::segment;

// The request runs without the AppData lock; a failure comes back as one line of the service's
// error text, and a success is rewritten from the parsed profile rather than passed on as the raw
// body.
Result<std::string> owner_get_profile(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto profile = account::request_profile(*ctx, "GET", "/v1/me/profile");
  if (!profile.ok()) return failed(profile.error());
  return account::write_profile(profile.value());
}

Result<std::string> owner_patch_profile(AppState& state, std::string_view display_name) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  const nlohmann::json body = {{"display_name", detail::trimmed(display_name)}};
  auto profile = account::request_profile(*ctx, "PATCH", "/v1/me/profile", &body);
  if (!profile.ok()) return failed(profile.error());
  const account::Profile& p = profile.value();
  {
    auto data = state.lock();
    data->display_name = p.display_name;
    // Stores the signed-in account's id beside the name, tying the kept display name to that
    // account.
    data->display_name_account = data->account_id;
    // An empty e-mail in the reply leaves the stored one in place rather than clearing it.
    if (!p.primary_email.empty()) data->account_email = p.primary_email;
  }
  return account::write_profile(p);
}

Result<std::string> owner_get_usage(AppState& state) {
  return detail::typed_request<UsageMeter>(state, "GET", "/v1/me/usage");
}

Result<std::string> message_stats(AppState& state, std::string_view message_id) {
  return detail::typed_request<MessageStats>(state, "GET",
                                             "/v1/messages/" + segment(message_id) + "/stats");
}

Result<std::string> owner_list_devices(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto list = api_request_as<SessionList>(*ctx, "GET", "/v1/me/sessions");
  if (!list.ok()) {
    const ApiError& e = list.error();
    // A service without the sessions resource: the view hides itself.
    if (e.kind == ApiError::Kind::kServerTooOld ||
        (e.kind == ApiError::Kind::kMessage && (e.message == "not_found" || e.message == "404")))
      return devices_view_unsupported();
    // Any other failure still answers with a view, its failed shape carrying the error text, not
    // an error result.
    return devices_view_failed(api_error_text(e));
  }
  // Uses the state's own clock when it has one, else the system clock; a negative Unix time is
  // clamped to 0, so ages never start from below the epoch.
  const int64_t now =
      std::max<int64_t>(0, unix_seconds(state.clock ? state.clock->now() : system_clock()->now()));
  std::vector<DeviceRow> rows;
  // Every row is computed at the same `now`, after current sessions are moved first.
  for (const Session& s : sort_sessions_current_first(std::move(list.value().sessions)))
    rows.push_back(device_row(s, now));
  return devices_view_loaded(rows);
}

Result<std::string> owner_revoke_device(AppState& state, std::string_view session_id) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  auto reply = api_request_json(*ctx, "DELETE", "/v1/me/sessions/" + segment(session_id));
  if (!reply.ok()) {
    const ApiError& e = reply.error();
    // Already gone counts as signed out.
    if (e.kind == ApiError::Kind::kMessage && (e.message == "404" || e.message == "not_found"))
      return std::string("null");
    // Only 404 and not_found count as done here; every other failure, a server too old included,
    // is returned as its error text.
    return failed(e);
  }
  // Success answers null whatever body the service sent.
  return std::string("null");
}

}  // namespace vyr::owner
