/*
 * Keeps the service's model behind the single mutex mu_: accounts by id with their email, session
 * tokens, topics with their tokens, members, commit log and key packages, and every published
 * message in arrival order with an index from message id to its position, plus devices and
 * per-account data that only the state file reads and writes here. Public methods lock mu_ and
 * then use find_topic and access, which take no lock themselves and so must only run with mu_
 * held. Publishing builds a JSON envelope per message, and the reply methods check credentials
 * through access before returning messages, bodies or commits. to_json and load_json turn the
 * whole model into one JSON object and back for the state file.
 */
#include "state.h"

#include "codec.h"

namespace vyr::devservice {

namespace {

const char* shape_name(ListShape s) { return s == ListShape::kArray ? "array" : "object"; }

// The body_type a publisher would give for a content type; null for anything else.
ojson body_type_for(const std::string& content_type) {
  // Parameters after ";" are dropped before comparing, so "text/plain; charset=utf-8" gives
  // "text". The comparison is exact and case-sensitive, so "Text/Plain" gives null.
  const std::string base = content_type.substr(0, content_type.find(';'));
  if (base == "text/markdown") return "markdown";
  if (base == "application/json") return "json";
  if (base == "text/plain") return "text";
  return nullptr;
}

// Returns the parsed value only when the text is a JSON object. A syntax error and a non-object
// such as [] get distinct messages prefixed with what, e.g. "fields: must be a JSON object".
Result<ojson> parse_object(const std::string& text, const std::string& what) {
  ojson value = ojson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return err(what + ": not valid JSON");
  if (!value.is_object()) return err(what + ": must be a JSON object");
  return value;
}

}  // namespace

std::string dump_json(const ojson& value) {
  // Compact output; invalid UTF-8 in strings is replaced rather than throwing, so an envelope
  // holding bad bytes still serializes.
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Takes no lock; every caller in this file holds mu_ already.
State::Topic* State::find_topic(const std::string& id) {
  auto it = topics_.find(id);
  return it == topics_.end() ? nullptr : &it->second;
}

const State::Topic* State::find_topic(const std::string& id) const {
  auto it = topics_.find(id);
  return it == topics_.end() ? nullptr : &it->second;
}

Result<std::string> State::create_account(const std::string& email) {
  std::lock_guard lock(mu_);
  // Nothing here looks for an account with the same email; account_for_email is the path that
  // reuses one.
  std::string id = "acc_" + random_hex(12);
  accounts_[id] = email;
  return id;
}

Result<std::string> State::create_session(const std::string& account_id) {
  std::lock_guard lock(mu_);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  std::string token = "vyr_sess_" + random_hex(24);
  // New sessions start unrevoked, and revoke_session only flips the flag, so a revoked token stays
  // in the table and is written to the state file with its flag.
  sessions_[token] = Session{account_id, false};
  return token;
}

Status State::revoke_session(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return err("unknown session");
  it->second.revoked = true;
  return ok_status();
}

// Scans the accounts linearly for the email and creates one only when none matches. The lock is
// released before create_account, which takes mu_ itself.
Result<std::string> State::account_for_email(const std::string& email) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : accounts_)
      if (e == email) return id;
  }
  return create_account(email);
}

std::optional<std::pair<std::string, std::string>> State::session_account(
    const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.revoked) return std::nullopt;
  auto acc = accounts_.find(it->second.account_id);
  // A session whose account is gone yields nullopt just like a revoked one; the pair returned is
  // the account id and its email.
  if (acc == accounts_.end()) return std::nullopt;
  return std::make_pair(acc->first, acc->second);
}

Result<TopicInfo> State::create_topic(const TopicSpec& spec) {
  std::lock_guard lock(mu_);
  Topic t;
  // An empty spec.id gets a random "t_" id, and a given id that already exists is refused before
  // anything changes. The owner may be empty, meaning no owner account, while a non-empty owner
  // must exist.
  t.id = spec.id.empty() ? "t_" + random_hex(12) : spec.id;
  if (topics_.count(t.id)) return err("topic " + t.id + " already exists");
  if (!spec.owner_account.empty() && !accounts_.count(spec.owner_account))
    return err("unknown account " + spec.owner_account);
  t.alias = spec.alias;
  t.label = spec.label;
  t.is_private = spec.is_private;
  t.owner = spec.owner_account;
  t.shape = spec.list_shape;
  std::string token = spec.token;
  // Only a private topic gets a generated token when none is given. A public topic with an empty
  // spec.token keeps an empty token list, and the returned TopicInfo then carries an empty token.
  if (token.empty() && spec.is_private) token = "vyr_sk_" + random_hex(16);
  if (!token.empty()) t.tokens.push_back(token);
  TopicInfo info{t.id, token};
  topics_.emplace(t.id, std::move(t));
  return info;
}

Status State::set_list_shape(const std::string& topic_id, ListShape shape) {
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  t->shape = shape;
  return ok_status();
}

Status State::grant_topic(const std::string& topic_id, const std::string& account_id) {
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  if (!accounts_.count(account_id)) return err("unknown account " + account_id);
  t->members.insert(account_id);
  return ok_status();
}

Status State::add_topic_token(const std::string& topic_id, const std::string& token) {
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  if (token.empty()) return err("empty token");
  // Duplicate tokens are not rejected; access matches a credential by comparing it against every
  // entry.
  t->tokens.push_back(token);
  return ok_status();
}

Result<Published> State::publish(const PublishSpec& spec) {
  // The fields are parsed before mu_ is taken, so bad JSON is refused without holding the lock; an
  // empty string counts as {}.
  auto fields = parse_object(spec.fields_json.empty() ? "{}" : spec.fields_json, "fields");
  if (!fields) return std::move(fields).take_error();

  std::lock_guard lock(mu_);
  const Topic* t = find_topic(spec.topic_id);
  if (!t) return err("unknown topic " + spec.topic_id);

  // The 18 named keys always come first, in the record's order; absent ones are null.
  ojson env = ojson::object();
  env["id"] = "m_" + random_hex(12);
  env["topic_id"] = t->id;
  env["topic_alias"] = t->alias.empty() ? ojson(nullptr) : ojson(t->alias);
  env["topic_label"] = t->label.empty() ? ojson(nullptr) : ojson(t->label);
  env["ts"] = now_iso8601();
  env["title"] = spec.title;
  env["body_bytes"] = static_cast<std::uint64_t>(spec.body.size());
  env["sha256"] = sha256_hex(spec.body);
  env["tags"] = nullptr;
  env["schema"] = nullptr;
  env["body_type"] = spec.send_content_type ? body_type_for(spec.content_type) : ojson(nullptr);
  env["preview"] = nullptr;
  env["path"] = nullptr;
  env["run_id"] = nullptr;
  env["return_url"] = nullptr;
  env["delivered"] = nullptr;
  env["opens"] = nullptr;
  env["unique_opens"] = nullptr;
  // Caller fields are written after the named keys, so they overwrite any of them (an "id" field
  // replaces the generated id). spec.omit then removes keys whatever their source.
  for (auto& [key, value] : fields->items()) env[key] = value;
  for (const auto& key : spec.omit) env.erase(key);

  Message m;
  // The message key is the final envelope id only if that id is a string. With an omitted or
  // non-string id the key is empty, so the message is not indexed and body_reply cannot find it,
  // though it still lists under its topic.
  m.key = env.contains("id") && env["id"].is_string() ? env["id"].get<std::string>() : "";
  m.topic_id = t->id;
  m.body = spec.body;
  if (spec.send_content_type) m.content_type = spec.content_type;
  m.envelope = std::move(env);

  Published out;
  out.id = m.key;
  out.envelope_json = dump_json(m.envelope);
  // The index holds positions in messages_, which is only appended to, so the positions stay
  // valid; a repeated id points at the newest message.
  if (!m.key.empty()) message_index_[m.key] = messages_.size();
  messages_.push_back(std::move(m));
  return out;
}

Result<std::uint64_t> State::append_commit_entry(const std::string& topic_id,
                                                 const std::string& entry_json) {
  auto entry = parse_object(entry_json, "entry");
  if (!entry) return std::move(entry).take_error();
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  // seq counts the topic's entries: with 2 entries stored, the new one gets 3. An entry that
  // already has "seq" keeps its own value, while the returned number is still the count-based one.
  const std::uint64_t seq = t->commits.size() + 1;
  if (!entry->contains("seq")) {
    // A new object is built with seq first and the entry's keys copied after it, so seq leads the
    // stored entry where the object keeps insertion order.
    ojson with_seq = {{"seq", seq}};
    for (auto& [k, v] : entry->items()) with_seq[k] = v;
    *entry = std::move(with_seq);
  }
  t->commits.push_back(std::move(*entry));
  return seq;
}

Status State::add_key_package(const std::string& topic_id, const std::string& key_package_b64) {
  std::lock_guard lock(mu_);
  Topic* t = find_topic(topic_id);
  if (!t) return err("unknown topic " + topic_id);
  t->key_packages.push_back(key_package_b64);
  return ok_status();
}

bool State::topic_exists(const std::string& topic_id) const {
  std::lock_guard lock(mu_);
  return find_topic(topic_id) != nullptr;
}

// Public topics need only their id; a private one needs one of its tokens or a live session of
// its owner or a member. A presented session that is unknown or revoked is refused everywhere,
// so a signed-out client learns at once. A live session without access is 403.
Outcome State::access(const Topic& topic, const std::vector<std::string>& credentials) const {
  bool granted = false, bad_session = false, known_but_not_member = false;
  for (const auto& c : credentials) {
    if (c.empty()) continue;
    // Anything starting with "vyr_sess_" is treated only as a session and is never compared
    // against topic tokens; every other credential is compared against the topic's tokens.
    if (c.rfind("vyr_sess_", 0) == 0) {
      auto it = sessions_.find(c);
      if (it == sessions_.end() || it->second.revoked) {
        bad_session = true;
      } else if (!topic.is_private || topic.owner == it->second.account_id ||
                 topic.members.count(it->second.account_id)) {
        granted = true;
      } else {
        known_but_not_member = true;
      }
    } else {
      for (const auto& tok : topic.tokens)
        if (tok == c) granted = true;
    }
  }
  // A bad session outweighs everything else: credentials {revoked session, matching topic token}
  // give kUnauthorized, even on a public topic.
  if (bad_session) return Outcome::kUnauthorized;
  if (!topic.is_private || granted) return Outcome::kOk;
  // On a private topic with no grant, a live session of a non-member gives kForbidden, while no
  // credentials or only wrong tokens give kUnauthorized.
  return known_but_not_member ? Outcome::kForbidden : Outcome::kUnauthorized;
}

Outcome State::messages_reply(const std::string& topic_id,
                              const std::vector<std::string>& credentials,
                              std::string& json_out) const {
  std::lock_guard lock(mu_);
  const Topic* t = find_topic(topic_id);
  if (!t) return Outcome::kNotFound;
  if (Outcome o = access(*t, credentials); o != Outcome::kOk) return o;
  ojson list = ojson::array();
  // Walking backwards lists the topic's messages newest first; every message of every topic is
  // scanned.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
    if (it->topic_id == topic_id) list.push_back(it->envelope);
  // The list shape is set per topic: kArray sends the bare array, and kObject wraps it as
  // {"messages": [...]}.
  json_out = t->shape == ListShape::kArray ? dump_json(list) : dump_json(ojson{{"messages", list}});
  return Outcome::kOk;
}

Outcome State::body_reply(const std::string& message_id,
                          const std::vector<std::string>& credentials, std::string& bytes_out,
                          std::optional<std::string>& content_type_out) const {
  std::lock_guard lock(mu_);
  auto it = message_index_.find(message_id);
  if (it == message_index_.end()) return Outcome::kNotFound;
  const Message& m = messages_[it->second];
  const Topic* t = find_topic(m.topic_id);
  // Access is checked against the topic named in the stored message; a message whose topic is
  // missing reads as not found.
  if (!t) return Outcome::kNotFound;
  if (Outcome o = access(*t, credentials); o != Outcome::kOk) return o;
  bytes_out = m.body;
  // Holds nullopt when the message was published without send_content_type.
  content_type_out = m.content_type;
  return Outcome::kOk;
}

Outcome State::commits_reply(const std::string& topic_id,
                             const std::vector<std::string>& credentials, std::uint64_t since,
                             std::string& json_out) const {
  std::lock_guard lock(mu_);
  const Topic* t = find_topic(topic_id);
  if (!t) return Outcome::kNotFound;
  if (Outcome o = access(*t, credentials); o != Outcome::kOk) return o;
  ojson list = ojson::array();
  for (const auto& entry : t->commits) {
    auto seq = entry.find("seq");
    // Entries at or below since are skipped only when their seq is an unsigned integer. With seqs
    // 1, 2, 3 and since 2, only entry 3 is returned; an entry without a numeric seq is always
    // returned.
    if (seq != entry.end() && seq->is_number_unsigned() && seq->get<std::uint64_t>() <= since)
      continue;
    list.push_back(entry);
  }
  json_out = dump_json(ojson{{"commits", list}});
  return Outcome::kOk;
}

Outcome State::gateway_access(const std::string& topic_id,
                              const std::vector<std::string>& credentials) const {
  std::lock_guard lock(mu_);
  const Topic* t = find_topic(topic_id);
  if (!t) return Outcome::kNotFound;
  // Runs the same existence and credential checks as the reply methods, without producing a body.
  return access(*t, credentials);
}

// --- the state file ---

ojson State::to_json() const {
  // Each table becomes an array of objects, and bodies go in base64 because they are raw bytes
  // that need not be valid UTF-8. Message keys and the index are not written, since load_json
  // rebuilds them from each envelope's id.
  std::lock_guard lock(mu_);
  ojson j = ojson::object();
  ojson accounts = ojson::array();
  for (const auto& [id, email] : accounts_) accounts.push_back({{"id", id}, {"email", email}});
  ojson sessions = ojson::array();
  for (const auto& [token, s] : sessions_)
    sessions.push_back({{"token", token}, {"account_id", s.account_id}, {"revoked", s.revoked}});
  ojson topics = ojson::array();
  for (const auto& [id, t] : topics_) {
    ojson members = ojson::array();
    for (const auto& m : t.members) members.push_back(m);
    topics.push_back({{"id", id},
                      {"alias", t.alias},
                      {"label", t.label},
                      {"private", t.is_private},
                      {"tokens", t.tokens},
                      {"owner", t.owner},
                      {"members", members},
                      {"list_shape", shape_name(t.shape)},
                      {"commits", t.commits},
                      {"key_packages", t.key_packages}});
  }
  ojson messages = ojson::array();
  for (const auto& m : messages_) {
    messages.push_back(
        {{"topic_id", m.topic_id},
         {"envelope", m.envelope},
         {"body_base64", base64_encode(m.body)},
         {"content_type", m.content_type ? ojson(*m.content_type) : ojson(nullptr)}});
  }
  ojson devices = ojson::array();
  for (const auto& [key, d] : devices_)
    devices.push_back(
        {{"key", key}, {"id", d.id}, {"merged_into", d.merged_into}, {"follows", d.follows}});
  ojson account_data = ojson::array();
  for (const auto& [id, a] : account_data_)
    account_data.push_back({{"account_id", id},
                            {"follows", a.follows},
                            {"display_name", a.display_name},
                            {"avatar_url", a.avatar_url},
                            {"settings", a.settings}});
  j["accounts"] = std::move(accounts);
  j["sessions"] = std::move(sessions);
  j["topics"] = std::move(topics);
  j["messages"] = std::move(messages);
  j["devices"] = std::move(devices);
  j["account_data"] = std::move(account_data);
  return j;
}

Status State::load_json(const ojson& j) {
  // Read whole into fresh tables first: what was there before stays until the file has read.
  std::map<std::string, std::string> accounts;
  std::map<std::string, Session> sessions;
  std::map<std::string, Topic> topics;
  std::vector<Message> messages;
  std::map<std::string, std::size_t> message_index;
  std::map<std::string, Device> devices;
  std::map<std::string, AccountData> account_data;
  try {
    for (const auto& a : j.at("accounts"))
      accounts[a.at("id").get<std::string>()] = a.at("email").get<std::string>();
    for (const auto& s : j.at("sessions"))
      sessions[s.at("token").get<std::string>()] =
          Session{s.at("account_id").get<std::string>(), s.at("revoked").get<bool>()};
    for (const auto& tj : j.at("topics")) {
      Topic t;
      t.id = tj.at("id").get<std::string>();
      t.alias = tj.at("alias").get<std::string>();
      t.label = tj.at("label").get<std::string>();
      t.is_private = tj.at("private").get<bool>();
      t.tokens = tj.at("tokens").get<std::vector<std::string>>();
      t.owner = tj.at("owner").get<std::string>();
      for (const auto& m : tj.at("members")) t.members.insert(m.get<std::string>());
      // Any list_shape other than "array" loads as kObject.
      t.shape = tj.at("list_shape").get<std::string>() == "array" ? ListShape::kArray
                                                                  : ListShape::kObject;
      for (const auto& c : tj.at("commits")) t.commits.push_back(c);
      t.key_packages = tj.at("key_packages").get<std::vector<std::string>>();
      topics[t.id] = std::move(t);
    }
    for (const auto& mj : j.at("messages")) {
      Message m;
      m.topic_id = mj.at("topic_id").get<std::string>();
      m.envelope = mj.at("envelope");
      auto body = base64_decode(mj.at("body_base64").get<std::string>());
      // A bad body ends the load before the lock is taken, leaving the current model as it was.
      if (!body) return err("bad body_base64");
      m.body = std::move(*body);
      if (!mj.at("content_type").is_null())
        m.content_type = mj.at("content_type").get<std::string>();
      const auto& id = m.envelope.contains("id") ? m.envelope["id"] : ojson();
      m.key = id.is_string() ? id.get<std::string>() : "";
      // The index is rebuilt from positions in the new vector, in the same way publish fills it.
      if (!m.key.empty()) message_index[m.key] = messages.size();
      messages.push_back(std::move(m));
    }
    // Files of the first format have neither devices nor account data.
    for (const auto& dj : j.value("devices", ojson::array())) {
      Device d;
      d.id = dj.at("id").get<std::string>();
      d.merged_into = dj.at("merged_into").get<std::string>();
      d.follows = dj.at("follows");
      devices[dj.at("key").get<std::string>()] = std::move(d);
    }
    for (const auto& aj : j.value("account_data", ojson::array())) {
      AccountData a;
      a.follows = aj.at("follows");
      a.display_name = aj.at("display_name").get<std::string>();
      a.avatar_url = aj.at("avatar_url").get<std::string>();
      a.settings = aj.at("settings");
      account_data[aj.at("account_id").get<std::string>()] = std::move(a);
    }
  } catch (const std::exception& e) {
    return err(e.what());
  }
  // The tables are swapped in only after every one has been read, all under one hold of mu_, so
  // readers see either the old model or the new one whole.
  std::lock_guard lock(mu_);
  accounts_ = std::move(accounts);
  sessions_ = std::move(sessions);
  topics_ = std::move(topics);
  messages_ = std::move(messages);
  message_index_ = std::move(message_index);
  devices_ = std::move(devices);
  account_data_ = std::move(account_data);
  return ok_status();
}

}  // namespace vyr::devservice
