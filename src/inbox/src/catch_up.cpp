#include "vyr/inbox/catch_up.h"

#include <algorithm>
#include <limits>

#include "vyr/inbox/events.h"
#include "vyr/inbox/gateway.h"
#include "vyr/inbox/state.h"
#include "vyr/inbox/store.h"
#include "vyr/inbox/sync.h"
#include "vyr/util/memory.h"
#include "vyr/util/random.h"

namespace vyr::inbox {

HeldMark HeldMark::of_page(const std::vector<Envelope>& page) {
  HeldMark m = nothing();
  for (const Envelope& e : page) m.add(e.ts, e.id);
  return m;
}

void HeldMark::add(std::string_view ts, std::string_view id) {
  if (kind_ != Kind::kNewest || ts > ts_) {
    kind_ = Kind::kNewest;
    ts_ = std::string(ts);
    ids_.assign(1, std::string(id));
    all_at_ts_ = false;
    return;
  }
  if (ts < ts_ || all_at_ts_) return;
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
  if (ids_.size() >= kIdsAtTs) {
    // Too many of one instant to keep: the instant counts as held whole, so none of its
    // envelopes is announced twice (one not held may go unannounced instead).
    all_at_ts_ = true;
    ids_.clear();
    return;
  }
  ids_.emplace_back(id);
}

void HeldMark::add(const HeldMark& other) {
  switch (other.kind_) {
    case Kind::kUnknown:
      return;
    case Kind::kNothing:
      if (kind_ == Kind::kUnknown) kind_ = Kind::kNothing;
      return;
    case Kind::kNewest:
      break;
  }
  if (kind_ != Kind::kNewest || other.ts_ > ts_) {
    *this = other;
    return;
  }
  if (other.ts_ < ts_ || all_at_ts_) return;
  if (other.all_at_ts_) {
    all_at_ts_ = true;
    ids_.clear();
    return;
  }
  for (const std::string& id : other.ids_) add(other.ts_, id);
}

bool HeldMark::newer(const Envelope& e) const {
  switch (kind_) {
    case Kind::kUnknown:
      return false;
    case Kind::kNothing:
      return true;
    case Kind::kNewest:
      break;
  }
  if (e.ts != ts_) return e.ts > ts_;
  return !all_at_ts_ && std::find(ids_.begin(), ids_.end(), e.id) == ids_.end();
}

TopicWatch::TopicWatch(std::string topic_id, HeldMark at_start)
    : topic_(std::move(topic_id)), paged_(std::move(at_start)) {
  // The backfill's page was read before the first handshake: what came between is a gap.
  gaps_.push_back(Gap{paged_, std::nullopt, 0});
}

TopicWatch TopicWatch::continued(const AppData& data) const {
  TopicWatch next = *this;
  // The old generation let go of its connection: from here on its frames bring nothing.
  next.gap_begins(data);
  // The new generation numbers its connections afresh, its backfill being page 0: a gap closed
  // by the old connections is over with the first page it reads, which holds all of it.
  for (Gap& g : next.gaps_) g.closed_by = 0;
  next.connected(0);
  return next;
}

void TopicWatch::connected(uint64_t connection) {
  connection_ = connection;
  frames_.reset();
  announced_order_.clear();
  announced_.clear();
}

HeldMark TopicWatch::held_now(const AppData& data) const {
  HeldMark m = paged_;
  m.add(taken_);
  for (const Envelope& e : data.envelopes) {
    if (e.topic_id == topic_) m.add(e.ts, e.id);
  }
  return m;
}

void TopicWatch::gap_begins(const AppData& data) {
  // What that connection's frames brought is handled; what comes now is no frame's.
  frames_.reset();
  // No frame came since the last gap began: it goes on, with the mark its pages have raised.
  if (!gaps_.empty() && !gaps_.back().to) return;
  gaps_.push_back(Gap{held_now(data), std::nullopt, 0});
  if (gaps_.size() > kMaxGaps) {
    // The two oldest become one: what was live between them may be announced again, should the
    // cap have let it go (never what is stored), but nothing of either gap is missed.
    gaps_[1].from = std::move(gaps_[0].from);
    gaps_.pop_front();
  }
}

void TopicWatch::frame(const EnvelopeKey& key, bool stored) {
  if (stored) taken_.add(key.ts, key.id);
  if (key.ts.empty()) return;  // no place in time: it cannot say where the frames began
  if (frames_) {
    frames_->add(key);
    // The gap this connection closed ends at the same instant.
    if (!gaps_.empty() && gaps_.back().to && gaps_.back().closed_by == connection_) {
      gaps_.back().to->add(key);
    }
    return;
  }
  frames_.emplace(key);
  if (!gaps_.empty() && !gaps_.back().to) {
    gaps_.back().to = *frames_;
    gaps_.back().closed_by = connection_;
  }
}

bool TopicWatch::announced_by_catch_up(const std::string& id) const {
  return id_set_contains(announced_, id);
}

TopicWatch::Sorted TopicWatch::take_page(const AppData& data, uint64_t connection,
                                         std::vector<Envelope> page) {
  Sorted out;
  IdSet seen;
  // What the page holds of each gap, up to the moment it was made.
  std::vector<HeldMark> raised(gaps_.size());
  HeldMark whole = HeldMark::nothing();
  HeldMark shown = HeldMark::nothing();  // what is merged or held from here on
  // A full store keeps nothing older than its oldest: such an envelope is merged quietly into
  // nothing, so it is not even moved (a long history's page is mostly that).
  const Envelope* oldest = oldest_kept(data.envelopes);
  // From the back: of an id given twice the later copy counts, as the merge keeps it.
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    Envelope& e = *it;
    if (e.id.empty() || !seen.insert(e.id).second) continue;
    whole.add(e.ts, e.id);
    // The live connection's frames bring these (or have brought them): merged now, an envelope
    // whose frame is still on its way would never be announced.
    if (frames_ && frames_->brought(e)) continue;
    shown.add(e.ts, e.id);
    bool in_gap = false;
    for (size_t i = 0; i < gaps_.size(); ++i) {
      if (!gaps_[i].holds(e)) continue;
      raised[i].add(e.ts, e.id);
      in_gap = true;
    }
    if (id_set_contains(data.envelope_ids, e.id)) continue;
    if (in_gap) {
      out.announce.push_back(std::move(e));
    } else if (oldest == nullptr || envelope_order(e, *oldest) < 0) {
      out.quiet.push_back(std::move(e));
    }
  }
  std::reverse(out.announce.begin(), out.announce.end());
  std::reverse(out.quiet.begin(), out.quiet.end());

  // The page holds every envelope published before it was made, so a gap still open, or closed
  // later, goes on from what the page held of it; an unknown mark learns what was held from the
  // page, as it would have from the start-up backfill's.
  for (size_t i = 0; i < gaps_.size(); ++i) {
    if (gaps_[i].from.known()) {
      gaps_[i].from.add(raised[i]);
    } else {
      gaps_[i].from = whole;
    }
  }
  // A gap closed by a connection up to this one's: all of it was published before this page.
  std::erase_if(gaps_, [connection](const Gap& g) { return g.to && g.closed_by <= connection; });
  // Held from now on, also what a full store lets go at once: a gap that begins later begins
  // after it, so the history of a topic that others' messages pushed out is never news.
  paged_.add(shown);
  for (const Envelope& e : out.announce) {
    taken_.add(e.ts, e.id);
    if (!announced_.insert(e.id).second) continue;
    announced_order_.push_back(e.id);
    if (announced_order_.size() > kAnnouncedIds) {
      announced_.erase(announced_order_.front());
      announced_order_.pop_front();
    }
  }
  return out;
}

size_t take_catch_up_page(AppState& state, uint64_t generation, TopicWatch& watch,
                          uint64_t connection, std::vector<Envelope> page) {
  std::vector<Notice> notices;
  bool changed = false;
  {
    auto data = state.lock();
    // Once a newer generation began, its record is the one that counts: what this page holds of a
    // gap is its backfill's to announce, and the page may be older than what that backfill merged.
    // The count moves before the newer supervisor takes its record under this lock, so a page
    // taken here is in that record.
    if (!state.generation_goes_on(generation)) return 0;
    TopicWatch::Sorted sorted = watch.take_page(*data, connection, std::move(page));
    // Oldest first by ts; of one instant in the page's order, newest first as the service lists
    // them (ids say nothing of which came first).
    std::reverse(sorted.announce.begin(), sorted.announce.end());
    std::stable_sort(sorted.announce.begin(), sorted.announce.end(),
                     [](const Envelope& a, const Envelope& b) { return a.ts < b.ts; });
    notices.reserve(sorted.announce.size());
    for (const Envelope& e : sorted.announce) {
      // The settings as they stand now, as for a frame that arrived now.
      notices.push_back(notice_of(*data, watch.topic(), e));
    }
    std::vector<Envelope> merged = std::move(sorted.quiet);
    for (Envelope& e : sorted.announce) merged.push_back(std::move(e));
    // Newest first, as a page comes: the merge stores from the oldest on, so what its cap lets go
    // at once is the oldest.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Envelope& a, const Envelope& b) { return envelope_order(a, b) < 0; });
    // Every one counts into its announcement (and its digest batch) even when the cap lets it go
    // from the store at once: live, it would have been announced before the next came. Most
    // pages bring nothing newer than the store keeps: no write, no state then.
    changed = merge_envelope_page(store_of(*data), std::move(merged));
    if (changed) write_envelopes_json(*data);
  }
  if (!notices.empty()) announce_envelopes(state, notices);
  if (changed) emit_state(state);
  return notices.size();
}

void catch_up_topic(AppState& state, uint64_t generation, const Config& config,
                    const std::string& topic_id, const std::string& token, TopicWatch& watch,
                    uint64_t connection, SleepCut& cut) {
  // A new generation or the quit ends the back-off's sleep as the connection's end does.
  const uint64_t woken = state.generation_changed.subscribe([&cut] { cut.cut(); });
  struct Unsubscribe {
    AppState& state;
    uint64_t id;
    ~Unsubscribe() { state.generation_changed.cancel(id); }
  } unsubscribe{state, woken};
  for (uint32_t attempt = 0;;) {
    if (cut.is_cut() || !state.generation_goes_on(generation)) return;
    auto page = fetch_topic_messages(*state.http_client, config, topic_id, token);
    if (page.ok()) {
      (void)take_catch_up_page(state, generation, watch, connection, std::move(page).value());
      // The page's reading peaked in this thread's own arena: give it back, or each catch-up's
      // new thread would keep one such peak for good.
      release_free_memory();
      return;
    }
    // The live connection stands: the status it set stays.
    log_backfill_failure(topic_id, token, page.error());
    // A refusal, or a reply that will not read, ends here: the next gap fetches again.
    if (!api_error_may_pass(page.error())) return;
    const auto delay = backoff_delay(attempt, random_u64());
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    if (state.clock->sleep_for(delay, cut)) return;
  }
}

std::vector<std::shared_ptr<TopicWatch>> TopicWatchBook::begin(
    const AppData& data, uint64_t generation, const std::vector<std::string>& topics) {
  std::map<std::string, std::shared_ptr<TopicWatch>> next;
  std::vector<std::shared_ptr<TopicWatch>> out;
  out.reserve(topics.size());
  for (const std::string& topic : topics) {
    auto& watch = next[topic];
    if (!watch) {
      auto it = watches_.find(topic);
      watch = it == watches_.end() ? std::make_shared<TopicWatch>(topic)
                                   : std::make_shared<TopicWatch>(it->second->continued(data));
    }
    out.push_back(watch);
  }
  if (generation >= generation_) {
    generation_ = generation;
    watches_ = std::move(next);
  }
  return out;
}

std::vector<std::shared_ptr<TopicWatch>> begin_topic_watches(
    AppData& data, uint64_t generation, const std::vector<std::string>& topics) {
  if (!data.topic_watches) data.topic_watches = std::make_shared<TopicWatchBook>();
  return data.topic_watches->begin(data, generation, topics);
}

}  // namespace vyr::inbox
