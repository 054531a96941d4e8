/*
 * Matches each request against the routes in the order they were added. The target is split into
 * path and query, and the path into percent-decoded segments. The first route whose pattern has
 * the same number of segments and agrees on every literal segment handles the request, and its
 * "{}" segments are collected as parameters in order. A path match with the wrong method is
 * remembered, so the reply can be 405 instead of 404.
 */
#include "router.h"

#include "codec.h"
#include "state.h"

namespace vyr::devservice {

namespace {
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  // With the leading slash skipped, "/a/b" gives {"a","b"} and "/" gives one empty segment. "/a/"
  // ends with an empty segment, so a trailing slash changes the segment count and will not match a
  // pattern written without it.
  std::size_t start = 1;  // paths begin with "/"
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RouteArgs::query_value(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

HttpResponse error_reply(int status, const std::string& text) {
  return json_reply(status, dump_json(ojson{{"error", text}}));
}

HttpResponse json_reply(int status, std::string json_text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(json_text);
  return r;
}

std::pair<std::string, std::string> split_target(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {target, ""};
  return {target.substr(0, q), target.substr(q + 1)};
}

void Router::add(std::string method, const std::string& pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler)});
}

HttpResponse Router::dispatch(const HttpRequest& request) const {
  const auto [path, query_text] = split_target(request.target);
  if (path.empty() || path[0] != '/') return error_reply(400, "bad request target");
  std::vector<std::string> segments = split_path(path);
  // Decode after splitting, so an encoded "/" stays inside its segment.
  for (auto& s : segments) {
    auto decoded = percent_decode(s);
    if (!decoded) return error_reply(400, "bad percent-encoding in path");
    s = std::move(*decoded);
  }
  auto query = parse_query(query_text);
  if (!query) return error_reply(400, "bad percent-encoding in query");

  bool method_mismatch = false;
  for (const auto& route : routes_) {
    if (route.pattern.size() != segments.size()) continue;
    RouteArgs args;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (route.pattern[i] == "{}") {
        if (segments[i].empty())
          match = false;
        else
          args.params.push_back(segments[i]);
      } else if (route.pattern[i] != segments[i]) {
        match = false;
      }
    }
    if (!match) continue;
    // A route with the right path but another method does not stop the search, so a later route
    // with the same pattern and this method still wins.
    if (route.method != request.method) {
      method_mismatch = true;
      continue;
    }
    args.query = std::move(*query);
    return route.handler(request, args);
  }
  if (method_mismatch) return error_reply(405, "method_not_allowed");
  return error_reply(404, "not_found");
}

}  // namespace vyr::devservice
