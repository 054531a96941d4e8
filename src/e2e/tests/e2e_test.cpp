/*
 * Tests the desktop's end-to-end encryption helpers against real groups founded by a second
 * device: joining from a Welcome, following commits, decrypting, reading a message's epoch, and
 * catching up from a commit log. A second fixture starts the local development service with a
 * private topic and checks how its commit log is fetched, ordered, addressed and refused. Each
 * test gets its own scratch directories. The Publisher opens its device again for every call, so
 * anything a group keeps between calls comes from its directory.
 */
#include "vyr/e2e/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/test/support.h"

namespace vyr::e2e {
namespace {

// The topic whose group a default Publisher founds. Tests use a second id of the same shape for a
// group or topic this computer is not in.
constexpr char kTopic[] = "t_0123456789abcdef01234567";

// Another member's device, in a directory of its own: founds the topic's group and adds members.
class Publisher {
 public:
  // Founds the group in the constructor, so its first commit is made at epoch 0 and its first add
  // moves the group to epoch 1.
  explicit Publisher(std::string topic = kTopic) : dir_("pub"), topic_(std::move(topic)) {
    auto d = open();
    EXPECT_TRUE(crypto::create_group(d, topic_).ok());
  }

  // Records the error and aborts, because this must return a device and no test can go on without
  // one.
  crypto::MlsDevice open() {
    auto d = crypto::open_or_create_device(dir_.path(), "publish");
    if (!d.ok()) {
      ADD_FAILURE() << d.error();
      std::abort();
    }
    return std::move(d).value();
  }
  crypto::AddMemberOutput add(const crypto::Bytes& key_package) {
    auto d = open();
    auto out = crypto::add_member(d, topic_, key_package);
    EXPECT_OK(out);
    // On failure, returns an empty output so the test reaches its own checks instead of reading a
    // missing value.
    return out.ok() ? std::move(out).value() : crypto::AddMemberOutput{};
  }
  crypto::Bytes encrypt(std::string_view text) {
    auto d = open();
    auto m = crypto::encrypt_message(
        d, topic_,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_OK(m);
    return m.ok() ? *m : crypto::Bytes{};
  }

 private:
  test::ScratchDir dir_;
  std::string topic_;
};

// A key package of a throw-away device, for commits that only move the epoch on.
crypto::Bytes stranger_key_package() {
  // A device with its own directory and name, so its key package is one the desktop's key store
  // can never match.
  test::ScratchDir dir("stranger");
  auto d = crypto::open_or_create_device(dir.path(), "other");
  EXPECT_OK(d);
  auto kp = crypto::create_key_package(*d);
  EXPECT_OK(kp);
  return kp.ok() ? *kp : crypto::Bytes{};
}

class E2eDevice : public ::testing::Test {
 protected:
  // Opens the desktop device in the app directory, making it on first use, so a Welcome for this
  // key package can later be applied to data_.
  crypto::Bytes desktop_key_package() {
    auto d = open_desktop_device(data_);
    EXPECT_OK(d);
    auto kp = crypto::create_key_package(*d);
    EXPECT_TRUE(kp.ok());
    return *kp;
  }
  std::string text(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

  test::ScratchDir app_{"app"};
  // Initialised after app_ because members are built in declaration order; placing it first would
  // read a directory not yet made.
  const std::string data_ = app_.str();
};

TEST_F(E2eDevice, AComputerWithoutDeviceIsInNoGroupAndGetsNoDevice) {
  EXPECT_FALSE(in_topic_group(data_, kTopic));
  EXPECT_FALSE(topic_group_epoch(data_, kTopic).has_value());
  EXPECT_FALSE(std::filesystem::exists(desktop_device_dir(data_) + "/device.json"));
  auto commit = apply_topic_commit(data_, kTopic, "AAAA");
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error(), "no device in this directory");
  EXPECT_FALSE(std::filesystem::exists(desktop_device_dir(data_) + "/device.json"));
}

TEST_F(E2eDevice, DesktopDeviceIsCreatedOnceWithItsIdentity) {
  std::string key;
  {
    auto d = open_desktop_device(data_);
    ASSERT_OK(d);
    EXPECT_EQ(d->identity(), "desktop");
    key = crypto::hex_lower(d->signer().public_key);
  }
  // A second opening reads the stored device; the same public key shows it was not made again.
  auto again = open_desktop_device(data_);
  ASSERT_OK(again);
  EXPECT_EQ(crypto::hex_lower(again->signer().public_key), key);
  EXPECT_FALSE(in_topic_group(data_, kTopic));  // a device, but no group yet
}

TEST_F(E2eDevice, JoinsFromAWelcomeAndFollowsLaterCommits) {
  Publisher pub;
  auto added = pub.add(desktop_key_package());
  // The Welcome of the first add puts the desktop at the epoch that add committed, 1.
  ASSERT_OK(apply_topic_welcome(data_, kTopic, crypto::base64_encode(added.welcome)));
  EXPECT_TRUE(in_topic_group(data_, kTopic));
  EXPECT_EQ(topic_group_epoch(data_, kTopic), 1u);

  auto first = pub.encrypt("at one");
  EXPECT_EQ(message_epoch(first), 1u);
  auto plain = decrypt_topic_message(data_, kTopic, first);
  ASSERT_OK(plain);
  EXPECT_EQ(text(*plain), "at one");

  // A commit of epoch 1 -> 2 by another member; the message after it needs it.
  auto later = pub.add(stranger_key_package());
  auto second = pub.encrypt("at two");
  EXPECT_EQ(message_epoch(second), 2u);
  // The device is still at epoch 1, so it cannot decrypt a message of epoch 2 until the commit is
  // applied.
  EXPECT_FALSE(decrypt_topic_message(data_, kTopic, second).ok());
  // The commit that made the epoch we joined at is already behind us.
  EXPECT_FALSE(apply_topic_commit(data_, kTopic, crypto::base64_encode(added.commit)).ok());
  auto epoch = apply_topic_commit(data_, kTopic, crypto::base64_encode(later.commit));
  ASSERT_OK(epoch);
  EXPECT_EQ(*epoch, 2u);
  // A commit goes in once: replaying the 1 -> 2 commit at epoch 2 fails.
  EXPECT_FALSE(apply_topic_commit(data_, kTopic, crypto::base64_encode(later.commit)).ok());
  plain = decrypt_topic_message(data_, kTopic, second);
  ASSERT_OK(plain);
  EXPECT_EQ(text(*plain), "at two");
}

TEST_F(E2eDevice, WelcomeFailuresNameTheirStep) {
  Publisher pub;
  auto added = pub.add(stranger_key_package());  // not for this computer
  struct Case {
    std::string welcome;
    std::string error;
  };
  // "AAA" fails as bad base64 as well as the text with '!'. The commit is a valid message but not
  // a Welcome, so it is refused by its kind.
  const Case cases[] = {
      {"not base64!", "bad base64"},
      {"AAA", "bad base64"},
      {crypto::base64_encode(added.welcome), "No matching key package was found in the key store."},
      {crypto::base64_encode(added.commit), "expected a welcome"},
  };
  for (const auto& c : cases) {
    auto r = apply_topic_welcome(data_, kTopic, c.welcome);
    ASSERT_FALSE(r.ok()) << c.welcome;
    EXPECT_EQ(r.error(), c.error) << c.welcome;
  }
  // The device was made on the way and stays; the group was not joined.
  EXPECT_TRUE(std::filesystem::exists(desktop_device_dir(data_) + "/device.json"));
  EXPECT_FALSE(in_topic_group(data_, kTopic));
}

TEST_F(E2eDevice, AWelcomeOfAnotherGroupIsRefusedAndNothingOfItKept) {
  const std::string other_id = "t_ffffffffffffffffffffffff";
  Publisher other(other_id);
  auto added = other.add(desktop_key_package());
  test::LogCapture log;
  // The capture starts before the call so the single refusal line is counted. The Welcome is for
  // other_id's group, not kTopic's.
  auto joined = apply_topic_welcome(data_, kTopic, crypto::base64_encode(added.welcome));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "the welcome is for another group");
  EXPECT_EQ(log.count("Refused a Welcome in the commit log of topic " + std::string(kTopic)), 1u);
  EXPECT_FALSE(in_topic_group(data_, kTopic));
  EXPECT_FALSE(topic_group_epoch(data_, other_id).has_value());  // the other group is not kept

  // Its key package was not used up: the Welcome still joins the group it is for.
  ASSERT_OK(apply_topic_welcome(data_, other_id, crypto::base64_encode(added.welcome)));
  EXPECT_EQ(topic_group_epoch(data_, other_id), 1u);
}

// A vault in memory that counts its loads: each opening of a device whose key rests there
// loads it once.
class CountingVault : public crypto::SignatureVault {
 public:
  // Replaces any blob stored before under the same name.
  Status store(const std::string& name, std::span<const uint8_t> blob) override {
    std::lock_guard lock(mu_);
    blobs_[name].assign(blob.begin(), blob.end());
    return {};
  }
  // Counts every call, found or not, so loads measures openings. A missing name is an empty
  // optional, not an error.
  Result<std::optional<std::vector<uint8_t>>> load(const std::string& name) override {
    std::lock_guard lock(mu_);
    ++loads;
    auto it = blobs_.find(name);
    if (it == blobs_.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  int loads = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> blobs_;
};

TEST_F(E2eDevice, CatchUpSkipsPassedCommitsByTheirHeaderWithOneOpening) {
  // These options send the desktop device's key through the counting vault. Every later call
  // passes them so each opening is counted.
  crypto::VaultSlot slot;
  auto vault = std::make_shared<CountingVault>();
  ASSERT_OK(slot.install(vault));
  crypto::DeviceOptions options{&slot, {}};
  crypto::Bytes kp;
  {
    auto d = open_desktop_device(data_, options);
    ASSERT_OK(d);
    auto made = crypto::create_key_package(*d);
    ASSERT_OK(made);
    kp = *made;
  }
  Publisher pub;
  auto added = pub.add(kp);
  ASSERT_OK(apply_topic_welcome(data_, kTopic, crypto::base64_encode(added.welcome), options));

  // A long log of what the group has passed, junk, then the three commits it missed.
  std::vector<json::JsonValue> log;
  auto entry = [&log](const crypto::Bytes& commit) {
    log.emplace_back(nlohmann::json{{"commit", crypto::base64_encode(commit)}});
  };
  // Fifty copies of the commit that made epoch 1, which the device has already passed, then an
  // entry that is not base64.
  for (int i = 0; i < 50; ++i) entry(added.commit);
  log.emplace_back(nlohmann::json{{"commit", "!!"}});
  std::vector<crypto::Bytes> missed;
  // Three adds while the desktop was not told: they take the group from epoch 1 to 4, in log
  // order.
  for (int i = 0; i < 3; ++i) missed.push_back(pub.add(stranger_key_package()).commit);
  for (const auto& c : missed) entry(c);

  vault->loads = 0;
  // Returns the epoch reached, 4. One vault load shows the passed commits and the junk are skipped
  // without opening the device again per entry.
  EXPECT_EQ(apply_log_commits(data_, kTopic, log, std::nullopt, options), 4u);
  EXPECT_EQ(vault->loads, 1);
  EXPECT_EQ(topic_group_epoch(data_, kTopic, options), 4u);

  // Up to a given epoch only; nothing for a computer outside the group.
  EXPECT_EQ(apply_log_commits(data_, kTopic, log, 2u, options), 4u);
  // nullopt for a topic this computer holds no group of.
  EXPECT_EQ(apply_log_commits(data_, "t_ffffffffffffffffffffffff", log, std::nullopt, options),
            std::nullopt);
}

TEST(E2eMessageEpoch, ReadsOnlyFramedMessages) {
  Publisher pub;
  auto added = pub.add(stranger_key_package());
  // Encrypted after the add, so this message is framed at epoch 1.
  const crypto::Bytes app = pub.encrypt("x");
  struct Case {
    const char* name;
    crypto::Bytes bytes;
    std::optional<uint64_t> epoch;
  };
  // The commit was made at epoch 0, so its epoch reads as 0. A Welcome carries no epoch header,
  // and a message cut to 6 bytes ends inside the epoch, so both give nullopt.
  const Case cases[] = {
      {"private message", app, 1},
      {"public commit", added.commit, 0},
      {"welcome", added.welcome, std::nullopt},
      {"empty", {}, std::nullopt},
      {"cut in the epoch", crypto::Bytes(app.begin(), app.begin() + 6), std::nullopt},
      {"other version", {0, 2, 0, 2, 0}, std::nullopt},
      {"markdown text",
       {'#', ' ', 'h', 'i', '\n', 'x', 'y', 'z', 'w', 'v', 'u', 't'},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_epoch(c.bytes), c.epoch) << c.name;
}

// The commit log as the development service relays it.
class E2eCommitLog : public ::testing::Test {
 protected:
  // Signs in before making the topic, because the private topic is owned by that account. ctx_
  // carries the owner's session, which requests send as a Bearer token.
  void SetUp() override {
    ASSERT_OK(service_.start());
    auto owner = service_.sign_in("owner@example.com");
    ASSERT_OK(owner);
    devservice::TopicSpec spec;
    spec.id = kTopic;
    spec.is_private = true;
    spec.owner_account = owner->account;
    ASSERT_OK(service_.create_topic(spec));
    ctx_.client = service_.client();
    ctx_.http_base = service_.api_base();
    ctx_.session = owner->session;
  }

  test::LocalService service_;
  ApiContext ctx_;
};

// Entries come back in append order. commit_entry_text gives "" for a key the entry lacks.
TEST_F(E2eCommitLog, EntriesComeInLogOrder) {
  ASSERT_TRUE(service_->append_commit_entry(kTopic, R"({"welcome":"V0E="})").ok());
  ASSERT_TRUE(service_->append_commit_entry(kTopic, R"({"commit":"Q0E=","epoch":2})").ok());
  auto list = fetch_topic_commits(ctx_, kTopic);
  ASSERT_OK(list);
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(commit_entry_text(list.value()[0], "welcome"), "V0E=");
  EXPECT_EQ(commit_entry_text(list.value()[0], "commit"), "");
  EXPECT_EQ(commit_entry_text(list.value()[1], "commit"), "Q0E=");
  EXPECT_EQ(list.value()[1].get().value("epoch", 0), 2);

  // The fetch asks for the whole log (since=0) and asks for JSON.
  const auto sent = service_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().target, std::string("/v1/topics/") + kTopic + "/commits?since=0");
  EXPECT_EQ(sent.back().header("authorization"), "Bearer " + ctx_.session);
  EXPECT_EQ(sent.back().header("accept"), "application/json");
}

// For the plain fetch, a 200 reply whose "commits" is missing or not a list reads as an empty log,
// not a failure.
TEST_F(E2eCommitLog, RepliesWithoutAListGiveNoEntries) {
  for (const char* body : {R"({})", R"({"commits":5})", R"({"commits":{"a":1}})", R"([1,2])"}) {
    devservice::ReplyFault f;
    f.status = 200;
    f.body = body;
    service_->inject_reply_fault(f);
    auto list = fetch_topic_commits(ctx_, kTopic);
    ASSERT_TRUE(list.ok()) << body;
    EXPECT_TRUE(list.value().empty()) << body;
  }
}

TEST_F(E2eCommitLog, ForSettlingAReplyWithoutAListIsAFailedRead) {
  // An empty log would read as the service's word that a staged commit is not there.
  for (const char* body : {R"({})", R"({"commits":null})", R"({"commits":5})",
                           R"({"commits":{"a":1}})", R"([1,2])", "null"}) {
    devservice::ReplyFault f;
    f.status = 200;
    f.body = body;
    service_->inject_reply_fault(f);
    auto list = fetch_commit_log_to_settle(ctx_, kTopic);
    ASSERT_FALSE(list.ok()) << body;
    EXPECT_EQ(api_error_text(list.error()), "could not load the commits") << body;
  }
  // The clean read after the loop shows each injected fault is used by one reply. A real empty log
  // is a successful read.
  auto empty = fetch_commit_log_to_settle(ctx_, kTopic);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty.value().empty());
  ASSERT_TRUE(service_->append_commit_entry(kTopic, R"({"commit":"Q0E=","epoch":1})").ok());
  auto one = fetch_commit_log_to_settle(ctx_, kTopic);
  ASSERT_OK(one);
  ASSERT_EQ(one.value().size(), 1u);
  EXPECT_EQ(commit_entry_text(one.value()[0], "commit"), "Q0E=");
}

TEST_F(E2eCommitLog, FailuresAreApiErrors) {
  // An unknown topic fails with the service's "not_found" text.
  auto unknown = fetch_topic_commits(ctx_, "t_ffffffffffffffffffffffff");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(api_error_text(unknown.error()), "not_found");

  ApiContext signed_out = ctx_;
  signed_out.session = "";
  // With an empty session the fetch fails as unauthorized.
  auto refused = fetch_topic_commits(signed_out, kTopic);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ApiError::unauthorized());

  devservice::ReplyFault f;
  f.status = 200;
  f.body = "not json";
  f.content_type = "text/plain";
  // A non-JSON reply is a failure with some error text; the exact text is not fixed here.
  service_->inject_reply_fault(f);
  auto junk = fetch_topic_commits(ctx_, kTopic);
  ASSERT_FALSE(junk.ok());
  EXPECT_FALSE(api_error_text(junk.error()).empty());
}

TEST_F(E2eCommitLog, TopicIdIsOneEncodedPathSegment) {
  (void)fetch_topic_commits(ctx_, "a/b c");
  const auto sent = service_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().target, "/v1/topics/a%2Fb%20c/commits?since=0");
}

}  // namespace
}  // namespace vyr::e2e
