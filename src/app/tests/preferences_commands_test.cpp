/*
 * Drives the preference commands the way the page does: the headless platform's invoke handler
 * passes each call to a Dispatcher, and the answer comes back as an ok flag and a text. SetUp
 * registers the commands, connects that route and makes a temporary folder for the test. manage()
 * then gives the App a state with one subscription, that folder as its data directory and a
 * reconnecting status. Because run_at_once runs each task on the calling thread, every answer is
 * in before invoke returns. The tests cover argument errors, the settings view after a change, the
 * status object, and the answer given while no state is managed.
 */
#include "vyr/app/preferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "vyr/platform/headless.h"
#include "vyr/state/app_state.h"
#include "run_at_once.h"

namespace vyr::app {
namespace {

namespace fs = std::filesystem;

// Twenty-three zeros after "t_" and then "a", so this is the same id as the literal
// "t_00000000000000000000000a" in the cases below, and those cases act on the one subscription
// manage() adds.
const std::string kTopic = "t_" + std::string(23, '0') + "a";

// The preference commands as the page invokes them: argument reading, the settings view as the
// answer, and the state-not-managed answer before the set-up hook has run.
struct PreferenceCommands : ::testing::Test {
  platform::HeadlessPlatform hp;
  // Members are built in the order they are declared, so hp exists before app reads hp.platform(),
  // and app exists before d is built over it.
  App app{hp.platform(), run_at_once(), nullptr};
  Dispatcher d{app};
  std::vector<std::pair<bool, std::string>> answers;
  fs::path dir;

  void SetUp() override {
    register_preference_commands(d);
    // Without this route, hp.invoke has no handler to give the call to, and no answer ever
    // arrives.
    hp.set_invoke_handler([this](platform::Invoke inv) { d.handle(std::move(inv)); });
    // The process id and the test's name keep concurrent runs and tests out of each other's
    // folders; remove_all clears whatever an aborted earlier run left behind.
    dir = fs::temp_directory_path() /
          ("vyr-prefcmd-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void manage() {
    AppData data;
    data.config = default_config(Endpoints::from_build());
    Subscription s;
    s.topic_id = kTopic;
    data.config.subscriptions.push_back(s);
    data.data_dir = dir.string();
    // The status-object test below expects exactly this state, rendered as
    // {"kind":"reconnecting","seconds":4}.
    data.status = ConnectionStatus::reconnecting(4);
    auto state =
        std::make_shared<AppState>(std::move(data), net::HttpClient::create({}).value(), Host{});
    // Until this call, every command answers state_not_managed, as the last test shows.
    app.manage(state, state->loud_flag);
  }
  std::pair<bool, std::string> invoke(const std::string& cmd, const std::string& args) {
    answers.clear();
    // With run_at_once, exactly one answer is expected to arrive during this call. If none
    // arrives, {false, ""} is returned so the test goes on and reports the failure.
    EXPECT_TRUE(hp.invoke(
        cmd, args, [this](bool ok, std::string t) { answers.emplace_back(ok, std::move(t)); }));
    EXPECT_EQ(answers.size(), 1u) << cmd;
    return answers.empty() ? std::pair<bool, std::string>{false, ""} : answers[0];
  }
};

TEST_F(PreferenceCommands, ArgumentsAreReadByTheirCamelCaseKeys) {
  manage();
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* text;  // the whole error text, or "" for an answer checked below
  } cases[] = {
      {"set_topic_muted", R"({"topicId":"x"})", false,
       "invalid args `muted` for command `set_topic_muted`: command set_topic_muted missing "
       "required key muted"},
      {"set_topic_muted", R"({"topicId":"x","muted":"yes"})", false,
       "invalid args `muted` for command `set_topic_muted`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"set_topic_hidden", R"({"hidden":true})", false,
       "invalid args `topicId` for command `set_topic_hidden`: command set_topic_hidden missing "
       "required key "
       "topicId"},
      {"set_topic_hidden", R"({"topicId":" ","hidden":true})", false, "missing topic_id"},
      {"set_group_by_run", R"({"group_by_run":true})", false,
       "invalid args `groupByRun` for command `set_group_by_run`: command set_group_by_run missing "
       "required key "
       "groupByRun"},
      {"set_topic_muted", R"({"topicId":" t_00000000000000000000000a ","muted":true})", true, ""},
      {"set_topic_hidden", R"({"topicId":"t_00000000000000000000000a","hidden":true})", true, ""},
      {"set_group_by_run", R"({"groupByRun":true})", true, ""},
      {"set_diagnostics", R"({"diagnostics":null})", false,
       "invalid args `diagnostics` for command `set_diagnostics`: invalid type: null, expected a "
       "boolean"},
      {"set_preview_on_lock", R"({"previewOnLock":true})", true, ""},
      {"set_keep_unfollowed", R"({"keepUnfollowed":true})", true, ""},
      {"set_diagnostics", R"({"diagnostics":false})", true, ""},
      {"save_subscriptions",
       R"({"httpBase":"h","wsBase":"w","dnd":false,"subscriptions":[{"topicId":1}]})", false,
       "invalid args `subscriptions` for command `save_subscriptions`: invalid type: integer `1`, "
       "expected a string "
       "at line 1 column 13"},
      {"save_subscriptions", R"({"httpBase":"h","wsBase":"w","dnd":false})", false,
       "invalid args `subscriptions` for command `save_subscriptions`: command save_subscriptions "
       "missing required "
       "key subscriptions"},
      {"device_key", "{}", false, "unauthorized"},
      {"sync_subscriptions", "{}", false, "not signed in"},
  };
  // The cases share one state and run in order, so each successful change stays for the view
  // checked afterwards. The padded topicId succeeds, so the id is trimmed before it is matched,
  // while " " trims to nothing and is refused. The snake_case "group_by_run" is refused because
  // arguments are read by their camelCase keys. manage() sets no device key and no session.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto [ok, text] = invoke(c.command, c.args);
    EXPECT_EQ(ok, c.ok) << text;
    if (!c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
  // The last answer is the settings view, with every change above in it.
  auto view =
      nlohmann::ordered_json::parse(invoke("set_group_by_run", R"({"groupByRun":true})").second);
  EXPECT_EQ(view.begin().key(), "http_base");
  EXPECT_EQ(view["subscriptions"][0]["muted"], true);
  EXPECT_EQ(view["subscriptions"][0]["hidden"], true);
  EXPECT_EQ(view["group_by_run"], true);
  EXPECT_EQ(view["preview_on_lock"], true);
  EXPECT_EQ(view["keep_unfollowed"], true);
  EXPECT_EQ(view["diagnostics"], false);
  // The changes were written to config.json in the data directory that manage() set.
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST_F(PreferenceCommands, ConnectionStateAnswersTheStatusObject) {
  manage();
  EXPECT_EQ(invoke("connection_state", "{}"),
            (std::pair<bool, std::string>{true, R"({"kind":"reconnecting","seconds":4})"}));
}

TEST_F(PreferenceCommands, BeforeTheStateIsManagedEachCommandSaysSo) {
  for (const char* c : {"set_topic_muted", "set_topic_hidden", "set_group_by_run",
                        "connection_state", "set_preview_on_lock", "set_keep_unfollowed",
                        "set_diagnostics", "sync_subscriptions", "device_key"}) {
    // The arguments carry every key that any listed command reads, so argument reading cannot be
    // the reason for a refusal; only the missing state can.
    auto [ok, text] = invoke(
        c,
        R"({"topicId":"t","muted":true,"hidden":true,"groupByRun":true,"previewOnLock":true,"keepUnfollowed":true,"diagnostics":true})");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, state_not_managed(c));
  }
}

}  // namespace
}  // namespace vyr::app
