// Billing: the balance probe, the funding overview, free slots, reach packs and topic funding,
// plus an admin route that sets an account's figures (or turns billing off for it). Every API
// route needs a live session; a topic of another account is answered as not found.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

#include "core.h"

namespace vyr::devservice {
namespace {

// Parses without exceptions: an empty body, broken JSON or a non-object such as an array all give
// nullopt, so any route that needs a body answers 400 for them.
std::optional<ojson> object_body(const HttpRequest& req) {
  ojson v = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// The first day of next month, UTC, as the reach month's end.
std::string next_month_start() {
  // The month is computed in UTC, and gmtime_r writes into the local tm rather than shared static
  // storage.
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // tm_mon counts from 0, so +2 gives next month's 1-based number; in December tm_mon is 11,
  // giving 13, which wraps to January of the next year.
  int year = t.tm_year + 1900, month = t.tm_mon + 2;
  if (month > 12) {
    month = 1;
    ++year;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-01T00:00:00Z", year, month);
  return buf;
}

std::string this_month() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[64];
  // tm_mon + 1 is the 1-based month, zero-padded, so the period reads as "YYYY-MM" of the current
  // UTC month.
  std::snprintf(buf, sizeof buf, "%04d-%02d", t.tm_year + 1900, t.tm_mon + 1);
  return buf;
}

std::int64_t reach_limit(const BillingBook::Account& b) {
  // Each pack adds kReachPerPack to the free allowance; for example 2 packs give 100000 + 2 *
  // 100000 = 300000.
  return BillingBook::kFreeReach + b.packs * BillingBook::kReachPerPack;
}

// Only entries with funded set count, since an entry can exist with funded false; for example two
// funded topics give 600 cents.
std::int64_t monthly_cents(const BillingBook::Account& b) {
  std::int64_t n = 0;
  for (const auto& [id, f] : b.funding)
    if (f.funded) n += BillingBook::kTopicCents;
  return n;
}

std::int64_t funded_count(const BillingBook::Account& b) {
  return std::count_if(b.funding.begin(), b.funding.end(),
                       [](const auto& p) { return p.second.funded; });
}

// Runs `fn` with the caller's billing record under the book's lock; 401 signed out, 404 for
// an account whose billing is turned off.
using BookFn = std::function<HttpResponse(const std::string&, BillingBook::Account&)>;
// The session is checked before the lock is taken. operator[] creates a default record (billing
// on, 2500 cents) for an account seen for the first time. fn runs with the lock held, so callers
// must gather anything they need from State before calling.
HttpResponse with_book(const ServiceCore& core, const HttpRequest& req, const BookFn& fn) {
  auto acc = core.signed_in_account(req);
  if (!acc) return error_reply(401, "unauthorized");
  std::lock_guard lock(core.billing.mu);
  BillingBook::Account& b = core.billing.accounts[*acc];
  if (!b.supported) {
    // The 404 has no error body, unlike error_reply.
    HttpResponse none;  // an empty 404, as a service that has no such route
    none.status = 404;
    return none;
  }
  return fn(*acc, b);
}

}  // namespace

// The billing slot is placed only after State has made the topic, and only for an owned topic. The
// State call runs outside the billing lock.
Result<TopicInfo> ServiceCore::create_topic(const TopicSpec& spec) {
  auto made = state.create_topic(spec);
  if (made && !spec.owner_account.empty()) {
    std::lock_guard lock(billing.mu);
    billing.place_new_topic(spec.owner_account, made->id);
  }
  return made;
}

// Ownership is read from State before the billing lock is taken. A topic with no owner, or an
// empty owner, is outside billing and may always publish.
bool ServiceCore::billing_allows_publish(const std::string& topic_id) const {
  const auto owner = state.topic_owner(topic_id);
  if (!owner || owner->empty()) return true;
  std::lock_guard lock(billing.mu);
  return BillingBook::may_publish(billing.accounts[*owner], topic_id);
}

// Uses the same ownerless rule as billing_allows_publish, so a topic outside billing reports
// "free".
std::string ServiceCore::topic_plan(const std::string& topic_id) const {
  const auto owner = state.topic_owner(topic_id);
  if (!owner || owner->empty()) return "free";
  std::lock_guard lock(billing.mu);
  return BillingBook::plan_of(billing.accounts[*owner], topic_id);
}

void ServiceCore::add_billing_routes() {
  add_billing_overview_routes();
  add_billing_free_topic_routes();
  add_billing_reach_routes();
  add_billing_funding_routes();
  add_admin_billing_routes();
}

// The balance probe and the funding overview.
void ServiceCore::add_billing_overview_routes() {
  router_.add("GET", "/v1/billing/balance", [this](const HttpRequest& req, const RouteArgs&) {
    return with_book(*this, req, [](const std::string&, BillingBook::Account& b) {
      return json_reply(200, dump_json(ojson{{"balance_cents", b.balance_cents},
                                             {"currency", b.currency},
                                             {"monthly_cents", monthly_cents(b)},
                                             {"funded_topic_count", funded_count(b)}}));
    });
  });

  // The caller's topics and their facts are collected from State first, because the with_book
  // section that follows holds the billing lock and must not call into State.
  router_.add("GET", "/v1/billing/funding", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::vector<std::pair<std::string, State::TopicFacts>> mine;
    for (const auto& id : state.topics_owned_by(*acc))
      if (auto f = state.topic_facts(id)) mine.emplace_back(id, *f);
    return with_book(*this, req, [&](const std::string&, BillingBook::Account& b) {
      ojson topics = ojson::array();
      for (const auto& [id, f] : mine) {
        // A topic with no funding record reads as unfunded with 0 months; at() is used so this
        // read adds no entry.
        const auto fund = b.funding.count(id) ? b.funding.at(id) : BillingBook::Funding{};
        topics.push_back(
            ojson{{"topic_id", id},
                  {"name", f.alias},
                  {"visibility", f.is_private ? "private" : "public"},
                  {"deliveries_30d",
                   static_cast<std::int64_t>(f.messages * std::max<std::size_t>(f.members, 1))},
                  {"funded", fund.funded},
                  {"fund_intent", nullptr},
                  {"fund_months", fund.months},
                  {"free", b.free_topics.count(id) > 0},
                  {"cost_cents", BillingBook::kTopicCents}});
      }
      const std::int64_t limit = reach_limit(b);
      const std::int64_t monthly = monthly_cents(b);
      ojson reach{{"period", this_month()},
                  {"used", b.used},
                  {"delivery", b.delivery},
                  {"connection", b.connection},
                  {"conn_seconds", b.conn_seconds},
                  {"reserved", b.reserved},
                  {"limit", limit},
                  {"remaining", std::max<std::int64_t>(0, limit - b.used - b.reserved)},
                  {"free", BillingBook::kFreeReach},
                  {"packs", b.packs},
                  {"pack_reach", b.packs * BillingBook::kReachPerPack},
                  {"pack_cents", BillingBook::kPackCents},
                  {"reach_per_pack", BillingBook::kReachPerPack},
                  {"ceiling_cents", b.ceiling_cents},
                  {"conn_seconds_per", 240},
                  {"resets_at", next_month_start()}};
      ojson reply{
          {"balance_cents", b.balance_cents},
          {"currency", b.currency},
          {"monthly_cents", monthly},
          {"runway_months",
           monthly > 0 ? ojson(static_cast<double>(b.balance_cents) / monthly) : ojson(nullptr)},
          {"device_packs", 0},
          {"funded_topic_count", funded_count(b)},
          {"topics", topics},
          {"reach", reach}};
      return json_reply(200, dump_json(reply));
    });
  });
}

// Free topic slots.
void ServiceCore::add_billing_free_topic_routes() {
  router_.add("POST", "/v1/billing/free-topics", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    auto body = object_body(req);
    if (!body || !(*body)["topic_id"].is_string()) return error_reply(400, "invalid_body");
    const std::string id = (*body)["topic_id"].get<std::string>();
    const std::string replace = body->contains("replace") && (*body)["replace"].is_string()
                                    ? (*body)["replace"].get<std::string>()
                                    : "";
    // An unknown topic has no owner, and an empty optional never equals the account, so it gets
    // the same 404 as another account's topic.
    if (state.topic_owner(id) != *acc) return error_reply(404, "not_found");
    return with_book(*this, req, [&](const std::string&, BillingBook::Account& b) {
      if (b.free_topics.count(id)) return error_reply(409, "already_free");
      // When all slots are taken, the caller must name a topic that currently holds one. For
      // example, with A, B and C free, freeing D needs replace=B. B then publishes only if its
      // funding record says funded.
      if (static_cast<int>(b.free_topics.size()) >= BillingBook::kFreeSlots) {
        if (replace.empty()) return error_reply(400, "replace_required");
        if (!b.free_topics.count(replace)) return error_reply(400, "replace_not_free");
        b.free_topics.erase(replace);
      }
      b.free_topics.insert(id);
      // The entry is created if missing and keeps its months; only the flag is cleared.
      b.funding[id].funded = false;  // a free topic needs no funding
      ojson free = ojson::array();
      // free_topics is a std::set, so the list comes back sorted.
      for (const auto& t : b.free_topics) free.push_back(t);
      return json_reply(200, dump_json(ojson{{"free_topics", free}}));
    });
  });
}

// Reach packs.
void ServiceCore::add_billing_reach_routes() {
  router_.add("POST", "/v1/billing/apply", [this](const HttpRequest& req, const RouteArgs&) {
    return with_book(*this, req, [&](const std::string&, BillingBook::Account& b) {
      auto body = object_body(req);
      // The body is parsed inside the billing section; this is allowed because only State calls
      // are kept out of it.
      if (!body || !(*body)["changes"].is_array()) return error_reply(400, "invalid_body");
      std::int64_t packs = 0;
      for (const auto& c : (*body)["changes"]) {
        // Every change must be an object with kind "reach" and an integer value. The values are
        // summed; for example values 2 and 1 buy 3 packs for 1500 cents.
        if (!c.is_object() || c.value("kind", "") != "reach" || !c["value"].is_number_integer())
          return error_reply(400, "invalid_change");
        packs += c["value"].get<std::int64_t>();
      }
      // An empty changes array sums to 0 and is refused here.
      if (packs < 1) return error_reply(400, "invalid_change");
      const std::int64_t cost = packs * BillingBook::kPackCents;
      // A ceiling of 0 means there is none. Otherwise the total packs held after the purchase are
      // priced against it: with a 1000 ceiling and 1 pack held, buying 2 gives 3 * 500 = 1500,
      // which is refused with 402. This check runs before the balance check.
      if (b.ceiling_cents > 0 && (b.packs + packs) * BillingBook::kPackCents > b.ceiling_cents)
        return error_reply(402, "ceiling");
      if (b.balance_cents < cost) return error_reply(402, "insufficient_balance");
      // The debit and the pack count change together under the lock, so the balance and packs stay
      // consistent.
      b.balance_cents -= cost;
      b.packs += packs;
      return json_reply(200,
                        dump_json(ojson{{"packs", b.packs}, {"balance_cents", b.balance_cents}}));
    });
  });
}

// A topic's funding.
void ServiceCore::add_billing_funding_routes() {
  router_.add("POST", "/v1/topics/{}/fund", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    const std::string id = a.params[0];
    // Ownership is checked in State before the billing lock is taken, in the same order as the
    // other routes.
    if (id.empty() || state.topic_owner(id) != *acc) return error_reply(404, "not_found");
    auto body = object_body(req);
    if (!body || !(*body)["funded"].is_boolean() || !(*body)["months"].is_number_integer())
      return error_reply(400, "invalid_body");
    const bool funded = (*body)["funded"].get<bool>();
    const std::int64_t months = (*body)["months"].get<std::int64_t>();
    // months must lie in 0..120, inclusive at both ends.
    if (months < 0 || months > 120) return error_reply(400, "invalid_months");
    return with_book(*this, req, [&](const std::string&, BillingBook::Account& b) {
      // A free topic cannot be funded, but setting funded false on it is accepted.
      if (funded && b.free_topics.count(id)) return error_reply(409, "already_free");
      BillingBook::Funding& f = b.funding[id];
      // Only the change from unfunded to funded draws kTopicCents. Posting funded again to change
      // months, or setting funded false, draws nothing.
      if (funded && !f.funded) {
        if (b.balance_cents < BillingBook::kTopicCents)
          return error_reply(402, "insufficient_balance");
        b.balance_cents -= BillingBook::kTopicCents;  // the first month is drawn at once
      }
      f.funded = funded;
      f.months = months;
      return json_reply(200,
                        dump_json(ojson{{"topic_id", id}, {"funded", funded}, {"months", months}}));
    });
  });
}

// Admin: sets an account's figures; every key optional.
void ServiceCore::add_admin_billing_routes() {
  router_.add("POST", "/admin/accounts/{}/billing",
              [this](const HttpRequest& req, const RouteArgs& a) {
                auto body = object_body(req);
                if (!body) return error_reply(400, "invalid_body");
                std::lock_guard lock(billing.mu);
                // The record is created if missing. Keys that are absent or of the wrong type
                // leave their field unchanged.
                BillingBook::Account& b = billing.accounts[a.params[0]];
                // Only JSON integers are taken; a value such as 2.5 or "10" is ignored.
                auto num = [&](const char* key, std::int64_t& out) {
                  if (body->contains(key) && (*body)[key].is_number_integer())
                    out = (*body)[key].get<std::int64_t>();
                };
                if (body->contains("supported") && (*body)["supported"].is_boolean())
                  b.supported = (*body)["supported"].get<bool>();
                if (body->contains("currency") && (*body)["currency"].is_string())
                  b.currency = (*body)["currency"].get<std::string>();
                num("balance_cents", b.balance_cents);
                num("used", b.used);
                num("delivery", b.delivery);
                num("connection", b.connection);
                num("conn_seconds", b.conn_seconds);
                num("reserved", b.reserved);
                num("packs", b.packs);
                num("ceiling_cents", b.ceiling_cents);
                // The list replaces the whole set, and entries that are not strings are dropped.
                // The new set is not limited to kFreeSlots, and place_new_topic then treats an
                // oversized set as full.
                if (body->contains("free_topics") && (*body)["free_topics"].is_array()) {
                  b.free_topics.clear();
                  for (const auto& t : (*body)["free_topics"])
                    if (t.is_string()) b.free_topics.insert(t.get<std::string>());
                }
                return json_reply(200, "{}");
              });
}

}  // namespace vyr::devservice
