// The account resources of the API: device keys, merge, follows, the signed-in account, owned
// topics, listen grants, profile and settings. Faults come from the admin API like any route's.
#include "core.h"

namespace vyr::devservice {

namespace {

std::string bearer_of(const HttpRequest& req) { return bearer_token(req).value_or(""); }

HttpResponse reply_of(JsonAnswer a) { return json_reply(a.status, std::move(a.json)); }

}  // namespace

void ServiceCore::add_account_routes() {
  router_.add("POST", "/v1/devices", [this](const HttpRequest&, const RouteArgs&) {
    return reply_of(state.mint_device());
  });
  router_.add("POST", "/v1/me/merge", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.merge_device(bearer_of(req), req.body));
  });
  router_.add("PUT", "/v1/devices/me/subscriptions",
              [this](const HttpRequest& req, const RouteArgs&) {
                return reply_of(state.put_device_follows(bearer_of(req), req.body));
              });
  router_.add("GET", "/v1/me/subscriptions", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.account_follows(bearer_of(req)));
  });
  router_.add("PUT", "/v1/me/subscriptions", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.put_account_follows(bearer_of(req), req.body));
  });
  router_.add("GET", "/v1/me", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.me(bearer_of(req)));
  });
  // GET /v1/topics (the owned topics) is the owner routes' answer.
  router_.add("POST", "/v1/topics/{}/account-grant",
              [this](const HttpRequest& req, const RouteArgs& a) {
                return reply_of(state.account_grant(bearer_of(req), a.params[0], req.body));
              });
  router_.add("GET", "/v1/me/profile", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.profile(bearer_of(req)));
  });
  // Both change only the keys they carry.
  for (const char* method : {"PUT", "PATCH"})
    router_.add(method, "/v1/me/profile", [this](const HttpRequest& req, const RouteArgs&) {
      return reply_of(state.put_profile(bearer_of(req), req.body));
    });
  router_.add("GET", "/v1/me/settings", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.settings(bearer_of(req)));
  });
  router_.add("PUT", "/v1/me/settings", [this](const HttpRequest& req, const RouteArgs&) {
    return reply_of(state.put_settings(bearer_of(req), req.body));
  });
}

}  // namespace vyr::devservice
