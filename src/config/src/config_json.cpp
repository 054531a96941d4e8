// Reading and writing config.json. The reader is all-or-nothing: a file that breaks any rule is
// ignored as a whole, so a half-understood file can never overwrite good settings piecemeal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "vyr/config/config.h"

#include "text_compat.h"

namespace vyr {

using config_detail::is_valid_utf8;
using config_detail::trim_white_space;
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kConfigKeys[] = {
    "env",          "endpoint_set", "http_base",       "ws_base",         "topic_id",
    "token",        "session",      "device",          "subscriptions",   "group_by_run",
    "dnd",          "preview_on_lock", "keep_unfollowed", "diagnostics", "pending_follows",
    "pending_prefs"};
constexpr size_t kSubscriptionsIndex = 8;
constexpr const char* kSubscriptionKeys[] = {"topic_id", "local_alias", "muted",  "hidden",
                                             "loudness", "digest",      "token"};

bool declared(const char* const* keys, size_t n, const std::string& key) {
  for (size_t i = 0; i < n; ++i) {
    if (key == keys[i]) return true;
  }
  return false;
}

// Finds duplicates of declared keys while nlohmann parses (its DOM silently keeps the last).
class DuplicateWatch {
 public:
  enum class Kind { kConfig, kConfigArray, kSubsArray, kSubscription, kOther };

  bool duplicate = false;

  bool on_event(int /*depth*/, Json::parse_event_t event, Json& /*parsed*/) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames_.push_back({child_kind(/*is_object=*/true), {}, "", 0});
        break;
      case Json::parse_event_t::array_start:
        frames_.push_back({child_kind(/*is_object=*/false), {}, "", 0});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames_.pop_back();
        count_child();
        break;
      case Json::parse_event_t::key:
        break;
      case Json::parse_event_t::value:
        count_child();
        break;
    }
    return true;
  }

  // nlohmann hands the key text through the `parsed` argument of the key event.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && !frames_.empty()) {
      Frame& f = frames_.back();
      std::string key = parsed.get<std::string>();
      bool watched = (f.kind == Kind::kConfig && declared(kConfigKeys, std::size(kConfigKeys), key)) ||
                     (f.kind == Kind::kSubscription &&
                      declared(kSubscriptionKeys, std::size(kSubscriptionKeys), key));
      if (watched && !f.keys.insert(key).second) duplicate = true;
      f.last_key = key;
      return true;
    }
    return on_event(depth, event, parsed);
  }

 private:
  struct Frame {
    Kind kind;
    std::set<std::string> keys;
    std::string last_key;
    size_t children;
  };

  Kind child_kind(bool is_object) const {
    if (frames_.empty()) return is_object ? Kind::kConfig : Kind::kConfigArray;
    const Frame& p = frames_.back();
    if (!is_object && p.kind == Kind::kConfig && p.last_key == "subscriptions") {
      return Kind::kSubsArray;
    }
    if (!is_object && p.kind == Kind::kConfigArray && p.children == kSubscriptionsIndex) {
      return Kind::kSubsArray;
    }
    if (is_object && p.kind == Kind::kSubsArray) return Kind::kSubscription;
    return Kind::kOther;
  }

  void count_child() {
    if (!frames_.empty()) ++frames_.back().children;
  }

  std::vector<Frame> frames_;
};

// Field readers: false when the value has the wrong type.
bool read_text(const Json& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}
bool read_bool(const Json& v, bool* out) {
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}
bool read_opt_text(const Json& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}
bool read_opt_bool(const Json& v, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}
bool read_text_list(const Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const Json& e : v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}
bool read_loudness(const Json& v, uint8_t* out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > 255) return false;
    *out = static_cast<uint8_t>(n);
    return true;
  }
  return false;  // negative, fractional or not a number
}

// Calls `field(index, value)` for each declared field present in an object or positional array.
// Returns false on a shape error (too many positional values, a field reader's refusal).
bool visit_fields(const Json& v, const char* const* keys, size_t n,
                  const std::function<bool(size_t, const Json&)>& field, bool* has_first) {
  *has_first = false;
  if (v.is_object()) {
    for (size_t i = 0; i < n; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) continue;
      if (i == 0) *has_first = true;
      if (!field(i, *it)) return false;
    }
    return true;
  }
  if (v.is_array()) {
    if (v.size() > n) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i == 0) *has_first = true;
      if (!field(i, v[i])) return false;
    }
    return true;
  }
  return false;
}

bool read_subscription(const Json& v, Subscription* s) {
  bool has_topic;
  bool ok = visit_fields(
      v, kSubscriptionKeys, std::size(kSubscriptionKeys),
      [s](size_t i, const Json& f) {
        switch (i) {
          case 0: return read_text(f, &s->topic_id);
          case 1: return read_text(f, &s->local_alias);
          case 2: return read_bool(f, &s->muted);
          case 3: return read_bool(f, &s->hidden);
          case 4: return read_loudness(f, &s->loudness);
          case 5: return read_text(f, &s->digest);
          default: return read_opt_text(f, &s->token);
        }
      },
      &has_topic);
  return ok && has_topic;
}

bool read_subscriptions(const Json& v, std::vector<Subscription>* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const Json& e : v) {
    Subscription s;
    if (!read_subscription(e, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

Result<Config> parse_config_json(std::string_view text, const Endpoints& endpoints) {
  if (!is_valid_utf8(text)) return err("config.json is not valid UTF-8");
  DuplicateWatch watch;
  Json root = Json::parse(text, std::ref(watch), /*allow_exceptions=*/false);
  if (root.is_discarded()) return err("config.json is not valid JSON");
  if (watch.duplicate) return err("config.json repeats a key");

  // Values for keys missing from a usable file (note endpoint_set false: older clients).
  Config c = default_config(endpoints);
  c.endpoint_set = false;
  bool unused;
  bool ok = visit_fields(
      root, kConfigKeys, std::size(kConfigKeys),
      [&c](size_t i, const Json& f) {
        switch (i) {
          case 0: return read_text(f, &c.env);
          case 1: return read_bool(f, &c.endpoint_set);
          case 2: return read_text(f, &c.http_base);
          case 3: return read_text(f, &c.ws_base);
          case 4: return read_text(f, &c.topic_id);
          case 5: return read_opt_text(f, &c.token);
          case 6: return read_opt_text(f, &c.session);
          case 7: return read_opt_text(f, &c.device);
          case 8: return read_subscriptions(f, &c.subscriptions);
          case 9: return read_bool(f, &c.group_by_run);
          case 10: return read_bool(f, &c.dnd);
          case 11: return read_bool(f, &c.preview_on_lock);
          case 12: return read_bool(f, &c.keep_unfollowed);
          case 13: return read_opt_bool(f, &c.diagnostics);
          case 14: return read_text_list(f, &c.pending_follows);
          default: return read_text_list(f, &c.pending_prefs);
        }
      },
      &unused);
  if (!ok) return err("config.json has a field of the wrong type");
  return c;
}

std::string config_json_text(const Config& c) {
  OrderedJson j = OrderedJson::object();
  j["env"] = c.env;
  j["endpoint_set"] = c.endpoint_set;
  j["http_base"] = c.http_base;
  j["ws_base"] = c.ws_base;
  j["topic_id"] = c.topic_id;
  if (c.token) j["token"] = *c.token;
  if (c.session) j["session"] = *c.session;
  if (c.device) j["device"] = *c.device;
  OrderedJson subs = OrderedJson::array();
  for (const Subscription& s : c.subscriptions) {
    OrderedJson o = OrderedJson::object();
    o["topic_id"] = s.topic_id;
    o["local_alias"] = s.local_alias;
    o["muted"] = s.muted;
    o["hidden"] = s.hidden;
    o["loudness"] = s.loudness;
    o["digest"] = s.digest;
    if (s.token) o["token"] = *s.token;
    subs.push_back(std::move(o));
  }
  j["subscriptions"] = std::move(subs);
  j["group_by_run"] = c.group_by_run;
  j["dnd"] = c.dnd;
  j["preview_on_lock"] = c.preview_on_lock;
  j["keep_unfollowed"] = c.keep_unfollowed;
  if (c.diagnostics) j["diagnostics"] = *c.diagnostics;
  j["pending_follows"] = c.pending_follows;
  j["pending_prefs"] = c.pending_prefs;
  // Texts from the environment may hold bytes that are not UTF-8; they must not stop a save.
  return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

Status write_config(const std::filesystem::path& path, const Config& config) {
  if (path.has_parent_path()) VYR_TRY_STATUS(create_private_dir(path.parent_path()));
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  std::string text = config_json_text(config);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno_text(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return err(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(errno_text(errno));
  return ok_status();
}

}  // namespace vyr
