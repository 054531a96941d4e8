// The catch-up after a reconnect: a gateway task whose connection dropped or failed fetches its
// topic's page once a connection is made again, and announces what the page holds of the gap
// exactly as the live path would have announced it; the rest of the page is merged silently, as
// the backfill merges. A fetch that fails for a reason that may pass is tried again, with the
// gateway's back-off, while its connection lasts.
//
// What counts as "of the gap" is kept per task in a TopicWatch: what this computer held of the
// topic when each gap began (a HeldMark), and the first frame of the connection that ended it,
// from which on the live path announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/inbox/records.h"
#include "vyr/state/app_state.h"
#include "vyr/util/clock.h"

namespace vyr::inbox {

// An envelope's place in the store's order: its ts (the service's ISO 8601 text, compared
// byte-wise), then its id.
struct EnvelopeKey {
  std::string ts;
  std::string id;
  bool operator==(const EnvelopeKey&) const = default;
};

// The newest envelope of one topic this computer held at some moment, by the store's order, with
// the ids it held of that very ts: ids are not ordered in time, so another envelope of the same
// ts that was not held counts as newer (it may have been published in the same instant, after
// the held one).
class HeldMark {
 public:
  // Nothing is known of what was held (a failed backfill and nothing stored): no envelope counts
  // as newer, so a catch-up announces nothing rather than history. The default.
  static HeldMark unknown() { return HeldMark(Kind::kUnknown); }
  // Nothing was held (a backfill that read an empty page): every envelope counts as newer.
  static HeldMark nothing() { return HeldMark(Kind::kNothing); }
  // The mark of a page read whole: its newest envelope, or nothing() for an empty page.
  static HeldMark of_page(const std::vector<Envelope>& page);

  HeldMark() = default;

  // Counts one more held envelope (a mark that was unknown becomes known).
  void add(std::string_view ts, std::string_view id);
  // Counts what `other` held, when it knows anything.
  void add(const HeldMark& other);

  // Whether `e` is newer than everything held.
  bool newer(const Envelope& e) const;

  // The ids kept of the newest ts; beyond it every envelope of that ts counts as held.
  static constexpr size_t kIdsAtTs = 64;

 private:
  enum class Kind { kUnknown, kNothing, kNewest };
  explicit HeldMark(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kUnknown;
  std::string ts_;                // kNewest: the newest ts held
  std::vector<std::string> ids_;  // kNewest: ids held of ts_, at most kIdsAtTs
  bool all_at_ts_ = false;        // more than kIdsAtTs were held of ts_
};

// One gateway task's record of its topic for its catch-ups: the gaps not yet caught up, where
// the live frames of the current connection began, and what the catch-ups announced.
// The watch describes the store, so it is read and changed with it: every call REQUIRES the
// AppData lock (the calls that read the store take the locked data).
class TopicWatch {
 public:
  // `at_start`: what the generation's backfill found of the topic (HeldMark::of_page of its
  // page, or unknown() when it failed).
  explicit TopicWatch(std::string topic_id, HeldMark at_start = HeldMark::unknown());

  const std::string& topic() const { return topic_; }

  // The connection numbered `connection` (1, 2, …, one per successful handshake) is up: a gap
  // still open ends at its first frame. Its frames are of envelopes published after its
  // handshake, so none of them was in a page fetched before.
  void connected(uint64_t connection);
  // The current connection ended or an attempt failed: a gap begins, marked by what the store,
  // the frames and the backfill held of the topic now. A gap in which no frame came yet goes on
  // with its first mark.
  void gap_begins(const AppData& data);

  // One envelope of the current connection's frames, parsed (`stored`: the store took it).
  void frame(const EnvelopeKey& key, bool stored);
  // Whether a catch-up of the current connection announced the id: its frame, should it follow,
  // is no news, even when the store's cap has let the envelope go.
  bool announced_by_catch_up(const std::string& id) const;

  // How a catch-up takes a page fetched after the handshake of `connection`: the envelopes to
  // announce (not in the store, inside a gap up to that connection), the ones to merge silently
  // (history, and what the live path handled), and what it leaves alone (a later gap's, and from
  // the connection's first frame on, which the live path announces). Each list keeps the page's
  // order; an id given twice counts once, as its later copy.
  struct Sorted {
    std::vector<Envelope> announce;
    std::vector<Envelope> quiet;
  };
  Sorted sort_page(const AppData& data, uint64_t connection, std::vector<Envelope> page) const;
  // After such a page was merged: its gaps are caught up, and what it announced is held.
  void page_taken(uint64_t connection, const std::vector<EnvelopeKey>& announced);

  // Bounds: the gaps kept (older ones are joined into one) and the ids kept of what the catch-ups
  // of the current connection announced (the oldest go first: the newest are the ones whose
  // frames can still come, published after the handshake).
  static constexpr size_t kMaxGaps = 16;
  static constexpr size_t kAnnouncedIds = 1024;

 private:
  struct Gap {
    HeldMark from;                  // what was held when it began
    std::optional<EnvelopeKey> to;  // the first frame after it; none yet: open
    uint64_t connection = 0;        // the connection whose first frame ends it
  };
  // What is held of the topic now: the backfill's, the store's and what the task took.
  HeldMark held_now(const AppData& data) const;

  std::string topic_;
  HeldMark at_start_;
  HeldMark taken_;  // the newest envelope the frames stored or a catch-up announced
  std::deque<Gap> gaps_;
  uint64_t connection_ = 0;
  std::optional<EnvelopeKey> first_frame_;   // of the current connection
  std::deque<std::string> announced_order_;  // of the current connection, oldest first
  IdSet announced_;
};

// Takes one page fetched after the handshake of `connection` (see TopicWatch::sort_page):
// announces its gap envelopes once each, oldest first (by ts; those of one instant in the
// reverse of the page's order, which lists the newest first), exactly as the live path would have
// (announce_envelopes: loudness, mute, do-not-disturb, digest batches, the bound for bursts),
// merges them and the page's quiet part into the store with one write of envelopes.json, then
// emits the state once. Returns how many it announced. REQUIRES: the AppData lock not held.
size_t take_catch_up_page(AppState& state, TopicWatch& watch, uint64_t connection,
                          std::vector<Envelope> page);

// The catch-up of `connection`: fetches the topic's page and takes it. A fetch that fails is
// logged as the backfill logs it; one that may pass (api_error_may_pass) is tried again after
// the gateway's back-off (RECONNECT_BACKOFF_SECS with jitter, on the state's clock) while the
// connection lasts, one request per try. Ends at once, without fetching, once `cut` is cut (the
// task cuts it when the connection ends), the generation ends or the quit begins; a sleep in
// the back-off ends with them. Changes no status. REQUIRES: the AppData lock not held.
void catch_up_topic(AppState& state, uint64_t generation, const Config& config,
                    const std::string& topic_id, const std::string& token, TopicWatch& watch,
                    uint64_t connection, SleepCut& cut);

}  // namespace vyr::inbox
