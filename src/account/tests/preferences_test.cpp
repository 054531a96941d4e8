/*
 * Tests the preference commands against an AppState whose data directory is a fresh temporary
 * folder following two topics. The commands covered are the muted and hidden topic flags, the
 * group-by-run switch, the connection status read-out and add_pending_pref. Each command changes
 * the settings under the lock, writes config.json and then runs any PrefFollowUps hook without the
 * lock. It answers by rendering the state through the view function it is given, after those
 * steps. The tests check the in-memory config, the file on disk and the answer.
 */
#include "vyr/account/preferences.h"
#include "vyr/test/ok.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace vyr::account {
namespace {

namespace fs = std::filesystem;

const Endpoints kEndpoints{"https://api.vyr.example", "wss://gateway.vyr.example",
                           "https://localhost:47811", "wss://localhost:47812"};
// The two topic ids differ only in their last character, so a match must use the whole id.
const std::string kTopicA = "t_" + std::string(23, '0') + "a";
const std::string kTopicB = "t_" + std::string(23, '0') + "b";
// The vyr_sess_ prefix is what makes this session count as signed in for the topic-flag follow-up.
const std::string kSession = "vyr_sess_" + std::string(24, 's');

// The answer the tests read back: the settings as config.json would hold them.
std::string config_view(const AppData& d) { return config_json_text(d.config); }

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a random number keeps parallel test runs out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vyr-account-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    AppData data;
    data.config = default_config(kEndpoints);
    // A is pushed first and B second, so the tests can use subscriptions[0] for A and
    // subscriptions[1] for B.
    for (const auto& id : {kTopicA, kTopicB}) {
      Subscription s;
      s.topic_id = id;
      s.digest = "off";
      data.config.subscriptions.push_back(s);
    }
    // Pointing data_dir at the temporary folder makes every save land in dir_/config.json, where
    // config_file reads it.
    data.data_dir = dir_.string();
    state_ =
        std::make_shared<AppState>(std::move(data), net::HttpClient::create({}).value(), Host{});
  }
  // remove_all also deletes the plain file that break_directory leaves at this path.
  void TearDown() override { fs::remove_all(dir_); }

  bool config_written() const { return fs::exists(dir_ / "config.json"); }
  // nlohmann::json::parse throws on the empty text it reads when config.json is missing, so call
  // this only after a write.
  nlohmann::json config_file() const {
    std::ifstream in(dir_ / "config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }
  // Makes the next config.json write fail: the application directory becomes a plain file.
  void break_directory() {
    fs::remove_all(dir_);
    // A file at the folder's own path makes creating or writing config.json inside it fail.
    std::ofstream(dir_.string()) << "not a folder";
  }
  // Returns a copy taken under the lock, so later commands do not change what a test compares.
  Config config() { return state_->lock()->config; }

  fs::path dir_;
  std::shared_ptr<AppState> state_;
};

using FlagCommand = Result<std::string> (*)(const std::shared_ptr<AppState>&, std::string_view,
                                            bool, const ViewFn&, const PrefFollowUps&);
// Pairs each flag command with its Subscription member and config.json key, so one test body
// covers both flags.
struct FlagCase {
  const char* name;
  FlagCommand command;
  bool Subscription::*field;
  const char* key;
};
const FlagCase kFlagCases[] = {
    {"muted", &set_topic_muted, &Subscription::muted, "muted"},
    {"hidden", &set_topic_hidden, &Subscription::hidden, "hidden"},
};

TEST_F(PreferencesTest, TopicFlagsChangeTheTrimmedFollowedTopicAndQueueItsPrefsOnce) {
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    // The leading spaces and tab must be trimmed off for the id to match topic B.
    auto r = c.command(state_, "  " + kTopicB + "\t", true, config_view, {});
    ASSERT_OK(r);
    // Reads the flag through the member pointer, so the same line checks muted or hidden.
    EXPECT_EQ(config().subscriptions[1].*(c.field), true);
    EXPECT_EQ(config().subscriptions[0].*(c.field), false);
    auto file = config_file();
    EXPECT_EQ(file["subscriptions"][1][c.key], true);
    EXPECT_EQ(nlohmann::json::parse(r.value())["subscriptions"][1][c.key], true)
        << "answer read after the change";
    // Setting it back queues nothing new.
    ASSERT_TRUE(c.command(state_, kTopicB, false, config_view, {}).ok());
    EXPECT_EQ(config_file()["subscriptions"][1][c.key], false);
    // Two changes to B leave one entry, because queueing an id that is already pending adds
    // nothing.
    EXPECT_EQ(config().pending_prefs, std::vector<std::string>{kTopicB});
  }
}

TEST_F(PreferencesTest, TopicFlagsRefuseBlankIdsAndIgnoreTopicsNotFollowed) {
  for (const auto& c : kFlagCases) {
    SCOPED_TRACE(c.name);
    // An id made only of whitespace is blank once trimmed, and is refused before any lookup.
    auto blank = c.command(state_, " \n ", true, config_view, {});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "missing topic_id");

    const Config before = config();
    auto other = c.command(state_, "t_" + std::string(23, '0') + "c", true, config_view, {});
    ASSERT_OK(other);
    // An id that is not followed still answers, with the settings rendered unchanged.
    EXPECT_EQ(other.value(), config_json_text(before)) << "the unchanged settings";
    EXPECT_EQ(config(), before);
    // An id matches exactly: case differs, no match.
    std::string upper = kTopicA;
    // Only the first letter's case changes, which must be enough to miss topic A.
    upper[0] = 'T';
    ASSERT_TRUE(c.command(state_, upper, true, config_view, {}).ok());
    EXPECT_EQ(config(), before);
    // A command that changes nothing never writes config.json.
    EXPECT_FALSE(config_written());
  }
}

TEST_F(PreferencesTest, FailedWriteAnswersTheWriterErrorKeepsTheChangeInMemoryAndSendsNothing) {
  int follow_ups = 0;
  PrefFollowUps follow;
  follow.after_topic_pref = [&](const std::shared_ptr<AppState>&, bool) { ++follow_ups; };
  follow.push_settings = [&](const std::shared_ptr<AppState>&) {
    ++follow_ups;
    return ok_status();
  };
  // A session is set so the follow-ups would run if the write had succeeded.
  state_->lock()->session = kSession;
  break_directory();

  auto muted = set_topic_muted(state_, kTopicA, true, config_view, follow);
  ASSERT_FALSE(muted.ok());
  EXPECT_FALSE(muted.error().empty());
  EXPECT_EQ(muted.error().find('\n'), std::string::npos) << "one line";
  // The change and its pending mark stay in memory even though config.json could not be written.
  EXPECT_TRUE(config().subscriptions[0].muted);
  EXPECT_EQ(config().pending_prefs, std::vector<std::string>{kTopicA});

  auto grouped = set_group_by_run(state_, true, config_view, follow);
  ASSERT_FALSE(grouped.ok());
  EXPECT_TRUE(config().group_by_run);
  // After a failed write, neither follow-up hook is called, for the topic flag or for the switch.
  EXPECT_EQ(follow_ups, 0);
  // try_lock yields a value only when no one holds the lock, so a failing command must still
  // release it.
  EXPECT_TRUE(state_->try_lock().has_value()) << "the lock was released";
}

TEST_F(PreferencesTest, TopicFlagFollowUpRunsWithoutTheLockAndKnowsTheSession) {
  struct Case {
    std::string session;
    bool signed_in;
  };
  // Only the vyr_sess_ session counts as signed in here, so the key-shaped vyr_pk_live_ value
  // gives false.
  for (const Case& c : {Case{"", false}, Case{kSession, true},
                        Case{"vyr_pk_live_" + std::string(24, 'k'), false}}) {
    SCOPED_TRACE(c.session);
    state_->lock()->session = c.session;
    std::optional<bool> seen;
    PrefFollowUps follow;
    follow.after_topic_pref = [&](const std::shared_ptr<AppState>& s, bool signed_in) {
      EXPECT_TRUE(s->try_lock().has_value()) << "called without the AppData lock";
      seen = signed_in;
      // Because the follow-up changes the state, the alias shows in the answer only if the view is
      // rendered after the hook.
      s->lock()->config.subscriptions[0].local_alias = "synced";  // what the sync applied
    };
    auto r = set_topic_hidden(state_, kTopicA, true, config_view, follow);
    ASSERT_OK(r);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.signed_in);
    EXPECT_EQ(nlohmann::json::parse(r.value())["subscriptions"][0]["local_alias"], "synced")
        << "the answer is read after the follow-up";
  }
}

TEST_F(PreferencesTest, GroupByRunIsSavedAndPushedOnlyWithASessionOfTokenShape) {
  struct Case {
    std::string session;
    bool pushed;
  };
  // The shape alone counts here, without the session prefix; the push itself checks the rest.
  for (const Case& c : {Case{"", false}, Case{"placeholder", false}, Case{kSession, true},
                        Case{"vyr_pk_live_" + std::string(24, 'k'), true}}) {
    SCOPED_TRACE(c.session);
    state_->lock()->session = c.session;
    int pushes = 0;
    PrefFollowUps follow;
    follow.push_settings = [&](const std::shared_ptr<AppState>& s) {
      EXPECT_TRUE(s->try_lock().has_value()) << "called without the AppData lock";
      ++pushes;
      return ok_status();
    };
    // state_ is shared across iterations, so the wanted value is the opposite of the current one
    // to force a real change each time.
    const bool want = !config().group_by_run;
    auto r = set_group_by_run(state_, want, config_view, follow);
    ASSERT_OK(r);
    EXPECT_EQ(pushes, c.pushed ? 1 : 0);
    EXPECT_EQ(config_file()["group_by_run"], want);
    EXPECT_EQ(nlohmann::json::parse(r.value())["group_by_run"], want);
    // group_by_run is an account-wide setting, so it never adds a topic to pending_prefs.
    EXPECT_TRUE(config().pending_prefs.empty()) << "not a per-topic preference";
  }
}

TEST_F(PreferencesTest, GroupByRunRefusedByTheAccountAnswersTheFailureAndKeepsTheChange) {
  state_->lock()->session = kSession;
  PrefFollowUps follow;
  // The push error is passed back word for word as the command's error.
  follow.push_settings = [](const std::shared_ptr<AppState>&) -> Status {
    return err("account settings not saved on the service (boom)");
  };
  auto r = set_group_by_run(state_, true, config_view, follow);
  ASSERT_FALSE(r.ok()) << "a refused push is not shown as success";
  EXPECT_EQ(r.error(), "account settings not saved on the service (boom)");
  EXPECT_TRUE(config().group_by_run);
  // A refused push leaves both the in-memory switch and the saved file changed.
  EXPECT_EQ(config_file()["group_by_run"], true) << "the local change stays";
}

TEST_F(PreferencesTest, ConnectionStateAnswersTheStatusObject) {
  struct Case {
    ConnectionStatus status;
    const char* json;
  };
  // Only offline and auth_required carry a detail, and only reconnecting carries seconds; the
  // other kinds write just their kind.
  const Case cases[] = {
      {ConnectionStatus::not_configured(), R"({"kind":"not_configured"})"},
      {ConnectionStatus::offline("timed out"), R"({"kind":"offline","detail":"timed out"})"},
      {ConnectionStatus::connecting(), R"({"kind":"connecting"})"},
      {ConnectionStatus::connected(), R"({"kind":"connected"})"},
      {ConnectionStatus::reconnecting(7), R"({"kind":"reconnecting","seconds":7})"},
      {ConnectionStatus::auth_required("token refused"),
       R"({"kind":"auth_required","detail":"token refused"})"},
      {ConnectionStatus::server_too_old(), R"({"kind":"server_too_old"})"},
  };
  for (const auto& c : cases) {
    state_->lock()->status = c.status;
    EXPECT_EQ(connection_state(*state_), c.json);
  }
  // Reading the status only formats it and never saves.
  EXPECT_FALSE(config_written()) << "reading the status changes nothing";
}

TEST(AddPendingPref, TrimsAndKeepsEachIdOnce) {
  Config c;
  // " t_1 " trims to the same id as "t_1" and is kept once, blanks are dropped and "T_1" is kept
  // because matching is case-sensitive, giving insertion order t_1, t_2, T_1.
  for (const char* id : {" t_1 ", "t_1", "", "  ", "t_2", "T_1"}) add_pending_pref(c, id);
  EXPECT_EQ(c.pending_prefs, (std::vector<std::string>{"t_1", "t_2", "T_1"}));
}

}  // namespace
}  // namespace vyr::account
