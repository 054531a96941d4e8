// The account resources of the state model: device keys and their merge into an account, the
// device's and the account's follow lists (at most 50 on an account), the signed-in account, the
// topics it owns, listen grants by secret key, the profile and the account-wide settings.
#include "codec.h"
#include "state.h"

namespace vyr::devservice {

namespace {

// Caps the follow list of an account; a device's list has no cap of its own, so the cap is applied
// again when a device is merged in.
constexpr std::size_t kAccountFollowLimit = 50;

// Every answer of these resources goes through dump_json, so the same compact text and UTF-8
// handling apply to all of them.
JsonAnswer answer(int status, const ojson& body) { return {status, dump_json(body)}; }
JsonAnswer refusal(int status, const std::string& text) {
  return answer(status, ojson{{"error", text}});
}

// The body as a JSON object, or the 400 answer that says why not.
std::optional<JsonAnswer> read_object(const std::string& body, ojson& out) {
  // An empty body counts as "{}". Parsing with exceptions turned off yields a discarded value on a
  // syntax error instead of throwing, so a malformed body ends as a 400 answer.
  out = ojson::parse(body.empty() ? "{}" : body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return refusal(400, "body is not valid JSON");
  if (!out.is_object()) return refusal(400, "body must be a JSON object");
  return std::nullopt;
}

// {"subscriptions":[{...}, ...]}: the list, each entry an object; else a 400 answer.
std::optional<JsonAnswer> read_follows(const std::string& body, ojson& list) {
  // Entries are checked only for being objects with a string topic_id; any other fields in them
  // are kept exactly as sent. Duplicate topic ids are not merged here.
  ojson j;
  if (auto bad = read_object(body, j)) return bad;
  auto it = j.find("subscriptions");
  if (it == j.end() || !it->is_array()) return refusal(400, "subscriptions must be an array");
  for (const auto& f : *it) {
    if (!f.is_object()) return refusal(400, "each subscription must be an object");
    auto id = f.find("topic_id");
    if (id == f.end() || !id->is_string())
      return refusal(400, "each subscription needs a topic_id");
  }
  // The list is written out only after every entry has passed, so a bad entry leaves the caller's
  // list untouched.
  list = *it;
  return std::nullopt;
}

// Two entries are the same follow when their topic_id values compare equal as JSON.
bool has_topic(const ojson& list, const ojson& id) {
  for (const auto& f : list)
    if (f.at("topic_id") == id) return true;
  return false;
}

// Missing keys get their defaults: with stored settings {"dnd":true} the view is group_by_run
// false, dnd true, default_loudness 3.
ojson settings_view(const ojson& s) {
  return {{"group_by_run", s.value("group_by_run", false)},
          {"dnd", s.value("dnd", false)},
          {"default_loudness", s.value("default_loudness", 3)}};
}

}  // namespace

// Unknown and revoked tokens both give nullptr. The pointer points into sessions_ and is only
// valid while mu_ is still held.
const std::string* State::session_account_locked(const std::string& session) const {
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.revoked) return nullptr;
  return &it->second.account_id;
}

// operator[] creates an empty entry for an account that has none yet. Because of that, the const
// readers use find on account_data_ instead of this.
State::AccountData& State::account_data_locked(const std::string& account_id) {
  return account_data_[account_id];
}

JsonAnswer State::mint_device() {
  std::lock_guard lock(mu_);
  Device d;
  // The device id is only a label that is returned. The key made on the next line is what finds
  // the device later, and this answer is the only place it is handed out.
  d.id = "dev_" + random_hex(12);
  const std::string key = "vyr_dk_" + random_hex(16);
  devices_[key] = d;
  return answer(200, ojson{{"device_id", d.id}, {"device_key", key}});
}

JsonAnswer State::merge_device(const std::string& session, const std::string& body) {
  std::lock_guard lock(mu_);
  // The session is checked before the body is read, so a bad token gets 401 even when the body is
  // also invalid.
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  ojson j;
  if (auto bad = read_object(body, j)) return *bad;
  auto key = j.find("device_key");
  if (key == j.end() || !key->is_string()) return refusal(400, "device_key must be a string");
  auto it = devices_.find(key->get<std::string>());
  if (it == devices_.end()) return refusal(404, "unknown_device");
  Device& d = it->second;
  // A device can be merged only once; after that, both this call and put_device_follows refuse it
  // with 409.
  if (!d.merged_into.empty()) return refusal(409, "device_merged");
  AccountData& a = account_data_locked(*account);
  // Device follows are added in their own order, skipping topics the account already follows and
  // dropping any once the account has 50. For example, with 49 follows and three new device
  // topics, only the first of the three is added.
  for (const auto& f : d.follows)
    if (!has_topic(a.follows, f.at("topic_id")) && a.follows.size() < kAccountFollowLimit)
      a.follows.push_back(f);
  // The device keeps its own follow list after the merge, and admin_device_follows can still read
  // it.
  d.merged_into = *account;
  return answer(200,
                ojson{{"subscriptions", a.follows}, {"device_id", d.id}, {"account_id", *account}});
}

JsonAnswer State::put_device_follows(const std::string& device_key, const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_key);
  // Here the presented bearer is a device key, not a session token, so an unknown key counts as
  // unauthorized.
  if (it == devices_.end()) return refusal(401, "unauthorized");
  if (!it->second.merged_into.empty()) return refusal(409, "device_merged");
  ojson list;
  if (auto bad = read_follows(body, list)) return *bad;
  it->second.follows = list;
  return answer(200, ojson{{"subscriptions", list}});
}

JsonAnswer State::account_follows(const std::string& session) const {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  auto it = account_data_.find(*account);
  // An account with no stored data reads as an empty list, and nothing is inserted on the read.
  return answer(200, ojson{{"subscriptions",
                            it == account_data_.end() ? ojson::array() : it->second.follows}});
}

JsonAnswer State::put_account_follows(const std::string& session, const std::string& body) {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  ojson list;
  if (auto bad = read_follows(body, list)) return *bad;
  // The limit applies to the whole new list: 51 entries are refused with 409 and the stored list
  // stays as it was.
  if (list.size() > kAccountFollowLimit) return refusal(409, "follow_limit");
  account_data_locked(*account).follows = list;
  return answer(200, ojson{{"subscriptions", list}});
}

JsonAnswer State::me(const std::string& session) const {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  auto it = accounts_.find(*account);
  // An account missing from accounts_ gets an empty e-mail rather than an error.
  return answer(
      200, ojson{{"account_id", *account}, {"email", it == accounts_.end() ? "" : it->second}});
}

JsonAnswer State::owned_topics(const std::string& session) const {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  ojson topics = ojson::array();
  // topics_ is an ordered map, so the owned topics come out sorted by topic id. All fields after
  // label are fixed values.
  for (const auto& [id, t] : topics_) {
    if (t.owner != *account) continue;
    topics.push_back({{"topic_id", id},
                      {"alias", t.alias},
                      {"label", t.label},
                      {"visibility", t.is_private ? "private" : "public"},
                      {"plan", "free"},
                      {"frozen", false},
                      {"publish_frozen", false},
                      {"crypto_mode", ""},
                      {"downgraded", false},
                      {"epoch", nullptr},
                      {"publish_key", nullptr}});
  }
  return answer(200, ojson{{"topics", topics}});
}

JsonAnswer State::account_grant(const std::string& session, const std::string& topic_id,
                                const std::string& body) {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  ojson j;
  if (auto bad = read_object(body, j)) return *bad;
  auto key = j.find("listen_key");
  // listen_key must match one of the topic's tokens exactly. An unknown topic gives 404 before the
  // key is compared.
  if (key == j.end() || !key->is_string()) return refusal(400, "listen_key must be a string");
  Topic* t = find_topic(topic_id);
  if (!t) return refusal(404, "not_found");
  bool known = false;
  for (const auto& tok : t->tokens) known = known || tok == key->get<std::string>();
  if (!known) return refusal(403, "forbidden");
  // members is a set, so granting the same account twice changes nothing.
  t->members.insert(*account);
  return answer(200, ojson{{"granted", true}});
}

JsonAnswer State::profile(const std::string& session) const {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  auto email = accounts_.find(*account);
  auto data = account_data_.find(*account);
  const bool has = data != account_data_.end();
  return answer(200, ojson{{"account_id", *account},
                           {"primary_email", email == accounts_.end() ? "" : email->second},
                           {"display_name", has ? data->second.display_name : ""},
                           {"avatar_url", has ? data->second.avatar_url : ""}});
}

JsonAnswer State::put_profile(const std::string& session, const std::string& body) {
  std::string account;
  {
    std::lock_guard lock(mu_);
    const std::string* a = session_account_locked(session);
    if (!a) return refusal(401, "unauthorized");
    account = *a;
  }
  if (Status s = admin_set_profile(account, body.empty() ? "{}" : body); !s.ok())
    return refusal(400, s.error());
  // The answer is a fresh read of the profile, so fields the body left out show their current
  // values.
  return profile(session);
}

JsonAnswer State::settings(const std::string& session) const {
  std::lock_guard lock(mu_);
  const std::string* account = session_account_locked(session);
  if (!account) return refusal(401, "unauthorized");
  auto data = account_data_.find(*account);
  return answer(
      200, settings_view(data == account_data_.end() ? ojson::object() : data->second.settings));
}

JsonAnswer State::put_settings(const std::string& session, const std::string& body) {
  std::string account;
  {
    std::lock_guard lock(mu_);
    const std::string* a = session_account_locked(session);
    if (!a) return refusal(401, "unauthorized");
    account = *a;
  }
  // Only the keys present in the body change; every other stored setting stays as it was.
  if (Status s = admin_set_settings(account, body.empty() ? "{}" : body); !s.ok())
    return refusal(400, s.error());
  return settings(session);
}

Result<std::string> State::admin_account_follows(const std::string& account_id) const {
  std::lock_guard lock(mu_);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  auto it = account_data_.find(account_id);
  return dump_json(it == account_data_.end() ? ojson::array() : it->second.follows);
}

Status State::admin_set_account_follows(const std::string& account_id,
                                        const std::string& follows_json) {
  std::lock_guard lock(mu_);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  // Unlike put_account_follows, this path stores the array without checking its entries or the
  // 50-entry limit.
  ojson list = ojson::parse(follows_json, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return err("follows must be a JSON array");
  account_data_locked(account_id).follows = list;  // as given: tests send faulty lists on purpose
  return ok_status();
}

Result<std::string> State::admin_device_follows(const std::string& device_key) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device_key);
  if (it == devices_.end()) return err("unknown device");
  return dump_json(it->second.follows);
}

Status State::admin_set_profile(const std::string& account_id, const std::string& profile_json) {
  std::lock_guard lock(mu_);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  ojson j = ojson::parse(profile_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("profile must be a JSON object");
  AccountData& a = account_data_locked(account_id);
  // Each key is optional; a key that is missing keeps its current value, and a key present with a
  // non-string value is an error.
  for (const char* key : {"display_name", "avatar_url"}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return err(std::string(key) + " must be a string");
    (std::string(key) == "display_name" ? a.display_name : a.avatar_url) = it->get<std::string>();
  }
  return ok_status();
}

Status State::admin_set_settings(const std::string& account_id, const std::string& settings_json) {
  std::lock_guard lock(mu_);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  ojson j = ojson::parse(settings_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("settings must be a JSON object");
  ojson& s = account_data_locked(account_id).settings;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "default_loudness") {
      // Only unsigned JSON integers pass this check: 255 is accepted, while -1, 256 and 3.0 are
      // refused.
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 255)
        return err("default_loudness must be an integer from 0 to 255");
    } else if (it.key() == "group_by_run" || it.key() == "dnd") {
      if (!it->is_boolean()) return err(it.key() + " must be a boolean");
    } else {
      // Unknown keys are skipped silently and are never stored.
      continue;
    }
    s[it.key()] = *it;
  }
  return ok_status();
}

}  // namespace vyr::devservice
