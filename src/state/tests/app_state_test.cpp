/*
 * Tests for AppState and its free helpers, each run against a fresh AppState built from
 * default_config over a temporary folder of its own: generation counting and store flushing in
 * restart_sync, try_lock, api_context's session check and copy, clone_config, save_config_file and
 * write_whole_file.
 */
#include "vyr/state/app_state.h"
#include "vyr/test/ok.h"
#include "vyr/util/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

namespace vyr {
namespace {

namespace fs = std::filesystem;

const Endpoints kEndpoints{"https://api.vyr.example", "wss://gateway.vyr.example",
                           "https://localhost:47811", "wss://localhost:47812"};
// A session of the accepted shape: the prefix and 16 characters.
const std::string kSession = "vyr_sess_" + std::string(16, 's');

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep parallel test processes and repeated runs out of
    // each other's folders.
    dir_ = fs::temp_directory_path() / ("vyr-state-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    AppData data;
    data.config = default_config(kEndpoints);
    data.data_dir = dir_.string();
    // Host{} leaves start_sync empty, so restart_sync starts nothing until a test sets the hook.
    state_ =
        std::make_shared<AppState>(std::move(data), net::HttpClient::create({}).value(), Host{});
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<AppState> state_;
};

TEST_F(AppStateTest, RestartSyncStartsEachNewGenerationWithoutWaiting) {
  std::vector<uint64_t> started;
  state_->host.start_sync = [&](std::shared_ptr<AppState> s, uint64_t gen) {
    EXPECT_EQ(s.get(), state_.get());
    // try_lock succeeds here only because restart_sync calls the hook without holding the AppData
    // lock.
    EXPECT_TRUE(s->try_lock().has_value()) << "called without the AppData lock";
    started.push_back(gen);
  };
  EXPECT_EQ(restart_sync(state_), 1u);
  EXPECT_EQ(restart_sync(state_), 2u);
  EXPECT_EQ(state_->generation(), 2u);
  EXPECT_EQ(started, (std::vector<uint64_t>{1, 2}));
  state_->host.start_sync = nullptr;
  // Without a hook the generation is still counted: 3 follows 1 and 2.
  EXPECT_EQ(restart_sync(state_), 3u) << "no supervisor to start yet is fine";
}

// A store written behind is on disk with its newest text before a new generation starts (a
// sign-out or new settings restart sync), not only once the writer's gap has passed.
TEST_F(AppStateTest, RestartSyncFirstSavesTheStoresWrittenBehind) {
  const std::string path = (dir_ / "envelopes.json").string();
  auto read = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  save_store_file_soon(path, "[1]", Durability::kAtomic);
  // Waits up to 2000 × 5 ms for the first write, so that the second save is the one still pending
  // in the writer's gap.
  for (int i = 0; i < 2000 && read() != "[1]"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(read(), "[1]");
  save_store_file_soon(path, "[2]", Durability::kAtomic);  // waits for the writer's gap
  std::string seen;
  // Reading the file at the moment the new generation starts shows whether flush_store_files ran
  // before start_sync.
  state_->host.start_sync = [&](std::shared_ptr<AppState>, uint64_t) { seen = read(); };
  restart_sync(state_);
  EXPECT_EQ(seen, "[2]");
}

TEST_F(AppStateTest, TryLockFailsWhileHeldAndNeverBlocks) {
  {
    auto guard = state_->lock();
    guard->display_name = "Ada";
    // Same thread, lock held: try_lock answers nullopt at once instead of waiting for itself.
    EXPECT_FALSE(state_->try_lock().has_value());
  }
  auto again = state_->try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->display_name, "Ada");
}

TEST_F(AppStateTest, ApiContextNeedsAWellShapedSession) {
  auto none = api_context(*state_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "unauthorized");
  {
    auto guard = state_->lock();
    // Leading spaces and the Bearer word are stripped: the context holds the bare session.
    guard->session = "  Bearer " + kSession;
    guard->config.http_base = "https://localhost:47811";
  }
  auto ctx = api_context(*state_);
  ASSERT_OK(ctx);
  EXPECT_EQ(ctx.value().session, kSession);
  EXPECT_EQ(ctx.value().client, state_->http_client);
  // The guard here is a temporary, gone at the end of the statement, so the try_lock below can
  // succeed.
  state_->lock()->config.http_base = "changed later";
  EXPECT_EQ(ctx.value().http_base, "https://localhost:47811") << "a copy, not a view";
  EXPECT_TRUE(state_->try_lock().has_value()) << "the lock was released";
}

TEST_F(AppStateTest, CloneConfigIsIndependent) {
  Config c = default_config(kEndpoints);
  c.subscriptions.push_back(Subscription{.topic_id = "t_1", .token = "tok"});
  c.pending_follows = {"t_2"};
  // clone_config returns a plain copy; changing the copy's vectors leaves the original's intact.
  Config copy = clone_config(c);
  copy.subscriptions[0].token = "other";
  copy.pending_follows.clear();
  EXPECT_EQ(c.subscriptions[0].token, "tok");
  EXPECT_EQ(c.pending_follows.size(), 1u);
}

TEST_F(AppStateTest, SaveConfigFileWritesNoSecrets) {
  {
    auto guard = state_->lock();
    guard->token = "vyr_pk_" + std::string(16, 'a');
    guard->session = kSession;
    guard->config.dnd = true;
    ASSERT_TRUE(save_config_file(*guard).ok());
  }
  std::ifstream in(dir_ / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"dnd\": true"), std::string::npos);
  // config_to_save leaves out token and session, so neither prefix may appear while ordinary
  // settings such as dnd do.
  EXPECT_EQ(text.find("vyr_pk_"), std::string::npos);
  EXPECT_EQ(text.find("vyr_sess_"), std::string::npos);
}

TEST_F(AppStateTest, WriteWholeFileNeedsItsDirectory) {
  ASSERT_TRUE(write_whole_file((dir_ / "read.json").string(), "[]").ok());
  Status missing = write_whole_file((dir_ / "nope" / "read.json").string(), "[]");
  ASSERT_FALSE(missing.ok());
  // The failure carries the operating system's error text, and no missing parent folder is made.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

}  // namespace
}  // namespace vyr
