#include "vyr/inbox/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fixture.h"
#include "vyr/test/ok.h"

namespace vyr::inbox {
namespace {

Envelope env(std::string id, std::string ts, std::string title = "") {
  Envelope e;
  e.id = std::move(id);
  e.ts = std::move(ts);
  e.title = std::move(title);
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  EnvelopeStore store() { return EnvelopeStore{list_, ids_}; }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& e : list_) out.push_back(e.id);
    return out;
  }
  // The invariants every store operation keeps.
  void check_invariants() const {
    ASSERT_LE(list_.size(), MAX_ENVELOPES);
    IdSet seen;
    for (const auto& e : list_) {
      EXPECT_FALSE(e.id.empty());
      EXPECT_TRUE(seen.insert(e.id).second) << "repeated id " << e.id;
    }
    EXPECT_EQ(seen, ids_);
  }
  EnvelopeList list_;
  IdSet ids_;
};

TEST_F(StoreTest, InsertRefusesEmptyAndKnownIdsAndNeverUpdates) {
  EXPECT_FALSE(insert_envelope(store(), env("", "2025")));
  EXPECT_TRUE(insert_envelope(store(), env("m1", "2025-01-01", "first")));
  EXPECT_FALSE(insert_envelope(store(), env("m1", "2026-01-01", "changed")));
  ASSERT_EQ(list_.size(), 1u);
  EXPECT_EQ(list_[0].title, "first");
  EXPECT_EQ(list_[0].ts, "2025-01-01");
  check_invariants();
}

TEST_F(StoreTest, InsertGoesToTheFrontAndTheBackLeavesWhateverItsTs) {
  // The entry at the back is the newest by ts: it still leaves at the 201st insertion.
  ASSERT_TRUE(insert_envelope(store(), env("newest", "2099-12-31")));
  for (int i = 0; i < 199; ++i) {
    ASSERT_TRUE(insert_envelope(store(), env("m" + std::to_string(i), "2025-01-01")));
  }
  ASSERT_EQ(list_.size(), 200u);
  EXPECT_EQ(list_.back().id, "newest");
  ASSERT_TRUE(insert_envelope(store(), env("old", "1999-01-01")));
  EXPECT_EQ(list_.size(), 200u);
  EXPECT_EQ(list_.front().id, "old");
  EXPECT_FALSE(id_set_contains(ids_, "newest"));
  EXPECT_EQ(list_.back().id, "m0");
  check_invariants();
}

TEST_F(StoreTest, OrderIsTsThenIdByteWise) {
  struct Case {
    Envelope a, b;
    int want;
  } cases[] = {
      {env("a", "2025-01-02"), env("b", "2025-01-01"), -1},
      {env("a", "2025-01-01"), env("b", "2025-01-01"), 1},  // equal ts: greater id first
      {env("x", "2025-01-01T00:00:00Z"), env("x", "2025-01-01T00:00:00"), -1},  // longer wins
      {env("x", ""), env("y", "0"), 1},           // empty ts sorts last
      {env("x", "\xC3\xA9"), env("y", "z"), -1},  // bytes compare unsigned
      {env("same", "t"), env("same", "t"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(envelope_order(c.a, c.b), c.want)
        << c.a.id << "/" << c.a.ts << " vs " << c.b.id << "/" << c.b.ts;
  }
}

TEST_F(StoreTest, MergeSortsDedupesAndCaps) {
  std::vector<Envelope> page;
  for (int i = 0; i < 250; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2025-01-01T00:%02d:%02d", i / 60, i % 60);
    page.push_back(env("p" + std::to_string(i), ts));
  }
  EXPECT_TRUE(merge_envelope_page(store(), page));
  // The newest 200 stay, wherever the page lists them.
  ASSERT_EQ(list_.size(), 200u);
  EXPECT_EQ(list_.front().id, "p249");
  EXPECT_EQ(list_.back().id, "p50");
  check_invariants();
  // The same page again brings nothing: the store is left as it was.
  EXPECT_FALSE(merge_envelope_page(store(), page));
  EXPECT_EQ(list_.front().id, "p249");
}

// A live insertion keeps its own rule (to the front, the back leaves whatever its ts); a merge
// then keeps the newest: here it lets the live one go, the oldest, rather than the back one.
TEST_F(StoreTest, AMergeLetsTheOldestGoNotTheBackOne) {
  merge_envelope_page(store(), testing::topic_history("L", 200, 100));
  ASSERT_TRUE(insert_envelope(store(), env("late", "2026-03-01T00:00:50Z")));
  EXPECT_EQ(list_.front().id, "late");
  EXPECT_EQ(list_.back().id, "L1");  // L0 left at the back
  // Older than every other stored one, newer than the live one: it takes the live one's place.
  EXPECT_TRUE(merge_envelope_page(store(), {env("mid", "2026-03-01T00:01:00Z")}));
  EXPECT_FALSE(id_set_contains(ids_, "late"));
  EXPECT_EQ(list_.back().id, "mid");
  EXPECT_EQ(list_[198].id, "L1");
  check_invariants();
}

TEST_F(StoreTest, MergeKeepsTheLaterCopyOfARepeatedId) {
  merge_envelope_page(store(), {env("m1", "t1", "early"), env("m1", "t1", "late")});
  ASSERT_EQ(list_.size(), 1u);
  EXPECT_EQ(list_[0].title, "late");
  check_invariants();
}

TEST_F(StoreTest, EmptyMergePutsALiveInsertionBackInOrder) {
  merge_envelope_page(store(), {env("b", "2025-02"), env("a", "2025-01")});
  ASSERT_TRUE(insert_envelope(store(), env("old", "2024-12")));
  EXPECT_EQ(order(), (std::vector<std::string>{"old", "b", "a"}));
  merge_envelope_page(store(), {});
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "old"}));
  check_invariants();
}

TEST_F(StoreTest, ReadingTheStoreFileKeepsTheNewest) {
  struct Case {
    std::string what;
    std::string text;
    size_t keep;
    std::string ids;  // newest first, joined by ","; or the error
    size_t read = 0;
  };
  const Case cases[] = {
      {"empty", "[]", 3, "", 0},
      {"fewer than kept", R"([{"id":"a","ts":"1"},{"id":"b","ts":"2"}])", 3, "b,a", 2},
      {"the newest by ts, then id",
       R"([{"id":"a","ts":"1"},{"id":"d","ts":"4"},{"id":"b","ts":"2"},{"id":"c","ts":"4"}])", 2,
       "d,c", 4},
      {"empty id skipped", R"([{"id":"","ts":"9"},{"id":"a","ts":"1"}])", 3, "a", 2},
      {"the later copy of an id",
       R"([{"id":"a","ts":"9"},{"id":"b","ts":"5"},{"id":"a","ts":"1"}])", 2, "b,a", 3},
      {"not a list", "{}", 3, "invalid type: map, expected a sequence at line 1 column 0"},
      {"a bad element", R"([{"id":"a"},{"id":3}])", 3, "invalid type"},
      {"trailing text", R"([{"id":"a"}] x)", 3, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t read = 99;
    auto r = read_newest_envelopes(c.text, c.keep, &read);
    if (!r.ok()) {
      EXPECT_EQ(r.error().rfind(c.ids, 0), 0u) << r.error();
      // The same text as the plain list reader gives.
      EXPECT_EQ(r.error(), read_envelope_list(c.text).error());
      continue;
    }
    std::string ids;
    for (const auto& e : *r) ids += (ids.empty() ? "" : ",") + e.id;
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(read, c.read);
  }
  // A long list folds as it goes and still keeps exactly the newest.
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    char ts[16];
    std::snprintf(ts, sizeof ts, "%05d", (i * 37) % 5000);
    text += (i ? "," : "") + std::string(R"({"id":"x)") + ts + R"(","ts":")" + ts + "\"}";
  }
  size_t read = 0;
  auto r = read_newest_envelopes(text + "]", 5, &read);
  ASSERT_OK(r);
  EXPECT_EQ(read, 5000u);
  std::string ids;
  for (const auto& e : *r) ids += (ids.empty() ? "" : ",") + e.id;
  EXPECT_EQ(ids, "x04999,x04998,x04997,x04996,x04995");
}

}  // namespace
}  // namespace vyr::inbox
