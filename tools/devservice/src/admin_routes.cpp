// The admin API under /admin/: scene setting and fault injection for tests and the demo. Each
// route is a thin JSON wrapper around the same operation the C++ API calls.
#include "codec.h"
#include "core.h"

namespace vyr::devservice {

namespace {

// Reads the request body as a JSON object; an empty body counts as {}.
Result<ojson> body_object(const HttpRequest& req) {
  // An empty body stands for {}, so a call such as POST /admin/sessions/revoke sent without a body
  // still gets every field's default instead of a parse error.
  if (req.body.empty()) return ojson::object();
  // Parses without exceptions: invalid text comes back as a discarded value, which the next line
  // turns into a 400 error text.
  ojson j = ojson::parse(req.body, nullptr, false);
  if (j.is_discarded()) return err("body is not valid JSON");
  // Arrays, strings and numbers are refused here, so the field readers below can always call
  // find() on an object.
  if (!j.is_object()) return err("body must be a JSON object");
  return j;
}

// Typed optional field access: the default when missing, an error text for a wrong type.
template <class T>
Result<T> field(const ojson& j, const char* key, T fallback) {
  // A key set to null counts as missing: {"email":null} yields the fallback "", the same as
  // leaving "email" out.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  try {
    // get<T> throws when the JSON type cannot convert, e.g. {"count":"3"} read as int, and that
    // becomes the text "field count has the wrong type".
    return it->get<T>();
  } catch (const std::exception&) {
    return err(std::string("field ") + key + " has the wrong type");
  }
}

// Bytes given as "{key}" (text) or "{key}_base64".
Result<std::string> bytes_field(const ojson& j, const std::string& key) {
  // The "_base64" form is checked first and wins when both are given; an empty "_base64" string
  // falls through to the plain text key.
  auto b64 = field<std::string>(j, (key + "_base64").c_str(), "");
  // A wrongly typed "_base64" field stops here with its own error, without looking at the plain
  // key.
  if (!b64) return b64;
  if (!b64->empty()) {
    auto raw = base64_decode(*b64);
    // The error names the base64 key, e.g. "body_base64 is not base64".
    if (!raw) return err(key + "_base64 is not base64");
    return std::move(*raw);
  }
  return field<std::string>(j, key.c_str(), "");
}

// Every successful admin reply goes through here: status 200 with the JSON text from dump_json.
HttpResponse ok_reply(const ojson& j) { return json_reply(200, dump_json(j)); }

Result<ListShape> shape_of(const std::string& s) {
  // A missing or empty list_shape keeps the default object shape; only the exact lowercase words
  // "object" and "array" are taken.
  if (s.empty() || s == "object") return ListShape::kObject;
  if (s == "array") return ListShape::kArray;
  return err("list_shape must be \"object\" or \"array\"");
}

// Expands to two statements and is not wrapped in do/while, because var must stay in scope for the
// lines after it to read *var. Any failed Result, from parsing or from the state, becomes a 400
// carrying its error text.
#define ADMIN_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return error_reply(400, var.error())

// For calls that return only a Status, so no name is needed; do/while keeps s_ local and makes the
// macro one statement.
#define ADMIN_TRY_STATUS(expr)                         \
  do {                                                 \
    auto s_ = (expr);                                  \
    if (!s_.ok()) return error_reply(400, s_.error()); \
  } while (0)

}  // namespace

// Each helper below registers its own group of /admin/ routes on router_.
void ServiceCore::add_admin_routes() {
  add_admin_account_routes();
  add_admin_topic_routes();
  add_admin_message_routes();
  add_admin_group_routes();
  add_admin_fault_routes();
  add_admin_request_routes();
}

void ServiceCore::add_admin_account_routes() {
  router_.add("POST", "/admin/accounts", [this](const HttpRequest& req, const RouteArgs&) {
    ADMIN_TRY(j, body_object(req));
    ADMIN_TRY(email, field<std::string>(*j, "email", ""));
    // A missing email reaches create_account as ""; whatever error it returns is sent back as 400.
    ADMIN_TRY(id, state.create_account(*email));
    return ok_reply({{"account_id", *id}});
  });

  router_.add("POST", "/admin/sessions", [this](const HttpRequest& req, const RouteArgs&) {
    ADMIN_TRY(j, body_object(req));
    ADMIN_TRY(account, field<std::string>(*j, "account_id", ""));
    ADMIN_TRY(token, state.create_session(*account));
    return ok_reply({{"token", *token}});
  });

  router_.add("POST", "/admin/sessions/revoke", [this](const HttpRequest& req, const RouteArgs&) {
    ADMIN_TRY(j, body_object(req));
    ADMIN_TRY(token, field<std::string>(*j, "token", ""));
    // A refused revocation becomes 400; success answers an empty object.
    ADMIN_TRY_STATUS(state.revoke_session(*token));
    return ok_reply(ojson::object());
  });

  // An account's follows (a JSON array body), profile and settings (JSON object bodies), and
  // what a device key pushed.
  router_.add("GET", "/admin/accounts/{}/subscriptions",
              [this](const HttpRequest&, const RouteArgs& a) {
                // The follow list is already JSON text and goes out unparsed, so a faulty list a
                // test stored comes back exactly as stored.
                ADMIN_TRY(list, state.admin_account_follows(a.params[0]));
                return json_reply(200, *list);
              });
  router_.add("PUT", "/admin/accounts/{}/subscriptions",
              [this](const HttpRequest& req, const RouteArgs& a) {
                // The raw body goes to the state without body_object, so an array body is accepted
                // here; whether it is valid is left to admin_set_account_follows.
                ADMIN_TRY_STATUS(state.admin_set_account_follows(a.params[0], req.body));
                return ok_reply(ojson::object());
              });
  router_.add(
      "PUT", "/admin/accounts/{}/profile", [this](const HttpRequest& req, const RouteArgs& a) {
        // An empty body is passed on as "{}", so a PUT without a body reaches the state as an
        // empty object; the subscriptions route above makes no such substitution.
        ADMIN_TRY_STATUS(state.admin_set_profile(a.params[0], req.body.empty() ? "{}" : req.body));
        return ok_reply(ojson::object());
      });
  router_.add(
      "PUT", "/admin/accounts/{}/settings", [this](const HttpRequest& req, const RouteArgs& a) {
        ADMIN_TRY_STATUS(state.admin_set_settings(a.params[0], req.body.empty() ? "{}" : req.body));
        return ok_reply(ojson::object());
      });
  router_.add("GET", "/admin/devices/{}/subscriptions",
              [this](const HttpRequest&, const RouteArgs& a) {
                ADMIN_TRY(list, state.admin_device_follows(a.params[0]));
                return json_reply(200, *list);
              });
}

void ServiceCore::add_admin_topic_routes() {
  router_.add("POST", "/admin/topics", [this](const HttpRequest& req, const RouteArgs&) {
    ADMIN_TRY(j, body_object(req));
    TopicSpec spec;
    // Every field is read and checked before any is used, so the first bad one answers 400 and no
    // topic is created.
    ADMIN_TRY(id, field<std::string>(*j, "id", ""));
    ADMIN_TRY(alias, field<std::string>(*j, "alias", ""));
    ADMIN_TRY(label, field<std::string>(*j, "label", ""));
    ADMIN_TRY(priv, field<bool>(*j, "private", false));
    ADMIN_TRY(token, field<std::string>(*j, "token", ""));
    ADMIN_TRY(owner, field<std::string>(*j, "owner_account", ""));
    ADMIN_TRY(shape_text, field<std::string>(*j, "list_shape", ""));
    ADMIN_TRY(shape, shape_of(*shape_text));
    spec.id = *id;
    spec.alias = *alias;
    spec.label = *label;
    spec.is_private = *priv;
    spec.token = *token;
    spec.owner_account = *owner;
    spec.list_shape = *shape;
    // Goes through ServiceCore's create_topic rather than straight to state, unlike the grant and
    // token routes below.
    ADMIN_TRY(info, create_topic(spec));
    // The token is empty for a public topic created without one.
    return ok_reply({{"topic_id", info->id}, {"token", info->token}});
  });

  router_.add("POST", "/admin/topics/{}/list-shape",
              [this](const HttpRequest& req, const RouteArgs& a) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(text, field<std::string>(*j, "list_shape", ""));
                ADMIN_TRY(shape, shape_of(*text));
                ADMIN_TRY_STATUS(state.set_list_shape(a.params[0], *shape));
                return ok_reply(ojson::object());
              });

  router_.add("POST", "/admin/topics/{}/grants",
              [this](const HttpRequest& req, const RouteArgs& a) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(account, field<std::string>(*j, "account_id", ""));
                ADMIN_TRY_STATUS(state.grant_topic(a.params[0], *account));
                return ok_reply(ojson::object());
              });

  router_.add("POST", "/admin/topics/{}/tokens",
              [this](const HttpRequest& req, const RouteArgs& a) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(token, field<std::string>(*j, "token", ""));
                ADMIN_TRY_STATUS(state.add_topic_token(a.params[0], *token));
                return ok_reply(ojson::object());
              });

  router_.add("GET", "/admin/topics/{}/connections",
              [this](const HttpRequest&, const RouteArgs& a) {
                // No check is made on the id here; the reply is whatever count the hub gives for
                // it.
                return ok_reply({{"connections", hub.count(a.params[0])}});
              });
}

void ServiceCore::add_admin_message_routes() {
  // {"title","body"|"body_base64","content_type" (null: no header),"fields":{…},"omit":[…]}
  router_.add(
      "POST", "/admin/topics/{}/publish", [this](const HttpRequest& req, const RouteArgs& a) {
        ADMIN_TRY(j, body_object(req));
        PublishSpec spec;
        spec.topic_id = a.params[0];
        ADMIN_TRY(title, field<std::string>(*j, "title", ""));
        ADMIN_TRY(body, bytes_field(*j, "body"));
        spec.title = *title;
        spec.body = *body;
        // Three cases: a missing key keeps the markdown default, null turns the Content-Type
        // header off, and a string replaces the type.
        if (auto ct = j->find("content_type"); ct != j->end()) {
          if (ct->is_null())
            spec.send_content_type = false;
          else if (ct->is_string())
            spec.content_type = ct->get<std::string>();
          else
            return error_reply(400, "field content_type has the wrong type");
        }
        if (auto f = j->find("fields"); f != j->end()) {
          if (!f->is_object()) return error_reply(400, "field fields must be an object");
          // The object is turned back into text because PublishSpec carries fields_json as text;
          // publish merges it into the envelope.
          spec.fields_json = dump_json(*f);
        }
        // Must be an array of strings; e.g. ["sha256"] removes that key from the envelope after
        // the fields are merged.
        ADMIN_TRY(omit, field<std::vector<std::string>>(*j, "omit", {}));
        spec.omit = *omit;
        ADMIN_TRY(p, publish(spec));
        // Embedded as a JSON value rather than a string, so the reply shows the envelope's
        // structure; the exact pushed text lives in p->envelope_json.
        ojson envelope = ojson::parse(p->envelope_json, nullptr, false);
        return ok_reply({{"id", p->id}, {"envelope", envelope}, {"connections", p->connections}});
      });

  // {"count": N (1..100000), "title": "Burst"}: N envelopes published back to back as fast as
  // the service can, titled "<title> 1" to "<title> N", each with a small Markdown body.
  router_.add("POST", "/admin/topics/{}/burst", [this](const HttpRequest& req, const RouteArgs& a) {
    ADMIN_TRY(j, body_object(req));
    // count defaults to 0, so leaving it out fails the range check below.
    ADMIN_TRY(count, field<int>(*j, "count", 0));
    ADMIN_TRY(title, field<std::string>(*j, "title", "Burst"));
    if (*count < 1 || *count > 100000) return error_reply(400, "count must be 1..100000");
    size_t connections = 0;
    // For count 3 and title "Burst" this publishes "Burst 1" to "Burst 3" with bodies such as
    // "Envelope 2 of the burst.". A failed publish answers 400 at once, and the envelopes
    // published before it stay published.
    for (int i = 1; i <= *count; ++i) {
      PublishSpec spec;
      spec.topic_id = a.params[0];
      spec.title = *title + " " + std::to_string(i);
      spec.body = "Envelope " + std::to_string(i) + " of the burst.";
      ADMIN_TRY(p, publish(spec));
      // Overwritten on each pass, so the reply reports the connections reached by the last
      // envelope.
      connections = p->connections;
    }
    return ok_reply({{"published", *count}, {"connections", connections}});
  });

  // {"text": "..."} for a text frame, or {"base64": "...", "binary": true}.
  router_.add(
      "POST", "/admin/topics/{}/frames", [this](const HttpRequest& req, const RouteArgs& a) {
        ADMIN_TRY(j, body_object(req));
        ADMIN_TRY(binary, field<bool>(*j, "binary", false));
        ADMIN_TRY(bytes, bytes_field(*j, "text"));
        // A "base64" key overrides any "text" or "text_base64" read above, even when both are
        // present.
        if (j->contains("base64")) {
          ADMIN_TRY(b64, field<std::string>(*j, "base64", ""));
          auto raw = base64_decode(*b64);
          if (!raw) return error_reply(400, "base64 is not base64");
          *bytes = std::move(*raw);
        }
        // binary only picks the frame kind; the bytes may come from any of the three keys.
        ADMIN_TRY(n,
                  push_frame(a.params[0], *bytes, *binary ? FrameKind::kBinary : FrameKind::kText));
        return ok_reply({{"connections", *n}});
      });
}

// The commit log and key packages, relayed as given.
void ServiceCore::add_admin_group_routes() {
  router_.add("POST", "/admin/topics/{}/commits",
              [this](const HttpRequest& req, const RouteArgs& a) {
                // The raw body is the entry text as given; the state adds "seq" unless the entry
                // carries one, and that seq is returned.
                ADMIN_TRY(seq, state.append_commit_entry(a.params[0], req.body));
                return ok_reply({{"seq", *seq}});
              });

  router_.add("POST", "/admin/topics/{}/key-packages",
              [this](const HttpRequest& req, const RouteArgs& a) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(kp, field<std::string>(*j, "key_package", ""));
                ADMIN_TRY_STATUS(state.add_key_package(a.params[0], *kp));
                return ok_reply(ojson::object());
              });
}

void ServiceCore::add_admin_fault_routes() {
  router_.add("POST", "/admin/faults/drop-connections",
              [this](const HttpRequest& req, const RouteArgs&) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(graceful, field<bool>(*j, "graceful", false));
                // The reply reports how many connections drop_all closed.
                return ok_reply({{"dropped", hub.drop_all(*graceful)}});
              });

  router_.add("POST", "/admin/faults/silence-connections",
              [this](const HttpRequest&, const RouteArgs&) {
                return ok_reply({{"silenced", hub.silence_all()}});
              });

  router_.add("POST", "/admin/faults/refuse-handshakes",
              [this](const HttpRequest& req, const RouteArgs&) {
                ADMIN_TRY(j, body_object(req));
                // Defaults refuse one handshake with 401; count is passed on unchecked, while
                // status must lie within 200..599.
                ADMIN_TRY(count, field<int>(*j, "count", 1));
                ADMIN_TRY(status, field<int>(*j, "status", 401));
                if (*status < 200 || *status > 599) return error_reply(400, "status out of range");
                refuse_next_handshakes(*count, *status);
                return ok_reply(ojson::object());
              });

  router_.add("POST", "/admin/faults/hold-handshakes",
              [this](const HttpRequest& req, const RouteArgs&) {
                ADMIN_TRY(j, body_object(req));
                ADMIN_TRY(hold, field<bool>(*j, "hold", true));
                hold_handshakes(*hold);
                return ok_reply(ojson::object());
              });

  router_.add("POST", "/admin/faults/replies", [this](const HttpRequest& req, const RouteArgs&) {
    ADMIN_TRY(j, body_object(req));
    ReplyFault f;
    // Defaults match ReplyFault's own: one reply, any path, no delay, status 0.
    ADMIN_TRY(count, field<int>(*j, "count", 1));
    ADMIN_TRY(prefix, field<std::string>(*j, "path_prefix", ""));
    ADMIN_TRY(delay, field<int>(*j, "delay_ms", 0));
    ADMIN_TRY(status, field<int>(*j, "status", 0));
    ADMIN_TRY(body, bytes_field(*j, "body"));
    ADMIN_TRY(cut, field<bool>(*j, "close_mid_reply", false));
    ADMIN_TRY(take, field<bool>(*j, "take_request", false));
    ADMIN_TRY(silent, field<bool>(*j, "close_without_reply", false));
    // Status 0 means a pure delay that keeps the real reply; any other status must have three
    // digits, 100..999.
    if (*status != 0 && (*status < 100 || *status > 999))
      return error_reply(400, "status out of range");
    f.count = *count;
    f.path_prefix = *prefix;
    f.delay_ms = *delay;
    f.status = *status;
    f.body = *body;
    f.close_mid_reply = *cut;
    f.take_request = *take;
    f.close_without_reply = *silent;
    // Same three cases as for publish, except that null clears content_type, which means no
    // Content-Type header on the faulted reply.
    if (auto ct = j->find("content_type"); ct != j->end()) {
      if (ct->is_null())
        f.content_type.clear();
      else if (ct->is_string())
        f.content_type = ct->get<std::string>();
      else
        return error_reply(400, "field content_type has the wrong type");
    }
    inject_reply_fault(f);
    return ok_reply(ojson::object());
  });

  router_.add("DELETE", "/admin/faults", [this](const HttpRequest&, const RouteArgs&) {
    // Besides the pending faults, clear_faults also cuts the gateway connections that were
    // silenced.
    clear_faults();
    return ok_reply(ojson::object());
  });
}

// What the client sent.
void ServiceCore::add_admin_request_routes() {
  // Bodies that are not valid UTF-8 come as body_base64 instead of body.
  router_.add("GET", "/admin/requests", [this](const HttpRequest&, const RouteArgs&) {
    ojson list = ojson::array();
    // Works on the snapshot returned by requests(), so requests logged while the reply is being
    // built are left out of it.
    for (const auto& r : requests()) {
      ojson headers = ojson::array();
      // Headers go out as [name, value] pairs in an array, keeping their order and any repeated
      // names, which a JSON object could not hold.
      for (const auto& [k, v] : r.headers) headers.push_back(ojson::array({k, v}));
      ojson entry = {{"listener", r.listener},
                     {"method", r.method},
                     {"target", r.target},
                     {"path", r.path},
                     {"headers", headers}};
      // Each entry ends up with exactly one of "body" or "body_base64".
      try {
        ojson s = r.body;
        (void)s.dump();  // throws on invalid UTF-8
        entry["body"] = r.body;
      } catch (const std::exception&) {
        entry["body_base64"] = base64_encode(r.body);
      }
      list.push_back(std::move(entry));
    }
    return ok_reply({{"requests", list}});
  });

  router_.add("DELETE", "/admin/requests", [this](const HttpRequest&, const RouteArgs&) {
    // Empties the log that /admin/requests and wait_for_requests read.
    clear_requests();
    return ok_reply(ojson::object());
  });
}

}  // namespace vyr::devservice
