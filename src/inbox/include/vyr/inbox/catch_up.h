// The catch-up of each connection: a gateway task fetches its topic's page once a connection is
// made (the first one too: the start-up backfill's page was read before it), and announces what
// the page holds of a gap (what no frame delivered since that page) exactly as the live path
// would have announced it; the rest of the page is merged silently, as the backfill merges. A
// fetch that fails for a reason that may pass is tried again, with the gateway's back-off, while
// its connection lasts.
//
// What counts as "of a gap" is kept per topic in a TopicWatch: what this computer held of the
// topic when each gap began (a HeldMark), and the frames of the connection that ended it, from
// which on the live path announces. A new sync generation goes on from the last one's watches
// (TopicWatchBook), so a restart neither forgets a gap nor takes it for history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
  // Whether anything is known of what was held.
  bool known() const { return kind_ != Kind::kUnknown; }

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

// Where the frames of one connection began: the first frame's ts and the ids its frames brought
// of that very instant (a burst shares one millisecond).
class FramesFrom {
 public:
  explicit FramesFrom(const EnvelopeKey& first) : ts_(first.ts) {
    first_instant_.add(ts_, first.id);
  }
  // Another frame of the connection.
  void add(const EnvelopeKey& key) {
    if (key.ts == ts_) first_instant_.add(key.ts, key.id);
  }
  // Whether `e` is the frames' to bring: a later ts, or one of their ids of the first instant.
  // Another id of that instant was published before them, in the gap.
  bool brought(const Envelope& e) const {
    return e.ts > ts_ || (e.ts == ts_ && !first_instant_.newer(e));
  }

 private:
  std::string ts_;
  // Their ids of the first instant; past HeldMark::kIdsAtTs the whole instant is theirs, so none
  // of it is announced twice (one the gap hid of that instant may go unlisted instead).
  HeldMark first_instant_;
};

// One sync generation's record of a topic for its backfill and catch-ups. A gap is a stretch of
// the topic that no frame delivered: from the start-up backfill's page, or from the end of a
// connection, to the first frame of a later connection. The generation's backfill is the page of
// connection 0; every connection, the first included, catches up once with the page it fetches
// after its handshake. What moves the record:
//
//   event                        | the record
//   -----------------------------+---------------------------------------------------------------
//   start of the process, or a   | one open gap whose mark is unknown: the backfill's page is
//   topic newly followed         | merged quietly and marks it (history is never announced)
//   a new generation             | the last generation's record goes on (continued): its gaps
//                                | stay, the connection it let go of ends as one that dropped
//   connection k up              | k's frames and what catch-ups announced start afresh
//   k's first frame              | the open gap closes there (closed by k)
//   k's frame of that same ts    | counted with the first: the instant is k's frames'
//   k ends, or an attempt fails  | k's frames are over; an open gap goes on as it is, else a new
//                                | open gap begins, marked by what is held now
//   a page (of any connection c) | each envelope brought by the live connection's frames: left
//                                | to them; else, inside a gap: it raises that gap's mark and is
//                                | announced unless stored; else merged quietly unless stored.
//                                | Then a gap closed by a connection up to c is over, an unknown
//                                | mark becomes the page's, and what the page showed is held.
//
// So each envelope published after the start-up page is announced once, by its frame or by the
// first page that holds it, whatever order connections end, pages land in and generations
// follow one another.
// The record describes the store, so it is read and changed with it: every call REQUIRES the
// AppData lock (the calls that read the store take the locked data).
class TopicWatch {
 public:
  // `at_start`: what was held of the topic when the record begins (HeldMark::of_page of a page
  // read before; unknown(): the first page read marks it, quietly).
  explicit TopicWatch(std::string topic_id, HeldMark at_start = HeldMark::unknown());

  const std::string& topic() const { return topic_; }

  // The record a new generation goes on with: this one's gaps, each to be ended by the new
  // generation's first page that holds it; the connection this generation had ends here, as one
  // that dropped (what it would have brought from now on is a gap's). No connection is up in it.
  TopicWatch continued(const AppData& data) const;

  // The connection numbered `connection` (1, 2, …, one per successful handshake) is up. Its
  // frames are of envelopes published after its handshake, so none of them was in a page
  // fetched before.
  void connected(uint64_t connection);
  // The current connection ended or an attempt failed.
  void gap_begins(const AppData& data);

  // One envelope of the current connection's frames, parsed (`stored`: the store took it).
  void frame(const EnvelopeKey& key, bool stored);
  // Whether a catch-up announced the id since the current connection was made: its frame, should
  // it follow, is no news, even when the store's cap has let the envelope go.
  bool announced_by_catch_up(const std::string& id) const;

  // Takes a page fetched after the handshake of `connection` (0: the generation's backfill, see
  // the table above): the envelopes to announce and the ones to merge quietly (less those a
  // full store would let go at once), each list in the page's order (an id given twice counts
  // once, as its later copy); the gaps are updated as if both were merged.
  struct Sorted {
    std::vector<Envelope> announce;
    std::vector<Envelope> quiet;
  };
  Sorted take_page(const AppData& data, uint64_t connection, std::vector<Envelope> page);

  // Bounds: the gaps kept (older ones are joined into one) and the ids kept of what the catch-ups
  // announced during the current connection (the oldest go first: the newest are the ones whose
  // frames can still come, published after the handshake).
  static constexpr size_t kMaxGaps = 16;
  static constexpr size_t kAnnouncedIds = 1024;

 private:
  struct Gap {
    HeldMark from;                 // what was held when it began, raised by the pages since
    std::optional<FramesFrom> to;  // the frames that ended it; none yet: open
    uint64_t closed_by = 0;        // the connection of those frames
    bool holds(const Envelope& e) const { return from.newer(e) && (!to || !to->brought(e)); }
  };
  // What is held of the topic now: the backfill's, the store's and what the task took.
  HeldMark held_now(const AppData& data) const;

  std::string topic_;
  HeldMark paged_;  // the start's mark, raised by what every page showed since
  HeldMark taken_;  // the newest envelope the frames stored or a catch-up announced
  std::deque<Gap> gaps_;
  uint64_t connection_ = 0;
  std::optional<FramesFrom> frames_;         // of the live connection, from its first frame
  std::deque<std::string> announced_order_;  // since the current connection, oldest first
  IdSet announced_;
};

// Takes one page that a task of sync generation `generation` fetched after the handshake of
// `connection` (0: the generation's backfill; see TopicWatch::take_page): announces its gap
// envelopes once each, oldest first (by ts; those of one instant in the reverse of the page's
// order, which lists the newest first), exactly as the live path would have (announce_envelopes:
// loudness, mute, do-not-disturb, digest batches, the bound for bursts), merges them and the
// page's quiet part into the store, then, when the store changed, writes envelopes.json once and
// emits the state once: a page that brings nothing newer than what the store keeps writes and
// emits nothing. Returns how many it announced.
// A page of a generation that no longer goes on (a newer one began, or the quit) is dropped whole
// and 0 returned: the newer generation goes on from another record, and its own backfill lists
// the page's envelopes and announces what a gap hid, once. Judged under the AppData lock, so a
// page that is taken is always in the record a newer generation begins from.
// REQUIRES: the AppData lock not held.
size_t take_catch_up_page(AppState& state, uint64_t generation, TopicWatch& watch,
                          uint64_t connection, std::vector<Envelope> page);

// The catch-up of `connection`: fetches the topic's page and takes it. A fetch that fails is
// logged as the backfill logs it; one that may pass (api_error_may_pass) is tried again after
// the gateway's back-off (RECONNECT_BACKOFF_SECS with jitter, on the state's clock) while the
// connection lasts, one request per try. Ends at once, without fetching, once `cut` is cut (the
// task cuts it when the connection ends), the generation ends or the quit begins; a sleep in
// the back-off ends with them. Changes no status. REQUIRES: the AppData lock not held.
void catch_up_topic(AppState& state, uint64_t generation, const Config& config,
                    const std::string& topic_id, const std::string& token, TopicWatch& watch,
                    uint64_t connection, SleepCut& cut);

// The watches of the newest sync generation that began, by topic, kept in AppData across
// generations. REQUIRES: the AppData lock (it lives in the data).
class TopicWatchBook {
 public:
  // The watches of `generation` for `topics` (in that order; a topic named twice shares one):
  // each continued from the book's watch of its topic, or new for a topic the book does not hold.
  // Recorded when `generation` is the newest the book has seen, which forgets the topics it does
  // not name; an older generation (its supervisor ran late) gets watches of its own and records
  // nothing, and its pages are dropped (take_catch_up_page), so they change nothing either.
  std::vector<std::shared_ptr<TopicWatch>> begin(const AppData& data, uint64_t generation,
                                                 const std::vector<std::string>& topics);

 private:
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<TopicWatch>> watches_;
};

// TopicWatchBook::begin on the data's book (made at its first use). REQUIRES: the AppData lock.
std::vector<std::shared_ptr<TopicWatch>> begin_topic_watches(
    AppData& data, uint64_t generation, const std::vector<std::string>& topics);

}  // namespace vyr::inbox
