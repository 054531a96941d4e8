// One route table for the API: method + path pattern -> handler. Later resources (accounts,
// owner, membership, billing) add their routes the same way, each in its own file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyr::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as received
  HeaderList headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct HttpResponse {
  int status = 200;
  std::optional<std::string> content_type = std::string("application/json");
  std::string body;
  HeaderList headers;  // further headers
};

// A JSON reply {"error": text}: the shape the client reads for failures.
HttpResponse error_reply(int status, const std::string& text);
HttpResponse json_reply(int status, std::string json_text);

// What a handler receives besides the request: the decoded path parameters ("{}" places, in
// order) and the decoded query pairs.
struct RouteArgs {
  std::vector<std::string> params;
  std::vector<std::pair<std::string, std::string>> query;

  std::optional<std::string> query_value(const std::string& key) const;  // first one
};

using Handler = std::function<HttpResponse(const HttpRequest&, const RouteArgs&)>;

class Router {
 public:
  // pattern: "/v1/topics/{}/messages"; "{}" matches one non-empty segment.
  void add(std::string method, const std::string& pattern, Handler handler);

  // 404 {"error":"not_found"} when no pattern matches, 405 when only the method differs, 400
  // for a path or query with a broken escape.
  HttpResponse dispatch(const HttpRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Splits a target into its path and query (without "?").
std::pair<std::string, std::string> split_target(const std::string& target);

}  // namespace vyr::devservice
