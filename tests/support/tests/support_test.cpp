/*
 * Tests of the shared test support: the failure text of the OK assertions, scratch folders, log
 * captures, and a service fixture whose client reaches the service over TLS.
 */
#include "vyr/test/support.h"

#include <gtest/gtest-spi.h>

#include <cstdlib>

#include "vyr/net/api.h"
#include "vyr/util/log.h"

namespace vyr::test {
namespace {

Result<int> failing() { return err("disk on fire"); }
ApiResult<int> unauthorized() { return ApiError::unauthorized(); }

TEST(OkAssertions, PrintTheExpressionAndTheErrorText) {
  // EXPECT_NONFATAL_FAILURE passes when the statement records exactly one non-fatal failure whose
  // message contains this text.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failing()), "failing() failed: disk on fire");
  // Text streamed after the macro is appended, so the expected part still matches.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(unauthorized()) << "extra",
                          "unauthorized() failed: unauthorized");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Status(err("no"))), "failed: no");
  EXPECT_OK(Result<int>(1));
  ASSERT_OK(ok_status());
}

TEST(ScratchDirs, AreFreshAndGoWithTheirContents) {
  std::filesystem::path kept;
  {
    // Two folders with the same name still get different paths, because the counter differs.
    ScratchDir a("x"), b("x");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    std::filesystem::create_directories(a / "deep" / "er");
    kept = a.path();
  }
  // The nested folders went with the object, not only the empty top folder.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(LogCaptures, SeeLinesOnlyWhileAlive) {
  {
    LogCapture log;
    log_warn("first thing");
    log_info("first again");
    EXPECT_TRUE(log.has("WARN first thing"));
    EXPECT_EQ(log.count("first"), 2u);
    EXPECT_FALSE(log.has("second"));
    EXPECT_EQ(log.lines().size(), 2u);
  }
  LogCapture later;
  // Lines logged under the first capture are gone. The new capture sees only what was logged after
  // it was made.
  log_info("second");
  EXPECT_EQ(later.lines().size(), 1u);
}

TEST_F(ServiceTest, SignsInAndTheClientTrustsTheServiceOverTls) {
  auto who = service_.sign_in("reader@example.com");
  ASSERT_OK(who);
  auto topic = service_.create_topic({.is_private = true, .owner_account = who->account});
  ASSERT_OK(topic);
  // start pointed SSL_CERT_FILE at the same CA file the fixture reports.
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), service_.ca_file());

  const std::string url = service_.api_base() + "/v1/topics/" + topic->id + "/messages";
  auto signed_in = service_.client()->send(
      {.url = url, .headers = {{"Authorization", "Bearer " + who->session}}});
  ASSERT_OK(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  auto anonymous = service_.client()->send({.url = url});
  ASSERT_OK(anonymous);
  // The same request without the bearer session is refused, which shows that the 200 above
  // depended on the session.
  EXPECT_EQ(anonymous->status, 401);
}

}  // namespace
}  // namespace vyr::test
