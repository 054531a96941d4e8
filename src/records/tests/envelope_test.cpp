/*
 * Tests the Envelope record. It is read from JSON text, from a json::Reader or from a parsed
 * nlohmann value, and lists of envelopes are written as pretty JSON. Keys the struct does not
 * declare are carried in `extra` and written after the declared ones. Error texts are compared
 * exactly, with a line and column when read from text and without them when read from a value. The
 * list file must be read all or nothing, and oversize texts are capped with a single warning.
 */
#include "vyr/records/envelope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <deque>

#include "vyr/util/file.h"
#include "vyr/test/base.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr {
namespace {

// Only id is required. Strings default to empty, counts to zero and optionals to absent.
TEST(Envelope, MinimalRecordTakesDefaultsAndWritesAllKeys) {
  auto e = read_envelope_json(R"({"id":"m1"})");
  ASSERT_OK(e);
  EXPECT_EQ(e->id, "m1");
  EXPECT_EQ(e->topic_id, "");
  EXPECT_EQ(e->body_bytes, 0u);
  EXPECT_FALSE(e->preview.has_value());
  EXPECT_TRUE(e->extra.empty());
  // Every declared key is written in a fixed order, with absent optionals as null, so readers
  // always see the same set of keys.
  EXPECT_EQ(envelopes_json_text(std::vector<Envelope>{*e}),
            "[\n"
            "  {\n"
            "    \"id\": \"m1\",\n"
            "    \"topic_id\": \"\",\n"
            "    \"topic_alias\": null,\n"
            "    \"topic_label\": null,\n"
            "    \"ts\": \"\",\n"
            "    \"title\": \"\",\n"
            "    \"body_bytes\": 0,\n"
            "    \"sha256\": \"\",\n"
            "    \"tags\": null,\n"
            "    \"schema\": null,\n"
            "    \"body_type\": null,\n"
            "    \"preview\": null,\n"
            "    \"path\": null,\n"
            "    \"run_id\": null,\n"
            "    \"return_url\": null,\n"
            "    \"delivered\": null,\n"
            "    \"opens\": null,\n"
            "    \"unique_opens\": null\n"
            "  }\n"
            "]");
  // An empty list is written as "[]" with no line breaks. A deque works as well as a vector.
  EXPECT_EQ(envelopes_json_text(std::deque<Envelope>{}), "[]");
}

TEST(Envelope, RejectsWithTheReaderTexts) {
  // Reading text refuses a repeated key, here reported at column 15, just past the second "id".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"m1","id":"m2"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"m1","title":null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"id":"m1","body_bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"id":"m1","body_bytes":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"id":"m1","opens":"3"})",
       "invalid type: string \"3\", expected u64 at line 1 column 22"},
      {R"({"id":"m1","tags":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"topic_id":"t"})", "missing field `id` at line 1 column 16"},
      {"[ ]", "invalid type: sequence, expected struct Envelope at line 1 column 0"},
      {R"("m1")", "invalid type: string \"m1\", expected struct Envelope at line 1 column 4"},
      {R"({"id":"m1"} {})", "trailing characters at line 1 column 13"},
  };
  for (const auto& [text, error] : cases) {
    auto e = read_envelope_json(text);
    ASSERT_FALSE(e.ok()) << text;
    EXPECT_EQ(e.error(), error) << text;
  }
}

// A null on a declared optional reads as absent, but an unknown key keeps its null in extra.
TEST(Envelope, NullOptionalsAreAbsent) {
  auto e =
      read_envelope_json(R"({"id":"m1","preview":null,"opens":null,"tags":null,"opens2":null})");
  ASSERT_OK(e);
  EXPECT_FALSE(e->preview.has_value());
  EXPECT_FALSE(e->opens.has_value());
  EXPECT_FALSE(e->tags.has_value());
  ASSERT_EQ(e->extra.count("opens2"), 1u);  // unknown keys keep null as a value
  EXPECT_TRUE(e->extra.at("opens2").get().is_null());
}

// nlohmann::json::parse itself keeps the last of two equal keys, so the value path sees "m2" and
// cannot refuse the repeat. Its errors have no position suffix.
TEST(Envelope, ParsedValuesCollapseDuplicatesAndCarryNoPosition) {
  auto e = read_envelope_value(nlohmann::json::parse(R"({"id":"m1","id":"m2"})"));
  ASSERT_OK(e);
  EXPECT_EQ(e->id, "m2");
  EXPECT_EQ(read_envelope_value(nlohmann::json::parse(R"({"id":"m1","body_bytes":-1})")).error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_envelope_value(nlohmann::json::parse(R"({"title":"t"})")).error(),
            "missing field `id`");
  EXPECT_EQ(read_envelope_value(nlohmann::json::parse("[]")).error(),
            "invalid type: sequence, expected struct Envelope");
}

// The reader skips the leading blanks, reads one object and stops at the comma; the text after it
// causes no error here.
TEST(Envelope, ReaderPositionedInsideALargerText) {
  json::Reader r(R"(  {"id":"a"}, {"id":"b"})");
  auto e = read_envelope_json(r);
  ASSERT_OK(e);
  EXPECT_EQ(e->id, "a");
}

// The unknown "x" appears twice, and the later value 2 is kept. On output the carried keys come
// after unique_opens in name order, and nested keys are sorted too: "epoch" is written before
// "mode".
TEST(Envelope, CarriedKeysRoundTripAfterTheDeclaredOnes) {
  auto e = read_envelope_json(
      R"({"x":1,"id":"m1","crypto":{"mode":"e2e_mls","epoch":3},"x":2,"delivered":5,"path":["a","b"]})");
  ASSERT_OK(e);
  EXPECT_EQ(e->extra.at("x").dump(), "2");
  std::string text = envelopes_json_text(std::vector<Envelope>{*e});
  EXPECT_NE(text.find("    \"unique_opens\": null,\n"
                      "    \"crypto\": {\n"
                      "      \"epoch\": 3,\n"
                      "      \"mode\": \"e2e_mls\"\n"
                      "    },\n"
                      "    \"x\": 2\n"
                      "  }\n"
                      "]"),
            std::string::npos)
      << text;
  auto back = read_envelope_list(text);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(envelopes_json_text(*back), text);
  // Changing the clone's extra must leave the source unchanged.
  Envelope copy = clone_envelope(*e);
  copy.extra.at("x") = nlohmann::json("changed");
  EXPECT_EQ(e->extra.at("x").dump(), "2");  // the copy is deep
}

// A string crypto.mode is returned. When it is missing or not a string, a string crypto_mode is
// used; a non-string crypto_mode or a crypto that is not an object gives nothing. An empty mode
// comes back as "", not absent.
TEST(Envelope, CryptoModeLookup) {
  const struct {
    const char* extra;
    std::optional<std::string> mode;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"crypto":{"mode":"e2e_mls"}})", "e2e_mls"},
      {R"({"crypto":{"mode":5},"crypto_mode":"none"})", "none"},
      {R"({"crypto_mode":7})", std::nullopt},
      {R"({"crypto":"x"})", std::nullopt},
      {R"({"crypto":{"mode":""}})", ""},
      {R"({"crypto":{"epoch":1},"crypto_mode":"e2e_mls"})", "e2e_mls"},
  };
  for (const auto& c : cases) {
    Envelope e;
    const nlohmann::json extra = nlohmann::json::parse(c.extra);
    // The cases build extra by copying each top-level member of the parsed object.
    for (const auto& [k, v] : extra.items()) e.extra.emplace(k, v);
    EXPECT_EQ(envelope_crypto_mode(e), c.mode) << c.extra;
  }
}

// Two hundred good entries followed by one with a numeric id must fail as a whole, not yield the
// first two hundred.
TEST(Envelope, StoreFileIsAllOrNothing) {
  std::string good = "[";
  for (int i = 0; i < 200; ++i)
    good += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  std::string bad = good + R"(,{"id":3}])";
  good += "]\n";
  auto ok = read_envelope_list(good);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 200u);
  EXPECT_FALSE(read_envelope_list(bad).ok());
  EXPECT_EQ(read_envelope_list("{}").error(),
            "invalid type: map, expected a sequence at line 1 column 0");

  test::ScratchDir dir("envelopes");
  std::string path = dir.str() + "/envelopes.json";
  write_envelopes_file(path, *ok);
  auto text = read_file(path);
  ASSERT_TRUE(text.ok() && text->has_value());
  // The file holds exactly envelopes_json_text for the list.
  EXPECT_EQ(**text, envelopes_json_text(*ok));
  // The parent folder does not exist. The write gives no result to check and must simply return.
  write_envelopes_file(dir.str() + "/missing/envelopes.json", *ok);  // dropped silently
}

// Every text field is capped at a character boundary, with one WARN per envelope that names what
// was cut; a link is dropped rather than cut.
TEST(Envelope, OversizeTextsAreCutAtACharacterWithOneWarning) {
  const size_t max = ENVELOPE_TEXT_MAX_CHARS;
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string what;
    std::string fields;     // JSON members added to {"id":"m1"} (the id itself may be replaced)
    std::string warning;    // "" when nothing changes
    std::string check_key;  // a text field to check after capping
    size_t chars = 0;       // its length in characters afterwards
  };
  // wide is one character over the limit. euro is exactly at the limit in characters but three
  // times that in bytes and must not be cut, which shows the limit counts characters. emoji is
  // five over, at four bytes each.
  const std::string big(1024 * 1024, 'x');
  const std::string wide = repeat("\u00e9", max + 1);       // 2 bytes each
  const std::string euro = repeat("\u20ac", max);           // 3 bytes each, just fits
  const std::string emoji = repeat("\U0001F600", max + 5);  // 4 bytes each
  // The warning lists every cut field in one line, carried keys such as note included. A long id
  // is shown by its first 64 characters and an ellipsis.
  const Case cases[] = {
      {"ordinary", R"("title":"Build 42 passed","preview":"all green")", "", "title", 15},
      {"1 MB title", R"("title":")" + big + "\"", "envelope m1: title cut to 4096 characters",
       "title", max},
      {"two-byte characters", R"("title":")" + wide + "\"",
       "envelope m1: title cut to 4096 characters", "title", max},
      {"exactly the limit in three-byte characters", R"("title":")" + euro + "\"", "", "title",
       max},
      {"several fields, one line",
       R"("preview":")" + emoji + R"(","tags":["ok",")" + big + R"("],"note":")" + big + "\"",
       "envelope m1: tags, preview, note cut to 4096 characters", "preview", max},
      {"link dropped", R"("return_url":"https://example.com/)" + big + "\"",
       "envelope m1: return_url dropped, longer than 4096 characters", "", 0},
      {"long id shown by its start", R"("id":")" + big + R"(","topic_alias":")" + big + "\"",
       "envelope " + std::string(64, 'x') + "\u2026: id, topic_alias cut to 4096 characters", "id",
       max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // When the case gives its own id, it replaces "m1" instead of making a repeated key, which the
    // reader would refuse.
    const bool own_id = c.fields.rfind(R"("id":)", 0) == 0;
    auto e = read_envelope_json((own_id ? "{" : R"({"id":"m1",)") + c.fields + "}");
    ASSERT_TRUE(e.ok()) << e.error().substr(0, 200);
    std::vector<std::string> lines;
    bool changed = false;
    {
      test::LogCapture log;
      changed = cap_envelope_texts(*e);
      lines = log.lines();
    }
    // cap_envelope_texts returns true exactly when a warning is expected.
    EXPECT_EQ(changed, !c.warning.empty());
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN " + c.warning), std::string::npos) << lines[0];
    }
    // Writing and parsing back proves each cut top-level string ended on a character boundary and
    // is still valid UTF-8.
    const nlohmann::json back = nlohmann::json::parse(envelopes_json_text(std::vector{*e}))[0];
    for (const auto& [key, value] : back.items()) {
      if (value.is_string()) {
        EXPECT_TRUE(is_valid_utf8(value.get<std::string>())) << key;
      }
    }
    if (!c.check_key.empty()) {
      EXPECT_EQ(char_count(back[c.check_key].get<std::string>()), c.chars);
    }
    if (c.what == "link dropped") {
      EXPECT_TRUE(back["return_url"].is_null());
    }
    if (c.what == "several fields, one line") {
      EXPECT_EQ(back["tags"][0], "ok");
      // The long tag and note are made of one-byte 'x', so their byte size equals the character
      // limit. The short "ok" tag is left as it was.
      EXPECT_EQ(back["tags"][1].get<std::string>().size(), max);
      EXPECT_EQ(back["note"].get<std::string>().size(), max);
    }
  }
}

}  // namespace
}  // namespace vyr
