/*
 * Tests of the digest mode helpers and of digest.json: the exact pretty text, round trips, every
 * accepted reader form, reader errors with their positions, and a writer that creates its
 * directory and drops failures silently.
 */
#include "vyr/digest/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vyr/util/file.h"
#include "vyr/test/ok.h"

namespace vyr {
namespace {

// Builds a batch with no titles, a count of 0 and an empty alias.
Pending batch(std::string topic, DigestMode mode, uint64_t bucket) {
  Pending p;
  p.topic_id = std::move(topic);
  p.mode = mode;
  p.bucket = bucket;
  return p;
}

// The free-text setting trims white space (a non-ASCII space included) and ignores case; every
// unrecognised text, even one with an inner space, reads as off.
TEST(DigestMode, ParsedFromTheFreeTextSetting) {
  const std::pair<const char*, DigestMode> cases[] = {
      {"hourly", DigestMode::kHourly},
      {"  HOURLY \t", DigestMode::kHourly},
      {"Daily", DigestMode::kDaily},
      {"\xe3\x80\x80"
       "daily",
       DigestMode::kDaily},
      {"", DigestMode::kOff},
      {"off", DigestMode::kOff},
      {"weekly", DigestMode::kOff},
      {"hour ly", DigestMode::kOff},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_digest_mode(text), mode) << text;
  EXPECT_EQ(digest_mode_name(DigestMode::kDaily), "daily");
  EXPECT_EQ(digest_period_secs(DigestMode::kHourly), 3600u);
  // Off has no period of its own, so it shares the daily length.
  EXPECT_EQ(digest_period_secs(DigestMode::kOff), 86400u);
  EXPECT_EQ(digest_mode_from_name("Hourly").error(),
            "unknown variant `Hourly`, expected one of `off`, `hourly`, `daily`");
}

// Fields appear in schema order with two-space indentation and no final line feed; an empty map
// prints as "pending": {}.
TEST(DigestFile, WrittenPrettyAndReadBack) {
  PendingMap map;
  Pending p = batch("t1", DigestMode::kHourly, 484000);
  p.titles = {"first", "second"};
  p.count = 2;
  p.alias = "News";
  map.emplace("t1", p);
  EXPECT_EQ(digest_json_text(map),
            "{\n"
            "  \"pending\": {\n"
            "    \"t1\": {\n"
            "      \"topic_id\": \"t1\",\n"
            "      \"mode\": \"hourly\",\n"
            "      \"bucket\": 484000,\n"
            "      \"titles\": [\n"
            "        \"first\",\n"
            "        \"second\"\n"
            "      ],\n"
            "      \"count\": 2,\n"
            "      \"alias\": \"News\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(digest_json_text({}), "{\n  \"pending\": {}\n}");

  Pending q = batch("t2", DigestMode::kDaily, 20000);
  // The largest u32 count must survive the round trip unchanged.
  q.count = UINT32_MAX;
  // A second entry under a key different from its topic_id; comparing maps does not depend on
  // iteration order.
  map.emplace("other key", q);
  auto back = read_digest_store(digest_json_text(map));
  ASSERT_OK(back);
  EXPECT_EQ(*back, map);
}

// Accepted forms and the number of entries each yields: an empty object, unknown keys, an empty
// array, the Store array form, the Pending array form, the one-key object mode, and a repeated map
// key.
TEST(DigestFile, ReaderForms) {
  const struct {
    const char* text;
    size_t size;
  } good[] = {
      {"{}", 0},
      {R"({"pending":{},"extra":[1]})", 0},
      {"[]", 0},
      {R"([{"k":{"topic_id":"t","mode":"off","bucket":0}}])", 1},
      {R"({"pending":{"k":["t","daily",1,["a"],1,"x"]}})", 1},
      {R"({"pending":{"k":{"topic_id":"t","mode":{"hourly":null},"bucket":1,"more":2}}})", 1},
      {R"({"pending":{"k":{"topic_id":"a","mode":"off","bucket":1},"k":{"topic_id":"b","mode":"off","bucket":2}}})",
       1},
  };
  for (const auto& c : good) {
    auto r = read_digest_store(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(r->size(), c.size) << c.text;
  }
  // With a repeated key the later entry replaces the earlier one, so topic "b" is kept.
  auto replaced = read_digest_store(good[6].text);
  EXPECT_EQ(replaced->at("k").topic_id, "b");
  // The six array values map onto topic_id, mode, bucket, titles, count and alias in that order.
  auto positional = read_digest_store(good[4].text);
  EXPECT_EQ(positional->at("k"), (Pending{"t", DigestMode::kDaily, 1, {"a"}, 1, "x"}));
}

// Each rejected text with its full message, ending in the 1-based line and column where reading
// stopped.
TEST(DigestFile, ReaderRejects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pending":{},"pending":{}})", "duplicate field `pending` at line 1 column 23"},
      {R"("x")", "invalid type: string \"x\", expected struct Store at line 1 column 3"},
      {R"({"pending":{"k":1}})",
       "invalid type: integer `1`, expected struct Pending at line 1 column 17"},
      {R"({"pending":{"k":["t","daily",1]}})",
       "invalid length 3, expected struct Pending with 6 elements at line 1 column 31"},
      {R"({"pending":{"k":{"topic_id":"t","mode":"Hourly","bucket":1}}})",
       "unknown variant `Hourly`, expected one of `off`, `hourly`, `daily` at line 1 column 47"},
      {R"({"pending":{"k":{"topic_id":"t","mode":{"daily":1},"bucket":1}}})",
       "invalid type: integer `1`, expected unit at line 1 column 49"},
      {R"({"pending":{"k":{"topic_id":"t","mode":{"daily":null,"off":null},"bucket":1}}})",
       "expected value at line 1 column 52"},
      {R"({"pending":{"k":{"topic_id":"t","mode":{},"bucket":1}}})",
       "expected value at line 1 column 41"},
      {R"({"pending":{"k":{"topic_id":"t","mode":"off"}}})",
       "missing field `bucket` at line 1 column 45"},
      {R"({"pending":{"k":{"topic_id":"t","mode":"off","bucket":1,"count":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {R"({"pending":{"k":{"topic_id":"t","mode":"off","bucket":1,"bucket":1}}})",
       "duplicate field `bucket` at line 1 column 64"},
      {R"({"pending":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"([{}, {}])", "trailing characters at line 1 column 6"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_digest_store(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// Writes under a missing "app" directory inside a fresh mkdtemp directory, then checks the file
// text matches digest_json_text.
TEST(DigestFile, WriterCreatesTheDirectoryAndDropsFailures) {
  char tmpl[] = "/tmp/vyr-digest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  PendingMap map{{"t", batch("t", DigestMode::kHourly, 1)}};
  write_digest_file(dir + "/app/digest.json", map);
  auto text = read_file(dir + "/app/digest.json");
  // read_file yields a Result holding an optional, which is empty when the file does not exist.
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, digest_json_text(map));
  // A regular file now stands where the directory would be, so the next write cannot succeed; it
  // must return without any sign of the failure.
  ASSERT_TRUE(write_whole_file(dir + "/file", "").ok());
  write_digest_file(dir + "/file/digest.json", map);  // cannot be written: nothing happens
  // Removes the temporary tree.
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace vyr
