/*
 * Tests for the core's start-up. The fixture points APPDATA and LOCALAPPDATA into a scratch root,
 * gives a current directory for .env, hands an in-memory credential store to start_core or
 * setup_core and captures the log. The cases cover the first log lines and the vault, the file
 * store, how .env moves the chosen folders, setup_core's loading, folder, SSL_CERT_FILE fallbacks
 * and failure, and initial_status.
 */
#include "vyr/state/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vyr/config/keychain.h"
#include "vyr/crypto/vault.h"
#include "vyr/util/log.h"
#include "vyr/test/base.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

const Endpoints kEndpoints{"https://api.vyr.example", "wss://gateway.vyr.example",
                           "https://localhost:47811", "wss://localhost:47812"};
// A session kept in a legacy config.json, for setup_core to move into the credential store.
const std::string kSession = "vyr_sess_" + std::string(16, 's');

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the current directory exists; the application and log folders are left for the code
    // under test to make.
    fs::create_directories(root_ / "cwd");
    env_.set("APPDATA", (root_ / "appdata").string());
    env_.set("LOCALAPPDATA", (root_ / "local").string());
    env_.set_current_dir((root_ / "cwd").string());
  }
  // The application folder the fixture's APPDATA leads to, which setup_core creates.
  fs::path app_dir() const { return root_ / "appdata" / "app.quolen.vyr"; }
  Result<std::shared_ptr<AppState>> setup() {
    CoreSetupOptions o;
    o.endpoints = kEndpoints;
    return setup_core(env_, store_, o);
  }
  // Log lines without their timestamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Drops everything up to the first space; a line with none would come back whole, since npos +
    // 1 wraps to 0.
    for (const std::string& l : log_.lines()) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }

  test::ScratchDir scratch_{"startup"};
  // Declared after scratch_, so scratch_ is built first and root_ can copy its path.
  const fs::path root_ = scratch_.path();
  MemEnv env_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ =
      std::make_shared<platform::MemoryCredentialStore>();
  test::LogCapture log_;
};

TEST_F(StartupTest, StartLinesNameTheLogFile) {
  // A store given to start_core is used as it is: the same pointer comes back.
  CoreStart started = start_core(env_, decide_start_folders(env_), store_);
  const std::string path = (root_ / "local" / "Vyr" / "Logs" / "vyr.log").string();
  EXPECT_EQ(started.log_path, path);
  EXPECT_EQ(started.credentials, store_);
  std::vector<std::string> got = messages();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "INFO process start version=0.2.3 os=linux arch=x86_64");
  EXPECT_EQ(got[1], "INFO log path=" + path);
  EXPECT_TRUE(fs::exists(path));

  // The vault now keeps signature keys in the same credential store.
  auto vault = crypto::installed_vault();
  ASSERT_NE(vault, nullptr);
  const std::vector<uint8_t> blob = {1, 2, 3};
  // The vault writes the blob through to store_, under a service name of its own, as text.
  ASSERT_TRUE(vault->store("00ff", blob).ok());
  EXPECT_EQ(store_->get("app.quolen.vyr.mls", "00ff").value(), "AQID");

  // A second installation is refused, logged, and leaves the first vault in place.
  install_keychain_vault(std::make_shared<platform::MemoryCredentialStore>());
  // The second install fails; the failure is logged at INFO and the vault already in place is
  // kept.
  EXPECT_EQ(messages().back(), "INFO mls signature vault: signature vault already installed");
  EXPECT_EQ(crypto::installed_vault(), vault);
}

// The demo's profile asks for the file store: its secrets stay in its own folder even where a
// Secret Service answers.
TEST_F(StartupTest, FileStoreWhenAsked) {
  env_.set("VYR_SECRET_STORE", "file");
  // No store given, so start_core chooses one: the file store in the application folder.
  CoreStart started = start_core(env_, decide_start_folders(env_));
  ASSERT_NE(started.credentials, nullptr);
  // Chosen for the setting, not because no Secret Service happened to answer here.
  const std::string file = (app_dir() / "credentials.json").string();
  EXPECT_EQ(messages().at(2), "INFO secrets are kept in " + file + " (VYR_SECRET_STORE=file)");
  // Setting the session writes it into that file in the application folder.
  ASSERT_TRUE(started.credentials->set("app.quolen.vyr", "session", kSession).ok());
  std::ifstream in(app_dir() / "credentials.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(kSession), std::string::npos);
}

// A .env in the current directory moves the folders like the environment does: the one decision
// already counts it, though the set-up hook puts it into the environment only later. The
// environment still wins over .env.
TEST_F(StartupTest, FoldersFollowDotEnv) {
  const std::string named = (root_ / "named").string();
  const std::string app_default = app_dir().string();
  const std::string log_default = (root_ / "local" / "Vyr" / "Logs" / "vyr.log").string();
  const std::string app_named = named + "/app.quolen.vyr";
  const std::string log_named = named + "/Vyr/Logs/vyr.log";
  // APPDATA and XDG_CONFIG_HOME in .env move the application folder, LOCALAPPDATA and
  // XDG_STATE_HOME move the log; when the variable is also set in the environment, the
  // environment's default folder wins and nothing moves.
  struct Case {
    std::string variable;
    bool in_environment;  // also set, to another folder, in the environment
    std::string app_dir, log_path;
  } cases[] = {
      {"APPDATA", false, app_named, log_default},
      {"XDG_CONFIG_HOME", false, app_named, log_default},
      {"LOCALAPPDATA", false, app_default, log_named},
      {"XDG_STATE_HOME", false, app_default, log_named},
      {"APPDATA", true, app_default, log_default},
      {"LOCALAPPDATA", true, app_default, log_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + (c.in_environment ? " in the environment too" : ""));
    // A fresh environment for each case, with HOME and the current directory, so no case's
    // variables reach the next.
    MemEnv env({{"HOME", (root_ / "home").string()}}, (root_ / "cwd").string());
    // The defaults of the fixture, where the case does not name the variable in .env alone.
    if (c.variable != "APPDATA" && c.variable != "XDG_CONFIG_HOME")
      env.set("APPDATA", (root_ / "appdata").string());
    if (c.variable != "LOCALAPPDATA" && c.variable != "XDG_STATE_HOME")
      env.set("LOCALAPPDATA", (root_ / "local").string());
    if (c.in_environment) {
      env.set(c.variable,
              c.variable == "APPDATA" ? (root_ / "appdata").string() : (root_ / "local").string());
    }
    // Overwritten each case: a comment line, then the variable naming the folder in quotes.
    std::ofstream(root_ / "cwd" / ".env") << "# profile\n"
                                          << c.variable << "=\"" << named << "\"\n";
    StartFolders folders = decide_start_folders(env);
    EXPECT_EQ(folders.app_dir.string(), c.app_dir);
    EXPECT_EQ(folders.app_dir_error, "");
    EXPECT_EQ(folders.log_path, c.log_path);
    // .env is read into an overlay, so the variable is in env only when the case set it there.
    EXPECT_EQ(env.get(c.variable).has_value(), c.in_environment)
        << "the environment is left to the set-up hook";
  }
  // Nothing names a folder: the reason, for the set-up hook to stop on.
  MemEnv bare({}, (root_ / "cwd").string());
  // Nothing in the environment and .env names no folder: no application folder, its reason, and a
  // log beside the current directory.
  std::ofstream(root_ / "cwd" / ".env") << "VYR_ENV=dev\n";
  StartFolders none = decide_start_folders(bare);
  EXPECT_TRUE(none.app_dir.empty());
  EXPECT_EQ(
      none.app_dir_error,
      "cannot find the application data folder: none of APPDATA, XDG_CONFIG_HOME, HOME is set");
  EXPECT_EQ(none.log_path, "./vyr.log");
}

TEST_F(StartupTest, SetupLoadsSettingsAndMovesSecretsWithoutWritingConfig) {
  fs::create_directories(app_dir());
  // A legacy file with the session in it and one followed topic; setup_core must move the session
  // without rewriting the file.
  const std::string legacy = "{\"endpoint_set\": true, \"session\": \"" + kSession +
                             "\", \"subscriptions\": [{\"topic_id\": \"t_1\"}]}";
  std::ofstream(app_dir() / "config.json") << legacy;
  std::ofstream(root_ / "cwd" / ".env") << "VYR_ENV=\"dev\"\n";
  auto state = setup();
  ASSERT_OK(state);
  auto guard = state.value()->lock();
  EXPECT_EQ(guard->session, kSession);
  EXPECT_EQ(guard->config.http_base, "https://localhost:47811") << ".env was read first";
  // connecting: both bases are set and t_1 is followed.
  EXPECT_EQ(guard->status, ConnectionStatus::connecting());
  EXPECT_EQ(guard->data_dir, app_dir().string());
  EXPECT_EQ(state.value()->credentials, store_);
  EXPECT_EQ(state.value()->endpoints.dev_http, kEndpoints.dev_http);
  EXPECT_EQ(keychain_get(*store_, "vyr_sess"), kSession);
  std::ifstream in(app_dir() / "config.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), legacy)
      << "set-up writes no file";
  EXPECT_EQ(messages().back(), "INFO config path=" + (app_dir() / "config.json").string());
}

TEST_F(StartupTest, SetupCreatesAPrivateApplicationDirectory) {
  auto state = setup();
  ASSERT_OK(state);
  // Only the owner may read, write and enter the folder: 0700.
  EXPECT_EQ(fs::status(app_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(state.value()->lock()->status, ConnectionStatus::not_configured());
  EXPECT_FALSE(fs::exists(app_dir() / "config.json"));
}

// SSL_CERT_FILE adds to the system bundle; one that cannot be used is left out with a WARN and
// never keeps the app from starting.
TEST_F(StartupTest, AnUnusableSslCertFileIsLeftOutAndTheAppStarts) {
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::string missing = (root_ / "missing.pem").string();
  const std::string words = (root_ / "words.pem").string();
  // Readable, with a certificate header, yet nothing in it parses as a certificate.
  std::ofstream(words) << "not a certificate\n-----BEGIN CERTIFICATE-----\nAAAA\n";
  struct Case {
    std::string file;
    std::string used;  // what the client trusts besides the system bundle
    std::string warn;  // the WARN line, "" for none
  };
  // The system bundle is kept as given; the missing file fails the read check before the client is
  // built; the unparsable one fails HttpClient::create, which is then run again without it.
  const Case cases[] = {
      {bundle, bundle, ""},
      {missing, "",
       "WARN SSL_CERT_FILE " + missing + " cannot be read; using the system CA bundle only"},
      {words, "",
       "WARN SSL_CERT_FILE " + words + " was not used: CA file " + words +
           " holds no certificate that could be read; using the system CA bundle "
           "only"},
  };
  for (const Case& c : cases) {
    env_.set("SSL_CERT_FILE", c.file);
    const size_t before = log_.lines().size();
    auto state = setup();
    ASSERT_OK(state);
    EXPECT_EQ(state.value()->http_client->options().extra_ca_file, c.used) << c.file;
    const std::vector<std::string> all = messages();
    std::vector<std::string> warns;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].rfind("WARN", 0) == 0) warns.push_back(all[i]);
    }
    EXPECT_EQ(warns, c.warn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warn})
        << c.file;
  }
}

TEST_F(StartupTest, SetupFailsWhenTheDirectoryCannotBeMade) {
  fs::create_directories(root_);
  // A file where the APPDATA folder would be, so creating the application folder under it fails;
  // the error is the operating system's text.
  std::ofstream(root_ / "appdata") << "a file where the folder should be";
  auto state = setup();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "File exists (os error 17)");
}

TEST(InitialStatusTest, SomethingToFollowAndBothBases) {
  struct Case {
    std::string http, ws, topic;
    std::vector<std::string> subs;
    bool connecting;
  } cases[] = {
      {"https://a", "wss://b", "", {}, false},     {"https://a", "wss://b", "t_1", {}, true},
      {"https://a", "wss://b", "", {"t_1"}, true}, {"https://a", "wss://b", "t_1", {""}, false},
      {"", "wss://b", "t_1", {}, false},           {"https://a", "", "", {"t_1"}, false},
  };
  // A subscription with an empty topic id follows nothing, and any subscription hides the legacy
  // topic_id: t_1 with {""} stays not_configured. Either base missing also gives not_configured.
  for (const Case& c : cases) {
    Config config;
    config.http_base = c.http;
    config.ws_base = c.ws;
    config.topic_id = c.topic;
    for (const std::string& t : c.subs) config.subscriptions.push_back(Subscription{.topic_id = t});
    EXPECT_EQ(initial_status(config) == ConnectionStatus::connecting(), c.connecting);
  }
}

}  // namespace
}  // namespace vyr
