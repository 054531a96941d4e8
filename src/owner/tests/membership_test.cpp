// Encrypted topics across several devices against the development service: this computer (the
// owner's first profile), a second computer's profile of the same account, the publisher device
// read back from its group key, and devices made by the encryption library alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/crypto/signature_blob.h"
#include "vyr/config/keychain_vault.h"
#include "vyr/crypto/vault.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"
#include "vyr/owner/owner.h"
#include "vyr/platform/credential_store.h"
#include "vyr/test/support.h"
#include "vyr/util/file.h"
#include "vyr/util/file_faults.h"

namespace vyr::owner {
namespace {

using Json = nlohmann::json;
using devservice::LoggedRequest;
namespace fs = std::filesystem;

// The answer of a change made while an earlier one of the group is still undecided.
constexpr char kWaitsForAnEarlierChange[] =
    "An earlier change to this topic's group may still take effect: the service's commit log "
    "does not show it yet. Nothing was changed: tap Catch up on this topic, which sends that "
    "change again so that the service settles it, then try again.";

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// A vault in memory; `keep_new` false makes it answer success but keep no new name.
class TestVault : public crypto::SignatureVault {
 public:
  Status store(const std::string& name, std::span<const uint8_t> blob) override {
    std::lock_guard lock(mu_);
    ++calls;
    if (!keep_new && !blobs.count(name)) return ok_status();
    blobs[name].assign(blob.begin(), blob.end());
    return ok_status();
  }
  Result<std::optional<std::vector<uint8_t>>> load(const std::string& name) override {
    if (before_load) before_load(name);
    std::lock_guard lock(mu_);
    ++calls;
    auto it = blobs.find(name);
    if (it == blobs.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  std::map<std::string, std::vector<uint8_t>> blobs;
  bool keep_new = true;
  std::atomic<int> calls{0};  // every store and load: each opening of a device makes one
  std::function<void(const std::string&)> before_load;

 private:
  std::mutex mu_;
};

// One computer: its own application directory and state, signed in or not.
struct Computer {
  test::ScratchDir dir;
  std::shared_ptr<AppState> state;

  Computer(test::LocalService& service, const std::string& session, const std::string& name)
      : dir(name) {
    AppData data;
    data.session = session;
    data.config.http_base = service.api_base();
    data.data_dir = dir.str();
    Host host;
    host.start_sync = [](std::shared_ptr<AppState>, uint64_t) {};
    state = std::make_shared<AppState>(std::move(data), service.client(), std::move(host));
  }
  AppState& operator*() { return *state; }
  std::string data_dir() const { return dir.str(); }
  std::optional<uint64_t> epoch(const std::string& topic) {
    return e2e::topic_group_epoch(data_dir(), topic);
  }
};

class Membership : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    auto who = service_.sign_in("owner@example.com");
    ASSERT_OK(who);
    account_ = who->account;
    session_ = who->session;
    a_ = std::make_unique<Computer>(service_, session_, "computer-a");
    b_ = std::make_unique<Computer>(service_, session_, "computer-b");
    // The publisher's scratch files go to a folder of this test's own, so that what is left
    // behind can be counted.
    setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    unsetenv("TMPDIR");
    test::ServiceTest::TearDown();
  }

  ApiContext ctx() { return ApiContext{service_.api_base(), service_.client(), session_}; }

  static Json parse(const Result<std::string>& r) {
    EXPECT_OK(r);
    return r.ok() ? Json::parse(*r) : Json();
  }
  // The answer's text, to check its key order too.
  static std::string text(const Result<std::string>& r) {
    EXPECT_OK(r);
    return r.ok() ? *r : "";
  }

  // An encrypted topic made from computer A with its publisher device.
  Json create_encrypted() {
    return parse(
        owner_create_topic(a_->state, "secret", "private", true, desktop_encrypted_road()));
  }

  // A plain private topic of the account, with this computer's group made by hand.
  std::string topic_with_group() {
    devservice::TopicSpec spec;
    spec.owner_account = account_;
    spec.is_private = true;
    auto t = service_.create_topic(spec);
    EXPECT_TRUE(t.ok());
    EXPECT_OK(ensure_topic_group(a_->data_dir(), t->id));
    return t->id;
  }

  // A topic whose group this computer made again with `vault_` installed, so that the device's
  // signature key is the vault's; `vault_options_` then opens that device.
  std::string topic_with_vaulted_group() {
    vault_ = std::make_shared<TestVault>();
    EXPECT_OK(vault_slot_.install(vault_));
    vault_options_.vault_slot = &vault_slot_;
    const std::string topic = topic_with_group();
    fs::remove_all(fs::path(a_->data_dir()) / "mls");  // made again, with the vault
    EXPECT_OK(ensure_topic_group(a_->data_dir(), topic, vault_options_));
    return topic;
  }

  // Joins computer B to `topic`: B asks, A adds, B catches up. B's device id.
  std::string join_b(const std::string& topic) {
    auto id = parse(owner_mls_ask(**b_, topic)).get<std::string>();
    EXPECT_OK(owner_mls_add(**a_, topic, id, account_));
    auto note = parse(owner_mls_catchup(**b_, topic));
    EXPECT_TRUE(note["ok"].get<bool>()) << note.dump();
    return id;
  }

  // A library-made device registered on the account with a pending key package for `topic`.
  std::string stranger_asks(const std::string& topic, test::ScratchDir& dir) {
    auto device = crypto::create_device(dir.path(), "other");
    EXPECT_OK(device);
    auto id = register_device(ctx(), crypto::hex_lower(device->signer().public_key), "other");
    EXPECT_OK(id);
    auto kp = crypto::create_key_package(*device);
    EXPECT_OK(kp);
    EXPECT_OK(upload_key_package(ctx(), topic, id.value(), crypto::base64_encode(*kp)));
    return id.value();
  }

  // A library-made device that asked to join `topic` and then left the account's key-bearing
  // devices again (once added, its leaf stays in the group). Its id, and its folder.
  std::pair<std::string, std::shared_ptr<test::ScratchDir>> asking_device(const std::string& topic,
                                                                          const std::string& name) {
    auto dir = std::make_shared<test::ScratchDir>(name);
    const std::string id = stranger_asks(topic, *dir);
    EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + id));
    return {id, dir};
  }

  // B catches up and reads `text` sealed by this computer in `topic`: the two agree on the group.
  void expect_b_reads_from_a(const std::string& topic, const std::string& text) {
    EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
    crypto::Bytes sealed;
    {
      auto mine = crypto::open_device(e2e::desktop_device_dir(a_->data_dir()));
      ASSERT_OK(mine);
      auto m = crypto::encrypt_message(*mine, topic, bytes_of(text));
      ASSERT_OK(m);
      sealed = *m;
    }
    auto read = e2e::decrypt_topic_message(b_->data_dir(), topic, sealed);
    ASSERT_OK(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), text);
  }

  std::vector<LoggedRequest> sent(std::string_view path_part) {
    std::vector<LoggedRequest> out;
    for (auto& r : service_->requests())
      if (r.path.find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }

  Json service_json(const std::string& method, const std::string& path) {
    auto r = api_request_json(ctx(), method, path);
    EXPECT_OK(r);
    return r.ok() ? r.value() : Json();
  }

  test::ScratchDir tmp_{"tmp"};
  std::string account_, session_;
  // Set by topic_with_vaulted_group().
  crypto::VaultSlot vault_slot_;
  std::shared_ptr<TestVault> vault_;
  crypto::DeviceOptions vault_options_;
  std::unique_ptr<Computer> a_, b_;
};

TEST_F(Membership, EncryptedTopicGivesAGroupKeyThatPublishesToTheGroup) {
  Json created = create_encrypted();
  ASSERT_TRUE(created.contains("group_key")) << created.dump();
  EXPECT_FALSE(created.contains("group_note"));
  const std::string topic = created["topic_id"];
  EXPECT_EQ(a_->epoch(topic), 1u);  // the publisher's add is merged here

  // The bundle's exact byte form.
  auto raw = crypto::base64_decode(created["group_key"].get<std::string>());
  ASSERT_OK(raw);
  const std::string bundle(raw->begin(), raw->end());
  ASSERT_GT(bundle.size(), 16u);
  EXPECT_EQ(bundle.substr(0, 8), "VYRDEV01");
  const uint32_t f = u32_at(bundle, 8);
  const uint32_t s = u32_at(bundle, 12 + f);
  EXPECT_EQ(bundle.size(), 16u + f + s);
  auto file = crypto::parse_device_file(bundle.substr(12, f));
  ASSERT_OK(file);
  EXPECT_EQ(file->identity, "publish");

  // Nothing of the publisher is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // The publisher, read back from its group key alone, publishes; this computer reads it.
  test::ScratchDir imported("imported");
  ASSERT_OK(write_whole_file((imported / "device.json").string(), bundle.substr(12, f)));
  ASSERT_OK(write_whole_file((imported / "mls.sqlite").string(), bundle.substr(16 + f, s)));
  crypto::Bytes sealed;
  {
    auto publisher = crypto::open_device(imported.path());
    ASSERT_OK(publisher);
    EXPECT_EQ(crypto::hex_lower(publisher->signer().public_key), file->public_key);
    EXPECT_EQ(crypto::group_epoch(*publisher, topic).value_or(0), 1u);
    auto m = crypto::encrypt_message(*publisher, topic, bytes_of("from the publisher"));
    ASSERT_OK(m);
    sealed = *m;
  }
  auto plain = e2e::decrypt_topic_message(a_->data_dir(), topic, sealed);
  ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "from the publisher");

  // The service took the add at epoch 1 and lists the publisher as a member.
  Json members = parse(owner_mls_members(**a_, topic));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["device_id"], created["group_device_id"]);
  EXPECT_EQ(members[0]["public_key"], "");
  auto commits = sent("/commits");
  ASSERT_EQ(commits.size(), 1u);
  Json body = Json::parse(commits[0].body);
  EXPECT_EQ(body["kind"], "add");
  EXPECT_EQ(body["epoch"], 1);
  EXPECT_EQ(body["adds"], Json::parse(R"([{"account_id":")" + account_ + R"(","device_id":")" +
                                      created["group_device_id"].get<std::string>() + R"("}])"));
}

TEST_F(Membership, PublisherRefusalsCreateNothing) {
  // Not in the group: refused before any request.
  const std::string plain_topic = [&] {
    devservice::TopicSpec spec;
    spec.owner_account = account_;
    spec.is_private = true;
    return service_.create_topic(spec)->id;
  }();
  service_->clear_requests();
  auto outside = mint_group_publisher(ctx(), plain_topic, a_->data_dir());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(),
            "This client is not in the group, so it cannot wrap a topic key. Nothing was created.");
  EXPECT_TRUE(service_->requests().empty());

  // Five active key-bearing devices (a revoked one does not count).
  const std::string topic = topic_with_group();
  for (int i = 0; i < 5; ++i) {
    auto id = register_device(ctx(), std::string(64, static_cast<char>('a' + i)), "x");
    ASSERT_OK(id);
    if (i == 0) {
      ASSERT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + id.value()));
    }
  }
  EXPECT_OK(mint_group_publisher(ctx(), topic, a_->data_dir()));  // four active before it
  auto full = mint_group_publisher(ctx(), topic, a_->data_dir());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(),
            "This account has five key-bearing devices. A publish key for an encrypted topic needs "
            "a new device to hold the group key. Nothing was created.");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Membership, RefusedUploadNamesTheDeviceAndLeavesNothingBehind) {
  const std::string topic = topic_with_group();
  devservice::ReplyFault fault;
  fault.path_prefix = "/v1/topics/" + topic + "/key-packages";
  fault.status = 500;
  fault.body = R"({"error":"quota"})";
  service_->inject_reply_fault(fault);
  auto r = mint_group_publisher(ctx(), topic, a_->data_dir());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Registered dev_")) << r.error();
  EXPECT_TRUE(
      r.error().ends_with(" but could not upload its key package (quota). Revoke that "
                          "device. Nothing else was created."))
      << r.error();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  EXPECT_EQ(a_->epoch(topic), 0u);
}

TEST_F(Membership, RegisterAndPair) {
  auto first = parse(owner_mls_register(**a_)).get<std::string>();
  auto second = parse(owner_mls_register(**a_)).get<std::string>();
  EXPECT_NE(first, second);
  auto stored = read_file(server_json_path(a_->data_dir()));
  ASSERT_OK(stored);
  EXPECT_EQ(**stored, R"({"device_id":")" + second + "\"}\n");
  EXPECT_EQ(read_server_device_id(a_->data_dir()).value_or(""), second);

  Json code = parse(owner_mls_begin_pair(**a_));
  ASSERT_TRUE(code["code"].is_string());
  EXPECT_EQ(Json::parse(owner_mls_begin_pair(**a_).value()).size(), 2u);

  // The other computer pairs signed out; its request carries no session.
  b_->state->lock()->session.clear();
  auto blank = owner_mls_complete_pair(**b_, "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "parse");
  EXPECT_TRUE(fs::exists(fs::path(b_->data_dir()) / "mls" / "device.json"));  // made first
  service_->clear_requests();
  auto paired = owner_mls_complete_pair(**b_, " " + code["code"].get<std::string>() + " ");
  ASSERT_OK(paired);
  const std::string b_id = Json::parse(*paired).get<std::string>();
  EXPECT_EQ(read_server_device_id(b_->data_dir()).value_or(""), b_id);
  auto pair_requests = sent("/pair/complete");
  ASSERT_EQ(pair_requests.size(), 1u);
  EXPECT_EQ(pair_requests[0].header("Authorization"), std::nullopt);
  Json body = Json::parse(pair_requests[0].body);
  EXPECT_EQ(body["label"], "desktop");
  EXPECT_EQ(body["public_key"], local_device_public_key(b_->data_dir()).value());

  auto again = owner_mls_complete_pair(**b_, code["code"].get<std::string>());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "invalid_code");

  Json keys = parse(owner_mls_device_keys(**a_));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2],
            Json::parse(R"({"device_id":")" + b_id + R"(","label":"desktop","revoked":false})"));
}

TEST_F(Membership, ServerJsonReadErrors) {
  const std::string dir = a_->data_dir();
  EXPECT_EQ(read_server_device_id(dir).error(), "register this device first");
  fs::create_directories(fs::path(dir) / "mls");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device_id":""})", "server.json has no device_id"},
      {R"({"device_id":7})", "server.json has no device_id"},
      {R"({"other":"x"})", "server.json has no device_id"},
  };
  auto kept_copies = [&] {
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(fs::path(dir) / "mls")) {
      if (e.path().filename().string().rfind("server.json.damaged-", 0) == 0) {
        texts.push_back(**read_file(e.path().string()));
      }
    }
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  for (const auto& [text, error] : cases) {
    ASSERT_OK(write_whole_file(server_json_path(dir), text));
    EXPECT_EQ(read_server_device_id(dir).error(), error) << text;
    EXPECT_FALSE(fs::exists(server_json_path(dir))) << "kept aside: " << text;
  }
  ASSERT_OK(write_whole_file(server_json_path(dir), "{not json"));
  EXPECT_EQ(read_server_device_id(dir).error(), "server.json is not JSON");
  EXPECT_EQ(read_server_device_id(dir).error(), "register this device first");
  const std::vector<std::string> kept = {R"({"device_id":""})", R"({"device_id":7})",
                                         R"({"other":"x"})", "{not json"};
  auto sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(kept_copies(), sorted);
  ASSERT_OK(write_server_device_id(dir, "a\"b"));
  EXPECT_EQ(kept_copies(), sorted) << "a new registration leaves the kept copies alone";
  EXPECT_EQ(**read_file(server_json_path(dir)), "{\"device_id\":\"a\\\"b\"}\n");
  EXPECT_EQ(read_server_device_id(dir).value_or(""), "a\"b");
  // An upload without a registration makes no key package.
  fs::remove(server_json_path(dir));
  EXPECT_EQ(owner_mls_upload_kp(**a_, "t").error(), "register this device first");
}

TEST_F(Membership, AnUnreadableServerJsonRegistersNothing) {
  // server.json names this computer's device at the service. When this process may not read it
  // (another user's file; injected, as the tests may run as root), asking to join registered a
  // new device each time, which the service counts among the account's key-bearing devices, and
  // only then failed to save its id. Every command that would register or send the id refuses
  // before any request, naming the file and the mend, and the file stays byte for byte.
  const std::string topic = topic_with_group();
  const std::string dir = b_->data_dir();
  const std::string id = parse(owner_mls_register(**b_)).get<std::string>();
  const std::string code = parse(owner_mls_begin_pair(**a_))["code"];
  const std::string before = **read_file(server_json_path(dir));
  const size_t devices = parse(owner_mls_device_keys(**a_)).size();
  const std::string refusal = server_json_path(dir) +
                              " cannot be read (Permission denied (os error 13)): it names this "
                              "computer's device at the service, so nothing was sent; make this "
                              "user its owner or let this user read it (chown, chmod), then try "
                              "again.";
  const std::pair<const char*, std::function<Result<std::string>()>> commands[] = {
      {"read", [&] { return read_server_device_id(dir); }},
      {"ask", [&] { return owner_mls_ask(**b_, topic); }},
      {"register", [&] { return owner_mls_register(**b_); }},
      {"complete pair", [&] { return owner_mls_complete_pair(**b_, code); }},
      {"upload key package", [&] { return owner_mls_upload_kp(**b_, topic); }},
  };
  {
    FaultyFileSystem faulty;
    ScopedFileSystem seam(faulty);
    faulty.arm_every(FaultyFileSystem::Fault::kReadDenied, "server.json");
    for (const auto& [name, command] : commands) {
      SCOPED_TRACE(name);
      service_->clear_requests();
      auto answer = command();
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), refusal);
      EXPECT_TRUE(service_->requests().empty());
    }
    EXPECT_TRUE(faulty.fired());
  }
  EXPECT_EQ(**read_file(server_json_path(dir)), before);
  EXPECT_EQ(parse(owner_mls_device_keys(**a_)).size(), devices);
  // Readable again: the ask sends the id it holds and registers nothing.
  service_->clear_requests();
  EXPECT_EQ(parse(owner_mls_ask(**b_, topic)).get<std::string>(), id);
  EXPECT_TRUE(sent("/v1/me/devices").empty());
}

TEST_F(Membership, AskPendingAddAndJoinByCatchUp) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];

  EXPECT_EQ(
      text(mls_group_status(**b_, topic)),
      R"({"in_group":false,"local_epoch":null,"server_epoch":1,"offer":true,"lead":"This computer is not in this topic's group yet. Added from another device? Catch up collects this computer's key now.","device_replaced":false,"store_fault":false,"key_fault":false})");

  auto b_id = parse(owner_mls_ask(**b_, topic)).get<std::string>();
  EXPECT_EQ(text(owner_mls_pending(**a_, topic)),
            R"([{"device_id":")" + b_id + R"(","account_id":")" + account_ + R"(","package":""}])");
  EXPECT_EQ(owner_mls_add(**a_, topic, "nobody", account_).error(),
            "no key package for that device");
  ASSERT_OK(owner_mls_add(**a_, topic, "  " + b_id + " ", account_));
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_TRUE(parse(owner_mls_pending(**a_, topic)).empty());

  EXPECT_EQ(
      text(owner_mls_catchup(**b_, topic)),
      R"({"text":"Joined at epoch 2. New messages can be read here. Messages sent before this computer was added stay unreadable on it.","ok":true})");
  auto acks = sent("/acks");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, R"({"device_id":")" + b_id + R"(","epoch":2})");
  EXPECT_EQ(owner_mls_ask(**b_, topic).error(), "This computer is already in that topic.");

  Json again = parse(owner_mls_catchup(**b_, topic));
  EXPECT_EQ(again["text"], "Nothing to apply: this computer is already at epoch 2.");
  EXPECT_EQ(parse(mls_group_status(**b_, topic))["offer"], false);
}

TEST_F(Membership, PublishEncryptedAndReadOnTheSecondComputer) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  join_b(topic);

  service_->clear_requests();
  PublishInput in{" " + topic + " ",     " Hello ", "  body with blanks  ", "json",
                  "https://x.example/r", " short "};
  Json reply = parse(owner_publish(**a_, in));
  ASSERT_TRUE(reply["id"].is_string());
  auto posts = sent("/messages");
  ASSERT_EQ(posts.size(), 1u);
  const LoggedRequest& r = posts[0];
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("X-Vyr-Body-Type"), "mls");
  EXPECT_EQ(r.header("X-Vyr-Epoch"), "2");
  EXPECT_EQ(r.header("X-Vyr-Cipher-Suite"), "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519");
  EXPECT_EQ(r.header("X-Vyr-Title"), "Hello");
  EXPECT_EQ(r.header("X-Vyr-Preview"), "short");
  EXPECT_EQ(r.body.find("body with blanks"), std::string::npos);  // never in the clear

  // The second computer opens the stored body with its own copy of the group.
  net::HttpRequest get;
  get.url = service_.api_base() + "/v1/messages/" + reply["id"].get<std::string>() + "/body";
  get.headers = {{"Authorization", "Bearer " + session_}};
  auto body = service_.client()->send(get);
  ASSERT_OK(body);
  ASSERT_EQ(body->status, 200);
  auto plain = e2e::decrypt_topic_message(b_->data_dir(), topic, bytes_of(body->body));
  ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "  body with blanks  ");
}

TEST_F(Membership, AStoreThatTakesNoWriteIsNamedInEveryAnswer) {
  // A symbolic link at the store's journal that cannot be moved aside (its folder refuses the
  // rename; injected) leaves a store that takes no write. Publishing answered SQLite's bare
  // "unable to open database file", and so did an add, and a catch-up answered a good "Nothing to
  // apply". Each answer names the store and why it cannot be written, and none is good.
  const std::string topic = create_encrypted()["topic_id"];
  auto [target, target_dir] = asking_device(topic, "target");
  const fs::path store = fs::path(a_->data_dir()) / "mls" / "mls.sqlite";
  fs::create_symlink(tmp_.path() / "elsewhere", store.string() + "-journal");
  const std::string fault = "This computer's encryption store " + store.string() +
                            " cannot be written (mls.sqlite-journal is not a regular file and "
                            "could not be kept aside).";
  FaultyFileSystem faulty;
  ScopedFileSystem seam(faulty);
  faulty.arm_every(FaultyFileSystem::Fault::kRename, "mls.sqlite-journal");
  service_->clear_requests();

  auto published = owner_publish(**a_, {topic, "t", "secret", "markdown", "", ""});
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(), fault + " Nothing was sent.");
  auto added = owner_mls_add(**a_, topic, target, account_);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), fault + " Nothing was changed.");
  Json note = parse(owner_mls_catchup(**a_, topic));
  EXPECT_EQ(note["text"], fault + " Catch up again once it can be written.");
  EXPECT_EQ(note["ok"], false);
  EXPECT_TRUE(sent("/messages").empty());
  for (const auto& r : sent("/commits")) EXPECT_NE(r.method, "POST");
  EXPECT_TRUE(fs::is_symlink(store.string() + "-journal"));
}

TEST_F(Membership, PlainPublishingAndItsRefusals) {
  devservice::TopicSpec spec;
  spec.owner_account = account_;
  auto plain = service_.create_topic(spec);
  ASSERT_OK(plain);
  service_->clear_requests();
  Json reply = parse(owner_publish(**a_, {plain->id, "", " body ", " json ", "", "preview"}));
  EXPECT_TRUE(reply["id"].is_string());
  auto posts = sent("/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("X-Vyr-Title"), "");
  EXPECT_EQ(posts[0].header("X-Vyr-Body-Type"), "json");
  EXPECT_EQ(posts[0].header("X-Vyr-Preview"), std::nullopt);
  EXPECT_EQ(posts[0].header("X-Vyr-Return-Url"), std::nullopt);
  EXPECT_EQ(posts[0].body, R"({"kind":"text","text":" body "})");
  EXPECT_FALSE(fs::exists(fs::path(a_->data_dir()) / "mls"));  // no device made

  // An encrypted topic whose group this computer lacks is never sent in the clear.
  Json created = create_encrypted();
  service_->clear_requests();
  auto refused = owner_publish(**b_, {created["topic_id"], "t", "secret", "markdown", "", ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("This topic is end-to-end encrypted")) << refused.error();
  EXPECT_TRUE(sent("/messages").empty());

  // Plain only when the listing names the topic as plain: when it cannot tell, nothing is sent
  // and the answer says why, for the encrypted topic and the plain one alike.
  const std::string encrypted = created["topic_id"];
  const std::pair<devservice::ReplyFault, const char*> unknown[] = {
      {{1, "/v1/topics", 0, 200, R"({"topics":[]})"}, "This topic is not among this account's"},
      {{1, "/v1/topics", 0, 500, R"({"error":"down"})"},
       "Could not tell whether this topic is end-to-end encrypted (down)"},
      {{1, "/v1/topics", 0, 200,
        R"({"topics":[{"topic_id":")" + encrypted + R"(","crypto_mode":"future"},{"topic_id":")" +
            plain->id + R"(","crypto_mode":"future"}]})"},
       "This topic's encryption mode \"future\" is not known here"},
  };
  for (const auto& [fault, why] : unknown)
    for (const std::string& topic : {encrypted, plain->id}) {
      service_->inject_reply_fault(fault);
      auto r = owner_publish(**b_, {topic, "t", "secret", "markdown", "", ""});
      ASSERT_FALSE(r.ok()) << why;
      EXPECT_TRUE(r.error().starts_with(why)) << r.error();
      EXPECT_TRUE(r.error().ends_with("the message was not sent.")) << r.error();
    }
  EXPECT_TRUE(sent("/messages").empty());

  // Header values with control characters are refused before anything is sent.
  const std::pair<PublishInput, const char*> bad[] = {
      {{plain->id, "a\r\nX-Evil: 1", "b", "", "", ""}, "the title"},
      {{plain->id, "a", "b", "", "https://x/\nY", ""}, "the return URL"},
      {{plain->id, "a", "b", "", "", "p\x01"}, "the preview"},
  };
  for (const auto& [input, what] : bad) {
    auto r = owner_publish(**a_, input);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_TRUE(r.error().starts_with(what)) << r.error();
  }
  EXPECT_TRUE(sent("/messages").empty());

  // A refusal of the service is the answer; nothing is sent again.
  devservice::ReplyFault fault;
  fault.path_prefix = "/v1/topics/" + plain->id + "/messages";
  fault.status = 409;
  fault.body = R"({"error":"publish_frozen"})";
  service_->inject_reply_fault(fault);
  EXPECT_EQ(owner_publish(**a_, {plain->id, "t", "b", "", "", ""}).error(), "publish_frozen");
  EXPECT_EQ(sent("/messages").size(), 1u);
}

TEST_F(Membership, TheServersEpochComesFromTheServiceOnly) {
  const std::string topic = create_encrypted()["topic_id"];
  {
    // This computer's own envelopes say nothing of commits it has not seen.
    Envelope e;
    e.id = "m_1";
    e.topic_id = topic;
    e.extra.emplace("crypto", json::JsonValue(Json{{"mode", "e2e_mls"}, {"epoch", 9}}));
    a_->state->lock()->envelopes.push_back(std::move(e));
  }
  EXPECT_EQ(parse(mls_group_status(**a_, topic))["server_epoch"], 1);
  a_->state->lock()->session.clear();
  Json unknown = parse(mls_group_status(**a_, topic));
  EXPECT_EQ(unknown["server_epoch"], nullptr);
  EXPECT_EQ(unknown["offer"], false);
  EXPECT_EQ(unknown["lead"],
            "The server is at epoch ? and this computer at 1. Catch up applies the changes it "
            "missed.");
}

TEST_F(Membership, APlainPublishNeverOpensTheEncryptionDevice) {
  const std::string encrypted = create_encrypted()["topic_id"];
  devservice::TopicSpec spec;
  spec.owner_account = account_;
  auto plain = service_.create_topic(spec);
  ASSERT_OK(plain);
  auto vault = std::make_shared<TestVault>();
  crypto::lock_vault_slot().vault() = vault;
  ASSERT_OK(owner_publish(**a_, {plain->id, "t", "plain", "", "", ""}));
  EXPECT_EQ(vault->calls.load(), 0);
  ASSERT_OK(owner_publish(**a_, {encrypted, "t", "sealed", "", "", ""}));
  EXPECT_GT(vault->calls.load(), 0);
  crypto::lock_vault_slot().vault().reset();
}

TEST_F(Membership, RemoveThenTheRemovedComputerLearnsItOnCatchUp) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  const std::string b_id = join_b(topic);
  EXPECT_EQ(owner_mls_remove(**a_, topic, "stranger").error(), "that device is not in this topic");
  ASSERT_OK(owner_mls_remove(**a_, topic, " " + b_id + " "));
  EXPECT_EQ(a_->epoch(topic), 3u);
  Json members = parse(owner_mls_members(**a_, topic));
  ASSERT_EQ(members.size(), 1u);  // the publisher only
  Json body = Json::parse(sent("/commits").back().body);
  EXPECT_EQ(body["kind"], "remove");
  EXPECT_EQ(body["removes"][0]["device_id"], b_id);

  // The removed computer learns of its own removal: the note says so and is not a success, the
  // status no longer counts it in the group, and publishing from it sends nothing.
  EXPECT_EQ(
      text(owner_mls_catchup(**b_, topic)),
      R"({"text":"This computer is no longer in this topic's group (it was at epoch 2). It may have been removed.","ok":false})");
  Json status = parse(mls_group_status(**b_, topic));
  EXPECT_EQ(status["in_group"], false);
  EXPECT_EQ(status["local_epoch"], nullptr);
  EXPECT_EQ(parse(owner_mls_catchup(**b_, topic))["ok"], false);
  EXPECT_EQ(parse(mls_group_status(**b_, topic))["in_group"], false);
  service_->clear_requests();
  auto evicted = owner_publish(**b_, {topic, "t", "secret", "", "", ""});
  ASSERT_FALSE(evicted.ok());
  EXPECT_TRUE(sent("/messages").empty());
}

TEST_F(Membership, RevocationRemovesLeavesWhereThisComputerCan) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  const std::string publisher = created["group_device_id"];
  EXPECT_EQ(owner_mls_revoke_device(**a_, "  ").error(), "Enter a device id.");
  Json summary = parse(owner_mls_revoke_device(**a_, " " + publisher + " "));
  EXPECT_EQ(summary, "Revoked " + publisher + ". Removed the leaf from 1 topic.");
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_TRUE(parse(owner_mls_members(**a_, topic)).empty());
  Json keys = parse(owner_mls_device_keys(**a_));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["revoked"], true);

  // Computer B, outside the group, can only report the leaf as still there.
  test::ScratchDir other("other");
  const std::string stranger = stranger_asks(topic, other);
  ASSERT_OK(owner_mls_add(**a_, topic, stranger, account_));
  EXPECT_EQ(
      parse(owner_mls_revoke_device(**b_, stranger)),
      "Revoked " + stranger +
          ". 1 topic still includes that leaf until a member who is in the group removes it.");

  auto none = register_device(ctx(), std::string(64, 'c'), "x");
  ASSERT_OK(none);
  EXPECT_EQ(parse(owner_mls_revoke_device(**a_, none.value())),
            "Revoked " + none.value() + ". That device had no leaf this client could remove.");
}

TEST_F(Membership, CatchUpAfterMissedCommitsAndAForkRefused) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  join_b(topic);  // both at epoch 2

  // A adds two more devices while B is away.
  test::ScratchDir d1("d1"), d2("d2");
  ASSERT_OK(owner_mls_add(**a_, topic, stranger_asks(topic, d1), account_));
  ASSERT_OK(owner_mls_add(**a_, topic, stranger_asks(topic, d2), account_));
  Json status = parse(mls_group_status(**b_, topic));
  EXPECT_EQ(status["lead"],
            "The server is at epoch 4 and this computer at 2. Catch up applies the changes it "
            "missed.");
  EXPECT_EQ(status["offer"], true);
  EXPECT_EQ(text(owner_mls_catchup(**b_, topic)),
            R"({"text":"Applied 2 commits, now at epoch 4.","ok":true})");

  // Both computers commit from epoch 4; the service takes the first and refuses the other,
  // which therefore never moves its computer on: no fork.
  test::ScratchDir d3("d3"), d4("d4");
  const std::string third = stranger_asks(topic, d3), fourth = stranger_asks(topic, d4);
  ASSERT_OK(owner_mls_add(**b_, topic, third, account_));
  auto refused = owner_mls_add(**a_, topic, fourth, account_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Another change to this topic's group came first (epoch_conflict). Nothing was "
            "changed: catch up, then try again.");
  EXPECT_EQ(a_->epoch(topic), 4u);
  Json log = service_json("GET", "/v1/topics/" + topic + "/commits?since=0");
  EXPECT_EQ(log["commits"].size(), 5u);

  // The refused computer catches up with what the service took and adds again.
  ASSERT_OK(owner_mls_remove(**b_, topic, third));  // service at 6
  Json behind = parse(mls_group_status(**a_, topic));
  EXPECT_EQ(behind["local_epoch"], 4);
  EXPECT_EQ(behind["server_epoch"], 6);
  EXPECT_EQ(behind["offer"], true);
  EXPECT_EQ(text(owner_mls_catchup(**a_, topic)),
            R"({"text":"Applied 2 commits, now at epoch 6.","ok":true})");
  ASSERT_OK(owner_mls_add(**a_, topic, fourth, account_));
  EXPECT_EQ(a_->epoch(topic), 7u);
}

TEST_F(Membership, CatchUpNotesWithoutAGroup) {
  const std::string topic = topic_with_group();
  Json note = parse(owner_mls_catchup(**b_, topic));
  EXPECT_EQ(note["text"],
            "This computer is not a member yet, so there was nothing it could apply. Ask a device "
            "already in the topic to tap Add next to this computer under its pending devices, "
            "then tap Catch up here. If it is not listed there, tap Ask from this computer first.");
  EXPECT_TRUE(sent("/acks").empty());

  devservice::ReplyFault fault;
  fault.path_prefix = "/v1/topics/" + topic + "/commits";
  fault.status = 500;
  fault.body = R"({"error":"log down"})";
  service_->inject_reply_fault(fault);
  EXPECT_EQ(
      text(owner_mls_catchup(**a_, topic)),
      R"({"text":"Could not load this topic's commits (log down). Nothing was applied.","ok":false})");

  // A Welcome into another group does not count as joining this topic.
  const std::string other = topic_with_group();
  test::ScratchDir stranger_dir("stranger");
  auto b_id = parse(owner_mls_ask(**b_, other)).get<std::string>();
  ASSERT_OK(owner_mls_add(**a_, other, b_id, account_));
  auto log = service_json("GET", "/v1/topics/" + other + "/commits?since=0");
  ASSERT_OK(service_->append_commit_entry(topic, log["commits"][0].dump()));
  {
    test::LogCapture warnings;
    EXPECT_EQ(parse(owner_mls_catchup(**b_, topic))["ok"], false);
    EXPECT_EQ(warnings.count("Refused a Welcome in the commit log of topic " + topic), 1u);
  }
  EXPECT_FALSE(b_->epoch(other).has_value());  // the other group is not kept
  // The Welcome still serves the group it is for.
  EXPECT_EQ(parse(owner_mls_catchup(**b_, other))["ok"], true);
  EXPECT_EQ(b_->epoch(other), 1u);

  b_->state->lock()->session.clear();
  EXPECT_EQ(owner_mls_catchup(**b_, "  ").error(), "unauthorized");
  EXPECT_EQ(mls_group_status(**b_, "  ").error(), "missing topic_id");
}

TEST_F(Membership, WithAVaultTheBundleCarriesTheKeyTheVaultHeld) {
  const std::string topic = topic_with_vaulted_group();
  ASSERT_FALSE(HasFailure());

  auto minted = mint_group_publisher(ctx(), topic, a_->data_dir(), vault_options_);
  ASSERT_OK(minted);
  auto raw = crypto::base64_decode(minted->group_key);
  ASSERT_OK(raw);
  const std::string bundle(raw->begin(), raw->end());
  const uint32_t f = u32_at(bundle, 8);
  const uint32_t s = u32_at(bundle, 12 + f);
  auto file = crypto::parse_device_file(bundle.substr(12, f));
  ASSERT_OK(file);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  {
    test::ScratchDir imported("imported");
    ASSERT_OK(write_whole_file((imported / "mls.sqlite").string(), bundle.substr(16 + f, s)));
    auto blob = crypto::build_signature_blob(imported.path());
    ASSERT_OK(blob);
    ASSERT_TRUE(blob->has_value());  // exactly one row, or building it fails
    EXPECT_EQ(**blob, vault_->blobs.at(file->public_key));
  }

  // A vault that does not keep the publisher's key: the wrap text, and nothing left behind.
  vault_->keep_new = false;
  auto lost = mint_group_publisher(ctx(), topic, a_->data_dir(), vault_options_);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(
      lost.error().ends_with(" but could not wrap a topic key (signature key missing "
                             "from device store). Revoke that device. Nothing else was "
                             "created."))
      << lost.error();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Membership, AKilledMintLeavesNothingInTheTemporaryFolderAndStartUpCleansUp) {
  // A mint is killed while the service registers its device, and while the copy of its store
  // waits for the vault's key (the private key is in both places then). Nothing of it is in
  // the temporary folder; start-up's cleanup leaves a mint that still runs alone and removes
  // what the killed one left.
  const std::string topic = topic_with_vaulted_group();
  ASSERT_FALSE(HasFailure());
  const fs::path mints = fs::path(a_->data_dir()) / kMintFolderName;
  auto store_copy_exists = [&] {
    std::error_code ec;
    for (const fs::path& root : {tmp_.path(), fs::path(a_->data_dir())})
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with("vyr-ks-")) return true;
    return false;
  };
  // The entries of a folder; -1 when it cannot be listed (it does not exist).
  auto entries = [](const fs::path& dir) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return ec ? -1 : n;
  };

  for (const bool exporting : {false, true}) {
    SCOPED_TRACE(exporting ? "exporting" : "registering");
    if (!exporting) {
      devservice::ReplyFault listing, registering;  // the device list first, then the register
      listing.path_prefix = registering.path_prefix = "/v1/me/devices";
      registering.delay_ms = 20000;
      service_->inject_reply_fault(listing);
      service_->inject_reply_fault(registering);
    }
    service_->clear_requests();
    int halted[2];
    ASSERT_EQ(::pipe(halted), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    struct Reap {  // a child left halted by a failed check is not left behind
      pid_t pid;
      ~Reap() {
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    if (pid == 0) {
      reap.pid = 0;
      ::close(halted[0]);
      net::HttpClientOptions client_options;
      client_options.extra_ca_file = service_->ca_cert_path();
      auto client = net::HttpClient::create(client_options);
      if (!client.ok()) ::_exit(2);
      vault_->before_load = [&](const std::string&) {
        if (!exporting || !store_copy_exists()) return;
        const char byte = 1;
        if (::write(halted[1], &byte, 1) != 1) ::_exit(4);
        for (;;) ::pause();
      };
      (void)mint_group_publisher({service_.api_base(), *client, session_}, topic, a_->data_dir(),
                                 vault_options_);
      ::_exit(3);  // not halted where it should have been
    }
    ::close(halted[1]);
    if (exporting) {
      char byte = 0;
      ASSERT_EQ(::read(halted[0], &byte, 1), 1) << "the mint ended before its export";
    } else {
      ASSERT_TRUE(service_->wait_for_requests(
          [](const LoggedRequest& r) { return r.method == "POST" && r.path == "/v1/me/devices"; },
          1, std::chrono::seconds(30)));
    }
    ::close(halted[0]);
    EXPECT_EQ(store_copy_exists(), exporting);
    EXPECT_EQ(remove_interrupted_mints(a_->data_dir()), 0);  // it still runs
    EXPECT_EQ(entries(mints), 1);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reap.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    service_->clear_faults();

    EXPECT_EQ(entries(tmp_.path()), 0);
    struct stat st;
    ASSERT_EQ(::stat(mints.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(remove_interrupted_mints(a_->data_dir()), 1);
    EXPECT_EQ(entries(mints), 0);
  }

  // This computer's device and group are as they were: the next mint works.
  ASSERT_OK(mint_group_publisher(ctx(), topic, a_->data_dir(), vault_options_));
  EXPECT_EQ(entries(mints), 0);
  EXPECT_EQ(entries(tmp_.path()), 0);
}

TEST_F(Membership, ServiceRepliesAreReadLeniently) {
  struct Case {
    const char* name;
    const char* path;
    const char* reply;
    std::function<Result<std::string>()> run;
    const char* answer;  // the answer's text, or the error's
  } cases[] = {
      {"devices", "/v1/me/devices",
       R"({"devices":[{"device_id":"d1","label":"L","revoked_at":"2026-01-01"},{"device_id":""},)"
       R"({"device_id":"d3","label":7,"revoked_at":""},"x"]})",
       [&] { return owner_mls_device_keys(**a_); },
       R"([{"device_id":"d1","label":"L","revoked":true},{"device_id":"d3","label":"","revoked":false}])"},
      {"no devices", "/v1/me/devices", "{}", [&] { return owner_mls_device_keys(**a_); }, "[]"},
      {"pending", "/v1/topics/t/key-packages",
       R"({"key_packages":[{"device_id":"d1","account_id":null,"package":"p"},7,)"
       R"({"device_id":"d2","package":"p","extra":1}]})",
       [&] { return owner_mls_pending(**a_, "t"); }, nullptr},
      {"members", "/v1/topics/t/members",
       R"({"members":[{"account_id":"a","devices":[{"device_id":"d1"},{"device_id":"d2","public_key":"ab"}]},)"
       R"({"account_id":5,"devices":[{"device_id":"d3","public_key":"cd"}]},{"account_id":"b"}]})",
       [&] { return owner_mls_members(**a_, "t"); }, nullptr},
      {"pair without expiry", "/v1/me/devices/pair", R"({"code":"C0DE","expires_at":null})",
       [&] { return owner_mls_begin_pair(**a_); }, R"({"code":"C0DE","expires_at":""})"},
      {"pair without code", "/v1/me/devices/pair", R"({"code":""})",
       [&] { return owner_mls_begin_pair(**a_); }, "parse"},
      {"registration without id", "/v1/me/devices", R"({"device_id":""})",
       [&] { return owner_mls_register(**a_); }, "empty device_id"},
      {"not JSON", "/v1/me/devices", "<html>", [&] { return owner_mls_device_keys(**a_); },
       nullptr},
  };
  for (const auto& c : cases) {
    devservice::ReplyFault fault;
    fault.path_prefix = c.path;
    fault.status = 200;
    fault.body = c.reply;
    service_->inject_reply_fault(fault);
    auto r = c.run();
    service_->clear_faults();
    if (!c.answer) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.name;
  }
}

TEST_F(Membership, AddRefusalsPostNothing) {
  const std::string topic = topic_with_group();
  devservice::ReplyFault fault;
  fault.path_prefix = "/v1/topics/" + topic + "/key-packages";
  fault.status = 200;
  fault.body = R"({"key_packages":[{"device_id":"d1","account_id":"a","package":"not base64!"}]})";
  service_->inject_reply_fault(fault);
  EXPECT_EQ(owner_mls_add(**a_, topic, "d1", "a").error(), "bad base64");
  // Bytes that are no key package: one line from the library, and the group stays as it was.
  fault.body = R"({"key_packages":[{"device_id":"d1","account_id":"a","package":")" +
               crypto::base64_encode(std::string_view("no key package here")) + R"("}]})";
  service_->inject_reply_fault(fault);
  auto garbage = owner_mls_add(**a_, topic, "d1", "a");
  ASSERT_FALSE(garbage.ok());
  EXPECT_FALSE(garbage.error().empty());
  EXPECT_EQ(garbage.error().find('\n'), std::string::npos);
  EXPECT_EQ(a_->epoch(topic), 0u);

  // A computer without the topic's group cannot add anyone.
  auto b_id = parse(owner_mls_ask(**b_, topic)).get<std::string>();
  EXPECT_EQ(owner_mls_add(**b_, topic, b_id, account_).error(), "no group " + topic);
  EXPECT_TRUE(sent("/commits").empty());
  EXPECT_EQ(owner_mls_ask(**b_, " ").error(), "enter a topic id");
}

TEST_F(Membership, RevocationVisitsEachCandidateTopicOnce) {
  Json created = create_encrypted();
  const std::string owned = created["topic_id"];
  const std::pair<std::string, std::string> replies[] = {
      {"/v1/me/devices/dev_x", R"({"topics":["listed",")" + owned + R"(",7,""]})"},
      {"/v1/me/subscriptions",
       R"({"subscriptions":[{"topic_id":"followed"},{"topic_id":")" + owned + R"("},{}]})"},
  };
  for (const auto& [path, body] : replies) {
    devservice::ReplyFault fault;
    fault.path_prefix = path;
    fault.status = 200;
    fault.body = body;
    service_->inject_reply_fault(fault);
  }
  service_->clear_requests();
  // "listed" has no roster on the service (404): the service named it, so it counts as still.
  EXPECT_EQ(parse(owner_mls_revoke_device(**a_, "dev_x")),
            "Revoked dev_x. 1 topic still includes that leaf until a member who is in the group "
            "removes it.");
  std::vector<std::string> visited;
  for (const auto& r : sent("/members")) visited.push_back(r.path);
  EXPECT_EQ(visited, (std::vector<std::string>{"/v1/topics/listed/members",
                                               "/v1/topics/" + owned + "/members",
                                               "/v1/topics/followed/members"}));
}

TEST_F(Membership, EncryptionTurnedOnMakesThisComputersGroup) {
  devservice::TopicSpec spec;
  spec.owner_account = account_;
  spec.is_private = true;
  auto t = service_.create_topic(spec);
  ASSERT_OK(t);
  Json topic = parse(owner_set_crypto_mode(**a_, t->id, "e2e_mls", desktop_encrypted_road()));
  EXPECT_EQ(topic["crypto_mode"], "e2e_mls");
  EXPECT_EQ(a_->epoch(t->id), 0u);

  // The publish key of an encrypted topic comes with a publisher device.
  Json minted = parse(owner_mint_publish_key(**a_, t->id, desktop_encrypted_road()));
  EXPECT_FALSE(minted["group_key"].get<std::string>().empty());
  EXPECT_EQ(minted["note"], "Device " + minted["device_id"].get<std::string>() +
                                " holds this key. Revoke that device to stop it reading later "
                                "messages. The server does not see the group key. Import the "
                                "group key with vyr-cli mls import.");
  EXPECT_EQ(a_->epoch(t->id), 1u);
}

TEST(MembershipRecords, EnvelopeEpochAndCommitCounts) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"crypto":"x"})", std::nullopt},
      {R"({"crypto":{}})", std::nullopt},
      {R"({"crypto":{"epoch":-1}})", std::nullopt},
      {R"({"crypto":{"epoch":1.5}})", std::nullopt},
      {R"({"crypto":{"epoch":"3"}})", std::nullopt},
      {R"({"crypto":{"epoch":0}})", 0},
      {R"({"crypto":{"mode":"e2e_mls","epoch":7}})", 7},
  };
  for (const auto& [extra, expected] : cases) {
    Envelope e;
    const Json fields = Json::parse(extra);
    for (auto& [k, v] : fields.items()) e.extra.emplace(k, json::JsonValue(v));
    EXPECT_EQ(envelope_crypto_epoch(e), expected) << extra;
  }
  EXPECT_EQ(commit_count_text(0), "0 commits");
  EXPECT_EQ(commit_count_text(1), "1 commit");
  EXPECT_EQ(commit_count_text(3), "3 commits");
}

namespace group_changes {

// The ways a commit's post can fail, each with the service not taking it.
struct PostFault {
  const char* name;
  devservice::ReplyFault fault;
  bool quick_client = false;  // the client gives up before the delayed reply comes
};

// Definite refusals: the service says it did not take the commit.
std::vector<PostFault> refusals() {
  std::vector<PostFault> out;
  devservice::ReplyFault f;
  f.status = 409;
  f.body = R"({"error":"epoch_conflict"})";
  out.push_back({"409", f});
  f.status = 400;
  f.body = R"({"error":"invalid_commit"})";
  out.push_back({"400", f});
  f.status = 404;
  f.body = R"({"error":"not_found"})";
  out.push_back({"404", f});
  return out;
}

// A gateway that gave up on the request at `path` while the service went on.
devservice::ReplyFault gateway_time_out(const std::string& path) {
  devservice::ReplyFault f;
  f.path_prefix = path;
  f.status = 504;
  f.body = "<html><h1>504 Gateway Time-out</h1></html>";
  f.content_type = "text/html";
  return f;
}

// Posts whose answer is lost: the service may or may not have taken the commit.
std::vector<PostFault> lost_answers() {
  std::vector<PostFault> out;
  out.push_back({"gateway_504", gateway_time_out("")});
  devservice::ReplyFault f;
  f.status = 500;
  f.body = R"({"error":"internal"})";
  out.push_back({"internal_500", f});
  f = devservice::ReplyFault();
  f.status = 503;
  f.delay_ms = 6000;
  out.push_back({"time_out", f, true});
  f = devservice::ReplyFault();
  f.close_without_reply = true;
  out.push_back({"reset", f});
  return out;
}

}  // namespace group_changes

TEST_F(Membership, AGroupChangeTheServiceDidNotTakeLeavesTheGroupAtItsEpoch) {
  net::HttpClientOptions quick_options;
  quick_options.extra_ca_file = service_->ca_cert_path();
  quick_options.timeout = std::chrono::milliseconds(1000);
  auto quick = net::HttpClient::create(quick_options);
  ASSERT_OK(quick);

  int n = 0;
  for (const auto& row : group_changes::refusals()) {
    SCOPED_TRACE(row.name);
    // Each row its own account, so the publishers it makes stay under the device limit.
    auto who = service_.sign_in("row" + std::to_string(++n) + "@example.com");
    ASSERT_OK(who);
    Computer a(service_, who->session, "row-a-" + std::to_string(n));
    const ApiContext row_ctx{service_.api_base(), service_.client(), who->session};
    Json created =
        parse(owner_create_topic(a.state, "secret", "private", true, desktop_encrypted_road()));
    const std::string topic = created["topic_id"];
    const std::string publisher = created["group_device_id"];
    ASSERT_EQ(a.epoch(topic), 1u);
    auto log_size = [&](const std::string& t) {
      auto r = api_request_json(row_ctx, "GET", "/v1/topics/" + t + "/commits?since=0");
      EXPECT_OK(r);
      return r.ok() ? r.value()["commits"].size() : size_t{0};
    };
    auto fail_next_post = [&](const std::string& t) {
      devservice::ReplyFault fault = row.fault;
      fault.path_prefix = "/v1/topics/" + t + "/commits";
      service_->inject_reply_fault(fault);
      a.state->http_client = row.quick_client ? *quick : service_.client();
    };
    auto unchanged = [&](const char* op, const std::string& t, uint64_t epoch, size_t log) {
      SCOPED_TRACE(op);
      a.state->http_client = service_.client();
      EXPECT_EQ(a.epoch(t), epoch);
      EXPECT_EQ(log_size(t), log);
      EXPECT_TRUE(e2e::topics_with_staged_commits(a.data_dir()).empty());
    };

    test::ScratchDir other("other-" + std::to_string(n));
    auto stranger = crypto::create_device(other.path(), "other");
    ASSERT_OK(stranger);
    auto stranger_id =
        register_device(row_ctx, crypto::hex_lower(stranger->signer().public_key), "other");
    ASSERT_OK(stranger_id);
    auto kp = crypto::create_key_package(*stranger);
    ASSERT_OK(kp);
    ASSERT_OK(upload_key_package(row_ctx, topic, stranger_id.value(), crypto::base64_encode(*kp)));

    fail_next_post(topic);
    EXPECT_FALSE(owner_mls_add(*a.state, topic, stranger_id.value(), who->account).ok());
    unchanged("add", topic, 1, 1);

    fail_next_post(topic);
    EXPECT_FALSE(owner_mls_remove(*a.state, topic, publisher).ok());
    unchanged("remove", topic, 1, 1);

    fail_next_post(topic);
    auto minted = owner_mint_publish_key(*a.state, topic, desktop_encrypted_road());
    ASSERT_FALSE(minted.ok());
    // A 409 says another change of the group came first.
    EXPECT_TRUE(minted.error().find(row.fault.status == 409
                                        ? "another change to this topic's group came first"
                                        : "did not accept the group update") != std::string::npos)
        << minted.error();
    unchanged("publish-key mint", topic, 1, 1);

    fail_next_post(topic);
    Json revoked = parse(owner_mls_revoke_device(*a.state, publisher));
    EXPECT_TRUE(revoked.get<std::string>().find("Could not remove the leaf from " + topic) !=
                std::string::npos)
        << revoked.dump();
    unchanged("revoke", topic, 1, 1);

    // The publisher add of an encrypted topic's creation, once its id is known.
    EncryptedRoad road = desktop_encrypted_road();
    std::string made;
    road.mint_group_publisher = [&](const ApiContext& c, const std::string& t,
                                    const std::string& dir) {
      made = t;
      fail_next_post(t);
      return mint_group_publisher(c, t, dir);
    };
    Json second = parse(owner_create_topic(a.state, "second", "private", true, road));
    EXPECT_TRUE(second.contains("group_note")) << second.dump();
    EXPECT_FALSE(second.contains("group_key"));
    unchanged("encrypted create", made, 0, 0);

    // The next add works, from the epoch the service holds.
    ASSERT_OK(owner_mls_add(*a.state, topic, stranger_id.value(), who->account));
    EXPECT_EQ(a.epoch(topic), 2u);
    EXPECT_EQ(log_size(topic), 2u);
  }
}

namespace group_changes {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// When the service takes a commit whose post's answer is lost.
enum class Takes { kBefore, kAfter, kNever };

const char* name_of(Takes t) {
  return t == Takes::kBefore  ? "taken before the log read"
         : t == Takes::kAfter ? "taken after the log read"
                              : "never taken";
}

// The replies of the commit-log read that follows a lost answer.
struct LogReply {
  const char* name;
  std::optional<devservice::ReplyFault> fault;
};

std::vector<LogReply> log_replies() {
  std::vector<LogReply> out;
  out.push_back({"complete", std::nullopt});
  devservice::ReplyFault f;
  f.status = 200;
  f.body = "{}";
  out.push_back({"{}", f});
  f.body = R"({"commits":null})";
  out.push_back({"commits null", f});
  f = devservice::ReplyFault();
  f.close_mid_reply = true;  // the real log, cut halfway
  out.push_back({"cut", f});
  return out;
}

}  // namespace group_changes

// One way of losing the post's answer per instance, so that the instances run side by side.
class LostAnswer : public Membership, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(Posts, LostAnswer,
                         ::testing::Range(size_t{0}, group_changes::lost_answers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(group_changes::lost_answers()[info.param].name);
                         });

TEST_P(LostAnswer, ACommitWhoseAnswerIsLostEndsAtTheServicesEpoch) {
  // Each cell: this computer adds a device while its post's answer is lost and the service
  // takes the commit before or after the log read that follows, or never (then the other
  // member's commit takes that epoch). The commit is merged or dropped only as the log shows;
  // afterwards this computer is at the service's epoch, the next add works and the other member
  // reads what this computer sends.
  using group_changes::Takes;
  const group_changes::PostFault post = group_changes::lost_answers()[GetParam()];
  net::HttpClientOptions quick_options;
  quick_options.extra_ca_file = service_->ca_cert_path();
  quick_options.timeout = std::chrono::milliseconds(2000);
  auto quick = net::HttpClient::create(quick_options);
  ASSERT_OK(quick);

  const std::string topic = create_encrypted()["topic_id"];
  join_b(topic);
  const std::string commits = "/v1/topics/" + topic + "/commits";
  int cell = 0;
  auto device = [&](const char* role) { return asking_device(topic, role + std::to_string(cell)); };
  auto b_adds = [&] {
    EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
    auto [id, dir] = device("b");
    EXPECT_OK(owner_mls_add(**b_, topic, id, account_));
  };

  for (const Takes takes : {Takes::kBefore, Takes::kAfter, Takes::kNever})
    for (const auto& log : group_changes::log_replies()) {
      ++cell;
      SCOPED_TRACE(std::string(group_changes::name_of(takes)) + ", log " + log.name);
      const uint64_t start = a_->epoch(topic).value_or(0);
      auto [added_id, added_dir] = device("added");
      devservice::ReplyFault fault = post.fault;
      fault.path_prefix = commits;
      fault.take_request = takes == Takes::kBefore;
      service_->inject_reply_fault(fault);
      if (log.fault) {
        devservice::ReplyFault read = *log.fault;
        read.path_prefix = commits;
        service_->inject_reply_fault(read);
      }
      service_->clear_requests();
      a_->state->http_client = post.quick_client ? *quick : service_.client();
      auto added = owner_mls_add(**a_, topic, added_id, account_);
      a_->state->http_client = service_.client();
      service_->clear_faults();

      if (takes == Takes::kBefore && !log.fault) {
        EXPECT_OK(added);  // the log showed it at once
        EXPECT_EQ(a_->epoch(topic), start + 1);
      } else {
        ASSERT_FALSE(added.ok());
        EXPECT_TRUE(group_changes::has(added.error(), "; it may still take effect."))
            << added.error();
        EXPECT_EQ(a_->epoch(topic), start);
        EXPECT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
      }
      if (takes == Takes::kAfter) {
        auto posts = sent("/commits");
        ASSERT_FALSE(posts.empty());
        const Json body = Json::parse(posts.front().body);
        ASSERT_OK(api_request_json(ctx(), "POST", commits, &body));
      }
      if (takes == Takes::kNever) b_adds();

      // One of the later points settles it.
      switch (cell % 3) {
        case 0:
          // One that another change beat is no good outcome.
          EXPECT_EQ(parse(owner_mls_catchup(**a_, topic))["ok"].get<bool>(),
                    takes != Takes::kNever);
          break;
        case 1:
          settle_staged_group_changes(**a_);
          if (takes == Takes::kNever) {
            EXPECT_OK(owner_mls_catchup(**a_, topic));
          }
          break;
        case 2: {
          auto [next_id, next_dir] = device("next");
          auto next = owner_mls_add(**a_, topic, next_id, account_);
          if (takes == Takes::kNever) {
            ASSERT_FALSE(next.ok());
            EXPECT_TRUE(group_changes::has(next.error(),
                                           "Another change to this topic's group "
                                           "came first"))
                << next.error();
            EXPECT_OK(owner_mls_catchup(**a_, topic));
          } else {
            EXPECT_OK(next);
          }
          break;
        }
      }

      // No fork: the next add works, and the other member reads this computer.
      auto [last_id, last_dir] = device("last");
      ASSERT_OK(owner_mls_add(**a_, topic, last_id, account_));
      EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
      EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
      expect_b_reads_from_a(topic, "cell " + std::to_string(cell));
    }
}

namespace group_changes {

constexpr char kTookEffect[] =
    "The earlier change to this topic's group was sent again and took effect. ";

// A change whose post's answer did not decide it, left staged while the service's log shows
// neither it nor another commit at its epoch; what happens before and during the user's
// catch-up; and what that catch-up answers.
struct Undecided {
  const char* name;
  devservice::ReplyFault post;   // the change's post (not taken unless take_request)
  bool killed = false;           // the app is killed after the note, while its post is held
  bool settle_read_cut = false;  // the change's log read after its post is cut
  enum class Read {
    kReal,
    kBefore,   // served before the service took anything of this change
    kNotALog,  // an object without a commits array
  } catch_up_read = Read::kReal;
  enum class Meanwhile {
    kNothing,
    kServiceTakesIt,
    kAnotherCommits
  } meanwhile = Meanwhile::kNothing;             // after the catch-up's log read, before its post
  std::optional<devservice::ReplyFault> resend;  // the answer to the catch-up's post
  const char* note = kTookEffect;                // how the catch-up's note begins
  bool ok = true;                                // its flag
  bool second_catch_up = false;  // the first leaves the change staged; a second one settles it
  size_t sent_again = 1;         // posts of the commit by the catch-ups
  bool ours_in_log = true;       // else another commit took its epoch
};

std::vector<Undecided> undecided_posts() {
  using Read = Undecided::Read;
  using Meanwhile = Undecided::Meanwhile;
  devservice::ReplyFault internal;
  internal.status = 500;
  internal.body = R"({"error":"internal"})";
  const devservice::ReplyFault gateway = gateway_time_out("");
  devservice::ReplyFault reset_taken;
  reset_taken.close_without_reply = true;
  reset_taken.take_request = true;
  devservice::ReplyFault held = internal;  // answered long after the app is gone
  held.delay_ms = 30000;
  const char* still =
      "The earlier change to this topic's group was sent again, but the service's answer did "
      "not settle it (504): it may still take effect, so this computer keeps it, and other "
      "changes to the group wait for it. Catch up again later. ";
  return {
      {.name = "500 not taken", .post = internal},
      {.name = "504 taken later",
       .post = gateway,
       .catch_up_read = Read::kBefore,
       .meanwhile = Meanwhile::kServiceTakesIt},
      {.name = "reset taken, the log reads lag",
       .post = reset_taken,
       .settle_read_cut = true,
       .catch_up_read = Read::kBefore},
      {.name = "killed after the note, never taken", .post = held, .killed = true},
      {.name = "500 not taken, the catch-up's post loses its answer too",
       .post = internal,
       .resend = gateway,
       .note = still,
       .ok = false,
       .second_catch_up = true,
       .sent_again = 2},
      {.name = "500 not taken, the catch-up's log read is not a log",
       .post = internal,
       .catch_up_read = Read::kNotALog,
       .note = "The earlier change to this topic's group was not sent again (could not load the "
               "commits): it may still take effect, so this computer keeps it, and other "
               "changes to the group wait for it. Catch up again later. ",
       .ok = false,
       .second_catch_up = true},
      {.name = "500 not taken, another member's commit came first",
       .post = internal,
       .catch_up_read = Read::kBefore,
       .meanwhile = Meanwhile::kAnotherCommits,
       .note = "The earlier change to this topic's group was sent again, but another change came "
               "first (epoch_conflict), so this computer dropped it. Add ",
       .ok = false,
       .ours_in_log = false},
  };
}

}  // namespace group_changes

TEST_F(Membership, ACatchUpSendsAnUndecidedChangeAgainAndTheServiceDecidesIt) {
  // A change whose post's answer did not decide it, and whose log shows neither it nor another
  // commit at its epoch, blocked every later change of the group for good when the service had
  // not taken it. The user's catch-up sends the very same request again; the service's answer
  // (or, on a refusal, its log) decides it. Afterwards this computer is at the service's epoch,
  // nothing is staged, the service holds the commit at most once, and the group goes on.
  using group_changes::Undecided;
  using Meanwhile = Undecided::Meanwhile;
  const std::string topic = create_encrypted()["topic_id"];
  join_b(topic);
  const std::string commits = "/v1/topics/" + topic + "/commits";
  int cell = 0;
  auto device = [&](const char* role) { return asking_device(topic, role + std::to_string(cell)); };
  auto fault_at = [&](devservice::ReplyFault f) {
    f.path_prefix = commits;
    service_->inject_reply_fault(f);
  };
  auto posts = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : sent(commits))
      if (r.method == "POST") bodies.push_back(r.body);
    return bodies;
  };

  for (const Undecided& row : group_changes::undecided_posts()) {
    ++cell;
    SCOPED_TRACE(row.name);
    const uint64_t start = a_->epoch(topic).value_or(0);
    auto [added_id, added_dir] = device("added");
    // The log as a read served before the service took anything of this cell gives it.
    const std::string read_before = service_json("GET", commits + "?since=0").dump();
    fault_at(row.post);
    if (row.settle_read_cut) {
      devservice::ReplyFault cut;
      cut.close_mid_reply = true;
      fault_at(cut);
    }
    service_->clear_requests();
    if (row.killed) {
      // The change runs in a child that is killed once its post reached the service, which
      // holds it unanswered and never takes it. What is left is what a kill between the note
      // and the post leaves: a commit noted as sent that the service does not hold.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        net::HttpClientOptions client_options;
        client_options.extra_ca_file = service_->ca_cert_path();
        auto client = net::HttpClient::create(client_options);
        if (!client.ok()) ::_exit(2);
        a_->state->http_client = *client;
        (void)owner_mls_add(**a_, topic, added_id, account_);
        ::_exit(3);
      }
      const bool held = service_->wait_for_requests(
          [&](const LoggedRequest& r) { return r.method == "POST" && r.path == commits; }, 1,
          std::chrono::seconds(30));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(held);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      auto added = owner_mls_add(**a_, topic, added_id, account_);
      ASSERT_FALSE(added.ok());
      EXPECT_TRUE(group_changes::has(added.error(), "; it may still take effect."))
          << added.error();
    }
    service_->clear_faults();
    EXPECT_EQ(a_->epoch(topic), start);
    ASSERT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
    const std::vector<std::string> first = posts();
    ASSERT_EQ(first.size(), 1u);
    const Json body = Json::parse(first.front());

    // What the service does after the catch-up's log read and before its post.
    if (row.meanwhile == Meanwhile::kServiceTakesIt) {
      ASSERT_OK(api_request_json(ctx(), "POST", commits, &body));
    }
    if (row.meanwhile == Meanwhile::kAnotherCommits) {
      EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
      auto [other_id, other_dir] = device("other");
      ASSERT_OK(owner_mls_add(**b_, topic, other_id, account_));
    }
    devservice::ReplyFault log_read;  // no status: the real reply
    if (row.catch_up_read != Undecided::Read::kReal) {
      log_read.status = 200;
      log_read.body = row.catch_up_read == Undecided::Read::kBefore ? read_before : "{}";
    }
    fault_at(log_read);  // the catch-up's log read, which comes before its post
    if (row.resend) fault_at(*row.resend);
    service_->clear_requests();
    Json note = parse(owner_mls_catchup(**a_, topic));
    service_->clear_faults();
    EXPECT_TRUE(note["text"].get<std::string>().starts_with(row.note)) << note.dump();
    EXPECT_EQ(note["ok"], row.ok) << note.dump();
    if (row.second_catch_up) {
      ASSERT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
      note = parse(owner_mls_catchup(**a_, topic));
      EXPECT_TRUE(note["text"].get<std::string>().starts_with(
          "The earlier change to this topic's group was sent again and took effect."))
          << note.dump();
    }
    // Sent again byte for byte, and only by the catch-ups.
    const std::vector<std::string> again = posts();
    EXPECT_EQ(again.size(), row.sent_again);
    for (const std::string& b : again) EXPECT_EQ(b, first.front());

    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
    EXPECT_EQ(a_->epoch(topic), start + 1);
    EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
    size_t held = 0;
    const Json log = service_json("GET", commits + "?since=0");
    for (const Json& entry : log["commits"])
      held += entry.value("commit", "") == body["commit"].get<std::string>() ? 1 : 0;
    EXPECT_EQ(held, row.ours_in_log ? 1u : 0u);
    // The stand-in service takes one commit per epoch: the same one again is refused.
    auto twice = api_request_json(ctx(), "POST", commits, &body);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(api_error_text(twice.error()), "epoch_conflict");

    // No fork: the next add works, and the other member reads this computer.
    auto [next_id, next_dir] = device("next");
    ASSERT_OK(owner_mls_add(**a_, topic, next_id, account_));
    EXPECT_EQ(a_->epoch(topic), start + 2);
    expect_b_reads_from_a(topic, row.name);
  }
}

TEST_F(Membership, OnlyTheUsersCatchUpSendsAnUndecidedChangeAgain) {
  // A new encrypted topic whose first change (the publisher's add) was not taken and lost its
  // answer: no other commit will ever come at that epoch. The next change points at the
  // catch-up; start-up settling sends nothing and keeps the change; a catch-up while another
  // account is signed in sends nothing either; the catch-up of the account's own next session
  // sends it.
  a_->state->lock()->account_id = account_;  // the service named the account
  EncryptedRoad road = desktop_encrypted_road();
  std::string topic;
  road.mint_group_publisher = [&](const ApiContext& c, const std::string& t,
                                  const std::string& dir) {
    topic = t;
    devservice::ReplyFault fault;
    fault.path_prefix = "/v1/topics/" + t + "/commits";
    fault.status = 500;
    fault.body = R"({"error":"internal"})";
    service_->inject_reply_fault(fault);
    return mint_group_publisher(c, t, dir);
  };
  Json created = parse(owner_create_topic(a_->state, "secret", "private", true, road));
  EXPECT_TRUE(group_changes::has(created.value("group_note", ""), "(internal); it may still"))
      << created.dump();
  const std::string commits = "/v1/topics/" + topic + "/commits";
  auto posts = [&] {
    size_t n = 0;
    for (const auto& r : sent(commits)) n += r.method == "POST" ? 1 : 0;
    return n;
  };
  test::ScratchDir d1("d1");
  const std::string newcomer = stranger_asks(topic, d1);

  service_->clear_requests();
  auto next = owner_mls_add(**a_, topic, newcomer, account_);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), kWaitsForAnEarlierChange);
  settle_staged_group_changes(**a_);
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
  EXPECT_EQ(a_->epoch(topic), 0u);
  // The sender noted beside the change names the session without revealing it.
  auto noted = e2e::noted_commit_request(a_->data_dir(), topic);
  ASSERT_OK(noted);
  ASSERT_TRUE(noted->has_value());
  EXPECT_NE((*noted)->sender.find(account_), std::string::npos);
  EXPECT_EQ((*noted)->sender.find(session_), std::string::npos);

  // Another account signed in (a session that still reads this topic's log, so that only the
  // account tells the two apart).
  a_->state->lock()->account_id = "acct_another";
  Json other = parse(owner_mls_catchup(**a_, topic));
  EXPECT_TRUE(group_changes::has(other.value("text", ""),
                                 "was not sent again (it was made while another account was "
                                 "signed in: sign in with that account): it may still take effect"))
      << other.dump();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});

  auto again = service_.create_session(account_);  // the same account, with a new session
  ASSERT_OK(again);
  {
    auto data = a_->state->lock();
    data->session = *again;
    data->account_id = account_;
  }
  Json note = parse(owner_mls_catchup(**a_, topic));
  // It added the publisher device, whose group key left with the mint.
  const std::string text = note["text"];
  EXPECT_TRUE(
      text.starts_with("The earlier change to this topic's group was sent again and took "
                       "effect, but it added a publish-key mint's publisher device"))
      << text;
  EXPECT_TRUE(
      text.ends_with(": revoke it, then mint a publish key again. Applied 1 commit, now "
                     "at epoch 1."))
      << text;
  EXPECT_EQ(note["ok"], false);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
  ASSERT_OK(owner_mls_add(**a_, topic, newcomer, account_));
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
}

TEST_F(Membership, AnUndecidedChangeThatIsDecidedLaterIsToldInTheNextAnswer) {
  // This computer's add or removal loses its post's answer (504) and is answered as a change that
  // may still take effect; then another member's commit takes that epoch (or the service takes
  // the change after all). Wherever the log decides it (a catch-up, start-up, a body open, the
  // next change), the next answer about the topic says what became of it and what to do, and a
  // catch-up that drops it is not a good note: it answered "Applied 1 commit" before.
  enum class At { kCatchUp, kStartUp, kBodyOpen, kNextChange };
  struct Row {
    const char* name;
    bool remove;
    At at;
    bool taken = false;  // the service took the change after its answer was lost
  };
  const Row rows[] = {
      {"add, catch-up", false, At::kCatchUp},
      {"add, start-up", false, At::kStartUp},
      {"add, body open", false, At::kBodyOpen},
      {"add, next change", false, At::kNextChange},
      {"remove, catch-up", true, At::kCatchUp},
      {"remove, start-up", true, At::kStartUp},
      {"remove, body open", true, At::kBodyOpen},
      {"remove, next change", true, At::kNextChange},
      {"add taken after all, start-up", false, At::kStartUp, true},
  };
  const std::string topic = create_encrypted()["topic_id"];
  join_b(topic);
  const std::string commits = "/v1/topics/" + topic + "/commits";
  int cell = 0;
  auto device = [&](const char* role) { return asking_device(topic, role + std::to_string(cell)); };
  auto lead = [&] { return parse(mls_group_status(**a_, topic))["lead"].get<std::string>(); };

  // The change's post answers 504 and the service does not take it; then the service takes it
  // after all, or the other member's commit takes its epoch.
  auto lose_answer_then_another_commits = [&](const std::string& target, bool remove,
                                              bool taken = false) {
    service_->inject_reply_fault(group_changes::gateway_time_out(commits));
    service_->clear_requests();
    auto change = remove ? owner_mls_remove(**a_, topic, target)
                         : owner_mls_add(**a_, topic, target, account_);
    ASSERT_FALSE(change.ok());
    EXPECT_TRUE(group_changes::has(change.error(), "; it may still take effect."))
        << change.error();
    ASSERT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
    if (taken) {
      const Json body = Json::parse(sent(commits).front().body);
      ASSERT_OK(api_request_json(ctx(), "POST", commits, &body));
      return;
    }
    EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
    auto [other, other_dir] = device("other");
    ASSERT_OK(owner_mls_add(**b_, topic, other, account_));
  };
  auto what_of = [](const std::string& target, bool remove) {
    return std::string("Your earlier change to this topic's group (") +
           (remove ? "removing " : "adding ") + target + ")";
  };
  auto told_of = [&](const std::string& target, bool remove, bool taken) {
    if (taken) return what_of(target, remove) + " took effect.";
    return what_of(target, remove) +
           " did not take effect: another change to the group came first, so this computer "
           "dropped it. " +
           (remove ? "Remove " + target + " again if it should leave the group."
                   : "Add " + target + " again if it should be in the group.");
  };

  for (const Row& row : rows) {
    ++cell;
    SCOPED_TRACE(row.name);
    auto [target, target_dir] = device("target");
    if (row.remove) {
      ASSERT_OK(owner_mls_add(**a_, topic, target, account_));
    }
    lose_answer_then_another_commits(target, row.remove, row.taken);
    const std::string what = what_of(target, row.remove);
    const std::string told = told_of(target, row.remove, row.taken);
    // Decided where no answer told the user: the status's lead says it and offers a catch-up
    // until the catch-up's note says it.
    auto told_by_status_then_catch_up = [&] {
      Json status = parse(mls_group_status(**a_, topic));
      EXPECT_TRUE(status["lead"].get<std::string>().starts_with(told + " ")) << status.dump();
      EXPECT_EQ(status["offer"], true);
      Json note = parse(owner_mls_catchup(**a_, topic));
      EXPECT_TRUE(note["text"].get<std::string>().starts_with(told + " ")) << note.dump();
      EXPECT_EQ(note["ok"], row.taken) << note.dump();
    };
    switch (row.at) {
      case At::kCatchUp: {
        Json note = parse(owner_mls_catchup(**a_, topic));
        EXPECT_TRUE(note["text"].get<std::string>().starts_with(told + " Applied 1 commit"))
            << note.dump();
        EXPECT_EQ(note["ok"], false) << note.dump();
        break;
      }
      case At::kStartUp:
        settle_staged_group_changes(**a_);
        told_by_status_then_catch_up();
        break;
      case At::kBodyOpen: {
        // The body open settles with the log it fetched, as here.
        auto log = e2e::fetch_topic_commits(ctx(), topic);
        ASSERT_OK(log);
        ASSERT_OK(e2e::settle_staged_commit(a_->data_dir(), topic, log.value()));
        told_by_status_then_catch_up();
        break;
      }
      case At::kNextChange: {
        // Made from the epoch before the other member's commit: it came second too.
        auto [next, next_dir] = device("next");
        auto answer = owner_mls_add(**a_, topic, next, account_);
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().starts_with(told + " Another change to this topic's group "
                                                      "came first"))
            << answer.error();
        EXPECT_TRUE(parse(owner_mls_catchup(**a_, topic))["ok"].get<bool>());
        break;
      }
    }
    // Told once: later answers no longer carry it.
    EXPECT_FALSE(group_changes::has(lead(), what)) << lead();
    Json again = parse(owner_mls_catchup(**a_, topic));
    EXPECT_FALSE(group_changes::has(again["text"].get<std::string>(), what)) << again.dump();
    EXPECT_TRUE(again["ok"].get<bool>()) << again.dump();
    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
    EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
  }

  // A next change that goes through (a body open of a later message brought this computer to
  // the other member's epoch) says what became of the earlier one beside its success.
  ++cell;
  auto [target, target_dir] = device("target");
  lose_answer_then_another_commits(target, false);
  auto log = e2e::fetch_topic_commits(ctx(), topic);
  ASSERT_OK(log);
  ASSERT_OK(e2e::settle_staged_commit(a_->data_dir(), topic, log.value()));
  (void)e2e::apply_log_commits(a_->data_dir(), topic, log.value());
  auto [next, next_dir] = device("next");
  auto answer = owner_mls_add(**a_, topic, next, account_);
  ASSERT_OK(answer);
  EXPECT_EQ(Json::parse(*answer), Json(told_of(target, false, false)));
  EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
}

TEST_F(Membership, AChangeThatLosesARaceSaysAnotherCameFirstAndWhatToDo) {
  // Computer B changes the group first; A's add, removal or publish-key mint, made from the
  // epoch before, is refused (409) or loses its answer while the log shows B's commit at its
  // epoch. Either way A answers that another change came first and what to do, sends its
  // commit once, keeps nothing staged, and after catching up the same change works.
  const std::string topic = create_encrypted()["topic_id"];
  join_b(topic);
  const std::string commits = "/v1/topics/" + topic + "/commits";
  int n = 0;
  // A device of the account in A's group (and out of the account's key-bearing devices again,
  // which the mint counts).
  auto member = [&] {
    test::ScratchDir dir("member-" + std::to_string(++n));
    const std::string id = stranger_asks(topic, dir);
    EXPECT_OK(owner_mls_add(**a_, topic, id, account_));
    EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + id));
    return id;
  };
  auto retire_publishers = [&] {
    auto devices = fetch_account_devices(ctx());
    ASSERT_OK(devices);
    for (const AccountDevice& d : devices.value()) {
      if (!d.revoked && d.label == "publish") {
        EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + d.device_id));
      }
    }
  };
  struct Change {
    const char* name;
    std::function<Result<std::string>()> run;
  };
  std::string victim, newcomer;
  std::unique_ptr<test::ScratchDir> newcomer_dir;
  const std::vector<Change> changes = {
      {"add", [&] { return owner_mls_add(**a_, topic, newcomer, account_); }},
      {"remove", [&] { return owner_mls_remove(**a_, topic, victim); }},
      {"mint", [&] { return owner_mint_publish_key(**a_, topic, desktop_encrypted_road()); }},
  };
  for (const auto& change : changes)
    for (const bool answer_lost : {false, true}) {
      SCOPED_TRACE(std::string(change.name) + (answer_lost ? ", answer lost" : ", refused"));
      victim = member();
      newcomer_dir = std::make_unique<test::ScratchDir>("newcomer-" + std::to_string(++n));
      newcomer = stranger_asks(topic, *newcomer_dir);
      retire_publishers();
      ASSERT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + newcomer));

      // B first.
      EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
      test::ScratchDir first("first-" + std::to_string(++n));
      const std::string other = stranger_asks(topic, first);
      ASSERT_OK(owner_mls_add(**b_, topic, other, account_));
      ASSERT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + other));
      const uint64_t behind = a_->epoch(topic).value_or(0);

      if (answer_lost) {
        devservice::ReplyFault reset;
        reset.path_prefix = commits;
        reset.close_without_reply = true;
        service_->inject_reply_fault(reset);
      }
      service_->clear_requests();
      auto lost = change.run();
      service_->clear_faults();
      ASSERT_FALSE(lost.ok());
      if (std::string(change.name) == "mint") {
        EXPECT_TRUE(lost.error().starts_with("Registered dev_")) << lost.error();
        EXPECT_TRUE(group_changes::has(lost.error(),
                                       " but another change to this topic's group came first, so "
                                       "the server did not take the group update"))
            << lost.error();
        EXPECT_TRUE(lost.error().ends_with(". Revoke that device, catch up, then try again."))
            << lost.error();
      } else {
        EXPECT_EQ(lost.error(),
                  answer_lost ? "Another change to this topic's group came first. Nothing was "
                                "changed: catch up, then try again."
                              : "Another change to this topic's group came first "
                                "(epoch_conflict). Nothing was changed: catch up, then try "
                                "again.");
      }
      size_t posts = 0;
      for (const auto& r : sent("/commits")) posts += r.method == "POST" ? 1 : 0;
      EXPECT_EQ(posts, 1u);  // nothing was sent again by itself
      EXPECT_EQ(a_->epoch(topic), behind);
      EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());

      // What to do works.
      EXPECT_TRUE(parse(owner_mls_catchup(**a_, topic))["ok"].get<bool>());
      retire_publishers();
      ASSERT_OK(change.run());
      EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
    }
}

TEST_F(Membership, TwoChangesAtOnceFromThisComputerAnswerTheRace) {
  // The second change starts while the first one's post waits for its answer: it stages
  // nothing, sends nothing, and says another change came first.
  const std::string topic = create_encrypted()["topic_id"];
  test::ScratchDir d1("d1"), d2("d2");
  const std::string first = stranger_asks(topic, d1), second = stranger_asks(topic, d2);
  devservice::ReplyFault slow;  // taken at once, answered after a while
  slow.path_prefix = "/v1/topics/" + topic + "/commits";
  slow.take_request = true;
  slow.delay_ms = 5000;
  service_->inject_reply_fault(slow);
  service_->clear_requests();
  std::thread adding([&] { EXPECT_OK(owner_mls_add(**a_, topic, first, account_)); });
  ASSERT_TRUE(service_->wait_for_requests(
      [&](const LoggedRequest& r) { return r.method == "POST" && r.path == slow.path_prefix; }, 1,
      std::chrono::seconds(10)));
  auto raced = owner_mls_add(**a_, topic, second, account_);
  adding.join();
  ASSERT_FALSE(raced.ok());
  EXPECT_EQ(raced.error(),
            "Another change to this topic's group came first (it is still being sent from this "
            "computer). Nothing was changed: catch up, then try again.");
  size_t posts = 0;
  for (const auto& r : sent("/commits")) posts += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(a_->epoch(topic), 2u);
  ASSERT_OK(owner_mls_add(**a_, topic, second, account_));
  EXPECT_EQ(a_->epoch(topic), 3u);
}

TEST_F(Membership, EveryGroupChangeKeepsACommitWhoseAnswerIsLost) {
  // Each change of the group loses its post's answer (a gateway's 504) and the service does not
  // take it: the change says it may still take effect and stays staged, until the log shows
  // another commit at its epoch (then it is dropped) or the commit itself (then it is merged).
  const std::string topic = create_encrypted()["topic_id"];
  join_b(topic);
  const std::string commits = "/v1/topics/" + topic + "/commits";
  int n = 0;
  auto retire = [&](const std::string& id) {
    EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + id));
  };
  auto member = [&] {
    test::ScratchDir dir("member-" + std::to_string(++n));
    const std::string id = stranger_asks(topic, dir);
    EXPECT_OK(owner_mls_add(**a_, topic, id, account_));
    retire(id);
    return id;
  };
  auto lose_next_answer = [&](const std::string& path) {
    service_->inject_reply_fault(group_changes::gateway_time_out(path));
  };
  std::unique_ptr<test::ScratchDir> newcomer_dir;
  std::string newcomer, victim, publisher;
  struct Change {
    const char* name;
    std::function<std::string()> run;  // the text that tells what became of it
  };
  const std::vector<Change> changes = {
      {"add",
       [&] {
         auto r = owner_mls_add(**a_, topic, newcomer, account_);
         return r.ok() ? std::string("null") : r.error();
       }},
      {"remove",
       [&] {
         auto r = owner_mls_remove(**a_, topic, victim);
         return r.ok() ? std::string("null") : r.error();
       }},
      {"mint",
       [&] {
         auto r = owner_mint_publish_key(**a_, topic, desktop_encrypted_road());
         return r.ok() ? *r : r.error();
       }},
      {"revoke", [&] { return text(owner_mls_revoke_device(**a_, victim)); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    newcomer_dir = std::make_unique<test::ScratchDir>("newcomer-" + std::to_string(++n));
    newcomer = stranger_asks(topic, *newcomer_dir);
    retire(newcomer);
    victim = member();
    auto devices = fetch_account_devices(ctx());
    ASSERT_OK(devices);
    for (const AccountDevice& d : devices.value())
      if (!d.revoked && d.label == "publish") retire(d.device_id);
    const uint64_t at = a_->epoch(topic).value_or(0);

    lose_next_answer(commits);
    const std::string answer = change.run();
    EXPECT_TRUE(group_changes::has(answer, "(504); it may still take effect")) << answer;
    EXPECT_EQ(a_->epoch(topic), at);
    EXPECT_EQ(e2e::topics_with_staged_commits(a_->data_dir()), std::vector<std::string>{topic});
    // Still undecided: the next change waits for it, and sends nothing.
    service_->clear_requests();
    auto waiting = owner_mls_add(**a_, topic, newcomer, account_);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error(), kWaitsForAnEarlierChange);
    for (const auto& r : sent("/commits")) EXPECT_NE(r.method, "POST");

    // B's commit takes that epoch: A drops its own and follows B's.
    EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic))["ok"].get<bool>());
    test::ScratchDir first("first-" + std::to_string(++n));
    const std::string other = stranger_asks(topic, first);
    ASSERT_OK(owner_mls_add(**b_, topic, other, account_));
    retire(other);
    Json note = parse(owner_mls_catchup(**a_, topic));
    EXPECT_TRUE(group_changes::has(note["text"].get<std::string>(),
                                   ") did not take effect: another change to the "
                                   "group came first, so this computer dropped it."))
        << note.dump();
    EXPECT_EQ(note["ok"], false);
    EXPECT_EQ(a_->epoch(topic), at + 1);
    EXPECT_EQ(a_->epoch(topic), server_epoch(**a_, topic));
    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
  }

  // A new encrypted topic whose publisher add loses its answer, later taken by the service.
  EncryptedRoad road = desktop_encrypted_road();
  std::string made;
  road.mint_group_publisher = [&](const ApiContext& c, const std::string& t,
                                  const std::string& dir) {
    made = t;
    lose_next_answer("/v1/topics/" + t + "/commits");
    return mint_group_publisher(c, t, dir);
  };
  auto devices = fetch_account_devices(ctx());
  ASSERT_OK(devices);
  for (const AccountDevice& d : devices.value())
    if (!d.revoked && d.label == "publish") retire(d.device_id);
  service_->clear_requests();
  Json created = parse(owner_create_topic(a_->state, "second", "private", true, road));
  EXPECT_FALSE(created.contains("group_key"));
  EXPECT_TRUE(group_changes::has(created.value("group_note", ""),
                                 "did not confirm the group update (504); it may still take "
                                 "effect"))
      << created.dump();
  EXPECT_EQ(a_->epoch(made), 0u);
  auto posts = sent("/commits");
  ASSERT_EQ(posts.size(), 2u);  // the post and the log read
  const Json body = Json::parse(posts.front().body);
  ASSERT_OK(api_request_json(ctx(), "POST", "/v1/topics/" + made + "/commits", &body));
  // The publisher device is in the group, but its group key left with the mint.
  Json note = parse(owner_mls_catchup(**a_, made));
  EXPECT_TRUE(group_changes::has(note["text"],
                                 "was added to the group after all, but the mint "
                                 "did not keep its group key"))
      << note.dump();
  EXPECT_EQ(note["ok"], false);
  EXPECT_EQ(a_->epoch(made), 1u);
  EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
}

TEST_F(Membership, ACommitTheServiceTookIsMergedEvenWhenItsReplyIsLost) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  test::ScratchDir d1("d1");
  const std::string stranger = stranger_asks(topic, d1);
  devservice::ReplyFault fault;  // the service takes the commit; its reply is cut halfway
  fault.path_prefix = "/v1/topics/" + topic + "/commits";
  fault.close_mid_reply = true;
  service_->inject_reply_fault(fault);
  ASSERT_OK(owner_mls_add(**a_, topic, stranger, account_));
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_EQ(service_json("GET", "/v1/topics/" + topic + "/commits?since=0")["commits"].size(), 2u);
}

TEST_F(Membership, ACatchUpWhileACommitIsPostedLeavesItToThePost) {
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  test::ScratchDir d1("d1");
  const std::string stranger = stranger_asks(topic, d1);
  devservice::ReplyFault slow;  // the service takes the commit, but only after a while
  slow.path_prefix = "/v1/topics/" + topic + "/commits";
  slow.delay_ms = 2000;
  service_->inject_reply_fault(slow);
  service_->clear_requests();
  std::thread adding([&] { EXPECT_OK(owner_mls_add(**a_, topic, stranger, account_)); });
  ASSERT_TRUE(service_->wait_for_requests(
      [&](const LoggedRequest& r) { return r.method == "POST" && r.path == slow.path_prefix; }, 1,
      std::chrono::seconds(10)));
  // The log does not hold the commit yet; the catch-up must not drop it.
  EXPECT_OK(owner_mls_catchup(**a_, topic));
  adding.join();
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
}

TEST_F(Membership, ACatchUpLeavesACommitToItsPostAfterAnotherChangeOnThisComputerGaveUp) {
  // Another change of the group started first on this computer and gave up (it lost the race
  // to stage) while this change's post waits for its answer. A catch-up then must still leave
  // the commit to its post, which merges it and answers success.
  Json created = create_encrypted();
  const std::string topic = created["topic_id"];
  test::ScratchDir d1("d1");
  const std::string stranger = stranger_asks(topic, d1);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1: the other change began; 2: it gave up; 3: its thread is done
  auto advance = [&](int to) {
    std::lock_guard lock(mu);
    step = to;
    cv.notify_all();
  };
  auto wait = [&](int at) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return step >= at; });
  };
  std::thread other([&] {
    {
      e2e::PostingCommit began(topic);
      advance(1);
      wait(2);
    }
    advance(3);
  });
  ASSERT_TRUE(wait(1));
  devservice::ReplyFault slow;  // taken at once, answered after a while
  slow.path_prefix = "/v1/topics/" + topic + "/commits";
  slow.take_request = true;
  slow.delay_ms = 5000;
  service_->inject_reply_fault(slow);
  service_->clear_requests();
  Result<std::string> added = err("not run");
  std::thread adding([&] { added = owner_mls_add(**a_, topic, stranger, account_); });
  const bool posted = service_->wait_for_requests(
      [&](const LoggedRequest& r) { return r.method == "POST" && r.path == slow.path_prefix; }, 1,
      std::chrono::seconds(10));
  advance(2);
  EXPECT_TRUE(wait(3));
  other.join();
  EXPECT_TRUE(posted);
  EXPECT_OK(owner_mls_catchup(**a_, topic));
  adding.join();
  EXPECT_OK(added);
  EXPECT_EQ(a_->epoch(topic), 2u);
  EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
}

TEST_F(Membership, AStopBetweenTheServiceTakingACommitAndItsMergeIsRepaired) {
  // Stopped after the post, before the merge: the commit stays staged. The next start or
  // catch-up merges it when the log holds it and drops it when it does not.
  int n = 0;
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "start" : "catch-up");
    Json created = create_encrypted();
    const std::string topic = created["topic_id"];
    auto run = [&] {
      if (at_start)
        settle_staged_group_changes(**a_);
      else
        EXPECT_OK(owner_mls_catchup(**a_, topic));
    };
    test::ScratchDir d1("s1-" + std::to_string(++n)), d2("s2-" + std::to_string(n));
    auto stage_add = [&](test::ScratchDir& d) {
      const std::string id = stranger_asks(topic, d);
      auto pending = list_pending_packages(ctx(), topic);
      EXPECT_OK(pending);
      std::string package;
      for (const auto& p : pending.value())
        if (p.device_id == id) package = p.package;
      auto mine = crypto::open_device(e2e::desktop_device_dir(a_->data_dir()));
      EXPECT_OK(mine);
      auto bytes = crypto::base64_decode(package);
      EXPECT_OK(bytes);
      auto staged = crypto::stage_add_member(*mine, topic, *bytes);
      EXPECT_OK(staged);
      AddCommit add;
      add.epoch = staged->epoch;
      add.commit = crypto::base64_encode(staged->commit);
      add.welcome = crypto::base64_encode(staged->welcome);
      add.group_info = crypto::base64_encode(staged->group_info);
      add.ratchet_tree = crypto::base64_encode(staged->ratchet_tree);
      add.account_id = account_;
      add.device_id = id;
      return add;
    };

    AddCommit taken = stage_add(d1);
    ASSERT_OK(post_group_commit(ctx(), topic, taken));
    EXPECT_EQ(a_->epoch(topic), 1u);  // the stop: posted, not merged
    run();
    EXPECT_EQ(a_->epoch(topic), 2u);
    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());

    (void)stage_add(d2);  // never posted
    run();
    EXPECT_EQ(a_->epoch(topic), 2u);
    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());

    // The group goes on from there.
    test::ScratchDir d3("s3-" + std::to_string(n));
    ASSERT_OK(owner_mls_add(**a_, topic, stranger_asks(topic, d3), account_));
    EXPECT_EQ(a_->epoch(topic), 3u);
  }
}

TEST_F(Membership, AReplacedDeviceIsToldUntilItIsRegisteredAgain) {
  // Two encrypted topics this computer is not in (its first device is gone).
  const std::string topic = create_encrypted()["topic_id"];
  const std::string elsewhere = topic_with_group();
  fs::remove_all(fs::path(a_->data_dir()) / "mls");
  const std::string old_id = parse(owner_mls_register(**a_)).get<std::string>();
  const fs::path mls = fs::path(a_->data_dir()) / "mls";
  ASSERT_OK(write_whole_file((mls / "device.json").string(), "{not json"));

  // The next use of the device replaces it; from then on the status says so, in every topic.
  (void)owner_mls_catchup(**a_, topic);
  EXPECT_TRUE(fs::exists(mls / "server.json.old-device"));
  for (const std::string& t : {topic, elsewhere}) {
    Json status = parse(mls_group_status(**a_, t));
    EXPECT_EQ(status["device_replaced"], true);
    EXPECT_EQ(status["offer"], true);
    const std::string lead = status["lead"];
    EXPECT_TRUE(
        lead.starts_with("This computer's encryption device was replaced because its "
                         "file was damaged (kept aside as device.json.damaged-"))
        << lead;
    EXPECT_TRUE(lead.ends_with("ask from this computer to join this topic again.")) << lead;
  }

  // Asking registers the new device; the note goes.
  const std::string new_id = parse(owner_mls_ask(**a_, elsewhere)).get<std::string>();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(parse(mls_group_status(**a_, elsewhere))["device_replaced"], false);
}

// Two accounts on one computer: computer A's state signed in as the owner's account or as
// another one (with the same session, which still reads the owner's topic, so that only the
// account tells the two apart), or signed out.
class GroupChangeAcrossAccounts : public Membership {
 protected:
  static constexpr char kOther[] = "acct_another";

  void sign_in_as(const std::string& account) {
    auto data = a_->state->lock();
    data->session = account.empty() ? "" : session_;
    data->account_id = account;
  }

  void SetUp() override {
    Membership::SetUp();
    if (HasFatalFailure()) return;
    topic_ = create_encrypted()["topic_id"];
    join_b(topic_);
    commits_ = "/v1/topics/" + topic_ + "/commits";
  }

  // A device of the account in the group; `retired` takes it out of the account's key-bearing
  // devices again (the mint counts them).
  std::string member(bool retired = true) {
    auto [id, dir] = device("member");
    EXPECT_OK(owner_mls_add(**a_, topic_, id, account_));
    if (!retired) return id;
    EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + id));
    return id;
  }
  // A library-made device asking to join, already out of the account's key-bearing devices.
  std::pair<std::string, std::shared_ptr<test::ScratchDir>> device(const std::string& role) {
    return asking_device(topic_, role + "-" + std::to_string(++n_));
  }
  void retire_publishers() {
    auto devices = fetch_account_devices(ctx());
    ASSERT_OK(devices);
    for (const AccountDevice& d : devices.value())
      if (!d.revoked && d.label == "publish") {
        EXPECT_OK(api_request_json(ctx(), "DELETE", "/v1/me/devices/" + d.device_id));
      }
  }
  void lose_next_answer() {
    service_->inject_reply_fault(group_changes::gateway_time_out(commits_));
  }
  // Computer B's commit takes the epoch of A's staged change.
  void b_commits() {
    EXPECT_TRUE(parse(owner_mls_catchup(**b_, topic_))["ok"].get<bool>());
    auto [other, dir] = device("other");
    ASSERT_OK(owner_mls_add(**b_, topic_, other, account_));
  }
  // A body open on A: the log decides the staged change and brings A to the service's epoch,
  // and no answer tells what became of the change.
  void body_open() {
    auto log = e2e::fetch_topic_commits(ctx(), topic_);
    ASSERT_OK(log);
    ASSERT_OK(e2e::settle_staged_commit(a_->data_dir(), topic_, log.value()));
    (void)e2e::apply_log_commits(a_->data_dir(), topic_, log.value());
  }
  // An add of `target` by the signed-in account that loses its answer; B's commit then takes
  // its epoch.
  void add_then_another_commits(const std::string& target) {
    lose_next_answer();
    auto add = owner_mls_add(**a_, topic_, target, account_);
    ASSERT_FALSE(add.ok());
    EXPECT_TRUE(group_changes::has(add.error(), "; it may still take effect.")) << add.error();
    b_commits();
  }
  static std::string dropped_add(const std::string& target) {
    return "Your earlier change to this topic's group (adding " + target +
           ") did not take effect: another change to the group came first, so this computer "
           "dropped it. Add " +
           target + " again if it should be in the group.";
  }
  std::string lead() { return parse(mls_group_status(**a_, topic_))["lead"].get<std::string>(); }
  void expect_settled() {
    EXPECT_TRUE(e2e::topics_with_staged_commits(a_->data_dir()).empty());
    EXPECT_EQ(a_->epoch(topic_), server_epoch(**a_, topic_));
  }

  std::string topic_, commits_;
  int n_ = 0;
};

TEST_F(GroupChangeAcrossAccounts, ADecidedChangeIsToldToItsOwnAccountOnly) {
  // The owner's add loses its answer (504) and B's commit takes its epoch; another account is
  // then signed in on this computer, or nobody. Another account's status, catch-up and next
  // change were told "Your earlier change … Add … again", its catch-up cleared the record, and
  // the owner never learnt it; signed out, the status told it too. Now the record names its
  // account: only that account is told, once.
  enum class Seen { kStatus, kCatchUp, kNextChange, kSignedOut };
  const struct {
    const char* name;
    Seen seen;
  } rows[] = {
      {"another account's status after start-up", Seen::kStatus},
      {"another account's catch-up", Seen::kCatchUp},
      {"another account's next change", Seen::kNextChange},
      {"the status signed out", Seen::kSignedOut},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sign_in_as(account_);
    auto [target, target_dir] = device("target");
    add_then_another_commits(target);
    const std::string told = dropped_add(target);
    sign_in_as(kOther);
    switch (row.seen) {
      case Seen::kStatus:
        settle_staged_group_changes(**a_);
        EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
        break;
      case Seen::kCatchUp: {
        Json note = parse(owner_mls_catchup(**a_, topic_));
        EXPECT_FALSE(group_changes::has(note["text"], target)) << note.dump();
        EXPECT_TRUE(note["ok"].get<bool>()) << note.dump();
        break;
      }
      case Seen::kNextChange: {
        auto [next, next_dir] = device("next");
        auto answer = owner_mls_add(**a_, topic_, next, account_);
        ASSERT_FALSE(answer.ok());  // made from the epoch before B's commit
        EXPECT_TRUE(answer.error().starts_with("Another change to this topic's group came first"))
            << answer.error();
        break;
      }
      case Seen::kSignedOut:
        settle_staged_group_changes(**a_);
        sign_in_as("");
        EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
        EXPECT_FALSE(parse(mls_group_status(**a_, topic_))["offer"].get<bool>());
        break;
    }
    // The owner, signed in again, is told once: by the status until the catch-up says it.
    sign_in_as(account_);
    EXPECT_TRUE(lead().starts_with(told + " ")) << lead();
    Json note = parse(owner_mls_catchup(**a_, topic_));
    EXPECT_TRUE(note["text"].get<std::string>().starts_with(told + " ")) << note.dump();
    EXPECT_EQ(note["ok"], false);
    EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
    expect_settled();
  }

  // A record written before records kept their account cannot say whose it was: it is told to
  // the account signed in next (never signed out), without calling it that account's own.
  {
    auto mine = crypto::open_device(e2e::desktop_device_dir(a_->data_dir()));
    ASSERT_OK(mine);
    auto id = crypto::check_group_id(topic_);
    ASSERT_OK(id);
    const std::string old =
        R"(dropped
{"adds":[{"account_id":"acct_x","device_id":"dev_old"}],"kind":"add"})";
    ASSERT_OK(mine->store().write_group_data(*id, "decided_change", bytes_of(old)));
  }
  const std::string old_told =
      "An earlier change from this computer to this topic's group (adding dev_old) did not take "
      "effect: another change to the group came first, so this computer dropped it. Add dev_old "
      "again if it should be in the group.";
  sign_in_as("");
  EXPECT_FALSE(group_changes::has(lead(), "dev_old")) << lead();
  sign_in_as(kOther);
  EXPECT_TRUE(lead().starts_with(old_told + " ")) << lead();
  EXPECT_TRUE(parse(owner_mls_catchup(**a_, topic_))["text"].get<std::string>().starts_with(
      old_told + " "));
  sign_in_as(account_);
  EXPECT_FALSE(group_changes::has(lead(), "dev_old")) << lead();
}

TEST_F(GroupChangeAcrossAccounts, EveryChangeTellsAWaitingDecisionAndNoneReplacesIt) {
  // The owner's add was decided at a body open and waits to be told. A publish-key mint or a
  // revocation neither told nor cleared it, and when their own change lost its answer and was
  // decided later, its record replaced the untold one. Now they lead with it and clear it, as
  // an add or a removal does; made by another account they leave it, and their own decision is
  // kept beside it, each told to its own account.
  enum class Change { kMint, kRevoke };
  const struct {
    const char* name;
    Change change;
    bool other;  // made by another account, its own change decided later
  } rows[] = {
      {"mint", Change::kMint, false},
      {"revoke", Change::kRevoke, false},
      {"mint by another account", Change::kMint, true},
      {"revoke by another account", Change::kRevoke, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sign_in_as(account_);
    const std::string victim = member(/*retired=*/false);  // an add, which tells what waits
    retire_publishers();
    auto [target, target_dir] = device("target");
    add_then_another_commits(target);
    body_open();
    const std::string told = dropped_add(target);
    ASSERT_TRUE(lead().starts_with(told + " ")) << lead();

    if (row.other) {
      sign_in_as(kOther);
      lose_next_answer();
    }
    std::string answer;
    if (row.change == Change::kMint) {
      auto minted = owner_mint_publish_key(**a_, topic_, desktop_encrypted_road());
      answer = minted.ok() ? Json::parse(*minted)["note"].get<std::string>() : minted.error();
    } else {
      answer = parse(owner_mls_revoke_device(**a_, victim)).get<std::string>();
    }

    if (!row.other) {
      // The revocation speaks of several topics: it names the group's.
      const std::string lead_text =
          row.change == Change::kMint
              ? told
              : "Your earlier change to the group of topic " + topic_ + " (adding " + target +
                    ") did not take effect: another change to the group came first, so this "
                    "computer dropped it. Add " +
                    target + " again if it should be in the group.";
      EXPECT_TRUE(answer.starts_with(lead_text + " ")) << answer;
      EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
      expect_settled();
      continue;
    }
    EXPECT_FALSE(group_changes::has(answer, target)) << answer;
    EXPECT_TRUE(group_changes::has(answer, "(504)")) << answer;
    b_commits();
    body_open();
    // Each account is told its own decision, and only its own.
    const std::string theirs = row.change == Change::kMint
                                   ? "Your earlier publish-key mint for this topic"
                                   : "Your earlier change to this topic's group (removing " +
                                         victim + ") did not take effect";
    EXPECT_TRUE(lead().starts_with(theirs)) << lead();
    EXPECT_FALSE(group_changes::has(lead(), target)) << lead();
    EXPECT_TRUE(
        parse(owner_mls_catchup(**a_, topic_))["text"].get<std::string>().starts_with(theirs));
    sign_in_as(account_);
    EXPECT_TRUE(lead().starts_with(told + " ")) << lead();
    EXPECT_TRUE(
        parse(owner_mls_catchup(**a_, topic_))["text"].get<std::string>().starts_with(told + " "));
    EXPECT_FALSE(group_changes::has(lead(), "Your earlier")) << lead();
    expect_settled();
  }
}

TEST_F(GroupChangeAcrossAccounts, ADecidedMintSaysToRevokeItsDeviceAndMintAgain) {
  // A mint's add of its publisher device is left undecided; whatever decides it later, the
  // publisher's keys left with the mint and there is no key to publish with. Its answer said
  // "Revoke that device", but once decided the status and catch-up said "Add dev_… again if it
  // should be in the group" (which puts a leaf nobody holds in the group) or "took effect".
  enum class Then { kAnotherCommits, kServiceTakesIt, kCatchUpSendsItAgain };
  const struct {
    const char* name;
    Then then;
  } rows[] = {
      {"another commit came first", Then::kAnotherCommits},
      {"the service took it after all", Then::kServiceTakesIt},
      {"the catch-up sent it again and it was taken", Then::kCatchUpSendsItAgain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    retire_publishers();
    devservice::ReplyFault fault = group_changes::gateway_time_out(commits_);
    if (row.then == Then::kCatchUpSendsItAgain) {
      fault.status = 500;
      fault.body = R"({"error":"internal"})";
    }
    service_->inject_reply_fault(fault);
    service_->clear_requests();
    auto minted = owner_mint_publish_key(**a_, topic_, desktop_encrypted_road());
    ASSERT_FALSE(minted.ok());
    ASSERT_TRUE(minted.error().starts_with("Registered dev_")) << minted.error();
    EXPECT_TRUE(minted.error().ends_with(" Revoke that device.")) << minted.error();
    const std::string publisher = minted.error().substr(11, minted.error().find(' ', 11) - 11);
    const std::string advice =
        "Nothing can publish with " + publisher + ": revoke it, then mint a publish key again.";

    std::string told;
    switch (row.then) {
      case Then::kAnotherCommits:
        b_commits();
        told = "Your earlier publish-key mint for this topic (publisher device " + publisher +
               ") did not take effect: another change to the group came first, so this "
               "computer dropped it. " +
               advice;
        break;
      case Then::kServiceTakesIt: {
        const Json body = Json::parse(sent(commits_).front().body);
        ASSERT_OK(api_request_json(ctx(), "POST", commits_, &body));
        told = "Your earlier publish-key mint for this topic (publisher device " + publisher +
               ") was added to the group after all, but the mint did not keep its group key. " +
               advice;
        break;
      }
      case Then::kCatchUpSendsItAgain:
        told =
            "The earlier change to this topic's group was sent again and took effect, but it "
            "added a publish-key mint's publisher device whose group key the mint did not "
            "keep. " +
            advice;
        break;
    }
    if (row.then != Then::kCatchUpSendsItAgain) {
      settle_staged_group_changes(**a_);
      EXPECT_TRUE(lead().starts_with(told + " ")) << lead();
    }
    Json note = parse(owner_mls_catchup(**a_, topic_));
    EXPECT_TRUE(note["text"].get<std::string>().starts_with(told + " ")) << note.dump();
    EXPECT_EQ(note["ok"], false);
    EXPECT_FALSE(group_changes::has(note["text"], "Add " + publisher)) << note.dump();
    expect_settled();
  }
}

// Runs `f` on a thread of its own without the capabilities with which root reads and writes any
// file (capabilities are per thread), so that a file of mode 0 refuses it as another user's
// file of mode 0600 refuses this one.
void without_file_override(const std::function<void()>& f) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      caps[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
    f();
  });
  t.join();
}

TEST_F(Membership, AStoreThisUserCannotOpenIsNamedInTheStatus) {
  // mls.sqlite belongs to another user (mode 0600): the status said "This computer is not in
  // this topic's group yet … Catch up collects this computer's key now" and offered Catch up and
  // Ask, both of which then refused. It names the store and why, and offers neither.
  const std::string topic = create_encrypted()["topic_id"];
  const fs::path store = fs::path(a_->data_dir()) / "mls" / "mls.sqlite";
  const std::string fault = "This computer's encryption store " + store.string() +
                            " cannot be written (unable to open database file (Permission "
                            "denied (os error 13))).";
  auto bytes = read_file(store.string());
  ASSERT_OK(bytes);
  fs::permissions(store, fs::perms::none);
  for (const bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    if (!signed_in) a_->state->lock()->session.clear();
    Json status;
    without_file_override([&] { status = parse(mls_group_status(**a_, topic)); });
    EXPECT_EQ(status["in_group"], false);
    EXPECT_EQ(status["offer"], false);
    EXPECT_EQ(status["store_fault"], true);
    EXPECT_TRUE(status["lead"].get<std::string>().starts_with(fault + " ")) << status.dump();
  }
  fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(store.string()).value(), bytes.value());  // left as it was
  Json status = parse(mls_group_status(**a_, topic));
  EXPECT_EQ(status["in_group"], true);
  EXPECT_EQ(status["store_fault"], false);
}

// This computer's key kept in the keyring, as the app keeps it: a KeychainVault over a store
// that remembers what it read, over a keyring whose answers the test scripts.
class KeyringMembership : public Membership {
 protected:
  void SetUp() override {
    Membership::SetUp();
    keyring_ = std::make_shared<platform::MemoryCredentialStore>();
    start_with_keyring();
  }
  void TearDown() override {
    crypto::lock_vault_slot().vault().reset();
    Membership::TearDown();
  }
  // The vault as a new start installs it, having read nothing yet.
  void start_with_keyring() {
    crypto::lock_vault_slot().vault() =
        std::make_shared<KeychainVault>(platform::make_remembering_store(keyring_));
  }
  // The requests since the last clear that could change something at the service.
  size_t changing_requests() {
    size_t n = 0;
    for (const auto& r : service_->requests()) n += r.method != "GET";
    return n;
  }

  std::shared_ptr<platform::MemoryCredentialStore> keyring_;
};

TEST_F(KeyringMembership, AKeyTheKeyringKeepsOutOfReachIsNamedInsteadOfNotInTheGroup) {
  // With this computer's key in a locked keyring, or in one that did not answer, its device did
  // not open and every command took that for "not in the group": the status said "This computer
  // is not in this topic's group yet … Catch up collects this computer's key now", the catch-up
  // "This computer is not a member yet … tap Ask", publishing and the mint that this computer is
  // not in the group, and the other commands answered the keyring's bare text, while it was in
  // the group. Each names the keyring, changes and sends nothing, and once the keyring answers
  // again does what it did before.
  const std::string topic = create_encrypted()["topic_id"];
  const fs::path device_file = fs::path(a_->data_dir()) / "mls" / "device.json";
  struct Row {
    const char* action;
    std::string after;                    // what follows the keyring's sentence
    std::function<void()> prepare;        // while the keyring answers
    std::function<std::string()> answer;  // the action's text while the key is out of reach
    std::function<void()> as_before;      // the action once the keyring answers again
  };
  int asked = 0;
  std::string device;  // set by a row's prepare
  const auto status = [&] { return parse(mls_group_status(**a_, topic)); };
  const auto error_of = [](const Result<std::string>& r) {
    EXPECT_FALSE(r.ok()) << *r;
    return r.ok() ? std::string() : r.error();
  };
  const std::vector<Row> rows = {
      {"group status",
       "",
       {},
       [&] {
         Json s = status();
         EXPECT_EQ(s["in_group"], false);
         EXPECT_EQ(s["offer"], false);
         EXPECT_EQ(s["key_fault"], true);
         EXPECT_EQ(s["store_fault"], false);
         return s["lead"].get<std::string>();
       },
       [&] {
         Json s = status();
         EXPECT_EQ(s["in_group"], true);
         EXPECT_EQ(s["key_fault"], false);
       }},
      {"catch-up",
       " Nothing was applied.",
       {},
       [&] {
         Json note = parse(owner_mls_catchup(**a_, topic));
         EXPECT_EQ(note["ok"], false);
         return note["text"].get<std::string>();
       },
       [&] { EXPECT_EQ(parse(owner_mls_catchup(**a_, topic))["ok"], true); }},
      {"publish",
       " Nothing was sent.",
       {},
       [&] {
         return error_of(owner_publish(**a_, {topic, "t", "secret", "markdown", "", ""}));
       },
       [&] {
         EXPECT_OK(owner_publish(**a_, {topic, "t", "secret", "markdown", "", ""}));
       }},
      {"publish-key mint",
       " Nothing was created.",
       {},
       [&] { return error_of(owner_mint_publish_key(**a_, topic, desktop_encrypted_road())); },
       [&] {
         Json minted = parse(owner_mint_publish_key(**a_, topic, desktop_encrypted_road()));
         EXPECT_FALSE(minted["group_key"].get<std::string>().empty()) << minted.dump();
       }},
      {"ask",
       " Nothing was sent.",
       {},
       [&] { return error_of(owner_mls_ask(**a_, topic)); },
       [&] {
         EXPECT_EQ(owner_mls_ask(**a_, topic).error(), "This computer is already in that topic.");
       }},
      {"add", " Nothing was changed.",
       [&] { device = asking_device(topic, "asks" + std::to_string(++asked)).first; },
       [&] { return error_of(owner_mls_add(**a_, topic, device, account_)); },
       [&] { EXPECT_OK(owner_mls_add(**a_, topic, device, account_)); }},
      {"remove", " Nothing was changed.",
       [&] {
         device = asking_device(topic, "member" + std::to_string(++asked)).first;
         ASSERT_OK(owner_mls_add(**a_, topic, device, account_));
       },
       [&] { return error_of(owner_mls_remove(**a_, topic, device)); },
       [&] { EXPECT_OK(owner_mls_remove(**a_, topic, device)); }},
      {"device revocation", " Nothing was revoked.",
       [&] {
         auto dir = std::make_shared<test::ScratchDir>("revoked" + std::to_string(++asked));
         device = stranger_asks(topic, *dir);
         ASSERT_OK(owner_mls_add(**a_, topic, device, account_));
       },
       [&] { return error_of(owner_mls_revoke_device(**a_, device)); },
       [&] {
         EXPECT_EQ(parse(owner_mls_revoke_device(**a_, device)),
                   "Revoked " + device + ". Removed the leaf from 1 topic.");
       }},
      {"registration",
       " Nothing was sent.",
       {},
       [&] { return error_of(owner_mls_register(**a_)); },
       [&] { EXPECT_OK(owner_mls_register(**a_)); }},
      {"pairing", " Nothing was sent.",
       [&] { device = parse(owner_mls_begin_pair(**a_))["code"].get<std::string>(); },
       [&] { return error_of(owner_mls_complete_pair(**a_, device)); },
       [&] { EXPECT_OK(owner_mls_complete_pair(**a_, device)); }},
  };
  const std::pair<platform::CredentialError, std::string> keyrings[] = {
      {platform::credential_locked(), "which is locked: unlock it, then try again."},
      {platform::credential_unreachable("no answer within 5000 ms"),
       "which does not answer: try again once it does."},
  };
  for (const Row& row : rows) {
    for (const auto& [error, how] : keyrings) {
      SCOPED_TRACE(std::string(row.action) + ", " + error.text);
      if (row.prepare) row.prepare();
      const auto epoch = a_->epoch(topic);
      const auto file = read_file(device_file.string());
      start_with_keyring();
      keyring_->fail(platform::MemoryCredentialStore::Op::kGet, error);
      service_->clear_requests();

      EXPECT_EQ(row.answer(),
                "This computer's encryption key is in the keyring, " + how + row.after);
      EXPECT_EQ(changing_requests(), 0u);

      keyring_->heal();
      keyring_->announce_reach();
      EXPECT_EQ(a_->epoch(topic), epoch);
      EXPECT_EQ(read_file(device_file.string()).value(), file.value());  // the same device
      row.as_before();
    }
  }
}

}  // namespace
}  // namespace vyr::owner
