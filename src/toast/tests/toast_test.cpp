/*
 * Exercises the toast helpers against a headless platform that records every call it gets.
 * toast_content turns a title and body text into the lines, sound flag and urgency of a toast;
 * show_toast displays one through the platform and reports each outcome to a log sink. The first
 * show_toast of a process starts the identity registration hook on its own thread.
 * sync_taskbar_button sets the taskbar button from window visibility and a shared flag, and
 * loud_alert changes attention, button and flag, then restores the button after a delay. The
 * timing of that delay is captured here, so the test decides when it has passed.
 */
#include "vyr/toast/toast.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vyr/platform/headless.h"

namespace vyr::toast {
namespace {

using platform::AttentionKind;

// By these cases, the first line is trimmed, including Unicode spaces, and blank lines after it
// are skipped; everything left stays whole as one second line, so "first\nsecond\nthird" gives two
// lines.
TEST(ToastContentTest, LinesFromText) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one line", {"one line"}},
      {"a\n\n  b  ", {"a", "b"}},
      {"\nb", {"b"}},
      {"first\n   ", {"first"}},
      {"first\nsecond\nthird", {"first", "second\nthird"}},
      {"  keep blanks  ", {"  keep blanks  "}},        // line 2 is not trimmed
      {"x\n\xE3\x80\x80wide\xC2\xA0", {"x", "wide"}},  // Unicode white space trimmed
      {"<b>&amp;</b>", {"<b>&amp;</b>"}},              // literal; escaping is the notifier's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = toast_content("Title", c.text, true, platform::Urgency::kNormal);
    EXPECT_EQ(t.title, "Title");
    EXPECT_EQ(t.lines, c.lines);
  }
  // With sound off and low urgency, both reach the content unchanged.
  const auto quiet = toast_content("T", "x", false, platform::Urgency::kLow);
  EXPECT_FALSE(quiet.sound);
  EXPECT_EQ(quiet.urgency, platform::Urgency::kLow);
}

TEST(ShowToastTest, LogsOutcome) {
  platform::HeadlessPlatform hp;
  std::vector<std::string> log;
  LogFn sink = [&](std::string_view level, std::string_view msg) {
    log.push_back(std::string(level) + " " + std::string(msg));
  };
  // The first call succeeds and logs INFO with its sound and urgency. hp.fail makes the next
  // show_toast fail with that text, so "Lost" never reaches toasts() and only its ERROR line is
  // logged.
  show_toast(hp, sink, "News", "line\nmore", false, platform::Urgency::kLow);
  hp.fail("show_toast", "The name org.freedesktop.Notifications was not provided", 1);
  show_toast(hp, sink, "Lost", "x", true, platform::Urgency::kCritical);
  ASSERT_EQ(hp.toasts().size(), 1u);
  EXPECT_EQ(hp.toasts()[0].lines, (std::vector<std::string>{"line", "more"}));
  EXPECT_EQ(hp.toasts()[0].urgency, platform::Urgency::kLow);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "INFO toast: News sound=false urgency=low",
                     "ERROR toast: The name org.freedesktop.Notifications was not provided"}));
}

// The first toast starts the identity registration, which writes files, on a thread of its own:
// the main thread shows that toast and the next without waiting for it, and it runs once.
TEST(ShowToastTest, TheIdentityIsRegisteredOffTheShowingThread) {
  // The threadsafe style runs the body in a freshly started child process, where no toast has been
  // shown yet. The registration is due only there. Exit codes 1 to 3 tell which check failed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process whose first toast is to come
  EXPECT_EXIT(
      {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::thread::id> ran_on;  // mu
        bool release = false;                 // mu
        set_identity_registration([&] {
          std::unique_lock lock(mu);
          ran_on.push_back(std::this_thread::get_id());
          cv.notify_all();
          // Holds the registration until the main thread sets release, so two toasts shown in the
          // meantime prove that showing does not wait for it; the 10-second bound keeps a lost
          // release from hanging the child.
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        });
        platform::HeadlessPlatform hp;
        show_toast(hp, nullptr, "One", "", true, platform::Urgency::kNormal);
        show_toast(hp, nullptr, "Two", "", true, platform::Urgency::kNormal);
        std::unique_lock lock(mu);
        const bool began =
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return !ran_on.empty(); });
        const bool shown_meanwhile = !release && hp.toasts().size() == 2;
        release = true;
        cv.notify_all();
        if (!began || ran_on.size() != 1) ::_exit(1);
        if (ran_on[0] == std::this_thread::get_id()) ::_exit(2);
        if (!shown_meanwhile) ::_exit(3);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The button is shown when the window is visible or the flag is set, even if the visibility query
// fails; a failed query with no flag hides it. Without a window nothing is queried or set.
TEST(SyncTaskbarTest, RestingStateTable) {
  struct Case {
    bool has_window, visible, flag, query_fails;
    std::optional<bool> button;  // nullopt: no taskbar call at all
  } cases[] = {
      {true, true, false, false, true},   {true, false, true, false, true},
      {true, false, false, false, false}, {true, true, false, true, false},
      {true, true, true, true, true},     {false, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::HeadlessPlatform hp;
    hp.set_has_window(c.has_window);
    if (c.visible) (void)hp.show_window();
    if (c.query_fails) hp.fail("window_visible", "query failed");
    // Clears the calls made while setting up, so only sync_taskbar_button's calls are compared.
    hp.clear_calls();
    std::atomic<bool> flag{c.flag};
    sync_taskbar_button(hp, flag);
    std::vector<std::string> expect_calls;
    if (c.has_window) expect_calls.push_back("window_visible");
    if (c.button)
      expect_calls.push_back(std::string("set_taskbar_visible ") + (*c.button ? "true" : "false"));
    EXPECT_EQ(hp.calls(), expect_calls);
  }
}

// Loud alerts in virtual time: the restore thread is captured and run when the test says the
// eight seconds have passed.
struct LoudAlertFixture : ::testing::Test {
  platform::HeadlessPlatform hp;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<void()>> threads;
  std::vector<std::chrono::seconds> slept;
  // Records each requested sleep and keeps each thread body instead of running it, so no real time
  // passes.
  AlertTiming timing{[this](std::chrono::seconds s) { slept.push_back(s); },
                     [this](std::function<void()> fn) { threads.push_back(std::move(fn)); }};

  void SetUp() override { (void)hp.hide_window(); }
  // Runs the captured restore bodies, which record their 8-second sleep, then drains what they
  // posted to hp.
  void pass_eight_seconds() {
    // Moving the list out first means a body that captures a new thread is not run in the same
    // pass.
    auto ts = std::move(threads);
    threads.clear();
    for (auto& t : ts) t();
    hp.drain();
  }
};

TEST_F(LoudAlertFixture, LoudnessFourShowsButtonThenRestoresIt) {
  (void)hp.set_taskbar_visible(false);
  loud_alert(hp, flag, 1, timing);
  EXPECT_TRUE(hp.taskbar_visible());
  EXPECT_EQ(hp.attention(), AttentionKind::kInformational);
  ASSERT_EQ(threads.size(), 1u);
  pass_eight_seconds();
  EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(8)}));
  EXPECT_FALSE(hp.taskbar_visible());
}

TEST_F(LoudAlertFixture, LoudnessFiveDuringRestoreKeepsButton) {
  loud_alert(hp, flag, 1, timing);
  // Level 2 while a restore is pending sets the flag and critical attention, and the restore then
  // leaves the button visible.
  loud_alert(hp, flag, 2, timing);
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(hp.attention(), AttentionKind::kCritical);
  pass_eight_seconds();
  EXPECT_TRUE(hp.taskbar_visible());
  EXPECT_EQ(hp.queued(), 0u);
}

TEST_F(LoudAlertFixture, LoudnessFourClearsPendingFiveAndRestores) {
  loud_alert(hp, flag, 2, timing);
  // Level 1 after level 2 clears the flag, so the pending restore hides the button again.
  loud_alert(hp, flag, 1, timing);
  EXPECT_FALSE(flag->load());
  pass_eight_seconds();
  EXPECT_FALSE(hp.taskbar_visible());
}

TEST_F(LoudAlertFixture, RestoreKeepsButtonWhileWindowVisible) {
  loud_alert(hp, flag, 1, timing);
  (void)hp.show_window();
  pass_eight_seconds();
  EXPECT_TRUE(hp.taskbar_visible());
}

TEST_F(LoudAlertFixture, RefusedPostAndOtherLevelsChangeNothing) {
  loud_alert(hp, flag, 1, timing);
  // With posts refused, the restore's post is dropped and the button stays. Levels 0 and 3 then
  // make no platform call and capture no thread.
  hp.refuse_posts(true);
  pass_eight_seconds();
  EXPECT_TRUE(hp.taskbar_visible());  // restore dropped with the refused post
  hp.clear_calls();
  loud_alert(hp, flag, 0, timing);
  loud_alert(hp, flag, 3, timing);
  EXPECT_TRUE(hp.calls().empty());
  EXPECT_TRUE(threads.empty());
}

TEST_F(LoudAlertFixture, NoWindowStillChangesFlag) {
  hp.set_has_window(false);
  hp.clear_calls();
  // The flag is set even without a window, yet the platform gets no call.
  loud_alert(hp, flag, 2, timing);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(hp.calls().empty());
}

}  // namespace
}  // namespace vyr::toast
