/*
 * Checks the envelope, connection-status and digest-store records against their JSON forms. It
 * covers what the readers accept and refuse, matching error texts by prefix, what the writers
 * emit, and that a write followed by a read gives back the same value. It also covers
 * envelope_crypto_mode and the lenient parse_digest_mode.
 */
#include "vyr/inbox/records.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vyr::inbox {
namespace {

TEST(EnvelopeRecord, MinimalEnvelopeWritesAllNamedKeys) {
  auto e = read_envelope_json(R"({"id":"m1"})");
  ASSERT_OK(e);
  EXPECT_EQ(e->body_bytes, 0u);
  EXPECT_FALSE(e->preview.has_value());
  EXPECT_TRUE(e->extra.empty());
  // The writer emits every named key in a fixed order, writes null for each absent optional and
  // indents by two spaces. An empty list becomes "[]" with no inner newline.
  EXPECT_EQ(envelopes_json_text(std::vector<Envelope>{*e}),
            "[\n  {\n    \"id\": \"m1\",\n    \"topic_id\": \"\",\n    \"topic_alias\": null,\n"
            "    \"topic_label\": null,\n    \"ts\": \"\",\n    \"title\": \"\",\n"
            "    \"body_bytes\": 0,\n    \"sha256\": \"\",\n    \"tags\": null,\n"
            "    \"schema\": null,\n    \"body_type\": null,\n    \"preview\": null,\n"
            "    \"path\": null,\n    \"run_id\": null,\n    \"return_url\": null,\n"
            "    \"delivered\": null,\n    \"opens\": null,\n    \"unique_opens\": null\n  }\n]");
  EXPECT_EQ(envelopes_json_text(std::vector<Envelope>{}), "[]");
}

// The text reader refuses a repeated key, null in a required field, a negative or fractional
// body_bytes, a missing id, a non-object and trailing text. Null in an optional field such as
// preview or opens still reads.
TEST(EnvelopeRecord, ReaderRejectsWhatTheRecordRefuses) {
  struct Case {
    const char* text;
    const char* error_prefix;  // empty: must read
  } cases[] = {
      {R"({"id":"m1","id":"m2"})", "duplicate field `id`"},
      {R"({"id":"m1","title":null})", "invalid type: null"},
      {R"({"id":"m1","preview":null})", ""},
      {R"({"id":"m1","opens":null})", ""},
      {R"({"id":"m1","body_bytes":-1})", "invalid value"},
      {R"({"id":"m1","body_bytes":1.5})", "invalid type"},
      {R"({"topic_id":"t"})", "missing field `id`"},
      {"[ ]", "invalid type"},
      {R"("m1")", "invalid type"},
      {R"({"id":"m1"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto e = read_envelope_json(c.text);
    if (std::string(c.error_prefix).empty()) {
      EXPECT_OK(e) << c.text;
    } else {
      ASSERT_FALSE(e.ok()) << c.text;
      // rfind at position 0 can only match at the start, so this tests the error text's prefix.
      EXPECT_EQ(e.error().rfind(c.error_prefix, 0), 0u) << c.text << ": " << e.error();
    }
  }
}

TEST(EnvelopeRecord, ParsedValueCollapsesDuplicatesAndCarriesExtras) {
  // Only the text reader refuses duplicates. The parsed JSON value has already kept the later id,
  // and read_envelope_value accepts it.
  auto e = read_envelope_value(nlohmann::json::parse(R"({"id":"m1","id":"m2"})"));
  ASSERT_OK(e);
  EXPECT_EQ(e->id, "m2");

  // Unknown keys land in extra, and a repeated unknown key keeps its last copy.
  auto x = read_envelope_json(R"({"id":"m1","x":1,"x":2,"crypto":{"mode":"e2e_mls","epoch":3}})");
  ASSERT_OK(x);
  EXPECT_EQ(x->extra.at("x").dump(), "2");
  std::string text = envelopes_json_text(std::vector<Envelope>{*x});
  // Extras are written back with their keys sorted, epoch before mode, indented one level deeper.
  EXPECT_NE(text.find("\"epoch\": 3,\n      \"mode\": \"e2e_mls\""), std::string::npos) << text;
  auto back = read_envelope_list(text);
  ASSERT_OK(back);
  EXPECT_EQ(back->at(0).extra.at("crypto"), x->extra.at("crypto"));
}

// A string crypto.mode wins. Otherwise a string crypto_mode is used, and any other shape gives no
// mode. An empty string is still returned as a mode.
TEST(EnvelopeRecord, CryptoMode) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":"a","crypto":{"mode":"e2e_mls"}})", "e2e_mls"},
      {R"({"id":"a","crypto":{"mode":5},"crypto_mode":"none"})", "none"},
      {R"({"id":"a","crypto_mode":7})", std::nullopt},
      {R"({"id":"a","crypto":"x"})", std::nullopt},
      {R"({"id":"a","crypto":{"mode":""}})", ""},
      {R"({"id":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = read_envelope_json(c.text);
    ASSERT_OK(e);
    EXPECT_EQ(envelope_crypto_mode(*e), c.want) << c.text;
  }
}

// Each status has a tray text and a compact JSON form. An empty detail drops the colon suffix from
// the text, but the JSON still carries it.
TEST(ConnectionStatusText, TrayWordsAndJson) {
  struct Case {
    ConnectionStatus status;
    const char* text;
    const char* json;
  } cases[] = {
      {ConnectionStatus::not_configured(), "Not configured", R"({"kind":"not_configured"})"},
      {ConnectionStatus::offline(""), "Offline", R"({"kind":"offline","detail":""})"},
      {ConnectionStatus::offline("boom"), "Offline: boom", R"({"kind":"offline","detail":"boom"})"},
      {ConnectionStatus::connecting(), "Connecting\u2026", R"({"kind":"connecting"})"},
      {ConnectionStatus::connected(), "Connected", R"({"kind":"connected"})"},
      {ConnectionStatus::reconnecting(5), "Reconnecting (5s)",
       R"({"kind":"reconnecting","seconds":5})"},
      {ConnectionStatus::auth_required(""), "Auth required",
       R"({"kind":"auth_required","detail":""})"},
      {ConnectionStatus::auth_required("x"), "Auth required: x",
       R"({"kind":"auth_required","detail":"x"})"},
      {ConnectionStatus::server_too_old(), "Server too old", R"({"kind":"server_too_old"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.status), c.text);
    json::Writer w(false);
    write_connection_status_json(w, c.status);
    EXPECT_EQ(w.text(), c.json);
  }
}

TEST(DigestStoreFile, RoundTripAndRejects) {
  PendingMap m;
  // The fields run in this order: topic, mode, bucket, titles, count, label. The six-element
  // positional form in the table below uses the same order.
  m["t_1"] = Pending{"t_1", DigestMode::kHourly, 480000, {"a", "b"}, 2, "Alerts"};
  std::string text = digest_json_text(m);
  auto back = read_digest_store(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, m);
  // An empty map still writes the pending key.
  EXPECT_EQ(digest_json_text({}), "{\n  \"pending\": {}\n}");

  struct Case {
    const char* text;
    // Accepted: an empty object or array, unknown keys, a six-element positional batch and an
    // externally tagged mode. Refused: a mode not spelled exactly, a missing mode, a short array,
    // a repeated pending key, a count of 2^32, a non-object and trailing text.
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"([])", true},
      {R"({"other":1,"pending":{}})", true},
      {R"({"pending":{"k":["t","daily",1,[],0,""]}})", true},
      {R"({"pending":{"k":{"topic_id":"t","mode":{"hourly":null},"bucket":1}}})", true},
      {R"({"pending":{"k":{"topic_id":"t","mode":"Hourly","bucket":1}}})", false},
      {R"({"pending":{"k":{"topic_id":"t","bucket":1}}})", false},
      {R"({"pending":{"k":["t","daily",1]}})", false},
      {R"({"pending":{},"pending":{}})", false},
      {R"({"pending":{"k":{"topic_id":"t","mode":"off","bucket":1,"count":4294967296}}})", false},
      {R"("x")", false},
      {R"({"pending":{}} junk)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_digest_store(c.text).ok(), c.ok) << c.text;
  }
}

// Names are trimmed and matched ignoring case, and anything unknown, empty included, gives kOff.
// The store file, by contrast, refuses "Hourly".
TEST(DigestModeName, ParseIsLenientButFileNamesAreExact) {
  EXPECT_EQ(parse_digest_mode("  HOURLY "), DigestMode::kHourly);
  EXPECT_EQ(parse_digest_mode("Daily"), DigestMode::kDaily);
  EXPECT_EQ(parse_digest_mode("weekly"), DigestMode::kOff);
  EXPECT_EQ(parse_digest_mode(""), DigestMode::kOff);
}

}  // namespace
}  // namespace vyr::inbox
