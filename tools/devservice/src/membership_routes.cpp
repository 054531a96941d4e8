// The membership API of encrypted topics: the account's key-bearing devices and pairing, key
// packages, the commit log's writes (an add or remove is taken only at the topic's epoch plus
// one, so a fork is refused), the roster, acknowledgements, and publishing to a topic.
#include <algorithm>
#include <charconv>

#include "codec.h"
#include "core.h"

namespace vyr::devservice {

namespace {

// Parses without exceptions. Invalid JSON, an empty body or a non-object all give nullopt, which
// callers answer with 400.
std::optional<ojson> json_body(const HttpRequest& req) {
  ojson v = ojson::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A missing key or a non-string value gives an empty string, so callers treat empty as absent.
std::string text_of(const ojson& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

HttpResponse ok(const ojson& v) { return json_reply(200, dump_json(v)); }

// An empty revoked_at is reported as JSON null.
ojson device_row(const MembershipBook::Device& d) {
  return ojson{{"device_id", d.id},
               {"label", d.label},
               {"public_key", d.public_key},
               {"created_at", d.created_at},
               {"revoked_at", d.revoked_at.empty() ? ojson(nullptr) : ojson(d.revoked_at)}};
}

// Exactly 64 hex digits in either case. A 63-character key, or one containing 'g', fails; the case
// is stored as sent.
bool is_hex_key(const std::string& k) {
  return k.size() == 64 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Registers a new device of `account_id`; the reply names it. REQUIRES: membership.mu not held.
HttpResponse register_device(MembershipBook& membership, const std::string& account_id,
                             const ojson& body) {
  // The key is checked and the device is built before the lock is taken; only the push happens
  // under membership.mu. Nothing checks the new id against existing ones.
  const std::string key = text_of(body, "public_key");
  if (!is_hex_key(key)) return error_reply(400, "invalid_public_key");
  MembershipBook::Device d;
  d.id = "dev_" + random_hex(6);
  d.account_id = account_id;
  d.label = text_of(body, "label");
  d.public_key = key;
  d.created_at = now_iso8601();
  std::lock_guard lock(membership.mu);
  membership.devices.push_back(d);
  return ok(device_row(d));
}

// Runs `fn(account)` for a topic the caller owns; 401 / 404 otherwise.
using OwnedFn = std::function<HttpResponse(const std::string&)>;
// Without a session the reply is 401. A topic whose owner is not the caller gets 404, so it is not
// told apart from an unknown topic.
HttpResponse owned(const ServiceCore& core, const HttpRequest& req, const std::string& topic,
                   const OwnedFn& fn) {
  auto acc = core.signed_in_account(req);
  if (!acc) return error_reply(401, "unauthorized");
  if (core.state.topic_owner(topic) != *acc) return error_reply(404, "not_found");
  return fn(*acc);
}

}  // namespace

void ServiceCore::add_membership_routes() {
  add_membership_device_routes();
  add_membership_key_package_routes();
  add_membership_commit_routes();
  add_membership_roster_routes();
  add_topic_message_routes();
}

// The account's key-bearing devices and pairing.
void ServiceCore::add_membership_device_routes() {
  router_.add("GET", "/v1/me/devices", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    ojson list = ojson::array();
    // Lists only the caller's devices, revoked ones included with their revoked_at set.
    std::lock_guard lock(membership.mu);
    for (const auto& d : membership.devices)
      if (d.account_id == *acc) list.push_back(device_row(d));
    return ok(ojson{{"devices", list}});
  });

  router_.add("POST", "/v1/me/devices", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    auto body = json_body(req);
    if (!body) return error_reply(400, "invalid_body");
    return register_device(membership, *acc, *body);
  });

  router_.add("POST", "/v1/me/devices/pair", [this](const HttpRequest& req, const RouteArgs&) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::string code = random_hex(4);
    // Codes are stored upper-cased, so completion must send them upper-cased, because the lookup
    // is exact.
    std::transform(code.begin(), code.end(), code.begin(), ::toupper);
    std::lock_guard lock(membership.mu);
    membership.pair_codes[code] = *acc;
    return ok(ojson{{"code", code}, {"expires_at", now_iso8601()}});
  });

  // Needs no session: the code stands for the account, once.
  router_.add("POST", "/v1/me/devices/pair/complete",
              [this](const HttpRequest& req, const RouteArgs&) {
                auto body = json_body(req);
                if (!body) return error_reply(400, "invalid_body");
                // The code is erased under the lock before register_device takes the lock itself.
                // A code therefore works once, even if the registration then fails on a bad public
                // key.
                std::string acc;
                {
                  std::lock_guard lock(membership.mu);
                  auto it = membership.pair_codes.find(text_of(*body, "code"));
                  if (it == membership.pair_codes.end()) return error_reply(404, "invalid_code");
                  acc = it->second;
                  membership.pair_codes.erase(it);
                }
                return register_device(membership, acc, *body);
              });

  router_.add("DELETE", "/v1/me/devices/{}", [this](const HttpRequest& req, const RouteArgs& a) {
    auto acc = signed_in_account(req);
    if (!acc) return error_reply(401, "unauthorized");
    std::lock_guard lock(membership.mu);
    MembershipBook::Device* d = membership.device(a.params[0]);
    if (!d || d->account_id != *acc) return error_reply(404, "not_found");
    // A repeat revocation keeps the first time. The device stays in rosters, and the reply lists
    // the topics where it is still a member.
    if (d->revoked_at.empty()) d->revoked_at = now_iso8601();
    ojson topics = ojson::array();
    for (const auto& [topic, devices] : membership.members)
      if (std::find(devices.begin(), devices.end(), d->id) != devices.end())
        topics.push_back(topic);
    return ok(ojson{{"device_id", d->id}, {"revoked_at", d->revoked_at}, {"topics", topics}});
  });
}

// Key packages waiting for an add.
void ServiceCore::add_membership_key_package_routes() {
  router_.add("POST", "/v1/topics/{}/key-packages",
              [this](const HttpRequest& req, const RouteArgs& a) {
                const std::string topic = a.params[0];
                return owned(*this, req, topic, [&](const std::string& acc) {
                  auto body = json_body(req);
                  if (!body) return error_reply(400, "invalid_body");
                  const std::string device = text_of(*body, "device_id");
                  const std::string package = text_of(*body, "package");
                  // The package must be non-empty and decode as base64; the encoded text is what
                  // gets stored.
                  if (package.empty() || !base64_decode(package))
                    return error_reply(400, "invalid_package");
                  std::lock_guard lock(membership.mu);
                  MembershipBook::Device* d = membership.device(device);
                  // Only the caller's own unrevoked devices may offer a package. Repeats are
                  // appended, not replaced.
                  if (!d || d->account_id != acc || !d->revoked_at.empty())
                    return error_reply(400, "unknown_device");
                  membership.packages[topic].push_back({device, acc, package});
                  return ok(ojson::object());
                });
              });

  router_.add(
      "GET", "/v1/topics/{}/key-packages", [this](const HttpRequest& req, const RouteArgs& a) {
        const std::string topic = a.params[0];
        return owned(*this, req, topic, [&](const std::string&) {
          ojson list = ojson::array();
          std::lock_guard lock(membership.mu);
          // operator[] adds an empty entry for a topic with no packages, so such a topic gives an
          // empty list.
          for (const auto& p : membership.packages[topic])
            list.push_back(ojson{
                {"device_id", p.device_id}, {"account_id", p.account_id}, {"package", p.package}});
          return ok(ojson{{"key_packages", list}});
        });
      });
}

void ServiceCore::add_membership_commit_routes() {
  // An add or remove at exactly the topic's epoch plus one; anything else is a fork.
  router_.add("POST", "/v1/topics/{}/commits", [this](const HttpRequest& req, const RouteArgs& a) {
    const std::string topic = a.params[0];
    return owned(*this, req, topic, [&](const std::string&) {
      auto body = json_body(req);
      if (!body) return error_reply(400, "invalid_body");
      const std::string kind = text_of(*body, "kind");
      const std::string commit = text_of(*body, "commit");
      // The epoch must be an unsigned JSON integer; negative and fractional values are refused.
      auto epoch = body->find("epoch");
      if ((kind != "add" && kind != "remove") || commit.empty() || epoch == body->end() ||
          !epoch->is_number_unsigned())
        return error_reply(400, "invalid_commit");
      const char* list_key = kind == "add" ? "adds" : "removes";
      auto named = body->find(list_key);
      // Exactly one device per commit, and it must have a non-empty device_id.
      if (named == body->end() || !named->is_array() || named->size() != 1 ||
          text_of((*named)[0], "device_id").empty())
        return error_reply(400, "invalid_commit");
      const std::string device = text_of((*named)[0], "device_id");
      const std::string welcome = text_of(*body, "welcome");
      if (kind == "add" && welcome.empty()) return error_reply(400, "invalid_commit");
      const std::uint64_t next = epoch->get<std::uint64_t>();
      {
        std::lock_guard lock(owner.mu);
        OwnerBook::TopicSide& side = owner.side(topic);
        // Check and update happen under one owner.mu section, so of two commits at the same epoch
        // only one passes. A topic at epoch 3 accepts only 4; a topic with no epoch yet accepts
        // only 1. The epoch is advanced before the append below.
        if (next != side.epoch.value_or(0) + 1) return error_reply(409, "epoch_conflict");
        side.epoch = next;
      }
      ojson entry = {{"epoch", next}, {"kind", kind}, {"commit", commit}};
      if (!welcome.empty()) entry["welcome"] = welcome;
      entry[list_key] = *named;
      // The commit is stored as a JSON entry, and its sequence number is returned.
      auto seq = state.append_commit_entry(topic, dump_json(entry));
      if (!seq) return error_reply(500, seq.error());
      std::lock_guard lock(membership.mu);
      auto& roster = membership.members[topic];
      // The device is removed first and re-added for an add, so adding it again creates no
      // duplicate and moves it to the end. Its pending packages are cleared for both kinds.
      roster.erase(std::remove(roster.begin(), roster.end(), device), roster.end());
      auto& pending = membership.packages[topic];
      pending.erase(
          std::remove_if(pending.begin(), pending.end(),
                         [&](const MembershipBook::Package& p) { return p.device_id == device; }),
          pending.end());
      if (kind == "add") roster.push_back(device);
      return ok(ojson{{"seq", *seq}, {"epoch", next}});
    });
  });
}

// The roster and its acknowledgements.
void ServiceCore::add_membership_roster_routes() {
  router_.add("GET", "/v1/topics/{}/members", [this](const HttpRequest& req, const RouteArgs& a) {
    const std::string topic = a.params[0];
    return owned(*this, req, topic, [&](const std::string&) {
      ojson members = ojson::array();
      std::lock_guard lock(membership.mu);
      // Devices are grouped by account in order of first appearance. Ids with no device record are
      // skipped, while revoked devices are still listed.
      for (const auto& id : membership.members[topic]) {
        const MembershipBook::Device* d = membership.device(id);
        if (!d) continue;
        ojson row = {{"device_id", d->id}, {"public_key", d->public_key}};
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const ojson& m) { return m["account_id"] == d->account_id; });
        if (same == members.end())
          members.push_back(ojson{{"account_id", d->account_id}, {"devices", ojson::array({row})}});
        else
          (*same)["devices"].push_back(row);
      }
      return ok(ojson{{"members", members}});
    });
  });

  router_.add("POST", "/v1/topics/{}/acks", [this](const HttpRequest& req, const RouteArgs& a) {
    const std::string topic = a.params[0];
    return owned(*this, req, topic, [&](const std::string&) {
      auto body = json_body(req);
      if (!body) return error_reply(400, "invalid_body");
      auto epoch = body->find("epoch");
      const std::string device = text_of(*body, "device_id");
      if (device.empty() || epoch == body->end() || !epoch->is_number_unsigned())
        return error_reply(400, "invalid_ack");
      std::lock_guard lock(membership.mu);
      // Overwrites any earlier ack. The device is not checked against the roster or the device
      // list.
      membership.acks[topic][device] = epoch->get<std::uint64_t>();
      return ok(ojson::object());
    });
  });
}

void ServiceCore::add_topic_message_routes() {
  // Publishing: the owner's session, or one of the topic's publish keys. An MLS body is stored
  // as sent, with its epoch in the envelope's crypto block; plain JSON is refused for a topic
  // that is end-to-end encrypted, and anything for a topic that is neither free nor funded.
  router_.add("POST", "/v1/topics/{}/messages", [this](const HttpRequest& req, const RouteArgs& a) {
    const std::string topic = a.params[0];
    auto bearer = bearer_token(req);
    // Any bearer token is required, even for a signed-in owner.
    if (!bearer) return error_reply(401, "unauthorized");
    auto acc = signed_in_account(req);
    const bool by_owner = acc && state.topic_owner(topic) == *acc;
    // A key is tried only when no one is signed in and the token lacks the session prefix. It must
    // pass the gateway access check for this topic, and the topic must be private.
    const bool by_key = !acc && bearer->rfind("vyr_sess_", 0) != 0 &&
                        state.gateway_access(topic, {*bearer}) == Outcome::kOk &&
                        state.topic_facts(topic) && state.topic_facts(topic)->is_private;
    if (!by_owner && !by_key)
      return error_reply(acc ? 404 : 401, acc ? "not_found" : "unauthorized");
    std::string mode;
    {
      std::lock_guard lock(owner.mu);
      OwnerBook::TopicSide& side = owner.side(topic);
      // Freeze checks come before the billing check, so a frozen topic answers 409 even if
      // unfunded.
      if (side.publish_frozen || side.frozen) return error_reply(409, "publish_frozen");
      mode = side.crypto_mode;
    }
    if (!billing_allows_publish(topic)) return error_reply(402, "topic_not_funded");
    PublishSpec spec;
    spec.topic_id = topic;
    spec.title = req.header("X-Vyr-Title").value_or("");
    ojson fields = ojson::object();
    const std::string body_type = req.header("X-Vyr-Body-Type").value_or("");
    if (body_type == "mls") {
      const std::string epoch_text = req.header("X-Vyr-Epoch").value_or("");
      std::uint64_t epoch = 0;
      const char* end = epoch_text.data() + epoch_text.size();
      // The epoch header must be wholly decimal: "12" passes, while "12a", " 12", "+12" and an
      // empty value fail.
      auto [p, ec] = std::from_chars(epoch_text.data(), end, epoch);
      if (epoch_text.empty() || ec != std::errc() || p != end)
        return error_reply(400, "invalid_epoch");
      if (req.body.empty()) return error_reply(400, "empty_body");
      spec.body = req.body;
      spec.content_type = "application/octet-stream";
      fields["body_type"] = "markdown";
      fields["crypto"] = ojson{{"mode", "e2e_mls"}, {"epoch", epoch}};
      if (auto preview = req.header("X-Vyr-Preview")) fields["preview"] = *preview;
    } else {
      // Only a topic in e2e_mls mode refuses plain bodies. The body must be
      // {"kind":"text","text":...}, and only the text string is published.
      if (mode == "e2e_mls") return error_reply(409, "topic_is_encrypted");
      auto body = json_body(req);
      if (!body || text_of(*body, "kind") != "text" || !body->contains("text") ||
          !(*body)["text"].is_string())
        return error_reply(400, "invalid_body");
      spec.body = (*body)["text"].get<std::string>();
      // A body type of "json" publishes as application/json; any other value publishes as
      // markdown.
      spec.content_type = body_type == "json" ? "application/json" : "text/markdown; charset=utf-8";
    }
    if (auto url = req.header("X-Vyr-Return-Url")) fields["return_url"] = *url;
    spec.fields_json = dump_json(fields);
    auto published = publish(spec);
    if (!published) return error_reply(500, published.error());
    return ok(ojson{{"id", published->id}});
  });
}

}  // namespace vyr::devservice
