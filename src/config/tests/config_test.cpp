/*
 * Exercises the config layer end to end: URL trimming and endpoint checks, legacy topic migration,
 * writing and parsing config.json, loading with environment overrides and fallbacks, choosing
 * which legacy secrets to save, .env reading and locating the application directory. ConfigDirTest
 * gives each file-based test its own temporary directory. Its load helper reads that directory
 * through a MemEnv holding only the variables a case supplies. Most tests are tables of cases run
 * in a loop, with the input streamed into the failure message or a SCOPED_TRACE so a failing row
 * can be identified.
 */
#include "vyr/config/config.h"
#include "vyr/test/ok.h"
#include "vyr/util/file_faults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <vector>

namespace vyr {
namespace {

namespace fs = std::filesystem;

// The first pair is the default set and the second the dev set: cases with VYR_ENV=dev expect
// localhost:47811/47812, and the rest expect the api/gateway hosts.
const Endpoints kEndpoints{"https://api.vyr.example", "wss://gateway.vyr.example",
                           "https://localhost:47811", "wss://localhost:47812"};

// A fresh application directory per test, removed afterwards.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid plus a random number keeps directories apart when test processes run side by side.
    dir_ = fs::temp_directory_path() / ("vyr-config-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream truncates, writes and closes at the end of the statement, so the file is
  // complete before anything reads it.
  void write_file(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  std::string read_file() {
    std::ifstream in(dir_ / "config.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  Config load(std::map<std::string, std::string> vars = {}) {
    MemEnv env(std::move(vars));
    return load_config(dir_, kEndpoints, env);
  }

  fs::path dir_;
};

// trim_base_url drops blanks and trailing slashes. normalize_ws_base also drops one trailing
// /$default segment and the slashes around it. With two such segments only the last goes, and a
// /$default followed by more path stays.
TEST(ConfigTest, TrimBaseUrlAndNormalizeWsBase) {
  struct Case {
    std::string in, trimmed, ws;
  } cases[] = {
      {" https://a.example/// ", "https://a.example", "https://a.example"},
      {"wss://g.example/$default", "wss://g.example/$default", "wss://g.example"},
      {"wss://g.example//$default/", "wss://g.example//$default", "wss://g.example"},
      {"wss://g.example/$default/$default", "wss://g.example/$default/$default",
       "wss://g.example/$default"},
      {"wss://g.example/$default/x", "wss://g.example/$default/x", "wss://g.example/$default/x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_base_url(c.in), c.trimmed) << c.in;
    EXPECT_EQ(normalize_ws_base(c.in), c.ws) << c.in;
  }
}

TEST(ConfigTest, ValidateEndpointsMessages) {
  const std::string unknown_tail =
      " (want localhost:47811 or api.vyr.example, and localhost:47812 or gateway.vyr.example)";
  struct Case {
    std::string http, ws, error;  // "" = passes
  } cases[] = {
      {"https://api.vyr.example", "wss://gateway.vyr.example", ""},
      {"https://localhost:47811", "wss://gateway.vyr.example", ""},
      {"https://API.Vyr.Example/v2?x", "wss://localhost:47812/path", ""},
      {"http://api.vyr.example", "wss://gateway.vyr.example",
       "http_base must be https:// (TLS only)"},
      {"HTTPS://api.vyr.example", "ws://x", "http_base must be https:// (TLS only)"},
      {"https://api.vyr.example", "ws://gateway.vyr.example", "ws_base must be wss:// (TLS only)"},
      {"https://api.vyr.example", "wss://gateway.vyr.example/$default/x",
       "ws_base must not include /$default on the custom domain"},
      {"https://api.vyr.example:443", "wss://gateway.vyr.example",
       "unknown host api.vyr.example:443 / gateway.vyr.example" + unknown_tail},
      {"https://evil.example", "wss://Other.Example?q",
       "unknown host evil.example / other.example" + unknown_tail},
  };
  for (const Case& c : cases) {
    Status s = validate_endpoints(c.http, c.ws, kEndpoints);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.http << " " << c.ws;
  }
}

// A blank-padded topic_id becomes one subscription with the trimmed id, digest "off", loudness 3
// and the valid token passed in. An invalid token falls back to config.token, and a blank topic
// adds nothing. When subscriptions already exist they are kept and the first one's id fills
// topic_id.
TEST(ConfigTest, MigrateLegacyTopic) {
  const std::string good = "vyr_pk_" + std::string(16, 'k');
  {
    Config c;
    c.topic_id = "  t_1  ";
    c.token = "from-config";
    migrate_legacy_topic(c, good);
    ASSERT_EQ(c.subscriptions.size(), 1u);
    EXPECT_EQ(c.subscriptions[0].topic_id, "t_1");
    EXPECT_EQ(c.subscriptions[0].digest, "off");
    EXPECT_EQ(c.subscriptions[0].loudness, 3);
    EXPECT_EQ(c.subscriptions[0].token, good);
    EXPECT_EQ(c.topic_id, "  t_1  ") << "the Config keeps its blanks";
  }
  {
    Config c;
    c.topic_id = "t_1";
    c.token = "from-config";
    migrate_legacy_topic(c, "bad");
    EXPECT_EQ(c.subscriptions.at(0).token, "from-config");
  }
  {
    Config c;
    c.topic_id = "  ";
    migrate_legacy_topic(c, good);
    EXPECT_TRUE(c.subscriptions.empty());
  }
  {
    Config c;
    c.subscriptions.push_back(Subscription{.topic_id = "t_first"});
    c.subscriptions.push_back(Subscription{.topic_id = "t_second"});
    migrate_legacy_topic(c, good);
    EXPECT_EQ(c.topic_id, "t_first");
    EXPECT_EQ(c.subscriptions.size(), 2u);
  }
}

// Writing and reparsing must give back an equal Config, including the non-ASCII alias and the
// optional token. The text checks pin two-space indentation, key order, a trailing newline, and
// that unset optionals are left out rather than written as null.
TEST_F(ConfigDirTest, RoundTripKeepsEveryFieldAndKeyOrder) {
  Config c = default_config(kEndpoints);
  c.env = "dev";
  c.topic_id = "t_1";
  c.session = "vyr_sess_legacy";
  c.subscriptions.push_back(
      Subscription{"t_1", "Alias \u00e9", true, false, 5, "hourly", std::nullopt});
  c.subscriptions.push_back(Subscription{"t_2", "", false, true, 200, "", "tok"});
  c.dnd = true;
  c.diagnostics = false;
  c.pending_follows = {"t_3"};
  ASSERT_TRUE(write_config(dir_ / "config.json", c).ok());
  auto back = parse_config_json(read_file(), kEndpoints);
  ASSERT_OK(back);
  EXPECT_EQ(back.value(), c);
  const std::string text = read_file();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("{\n  \"env\": \"dev\",\n  \"endpoint_set\": true,\n  \"http_base\""),
            std::string::npos);
  EXPECT_NE(text.find("\"pending_prefs\": []\n}\n"), std::string::npos);
  EXPECT_EQ(text.find("\"token\": null"), std::string::npos) << "absent optionals are omitted";
  EXPECT_LT(text.find("\"session\""), text.find("\"subscriptions\""));
}

TEST_F(ConfigDirTest, WriteIsPrivateAndReplacesWhole) {
  // Neither parent directory exists yet, so write_config has to create them for the write to
  // succeed.
  fs::path nested = dir_ / "new" / "app.quolen.vyr" / "config.json";
  ASSERT_TRUE(write_config(nested, default_config(kEndpoints)).ok());
  struct stat st {};
  ::stat(nested.c_str(), &st);
  // The file must be readable and writable by its owner only, and its directory accessible by its
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(nested.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Counts leftovers whose names start with config.json.tmp; rfind(x, 0) == 0 is a prefix test.
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(nested.parent_path()))
      n += e.path().filename().string().rfind("config.json.tmp", 0) == 0;
    return n;
  };
  EXPECT_EQ(temporaries(), 0);
  // A failing write (the temporary cannot be created) leaves the old file intact.
  FaultyFileSystem faulty;
  ScopedFileSystem seam(faulty);
  // The expected message shows the armed fault surfacing as permission denied with OS error 13.
  faulty.arm(FaultyFileSystem::Fault::kOpen, "config.json");
  Config changed = default_config(kEndpoints);
  changed.dnd = true;
  Status s = write_config(nested, changed);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "cannot save " + nested.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(temporaries(), 0);
  std::ifstream in(nested);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"dnd\": false"), std::string::npos);
}

// Accepted: whitespace around the document, unknown fields (even with duplicate keys inside them),
// null for an optional field, loudness 255, and a positional array of 16 values whose
// subscriptions are 7-value arrays. Rejected: duplicate known keys, loudness outside 0–255 or
// written as 3.0, a missing topic_id, wrong types, a null env, trailing text, positional arrays of
// 3 or 17 values, a 3-value subscription, invalid UTF-8 and empty input.
TEST(ConfigTest, ParseAcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"  {\"unknown\": {\"dnd\": 1, \"dnd\": 2}, \"dnd\": true}\n\t ", true},
      {"[\"dev\", true, \"https://x\", \"wss://y\", \"t\", null, null, null, [[\"t_1\", \"a\", "
       "true, false, 3, \"\", null]], false, false, false, false, null, [], []]",
       true},
      {"[\"dev\", true, \"https://x\"]", false},
      {"{\"subscriptions\": [[\"t_1\", \"a\", true]]}", false},
      {"{\"subscriptions\": [{\"topic_id\": \"t\", \"loudness\": 255}]}", true},
      {"{\"token\": null, \"diagnostics\": null}", true},
      {"{\"dnd\": true, \"dnd\": false}", false},
      {"{\"subscriptions\": [{\"topic_id\": \"t\", \"muted\": true, \"muted\": true}]}", false},
      {"{\"subscriptions\": [{\"topic_id\": \"t\", \"loudness\": 256}]}", false},
      {"{\"subscriptions\": [{\"topic_id\": \"t\", \"loudness\": -1}]}", false},
      {"{\"subscriptions\": [{\"topic_id\": \"t\", \"loudness\": 3.0}]}", false},
      {"{\"subscriptions\": [{\"local_alias\": \"no id\"}]}", false},
      {"{\"subscriptions\": [[]]}", false},
      {"{\"dnd\": \"yes\"}", false},
      {"{\"env\": null}", false},
      {"{\"pending_follows\": [1]}", false},
      {"{} {}", false},
      {"{\"env\": \"prod\"", false},
      {"[\"a\", true, \"b\", \"c\", \"d\", null, null, null, [], false, false, false, false, null, "
       "[], [], 1]",
       false},
      {"{\"env\": \"\xff\"}", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_config_json(c.text, kEndpoints).ok(), c.ok) << c.text;
  }
  // Error messages must begin with the offending field's name in backticks.
  EXPECT_EQ(parse_config_json("{\"dnd\": true, \"dnd\": false}", kEndpoints)
                .error()
                .rfind("duplicate field `dnd`", 0),
            0u);
  EXPECT_EQ(parse_config_json("{\"subscriptions\": [{}]}", kEndpoints)
                .error()
                .rfind("missing field `topic_id`", 0),
            0u);
}

TEST_F(ConfigDirTest, HostileFilesFallBackToDefaults) {
  // Each text must load as the defaults rather than failing: arrays nested 100000 and 5000 deep, a
  // NUL inside a string, a leading byte-order mark, a number too large for a double, a lone
  // surrogate escape and trailing text.
  const std::string hostile[] = {
      std::string(100000, '['),
      "{\"subscriptions\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
      std::string("{\"env\": \"a\0b\"}", 14),
      "\xef\xbb\xbf{}",  // a byte-order mark is not JSON
      "{\"subscriptions\": [{\"topic_id\": \"t\", \"loudness\": 1e400}]}",
      "{\"http_base\": \"\\ud800\"}",
      "{\"env\": \"prod\"} trailing",
  };
  for (const std::string& text : hostile) {
    write_file(text);
    Config got = load();
    EXPECT_EQ(got, default_config(kEndpoints)) << text.substr(0, 60);
  }
}

// Without endpoint_set true, a stored pair is treated as legacy: the dev pair and blank bases
// become the defaults, while custom bases stay, trimmed. VYR_ENV is matched ignoring blanks and
// case but stored as given. The base variables override the env pair, yet VYR_HTTP_BASE applies
// only when the stored base is exactly the default. Empty or non-UTF-8 variables count as unset,
// and VYR_TOPIC_ID fills only an empty topic, untrimmed.
TEST_F(ConfigDirTest, LoadDefaultsAndMigrations) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no config.json
    std::map<std::string, std::string> vars;
    std::string env, http, ws, topic;
  } cases[] = {
      {"no file",
       std::nullopt,
       {},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"unusable file",
       "{\"dnd\": 1}",
       {},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"only subscriptions",
       "{\"subscriptions\": [{\"topic_id\": \"t_1\"}]}",
       {},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"legacy dev pair with slashes",
       "{\"env\": \"dev\", \"http_base\": \"https://localhost:47811/\", \"ws_base\": "
       "\"wss://localhost:47812/$default/\"}",
       {},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"legacy empty bases",
       "{\"env\": \"x\", \"http_base\": \" \", \"ws_base\": \"\"}",
       {},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"legacy custom bases stay",
       "{\"endpoint_set\": false, \"http_base\": \"https://own/\", \"ws_base\": \"wss://own\"}",
       {},
       "prod",
       "https://own",
       "wss://own",
       ""},
      {"VYR_ENV=dev",
       "{\"endpoint_set\": true}",
       {{"VYR_ENV", "dev"}},
       "dev",
       "https://localhost:47811",
       "wss://localhost:47812",
       ""},
      {"VYR_ENV=dev with custom http",
       "{\"endpoint_set\": true, \"http_base\": \"https://own\"}",
       {{"VYR_ENV", "dev"}},
       "dev",
       "https://own",
       "wss://localhost:47812",
       ""},
      {"VYR_ENV blanks and capitals",
       std::nullopt,
       {{"VYR_ENV", " DEV "}},
       " DEV ",
       "https://localhost:47811",
       "wss://localhost:47812",
       ""},
      {"VYR_ENV staging",
       std::nullopt,
       {{"VYR_ENV", "staging"}},
       "staging",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"env field dev",
       "{\"endpoint_set\": true, \"env\": \"dev\"}",
       {},
       "dev",
       "https://localhost:47811",
       "wss://localhost:47812",
       ""},
      {"base variables win over the pair",
       std::nullopt,
       {{"VYR_ENV", "dev"},
        {"VYR_HTTP_BASE", "https://var/"},
        {"VYR_WS_BASE", "wss://var/$default"}},
       "dev",
       "https://var",
       "wss://var",
       ""},
      {"VYR_HTTP_BASE ignored when the base is not exactly the default",
       "{\"endpoint_set\": true, \"http_base\": \"https://api.vyr.example/\"}",
       {{"VYR_HTTP_BASE", "https://var"}},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"empty variables count as unset",
       std::nullopt,
       {{"VYR_HTTP_BASE", ""}, {"VYR_ENV", ""}},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
      {"VYR_TOPIC_ID fills an empty topic",
       std::nullopt,
       {{"VYR_TOPIC_ID", " t_9"}},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       " t_9"},
      {"VYR_TOPIC_ID does not replace a topic",
       "{\"topic_id\": \"t_1\", \"endpoint_set\": true}",
       {{"VYR_TOPIC_ID", "t_9"}},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       "t_1"},
      {"variable that is not text is ignored",
       std::nullopt,
       {{"VYR_HTTP_BASE", "https://\xff"}},
       "prod",
       "https://api.vyr.example",
       "wss://gateway.vyr.example",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without config.json, so a file from the previous case cannot leak in.
    fs::remove(dir_ / "config.json");
    if (c.file) write_file(*c.file);
    Config got = load(c.vars);
    EXPECT_EQ(got.env, c.env);
    EXPECT_TRUE(got.endpoint_set);
    EXPECT_EQ(got.http_base, c.http);
    EXPECT_EQ(got.ws_base, c.ws);
    EXPECT_EQ(got.topic_id, c.topic);
    if (c.file) {
      // Loading never rewrites the user's text: it stays in config.json or, when unusable, in
      // the one copy kept aside.
      std::vector<fs::path> kept;
      for (const auto& e : fs::directory_iterator(dir_)) {
        // An unusable file is expected to be moved aside under a name starting with
        // config.json.damaged-, so the loop looks for that prefix.
        if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) {
          kept.push_back(e.path());
        }
      }
      if (kept.empty()) {
        EXPECT_EQ(read_file(), *c.file) << "loading writes nothing";
      } else {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_FALSE(fs::exists(dir_ / "config.json"));
        std::ifstream in(kept[0]);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), *c.file);
        // The copy is removed so the next case again finds at most one.
        fs::remove(kept[0]);
      }
    }
  }
}

// config_to_save compares each legacy field with the live value. The token survives because it
// matches the live token once its blanks are ignored. The session goes because the live one is
// empty, and the device key goes because it differs.
TEST(ConfigTest, ConfigToSaveKeepsOnlyLiveLegacySecrets) {
  Config c;
  c.token = " vyr_pk_aaaaaaaaaaaaaaaa ";
  c.session = "vyr_sess_old_old_old_old_old";
  c.device = "vyr_dk_aaaaaaaaaaaaaaaa";
  Config out = config_to_save(c, "vyr_pk_aaaaaaaaaaaaaaaa", "", "vyr_dk_other_other_other");
  EXPECT_EQ(out.token, c.token) << "still the live token: the store did not take it";
  EXPECT_FALSE(out.session) << "signed out: never resurrect the old session";
  EXPECT_FALSE(out.device) << "replaced key";
}

// Expected behaviour: comments and lines without '=' are skipped, and names and values are
// trimmed. Quotes and the trailing CR drop off, and a value keeps every '=' after the first. An
// empty name is ignored, a control byte in a name is accepted, and a variable already set, even to
// empty, is not overwritten.
TEST_F(ConfigDirTest, DotenvSetsOnlyUnsetVariables) {
  std::ofstream(dir_ / ".env") << "# comment\n"
                                  "VYR_ENV =  \"dev\" \r\n"
                                  "#VYR_TOPIC_ID=t_hidden\n"
                                  "VYR_TOKEN\n"
                                  " = nameless\n"
                                  "EMPTY=\n"
                                  "KEEP=from-file\n"
                                  "A=b=c\n"
                                  "BAD\x01=x\n";
  MemEnv env(std::map<std::string, std::string>{{"KEEP", ""}});
  ASSERT_OK(read_dotenv(dir_, env));
  std::map<std::string, std::optional<std::string>> want = {{"VYR_ENV", "dev"},
                                                            {"EMPTY", ""},
                                                            {"KEEP", ""},
                                                            {"A", "b=c"},
                                                            {"BAD\x01", "x"},
                                                            {"VYR_TOPIC_ID", std::nullopt},
                                                            {"VYR_TOKEN", std::nullopt},
                                                            {"", std::nullopt}};
  for (const auto& [name, value] : want) EXPECT_EQ(env.get_raw(name), value) << name;
  MemEnv untouched;
  // A directory without .env is not an error and sets nothing.
  ASSERT_OK(read_dotenv(dir_ / "missing", untouched));
  EXPECT_FALSE(untouched.get_raw("VYR_ENV"));
}

// Each file is refused whole with "<path> not read: <reason>", and VYR_ENV staying unset shows
// none of its lines were taken. The first file is 12 bytes of setting, kDotenvCap '#' and a
// newline, hence kDotenvCap + 13 bytes.
TEST_F(ConfigDirTest, DotenvThatIsNoSettingsFileSetsNothingAndSaysWhy) {
  const std::string path = (dir_ / ".env").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // what the one line ends with
  } cases[] = {
      // Settings first, then more than any settings file holds: none of it is taken.
      {"larger than the cap",
       [&] { std::ofstream(path) << "VYR_ENV=dev\n"
                                 << std::string(kDotenvCap, '#') << "\n"; },
       "file is larger than 1 MiB (" + std::to_string(kDotenvCap + 13) + " bytes)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"not UTF-8", [&] { std::ofstream(path) << "VYR_ENV=dev\n\xff\n"; }, "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.make();
    MemEnv env;
    Status read = read_dotenv(dir_, env);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), path + " not read: " + c.error);
    EXPECT_FALSE(env.get_raw("VYR_ENV"));
  }
}

// APPDATA is used unless it is blank, then XDG_CONFIG_HOME, then HOME plus .config; with none of
// them set, application_dir fails.
TEST(ConfigTest, ApplicationDir) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;  // "" = error
  } cases[] = {
      {{{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/a/app.quolen.vyr"},
      {{{"APPDATA", "  "}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/app.quolen.vyr"},
      {{{"HOME", "/h"}}, "/h/.config/app.quolen.vyr"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    MemEnv env(c.vars);
    auto got = application_dir(env);
    EXPECT_EQ(got.ok() ? got.value().string() : "", c.want);
  }
}

}  // namespace
}  // namespace vyr
