/*
 * Checks the tray's pure helpers (title shortening, menu layout, status wording, recent items,
 * hidden topics) directly, then drives the menu and main window through the headless platform. The
 * fixture routes the platform's window and menu-select handlers to window_event_handler and
 * on_menu_event, so hp.select and hp.send_window_event reach the app as real input would. The
 * shared flag marks a pending loud alert: showing or focusing the window clears it, and while it
 * is set a close keeps the taskbar button. Menu rebuilds are posted, so nothing is installed until
 * hp.drain runs the posted work.
 */
#include "vyr/app/tray.h"

#include <gtest/gtest.h>

#include "vyr/platform/headless.h"
#include "vyr/state/app_state.h"
#include "run_at_once.h"

namespace vyr::app {
namespace {

using platform::MenuEntry;
using platform::WindowEvent;

// The cut counts characters, not bytes: 42 characters pass unchanged, 43 become 41 plus an
// ellipsis, and 43 two-byte "é" become 41 of them plus the ellipsis, so no character is split.
// Empty text reads "(untitled)", while blank text is kept as it is.
TEST(TrayTitleTest, TitleRule) {
  const std::string a42(42, 'a');
  const std::string a43(43, 'a');
  std::string e43;
  for (int i = 0; i < 43; ++i) e43 += "\xC3\xA9";  // é, two bytes each
  std::string e41;
  for (int i = 0; i < 41; ++i) e41 += "\xC3\xA9";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "(untitled)"},
      {"   ", "   "},
      {"Deploy done", "Deploy done"},
      {a42, a42},
      {a43, std::string(41, 'a') + "\u2026"},
      {e43, e41 + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(recent_title(c.in), c.out);
}

TEST(TrayMenuTest, EntriesWithAndWithoutRecentItems) {
  auto empty = tray_menu_entries("Not configured", {});
  // With no recent items, a disabled "No envelopes" placeholder sits between two separators,
  // followed by the fixed actions, eight entries in all.
  std::vector<MenuEntry> want = {MenuEntry::item("status", "Not configured", false),
                                 MenuEntry::sep(),
                                 MenuEntry::item("empty", "No envelopes", false),
                                 MenuEntry::sep(),
                                 MenuEntry::item("inbox", "Open Vyr"),
                                 MenuEntry::item("prefs", "Preferences\u2026"),
                                 MenuEntry::sep(),
                                 MenuEntry::item("quit", "Quit")};
  EXPECT_EQ(empty, want);
  // Two items replace the one placeholder, so the menu grows to 9 entries, with the items at
  // indices 2 and 3 and the separator at 4; each item's id is "env:" plus its envelope id.
  auto two = tray_menu_entries("Connected", {{"e1", "One"}, {"e2", "Two"}});
  ASSERT_EQ(two.size(), 9u);
  EXPECT_EQ(two[2], MenuEntry::item("env:e1", "One"));
  EXPECT_EQ(two[3], MenuEntry::item("env:e2", "Two"));
  EXPECT_TRUE(two[4].separator);
}

// An empty detail drops the colon as well ("Offline", not "Offline: "), and reconnecting shows its
// delay in seconds.
TEST(TrayMenuTest, StatusText) {
  struct Case {
    ConnectionStatus status;
    const char* text;
  } cases[] = {
      {ConnectionStatus::not_configured(), "Not configured"},
      {ConnectionStatus::offline(""), "Offline"},
      {ConnectionStatus::offline("dns failed"), "Offline: dns failed"},
      {ConnectionStatus::connecting(), "Connecting\u2026"},
      {ConnectionStatus::connected(), "Connected"},
      {ConnectionStatus::reconnecting(17), "Reconnecting (17s)"},
      {ConnectionStatus::auth_required(""), "Auth required"},
      {ConnectionStatus::auth_required("token revoked"), "Auth required: token revoked"},
      {ConnectionStatus::server_too_old(), "Server too old"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

// From ten envelopes with a limit of 6, the first six in store order are taken (e0..e5), and e2's
// empty title becomes "(untitled)" as recent_title gives it.
TEST(TrayMenuTest, RecentItemsTakeSixNewestInStoreOrder) {
  EnvelopeList store(10);
  for (int i = 0; i < 10; ++i) {
    store[i].id = "e" + std::to_string(i);
    store[i].title = i == 2 ? "" : "T" + std::to_string(i);
  }
  auto items = recent_menu_items(store, 6);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], (RecentItem{"e0", "T0"}));
  EXPECT_EQ(items[2], (RecentItem{"e2", "(untitled)"}));
  EXPECT_EQ(items[5], (RecentItem{"e5", "T5"}));
  auto entries = tray_menu_entries("Connected", items);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const MenuEntry& e) { return e.id.rfind("env:", 0) == 0; }),
            6);
  EXPECT_TRUE(recent_menu_items({}, 6).empty());
}

// Only hidden subscriptions count, so "b" is left out.
TEST(TrayMenuTest, HiddenTopicIds) {
  std::vector<Subscription> subs(3);
  subs[0].topic_id = "a";
  subs[0].hidden = true;
  subs[1].topic_id = "b";
  subs[2].topic_id = "c";
  subs[2].hidden = true;
  EXPECT_EQ(hidden_topic_ids(subs), (std::set<std::string>{"a", "c"}));
}

// The tray and the window on the headless platform, with a managed state and loud flag.
struct TrayFixture : ::testing::Test {
  platform::HeadlessPlatform hp;
  App app{hp.platform(), run_at_once(), nullptr};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppData{}, nullptr, Host{});
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

  // Both handlers capture `this` and forward to the app's own handlers, so selections and window
  // events go through the code under test.
  void SetUp() override {
    app.manage(state, flag);
    hp.set_window_handler([this](WindowEvent ev) { window_event_handler(app, ev); });
    hp.set_select_handler([this](const std::string& id) { on_menu_event(app, id); });
  }
  // Each event is flattened to "name payload", e.g. "vyr-open \"env-7\"", so the cases can compare
  // whole sequences.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [name, payload] : hp.events()) out.push_back(name + " " + payload);
    return out;
  }
};

TEST_F(TrayFixture, MenuActions) {
  ASSERT_TRUE(build_tray_menu(app, "Connected", {{"env-7", "Seven"}}).ok());
  struct Case {
    std::string id;
    bool shows;
    std::vector<std::string> events;
  } cases[] = {
      {"inbox", true, {"vyr-show-inbox null"}},
      {"prefs", true, {"vyr-show-prefs null"}},
      {"env:env-7", true, {"vyr-show-inbox null", "vyr-open \"env-7\""}},
      {"env:", true, {"vyr-show-inbox null", "vyr-open \"\""}},
      {"status", false, {}},
      {"empty", false, {}},
      {"other", false, {}},
  };
  // The window is hidden before each select so `shows` reflects the action alone, and only the
  // events after `before` are compared; "status", "empty" and unknown ids do nothing, while "env:"
  // with an empty id still opens "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    (void)hp.hide_window();
    size_t before = hp.events().size();
    hp.select(c.id);
    EXPECT_EQ(hp.visible(), c.shows);
    auto names = event_names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()),
              c.events);
  }
  EXPECT_FALSE(hp.quit_code().has_value());
  // Captured before "quit" so the check covers a generation that was already running, not only the
  // one current afterwards.
  const uint64_t generation = state->generation();
  hp.select("quit");
  EXPECT_EQ(hp.quit_code(), 0);
  // The quit begins at once: the state's tasks start nothing more, before the loop has ended.
  EXPECT_FALSE(state->generation_goes_on(generation));
  EXPECT_FALSE(state->generation_goes_on(state->generation()));
}

TEST_F(TrayFixture, ShowMainWindowOrderAndLoudFlag) {
  flag->store(true);
  hp.clear_calls();
  show_main_window(app);
  EXPECT_FALSE(flag->load());
  // The whole call sequence is compared exactly, so any reordering of the steps fails this test.
  EXPECT_EQ(hp.calls(), (std::vector<std::string>{
                            "request_attention stop", "window_visible", "set_taskbar_visible false",
                            "set_taskbar_visible true", "unminimize", "show_window", "focus_window",
                            "window_visible", "set_taskbar_visible true"}));
}

TEST_F(TrayFixture, ShowMainWindowGoesOnAfterFailuresAndWithoutWindow) {
  // Although both "unminimize" and "show_window" are set to fail, focus_window must still be
  // called.
  hp.fail("unminimize", "no");
  hp.fail("show_window", "no", 1);
  hp.clear_calls();
  show_main_window(app);
  auto calls = hp.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus_window"), calls.end());
  hp.set_has_window(false);
  hp.clear_calls();
  flag->store(true);
  show_main_window(app);
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(hp.calls().empty());  // no window: only the flag changes
}

// A close hides the window; the taskbar button stays while the flag is set and is hidden once it
// is clear.
TEST_F(TrayFixture, CloseHidesAndKeepsButtonWhileLoud) {
  (void)hp.show_window();
  flag->store(true);
  hp.send_window_event(WindowEvent::kCloseRequested);
  EXPECT_FALSE(hp.visible());
  EXPECT_TRUE(hp.taskbar_visible());  // a loudness-5 alert is pending
  flag->store(false);
  (void)hp.show_window();
  hp.send_window_event(WindowEvent::kCloseRequested);
  EXPECT_FALSE(hp.taskbar_visible());
}

// Gaining focus clears both the flag and the attention request; losing focus makes no platform
// call.
TEST_F(TrayFixture, FocusClearsLoudAlert) {
  flag->store(true);
  (void)hp.request_attention(platform::AttentionKind::kCritical);
  (void)hp.show_window();
  hp.send_window_event(WindowEvent::kFocusGained);
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(hp.attention().has_value());
  hp.clear_calls();
  hp.send_window_event(WindowEvent::kFocusLost);
  EXPECT_TRUE(hp.calls().empty());
}

// The rebuild only runs on drain; a set_menu failure keeps the previous menu, and when posts are
// refused the rebuild is dropped, so drain runs nothing.
TEST_F(TrayFixture, RebuildIsPostedAndRefusalDropped) {
  tray_menu_rebuild(app, "Connecting\u2026", {});
  EXPECT_EQ(hp.menu_installs(), 0);
  hp.drain();
  ASSERT_EQ(hp.menu_installs(), 1);
  EXPECT_EQ(hp.menu()[0].text, "Connecting\u2026");
  hp.fail("set_menu", "dbus gone", 1);
  tray_menu_rebuild(app, "Connected", {});
  hp.drain();
  EXPECT_EQ(hp.menu()[0].text, "Connecting\u2026");  // the previous menu stays
  hp.refuse_posts(true);
  tray_menu_rebuild(app, "Offline", {});
  EXPECT_EQ(hp.drain(), 0u);
}

}  // namespace
}  // namespace vyr::app
