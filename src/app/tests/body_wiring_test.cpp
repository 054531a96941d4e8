// Opening a body from the application: the fetch_body command through the dispatcher and the
// inbox's start task, against the development service.
#include <gtest/gtest.h>

#include <future>

#include "vyr/app/dispatcher.h"
#include "vyr/app/inbox_hooks.h"
#include "vyr/app/setup.h"
#include "vyr/inbox/body.h"
#include "vyr/inbox/state.h"
#include "vyr/platform/headless.h"
#include "vyr/records/envelope.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"
#include "vyr/util/task.h"

namespace vyr::app {
namespace {

// A signed-in state whose store holds what the service published.
class BodyInTheApp : public test::ServiceTest {
 protected:
  // Signs in on the development service first, then builds the state on that session. The state's
  // config points its HTTP base at the service, and its data directory is the scratch directory,
  // so files the test writes there are what the state reads.
  void SetUp() override {
    ServiceTest::SetUp();
    auto signed_in = service_.sign_in("reader@example.com");
    ASSERT_OK(signed_in);
    AppData data;
    data.config.http_base = service_.api_base();
    data.data_dir = dir_.str();
    data.session = signed_in->session;
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), Host{});
  }

  // Each call creates a new topic, publishes the body into it and returns publish_into's result.
  // The command test uses that result as the envelope id.
  std::string publish(const std::string& body) {
    auto topic = service_.create_topic();
    EXPECT_OK(topic);
    devservice::PublishSpec spec;
    spec.topic_id = topic->id;
    spec.body = body;
    return test::publish_into(service_, *state_, std::move(spec));
  }

  test::ScratchDir dir_{"body-app"};
  std::shared_ptr<AppState> state_;
};

// The command as the page invokes it: camelCase arguments in, the view's JSON out.
TEST_F(BodyInTheApp, CommandAnswersTheViewAsJson) {
  const std::string id = publish("*hi*");
  platform::HeadlessPlatform hp;
  App application(
      hp.platform(),
      [](std::string name, std::function<void()> fn) {
        (void)spawn(std::move(name), std::move(fn));
        return true;
      },
      nullptr);
  Dispatcher dispatcher(application);
  register_inbox_commands(dispatcher);
  hp.set_invoke_handler(
      [&](platform::Invoke inv) { (void)dispatcher.invoke_handler(std::move(inv)); });
  // Blocks on a promise until the reply callback fires, because the reply may come from the thread
  // that spawn started. The result is prefixed "ok: " or "error: ".
  auto invoke = [&](const std::string& args) {
    std::promise<std::string> answer;
    EXPECT_TRUE(hp.invoke("fetch_body", args, [&](bool ok, std::string text) {
      answer.set_value((ok ? "ok: " : "error: ") + text);
    }));
    return answer.get_future().get();
  };
  // Before manage the command has no state to use, so it answers with state_not_managed's text.
  // The same arguments succeed once the state is managed.
  EXPECT_EQ(invoke(R"({"id":")" + id + R"("})"), "error: " + state_not_managed("fetch_body"));
  application.manage(state_, state_->loud_flag);

  // The stored "*hi*" comes back rendered as markdown, "<p><em>hi</em></p>\n", together with its
  // content type, sha_ok true and a null warning.
  EXPECT_EQ(
      invoke(R"({"id":")" + id + R"("})"),
      R"(ok: {"id":")" + id +
          R"(","content_type":"text/markdown; charset=utf-8","html":"<p><em>hi</em></p>\n","sha_ok":true,"warning":null})");
  // An id the store does not hold answers "not_found". An empty object fails argument reading on
  // the missing "id" key before the command body runs.
  EXPECT_EQ(invoke(R"({"id":"elsewhere"})"), "error: not_found");
  EXPECT_EQ(invoke("{}"),
            "error: invalid args `id` for command `fetch_body`: command fetch_body missing "
            "required key id");
}

TEST_F(BodyInTheApp, StartTaskLoadsTheReadMarksFirst) {
  ASSERT_OK(write_whole_file(dir_.str() + "/read.json", R"(["a","b"])"));
  std::vector<size_t> seen;
  SetupOptions options;
  // This start task only records how many read ids the state holds when it runs. with_inbox wraps
  // it with the inbox's own start work.
  options.start_task = [&](std::shared_ptr<AppState> s) {
    seen.push_back(s->lock()->read_ids.size());
  };
  options = with_inbox(std::move(options));
  ASSERT_TRUE(options.start_task);
  options.start_task(state_);
  // Two ids seen shows read.json was loaded into read_ids before the wrapped task ran.
  EXPECT_EQ(seen, std::vector<size_t>{2});  // loaded before the rest of the task ran
  EXPECT_EQ(state_->lock()->read_ids, (IdSet{"a", "b"}));
}

}  // namespace
}  // namespace vyr::app
