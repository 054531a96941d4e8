// The owner console's records and pure helpers: readers, writers and their key orders.
#include "vyr/owner/records.h"

#include <gtest/gtest.h>

#include "vyr/net/owned_topics.h"
#include "vyr/test/ok.h"

namespace vyr::owner {
namespace {

// Reading "{}" succeeds with every field at its default. Writing always emits the eleven keys in
// one fixed order, whatever order the input used. Strings default to empty and booleans to false,
// while absent epoch and publish_key come out as null, so only those two are optional values.
TEST(OwnedTopicRecord, ReadsLeniently_WritesAllElevenKeysInOrder) {
  auto empty = read_owned_topic("{}");
  ASSERT_OK(empty);
  EXPECT_EQ(
      write_owned_topic(*empty),
      R"({"topic_id":"","alias":"","label":"","visibility":"","plan":"","frozen":false,)"
      R"("publish_frozen":false,"crypto_mode":"","downgraded":false,"epoch":null,"publish_key":null})");

  // The unknown key "zzz" and its nested content are skipped and not written back. Keys given out
  // of order come back in the canonical order, with epoch as a plain number and publish_key as a
  // string.
  auto full = read_owned_topic(
      R"({"publish_key":"vyr_pk_1","epoch":7,"zzz":[1,{"x":null}],"topic_id":"t_1","frozen":true,"crypto_mode":"e2e_mls"})");
  ASSERT_OK(full);
  EXPECT_EQ(full->epoch, 7u);
  EXPECT_EQ(full->publish_key, "vyr_pk_1");
  EXPECT_TRUE(full->frozen);
  EXPECT_EQ(
      write_owned_topic(*full),
      R"({"topic_id":"t_1","alias":"","label":"","visibility":"","plan":"","frozen":true,)"
      R"("publish_frozen":false,"crypto_mode":"e2e_mls","downgraded":false,"epoch":7,"publish_key":"vyr_pk_1"})");
}

// Each input must fail, and its error must contain the fragment somewhere, since the check is a
// substring search. Together they require unique keys, a non-negative whole epoch, non-null
// strings, real booleans, an object rather than a string or null, no trailing text, and a
// non-empty input.
TEST(OwnedTopicRecord, RefusesWhatTheServiceMustNotSend) {
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {R"({"alias":"a","alias":"b"})", "duplicate field `alias`"},
      {R"({"epoch":-1})", "expected u64"},
      {R"({"epoch":1.5})", "expected u64"},
      {R"({"alias":null})", "expected a string"},
      {R"({"frozen":"yes"})", "expected a boolean"},
      {R"("t_1")", "expected struct OwnedTopic"},
      {R"(null)", "expected struct OwnedTopic"},
      {R"({} x)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  // Streaming the input into the assertion tags any failure with the case that caused it.
  for (const auto& c : cases) {
    auto r = read_owned_topic(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
  // A top-level array is refused for TopicsList, and the error names the struct. A repeated
  // "topics" key is refused even when both values are empty.
  auto list = json::parse<TopicsList>("[]");
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find("struct TopicsList"), std::string::npos) << list.error();
  auto twice = json::parse<TopicsList>(R"({"topics":[],"topics":[]})");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("duplicate field `topics`"), std::string::npos);
}

// Letters, digits and "-._~" pass through unchanged, and every other byte is percent-escaped in
// uppercase hex. Each byte of a multi-byte UTF-8 character is escaped separately, so one accented
// letter of two bytes becomes two escapes. "%" itself becomes %25, so the output decodes back
// unambiguously, and an empty id stays empty.
TEST(PathSegment, EveryIdStaysOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"t_0123456789abcdef01234567", "t_0123456789abcdef01234567"},
      {"a/b c", "a%2Fb%20c"},
      {"A-z.0_9~", "A-z.0_9~"},
      {"50%", "50%25"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"?#&=", "%3F%23%26%3D"},
      {"", ""},
      // Bare dot segments would be normalised away on the way to the service.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
  };
  // Each pair is unpacked into the input and the expected encoding.
  for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;
}

// Writing puts token, publish_key, key_id and grant_id first, each null when absent. Every unknown
// key follows, sorted by the byte order of its name, and nested objects are sorted too, so
// {"b":1,"a":2} is written as {"a":2,"b":1}. Unknown keys are kept here, unlike in OwnedTopic. A
// repeated unknown key keeps its last value, so "x" ends as 2.
TEST(SecretOnceRecord, NamedFieldsFirstThenTheRestInByteOrder) {
  struct Case {
    const char* reply;
    const char* answer;
  } cases[] = {
      {R"({"token":"s","key_id":"ak_1"})",
       R"({"token":"s","publish_key":null,"key_id":"ak_1","grant_id":null})"},
      {R"({"token":null})", R"({"token":null,"publish_key":null,"key_id":null,"grant_id":null})"},
      {R"({"zeta":1,"grant_id":"g","alpha":{"b":1,"a":2},"token":"t"})",
       R"({"token":"t","publish_key":null,"key_id":null,"grant_id":"g","alpha":{"a":2,"b":1},"zeta":1})"},
      {R"({"x":1,"x":2})",
       R"({"token":null,"publish_key":null,"key_id":null,"grant_id":null,"x":2})"},
  };
  for (const auto& c : cases) {
    auto s = read_secret_once(c.reply);
    ASSERT_OK(s) << c.reply;
    EXPECT_EQ(write_secret_once(*s), c.answer) << c.reply;
  }
  // These must all fail: a non-string token, a repeated named key, an array, empty input, and a
  // second object after the first.
  for (const char* bad :
       {R"({"token":5})", R"({"token":"a","token":"b"})", R"(["t"])", "", R"({} {})"}) {
    auto s = read_secret_once(bad);
    EXPECT_FALSE(s.ok()) << bad;
  }
  auto arr = read_secret_once("[]");
  ASSERT_FALSE(arr.ok());
  EXPECT_NE(arr.error().find("struct SecretOnce"), std::string::npos) << arr.error();
}

// The unknown key "surprise" is dropped, and the nine keys are written in a fixed order. Only the
// four key and grant fields default to null; the other strings default to empty.
TEST(InviteResultRecord, NineKeysInOrder_ArrayForm_NullOnlyWhereAllowed) {
  auto sent = json::parse<InviteResult>(R"({"sent":true,"surprise":1})");
  ASSERT_OK(sent);
  EXPECT_EQ(json::to_compact(*sent),
            R"({"topic_id":"","email":"","role":"","next":"","listen_key":null,"grant_id":null,)"
            R"("publish_key":null,"key_id":null,"sent":true})");
  // The array form fills fields by position in the written key order. The six values cover
  // topic_id through grant_id, so the last three keep their defaults and sent stays false.
  auto positional = json::parse<InviteResult>(R"(["t_1","a@b","listen","/inbox","lk","g1"])");
  ASSERT_OK(positional);
  EXPECT_EQ(positional->grant_id, "g1");
  EXPECT_FALSE(positional->sent);
  // Null is refused for email and sent because neither may be null. A repeated key and a bare
  // number are refused too.
  for (const char* bad :
       {R"({"email":null})", R"({"sent":null})", R"({"role":"a","role":"b"})", R"(5)"}) {
    auto r = json::parse<InviteResult>(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_NE(json::parse<InviteResult>("5").error().find("struct InviteResult"), std::string::npos);
}

TEST(CounterRecords, DefaultsOrderAndRefusals) {
  // Counters default to 0 and the unknown "extra" is dropped. The write order is id, topic_id,
  // then the five counters, whatever order the input used.
  auto stats = json::parse<MessageStats>(R"({"opens":3,"extra":true,"topic_id":"t","id":"m"})");
  ASSERT_OK(stats);
  EXPECT_EQ(
      json::to_compact(*stats),
      R"({"id":"m","topic_id":"t","delivered":0,"fanout_attempted":0,"fanout_gone":0,"opens":3,"unique_opens":0})");
  // The third array element lands in delivered, the third field, so it reads 4.
  auto short_array = json::parse<MessageStats>(R"(["m","t",4])");
  ASSERT_OK(short_array);
  EXPECT_EQ(short_array->delivered, 4u);
  // Counters must be plain non-negative integers, so 1.0 and 1e2 are refused even though their
  // values are whole. An array of eight elements is refused because it is longer than the seven
  // fields.
  for (const char* bad :
       {R"({"opens":null})", R"({"opens":-1})", R"({"opens":1.0})", R"({"opens":1e2})",
        R"({"id":null})", R"(["m","t",1,2,3,4,5,6])", R"("x")"}) {
    EXPECT_FALSE(json::parse<MessageStats>(bad).ok()) << bad;
  }
  EXPECT_NE(json::parse<MessageStats>("true").error().find("struct MessageStats"),
            std::string::npos);

  // A member may be missing (its default), limits and used may be any JSON value, null included;
  // plan and period must be texts when present.
  struct UsageCase {
    const char* reply;
    const char* want;  // the answer, or nullptr for a refusal
  };
  // In the first case, the nested "used" object is written with its keys sorted (envelopes before
  // stored_bytes) and "x" is dropped. A short array such as ["p"] fills plan and leaves the rest
  // at their defaults.
  const UsageCase usage_cases[] = {
      {R"({"plan":"free","period":"p","used":{"stored_bytes":5,"envelopes":2},)"
       R"("limits":{"a":[1,"a"]},"x":1})",
       R"({"plan":"free","period":"p","limits":{"a":[1,"a"]},"used":{"envelopes":2,"stored_bytes":5}})"},
      {"{}", R"({"plan":"","period":"","limits":null,"used":null})"},
      {R"({"used":{"f":1.5,"i":2}})",
       R"({"plan":"","period":"","limits":null,"used":{"f":1.5,"i":2}})"},
      {R"({"plan":"free","period":"p","limits":null,"used":null})",
       R"({"plan":"free","period":"p","limits":null,"used":null})"},
      {R"({"limits":[1,"a"],"used":7})", R"({"plan":"","period":"","limits":[1,"a"],"used":7})"},
      {R"({"limits":"none"})", R"({"plan":"","period":"","limits":"none","used":null})"},
      {R"(["p","q",{},{"f":1.5,"i":2}])",
       R"({"plan":"p","period":"q","limits":{},"used":{"f":1.5,"i":2}})"},
      {R"(["p"])", R"({"plan":"p","period":"","limits":null,"used":null})"},
      {R"({"plan":null})", nullptr},
      {R"({"period":null})", nullptr},
      {R"({"plan":5})", nullptr},
      {R"({"period":{}})", nullptr},
      {R"({"plan":"a","plan":"b"})", nullptr},
      {R"(["p","q",1,2,3])", nullptr},  // a value beyond the last field
      {"[null]", nullptr},
      {"7", nullptr},
  };
  // SCOPED_TRACE labels every failure inside this iteration with its reply.
  for (const UsageCase& c : usage_cases) {
    SCOPED_TRACE(c.reply);
    auto read = json::parse<UsageMeter>(c.reply);
    if (c.want == nullptr) {
      EXPECT_FALSE(read.ok());
    } else {
      ASSERT_OK(read);
      EXPECT_EQ(json::to_compact(*read), c.want);
    }
  }
  EXPECT_NE(json::parse<UsageMeter>("true").error().find("struct UsageMeter"), std::string::npos);

  // Unset counters come out as 0 and unset booleans as false. A negative rows value is refused,
  // and a top-level array names the struct in its error.
  auto deleted = json::parse<DeleteResult>(R"({"already_deleted":true})");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(
      json::to_compact(*deleted),
      R"({"topic_id":"","deleted_at":"","already_deleted":true,"publish_keys":0,"grants":0,"messages":0,"rows":0,"remaining":false})");
  EXPECT_FALSE(json::parse<DeleteResult>(R"({"rows":-2})").ok());
  EXPECT_NE(json::parse<DeleteResult>("[]").error().find("struct DeleteResult"), std::string::npos);
}

// The age is now minus the timestamp, clamped to "0s" for times in the future, and named with the
// largest whole unit. For example, 90 seconds back reads "1m". An offset is applied before the
// difference, so 12:00+02:00 means 10:00 UTC and reads "14h" before midnight. Lowercase "t" and
// "z" and surrounding spaces are accepted. A missing zone, a bare ".", a one-digit offset hour,
// month 13 or hour 24 yields "".
TEST(RelativeAge, ParsesRfc3339AndNamesTheLargestUnit) {
  // 2025-01-01T00:00:00Z
  const int64_t now = 1735689600;
  struct Case {
    const char* ts;
    const char* want;
  } cases[] = {
      {"2024-12-31T23:58:30Z", "1m"},
      {"2024-12-29T21:00:00Z", "2d"},
      {"2025-01-01T00:00:30Z", "0s"},  // future
      {"2024-12-31T23:59:59.5z", "1s"},
      {"2025-01-01T12:00:00.123+02:00", "0s"},
      {"2024-12-31T12:00:00.123+02:00", "14h"},
      {"2024-12-31t23:00:00-01:00", "0s"},
      {"  2024-12-31T23:00:00Z  ", "1h"},
      {"2024-12-31 23:00:00Z", ""},
      {"2024-12-31T23:00:00", ""},
      {"2024-12-31T23:00:00.Z", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-12-31T23:00:00+2:00", ""},
      {"2024-12-31T24:00:00Z", ""},
      {"2024-02-31T00:00:00Z", "305d"},  // day 31 is taken in any month
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_age(c.ts, now), c.want) << c.ts;
}

// Sorting puts current sessions first and keeps input order within each group, giving B, D, A, C.
// A blank label titles the row "Unknown client". The version is trimmed and prefixed with "v", and
// a blank or null version gives "". Activity joins the two ages with a middle dot. The user agent
// is cut to 60 characters and shown only for web sessions.
TEST(SessionsView, RowsOrderedTitledAndWorded) {
  const int64_t now = 1735689600;
  auto list = json::parse<SessionList>(R"({"sessions":[
      {"id":"A","client":"desktop","label":"Laptop","current":false,"user_agent":"ua"},
      {"id":"B","client":"web","label":"  ","current":true,"client_version":" 1.2 ",
       "created_at":"2024-12-31T23:58:30Z","last_seen_at":"2024-12-29T21:00:00Z",
       "user_agent":")" + std::string(75, 'u') +
                                       R"("},
      {"id":"C","client":"desktop","label":"Pc","current":false,"client_version":"  "},
      {"id":"D","client":"cli","label":"Cli","current":true,"client_version":null}],"other":1})");
  ASSERT_OK(list);
  std::vector<DeviceRow> rows;
  for (const auto& s : sort_sessions_current_first(list->sessions))
    rows.push_back(device_row(s, now));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id + rows[1].id + rows[2].id + rows[3].id, "BDAC");
  EXPECT_EQ(rows[0].title, "Unknown client");
  EXPECT_EQ(rows[0].confirm, "Sign out Unknown client?");
  EXPECT_EQ(rows[0].version, "v1.2");
  EXPECT_EQ(rows[0].activity, "signed in 1m \u00b7 active 2d");
  EXPECT_EQ(rows[0].user_agent, std::string(60, 'u'));
  EXPECT_EQ(rows[2].user_agent, "");  // not a browser session
  EXPECT_EQ(rows[1].version, "");
  EXPECT_EQ(rows[1].activity, "");
  // A loaded view writes each row's keys in a fixed order and adds one shared confirm_body.
  EXPECT_EQ(
      devices_view_loaded({rows[1]}),
      R"({"state":"loaded","rows":[{"id":"D","title":"Cli","version":"","current":true,"activity":"",)"
      R"("user_agent":"","confirm":"Sign out Cli?"}],"confirm_body":"It will need to sign in again."})");
  EXPECT_EQ(devices_view_failed("x"), R"({"state":"failed","message":"x"})");

  // A list without "sessions" is refused, as is an entry that lacks "current".
  EXPECT_FALSE(json::parse<SessionList>("{}").ok());
  EXPECT_FALSE(
      json::parse<SessionList>(R"({"sessions":[{"id":"A","client":"web","label":"x"}]})").ok());
}

}  // namespace
}  // namespace vyr::owner
