#include "vyr/inbox/body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "vyr/config/keychain_vault.h"
#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/crypto/vault.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/e2e/desktop.h"
#include "vyr/platform/credential_store.h"
#include "vyr/records/envelope.h"
#include "vyr/util/file.h"
#include "vyr/util/file_faults.h"
#include "vyr/test/support.h"

namespace vyr::inbox {
namespace {

TEST(BodySha256, LowercaseHexOfTheWholeInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sha256_hex(in), want) << in;
  // Embedded NUL bytes count: the digest is of the bytes, not of a C string.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(BodyReadMark, SecondMarkOfAnIdIsNotNew) {
  AppData data;
  EXPECT_TRUE(mark_read(data, "e1"));
  EXPECT_FALSE(mark_read(data, "e1"));
  EXPECT_TRUE(mark_read(data, "e1 "));  // ids are compared byte for byte
  EXPECT_EQ(data.read_ids.size(), 2u);
}

TEST(BodyPlaintextCache, KeepsWithinItsLimitsAndMatchesTheCiphertext) {
  BodyCache cache(/*max_entries=*/3, /*max_bytes=*/10);
  cache.put("a", "d1", "aaa");
  EXPECT_EQ(cache.find("a", "d1"), "aaa");
  EXPECT_EQ(cache.find("a", "d2"), std::nullopt);  // another ciphertext under the same id
  EXPECT_EQ(cache.find("b", "d1"), std::nullopt);

  cache.put("b", "d", "bbb");
  cache.put("c", "d", "ccc");
  ASSERT_TRUE(cache.find("a", "d1"));  // a is now the most recent
  cache.put("d", "d", "d");            // four entries: b, the least recent, goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("b", "d"));
  EXPECT_TRUE(cache.find("a", "d1"));

  cache.put("e", "d", "eeeeeeee");  // 8 bytes: only room when the others go
  EXPECT_LE(cache.bytes(), 10u);
  EXPECT_EQ(cache.find("e", "d"), "eeeeeeee");

  cache.put("big", "d", std::string(11, 'x'));  // above the byte limit: not kept
  EXPECT_FALSE(cache.find("big", "d"));
  EXPECT_EQ(cache.find("e", "d"), "eeeeeeee");

  cache.put("e", "d", "new");  // replacing an entry replaces its bytes
  EXPECT_EQ(cache.find("e", "d"), "new");
  EXPECT_EQ(cache.bytes(), 3u);
}

// The client's state against the in-process development service.
class BodyFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(service_.start());
    auto signed_in = service_.sign_in("reader@example.com");
    ASSERT_OK(signed_in);
    account_ = signed_in->account;
    session_ = signed_in->session;

    AppData data;
    data.config.http_base = service_.api_base();
    data.data_dir = dir_.str();
    data.session = session_;
    state_ = std::make_shared<AppState>(std::move(data), service_.client(), Host{});
  }

  std::string topic(bool is_private = false, std::string id = "") {
    devservice::TopicSpec spec;
    spec.id = std::move(id);
    spec.is_private = is_private;
    spec.owner_account = account_;
    auto t = service_->create_topic(spec);
    EXPECT_OK(t);
    return t->id;
  }
  std::string publish(devservice::PublishSpec spec) {
    return test::publish_into(service_, *state_, std::move(spec));
  }
  std::string publish(const std::string& topic_id, std::string body, std::string fields = "{}") {
    devservice::PublishSpec spec;
    spec.topic_id = topic_id;
    spec.body = std::move(body);
    spec.fields_json = std::move(fields);
    return publish(spec);
  }
  Result<BodyView> open(const std::string& id) { return fetch_body(*state_, cache_, id); }
  BodyView open_ok(const std::string& id) {
    auto v = open(id);
    EXPECT_OK(v);
    return v.ok() ? *v : BodyView{};
  }
  std::string data_dir() { return state_->lock()->data_dir; }
  std::string read_json() {
    auto r = read_file(data_dir() + "/read.json");
    return r.ok() && r->has_value() ? **r : "<none>";
  }
  std::optional<std::string> sent_authorization() {
    auto log = service_->requests();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->path.find("/body") != std::string::npos) return it->header("Authorization");
    return "<no body request>";
  }
  size_t requests_to(const std::string& part) {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.target.find(part) != std::string::npos;
    return n;
  }

  test::LocalService service_;
  test::ScratchDir dir_{"body-data"};
  std::shared_ptr<AppState> state_;
  BodyCache cache_;
  std::string account_;
  std::string session_;
};

TEST_F(BodyFetch, UnknownIdIsNotFoundAndMarksNothing) {
  const std::string t = topic();
  const std::string id = publish(t, "hello");
  for (const std::string& other : {std::string("nope"), id + " ", " " + id, std::string()}) {
    auto v = open(other);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "not_found");
  }
  EXPECT_EQ(read_json(), "<none>");
  EXPECT_TRUE(state_->lock()->read_ids.empty());
  EXPECT_EQ(requests_to("/body"), 0u);
}

TEST_F(BodyFetch, PlainMarkdownIsMarkedReadRenderedAndChecked) {
  const std::string t = topic();
  const std::string id = publish(t, "# Hi\n\n<script>x()</script>\n\n*there*");
  BodyView v = open_ok(id);
  EXPECT_EQ(v.id, id);
  EXPECT_EQ(v.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(v.html.find("script"), std::string::npos);
  EXPECT_NE(v.html.find("<h1>Hi</h1>"), std::string::npos);
  EXPECT_NE(v.html.find("<em>there</em>"), std::string::npos) << v.html;
  EXPECT_TRUE(v.sha_ok);
  EXPECT_EQ(v.warning, std::nullopt);
  EXPECT_EQ(read_json(), "[\n  \"" + id + "\"\n]");

  // A second opening writes read.json again (the mark itself is not new).
  ASSERT_TRUE(std::filesystem::remove(data_dir() + "/read.json"));
  open_ok(id);
  EXPECT_EQ(read_json(), "[\n  \"" + id + "\"\n]");
  EXPECT_EQ(state_->lock()->read_ids.size(), 1u);
}

TEST_F(BodyFetch, ContentTypeOfTheReplyChoosesThePresentation) {
  const std::string t = topic();
  struct Case {
    const char* name;
    std::string content_type;
    bool send = true;
    std::string want_type;
    bool json;
  };
  const Case cases[] = {
      {"none sent", "", false, "text/markdown; charset=utf-8", false},
      {"empty", "", true, "", false},
      {"json any case", "Application/JSON; Charset=UTF-8", true, "Application/JSON; Charset=UTF-8",
       true},
      {"html is markdown", "text/html", true, "text/html", false},
      {"non-ascii byte", "text/json\xC3\xA9", true, "text/markdown; charset=utf-8", false},
      {"tab kept", "application/json;\tx=1", true, "application/json;\tx=1", true},
  };
  for (const auto& c : cases) {
    devservice::PublishSpec spec;
    spec.topic_id = t;
    spec.body = R"({"b":1,"a":[1,2]})";
    spec.content_type = c.content_type;
    spec.send_content_type = c.send;
    spec.omit = {"body_type"};
    BodyView v = open_ok(publish(spec));
    EXPECT_EQ(v.content_type, c.want_type) << c.name;
    EXPECT_EQ(v.html.rfind("<pre>", 0) == 0, c.json) << c.name << ": " << v.html;
    if (c.json) {
      EXPECT_LT(v.html.find("&quot;a&quot;"), v.html.find("&quot;b&quot;")) << c.name;
    }
  }
}

TEST_F(BodyFetch, PlainBodyWithAnotherDigestIsStillShownWithAWarning) {
  const std::string t = topic();
  const std::string bad = std::string(64, '0');
  BodyView v = open_ok(publish(t, "text", R"({"sha256":")" + bad + R"("})"));
  EXPECT_FALSE(v.sha_ok);
  EXPECT_EQ(v.warning, "sha256 mismatch with envelope");
  EXPECT_NE(v.html.find("text"), std::string::npos);

  // Upper-case hex never matches.
  std::string upper = sha256_hex("text");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  v = open_ok(publish(t, "text", R"({"sha256":")" + upper + R"("})"));
  EXPECT_FALSE(v.sha_ok);
}

TEST_F(BodyFetch, ErrorRepliesAnswerTheirTextAndAreLogged) {
  const std::string t = topic();
  const std::string id = publish(t, "hello");
  const std::string url = service_.api_base() + "/v1/messages/" + id + "/body";
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {
      {401, R"({"error":"nope"})", "application/json", "unauthorized"},
      {403, "", "", "unauthorized"},
      {501, "{}", "application/json", "server too old"},
      {404, R"({"error":"gone away"})", "application/json", "gone away"},
      {500, "<html>oops</html>", "text/html", "500"},
      {302, "", "", "302"},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    devservice::ReplyFault f;
    f.path_prefix = "/v1/messages/";
    f.status = c.status;
    f.body = c.body;
    f.content_type = c.content_type;
    service_->inject_reply_fault(f);
    auto v = open(id);
    ASSERT_FALSE(v.ok()) << c.status;
    EXPECT_EQ(v.error(), c.want);
    EXPECT_EQ(logs.count("ERROR http GET " + url + " status " + std::to_string(c.status)), 1u);
  }
  EXPECT_EQ(state_->lock()->read_ids.count(id), 1u);  // marked read all the same
}

TEST_F(BodyFetch, PrivateTopicWithoutAnyTokenIsUnauthorized) {
  const std::string t = topic(/*is_private=*/true);
  const std::string id = publish(t, "secret");
  state_->lock()->session = "";
  auto v = open(id);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "unauthorized");
  EXPECT_EQ(sent_authorization(), std::nullopt);
}

TEST_F(BodyFetch, TransportFailureAnswersTheClientsText) {
  const std::string t = topic();
  const std::string id = publish(t, std::string(4000, 'x'));
  test::LogCapture logs;
  devservice::ReplyFault f;
  f.path_prefix = "/v1/messages/";
  f.status = 200;
  f.body = std::string(4000, 'x');
  f.close_mid_reply = true;
  service_->inject_reply_fault(f);
  auto v = open(id);
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(v.error().empty());
  EXPECT_EQ(logs.count("ERROR http GET " + service_.api_base() + "/v1/messages/" + id +
                       "/body error " + v.error()),
            1u);
}

TEST_F(BodyFetch, TokenIsTheTopicsThenTheApiTokenThenTheSession) {
  const std::string t = topic();
  const std::string id = publish(t, "x");
  const std::string topic_token = "vyr_sk_live_0123456789abcdef0123";
  const std::string api_token = "api_token_0123456789abcdefghij";

  open_ok(id);
  EXPECT_EQ(sent_authorization(), "Bearer " + session_);

  state_->lock()->token = api_token;
  open_ok(id);
  EXPECT_EQ(sent_authorization(), "Bearer " + api_token);

  Subscription sub;
  sub.topic_id = t;
  sub.token = topic_token;
  state_->lock()->config.subscriptions = {sub};
  open_ok(id);
  EXPECT_EQ(sent_authorization(), "Bearer " + topic_token);

  // A topic token of the wrong shape falls back to the API token.
  state_->lock()->config.subscriptions[0].token = "short";
  open_ok(id);
  EXPECT_EQ(sent_authorization(), "Bearer " + api_token);

  // No token of a valid shape: no header at all.
  {
    auto d = state_->lock();
    d->token = "";
    d->session = "not a session";
  }
  open_ok(id);
  EXPECT_EQ(sent_authorization(), std::nullopt);
}

TEST_F(BodyFetch, EnvelopeWithoutTopicUsesTheSettingsTopicForTheToken) {
  const std::string t = topic();
  const std::string id = publish(t, "x", R"({"topic_id":""})");
  const std::string topic_token = "vyr_sk_live_0123456789abcdef0123";
  {
    auto d = state_->lock();
    d->config.topic_id = t;
    Subscription sub;
    sub.topic_id = t;
    sub.token = topic_token;
    d->config.subscriptions = {sub};
  }
  open_ok(id);
  EXPECT_EQ(sent_authorization(), "Bearer " + topic_token);
}

// ---- encrypted topics ---------------------------------------------------------------------

// A member's device in a directory of its own: it founds the topic's group, adds devices,
// posts what the service's commit log holds and publishes encrypted bodies.
class Publisher {
 public:
  Publisher(devservice::DevService& service, std::string topic)
      : service_(service), dir_("publisher"), topic_(std::move(topic)) {
    auto d = device();
    EXPECT_TRUE(crypto::create_group(d, topic_).ok());
  }

  crypto::MlsDevice device() {
    auto d = crypto::open_or_create_device(dir_.path(), "publish");
    if (!d.ok()) {
      ADD_FAILURE() << d.error();
      std::abort();
    }
    return std::move(d).value();
  }
  uint64_t epoch() {
    auto d = device();
    return crypto::group_epoch(d, topic_).value_or(~uint64_t{0});
  }
  // Adds the member of `key_package` and logs the entry {commit, welcome, epoch}.
  crypto::AddMemberOutput add(const crypto::Bytes& key_package, bool log = true) {
    crypto::AddMemberOutput out;
    {
      auto d = device();
      auto r = crypto::add_member(d, topic_, key_package);
      EXPECT_OK(r);
      if (r.ok()) out = std::move(r).value();
    }
    if (log) {
      nlohmann::json entry = {{"commit", crypto::base64_encode(out.commit)},
                              {"welcome", crypto::base64_encode(out.welcome)},
                              {"epoch", epoch()}};
      EXPECT_TRUE(service_.append_commit_entry(topic_, entry.dump()).ok());
    }
    return out;
  }
  // A commit that only moves the epoch on: another device joins.
  void advance() { add(stranger_key_package()); }
  // `n` messages that are never published: the next body comes n generations later.
  void skip_generations(int n) {
    auto d = device();
    mls::Store::Transaction batch(d.store());  // one sync for all of them
    EXPECT_OK(batch.status());
    for (int i = 0; i < n; ++i) EXPECT_OK(crypto::encrypt_message(d, topic_, mls::bytes_of("x")));
    EXPECT_OK(batch.commit());
  }
  crypto::Bytes encrypt(std::string_view text) {
    auto d = device();
    auto m = crypto::encrypt_message(
        d, topic_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_OK(m);
    return m.ok() ? *m : crypto::Bytes{};
  }

  static crypto::Bytes stranger_key_package() {
    test::ScratchDir dir("stranger");
    crypto::Bytes out;
    auto d = crypto::open_or_create_device(dir.path(), "other");
    EXPECT_OK(d);
    if (auto kp = crypto::create_key_package(*d); kp.ok()) out = *kp;
    return out;
  }

 private:
  devservice::DevService& service_;
  test::ScratchDir dir_;
  std::string topic_;
};

class EncryptedBody : public BodyFetch {
 protected:
  void SetUp() override {
    BodyFetch::SetUp();
    topic_ = topic(/*is_private=*/true, "t_00112233445566778899aabb");
    publisher_ = std::make_unique<Publisher>(service_.dev(), topic_);
  }
  void TearDown() override {
    publisher_.reset();
    BodyFetch::TearDown();
  }

  // The client's desktop device with one key package, as the owner console would make it.
  crypto::Bytes desktop_key_package() {
    auto d = e2e::open_desktop_device(data_dir());
    EXPECT_TRUE(d.ok());
    auto kp = crypto::create_key_package(*d);
    EXPECT_TRUE(kp.ok());
    return kp.ok() ? *kp : crypto::Bytes{};
  }
  std::string publish_encrypted(std::string_view text, std::string extra_fields = "") {
    const crypto::Bytes m = publisher_->encrypt(text);
    const std::string fields = R"({"crypto":{"mode":"e2e_mls","epoch":)" +
                               std::to_string(publisher_->epoch()) + "}" + extra_fields + "}";
    return publish(topic_, std::string(m.begin(), m.end()), fields);
  }
  std::optional<uint64_t> local_epoch() { return e2e::topic_group_epoch(data_dir(), topic_); }

  std::string topic_;
  std::unique_ptr<Publisher> publisher_;
};

TEST_F(EncryptedBody, JoinsDecryptsReopensFromMemoryAndCatchesUp) {
  publisher_->add(desktop_key_package());  // epoch 1; the log holds the Welcome
  const std::string first = publish_encrypted("# First\n\nat *one*");

  BodyView v = open_ok(first);
  EXPECT_EQ(v.content_type, "text/markdown");
  EXPECT_NE(v.html.find("<h1>First</h1>"), std::string::npos) << v.html;
  EXPECT_TRUE(v.sha_ok);
  EXPECT_EQ(v.warning, std::nullopt);
  EXPECT_EQ(local_epoch(), 1u);

  // The second opening comes from memory, without the device.
  BodyView again = open_ok(first);
  EXPECT_EQ(again.html, v.html);

  // Another member joins (epoch 2); a body of epoch 2 needs that commit.
  publisher_->advance();
  const std::string second = publish_encrypted("at two");
  v = open_ok(second);
  EXPECT_NE(v.html.find("at two"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(local_epoch(), 2u);
  EXPECT_EQ(open_ok(first).html, again.html);  // still from memory
}

// Every encrypted body the inbox holds opens whatever order it is opened in and whatever
// commits an opening applies first, a body this computer published itself included.
TEST_F(EncryptedBody, BodiesOpenInAnyOrderAndAcrossCommits) {
  struct Case {
    const char* name;
    int before;    // bodies published at the epoch this computer joins in
    bool advance;  // then another device joins
    int after;     // bodies published after that
    bool own;      // published from this computer's own device
    std::vector<int> order;
  };
  const Case cases[] = {
      {"ten bodies of one sender opened newest first",
       10,
       false,
       0,
       false,
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {"older bodies after a newer one applied a commit", 2, true, 1, false, {2, 0, 1}},
      {"bodies this computer published", 2, false, 0, true, {1, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    topic_ = topic(/*is_private=*/true, "t_0011223344556677889900" + std::to_string(10 + n++));
    publisher_ = std::make_unique<Publisher>(service_.dev(), topic_);
    publisher_->add(desktop_key_package());
    ASSERT_TRUE(open_ok(publish_encrypted("join")).warning == std::nullopt);
    auto send = [&](const std::string& text) {
      if (!c.own) return publish_encrypted(text);
      auto d = e2e::open_desktop_device(data_dir());
      EXPECT_TRUE(d.ok());
      auto m = crypto::encrypt_message(*d, topic_, crypto::Bytes(text.begin(), text.end()));
      EXPECT_OK(m);
      const std::string bytes = m.ok() ? std::string(m->begin(), m->end()) : "";
      return publish(topic_, bytes, R"({"crypto":{"mode":"e2e_mls","epoch":1}})");
    };
    std::vector<std::string> ids;
    for (int i = 0; i < c.before; ++i) ids.push_back(send("body " + std::to_string(i)));
    if (c.advance) publisher_->advance();
    for (int i = c.before; i < c.before + c.after; ++i)
      ids.push_back(send("body " + std::to_string(i)));
    for (int i : c.order) {
      BodyView v = open_ok(ids[i]);
      EXPECT_NE(v.html.find("body " + std::to_string(i)), std::string::npos)
          << i << ": " << v.warning.value_or("");
    }
  }
}

// After a restart the plaintexts kept in memory are gone: a body read before opens again from
// the key the group kept for it.
TEST_F(EncryptedBody, ABodyReadBeforeARestartOpensAgain) {
  publisher_->add(desktop_key_package());
  const std::string id = publish_encrypted("read twice");
  ASSERT_NE(open_ok(id).html.find("read twice"), std::string::npos);
  BodyCache after_restart;
  auto again = fetch_body(*state_, after_restart, id);
  ASSERT_OK(again);
  EXPECT_NE(again->html.find("read twice"), std::string::npos) << again->warning.value_or("");
}

// Bodies read before open again after a restart even when the publisher's next body came 250
// generations later (messages this computer never saw): the keys of the skipped generations
// never push out the kept key of a body read before.
TEST_F(EncryptedBody, BodiesReadBeforeAJumpOfGenerationsOpenAgainAfterARestart) {
  publisher_->add(desktop_key_package());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(publish_encrypted("read " + std::to_string(i)));
  for (const auto& id : ids) ASSERT_EQ(open_ok(id).warning, std::nullopt);
  publisher_->skip_generations(250);
  BodyView v = open_ok(publish_encrypted("after the jump"));
  EXPECT_NE(v.html.find("after the jump"), std::string::npos) << v.warning.value_or("");
  BodyCache after_restart;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto again = fetch_body(*state_, after_restart, ids[i]);
    ASSERT_OK(again);
    EXPECT_NE(again->html.find("read " + std::to_string(i)), std::string::npos)
        << i << ": " << again->warning.value_or("");
  }
}

TEST_F(EncryptedBody, OnlyABodyAheadOfTheGroupFetchesTheLog) {
  publisher_->add(desktop_key_package());
  ASSERT_TRUE(open_ok(publish_encrypted("join")).warning == std::nullopt);
  const std::string log_path = "/v1/topics/" + topic_ + "/commits";
  const size_t fetched = requests_to(log_path);
  BodyView v = open_ok(publish_encrypted("same epoch"));
  EXPECT_NE(v.html.find("same epoch"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(requests_to(log_path), fetched);
  publisher_->advance();
  v = open_ok(publish_encrypted("ahead"));
  EXPECT_NE(v.html.find("ahead"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(requests_to(log_path), fetched + 1);
}

TEST_F(EncryptedBody, TwoOpeningsAtOnceBothShowTheBody) {
  publisher_->add(desktop_key_package());
  const std::string id = publish_encrypted("only one key");
  BodyView a, b;
  std::thread other([&] { a = open_ok(id); });
  b = open_ok(id);
  other.join();
  EXPECT_NE(a.html.find("only one key"), std::string::npos) << a.warning.value_or("");
  EXPECT_EQ(a.html, b.html);
}

TEST_F(EncryptedBody, AFailedReadMarksWriteChangesNothingElse) {
  publisher_->add(desktop_key_package());
  const std::string id = publish_encrypted("still shown");
  std::filesystem::create_directories(data_dir() + "/read.json");  // the write cannot open it
  BodyView v = open_ok(id);
  EXPECT_NE(v.html.find("still shown"), std::string::npos);
  EXPECT_EQ(state_->lock()->read_ids.count(id), 1u);
}

TEST_F(EncryptedBody, EnvelopeWithoutTopicUsesTheSettingsTopicAsItsGroup) {
  publisher_->add(desktop_key_package());
  const std::string id = publish_encrypted("single topic", R"(,"topic_id":"")");
  state_->lock()->config.topic_id = topic_;
  BodyView v = open_ok(id);
  EXPECT_NE(v.html.find("single topic"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(requests_to("/v1/topics/" + topic_ + "/commits"), 1u);
}

TEST_F(EncryptedBody, HostileLogEntriesAreSkipped) {
  for (const char* junk : {R"({"welcome":5})", R"({"welcome":"!!not base64"})",
                           R"({"welcome":"","commit":""})", R"({"commit":"AAAA"})",
                           R"({"commit":["x"],"welcome":null})", R"({"welcome":"AAAAAAAA"})"}) {
    ASSERT_TRUE(service_->append_commit_entry(topic_, junk).ok()) << junk;
  }
  publisher_->add(desktop_key_package());
  ASSERT_TRUE(open_ok(publish_encrypted("joined")).warning == std::nullopt);
  ASSERT_TRUE(service_->append_commit_entry(topic_, R"({"commit":"!!"})").ok());
  publisher_->advance();
  BodyView v = open_ok(publish_encrypted("past the junk"));
  EXPECT_NE(v.html.find("past the junk"), std::string::npos) << v.warning.value_or("");

  // A log that is not a list at all leaves the device as it was.
  devservice::ReplyFault f;
  f.path_prefix = "/v1/topics/";
  f.status = 200;
  f.body = R"({"commits":"nope"})";
  service_->inject_reply_fault(f);
  publisher_->advance();
  v = open_ok(publish_encrypted("unreachable"));
  EXPECT_EQ(v.warning, "This topic is encrypted. This client cannot read the body yet.");
}

TEST_F(EncryptedBody, CatchUpStopsAtTheMessagesEpoch) {
  publisher_->add(desktop_key_package());
  ASSERT_TRUE(open_ok(publish_encrypted("join")).warning == std::nullopt);

  publisher_->advance();
  const std::string at_two = publish_encrypted("at two");
  publisher_->advance();
  const std::string at_three = publish_encrypted("at three");

  // Opening the epoch-2 body first must not move past epoch 2, or it could not be read.
  BodyView v = open_ok(at_two);
  EXPECT_NE(v.html.find("at two"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(local_epoch(), 2u);
  v = open_ok(at_three);
  EXPECT_NE(v.html.find("at three"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(local_epoch(), 3u);
}

TEST_F(EncryptedBody, AStaleWelcomeIsSkippedForALaterGoodOne) {
  // A key package of this computer that is consumed elsewhere first makes the first Welcome
  // stale: the device joins, then loses the group state by a fresh directory.
  publisher_->add(Publisher::stranger_key_package());  // epoch 1: a Welcome for someone else
  publisher_->add(desktop_key_package());              // epoch 2: ours
  const std::string id = publish_encrypted("hello");
  BodyView v = open_ok(id);
  EXPECT_NE(v.html.find("hello"), std::string::npos) << v.warning.value_or("");
  EXPECT_EQ(local_epoch(), 2u);
}

TEST_F(EncryptedBody, AWelcomeToAnotherGroupDoesNotCount) {
  // The log of this topic offers first a Welcome into another group, then the right one.
  Publisher elsewhere(service_.dev(), "t_ffffffffffffffffffffffff");
  auto wrong = elsewhere.add(desktop_key_package(), /*log=*/false);
  ASSERT_TRUE(
      service_
          ->append_commit_entry(
              topic_, nlohmann::json{{"welcome", crypto::base64_encode(wrong.welcome)}}.dump())
          .ok());
  publisher_->add(desktop_key_package());
  BodyView v = open_ok(publish_encrypted("right group"));
  EXPECT_NE(v.html.find("right group"), std::string::npos) << v.warning.value_or("");
}

TEST_F(EncryptedBody, WithoutDeviceOrGroupItWaitsForKeys) {
  const std::string id = publish_encrypted("unseen");
  BodyView v = open_ok(id);
  EXPECT_EQ(v.content_type, "application/octet-stream");
  EXPECT_EQ(v.html, "");
  EXPECT_TRUE(v.sha_ok);
  EXPECT_EQ(v.warning, "Waiting for keys.");
  // The catch-up made the device on its way, but no group.
  EXPECT_FALSE(e2e::in_topic_group(data_dir(), topic_));
}

TEST_F(EncryptedBody, InTheGroupButUnreadableSaysSo) {
  publisher_->add(desktop_key_package());
  // Published under a group state the client never gets (a commit kept out of the log).
  ASSERT_TRUE(open_ok(publish_encrypted("first")).warning == std::nullopt);
  publisher_->add(Publisher::stranger_key_package(), /*log=*/false);
  BodyView v = open_ok(publish_encrypted("behind a missing commit"));
  EXPECT_EQ(v.content_type, "application/octet-stream");
  EXPECT_EQ(v.html, "");
  EXPECT_EQ(v.warning, "This topic is encrypted. This client cannot read the body yet.");

  // Bytes that are no MLS message at all: the same answer.
  v = open_ok(publish(topic_, "plain text", R"({"crypto":{"mode":"e2e_mls"}})"));
  EXPECT_EQ(v.warning, "This topic is encrypted. This client cannot read the body yet.");
}

TEST_F(EncryptedBody, AStoreThatTakesNoWriteIsNamedInsteadOfTheBody) {
  // A symbolic link at the store's journal that cannot be moved aside (injected) leaves a store
  // that takes no write, and no body opens: the answer said the body cannot be read yet, as if
  // keys were missing. It names the store and why it cannot be written.
  publisher_->add(desktop_key_package());
  ASSERT_TRUE(open_ok(publish_encrypted("first")).warning == std::nullopt);
  const std::string id = publish_encrypted("second");
  const std::filesystem::path store = std::filesystem::path(data_dir()) / "mls" / "mls.sqlite";
  test::ScratchDir elsewhere("elsewhere");
  std::filesystem::create_symlink(elsewhere.path() / "journal", store.string() + "-journal");
  FaultyFileSystem faulty;
  ScopedFileSystem seam(faulty);
  faulty.arm_every(FaultyFileSystem::Fault::kRename, "mls.sqlite-journal");
  BodyView v = open_ok(id);
  EXPECT_EQ(v.html, "");
  EXPECT_EQ(v.warning, "This computer's encryption store " + store.string() +
                           " cannot be written (mls.sqlite-journal is not a regular file and "
                           "could not be kept aside).");
}

TEST_F(EncryptedBody, SignedOutSkipsTheCatchUp) {
  publisher_->add(desktop_key_package());
  const std::string id = publish_encrypted("later");
  state_->lock()->session = "";
  state_->lock()->token = "api_token_0123456789abcdefghij";
  service_->grant_topic(topic_, account_).ok();
  service_->add_topic_token(topic_, "api_token_0123456789abcdefghij").ok();
  BodyView v = open_ok(id);
  EXPECT_EQ(v.warning, "Waiting for keys.");
  EXPECT_EQ(requests_to("/commits"), 0u);
}

TEST_F(EncryptedBody, DigestOfTheCiphertextDecidesWhatIsShown) {
  publisher_->add(desktop_key_package());
  // No digest in the envelope: shown, unchecked.
  BodyView v = open_ok(publish_encrypted("no digest", R"(,"sha256":"")"));
  EXPECT_TRUE(v.sha_ok);
  EXPECT_NE(v.html.find("no digest"), std::string::npos);

  // Another digest: nothing of the plaintext is shown.
  v = open_ok(publish_encrypted("tampered", R"(,"sha256":")" + std::string(64, 'a') + "\""));
  EXPECT_EQ(v.content_type, "text/markdown");
  EXPECT_FALSE(v.sha_ok);
  EXPECT_EQ(v.html, "");
  EXPECT_EQ(v.warning, "sha256 mismatch with envelope");
}

TEST_F(EncryptedBody, PlaintextIsAlwaysMarkdownWithItsCodecHeaderHonoured) {
  publisher_->add(desktop_key_package());
  BodyView v = open_ok(publish_encrypted("vyr-body/1\n{\"a\":1}", R"(,"body_type":"json")"));
  EXPECT_EQ(v.content_type, "text/markdown");
  EXPECT_EQ(v.html.find("<pre>"), std::string::npos) << v.html;
  EXPECT_NE(v.html.find("<p>{\"a\":1}</p>"), std::string::npos) << v.html;
  v = open_ok(publish_encrypted("vyr-body/2\nxx"));
  EXPECT_EQ(v.warning, "unknown body codec 2; not rendering ciphertext as markdown");
}

// This computer's key kept in the keyring, as the app keeps it: a KeychainVault over a store
// that remembers what it read, over a keyring whose answers the test scripts.
class KeyringBody : public EncryptedBody {
 protected:
  void SetUp() override {
    keyring_ = std::make_shared<platform::MemoryCredentialStore>();
    start_with_keyring();
    EncryptedBody::SetUp();
  }
  void TearDown() override {
    EncryptedBody::TearDown();
    crypto::lock_vault_slot().vault().reset();
  }
  // The vault as a new start installs it, having read nothing yet.
  void start_with_keyring() {
    crypto::lock_vault_slot().vault() =
        std::make_shared<KeychainVault>(platform::make_remembering_store(keyring_));
  }

  std::shared_ptr<platform::MemoryCredentialStore> keyring_;
};

TEST_F(KeyringBody, AKeyTheKeyringKeepsOutOfReachIsNamedInsteadOfWaitingForKeys) {
  // With this computer's key in a locked keyring, or in one that did not answer, its device did
  // not open and an encrypted body said "Waiting for keys.", as if this computer were not in the
  // group, while it was (or had its Welcome waiting in the log). The body names the keyring, the
  // device stays as it was, and once the keyring answers again the body opens.
  struct Row {
    const char* name;
    bool joined;   // this computer opened a body of the group before
    bool advance;  // another device joined since
  };
  const Row rows[] = {
      {"its Welcome in the log", false, false},
      {"at the group's epoch", true, false},
      {"ahead of the group", true, true},
  };
  const std::pair<platform::CredentialError, std::string> keyrings[] = {
      {platform::credential_locked(), "which is locked: unlock it, then try again."},
      {platform::credential_unreachable("no answer within 5000 ms"),
       "which does not answer: try again once it does."},
  };
  const std::string device_file = data_dir() + "/mls/device.json";
  int n = 0;
  for (const Row& row : rows) {
    for (const auto& [error, how] : keyrings) {
      SCOPED_TRACE(std::string(row.name) + ", " + error.text);
      topic_ = topic(/*is_private=*/true, "t_0011223344556677889900" + std::to_string(10 + n++));
      publisher_ = std::make_unique<Publisher>(service_.dev(), topic_);
      publisher_->add(desktop_key_package());
      if (row.joined) {
        ASSERT_EQ(open_ok(publish_encrypted("join")).warning, std::nullopt);
      }
      if (row.advance) publisher_->advance();
      const std::string id = publish_encrypted("the body");
      const auto epoch = local_epoch();
      const auto file = read_file(device_file);
      start_with_keyring();
      keyring_->fail(platform::MemoryCredentialStore::Op::kGet, error);

      BodyView v = open_ok(id);
      EXPECT_EQ(v.warning, "This computer's encryption key is in the keyring, " + how);
      EXPECT_EQ(v.html, "");

      keyring_->heal();
      keyring_->announce_reach();
      EXPECT_EQ(local_epoch(), epoch);
      EXPECT_EQ(read_file(device_file).value(), file.value());  // the same device
      v = open_ok(id);
      EXPECT_EQ(v.warning, std::nullopt);
      EXPECT_NE(v.html.find("the body"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vyr::inbox
