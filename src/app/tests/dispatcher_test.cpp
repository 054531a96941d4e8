/*
 * Tests the Dispatcher, which finds a handler by exact command name, reads its JSON arguments
 * through Args and answers through the platform's reply callback. The fixture's spawner stores
 * each task body under its name instead of running it. That lets a test show that kMain commands
 * answer before handle returns, while kTask commands answer only when run_tasks runs them. Setting
 * refuse_tasks makes the spawner return false. Every reply lands in answers as (ok, text) in
 * arrival order, so the tests compare exact error texts and the order in which replies arrive.
 */
#include "vyr/app/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vyr/app/owner_commands.h"
#include "vyr/platform/headless.h"

namespace vyr::app {
namespace {

// A dispatcher on the headless platform whose tasks are kept until the test runs them, so
// the test sees which bodies were spawned and which ran on the main thread.
struct DispatcherFixture : ::testing::Test {
  platform::HeadlessPlatform hp;
  // Pending task bodies with the names they were spawned under, for example "ipc task_cmd".
  std::vector<std::pair<std::string, std::function<void()>>> tasks;
  bool refuse_tasks = false;
  App app{hp.platform(),
          [this](std::string name, std::function<void()> fn) {
            if (refuse_tasks) return false;
            tasks.emplace_back(name, std::move(fn));
            return true;
          },
          nullptr};
  Dispatcher d{app};
  std::vector<std::pair<bool, std::string>> answers;

  void SetUp() override {
    // Every platform invoke goes straight to d.handle. The reply callback given in invoke appends
    // to answers.
    hp.set_invoke_handler([this](platform::Invoke inv) { d.handle(std::move(inv)); });
  }
  void invoke(const std::string& cmd, const std::string& args) {
    ASSERT_TRUE(hp.invoke(
        cmd, args, [this](bool ok, std::string t) { answers.emplace_back(ok, std::move(t)); }));
  }
  void run_tasks() {
    // The list is moved out first, so it is already empty while bodies run. Anything spawned
    // during the run stays queued for the next call.
    auto ts = std::move(tasks);
    tasks.clear();
    for (auto& [name, fn] : ts) fn();
  }
};

// Echoes every argument kind so the table below can check reading and error texts.
Result<std::string> echo(App&, const Args& a) {
  // Arguments are read in a fixed order: t, b, n, ot, ob, bytes. The first failure is returned at
  // once, which is why a case failing on t, b and n reports only t.
  auto t = a.text("t");
  if (!t) return std::move(t).take_error();
  auto b = a.boolean("b");
  if (!b) return std::move(b).take_error();
  auto n = a.whole_number("n");
  if (!n) return std::move(n).take_error();
  auto ot = a.optional_text("ot");
  if (!ot) return std::move(ot).take_error();
  auto ob = a.optional_boolean("ob");
  if (!ob) return std::move(ob).take_error();
  auto bytes = a.byte_list("bytes");
  if (!bytes) return std::move(bytes).take_error();
  // Values are joined with '|'. An absent or null optional prints "none", and bytes shows only its
  // length, so [1,2] prints 2.
  return *t + "|" + (*b ? "true" : "false") + "|" + std::to_string(*n) + "|" +
         ot->value_or("none") + "|" + (ob->has_value() ? (**ob ? "true" : "false") : "none") + "|" +
         std::to_string(bytes->size());
}

TEST_F(DispatcherFixture, ArgumentTable) {
  d.add({"echo", RunsOn::kTask, echo});
  // base holds every required key, so a case appends only the optionals or extra keys it tests. An
  // unknown key such as "extra" is ignored.
  const std::string base = R"("t":"x","b":true,"n":3,"bytes":[1,2])";
  // The numeric cases bound the ranges: n must be a whole number from 0 to 4294967295, so -1, 1.5,
  // 2.0 and 4294967296 all fail. A byte must fit in u8, so 256 fails.
  struct Case {
    std::string args;
    bool ok;
    std::string text;
  } cases[] = {
      {"{" + base + "}", true, "x|true|3|none|none|2"},
      {"{" + base + R"(,"ot":null,"ob":null,"extra":1})", true, "x|true|3|none|none|2"},
      {"{" + base + R"(,"ot":"y","ob":false})", true, "x|true|3|y|false|2"},
      {R"({"b":true})", false,
       "invalid args `t` for command `echo`: command echo missing required key t"},
      {R"({"t":null,"b":true})", false,
       "invalid args `t` for command `echo`: invalid type: null, expected a string"},
      {R"({"t":5,"b":true})", false,
       "invalid args `t` for command `echo`: invalid type: integer `5`, expected a string"},
      {R"({"t":"x","b":"yes"})", false,
       "invalid args `b` for command `echo`: invalid type: string \"yes\", expected a boolean"},
      {R"({"t":"x","b":true,"n":-1})", false,
       "invalid args `n` for command `echo`: invalid value: integer `-1`, expected u32"},
      {R"({"t":"x","b":true,"n":1.5})", false,
       "invalid args `n` for command `echo`: invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"x","b":true,"n":2.0})", false,
       "invalid args `n` for command `echo`: invalid type: floating point `2.0`, expected u32"},
      {R"({"t":"x","b":true,"n":4294967296})", false,
       "invalid args `n` for command `echo`: invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"ot":7})", false,
       "invalid args `ot` for command `echo`: invalid type: integer `7`, expected a string"},
      {R"({"t":"x","b":true,"n":3,"bytes":[1,256]})", false,
       "invalid args `bytes` for command `echo`: invalid value: integer `256`, expected u8"},
      {R"({"t":"x","b":true,"n":3,"bytes":"AQI="})", false,
       "invalid args `bytes` for command `echo`: invalid type: string \"AQI=\", expected a "
       "sequence"},
      {R"({"t":"x","b":true,"n":3,"bytes":{}})", false,
       "invalid args `bytes` for command `echo`: invalid type: map, expected a sequence"},
      // The first failing argument, in table order, decides.
      {R"({"b":"no","n":-1})", false,
       "invalid args `t` for command `echo`: command echo missing required key t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    answers.clear();
    invoke("echo", c.args);
    run_tasks();
    // Each case, success or failure, must produce exactly one answer after its task has run.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, c.ok);
    EXPECT_EQ(answers[0].second, c.text);
  }
}

// The encrypted-topic commands the views call: their names and the first argument each needs.
TEST_F(DispatcherFixture, EncryptedTopicCommandsAndTheirArguments) {
  register_owner_commands(d);
  // The first required key each command reads. nullptr means empty arguments get past argument
  // reading, so any failure from such a command must not be an "invalid args" error.
  const std::pair<const char*, const char*> needs[] = {
      {"owner_mls_register", nullptr},
      {"owner_mls_begin_pair", nullptr},
      {"owner_mls_complete_pair", "code"},
      {"owner_mls_upload_kp", "topicId"},
      {"owner_mls_ask", "topicId"},
      {"owner_mls_pending", "topicId"},
      {"owner_mls_add", "topicId"},
      {"owner_publish", "topicId"},
      {"owner_mls_members", "topicId"},
      {"owner_mls_remove", "topicId"},
      {"owner_mls_revoke_device", "deviceId"},
      {"owner_mls_device_keys", nullptr},
      {"mls_group_status", "topicId"},
      {"owner_mls_catchup", "topicId"},
  };
  for (const auto& [name, first] : needs) {
    answers.clear();
    invoke(name, "{}");
    run_tasks();
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_FALSE(answers[0].first) << name;
    if (first)
      EXPECT_EQ(answers[0].second, "invalid args `" + std::string(first) + "` for command `" +
                                       name + "`: command " + name + " missing required key " +
                                       first);
    else
      EXPECT_EQ(answers[0].second.find("invalid args"), std::string::npos) << answers[0].second;
  }
  // The later arguments, in the order they are read.
  const std::pair<const char*, const char*> later[] = {
      {"owner_mls_add", R"({"topicId":"t","deviceId":"d"})"},
      {"owner_publish", R"({"topicId":"t","title":"","body":"","bodyType":""})"},
      {"owner_mls_remove", R"({"topicId":"t"})"},
  };
  // Paired by index with later: add, given topicId and deviceId, next needs accountId. Publish,
  // given its first four keys, next needs returnUrl. Remove, given topicId, next needs deviceId.
  const char* missing[] = {"accountId", "returnUrl", "deviceId"};
  for (size_t i = 0; i < std::size(later); ++i) {
    answers.clear();
    invoke(later[i].first, later[i].second);
    run_tasks();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].second.find("`" + std::string(missing[i]) + "`"), std::string::npos)
        << answers[0].second;
  }
  answers.clear();
  // With every required key present, an optional preview given as the integer 5 is still rejected
  // by name.
  invoke("owner_publish",
         R"({"topicId":"t","title":"","body":"","bodyType":"","returnUrl":"","preview":5})");
  run_tasks();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].second.find("invalid args `preview`"), std::string::npos);
}

TEST_F(DispatcherFixture, UnknownNamesAreExactAndCaseSensitive) {
  d.add({"get_config", RunsOn::kTask,
         [](App&, const Args&) -> Result<std::string> { return std::string("{}"); }});
  // Case, leading or trailing blanks, a prefix, an unregistered name and the empty name all miss.
  // Each answers "Command <name> not found" at once, without spawning a task.
  for (const char* name :
       {"Get_config", "get_config ", " get_config", "get_conf", "list_envelopes", ""}) {
    answers.clear();
    invoke(name, "{}");
    EXPECT_TRUE(tasks.empty());
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_EQ(answers[0], std::make_pair(false, "Command " + std::string(name) + " not found"));
  }
}

TEST_F(DispatcherFixture, MainCommandsRunAtOnceOthersAreSpawned) {
  d.add({"main_cmd", RunsOn::kMain,
         [](App&, const Args&) -> Result<std::string> { return std::string("1"); }});
  d.add({"task_cmd", RunsOn::kTask,
         [](App&, const Args&) -> Result<std::string> { return err("failed here"); }});
  invoke("main_cmd", "{}");
  // A kMain handler runs inside handle, so its answer exists before invoke returns and no task is
  // queued.
  ASSERT_EQ(answers.size(), 1u);  // answered before the dispatcher returned
  EXPECT_TRUE(tasks.empty());
  invoke("task_cmd", "{}");
  EXPECT_EQ(answers.size(), 1u);  // not yet: it is a task
  ASSERT_EQ(tasks.size(), 1u);
  // Task commands are spawned under "ipc " followed by the command name.
  EXPECT_EQ(tasks[0].first, "ipc task_cmd");
  run_tasks();
  EXPECT_EQ(answers.back(), std::make_pair(false, std::string("failed here")));
}

TEST_F(DispatcherFixture, TaskThatCannotStartIsAnswered) {
  d.add({"task_cmd", RunsOn::kTask,
         [](App&, const Args&) -> Result<std::string> { return std::string("1"); }});
  refuse_tasks = true;
  invoke("task_cmd", "{}");
  ASSERT_EQ(answers.size(), 1u);
  // When the spawner returns false, the dispatcher answers at once with this error instead of
  // leaving the caller waiting.
  EXPECT_EQ(answers[0],
            std::make_pair(false, std::string("could not start the command `task_cmd`")));
}

TEST_F(DispatcherFixture, RepliesInAnyOrderAndThrowingBodyFailsAlone) {
  d.add({"echo_arg", RunsOn::kTask,
         [](App&, const Args& a) -> Result<std::string> { return a.raw("v"); }});
  d.add({"boom", RunsOn::kTask,
         [](App&, const Args&) -> Result<std::string> { throw std::runtime_error("bad"); }});
  invoke("echo_arg", R"({"v":1})");
  invoke("boom", "{}");
  invoke("echo_arg", R"({"v":2})");
  // The tasks run in reverse order of the invokes, and answers follow run order. So the second
  // echo's "2" comes first, and boom's exception becomes "command failed: bad" without affecting
  // the other replies.
  ASSERT_EQ(tasks.size(), 3u);
  tasks[2].second();
  tasks[1].second();
  tasks[0].second();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string("2")));
  EXPECT_EQ(answers[1], std::make_pair(false, std::string("command failed: bad")));
  EXPECT_EQ(answers[2], std::make_pair(true, std::string("1")));
}

}  // namespace
}  // namespace vyr::app
