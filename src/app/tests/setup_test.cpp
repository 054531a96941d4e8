#include "vyr/app/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyr/app/tray.h"
#include "vyr/platform/headless.h"
#include "vyr/state/app_state.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;

// The set-up hook on the headless platform with an in-memory environment and credential store.
struct SetupFixture : ::testing::Test {
  fs::path dir;
  MemEnv env;
  platform::HeadlessPlatform hp;
  std::vector<std::pair<std::string, std::function<void()>>> tasks;
  App app{hp.platform(),
          [this](std::string name, std::function<void()> fn) {
            tasks.emplace_back(std::move(name), std::move(fn));
            return true;
          },
          nullptr};
  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>();
  std::vector<uint64_t> syncs;

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vyr-setup-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cwd");
    env.set("HOME", (dir / "home").string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set_current_dir((dir / "cwd").string());
  }
  void TearDown() override {
    flush_store_files();  // no save may land in the folder while it is removed
    fs::remove_all(dir);
  }
  SetupOptions options() {
    SetupOptions o;
    o.start_sync = [this](std::shared_ptr<AppState>, uint64_t g) { syncs.push_back(g); };
    return o;
  }
};

TEST_F(SetupFixture, BuildsStateTrayWindowThenStartTask) {
  std::ofstream(dir / "cwd" / ".env") << "VYR_TOPIC_ID=\"t_00000000000000000000000a\"\n";
  ASSERT_TRUE(setup_app(app, env, store, options()).ok());
  auto state = app.state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(app.loud_flag(), state->loud_flag);
  EXPECT_TRUE(fs::is_directory(dir / "config" / "app.quolen.vyr"));
  // The tray shows the initial status; the window is shown with its button.
  auto menu = hp.menu();
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu[0].text, "Connecting\u2026");  // both bases and a topic from .env
  EXPECT_EQ(menu[2].id, "empty");
  EXPECT_TRUE(hp.visible());
  // Closing now hides: the window handler is registered.
  hp.send_window_event(platform::WindowEvent::kCloseRequested);
  EXPECT_FALSE(hp.visible());
  // The start task is spawned, not run; it ends by starting generation 1.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(syncs.empty());
  tasks[0].second();
  EXPECT_EQ(syncs, std::vector<uint64_t>{1});
  // The hooks reach the shell: a posted closure and an event.
  bool ran = false;
  EXPECT_TRUE(state->host.post([&] { ran = true; }));
  hp.drain();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(state->host.emit("vyr-state", "{}"));
  EXPECT_EQ(hp.events().back().first, "vyr-state");
  state->host.rebuild_tray(ConnectionStatus::connected(), {{"e1", ""}});
  EXPECT_EQ(hp.menu()[0].text, "Connected");
  EXPECT_EQ(hp.menu()[2], platform::MenuEntry::item("env:e1", "(untitled)"));
}

TEST_F(SetupFixture, FailingDirectoryStopsSetup) {
  std::ofstream(dir / "blocker") << "x";
  env.set("XDG_CONFIG_HOME", (dir / "blocker" / "config").string());
  auto s = setup_app(app, env, store, options());
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(app.managed());
  EXPECT_TRUE(tasks.empty());
}

TEST_F(SetupFixture, MissingTrayHostAndRefusedMenuDoNotStopSetup) {
  hp.fail("set_menu", "Unable to get the session bus");
  ASSERT_TRUE(setup_app(app, env, store, options()).ok());
  EXPECT_TRUE(hp.visible());
  EXPECT_EQ(tasks.size(), 1u);
}

}  // namespace
}  // namespace vyr::app
