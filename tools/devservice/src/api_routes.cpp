// The client-facing API: one handler per resource, each reading the state model.
#include <charconv>

#include "core.h"

namespace vyr::devservice {

namespace {

std::vector<std::string> credentials(const HttpRequest& request) {
  std::vector<std::string> out;
  if (auto bearer = bearer_token(request)) out.push_back(*bearer);
  return out;
}

// The failure replies of a topic read, in the shapes the client classifies.
HttpResponse outcome_reply(Outcome o) {
  switch (o) {
    case Outcome::kNotFound:
      return error_reply(404, "not_found");
    case Outcome::kUnauthorized:
      return error_reply(401, "unauthorized");
    case Outcome::kForbidden:
      return error_reply(403, "forbidden");
    case Outcome::kOk:
      break;
  }
  return error_reply(500, "internal");
}

}  // namespace

void ServiceCore::add_api_routes() {
  // The topic's envelopes, newest first, in the shape chosen for the topic.
  router_.add("GET", "/v1/topics/{}/messages", [this](const HttpRequest& req, const RouteArgs& a) {
    std::string json;
    const Outcome o = state.messages_reply(a.params[0], credentials(req), json);
    return o == Outcome::kOk ? json_reply(200, std::move(json)) : outcome_reply(o);
  });

  // The body exactly as published: its SHA-256 is the envelope's sha256.
  router_.add("GET", "/v1/messages/{}/body", [this](const HttpRequest& req, const RouteArgs& a) {
    HttpResponse r;
    const Outcome o = state.body_reply(a.params[0], credentials(req), r.body, r.content_type);
    if (o != Outcome::kOk) return outcome_reply(o);
    std::lock_guard lock(owner.mu);  // opens, for the owner's delivery stats
    auto& stats = owner.stats[a.params[0]];
    ++stats.opens;
    stats.openers.insert(bearer_token(req).value_or(""));
    return r;
  });

  // The topic's commit log after `since` (default 0), entries relayed as stored.
  router_.add("GET", "/v1/topics/{}/commits", [this](const HttpRequest& req, const RouteArgs& a) {
    std::uint64_t since = 0;
    if (auto text = a.query_value("since")) {
      const char* end = text->data() + text->size();
      auto [p, ec] = std::from_chars(text->data(), end, since);
      if (ec != std::errc() || p != end || text->empty())
        return error_reply(400, "since must be a non-negative integer");
    }
    std::string json;
    const Outcome o = state.commits_reply(a.params[0], credentials(req), since, json);
    return o == Outcome::kOk ? json_reply(200, std::move(json)) : outcome_reply(o);
  });
}

}  // namespace vyr::devservice
