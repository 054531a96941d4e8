// The state file: the model and every book in one JSON document, so a restarted service (the
// demo's) finds its accounts, sessions, follows, topics, messages, keys, membership and billing
// as it left them. Live connections, injected faults and the request log are not kept.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "codec.h"
#include "core.h"
#include "vyr/util/file.h"

namespace vyr::devservice {

namespace {

// Larger than any state a development service gathers; a bigger file is not ours.
constexpr std::size_t kStateFileCap = std::size_t{512} << 20;

ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
std::optional<std::string> opt_text(const ojson& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

ojson key_json(const OwnerBook::Key& k) {
  return {{"id", k.id}, {"prefix", k.prefix}, {"secret", k.secret}, {"created_at", k.created_at}};
}
OwnerBook::Key key_from(const ojson& j) {
  return {j.at("id").get<std::string>(), j.at("prefix").get<std::string>(),
          j.at("secret").get<std::string>(), j.at("created_at").get<std::string>()};
}
ojson keys_json(const std::vector<OwnerBook::Key>& keys) {
  ojson out = ojson::array();
  for (const auto& k : keys) out.push_back(key_json(k));
  return out;
}
std::vector<OwnerBook::Key> keys_from(const ojson& j) {
  std::vector<OwnerBook::Key> out;
  for (const auto& k : j) out.push_back(key_from(k));
  return out;
}

// REQUIRES: owner.mu held.
ojson owner_json(const OwnerBook& owner) {
  ojson topics = ojson::object();
  for (const auto& [id, t] : owner.topics)
    topics[id] = {{"seq", t.seq},
                  {"frozen", t.frozen},
                  {"publish_frozen", t.publish_frozen},
                  {"downgraded", t.downgraded},
                  {"crypto_mode", t.crypto_mode},
                  {"epoch", t.epoch ? ojson(*t.epoch) : ojson(nullptr)},
                  {"description", t.description},
                  {"homepage", t.homepage},
                  {"avatar_type", t.avatar_type},
                  {"avatar_base64", base64_encode(t.avatar)},
                  {"socials", t.socials},
                  {"publish_keys", keys_json(t.publish_keys)},
                  {"grants", keys_json(t.grants)},
                  {"delete_rounds", t.delete_rounds},
                  {"rows_deleted", t.rows_deleted}};
  ojson account_keys = ojson::object();
  for (const auto& [acc, keys] : owner.account_keys) account_keys[acc] = keys_json(keys);
  ojson sessions = ojson::object();
  for (const auto& [token, s] : owner.sessions)
    sessions[token] = {{"client", s.client},
                       {"label", s.label},
                       {"client_version", opt(s.client_version)},
                       {"user_agent", opt(s.user_agent)},
                       {"created_at", opt(s.created_at)},
                       {"last_seen_at", opt(s.last_seen_at)}};
  ojson stats = ojson::object();
  for (const auto& [id, s] : owner.stats)
    stats[id] = {{"delivered", s.delivered},
                 {"fanout_attempted", s.fanout_attempted},
                 {"fanout_gone", s.fanout_gone},
                 {"opens", s.opens},
                 {"openers", s.openers}};
  return {{"next_seq", owner.next_seq},
          {"topics", topics},
          {"deleted", owner.deleted},
          {"account_keys", account_keys},
          {"sessions", sessions},
          {"session_ids", owner.session_ids},
          {"stats", stats}};
}

// `on_free_plan` gets the topics that an older file kept on the "free" plan of their own, in
// creation order (see adopt_older_free_plans).
Status load_owner(OwnerBook& owner, const ojson& j, std::vector<std::string>& on_free_plan) {
  owner.next_seq = j.at("next_seq").get<std::uint64_t>();
  owner.topics.clear();
  owner.account_keys.clear();
  owner.sessions.clear();
  owner.stats.clear();
  std::vector<std::pair<std::uint64_t, std::string>> free_plans;
  for (const auto& [id, tj] : j.at("topics").items()) {
    OwnerBook::TopicSide t;
    t.seq = tj.at("seq").get<std::uint64_t>();
    if (auto plan = tj.find("plan"); plan != tj.end() && *plan == "free")
      free_plans.emplace_back(t.seq, id);
    t.frozen = tj.at("frozen").get<bool>();
    t.publish_frozen = tj.at("publish_frozen").get<bool>();
    t.downgraded = tj.at("downgraded").get<bool>();
    t.crypto_mode = tj.at("crypto_mode").get<std::string>();
    if (!tj.at("epoch").is_null()) t.epoch = tj.at("epoch").get<std::uint64_t>();
    t.description = tj.at("description").get<std::string>();
    t.homepage = tj.at("homepage").get<std::string>();
    t.avatar_type = tj.at("avatar_type").get<std::string>();
    auto avatar = base64_decode(tj.at("avatar_base64").get<std::string>());
    if (!avatar) return err("topic " + id + ": bad avatar_base64");
    t.avatar = std::move(*avatar);
    t.socials = tj.at("socials");
    t.publish_keys = keys_from(tj.at("publish_keys"));
    t.grants = keys_from(tj.at("grants"));
    t.delete_rounds = tj.at("delete_rounds").get<int>();
    t.rows_deleted = tj.at("rows_deleted").get<std::uint64_t>();
    owner.topics[id] = std::move(t);
  }
  owner.deleted = j.at("deleted").get<std::map<std::string, std::string>>();
  for (const auto& [acc, keys] : j.at("account_keys").items())
    owner.account_keys[acc] = keys_from(keys);
  for (const auto& [token, sj] : j.at("sessions").items()) {
    SessionDescription s;
    s.client = sj.at("client").get<std::string>();
    s.label = sj.at("label").get<std::string>();
    s.client_version = opt_text(sj.at("client_version"));
    s.user_agent = opt_text(sj.at("user_agent"));
    s.created_at = opt_text(sj.at("created_at"));
    s.last_seen_at = opt_text(sj.at("last_seen_at"));
    owner.sessions[token] = std::move(s);
  }
  owner.session_ids = j.at("session_ids").get<std::map<std::string, std::string>>();
  for (const auto& [id, sj] : j.at("stats").items()) {
    OwnerBook::Stats s;
    s.delivered = sj.at("delivered").get<std::uint64_t>();
    s.fanout_attempted = sj.at("fanout_attempted").get<std::uint64_t>();
    s.fanout_gone = sj.at("fanout_gone").get<std::uint64_t>();
    s.opens = sj.at("opens").get<std::uint64_t>();
    s.openers = sj.at("openers").get<std::set<std::string>>();
    owner.stats[id] = std::move(s);
  }
  std::sort(free_plans.begin(), free_plans.end());
  for (auto& [seq, id] : free_plans) on_free_plan.push_back(std::move(id));
  return ok_status();
}

// REQUIRES: billing.mu held.
ojson billing_json(const BillingBook& billing) {
  ojson accounts = ojson::object();
  for (const auto& [id, b] : billing.accounts) {
    ojson funding = ojson::object();
    for (const auto& [topic, f] : b.funding)
      funding[topic] = {{"funded", f.funded}, {"months", f.months}};
    accounts[id] = {{"supported", b.supported},
                    {"balance_cents", b.balance_cents},
                    {"currency", b.currency},
                    {"free_topics", b.free_topics},
                    {"funding", funding},
                    {"used", b.used},
                    {"delivery", b.delivery},
                    {"connection", b.connection},
                    {"conn_seconds", b.conn_seconds},
                    {"reserved", b.reserved},
                    {"packs", b.packs},
                    {"ceiling_cents", b.ceiling_cents}};
  }
  return {{"accounts", accounts}};
}

void load_billing(BillingBook& billing, const ojson& j) {
  billing.accounts.clear();
  for (const auto& [id, bj] : j.at("accounts").items()) {
    BillingBook::Account b;
    b.supported = bj.at("supported").get<bool>();
    b.balance_cents = bj.at("balance_cents").get<std::int64_t>();
    b.currency = bj.at("currency").get<std::string>();
    b.free_topics = bj.at("free_topics").get<std::set<std::string>>();
    for (const auto& [topic, f] : bj.at("funding").items())
      b.funding[topic] = {f.at("funded").get<bool>(), f.at("months").get<std::int64_t>()};
    b.used = bj.at("used").get<std::int64_t>();
    b.delivery = bj.at("delivery").get<std::int64_t>();
    b.connection = bj.at("connection").get<std::int64_t>();
    b.conn_seconds = bj.at("conn_seconds").get<std::int64_t>();
    b.reserved = bj.at("reserved").get<std::int64_t>();
    b.packs = bj.at("packs").get<std::int64_t>();
    b.ceiling_cents = bj.at("ceiling_cents").get<std::int64_t>();
    billing.accounts[id] = std::move(b);
  }
}

// REQUIRES: membership.mu held.
ojson membership_json(const MembershipBook& m) {
  ojson devices = ojson::array();
  for (const auto& d : m.devices)
    devices.push_back({{"id", d.id},
                       {"account_id", d.account_id},
                       {"label", d.label},
                       {"public_key", d.public_key},
                       {"created_at", d.created_at},
                       {"revoked_at", d.revoked_at}});
  ojson packages = ojson::object();
  for (const auto& [topic, list] : m.packages) {
    ojson rows = ojson::array();
    for (const auto& p : list)
      rows.push_back(
          {{"device_id", p.device_id}, {"account_id", p.account_id}, {"package", p.package}});
    packages[topic] = std::move(rows);
  }
  return {{"devices", devices},
          {"pair_codes", m.pair_codes},
          {"packages", packages},
          {"members", m.members},
          {"acks", m.acks}};
}

void load_membership(MembershipBook& m, const ojson& j) {
  m.devices.clear();
  m.packages.clear();
  for (const auto& d : j.at("devices"))
    m.devices.push_back({d.at("id").get<std::string>(), d.at("account_id").get<std::string>(),
                         d.at("label").get<std::string>(), d.at("public_key").get<std::string>(),
                         d.at("created_at").get<std::string>(),
                         d.at("revoked_at").get<std::string>()});
  m.pair_codes = j.at("pair_codes").get<std::map<std::string, std::string>>();
  for (const auto& [topic, rows] : j.at("packages").items())
    for (const auto& p : rows)
      m.packages[topic].push_back({p.at("device_id").get<std::string>(),
                                   p.at("account_id").get<std::string>(),
                                   p.at("package").get<std::string>()});
  m.members = j.at("members").get<std::map<std::string, std::vector<std::string>>>();
  m.acks = j.at("acks").get<std::map<std::string, std::map<std::string, std::uint64_t>>>();
}

// Files written before the billing book became the one record of a topic's standing kept a plan
// beside it, "free" for every topic, with no slot in the book: those topics published while
// billing called them unfunded. Each takes a free slot of its owner while one is left, as a new
// topic does, so what published before still does. REQUIRES: nothing else runs yet.
void adopt_older_free_plans(const State& state, BillingBook& billing,
                            const std::vector<std::string>& on_free_plan) {
  for (const auto& id : on_free_plan) {
    const auto owner = state.topic_owner(id);
    if (!owner || owner->empty()) continue;
    std::lock_guard lock(billing.mu);
    if (!BillingBook::may_publish(billing.accounts[*owner], id))
      billing.place_new_topic(*owner, id);
  }
}

}  // namespace

ojson AuthBook::to_json() const {
  std::lock_guard lock(mu_);
  ojson codes = ojson::object();
  for (const auto& [code, s] : codes_)
    codes[code] = {{"challenge", s.challenge},
                   {"redirect_uri", s.redirect_uri},
                   {"email", s.email},
                   {"nonce", s.nonce}};
  ojson links = ojson::array();
  for (const auto& l : links_)
    links.push_back({{"email", l.email}, {"token", l.token}, {"link", l.link}});
  return {{"client_id", client_id_},
          {"codes", codes},
          {"links", links},
          {"unused_links", unused_links_}};
}

Status AuthBook::load_json(const ojson& j) {
  std::map<std::string, AuthorizationSpec> codes;
  std::vector<MagicLinkSent> links;
  try {
    const std::string client_id = j.at("client_id").get<std::string>();
    for (const auto& [code, s] : j.at("codes").items())
      codes[code] = {s.at("challenge").get<std::string>(), s.at("redirect_uri").get<std::string>(),
                     s.at("email").get<std::string>(), s.at("nonce").get<std::string>()};
    for (const auto& l : j.at("links"))
      links.push_back({l.at("email").get<std::string>(), l.at("token").get<std::string>(),
                       l.at("link").get<std::string>()});
    auto unused = j.at("unused_links").get<std::map<std::string, std::string>>();
    std::lock_guard lock(mu_);
    client_id_ = client_id;
    codes_ = std::move(codes);
    links_ = std::move(links);
    unused_links_ = std::move(unused);
  } catch (const std::exception& e) {
    return err(std::string("auth: ") + e.what());
  }
  return ok_status();
}

Status ServiceCore::load_state(const ojson& j) {
  // The first format held the model alone, at the top.
  const bool whole = j.contains("state");
  if (Status s = state.load_json(whole ? j.at("state") : j); !s.ok()) return s;
  if (!whole) return ok_status();
  try {
    std::vector<std::string> on_free_plan;
    {
      std::lock_guard lock(owner.mu);
      if (Status s = load_owner(owner, j.at("owner"), on_free_plan); !s.ok()) return s;
    }
    {
      std::lock_guard lock(billing.mu);
      load_billing(billing, j.at("billing"));
    }
    {
      std::lock_guard lock(membership.mu);
      load_membership(membership, j.at("membership"));
    }
    if (Status s = auth.load_json(j.at("auth")); !s.ok()) return s;
    adopt_older_free_plans(state, billing, on_free_plan);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  return ok_status();
}

std::string ServiceCore::state_text() const {
  ojson j = {{"version", 2}, {"state", state.to_json()}};
  {
    std::lock_guard lock(owner.mu);
    j["owner"] = owner_json(owner);
  }
  {
    std::lock_guard lock(billing.mu);
    j["billing"] = billing_json(billing);
  }
  {
    std::lock_guard lock(membership.mu);
    j["membership"] = membership_json(membership);
  }
  j["auth"] = auth.to_json();
  return j.dump(1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

Status ServiceCore::enable_persistence(const std::string& path) {
  auto text = read_stored_file(path, kStateFileCap);
  if (!text) return err(path + ": " + text.error());
  if (*text) {
    ojson j = ojson::parse(**text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return err(path + ": not a JSON object");
    if (Status s = load_state(j); !s.ok()) return err(path + ": " + s.error());
  }
  std::lock_guard lock(save_mu_);
  state_path_ = path;
  // What the file holds, in this service's words: a change is what differs from it, and a
  // change the file cannot take goes back to it.
  saved_text_ = state_text();
  persisting_ = true;
  return ok_status();
}

Status ServiceCore::run_change(const std::function<void()>& change) {
  if (!persisting_) {
    change();
    return ok_status();
  }
  // One change at a time: undoing one must not take another, already answered, with it.
  std::lock_guard lock(change_mu_);
  holding_effects_ = true;
  try {
    change();
  } catch (...) {
    // A change that broke off half-way is not kept either.
    holding_effects_ = false;
    held_effects_.clear();
    undo_unsaved();
    throw;
  }
  holding_effects_ = false;
  std::vector<std::function<void()>> effects = std::move(held_effects_);
  held_effects_.clear();
  if (Status s = save(); !s.ok()) {
    undo_unsaved();
    // The failed save may have put the change into the file before it failed (the folder's
    // flush comes after the rename): the file goes back to what the clients were told.
    (void)save();
    return s;
  }
  for (const auto& effect : effects) effect();
  return ok_status();
}

void ServiceCore::when_saved(std::function<void()> effect) {
  if (!holding_effects_) {
    effect();
    return;
  }
  held_effects_.push_back(std::move(effect));
}

void ServiceCore::undo_unsaved() {
  std::string text;
  {
    std::lock_guard lock(save_mu_);
    text = saved_text_;
  }
  ojson j = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  const Status s = j.is_discarded() ? err("not a JSON object") : load_state(j);
  if (!s.ok())
    std::fprintf(stderr, "devservice: cannot undo an unsaved change: %s\n", s.error().c_str());
}

Status ServiceCore::save() const {
  std::lock_guard save_lock(save_mu_);
  // Taken under save_mu_, so a later save never writes an older picture than an earlier one.
  std::string text = state_text();
  const bool changed = text != saved_text_;
  if (!changed && !file_in_doubt_) return ok_status();  // most requests change nothing
  // Tokens and sessions are in it: owner-only, like the keys beside it. It is the only copy.
  const Status s = replace_file(state_path_, text, Durability::kDurable, 0600);
  if (!s.ok()) {
    std::fprintf(stderr, "devservice: %s\n", s.error().c_str());
    // The file holds either text now; the next save writes it again, and only a change that
    // changed something is refused for it.
    file_in_doubt_ = true;
    return changed ? s : ok_status();
  }
  saved_text_ = std::move(text);
  file_in_doubt_ = false;
  return ok_status();
}

}  // namespace vyr::devservice
