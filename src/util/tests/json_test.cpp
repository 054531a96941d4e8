/*
 * Tests the vyr::json reader and writer through small records whose schemas say which keys are
 * required, which may be read positionally and where unknown keys are carried. The reader tests
 * compare exact error texts, which name what was found, what was expected and the line and column
 * reached in the input. Values parsed by nlohmann first go through parse_value, whose errors carry
 * no position. The writer tests check pretty and compact layouts, string escaping, replacement of
 * damaged UTF-8, shortest double forms and round trips. A final sweep damages and cuts a valid
 * text at every position.
 */
#include "vyr/util/json.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyr::json {
namespace {

// A record with one field of each kind the readers handle.
struct Rec {
  std::string id;
  bool flag = false;
  // Read as u64: the reject cases show negatives, fractions and even whole-valued floating forms
  // such as 1e3 or 1.0 refused here.
  uint64_t n = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  // The non-zero default lets the tests tell an absent key (stays 3) from a read value.
  uint8_t level = 3;
};

// The unused pointer argument only selects this overload for Rec; the schema is a function-local
// static, so the returned reference stays valid. Only "id" is required; keys declared with field
// keep the member's default when absent.
const Schema<Rec>& json_schema(const Rec*) {
  static const Schema<Rec> s(
      "Rec", {required("id", &Rec::id), field("flag", &Rec::flag), field("n", &Rec::n),
              field("note", &Rec::note), field("tags", &Rec::tags), field("level", &Rec::level)});
  return s;
}

// Positional form allowed.
struct Pair {
  std::string a;
  uint32_t b = 0;
};

const Schema<Pair>& json_schema(const Pair*) {
  // positional() lets a Pair also be read from an array in declaration order, as ["x", 7]; the
  // object form still works.
  static const Schema<Pair> s =
      Schema<Pair>("Pair", {field("a", &Pair::a), field("b", &Pair::b)}).positional();
  return s;
}

// Unknown keys carried.
struct Open {
  std::string id;
  std::optional<uint64_t> count;
  JsonMap extra;
};

const Schema<Open>& json_schema(const Open*) {
  // carry() sends every key not named in the schema into extra instead of skipping it.
  static const Schema<Open> s =
      Schema<Open>("Open", {required("id", &Open::id), field("count", &Open::count)})
          .carry(&Open::extra);
  return s;
}

struct RejectCase {
  const char* text;
  const char* error;
};

// Columns count bytes consumed when the error is found: the empty text gives column 0 and three
// spaces give 3, and in {"title":""} the missing id is reported at column 12, the closing brace.
// The value 18446744073709551616 is one past UINT64_MAX, so it is read as floating point and
// refused, and 256 exceeds u8.
TEST(JsonReader, RejectsWithPositionedTexts) {
  const RejectCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"title\":\"\"}", "missing field `id` at line 1 column 12"},
      {"{\"id\":\"m1\",\"id\":\"m2\"}", "duplicate field `id` at line 1 column 15"},
      {"{\"id\":\"a\",\"flag\":\"x\"}",
       "invalid type: string \"x\", expected a boolean at line 1 column 20"},
      {"{\"id\":\"a\",\"n\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"{\"id\":\"a\",\"n\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {"{\"id\":\"a\",\"n\":1e3}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 17"},
      {"{\"id\":\"a\",\"n\":1.0}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 17"},
      {"{\"id\":\"a\",\"n\":\"5\"}",
       "invalid type: string \"5\", expected u64 at line 1 column 17"},
      {"{\"id\":\"a\",\"n\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {"{\"id\":\"a\",\"level\":256}",
       "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"id\":\"a\",\"flag\":null}",
       "invalid type: null, expected a boolean at line 1 column 21"},
      {"{\"id\":\"a\",\"tags\":{}}", "invalid type: map, expected a sequence at line 1 column 17"},
      {"{\"id\":\"a\",\"tags\":[1]}",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"[]", "invalid type: sequence, expected struct Rec at line 1 column 0"},
      {"\"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"id\" \"a\"}", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\" \"n\":1}", "expected `,` or `}` at line 1 column 11"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"id\":tru}", "expected ident at line 1 column 10"},
      {"{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"a\\q\"}", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a", "EOF while parsing a string at line 1 column 8"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"id\":\"a\",\"n\":01}", "invalid number at line 1 column 16"},
      {"{\"id\":\"a\",\"n\":1.}", "invalid number at line 1 column 17"},
      {"{\"id\":\"a\",\"n\":-}", "invalid number at line 1 column 16"},
      {"{\"id\":\"a\",\"zz\":[1,]}", "trailing comma at line 1 column 19"},
      {"{\"id\":\"a\",\"zz\":[1 2]}", "expected `,` or `]` at line 1 column 19"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"{\"id\":\"a\"} x", "trailing characters at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = parse<Rec>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Each text must fail with exactly its listed error, not just any error.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonReader, ReadsFieldsDefaultsAndOptionals) {
  // The unknown key "x" and its nested value are skipped, a null note gives an empty optional, and
  // absent flag, n and level keep their defaults.
  auto r = parse<Rec>(R"({"id":"m\u00e9\n","x":[1,{"y":null}],"note":null,"tags":["a","b"]})");
  ASSERT_OK(r);
  EXPECT_EQ(r->id, "m\xc3\xa9\n");
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->n, 0u);
  EXPECT_FALSE(r->note.has_value());
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->level, 3);

  // Whitespace around the value is allowed, the escaped surrogate pair becomes one four-byte UTF-8
  // character, and an empty id passes because required only means present.
  auto full = parse<Rec>(
      " {\"level\":255,\"n\":18446744073709551615,\"flag\":true,\"note\":\"\\ud83d\\ude00\",\"id\":"
      "\"\"} \n");
  ASSERT_OK(full);
  EXPECT_EQ(full->level, 255);
  EXPECT_EQ(full->n, UINT64_MAX);
  EXPECT_TRUE(full->flag);
  EXPECT_EQ(full->note, std::optional<std::string>("\xf0\x9f\x98\x80"));
}

TEST(JsonReader, ScalarsAtTopLevel) {
  // Column 5 is the x after the four digits.
  EXPECT_EQ(parse<uint64_t>("1234x").error(), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse<uint64_t>(" 42 ").value(), 42u);
  // INT64_MIN is the lowest accepted i64; one above INT64_MAX is refused as a value out of range,
  // not as a type.
  EXPECT_EQ(parse<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse<int64_t>("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(parse<double>("-0").value(), 0.0);
  // An exponent too large for a double is an error, while one too small silently reads as 0.0.
  EXPECT_EQ(parse<double>("1e400").error(), "number out of range at line 1 column 5");
  EXPECT_EQ(parse<double>("1e-400").value(), 0.0);
  EXPECT_EQ(parse<std::string>("\"a\\/b\\u0041\"").value(), "a/bA");
  // Both unpaired surrogate escapes are refused, each at the column where it is noticed.
  EXPECT_EQ(parse<std::string>("\"\\ud800\"").error(),
            "unexpected end of hex escape at line 1 column 8");
  EXPECT_EQ(parse<std::string>("\"\\udc00\"").error(),
            "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(parse<bool>("\"x\"").error(),
            "invalid type: string \"x\", expected a boolean at line 1 column 3");
  // "-0" reads as the floating point -0.0, so a u32 refuses it although zero is in range.
  EXPECT_EQ(parse<uint32_t>("-0").error(),
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 2");
}

TEST(JsonReader, FoundTextsAreQuotedWithEscapes) {
  EXPECT_EQ(
      parse<bool>(R"("a\"b\\c\n\u0001")").error(),
      "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean at line 1 column 17");
}

// A faulty peer's value can be megabytes long: an error text quotes its start only, within a few
// hundred bytes, and says its full length. Escapes count as written, and no character is split.
TEST(JsonReader, LongFoundTextsAreCut) {
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    std::string value;   // as it stands in the input, between the quotes
    std::string quoted;  // as the error text names it
  } cases[] = {
      // 254 characters and the quotes fill the 256 bytes exactly.
      {repeat("x", 254), "\"" + repeat("x", 254) + "\""},
      {repeat("x", 255), "\"" + repeat("x", 254) + "\"... (255 bytes)"},
      {repeat("x", 1 << 20), "\"" + repeat("x", 254) + "\"... (1048576 bytes)"},
      {repeat("\\n", 1000), "\"" + repeat("\\n", 127) + "\"... (1000 bytes)"},
      {repeat("\\u0001", 100), "\"" + repeat("\\u{1}", 50) + "\"... (100 bytes)"},
      {"x" + repeat("\xc3\xa9", 200), "\"x" + repeat("\xc3\xa9", 126) + "\"... (401 bytes)"},
  };
  for (const auto& c : cases) {
    const std::string text = "\"" + c.value + "\"";
    auto r = parse<bool>(text);
    ASSERT_FALSE(r.ok());
    // The column is the whole text's length, because the string is consumed before its type is
    // checked.
    EXPECT_EQ(r.error(), "invalid type: string " + c.quoted +
                             ", expected a boolean at line 1 column " +
                             std::to_string(text.size()));
  }
  // backtick_quote applies the same 254-byte cut, with backticks instead of quotes.
  EXPECT_EQ(backtick_quote("hourly"), "`hourly`");
  EXPECT_EQ(backtick_quote(repeat("v", 254)), "`" + repeat("v", 254) + "`");
  EXPECT_EQ(backtick_quote(repeat("v", 1 << 20)), "`" + repeat("v", 254) + "`... (1048576 bytes)");
}

TEST(JsonReader, NestingIsBounded) {
  // The depth limit trips at the 128th opening bracket, while 100 nested levels are accepted.
  std::string deep(200, '[');
  auto r = parse<JsonValue>(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse<JsonValue>(ok).ok());
}

TEST(JsonReader, PositionalFormOnlyWhereAllowed) {
  auto good = parse<Pair>(R"(["x", 7])");
  ASSERT_OK(good);
  EXPECT_EQ(good->a, "x");
  EXPECT_EQ(good->b, 7u);
  // Too few elements is a length error, but an extra element is refused as trailing characters at
  // the third element's column.
  EXPECT_EQ(parse<Pair>(R"(["x"])").error(),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
  EXPECT_EQ(parse<Pair>(R"(["x",1,2])").error(), "trailing characters at line 1 column 8");
  EXPECT_EQ(parse<Pair>(R"(7)").error(),
            "invalid type: integer `7`, expected struct Pair at line 1 column 1");
  // The object form needs no "a" since it is not required.
  auto obj = parse<Pair>(R"({"b":2})");
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->b, 2u);
}

TEST(JsonReader, CarriedKeysKeepTheirLastValue) {
  // With "x" twice the carried map keeps 2; the nested object dumps with keys sorted, and a null
  // count is an empty optional.
  auto r = parse<Open>(R"({"id":"a","x":1,"x":2,"y":{"b":1.5,"a":[true,null,-3]},"count":null})");
  ASSERT_OK(r);
  EXPECT_FALSE(r->count.has_value());
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra.at("x").dump(), "2");
  EXPECT_EQ(r->extra.at("y").dump(), R"({"a":[true,null,-3],"b":1.5})");
  // Declared fields are still refused twice, and carried values are checked for syntax.
  EXPECT_EQ(parse<Open>(R"({"id":"a","count":1,"count":2})").error(),
            "duplicate field `count` at line 1 column 27");
  // Carried values are still fully parsed, so a malformed one fails at its own column.
  EXPECT_EQ(parse<Open>(R"({"id":"a","z":[1,}]})").error(), "expected value at line 1 column 18");
}

TEST(JsonReader, MapsLetALaterKeyReplaceAnEarlierOne) {
  using RecMap = std::map<std::string, Rec>;
  // The second "k" replaces the first, leaving two entries.
  auto r = parse<RecMap>(R"({"k":{"id":"a"},"j":{"id":"c"},"k":{"id":"b"}})");
  ASSERT_OK(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("k").id, "b");
  EXPECT_EQ(parse<RecMap>("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReader, ParsedValuesHaveNoPositionsAndNoDuplicates) {
  // nlohmann's own parse already kept the last duplicate, so no duplicate error can arise here,
  // and errors have no position suffix.
  auto dup = parse_value<Rec>(nlohmann::json::parse(R"({"id":"m1","id":"m2"})"));
  ASSERT_OK(dup);
  EXPECT_EQ(dup->id, "m2");
  EXPECT_EQ(parse_value<Rec>(nlohmann::json::parse(R"({"id":5})")).error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse_value<Rec>(nlohmann::json::parse(R"({"n":1})")).error(), "missing field `id`");
  EXPECT_EQ(parse_value<Rec>(nlohmann::json::parse(R"({"id":"a","n":1.0})")).error(),
            "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(parse_value<Rec>(nlohmann::json::array()).error(),
            "invalid type: sequence, expected struct Rec");
}

TEST(JsonWriter, PrettyLayout) {
  Open o;
  o.id = "a\"\\\b\f\n\r\t\x01\x7f\xc3\xa9";
  o.extra.emplace("e", nlohmann::json::object());
  o.extra.emplace("l", nlohmann::json::array());
  o.extra.emplace("n", nlohmann::json::parse(R"({"z":[1,{"q":[]}],"a":-1.25})"));
  EXPECT_EQ(to_pretty(o),
            "{\n"
            "  \"id\": \"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\n"
            "  \"count\": null,\n"
            "  \"e\": {},\n"
            "  \"l\": [],\n"
            "  \"n\": {\n"
            "    \"a\": -1.25,\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {\n"
            "        \"q\": []\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact(o),
            "{\"id\":\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\"count\":null,"
            "\"e\":{},\"l\":[],\"n\":{\"a\":-1.25,\"z\":[1,{\"q\":[]}]}}");
  EXPECT_EQ(to_pretty(std::vector<Rec>{}), "[]");
  // A byte that is not valid UTF-8 is replaced by a fixed three-byte sequence rather than failing.
  EXPECT_EQ(to_pretty(std::string("\xff")), "\"\xef\xbf\xbd\"");
}

// Plain runs meet escapes and damaged UTF-8 at the start, the middle and the end of a text.
TEST(JsonWriter, EscapesAroundPlainRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\"lead", "\"\\\"lead\""},
      {"trail\\", "\"trail\\\\\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"caf\xc3\xa9 \xe2\x82\xac!", "\"caf\xc3\xa9 \xe2\x82\xac!\""},
      {"ok\xffok", "\"ok\xef\xbf\xbdok\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc3\xa9\x80\"", "\"\xc3\xa9\xef\xbf\xbd\\\"\""},
      {std::string("nul\0nul", 7), "\"nul\\u0000nul\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_compact(in), want) << in;
}

TEST(JsonWriter, RecordsRoundTrip) {
  // Every member differs from its default, with UINT64_MAX, an empty tag and level 0, so the round
  // trip must carry each one.
  Rec r;
  r.id = "x";
  r.flag = true;
  r.n = UINT64_MAX;
  r.note = "n";
  r.tags = {"t1", ""};
  r.level = 0;
  auto back = parse<Rec>(to_pretty(r));
  ASSERT_OK(back);
  // Compact forms are compared because Rec has no equality operator.
  EXPECT_EQ(to_compact(*back), to_compact(r));
  EXPECT_EQ(
      to_compact(r),
      R"({"id":"x","flag":true,"n":18446744073709551615,"note":"n","tags":["t1",""],"level":0})");
}

TEST(JsonFormat, DoublesInShortestForm) {
  // Every form shows a decimal point or an exponent; plain notation reaches from 0.00001 up to
  // 1e15 and exponent notation is used beyond, and the sign of -0.0 is kept.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {1e20, "1e20"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.234e-7, "1.234e-7"},
      {123456.789, "123456.789"},
      {-0.0, "-0.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text) << text;
  Writer w(false);
  // NaN has no JSON form, so the writer emits null.
  w.floating(std::nan(""));
  EXPECT_EQ(w.text(), "null");
}

}  // namespace
}  // namespace vyr::json

namespace vyr::json {
namespace {

// Every one-byte change and every cut of a valid text must give a value or one line of error
// text, never a crash or a hang.
TEST(JsonReader, DamagedTextsNeverCrash) {
  // The base text mixes escapes, a surrogate pair, an unknown nested key and every field, so
  // damage lands in each kind of token.
  const std::string base =
      "{\"id\":\"m\\u00e9\\ud83d\\ude00\",\"flag\":true,\"n\":12,\"note\":null,"
      "\"tags\":[\"a\",\"b\"],\"x\":{\"y\":[1.5e3,-2,{\"z\":false}]},\"level\":3}";
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']',  ',',    ':',    '-',
                               '.',  'e', '0',  'n', 't', ' ', '\n', '\x7f', '\xc3', '\xff'};
  size_t failures = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    for (char c : replacements) {
      std::string text = base;
      text[i] = c;
      auto r = parse<Rec>(text);
      auto any = parse<JsonValue>(text);
      // A failure must stay one line and carry its position; both readers run on each text only to
      // show neither crashes or hangs.
      if (!r.ok()) {
        ++failures;
        EXPECT_EQ(r.error().find('\n'), std::string::npos) << text;
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
      }
      (void)any;
    }
    // Each prefix stops before the final closing brace, so every cut must fail.
    auto cut = parse<Rec>(std::string_view(base).substr(0, i));
    EXPECT_FALSE(cut.ok()) << i;
  }
  // Some replacements must fail, or the sweep would check nothing.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace vyr::json
