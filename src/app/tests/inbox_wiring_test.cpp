// The inbox inside the application: the set-up hook with the inbox's options on the headless
// platform, against the development service. What the user would see: toasts, the tray and
// "vyr-state", and the inbox commands through the dispatcher.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "vyr/app/dispatcher.h"
#include "vyr/app/inbox_hooks.h"
#include "vyr/app/quit.h"
#include "vyr/app/setup.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/inbox/gateway.h"
#include "vyr/platform/headless.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"
#include "vyr/util/store_writer.h"
#include "vyr/util/task.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::wait_until;

// Runs the whole set-up against a local development service. A publish on the subscribed topic
// must then show a toast, a connected tray with envelope items, and a "vyr-state" event. The inbox
// commands must then answer through the dispatcher.
TEST(InboxInTheApp, SetUpStartsDeliveryAndTheCommandsAnswer) {
  test::ScratchDir scratch("inbox-app");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "cwd");
  test::LocalService local;
  ASSERT_OK(local.start());
  devservice::DevService& service = local.dev();
  auto topic = local.create_topic();
  ASSERT_OK(topic);

  // A stored store of one envelope and the settings the service answers to.
  const fs::path app_dir = dir / "app";
  // The envelope stored on disk, "stored", must come back from list_envelopes next to the newly
  // published one.
  ASSERT_OK(create_dir_all(app_dir.string()));
  ASSERT_TRUE(write_whole_file((app_dir / "envelopes.json").string(),
                               R"([{"id":"stored","topic_id":")" + topic->id +
                                   R"(","ts":"2000-01-01","title":"from disk"}])")
                  .ok());
  // The http and websocket bases point at the local service. The subscription's alias "Builds" is
  // what the toast title and topic_label show.
  Config c = default_config(Endpoints::from_build());
  c.http_base = service.api_base();
  c.ws_base = service.gateway_base();
  Subscription sub;
  sub.topic_id = topic->id;
  sub.local_alias = "Builds";
  c.subscriptions = {sub};
  ASSERT_OK(write_config(app_dir / "config.json", c));

  MemEnv env;
  env.set_current_dir((dir / "cwd").string());
  platform::HeadlessPlatform hp;
  App app(
      hp.platform(),
      [](std::string name, std::function<void()> fn) {
        (void)spawn(std::move(name), std::move(fn));
        return true;
      },
      nullptr);
  Dispatcher dispatcher(app);
  register_inbox_commands(dispatcher);
  hp.set_invoke_handler(
      [&](platform::Invoke inv) { (void)dispatcher.invoke_handler(std::move(inv)); });

  SetupOptions options;
  options.core.app_dir = app_dir;
  // The service's CA certificate is added so set-up's HTTP client accepts the local service.
  options.core.http.extra_ca_file = service.ca_cert_path();
  ASSERT_TRUE(
      setup_app(app, env, std::make_shared<platform::MemoryCredentialStore>(), with_inbox(options))
          .ok());
  // Waits up to 10 seconds for the service to count one gateway connection on the topic before
  // publishing.
  ASSERT_TRUE(service.wait_for_gateway_connections(topic->id, 1, 10s));

  devservice::PublishSpec p;
  p.topic_id = topic->id;
  p.title = "Deploy done";
  ASSERT_OK(service.publish(p));
  // wait_until polls this check, and each try drains the headless platform's queued main-thread
  // work before looking at the toasts.
  ASSERT_TRUE(wait_until([&] {
    hp.drain();
    return !hp.toasts().empty();
  }));
  EXPECT_EQ(hp.toasts()[0].title, "Builds");
  ASSERT_TRUE(wait_until([&] {
    hp.drain();
    auto menu = hp.menu();
    // rfind(prefix, 0) == 0 is a prefix test. It requires tray items 2 and 3 to be envelope
    // entries beneath "Connected".
    return !menu.empty() && menu[0].text == "Connected" && menu.size() > 3 &&
           menu[2].id.rfind("env:", 0) == 0 && menu[3].id.rfind("env:", 0) == 0;
  }));
  bool saw_state = false;
  for (const auto& [event, payload] : hp.events()) saw_state = saw_state || event == "vyr-state";
  EXPECT_TRUE(saw_state);

  std::promise<std::string> listed;
  ASSERT_TRUE(hp.invoke("list_envelopes", "{}", [&](bool ok, std::string text) {
    listed.set_value(ok ? text : "error: " + text);
  }));
  auto rows = nlohmann::json::parse(listed.get_future().get());
  // Two rows: the published envelope first, the stored one second, with topic_label formed as
  // "alias [topic id]".
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["id"], "stored");
  EXPECT_EQ(rows[0]["topic_label"], "Builds [" + topic->id + "]");

  std::promise<std::string> refreshed;
  ASSERT_TRUE(hp.invoke("refresh_inbox", "{}", [&](bool ok, std::string text) {
    refreshed.set_value(ok ? text : "error: " + text);
  }));
  EXPECT_EQ(refreshed.get_future().get(), "0");

  // Teardown increments sync_generation and sets stopping, stops the service, then sleeps for 1.1
  // seconds.
  auto state = app.state<AppState>();
  state->sync_generation += 1;
  state->stopping = true;
  service.stop();
  std::this_thread::sleep_for(1100ms);
}

// The end of the process writes what a burst left to the store writer: the newest digest
// batches, which the writer (here on a clock that never moves) would save only after its gap.
TEST(InboxInTheApp, TheEndOfTheProcessSavesTheNewestDigestBatches) {
  test::ScratchDir scratch("inbox-quit");
  const std::string digest_file = (scratch.path() / "digest.json").string();
  // Answers 0 when the file is absent, unreadable or unparsable, or holds no entry for t1.
  // Otherwise it answers t1's pending count.
  auto count_on_disk = [&]() -> uint32_t {
    auto bytes = read_file(digest_file);
    if (!bytes.ok() || !bytes->has_value()) return 0;
    auto pending = read_digest_store(**bytes);
    return pending.ok() && pending->count("t1") != 0 ? pending->at("t1").count : 0;
  };
  // The block runs in a child process, which must exit with code 0. The child exits with code 3
  // instead if the burst had already reached disk.
  EXPECT_EXIT(
      {
        StoreWriter writer(std::make_shared<VirtualClock>(from_unix_millis(0), false),
                           kStoreSaveGap,
                           [](const std::string& path, std::string_view text, Durability d) {
                             (void)save_store_file(path, text, d);
                           });
        ScopedStoreWriter seam(writer);
        AppData data;
        data.data_dir = scratch.path().string();
        Subscription sub;
        sub.topic_id = "t1";
        sub.digest = "hourly";
        data.config.subscriptions = {sub};
        auto state = std::make_shared<AppState>(std::move(data), nullptr, Host{},
                                                std::make_shared<VirtualClock>());
        platform::HeadlessPlatform hp;
        App app(
            hp.platform(), [](std::string, std::function<void()>) { return false; }, nullptr);
        app.manage(state, std::make_shared<std::atomic<bool>>(false));
        auto envelope = [](int i) {
          Envelope e;
          e.id = "m" + std::to_string(i);
          e.topic_id = "t1";
          e.title = "title " + std::to_string(i);
          e.ts = "2025-01-01T00:00:00Z";
          return e;
        };
        (void)inbox::handle_envelope(*state, "t1", envelope(0));
        flush_store_files();
        for (int i = 1; i <= 1000; ++i) (void)inbox::handle_envelope(*state, "t1", envelope(i));
        if (count_on_disk() != 1) ::_exit(3);  // the burst waits for the writer's gap
        end_process(app, 0);
      },
      ::testing::ExitedWithCode(0), "");
  // 1001 is the flushed 1 plus the 1000 held ones, so end_process wrote what the burst had left in
  // the writer before the child exited.
  EXPECT_EQ(count_on_disk(), 1001u);
}

}  // namespace
}  // namespace vyr::app
