/*
 * Fetches a topic's public profile from the service and returns it to the UI as JSON. get_soul
 * trims the topic id and copies the HTTP client and base URL out of the state under its lock. It
 * then sends a GET without credentials, turns a non-2xx reply into an API error text, and parses
 * the body through the json::Schema declared for Soul and its nested SoulSocial and SoulSample
 * lists. answer rebuilds the reply in a fixed key order and adds description_html rendered from
 * the description.
 */
#include "vyr/app/soul.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "vyr/net/api.h"
#include "vyr/net/owned_topics.h"
#include "vyr/render/markdown.h"
#include "vyr/util/json.h"
#include "vyr/util/text.h"

namespace vyr::app {
namespace {

struct SoulSocial {
  std::string provider, handle, url;
};
struct SoulSample {
  std::string id, title, preview, ts;
};
struct Soul {
  std::string topic_id, alias, label, visibility, description, homepage;
  std::vector<SoulSocial> socials;
  std::vector<SoulSample> samples;
  std::string avatar_url;
  bool sample = false;
  std::string updated_at;
};

// The pointer parameter is unnamed and serves only to pick the overload by type. The schema is a
// function-local static, built on first call and shared afterwards.
const json::Schema<SoulSocial>& json_schema(const SoulSocial*) {
  static const json::Schema<SoulSocial> s(
      "SoulSocial",
      {json::field("provider", &SoulSocial::provider), json::field("handle", &SoulSocial::handle),
       json::field("url", &SoulSocial::url)});
  return s;
}
const json::Schema<SoulSample>& json_schema(const SoulSample*) {
  static const json::Schema<SoulSample> s(
      "SoulSample",
      {json::field("id", &SoulSample::id), json::field("title", &SoulSample::title),
       json::field("preview", &SoulSample::preview), json::field("ts", &SoulSample::ts)});
  return s;
}
// description_html is not declared: a value the service sends is skipped and replaced.
const json::Schema<Soul>& json_schema(const Soul*) {
  static const json::Schema<Soul> s(
      "Soul", {json::field("topic_id", &Soul::topic_id), json::field("alias", &Soul::alias),
               json::field("label", &Soul::label), json::field("visibility", &Soul::visibility),
               json::field("description", &Soul::description),
               json::field("homepage", &Soul::homepage), json::field("socials", &Soul::socials),
               json::field("samples", &Soul::samples), json::field("avatar_url", &Soul::avatar_url),
               json::field("sample", &Soul::sample), json::field("updated_at", &Soul::updated_at)});
  return s;
}

// Both arrays start as explicit empty arrays, so a profile with no socials or samples emits []
// rather than null. ordered_json keeps keys in the order written below.
std::string answer(const Soul& s) {
  nlohmann::ordered_json socials = nlohmann::ordered_json::array();
  for (const auto& x : s.socials)
    socials.push_back({{"provider", x.provider}, {"handle", x.handle}, {"url", x.url}});
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const auto& x : s.samples)
    samples.push_back({{"id", x.id}, {"title", x.title}, {"preview", x.preview}, {"ts", x.ts}});
  // A whitespace-only description yields an empty description_html without calling the renderer.
  // For example, "  \n" trims to "".
  const bool has_text = !trim_white_space(s.description).empty();
  nlohmann::ordered_json j = {
      {"topic_id", s.topic_id},
      {"alias", s.alias},
      {"label", s.label},
      {"visibility", s.visibility},
      {"description", s.description},
      {"description_html", has_text ? render::description_to_safe_html(s.description) : ""},
      {"homepage", s.homepage},
      {"socials", socials},
      {"samples", samples},
      {"avatar_url", s.avatar_url},
      {"sample", s.sample}};
  // The output is compact (indent -1) and keeps non-ASCII as UTF-8. Invalid UTF-8 is replaced with
  // U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<std::string> get_soul(AppState& state, std::string_view topic_id) {
  // Trimming comes before the empty check, so an id of only spaces is rejected as missing.
  std::string id(trim_white_space(topic_id));
  if (id.empty()) return err("missing topic_id");
  std::shared_ptr<net::HttpClient> client;
  std::string base;
  {
    // The lock covers only these copies; the guard is gone before send, so no lock is held during
    // the request.
    auto g = state.lock();
    client = state.http_client;
    base = trim_base_url(g->config.http_base);
  }
  if (!client) return err("no HTTP client");
  // Public: no credentials of any kind go with it.
  net::HttpRequest req;
  req.method = "GET";
  req.url = base + "/v1/topics/" + encode_path_segment(id) + "/soul";
  // no-cache asks caches on the way to revalidate rather than serve a stored copy.
  req.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  auto reply = client->send(req);
  if (!reply.ok()) return std::move(reply).take_error();
  // Only 200–299 succeed. A 404, for example, goes through classify_http_error with its body, and
  // that text becomes the error.
  if (reply->status < 200 || reply->status > 299)
    return err(api_error_text(classify_http_error(reply->status, reply->body)));
  auto soul = json::parse<Soul>(reply->body);
  if (!soul.ok()) return std::move(soul).take_error();
  return answer(*soul);
}

void register_soul_command(Dispatcher& d) {
  d.add({"get_soul", RunsOn::kTask, [](App& app, const Args& args) -> Result<std::string> {
           // topicId is checked before the state, so a missing argument is reported even when no
           // state is managed.
           auto topic = args.text("topicId");
           if (!topic) return std::move(topic).take_error();
           auto state = app.state<AppState>();
           if (!state) return err(state_not_managed("get_soul"));
           return get_soul(*state, *topic);
         }});
}

}  // namespace vyr::app
