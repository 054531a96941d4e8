// get_soul against the development service: public request, encoded id, strict reading, the
// description rendered and sanitised.
#include "vyr/app/soul.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vyr/test/support.h"

namespace vyr::app {
namespace {

using nlohmann::json;

// Fixture whose state points at the development service and carries a session, so a test can check
// that get_soul never sends it; reply() swaps in a canned answer from the service for requests
// under /v1/topics/.
class SoulTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    AppData data;
    data.config.http_base = service_.api_base();
    data.session = "vyr_sess_should_never_be_sent_anywhere";
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), Host{});
  }
  // Injects a reply fault for any request path starting with /v1/topics/, so get_soul's request
  // answers `status` and `body` in place of the service's own reply.
  void reply(int status, const std::string& body) {
    devservice::ReplyFault f;
    f.path_prefix = "/v1/topics/";
    f.status = status;
    f.body = body;
    service_->inject_reply_fault(f);
  }
  std::shared_ptr<AppState> state_;
};

TEST_F(SoulTest, PublicRequestWithEncodedIdAndKeyOrder) {
  reply(200, R"({"topic_id":"t","visibility":"public","alias":"ops","description":"  ",)"
             R"("description_html":"<script>x</script>","updated_at":"t",)"
             R"("socials":[{"provider":"gh","url":"https://g/x"}],"extra":1})");
  // The id is trimmed to "a b/c" and then percent-encoded: the space becomes %20 and the slash
  // %2F. This gives the target checked below.
  auto s = get_soul(*state_, "  a b/c ");
  ASSERT_OK(s);
  // The answer has a fixed key order whatever the reply's order. The unknown "extra" is dropped
  // and missing members take their defaults; each social gains an empty handle. The reply's
  // description_html is not passed on: it is rendered from the blank description, so it is empty.
  EXPECT_EQ(
      *s,
      R"({"topic_id":"t","alias":"ops","label":"","visibility":"public","description":"  ",)"
      R"("description_html":"","homepage":"","socials":[{"provider":"gh","handle":"","url":"https://g/x"}],)"
      R"("samples":[],"avatar_url":"","sample":false})");
  auto sent = service_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/topics/a%20b%2Fc/soul");
  // A public request carries neither the session nor a cookie.
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
  EXPECT_FALSE(sent[0].header("Cookie").has_value());
  EXPECT_EQ(sent[0].header("Accept").value_or(""), "application/json");
  EXPECT_EQ(sent[0].header("Cache-Control").value_or(""), "no-cache");
}

TEST_F(SoulTest, DescriptionIsRenderedAndSanitised) {
  reply(
      200,
      R"({"topic_id":"t","visibility":"public",)"
      R"("description":"[h](http://x.example) [s](https://x.example) <script>alert(1)</script>"})");
  // The rendered description keeps only the https link as an href; the http link and the script
  // tag are gone.
  auto s = get_soul(*state_, "t_1");
  ASSERT_OK(s);
  std::string html = json::parse(*s)["description_html"];
  EXPECT_EQ(html.find("http://"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://x.example\""), std::string::npos) << html;
  EXPECT_EQ(html.find("script"), std::string::npos) << html;
}

// Every member of a soul is optional: a reply without topic_id or visibility, or with nothing at
// all, answers the defaults of what it lacks.
TEST_F(SoulTest, MissingMembersTakeTheirDefaults) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"{}",
       R"({"topic_id":"","alias":"","label":"","visibility":"","description":"",)"
       R"("description_html":"","homepage":"","socials":[],"samples":[],"avatar_url":"","sample":false})"},
      {R"({"alias":"ops","label":"Ops"})",
       R"({"topic_id":"","alias":"ops","label":"Ops","visibility":"","description":"",)"
       R"("description_html":"","homepage":"","socials":[],"samples":[],"avatar_url":"","sample":false})"},
      {R"({"topic_id":"t_1","samples":[{}]})",
       R"({"topic_id":"t_1","alias":"","label":"","visibility":"","description":"",)"
       R"("description_html":"","homepage":"","socials":[],"samples":[{"id":"","title":"",)"
       R"("preview":"","ts":""}],"avatar_url":"","sample":false})"},
      {R"({"soul":{"topic_id":"t_1","visibility":"public"}})",
       R"({"topic_id":"","alias":"","label":"","visibility":"","description":"",)"
       R"("description_html":"","homepage":"","socials":[],"samples":[],"avatar_url":"","sample":false})"},
  };
  // A member nested under an unknown key such as "soul" is not read, so that case answers only
  // defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Clearing first keeps an earlier case's injected reply from answering this one.
    service_->clear_faults();
    reply(200, c.body);
    auto s = get_soul(*state_, "t_1");
    ASSERT_OK(s);
    EXPECT_EQ(*s, c.want);
  }
}

TEST_F(SoulTest, Failures) {
  struct Case {
    int status;
    const char* body;
    // An entry starting with '~' matches by substring, since the exact text of a decode error is
    // not pinned down. Decode failures include a null member, a duplicate member, a wrong type and
    // a non-object body.
    const char* want;  // the whole error, or "~" + a part of it
  } cases[] = {
      {404, R"({"error":"not_found"})", "not_found"},
      {404, "", "404"},
      {401, "", "unauthorized"},
      {501, "", "server too old"},
      {200, R"({"alias":null})", "~invalid type: null"},
      {200, R"({"alias":"a","alias":"b"})", "~duplicate field `alias`"},
      {200, R"({"sample":"yes"})", "~expected a boolean"},
      {200, "[]", "~struct Soul"},
      {200, R"({"topic_id":null})", "~invalid type: null"},
      {200, R"({"visibility":null})", "~invalid type: null"},
      {200, R"({"topic_id":7})", "~invalid type"},
      {200, R"({"visibility":["public"]})", "~invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_->clear_faults();
    reply(c.status, c.body);
    auto s = get_soul(*state_, "t_1");
    ASSERT_FALSE(s.ok());
    std::string want = c.want;
    // Compares the whole error unless the marker asks for a part of it.
    if (want[0] == '~') {
      EXPECT_NE(s.error().find(want.substr(1)), std::string::npos) << s.error();
    } else {
      EXPECT_EQ(s.error(), want);
    }
  }
  // An id that is blank after trimming fails with this message.
  EXPECT_EQ(get_soul(*state_, " \t ").error(), "missing topic_id");
}

TEST_F(SoulTest, ServiceAnswersTheOwnersProfile) {
  auto topic = service_.create_topic({});
  ASSERT_OK(topic);
  // No fault is injected here, so the service's own reply is read; its topic_id is the id that was
  // asked for.
  auto s = get_soul(*state_, topic->id);
  ASSERT_OK(s);
  EXPECT_EQ(json::parse(*s)["topic_id"], topic->id);
  // An unknown id answers the service's 404, whose error member becomes the error text.
  EXPECT_EQ(get_soul(*state_, "t_000000000000000000000fff").error(), "not_found");
}

}  // namespace
}  // namespace vyr::app
