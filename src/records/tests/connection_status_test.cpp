/*
 * Checks the JSON form of ConnectionStatus. connection_status_json writes a "kind" tag plus only
 * that kind's own fields, and json::parse reads the same text back to an equal value. The second
 * test pins the parser's exact error texts with their positions.
 */
#include "vyr/records/connection_status.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

TEST(ConnectionStatus, JsonFormOfEachKind) {
  // An empty detail is still written, so offline always carries the key.
  const std::pair<ConnectionStatus, const char*> cases[] = {
      {ConnectionStatus::not_configured(), R"({"kind":"not_configured"})"},
      {ConnectionStatus::offline("HTTP 500"), R"({"kind":"offline","detail":"HTTP 500"})"},
      {ConnectionStatus::offline(""), R"({"kind":"offline","detail":""})"},
      {ConnectionStatus::connecting(), R"({"kind":"connecting"})"},
      {ConnectionStatus::connected(), R"({"kind":"connected"})"},
      {ConnectionStatus::reconnecting(5), R"({"kind":"reconnecting","seconds":5})"},
      {ConnectionStatus::auth_required("unauthorized"),
       R"({"kind":"auth_required","detail":"unauthorized"})"},
      {ConnectionStatus::server_too_old(), R"({"kind":"server_too_old"})"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(connection_status_json(status), text);
    auto back = json::parse<ConnectionStatus>(text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, status) << text;
  }
}

TEST(ConnectionStatus, ReaderRejects) {
  // The column is the count of characters read when the error is found. For example,
  // `{"kind":"gone"}` reports 14, just past `"gone"`. A missing field is reported at the end of
  // the object, column 18 for the offline text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"gone"})",
       "unknown variant `gone`, expected one of `not_configured`, `offline`, `connecting`, "
       "`connected`, `reconnecting`, `auth_required`, `server_too_old` at line 1 column 14"},
      {R"({"kind":"offline"})", "missing field `detail` at line 1 column 18"},
      {R"({"kind":"connected","seconds":1})", "unknown field `seconds` at line 1 column 32"},
      {R"({"kind":"reconnecting","seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"("connected")",
       "invalid type: string \"connected\", expected internally tagged enum ConnectionStatus at "
       "line 1 column 11"},
  };
  // Every case must fail, and with exactly the listed text.
  for (const auto& [text, error] : cases) {
    auto r = json::parse<ConnectionStatus>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace vyr
