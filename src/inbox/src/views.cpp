/*
 * Turns stored envelopes into the rows the view shows and the JSON sent to it. envelope_view picks
 * each row's label, defaults and unread flag, and build_envelope_views skips hidden topics.
 * write_view_object fixes the field order shared by every JSON form. state_snapshot_text builds
 * the whole snapshot from AppData, caching each row's JSON in envelope_texts, while
 * state_snapshot_json writes one from views already built.
 */
#include "vyr/inbox/views.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vyr/inbox/notify.h"
#include "vyr/inbox/state.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

namespace {

// A link the view may offer: trimmed and lower-cased it starts with https:// or http://.
bool is_web_link(const std::string& url) {
  std::string t = ascii_lower(trim_white_space(url));
  return t.starts_with("https://") || t.starts_with("http://");
}

// An absent value is written as null, so the key is always present.
void write_opt_u64_entry(json::Writer& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.key(key);
  if (v) {
    w.unsigned_int(*v);
  } else {
    w.null();
  }
}

void write_opt_text_entry(json::Writer& w, std::string_view key,
                          const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

EnvelopeView envelope_view(const Envelope& e, const std::vector<Subscription>& subs,
                           const IdSet& read_ids) {
  EnvelopeView v;
  v.id = e.id;
  v.topic_id = e.topic_id;
  const Subscription* sub = find_subscription(subs, e.topic_id);
  // Label order: the trimmed local alias with the id in brackets, e.g. alias "Ops" on topic "t1"
  // gives "Ops [t1]"; else the envelope's non-empty label; else the topic id.
  std::string_view alias = sub != nullptr ? trim_white_space(sub->local_alias) : "";
  if (!alias.empty()) {
    v.topic_label = std::string(alias) + " [" + e.topic_id + "]";
  } else if (e.topic_label && !e.topic_label->empty()) {
    v.topic_label = *e.topic_label;
  } else {
    v.topic_label = e.topic_id;
  }
  v.ts = e.ts;
  v.title = e.title.empty() ? std::string("(untitled)") : e.title;
  v.preview = e.preview.value_or("");
  v.body_type = e.body_type.value_or("markdown");
  v.run_id = e.run_id;
  // A return URL that is not a web link stays unset and is later written as null.
  if (e.return_url && is_web_link(*e.return_url)) v.return_url = e.return_url;
  v.delivered = e.delivered;
  v.opens = e.opens;
  v.unique_opens = e.unique_opens;
  // Unread means the id is absent from read_ids.
  v.unread = !id_set_contains(read_ids, e.id);
  v.crypto_mode = envelope_crypto_mode(e).value_or("");
  return v;
}

std::vector<EnvelopeView> build_envelope_views(const AppData& data) {
  std::set<std::string> hidden;
  for (const auto& s : data.config.subscriptions) {
    // A topic is hidden if any of its subscriptions is, even when another one for the same topic
    // is not.
    if (s.hidden) hidden.insert(s.topic_id);
  }
  std::vector<EnvelopeView> views;
  views.reserve(data.envelopes.size());
  for (const auto& e : data.envelopes) {
    // Rows keep the store's order.
    if (!hidden.empty() && hidden.count(e.topic_id) != 0) continue;
    views.push_back(envelope_view(e, data.config.subscriptions, data.read_ids));
  }
  return views;
}

namespace {

void write_view_object(json::Writer& w, const EnvelopeView& v) {
  w.begin_object();
  w.key("id");
  w.string(v.id);
  w.key("topic_id");
  w.string(v.topic_id);
  w.key("topic_label");
  w.string(v.topic_label);
  w.key("ts");
  w.string(v.ts);
  w.key("title");
  w.string(v.title);
  w.key("preview");
  w.string(v.preview);
  w.key("body_type");
  w.string(v.body_type);
  write_opt_text_entry(w, "run_id", v.run_id);
  write_opt_text_entry(w, "return_url", v.return_url);
  write_opt_u64_entry(w, "delivered", v.delivered);
  write_opt_u64_entry(w, "opens", v.opens);
  write_opt_u64_entry(w, "unique_opens", v.unique_opens);
  w.key("unread");
  w.boolean(v.unread);
  w.key("crypto_mode");
  w.string(v.crypto_mode);
  w.end_object();
}

// The compact array of views appended to `out`, written one view at a time so the big text
// grows once (reserved) instead of by doubling.
void append_views(std::string& out, const std::vector<EnvelopeView>& views) {
  out.push_back('[');
  for (size_t i = 0; i < views.size(); ++i) {
    if (i != 0) out.push_back(',');
    // Each view gets its own compact writer whose text is appended, so out is written into rather
    // than copied as a whole.
    json::Writer w(false);
    write_view_object(w, views[i]);
    out += w.text();
  }
  out.push_back(']');
}

}  // namespace

void write_envelope_views_json(json::Writer& w, const std::vector<EnvelopeView>& views) {
  w.begin_array();
  for (const auto& v : views) write_view_object(w, v);
  w.end_array();
}

std::string envelope_views_json(const std::vector<EnvelopeView>& views) {
  std::string out;
  // 512 bytes per view is an estimate; a longer text still fits, at the cost of growing the
  // buffer.
  out.reserve(512 * views.size() + 2);
  append_views(out, views);
  return out;
}

namespace {

// {"connection":…,"envelopes":[…],"group_by_run":…} with the rows that `rows` appends.
template <class AppendRows>
std::string snapshot_text(const ConnectionStatus& connection, bool group_by_run, size_t rows_size,
                          const AppendRows& rows) {
  std::string out;
  // 128 bytes over the rows cover the wrapper keys and the connection status.
  out.reserve(rows_size + 128);
  out += "{\"connection\":";
  out += connection_status_json(connection);
  out += ",\"envelopes\":";
  rows(out);
  out += ",\"group_by_run\":";
  out += group_by_run ? "true" : "false";
  out.push_back('}');
  return out;
}

}  // namespace

std::string state_snapshot_json(const StateSnapshot& snapshot) {
  return snapshot_text(snapshot.connection, snapshot.group_by_run, 512 * snapshot.envelopes.size(),
                       [&](std::string& out) { append_views(out, snapshot.envelopes); });
}

std::string state_snapshot_text(AppData& data) {
  // As build_envelope_views: a topic is hidden when any of its subscriptions says so, and its
  // first subscription gives the alias.
  std::unordered_map<std::string_view, const Subscription*> first_sub;
  std::unordered_set<std::string_view> hidden;
  for (const auto& s : data.config.subscriptions) {
    // emplace keeps the first subscription of a topic, which gives the alias.
    first_sub.emplace(s.topic_id, &s);
    if (s.hidden) hidden.insert(s.topic_id);
  }
  forget_unstored_texts(data);
  std::vector<const std::string*> rows;
  rows.reserve(data.envelopes.size());
  // Starts at 2 for the brackets; each row adds its length plus one for a comma.
  size_t size = 2;
  for (const auto& e : data.envelopes) {
    if (!hidden.empty() && hidden.count(e.topic_id) != 0) continue;
    auto sub = first_sub.find(e.topic_id);
    const std::string_view alias =
        sub != first_sub.end() ? trim_white_space(sub->second->local_alias) : std::string_view();
    const bool unread = data.read_ids.find(e.id) == data.read_ids.end();
    // operator[] adds an empty entry for an envelope seen for the first time, and its empty row
    // forces a build.
    EnvelopeTexts& kept = data.envelope_texts[e.id];
    // A cached row is reused only while the topic's trimmed alias and the unread flag match what
    // it was built with; no other field of the envelope is compared here.
    if (kept.row.empty() || kept.row_alias != alias || kept.row_unread != unread) {
      json::Writer w(false);
      write_view_object(w, envelope_view(e, data.config.subscriptions, data.read_ids));
      kept.row = w.take();
      kept.row_alias = alias;
      kept.row_unread = unread;
    }
    rows.push_back(&kept.row);
    size += kept.row.size() + 1;
  }
  return snapshot_text(data.status, data.config.group_by_run, size, [&](std::string& out) {
    out.push_back('[');
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i != 0) out.push_back(',');
      out += *rows[i];
    }
    out.push_back(']');
  });
}

std::vector<RecentItem> recent_menu_items(const EnvelopeList& store, size_t limit) {
  std::vector<RecentItem> items;
  // The first `limit` envelopes in store order, which puts live arrivals first; a limit of 0 gives
  // none.
  for (size_t i = 0; i < store.size() && i < limit; ++i) {
    items.push_back(RecentItem{store[i].id, store[i].title});
  }
  return items;
}

}  // namespace vyr::inbox
