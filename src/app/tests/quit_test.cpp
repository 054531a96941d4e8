#include "vyr/app/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "run_at_once.h"
#include "vyr/platform/headless.h"
#include "vyr/test/base.h"
#include "vyr/util/file.h"
#include "vyr/util/file_faults.h"

namespace vyr::app {
namespace {

using namespace std::chrono_literals;

// The folder of the test, shared with the process EXPECT_EXIT starts to end in (which runs the
// test again from its start): the first run makes it and names it in the environment.
std::string shared_folder(std::optional<test::ScratchDir>& own) {
  if (const char* dir = std::getenv("VYR_QUIT_TEST_DIR")) return dir;
  own.emplace("quit");
  ::setenv("VYR_QUIT_TEST_DIR", own->str().c_str(), 1);
  return own->str();
}

// A disk whose renames take half a minute: a quit that comes while a store written behind waits
// to be saved still ends within its bound, with status 0 and a WARN naming what was left; the
// store keeps the content it had.
TEST(EndProcessTest, EndsWithinItsBoundWhileTheDiskStallsRenames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, its writer idle
  std::optional<test::ScratchDir> scratch;
  const std::string store = shared_folder(scratch) + "/envelopes.json";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        FaultyFileSystem fs;
        fs.stall_renames(30s);
        ScopedFileSystem seam(fs);
        save_store_file_soon(store, std::string("[]"), Durability::kAtomic);
        platform::HeadlessPlatform hp;
        App app(hp.platform(), run_at_once(), nullptr);
        end_process(app, 0);
      },
      ::testing::ExitedWithCode(0), "WARN quit: the store files written behind were not all saved");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQuitSaveWait + 8s);
  EXPECT_FALSE(std::filesystem::exists(store));
  ::unsetenv("VYR_QUIT_TEST_DIR");
}

}  // namespace
}  // namespace vyr::app
