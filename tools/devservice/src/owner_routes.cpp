// The topic owner's API: owned topics and their lifecycle, publish keys, listen grants and
// listeners, account keys, invites, the public profile and avatar, usage, delivery stats and
// the account's sessions. Every route needs a live session; a topic of another account is
// answered as not found.
#include <algorithm>
#include <map>

#include "codec.h"
#include "core.h"

namespace vyr::devservice {

namespace {

// Upper bound on an avatar upload body in bytes; the avatar PUT answers 413 for anything longer,
// before it looks at the content type.
constexpr std::size_t kAvatarMaxBytes = 262144;

// Parses without throwing, so a malformed body becomes nullopt and never an exception. Valid JSON
// that is not an object, such as "[1]" or "3", is also refused, which lets callers index the
// result by key.
std::optional<ojson> json_body(const HttpRequest& req) {
  ojson v = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A missing key and a non-string value both read as an empty string, so {"alias": 5} and {} give
// the same "" here; routes that must tell them apart check contains() and is_string() themselves.
std::string text_of(const ojson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Mints one credential. The id is the id prefix plus random hex. The stored prefix keeps the
// secret prefix and the next four characters of the secret, so for "vyr_pk_" (7 chars) it is 11
// characters long. Only the prefix is shown again later, so a key can be recognised without
// revealing its secret.
OwnerBook::Key new_key(const std::string& id_prefix, const std::string& secret_prefix) {
  OwnerBook::Key k;
  k.id = id_prefix + random_hex(6);
  k.secret = secret_prefix + random_hex(16);
  k.prefix = k.secret.substr(0, secret_prefix.size() + 4);
  k.created_at = now_iso8601();
  return k;
}

// A listing row that omits the secret; id_name lets the same shape serve publish keys ("key_id")
// and grants ("grant_id").
ojson key_row(const OwnerBook::Key& k, const char* id_name) {
  return ojson{{id_name, k.id}, {"prefix", k.prefix}, {"created_at", k.created_at}};
}

// Every successful owner route answers 200 with the serialised JSON through this helper.
HttpResponse ok(const ojson& v) { return json_reply(200, dump_json(v)); }

// The owner's view of one topic; `plan` comes from its billing (ServiceCore::topic_plan).
// REQUIRES: owner.mu held.
ojson owned_json(OwnerBook& owner, const std::string& id, const State::TopicFacts& f,
                 const std::string& plan) {
  // side() creates the topic's side on first use, so a topic the book has not yet seen reports the
  // defaults: not frozen, crypto mode "none", epoch null. publish_key is always null here; the
  // routes that mint a key overwrite it afterwards.
  OwnerBook::TopicSide& t = owner.side(id);
  return ojson{{"topic_id", id},
               {"alias", f.alias},
               {"label", f.label},
               {"visibility", f.is_private ? "private" : "public"},
               {"plan", plan},
               {"frozen", t.frozen},
               {"publish_frozen", t.publish_frozen},
               {"crypto_mode", t.crypto_mode.empty() ? "none" : t.crypto_mode},
               {"downgraded", t.downgraded},
               {"epoch", t.epoch ? ojson(*t.epoch) : ojson(nullptr)},
               {"publish_key", nullptr}};
}

// Runs `fn(account, topic id, facts)` for a topic the caller owns; 401 / 404 otherwise.
using TopicFn =
    std::function<HttpResponse(const std::string&, const std::string&, const State::TopicFacts&)>;
// A missing session answers 401. A topic that does not exist and a topic owned by another account
// both answer 404, so a caller cannot use this to learn whether someone else's topic id exists.
// params[0] is the first path placeholder.
HttpResponse owned(const ServiceCore& core, const HttpRequest& req, const RouteArgs& a,
                   const TopicFn& fn) {
  auto acc = core.signed_in_account(req);
  if (!acc) return error_reply(401, "unauthorized");
  const std::string& id = a.params[0];
  auto facts = core.state.topic_facts(id);
  if (!facts || core.state.topic_owner(id) != *acc) return error_reply(404, "not_found");
  return fn(*acc, id, *facts);
}

}  // namespace

// Each group below registers its own routes on router_; this only gathers them under one call.
void ServiceCore::add_owner_routes() {
  add_owner_topic_routes();
  add_owner_lifecycle_routes();
  add_owner_publish_key_routes();
  add_owner_grant_routes();
  add_owner_account_key_routes();
  add_owner_invite_routes();
  add_owner_profile_routes();
  add_owner_usage_routes();
  add_owner_session_routes();
}

// Owned topics: the list, creation, renaming and the crypto mode.
void ServiceCore::add_owner_topic_routes() {
  // Lists the caller's topics in the order the book recorded them.
  router_.add("GET", "/v1/topics", [this](const HttpRequest& req, const RouteArgs&) {
    // State facts and plans are collected before owner.mu is taken, so neither State nor
    // topic_plan is called while the book is locked. An id whose facts have vanished still gets a
    // plan entry but is left out of the list.
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::vector<std::pair<std::string, State::TopicFacts>> mine;
    std::map<std::string, std::string> plans;
    for (const auto& id : state.topics_owned_by(*acc)) {
      if (auto f = state.topic_facts(id)) mine.emplace_back(id, *f);
      plans[id] = topic_plan(id);
    }
    std::lock_guard lock(owner.mu);
    // Sorts by the book's seq, the creation counter. side() assigns a seq to any topic it meets
    // for the first time, including during this sort.
    std::sort(mine.begin(), mine.end(), [this](const auto& a, const auto& b) {
      return owner.side(a.first).seq < owner.side(b.first).seq;
    });
    ojson topics = ojson::array();
    for (const auto& [id, f] : mine) topics.push_back(owned_json(owner, id, f, plans[id]));
    return ok(ojson{{"topics", topics}});
  });

  // Creates a topic for the caller and mints its first publish key in the same request.
  router_.add("POST", "/v1/topics", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    auto body = json_body(req);
    if (!body) return error_reply(400, "invalid_body");
    const std::string visibility = text_of(*body, "visibility");
    // visibility is required and must be exactly "public" or "private"; any other value, or a
    // missing one, answers 400.
    if (visibility != "public" && visibility != "private")
      return error_reply(400, "invalid_visibility");
    const std::string mode = text_of(*body, "crypto_mode");
    // crypto_mode is optional; an absent or empty value means no encryption. "e2e_mls" is accepted
    // only together with private visibility.
    if (!mode.empty() && mode != "e2e_mls" && mode != "none")
      return error_reply(400, "invalid_crypto_mode");
    if (mode == "e2e_mls" && visibility != "private")
      return error_reply(400, "encrypted_topic_must_be_private");
    TopicSpec spec;
    spec.alias = text_of(*body, "alias");
    spec.is_private = visibility == "private";
    spec.owner_account = *acc;
    auto made = create_topic(spec);
    // A creation failure passes its error text through as a 500.
    if (!made) return error_reply(500, made.error());
    auto facts = state.topic_facts(made->id);
    OwnerBook::Key key = new_key("pk_", "vyr_pk_");
    (void)state.add_topic_token(made->id, key.secret);
    const std::string plan = topic_plan(made->id);
    std::lock_guard lock(owner.mu);
    OwnerBook::TopicSide& t = owner.side(made->id);
    // Only e2e_mls is stored. "none" leaves crypto_mode empty, and owned_json still reports it as
    // "none". Encryption starts at epoch 0.
    if (mode == "e2e_mls") {
      t.crypto_mode = mode;
      t.epoch = 0;
    }
    t.publish_keys.push_back(key);
    ojson reply = owned_json(owner, made->id, *facts, plan);
    // This reply and the publish-key POST are the only answers that carry the full secret; the key
    // listings show only its prefix.
    reply["publish_key"] = key.secret;
    return ok(reply);
  });

  // Renames a topic. The body must carry "alias" as a string, and an empty string passes.
  router_.add("PATCH", "/v1/topics/{}", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                   auto body = json_body(req);
                   if (!body || !body->contains("alias") || !(*body)["alias"].is_string())
                     return error_reply(400, "invalid_body");
                   (void)state.set_topic_alias(id, text_of(*body, "alias"));
                   // The reply uses a copy of the earlier facts with the new alias patched in,
                   // rather than reading State again.
                   State::TopicFacts now = f;
                   now.alias = text_of(*body, "alias");
                   const std::string plan = topic_plan(id);
                   std::lock_guard lock(owner.mu);
                   return ok(owned_json(owner, id, now, plan));
                 });
  });

  // Switches encryption on or off for an owned topic.
  router_.add(
      "POST", "/v1/topics/{}/crypto-mode", [this](const HttpRequest& req, const RouteArgs& a) {
        return owned(*this, req, a,
                     [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                       auto body = json_body(req);
                       // confirm must be the JSON value true. The string "true" or a missing field
                       // answers 400.
                       if (!body || body->value("confirm", ojson()) != ojson(true))
                         return error_reply(400, "confirm_required");
                       const std::string mode = text_of(*body, "crypto_mode");
                       if (mode != "e2e_mls" && mode != "none")
                         return error_reply(400, "invalid_crypto_mode");
                       if (mode == "e2e_mls" && !f.is_private)
                         return error_reply(400, "encrypted_topic_must_be_private");
                       const std::string plan = topic_plan(id);
                       std::lock_guard lock(owner.mu);
                       OwnerBook::TopicSide& t = owner.side(id);
                       // Only real transitions change state; asking for the current mode returns
                       // the topic unchanged. Example: none to e2e_mls sets epoch 0. Then e2e_mls
                       // to none clears the epoch and sets downgraded. Switching back to e2e_mls
                       // starts again at epoch 0 while downgraded stays true, because this route
                       // never clears it.
                       if (mode == "e2e_mls" && t.crypto_mode != "e2e_mls") {
                         t.crypto_mode = mode;
                         if (!t.epoch) t.epoch = 0;
                       } else if (mode == "none" && t.crypto_mode == "e2e_mls") {
                         t.crypto_mode = "none";
                         t.downgraded = true;  // for good
                         t.epoch.reset();
                       }
                       return ok(owned_json(owner, id, f, plan));
                     });
      });
}

// Freezing and deletion.
void ServiceCore::add_owner_lifecycle_routes() {
  // One route per action. The action text is copied into each lambda because `action` is the loop
  // variable and changes on every pass.
  for (const char* action : {"freeze", "unfreeze", "publish-freeze", "publish-unfreeze"}) {
    const std::string act = action;
    router_.add(
        "POST", "/v1/topics/{}/" + act, [this, act](const HttpRequest& req, const RouteArgs& a) {
          return owned(*this, req, a,
                       [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                         const std::string plan = topic_plan(id);
                         std::lock_guard lock(owner.mu);
                         OwnerBook::TopicSide& t = owner.side(id);
                         // freeze and unfreeze drive the frozen flag; the two publish-* actions
                         // drive publish_frozen alone. Each call sets its flag outright, so
                         // repeating a call has no further effect.
                         if (act == "freeze" || act == "unfreeze")
                           t.frozen = act == "freeze";
                         else
                           t.publish_frozen = act == "publish-freeze";
                         return ok(owned_json(owner, id, f, plan));
                       });
        });
  }

  // Deletion in rounds: a topic with rows left answers remaining until they are gone.
  router_.add("DELETE", "/v1/topics/{}", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    // The query must be confirm=true exactly; a missing value or any other value answers 400.
    if (a.query_value("confirm") != std::optional<std::string>("true"))
      return error_reply(400, "confirm_required");
    const std::string& id = a.params[0];
    {
      std::lock_guard lock(owner.mu);
      // The tombstone is checked before ownership, so any signed-in caller repeating the delete of
      // a removed topic gets already_deleted with zero counts and the original deleted_at.
      if (auto gone = owner.deleted.find(id); gone != owner.deleted.end())
        return ok(ojson{{"topic_id", id},
                        {"deleted_at", gone->second},
                        {"already_deleted", true},
                        {"publish_keys", 0},
                        {"grants", 0},
                        {"messages", 0},
                        {"rows", 0},
                        {"remaining", false}});
    }
    // Ownership comes from State alone here. A topic with no recorded owner, or another account's
    // topic, answers 404.
    if (state.topic_owner(id) != *acc) return error_reply(404, "not_found");
    // Uses unique_lock so the book can be released before billing.mu is taken and State is called
    // below.
    std::unique_lock lock(owner.mu);
    OwnerBook::TopicSide& t = owner.side(id);
    // Each remaining round removes one row and answers remaining: true. Example: with
    // delete_rounds 2, the first two calls each report rows 1, and the third call completes the
    // delete and reports rows = 2 + 1 = 3.
    if (t.delete_rounds > 0) {
      --t.delete_rounds;
      ++t.rows_deleted;
      return ok(ojson{{"topic_id", id},
                      {"deleted_at", ""},
                      {"already_deleted", false},
                      {"publish_keys", 0},
                      {"grants", 0},
                      {"messages", 0},
                      {"rows", 1},
                      {"remaining", true}});
    }
    // The counts are taken before the side is erased; after the erase they would no longer exist.
    const std::uint64_t keys = t.publish_keys.size(), grants = t.grants.size(),
                        rows = t.rows_deleted + 1;
    const std::string at = now_iso8601();
    owner.topics.erase(id);
    // The tombstone is recorded under the same lock as the erase, so a concurrent repeat either
    // finds the side or finds the tombstone.
    owner.deleted[id] = at;
    // owner.mu is released before billing.mu is locked, so the two locks are never held together
    // on this path.
    lock.unlock();
    {
      std::lock_guard billing_lock(billing.mu);
      billing.forget_topic(*acc, id);
    }
    // State reports how many messages it dropped with the topic, and the final reply carries that
    // number.
    const std::uint64_t messages = state.remove_topic(id);
    return ok(ojson{{"topic_id", id},
                    {"deleted_at", at},
                    {"already_deleted", false},
                    {"publish_keys", keys},
                    {"grants", grants},
                    {"messages", messages},
                    {"rows", rows},
                    {"remaining", false}});
  });
}

// Publish keys.
void ServiceCore::add_owner_publish_key_routes() {
  // Lists a topic's publish keys by id and prefix only; no secrets are returned.
  router_.add(
      "GET", "/v1/topics/{}/publish-keys", [this](const HttpRequest& req, const RouteArgs& a) {
        return owned(*this, req, a,
                     [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                       std::lock_guard lock(owner.mu);
                       ojson keys = ojson::array();
                       for (const auto& k : owner.side(id).publish_keys)
                         keys.push_back(key_row(k, "key_id"));
                       return ok(ojson{{"topic_id", id}, {"publish_keys", keys}});
                     });
      });
  // Adds another publish key next to the existing ones; earlier keys stay in the book.
  router_.add(
      "POST", "/v1/topics/{}/publish-key", [this](const HttpRequest& req, const RouteArgs& a) {
        return owned(*this, req, a,
                     [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                       OwnerBook::Key key = new_key("pk_", "vyr_pk_");
                       (void)state.add_topic_token(id, key.secret);
                       const std::string plan = topic_plan(id);
                       std::lock_guard lock(owner.mu);
                       owner.side(id).publish_keys.push_back(key);
                       ojson reply = owned_json(owner, id, f, plan);
                       reply["publish_key"] = key.secret;
                       return ok(reply);
                     });
      });
  // Revokes the book entry whose id matches the second path placeholder. If no entry matches, it
  // answers 404.
  router_.add("DELETE", "/v1/topics/{}/publish-keys/{}",
              [this](const HttpRequest& req, const RouteArgs& a) {
                return owned(
                    *this, req, a,
                    [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                      std::lock_guard lock(owner.mu);
                      auto& keys = owner.side(id).publish_keys;
                      const auto n = std::erase_if(
                          keys, [&a](const OwnerBook::Key& k) { return k.id == a.params[1]; });
                      if (n == 0) return error_reply(404, "not_found");
                      return ok(ojson{{"revoked", true}, {"key_id", a.params[1]}});
                    });
              });
}

// Listen grants and listeners.
void ServiceCore::add_owner_grant_routes() {
  // Lists grants in the same id/prefix shape as publish keys, without secrets.
  router_.add("GET", "/v1/topics/{}/grants", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                   std::lock_guard lock(owner.mu);
                   ojson grants = ojson::array();
                   for (const auto& g : owner.side(id).grants)
                     grants.push_back(key_row(g, "grant_id"));
                   return ok(ojson{{"topic_id", id}, {"grants", grants}});
                 });
  });
  // Mints a listen grant with the "vyr_lk_" secret prefix.
  router_.add("POST", "/v1/topics/{}/grants", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(
        *this, req, a, [&](const std::string&, const std::string& id, const State::TopicFacts&) {
          auto body = json_body(req);
          // ttl_sec must be a JSON number that parsed as an unsigned integer, so -5, 1.5 and "60"
          // all answer 400. The value is echoed in the reply but is not kept on the grant.
          if (!body || !body->contains("ttl_sec") || !(*body)["ttl_sec"].is_number_unsigned())
            return error_reply(400, "invalid_ttl");
          OwnerBook::Key grant = new_key("gr_", "vyr_lk_");
          (void)state.add_topic_token(id, grant.secret);
          std::lock_guard lock(owner.mu);
          owner.side(id).grants.push_back(grant);
          return ok(ojson{{"token", grant.secret},
                          {"grant_id", grant.id},
                          {"topic_id", id},
                          {"ttl_sec", (*body)["ttl_sec"]}});
        });
  });
  router_.add(
      "DELETE", "/v1/topics/{}/grants/{}", [this](const HttpRequest& req, const RouteArgs& a) {
        return owned(*this, req, a,
                     [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                       std::lock_guard lock(owner.mu);
                       const auto n = std::erase_if(
                           owner.side(id).grants,
                           [&a](const OwnerBook::Key& g) { return g.id == a.params[1]; });
                       if (n == 0) return error_reply(404, "not_found");
                       return ok(ojson{{"revoked", true}, {"grant_id", a.params[1]}});
                     });
      });
  // total adds State's member count to the number of grants in the book; live is the hub's current
  // subscriber count for the topic.
  router_.add("GET", "/v1/topics/{}/listeners", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                   // The hub is queried before owner.mu is taken, so no other component is called
                   // under the book's lock.
                   const std::size_t live = hub.count(id);
                   std::lock_guard lock(owner.mu);
                   return ok(ojson{{"topic_id", id},
                                   {"total", f.members + owner.side(id).grants.size()},
                                   {"live", live}});
                 });
  });
}

// Account keys.
void ServiceCore::add_owner_account_key_routes() {
  // Account keys belong to the account, not to a topic, so this checks only the session.
  // operator[] leaves an empty entry for an account that has no keys yet.
  router_.add("GET", "/v1/account-keys", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::lock_guard lock(owner.mu);
    ojson keys = ojson::array();
    for (const auto& k : owner.account_keys[*acc]) keys.push_back(key_row(k, "key_id"));
    return ok(ojson{{"account_keys", keys}});
  });
  router_.add("POST", "/v1/account-keys", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    auto body = json_body(req);
    // capabilities must be an array and scope a non-empty string. Indexing a missing
    // "capabilities" on the mutable body inserts null, which fails is_array and answers 400.
    if (!body || !(*body)["capabilities"].is_array() || text_of(*body, "scope").empty())
      return error_reply(400, "invalid_body");
    // Both values are echoed back but not stored; the book keeps only the key itself.
    OwnerBook::Key key = new_key("ak_", "vyr_sk_live_");
    std::lock_guard lock(owner.mu);
    owner.account_keys[*acc].push_back(key);
    return ok(ojson{{"token", key.secret},
                    {"key_id", key.id},
                    {"capabilities", (*body)["capabilities"]},
                    {"scope", (*body)["scope"]}});
  });
  // Searches only the caller's own list, so another account's key id answers 404.
  router_.add("DELETE", "/v1/account-keys/{}", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::lock_guard lock(owner.mu);
    const auto n = std::erase_if(owner.account_keys[*acc],
                                 [&a](const OwnerBook::Key& k) { return k.id == a.params[0]; });
    if (n == 0) return error_reply(404, "not_found");
    return ok(ojson{{"revoked", true}, {"key_id", a.params[0]}});
  });
}

// Invites: the secret is made here; no mail leaves a development service.
void ServiceCore::add_owner_invite_routes() {
  // Mints a credential for the invite right away; the reply always says sent: false.
  router_.add("POST", "/v1/topics/{}/invites", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                   auto body = json_body(req);
                   if (!body) return error_reply(400, "invalid_body");
                   const std::string email = text_of(*body, "email"), role = text_of(*body, "role");
                   // The only address check is the presence of an '@' character.
                   if (email.find('@') == std::string::npos)
                     return error_reply(400, "invalid_email");
                   if (role != "send" && role != "listen") return error_reply(400, "invalid_role");
                   ojson reply{{"topic_id", id},         {"email", email},
                               {"role", role},           {"next", text_of(*body, "next")},
                               {"listen_key", nullptr},  {"grant_id", nullptr},
                               {"publish_key", nullptr}, {"key_id", nullptr},
                               {"sent", false}};
                   // "send" mints a publish key and "listen" mints a grant. Fields that belong to
                   // the other role stay null in the reply.
                   OwnerBook::Key key =
                       role == "send" ? new_key("pk_", "vyr_pk_") : new_key("gr_", "vyr_lk_");
                   (void)state.add_topic_token(id, key.secret);
                   std::lock_guard lock(owner.mu);
                   if (role == "send") {
                     owner.side(id).publish_keys.push_back(key);
                     reply["publish_key"] = key.secret;
                     reply["key_id"] = key.id;
                   } else {
                     owner.side(id).grants.push_back(key);
                     reply["listen_key"] = key.secret;
                     reply["grant_id"] = key.id;
                   }
                   return ok(reply);
                 });
  });
}

// The public profile and avatar.
void ServiceCore::add_owner_profile_routes() {
  // Replaces the profile text. A missing description or homepage clears that field to "". socials
  // is replaced only when an array is sent; otherwise the old list stays.
  router_.add("PUT", "/v1/topics/{}/soul", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts& f) {
                   auto body = json_body(req);
                   if (!body) return error_reply(400, "invalid_body");
                   std::lock_guard lock(owner.mu);
                   OwnerBook::TopicSide& t = owner.side(id);
                   t.description = text_of(*body, "description");
                   t.homepage = text_of(*body, "homepage");
                   if (auto it = body->find("socials"); it != body->end() && it->is_array())
                     t.socials = *it;
                   return ok(ojson{{"topic_id", id},
                                   {"alias", f.alias},
                                   {"description", t.description},
                                   {"homepage", t.homepage},
                                   {"has_avatar", !t.avatar.empty()}});
                 });
  });
  // Public: anyone may read a topic's profile, signed in or not.
  router_.add("GET", "/v1/topics/{}/soul", [this](const HttpRequest&, const RouteArgs& a) {
    const std::string& id = a.params[0];
    auto f = state.topic_facts(id);
    if (!f) return error_reply(404, "not_found");
    std::lock_guard lock(owner.mu);
    OwnerBook::TopicSide& t = owner.side(id);
    // updated_at is the time of this read, not a stored change time. samples and avatar_url are
    // fixed values.
    return ok(ojson{{"topic_id", id},
                    {"alias", f->alias},
                    {"label", f->label},
                    {"visibility", f->is_private ? "private" : "public"},
                    {"description", t.description},
                    {"homepage", t.homepage},
                    {"socials", t.socials},
                    {"samples", ojson::array()},
                    {"avatar_url", ""},
                    {"sample", false},
                    {"updated_at", now_iso8601()}});
  });
  // Stores the request body as the avatar, exactly as sent.
  router_.add("PUT", "/v1/topics/{}/avatar", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                   // The size limit is checked before the media type, so a large non-image body
                   // answers 413 rather than 415.
                   if (req.body.size() > kAvatarMaxBytes) return error_reply(413, "too_large");
                   const std::string type = req.header("Content-Type").value_or("");
                   // rfind from position 0 tests for a prefix: "image/png" passes, while
                   // "text/plain" and a missing header (read as "") answer 415.
                   if (type.rfind("image/", 0) != 0)
                     return error_reply(415, "unsupported_media_type");
                   std::lock_guard lock(owner.mu);
                   OwnerBook::TopicSide& t = owner.side(id);
                   t.avatar = req.body;
                   t.avatar_type = type;
                   return ok(ojson{{"topic_id", id},
                                   {"content_type", type},
                                   {"bytes", req.body.size()},
                                   {"sha256", sha256_hex(req.body)}});
                 });
  });
  // Deleting is repeatable: removed reports whether an avatar existed before this call.
  router_.add("DELETE", "/v1/topics/{}/avatar", [this](const HttpRequest& req, const RouteArgs& a) {
    return owned(*this, req, a,
                 [&](const std::string&, const std::string& id, const State::TopicFacts&) {
                   std::lock_guard lock(owner.mu);
                   OwnerBook::TopicSide& t = owner.side(id);
                   const bool had = !t.avatar.empty();
                   t.avatar.clear();
                   t.avatar_type.clear();
                   return ok(ojson{{"topic_id", id}, {"removed", had}});
                 });
  });
}

// The account's usage and a message's delivery stats.
void ServiceCore::add_owner_usage_routes() {
  // Usage sums messages and stored bytes over the caller's topics in State. Topics whose facts are
  // missing are skipped.
  router_.add("GET", "/v1/me/usage", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::uint64_t envelopes = 0, stored = 0;
    for (const auto& id : state.topics_owned_by(*acc)) {
      if (auto f = state.topic_facts(id)) {
        envelopes += f->messages;
        stored += f->stored_bytes;
      }
    }
    const std::string now = now_iso8601();
    return ok(
        ojson{{"plan", "free"},
              {"period", now.substr(0, 7)},
              {"limits",
               {{"envelopes", 10000}, {"fetch_bytes", 1073741824}, {"stored_bytes", 104857600}}},
              {"used", {{"envelopes", envelopes}, {"fetch_bytes", 0}, {"stored_bytes", stored}}}});
  });

  // The message's topic decides ownership. A missing message and another account's message both
  // answer 404.
  router_.add("GET", "/v1/messages/{}/stats", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    const std::string& id = a.params[0];
    auto topic = state.message_topic(id);
    if (!topic || state.topic_owner(*topic) != *acc) return error_reply(404, "not_found");
    std::lock_guard lock(owner.mu);
    // operator[] creates a zeroed entry, so a message with no recorded deliveries reports zeros
    // instead of an error. unique_opens counts distinct openers in the set.
    const OwnerBook::Stats& s = owner.stats[id];
    return ok(ojson{{"id", id},
                    {"topic_id", *topic},
                    {"delivered", s.delivered},
                    {"fanout_attempted", s.fanout_attempted},
                    {"fanout_gone", s.fanout_gone},
                    {"opens", s.opens},
                    {"unique_opens", s.openers.size()}});
  });
}

// Signed-in sessions.
void ServiceCore::add_owner_session_routes() {
  // Lists the caller's live sessions and marks the one making this request.
  router_.add("GET", "/v1/me/sessions", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    // Without a bearer token, mine is empty, so no session is marked current.
    const std::string mine = bearer_token(req).value_or("");
    // The token list comes from State before owner.mu is taken.
    const auto tokens = state.live_sessions_of(*acc);
    std::lock_guard lock(owner.mu);
    ojson sessions = ojson::array();
    for (const auto& token : tokens) {
      // A token gets its description on first listing, with created_at set to that moment.
      auto [d, made] = owner.sessions.try_emplace(token);
      if (made) d->second.created_at = now_iso8601();
      // The public "ses_" id is assigned once per token and then reused, so ids stay the same
      // across listings and the DELETE route can map them back to tokens.
      auto [sid, fresh] = owner.session_ids.try_emplace(token, "");
      if (fresh) sid->second = "ses_" + random_hex(8);
      const SessionDescription& s = d->second;
      auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
      sessions.push_back(
          ojson{{"id", sid->second},
                {"client", s.client},
                {"label", s.label},
                {"current", token == mine},
                {"client_version", opt(s.client_version)},
                {"user_agent", opt(s.user_agent)},
                {"last_seen_at", token == mine ? ojson(now_iso8601()) : opt(s.last_seen_at)},
                {"created_at", opt(s.created_at)},
                {"expires_at", nullptr}});
    }
    return ok(ojson{{"sessions", sessions}});
  });
  // Revokes one of the caller's sessions by its public id.
  router_.add("DELETE", "/v1/me/sessions/{}", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::string token;
    {
      // A linear scan over the public ids, done under the book's lock; the lock is released before
      // State is consulted.
      std::lock_guard lock(owner.mu);
      for (const auto& [t, id] : owner.session_ids)
        if (id == a.params[0]) token = t;
    }
    // An unknown id, or a session that belongs to another account, answers 404. Revoking goes
    // through State only; the book keeps the token's id and description.
    if (token.empty() || state.account_of(token) != *acc) return error_reply(404, "not_found");
    (void)state.revoke_session(token);
    return ok(ojson{{"revoked", true}, {"id", a.params[0]}});
  });
}

}  // namespace vyr::devservice
