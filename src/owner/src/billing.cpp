/*
 * Reads and changes the account's billing through the service's /v1/billing endpoints and a
 * topic's fund endpoint, each call building its own signed-in context. billing_get reads the
 * balance only to learn whether billing exists (404 or not_found yields the unsupported state),
 * then reads the funding and writes it again through funding_json. The free-slot and reach calls
 * go through send, which hands back replies of any status, so their non-2xx bodies can be turned
 * into user-facing sentences; a 2xx body is answered as whatever JSON came. Funding a topic goes
 * through api_request_json and answers its reply as JSON text.
 */
#include "vyr/owner/billing.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "request.h"
#include "vyr/net/owned_topics.h"
#include "vyr/util/json.h"
#include "vyr/util/text.h"

namespace vyr::owner {
namespace {

using detail::dump;
using detail::failed;
using OptInt = std::optional<int64_t>;

// GET /v1/billing/balance: read to prove the service offers billing, then dropped.
struct BillingBalance {
  OptInt balance_cents;
  std::string currency;
  OptInt monthly_cents;
  OptInt funded_topic_count;
};

// One topic of the funding reply; each empty OptInt comes out as null in the answer, not 0.
struct FundedTopic {
  std::string topic_id;
  std::string name;
  std::string visibility;
  OptInt deliveries_30d;
  bool funded = false;
  json::JsonValue fund_intent;  // passed on as it came
  OptInt fund_months;
  bool free = false;
  OptInt cost_cents;
};

// The monthly reach meter; its counts are plain integers, so the answer always carries a number
// for each.
struct ReachView {
  std::string period;
  int64_t used = 0, delivery = 0, connection = 0, conn_seconds = 0, reserved = 0, limit = 0,
          remaining = 0, free = 0, packs = 0, pack_reach = 0, pack_cents = 0, reach_per_pack = 0,
          ceiling_cents = 0, conn_seconds_per = 0;
  std::string resets_at;
};

// The funding reply as read; runway_months is its only floating-point figure, and a missing reach
// becomes null in the answer.
struct BillingFunding {
  OptInt balance_cents;
  std::string currency;
  OptInt monthly_cents;
  std::optional<double> runway_months;
  OptInt device_packs;
  OptInt funded_topic_count;
  std::vector<FundedTopic> topics;
  std::optional<ReachView> reach;
};

const json::Schema<BillingBalance>& json_schema(const BillingBalance*) {
  // Built once on first use; C++ runs this initialization only once even when several command
  // tasks reach it together.
  static const json::Schema<BillingBalance> s = [] {
    json::Schema<BillingBalance> s(
        "BillingBalance", {json::field("balance_cents", &BillingBalance::balance_cents),
                           json::field("currency", &BillingBalance::currency),
                           json::field("monthly_cents", &BillingBalance::monthly_cents),
                           json::field("funded_topic_count", &BillingBalance::funded_topic_count)});
    // Also accepts the record as a JSON array, its items taken in the field order above, so
    // reordering that list changes how array replies are read.
    s.positional(true);
    return s;
  }();
  return s;
}

const json::Schema<FundedTopic>& json_schema(const FundedTopic*) {
  static const json::Schema<FundedTopic> s = [] {
    json::Schema<FundedTopic> s(
        "FundedTopic",
        {json::field("topic_id", &FundedTopic::topic_id), json::field("name", &FundedTopic::name),
         json::field("visibility", &FundedTopic::visibility),
         json::field("deliveries_30d", &FundedTopic::deliveries_30d),
         json::field("funded", &FundedTopic::funded),
         json::field("fund_intent", &FundedTopic::fund_intent),
         json::field("fund_months", &FundedTopic::fund_months),
         json::field("free", &FundedTopic::free),
         json::field("cost_cents", &FundedTopic::cost_cents)});
    s.positional(true);
    return s;
  }();
  return s;
}

const json::Schema<ReachView>& json_schema(const ReachView*) {
  static const json::Schema<ReachView> s = [] {
    using R = ReachView;
    json::Schema<R> s(
        "ReachView",
        {json::field("period", &R::period), json::field("used", &R::used),
         json::field("delivery", &R::delivery), json::field("connection", &R::connection),
         json::field("conn_seconds", &R::conn_seconds), json::field("reserved", &R::reserved),
         json::field("limit", &R::limit), json::field("remaining", &R::remaining),
         json::field("free", &R::free), json::field("packs", &R::packs),
         json::field("pack_reach", &R::pack_reach), json::field("pack_cents", &R::pack_cents),
         json::field("reach_per_pack", &R::reach_per_pack),
         json::field("ceiling_cents", &R::ceiling_cents),
         json::field("conn_seconds_per", &R::conn_seconds_per),
         json::field("resets_at", &R::resets_at)});
    s.positional(true);
    return s;
  }();
  return s;
}

const json::Schema<BillingFunding>& json_schema(const BillingFunding*) {
  static const json::Schema<BillingFunding> s = [] {
    using F = BillingFunding;
    // The topics and reach members are nested records, read through the FundedTopic and ReachView
    // schemas above.
    json::Schema<F> s(
        "BillingFunding",
        {json::field("balance_cents", &F::balance_cents), json::field("currency", &F::currency),
         json::field("monthly_cents", &F::monthly_cents),
         json::field("runway_months", &F::runway_months),
         json::field("device_packs", &F::device_packs),
         json::field("funded_topic_count", &F::funded_topic_count),
         json::field("topics", &F::topics), json::field("reach", &F::reach)});
    s.positional(true);
    return s;
  }();
  return s;
}

// An absent figure becomes JSON null, so a value the service left out is never shown as 0.
nlohmann::json opt(const OptInt& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// The answer's funding object; nlohmann's default object keeps keys in ascending byte order.
nlohmann::json funding_json(const BillingFunding& f) {
  nlohmann::json out = nlohmann::json::object();
  out["balance_cents"] = opt(f.balance_cents);
  out["currency"] = f.currency;
  out["device_packs"] = opt(f.device_packs);
  out["funded_topic_count"] = opt(f.funded_topic_count);
  out["monthly_cents"] = opt(f.monthly_cents);
  // Always a floating-point number (12 is written 12.0); not finite is no value.
  out["runway_months"] = f.runway_months && std::isfinite(*f.runway_months)
                             ? nlohmann::json(static_cast<double>(*f.runway_months))
                             : nlohmann::json(nullptr);
  nlohmann::json topics = nlohmann::json::array();
  for (const auto& t : f.topics) {
    topics.push_back({{"cost_cents", opt(t.cost_cents)},
                      {"deliveries_30d", opt(t.deliveries_30d)},
                      {"free", t.free},
                      {"fund_intent", t.fund_intent.get()},
                      {"fund_months", opt(t.fund_months)},
                      {"funded", t.funded},
                      {"name", t.name},
                      {"topic_id", t.topic_id},
                      {"visibility", t.visibility}});
  }
  out["topics"] = std::move(topics);
  if (f.reach) {
    const ReachView& r = *f.reach;
    out["reach"] = {{"ceiling_cents", r.ceiling_cents},
                    {"conn_seconds", r.conn_seconds},
                    {"conn_seconds_per", r.conn_seconds_per},
                    {"connection", r.connection},
                    {"delivery", r.delivery},
                    {"free", r.free},
                    {"limit", r.limit},
                    {"pack_cents", r.pack_cents},
                    {"pack_reach", r.pack_reach},
                    {"packs", r.packs},
                    {"period", r.period},
                    {"reach_per_pack", r.reach_per_pack},
                    {"remaining", r.remaining},
                    {"reserved", r.reserved},
                    {"resets_at", r.resets_at},
                    {"used", r.used}};
  } else {
    // The reach key is always present; null tells the page there is no meter.
    out["reach"] = nullptr;
  }
  return out;
}

// One signed-in request; the raw reply of any status, or the transport's failure.
ApiResult<ApiReply> send(const ApiContext& ctx, std::string_view method, const std::string& path,
                         const nlohmann::json* body) {
  // Without a client nothing is sent and the failure is plain text.
  if (!ctx.client) return ApiError::text("no HTTP client");
  return build_api_request(*ctx.client, ctx.http_base, ctx.session, method, path, body);
}

// A 2xx body read as one JSON value and answered as it is (keys in byte order).
Result<std::string> any_json_answer(const ApiReply& reply) {
  // Parsed without exceptions: a malformed body yields a discarded value instead of throwing.
  auto v = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // The strict reader's text names the fault and its place.
    auto strict = json::parse<json::JsonValue>(reply.body);
    // When the strict reader accepts what nlohmann rejected, a generic text stands in for its
    // message.
    return err(strict.ok() ? std::string("invalid JSON reply") : strict.error());
  }
  return dump(v);
}

// Any status from 200 to 299 inclusive counts as success, 201 and 204 as well as 200.
bool is_2xx(const ApiReply& r) { return r.status >= 200 && r.status <= 299; }

}  // namespace

Result<std::string> billing_get(AppState& state) {
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();

  // The balance figures are never used; only whether the request succeeds matters.
  auto balance = api_request_as<BillingBalance>(*ctx, "GET", "/v1/billing/balance");
  if (!balance.ok()) {
    const ApiError& e = balance.error();
    // Only these two answers mean billing is absent; an auth or transport failure is returned as
    // an error instead.
    if (e.kind == ApiError::Kind::kMessage && (e.message == "404" || e.message == "not_found"))
      return std::string(R"({"state":"unsupported"})");
    return failed(e);
  }
  auto funding = api_request_as<BillingFunding>(*ctx, "GET", "/v1/billing/funding");
  // A funding failure is an error even though the balance succeeded; there is no partial answer.
  if (!funding.ok()) return failed(funding.error());
  // Keys funding then state, already in ascending byte order.
  nlohmann::json answer = {{"funding", funding_json(funding.value())}, {"state", "ok"}};
  return dump(answer);
}

Result<std::string> billing_set_free(AppState& state, std::string_view topic_id,
                                     std::string_view replace) {
  // Trimmed before the check, so an id of only spaces counts as missing.
  std::string id = detail::trimmed(topic_id);
  if (id.empty()) return err("missing topic_id");
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  nlohmann::json body = {{"topic_id", id}};
  // An empty or blank replace leaves the key out of the body rather than sending "".
  if (std::string r = detail::trimmed(replace); !r.empty()) body["replace"] = r;
  auto reply = send(*ctx, "POST", "/v1/billing/free-topics", &body);
  if (!reply.ok()) return failed(reply.error());
  if (is_2xx(reply.value())) return any_json_answer(reply.value());
  // The failed reply's status and body are classified first; the codes below are then swapped for
  // sentences the page shows as they are, and any other code passes through unchanged.
  ApiError e = classify_http_error(reply.value().status, reply.value().body);
  if (e.kind == ApiError::Kind::kMessage) {
    if (e.message == "already_free")
      e.message = "That topic already uses a free slot.";
    else if (e.message == "replace_required" || e.message == "replace_not_free")
      e.message = "Pick one of your free topics to give up its slot.";
  }
  return failed(e);
}

Result<std::string> billing_buy_reach(AppState& state, int64_t packs) {
  // Clamps to the allowed range: 0 or -3 become 1, 40 becomes 25, 7 stays 7.
  packs = packs < 1 ? 1 : packs > MAX_REACH_PACKS ? MAX_REACH_PACKS : packs;
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  nlohmann::json body = {
      {"changes", nlohmann::json::array({{{"kind", "reach"}, {"value", packs}}})}};
  auto reply = send(*ctx, "POST", "/v1/billing/apply", &body);
  if (!reply.ok()) return failed(reply.error());
  const ApiReply& r = reply.value();
  if (is_2xx(r)) return any_json_answer(r);
  // The reply's own sentence wins over its bare code, except on 401 and 403.
  if (r.status != 401 && r.status != 403) {
    // A body that is not JSON, or not an object, falls through to the plain classification below.
    auto v = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (v.is_object()) {
      auto it = v.find("message");
      if (it != v.end() && it->is_string()) {
        const std::string& m = it->get_ref<const std::string&>();
        // A message of only white space is ignored, so the classified code is used instead.
        if (!trim_white_space(m).empty()) return err(m);
      }
    }
  }
  return failed(classify_http_error(r.status, r.body));
}

Result<std::string> billing_set_funded(AppState& state, std::string_view topic_id, bool funded,
                                       int64_t months) {
  // Both ends are allowed: 0 and MAX_FUND_MONTHS pass, -1 and 121 do not.
  if (months < 0 || months > MAX_FUND_MONTHS) return err("invalid_months");
  auto ctx = api_context(state);
  if (!ctx.ok()) return std::move(ctx).take_error();
  // months is sent even when funded is false.
  nlohmann::json body = {{"funded", funded}, {"months", months}};
  auto reply =
      api_request_json(*ctx, "POST", "/v1/topics/" + detail::segment(topic_id) + "/fund", &body);
  if (!reply.ok()) return failed(reply.error());
  // The service's reply is answered as JSON text, with no fields picked out.
  return dump(reply.value());
}

}  // namespace vyr::owner
