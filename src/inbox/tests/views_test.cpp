/*
 * Tests of the inbox views and state announcements. They cover how one envelope becomes a view row
 * and its JSON, how the "vyr-state" snapshot and the tray are emitted through the recording host,
 * how connection status changes are logged and paced, and how envelopes.json is written, loaded
 * and cut. Each StateEvent test builds an AppState through InboxFixture and changes it under its
 * lock. It then reads back what the host recorded or what the file on disk holds. The last test
 * walks a chain of store changes and checks after each one that the texts kept per envelope match
 * the whole-store writers byte for byte.
 */
#include "vyr/inbox/views.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "vyr/inbox/body.h"
#include "vyr/inbox/commands.h"
#include "vyr/inbox/events.h"
#include "vyr/inbox/unfollow.h"
#include "vyr/test/base.h"
#include "vyr/util/log.h"

namespace vyr::inbox {
namespace {

using testing::InboxFixture;
using testing::make_envelope;
using testing::make_sub;

// Traced per case: a's subscription has alias "  Mine ", so its label is the trimmed alias plus
// "[t1]", and its link is kept as given, spaces and case included. b's alias is only spaces, so
// b's own topic_label " Theirs " stands untrimmed, and its javascript: link becomes nullopt. c has
// no subscription and an empty label, so its topic id "t3" is the label.
TEST(EnvelopeViewRow, LabelsLinksAndDefaults) {
  std::vector<Subscription> subs = {make_sub("t1"), make_sub("t2")};
  subs[0].local_alias = "  Mine ";
  subs[1].local_alias = "   ";
  // Only m2 is read, so b's view is not unread while a's (m1) is.
  IdSet read = {"m2"};
  struct Case {
    Envelope e;
    std::string label;
    std::optional<std::string> link;
  };
  Envelope a = make_envelope("m1", "t1", "");
  a.topic_label = "Theirs";
  a.return_url = "  HTTPS://x.example/ ";
  Envelope b = make_envelope("m2", "t2", "x");
  b.topic_label = " Theirs ";
  b.return_url = "javascript:alert(1)";
  Envelope c = make_envelope("m3", "t3", "x");
  c.topic_label = "";
  c.return_url = "http://x";
  Case cases[] = {{a, "Mine [t1]", "  HTTPS://x.example/ "},
                  {b, " Theirs ", std::nullopt},
                  {c, "t3", "http://x"}};
  for (const auto& k : cases) {
    EnvelopeView v = envelope_view(k.e, subs, read);
    EXPECT_EQ(v.topic_label, k.label) << k.e.id;
    EXPECT_EQ(v.return_url, k.link) << k.e.id;
  }
  // a was made with an empty title, so the view falls back to "(untitled)". The JSON comparison
  // also pins the field order and that absent counts and run_id print as null.
  EnvelopeView v = envelope_view(a, subs, read);
  EXPECT_EQ(v.title, "(untitled)");
  EXPECT_EQ(v.body_type, "markdown");
  EXPECT_TRUE(v.unread);
  EXPECT_FALSE(envelope_view(b, subs, read).unread);
  EXPECT_EQ(
      envelope_views_json({v}),
      R"J([{"id":"m1","topic_id":"t1","topic_label":"Mine [t1]","ts":"2025-01-01T00:00:00Z",)J"
      R"J("title":"(untitled)","preview":"","body_type":"markdown","run_id":null,)J"
      R"J("return_url":"  HTTPS://x.example/ ","delivered":null,"opens":null,)J"
      R"J("unique_opens":null,"unread":true,"crypto_mode":""}])J");
}

class StateEvent : public InboxFixture {};

TEST_F(StateEvent, HiddenTopicsLeaveTheListButNotTheTray) {
  Config c;
  c.subscriptions = {make_sub("hidden"), make_sub("shown")};
  c.subscriptions[0].hidden = true;
  c.group_by_run = true;
  AppState& s = make_state(c);
  {
    auto g = s.lock();
    // The lock guard lives in this block only, so the state is unlocked again before emit_state
    // runs.
    merge_envelope_page(store_of(*g), {make_envelope("h1", "hidden", "H", "2025-02"),
                                       make_envelope("s1", "shown", "S", "2025-01")});
  }
  emit_state(s);
  auto events = host_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "vyr-state");
  auto snap = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(snap["connection"]["kind"], "not_configured");
  // The hidden topic's envelope is left out of the snapshot list.
  ASSERT_EQ(snap["envelopes"].size(), 1u);
  EXPECT_EQ(snap["envelopes"][0]["id"], "s1");
  EXPECT_EQ(snap["group_by_run"], true);
  auto trays = host_.trays();
  ASSERT_EQ(trays.size(), 1u);
  // The tray still gets both envelopes. h1 comes first because its ts "2025-02" is newer than s1's
  // "2025-01".
  EXPECT_EQ(trays[0].second.size(), 2u);
  EXPECT_EQ(trays[0].second[0].id, "h1");
  // list_envelopes must give exactly the list the snapshot carried.
  EXPECT_EQ(nlohmann::json::parse(list_envelopes(s)), snap["envelopes"]);
}

TEST_F(StateEvent, StatusChangesLogOnTextChangeAndAlwaysEmit) {
  // With auto-advance off, a paced announcement waits on the clock until the test advances it.
  pacing_clock_->set_auto_advance(false);
  AppState& s = make_state();
  std::vector<std::string> lines;
  {
    test::LogCapture log;
    set_connection_status(s, ConnectionStatus::reconnecting(2));
    set_connection_status(s, ConnectionStatus::reconnecting(5));
    set_connection_status(s, ConnectionStatus::connected());
    // This repeats the status just set, so it adds no log line: four writes give three lines.
    set_connection_status(s, ConnectionStatus::connected());
    for (const auto& l : log.lines())
      if (l.find(" connection ") != std::string::npos) lines.push_back(l.substr(l.find("INFO")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO connection Reconnecting (2s)",
                                             "INFO connection Reconnecting (5s)",
                                             "INFO connection Connected"}));
  // The first change goes at once; the three quick ones after it arrive as one, the latest.
  EXPECT_EQ(host_.events().size(), 1u);
  // The test first waits until the announcer sleeps on the clock, so that one advance of an
  // interval releases it and it sends the latest status.
  ASSERT_TRUE(pacing_clock_->wait_for_sleepers(1));
  pacing_clock_->advance(STATE_ANNOUNCE_INTERVAL);
  // The paced send runs on another thread, so the test polls up to 500 times 10 ms for the second
  // event.
  for (int i = 0; i < 500 && host_.events().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host_.events().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(host_.events().back().second)["connection"]["kind"], "connected");
}

TEST_F(StateEvent, AStatusWriteOfAnOldGenerationIsDropped) {
  AppState& s = make_state();
  // The write tagged 3 matches the current generation and is kept. The one tagged 2 is older and
  // leaves neither a status change nor a second event.
  s.sync_generation = 3;
  set_connection_status(s, ConnectionStatus::connected(), 3);
  set_connection_status(s, ConnectionStatus::offline("old"), 2);
  EXPECT_EQ(s.lock()->status, ConnectionStatus::connected());
  EXPECT_EQ(host_.events().size(), 1u);
}

TEST_F(StateEvent, EnvelopesFileIsTheRecordWritersTextAlsoWhenItShrinks) {
  AppState& s = make_state();
  auto g = s.lock();
  // Escapes, a nested crypto object and an unknown "x" field all have to come back out in the
  // written text.
  auto big = read_envelope_json(
      R"({"id":"m1","title":"line\nbreak \"q\"","tags":["a","b"],"crypto":{"mode":"e2e_mls","epoch":3},"x":[]})");
  ASSERT_OK(big);
  merge_envelope_page(store_of(*g), {*big, make_envelope("m2", "t", "two", "2024")});
  write_envelopes_json(*g);
  EXPECT_EQ(read("envelopes.json"), envelopes_json_text(g->envelopes));
  // Now the text is shorter, so the file must hold no trailing bytes from the longer one.
  g->envelopes.pop_back();
  write_envelopes_json(*g);
  EXPECT_EQ(read("envelopes.json"), envelopes_json_text(g->envelopes));
  g->envelopes.clear();
  write_envelopes_json(*g);
  // An empty store writes exactly "[]".
  EXPECT_EQ(read("envelopes.json"), "[]");
}

TEST_F(StateEvent, StartUpStoreFromEnvelopesJson) {
  AppState& s = make_state();
  std::string good = "[";
  // 250 well-formed envelopes, more than a load keeps, so only 200 stay in both the list and the
  // id set.
  for (int i = 0; i < 250; ++i) {
    if (i) good += ",";
    good += R"({"id":"m)" + std::to_string(i) + R"(","ts":"2025-01-01T00:00:)" +
            std::to_string(100 + i) + "\"}";
  }
  write("envelopes.json", good + "]");
  auto g = s.lock();
  load_envelope_store(*g);
  EXPECT_EQ(g->envelopes.size(), 200u);
  EXPECT_EQ(g->envelope_ids.size(), 200u);

  // A single element without an id rejects the whole file, leaving the store empty.
  write("envelopes.json", good + R"(,{"ts":"x"}])");  // one element without id
  load_envelope_store(*g);
  EXPECT_TRUE(g->envelopes.empty());
  // Text after the closing bracket rejects the file too.
  write("envelopes.json", "[] x");
  load_envelope_store(*g);
  EXPECT_TRUE(g->envelopes.empty());
}

// A store file that grew far past the store (200,000 envelopes crashed an older build) is cut to
// the newest on read, and saved cut at once.
TEST_F(StateEvent, StartUpCutsAHugeStoreToTheNewest) {
  AppState& s = make_state();
  constexpr int kCount = 20000;
  // Scrambled order, so "newest" must come from ts, not from the place in the file.
  std::string text = "[";
  for (int k = 0; k < kCount; ++k) {
    // 7919 shares no factor with 20000 = 2^5·5^4, so k covers every i exactly once in a scrambled
    // order. For example k=1 gives 7919 and k=3 gives 23757 mod 20000 = 3757.
    const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % kCount);
    char ts[32];
    // The time is i seconds after midnight. i=19999 gives 05:33:19, so m19999 is the newest.
    std::snprintf(ts, sizeof ts, "2025-01-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
    // Only the newest envelope gets a 100000-character title, which checks the cut to
    // ENVELOPE_TEXT_MAX_CHARS and its WARN line.
    std::string title = i == kCount - 1 ? std::string(100000, 't') : "n" + std::to_string(i);
    text += (k ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"(","ts":")" + ts +
            R"(","title":")" + title + "\"}";
  }
  // A later copy of an id wins, as in any list.
  text += R"(,{"id":"m19990","ts":"2025-01-01T05:33:10Z","title":"later copy"}])";
  // The appended copy of m19990 has the same ts as the first one, 05:33:10, so it stays at index 9
  // (19999 − 19990) and only its title changes. The file holds 20001 entries.
  write("envelopes.json", text);

  std::vector<std::string> lines;
  auto g = s.lock();
  {
    test::LogCapture log;
    load_envelope_store(*g);
    lines = log.lines();
  }

  ASSERT_EQ(g->envelopes.size(), MAX_ENVELOPES);
  EXPECT_EQ(g->envelope_ids.size(), MAX_ENVELOPES);
  for (size_t n = 0; n < MAX_ENVELOPES; ++n) {
    // Newest first: position n holds m(19999 − n).
    EXPECT_EQ(g->envelopes[n].id, "m" + std::to_string(kCount - 1 - static_cast<int>(n))) << n;
  }
  EXPECT_EQ(g->envelopes.front().title.size(), ENVELOPE_TEXT_MAX_CHARS);
  EXPECT_EQ(g->envelopes[9].title, "later copy");
  const std::vector<std::string> expected = {
      " WARN envelope m19999: title cut to 4096 characters",
      " INFO envelopes.json held 20001 envelopes; kept the newest 200"};
  // Each expected text is searched for anywhere in the captured lines, so prefixes before the
  // level and the order of lines do not matter.
  size_t found = 0;
  for (const auto& want : expected) {
    for (const auto& l : lines) found += l.find(want) != std::string::npos;
  }
  EXPECT_EQ(found, expected.size()) << ::testing::PrintToString(lines);
  // The file on disk is the cut store now.
  EXPECT_EQ(read("envelopes.json"), envelopes_json_text(g->envelopes));
}

// envelopes.json and the "vyr-state" payload are made from texts kept with each envelope; after
// every kind of change to the store, the read marks or the settings, both must be byte for byte
// what the writers of the whole store give.
TEST_F(StateEvent, KeptTextsMatchTheWholeStoreWriters) {
  Config c;
  c.subscriptions = {make_sub("t1"), make_sub("t2"), make_sub("t3")};
  AppState& s = make_state(c);
  auto odd = read_envelope_json(
      R"({"id":"m_odd","topic_id":"t2","topic_label":"L\u00e9 \"q\"","ts":"2025-01-02T00:00:00Z",)"
      R"("title":"tab\there\u0001 \u20ac","body_bytes":7,"sha256":"ab","tags":["x","y"],)"
      R"("preview":"line\nnext","run_id":"r1","return_url":"https://x.example/","delivered":3,)"
      R"("opens":1,"unique_opens":1,"crypto":{"mode":"e2e_mls"},"zz":{"b":[1,2.5,null],"a":"\\"}})");
  ASSERT_OK(odd);
  // insert_envelope's result is dropped, because these steps check only the texts.
  auto add = [](AppData& d, Envelope e) { (void)insert_envelope(store_of(d), std::move(e)); };
  auto many = [](const std::string& prefix, int count, const std::string& ts) {
    std::vector<Envelope> page;
    for (int i = 0; i < count; ++i)
      page.push_back(make_envelope(prefix + std::to_string(i), "t1", "f", ts));
    return page;
  };
  // Each step changes the store, the read marks or the config in place, and the loop below then
  // writes and compares. Later steps build on the state that earlier ones left.
  const std::pair<const char*, std::function<void(AppData&)>> steps[] = {
      {"empty", [](AppData&) {}},
      {"three envelopes",
       [&](AppData& d) {
         add(d, make_envelope("m1", "t1", "one"));
         add(d, *odd);
         add(d, make_envelope("m3", "t9", ""));
       }},
      {"a read mark", [](AppData& d) { (void)mark_read(d, "m_odd"); }},
      {"an alias", [](AppData& d) { d.config.subscriptions[1].local_alias = "  Mine "; }},
      {"another alias", [](AppData& d) { d.config.subscriptions[1].local_alias = "Ours"; }},
      {"a hidden topic", [](AppData& d) { d.config.subscriptions[0].hidden = true; }},
      {"shown again, alias and mark gone",
       [](AppData& d) {
         d.config.subscriptions[0].hidden = false;
         d.config.subscriptions[1].local_alias = "";
         d.read_ids.clear();
       }},
      {"past the cap, one by one",
       [&](AppData& d) {
         // 205 single inserts go beyond the cap one envelope at a time.
         for (auto& e : many("f", 205, "2025-01-01T00:00:00Z")) add(d, std::move(e));
       }},
      {"a newer page pushes the older ones out",
       [&](AppData& d) {
         // 150 envelopes a year newer than the rest, merged as one page.
         merge_envelope_page(store_of(d), many("p", 150, "2026-01-01T00:00:00Z"));
       }},
      {"an id that left the store comes back with other counts before any write",
       [&](AppData& d) {
         // The last envelope is taken out of both the list and the id set by hand, with no write
         // between. It then comes back with delivered 9, so any text kept for it before is stale.
         const std::string gone = d.envelopes.back().id;
         d.envelope_ids.erase(gone);
         d.envelopes.pop_back();
         Envelope back = make_envelope(gone, "t1", "changed");
         back.delivered = 9;
         add(d, back);
       }},
      {"the newest leaves and comes back with other counts before any write",
       [&](AppData& d) {
         // The same is done at the front: the newest returns with opens 4.
         const std::string newest = d.envelopes.front().id;
         d.envelope_ids.erase(newest);
         d.envelopes.erase(d.envelopes.begin());
         Envelope back = make_envelope(newest, "t1", "changed again");
         back.opens = 4;
         add(d, back);
       }},
      {"one from the middle leaves",
       [](AppData& d) {
         // The id set is updated before the erase, while the index still names the same envelope.
         d.envelope_ids.erase(d.envelopes[d.envelopes.size() / 2].id);
         d.envelopes.erase(d.envelopes.begin() + static_cast<long>(d.envelopes.size() / 2));
       }},
      {"one by one, each written",
       [&](AppData& d) {
         for (auto& e : many("w", 70, "2026-02-01T00:00:00Z")) {
           add(d, std::move(e));
           // A write after every insert checks that the file stays exact across many small writes.
           write_envelopes_json(d);
         }
       }},
      {"live envelopes out of time order, then a page puts them in order",
       [&](AppData& d) {
         // An empty page is merged first, so the store starts in order before the out-of-order
         // inserts.
         merge_envelope_page(store_of(d), {});  // in order first
         write_envelopes_json(d);
         add(d, make_envelope("late", "t1", "between", "2026-01-15T00:00:00Z"));
         write_envelopes_json(d);
         add(d, make_envelope("newest", "t1", "new", "2027-01-01T00:00:00Z"));
         write_envelopes_json(d);
         // Both ends stay as they were: only the middle moves.
         merge_envelope_page(store_of(d), many("q", 1, "2028-01-01T00:00:00Z"));
       }},
      {"status and grouping",
       [](AppData& d) {
         // The quotes inside the offline text check escaping in the snapshot.
         d.config.group_by_run = true;
         d.status = ConnectionStatus::offline("no \"route\"");
       }},
      {"unfollowed topic scrubbed",
       [&](AppData& d) {
         add(d, make_envelope("u1", "t3", "unfollowed"));
         // Dropping t3's subscription before the scrub leaves u1 under a topic no longer followed.
         d.config.subscriptions.pop_back();
         (void)scrub_unfollowed(d, false);
       }},
      {"reloaded from the file", [](AppData& d) { load_envelope_store(d); }},
      {"emptied",
       [](AppData& d) {
         // Both the list and the id set are cleared so they stay in step.
         d.envelopes.clear();
         d.envelope_ids.clear();
       }},
      {"one again", [&](AppData& d) { add(d, *odd); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    std::string file, whole_file, whole_state;
    {
      auto g = s.lock();
      step(*g);
      // The file is written from the live store. whole_file comes from the whole-store writer and
      // file from kept texts, and both are compared with it.
      write_envelopes_json(*g);
      whole_file = envelopes_json_text(g->envelopes);
      file = envelopes_file_text(*g);  // a second pass, from kept texts only
      // The reference snapshot is assembled from freshly built views, the status and the grouping
      // flag.
      StateSnapshot whole;
      whole.envelopes = build_envelope_views(*g);
      whole.connection = g->status;
      whole.group_by_run = g->config.group_by_run;
      whole_state = state_snapshot_json(whole);
    }
    EXPECT_EQ(read("envelopes.json"), whole_file);
    EXPECT_EQ(file, whole_file);
    // The announcement itself, as the page gets it, once written afresh and once from kept rows.
    for (int pass = 0; pass < 2; ++pass) {
      // Advancing one interval before each emit keeps pacing from delaying it, so exactly one
      // event lands per pass.
      pacing_clock_->advance(STATE_ANNOUNCE_INTERVAL);
      const size_t before = host_.events().size();
      emit_state(s);
      auto events = host_.events();
      // Exactly one new event, whose payload must equal the reference snapshot on both passes.
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().first, "vyr-state");
      EXPECT_EQ(events.back().second, whole_state);
    }
  }
}

}  // namespace
}  // namespace vyr::inbox
