// The credential store against a real Secret Service, the path a desktop user's secrets take.
// ctest runs each case through run_with_keyring.sh: a private D-Bus session with a throwaway,
// unlocked gnome-keyring, so the user's own keyring is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "round_trip.h"
#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

// scripts/test sets VYR_REQUIRE_SECRET_SERVICE=1: there a missing service fails the test, so CI
// cannot go green without having run it. A plain ctest run on a machine without one skips.
#define VYR_NEED_SECRET_SERVICE()                                                           \
  if (!secret_service_available()) {                                                        \
    const char* require = std::getenv("VYR_REQUIRE_SECRET_SERVICE");                        \
    if (require != nullptr && std::string(require) == "1")                                  \
      GTEST_FAIL() << "no Secret Service answers, and VYR_REQUIRE_SECRET_SERVICE=1 needs "  \
                      "one (is gnome-keyring installed? see run_with_keyring.sh)";          \
    GTEST_SKIP() << "no Secret Service answers on this machine (install gnome-keyring and " \
                    "dbus; run_with_keyring.sh starts a private one)";                      \
  }

std::string unique_service() {
  return "app.quolen.vyr.test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::random_device{}());
}

TEST(SecretServiceTest, RoundTripAgainstRealService) {
  VYR_NEED_SECRET_SERVICE();
  auto store = make_secret_service_store();
  check_round_trip(*store, unique_service());
}

// Where a Secret Service answers, secrets go there: no warning and no file beside the settings.
TEST(SecretServiceTest, OpenChoosesTheServiceOverTheFile) {
  VYR_NEED_SECRET_SERVICE();
  fs::path dir = fs::temp_directory_path() / ("vyr-credstore-open-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(std::random_device{}()));
  int warnings = 0;
  auto store = open_credential_store(dir, [&](const std::string&) { ++warnings; });
  std::string service = unique_service();
  ASSERT_TRUE(store->set(service, "vyr_sess", "vyr_sess_abcdefghijklmnopqrstu").ok());
  EXPECT_EQ(warnings, 0);
  EXPECT_FALSE(fs::exists(dir / std::string(kCredentialFileName)));
  EXPECT_EQ(make_secret_service_store()->get(service, "vyr_sess").value(),
            "vyr_sess_abcdefghijklmnopqrstu");
  EXPECT_TRUE(store->remove(service, "vyr_sess").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyr::platform
