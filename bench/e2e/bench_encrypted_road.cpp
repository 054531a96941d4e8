// The encrypted road at the cost of the plain one, each figure side by side with its reference in
// one run, with the ratio, against the in-process development service over TLS:
// - catch-up (the owner's catch-up command) of the same 10 commits in a 12-entry and in a
//   1,000-entry commit log;
// - opening (fetch_body) an encrypted 1 KiB body of the group's current epoch and a plain one;
// - an encrypted 1 KiB publish (owner_publish) and adding a device to a group of 100 members
//   (owner_mls_add), each against the MLS engine doing the same operation in memory alone, and
//   against the floor: that and one durable transaction of the store's kind;
// - a plain publish with and without an encryption device on this computer, and whether it
//   opened any file of the device.
// Times are wall milliseconds and this thread's CPU milliseconds (the service runs on threads of
// its own, so its share is left out of the CPU). fsyncs counts the fsync and fdatasync calls this
// thread made during the operation (the store's SQLite and every file write of the app), through
// the two functions this program defines in place of the C library's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "vyr/crypto/device.h"
#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/inbox/body.h"
#include "vyr/mls/group.h"
#include "vyr/mls/key_package.h"
#include "vyr/mls/storage.h"
#include "vyr/owner/membership.h"
#include "vyr/records/envelope.h"
#include "vyr/state/app_state.h"
#include "vyr/util/log.h"

namespace {
thread_local uint64_t t_syncs = 0;

template <class F>
F real_call(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// Every fsync and fdatasync of this process, SQLite's included, goes through these two.
extern "C" int fsync(int fd) {
  static const auto real = real_call<int (*)(int)>("fsync");
  ++t_syncs;
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static const auto real = real_call<int (*)(int)>("fdatasync");
  ++t_syncs;
  return real(fd);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One side of a comparison, summed over the iterations.
struct Cost {
  double wall_ms = 0, cpu_ms = 0;
  uint64_t syncs = 0;

  template <class F>
  bool add(F&& f) {
    const uint64_t s0 = t_syncs;
    const double c0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    const bool ok = f();
    wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpu_ms += thread_cpu_ms() - c0;
    syncs += t_syncs - s0;
    return ok;
  }
};

// "<name>_ms", "<name>_cpu_ms" and "<name>_fsyncs" per iteration.
void report(benchmark::State& st, const std::string& name, const Cost& c) {
  const double n = static_cast<double>(st.iterations());
  st.counters[name + "_ms"] = c.wall_ms / n;
  st.counters[name + "_cpu_ms"] = c.cpu_ms / n;
  st.counters[name + "_fsyncs"] = static_cast<double>(c.syncs) / n;
}
void ratio(benchmark::State& st, const std::string& name, const Cost& figure, const Cost& ref) {
  st.counters[name] = figure.wall_ms / ref.wall_ms;
  st.counters[name + "_cpu"] = figure.cpu_ms / ref.cpu_ms;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kBody = [] {
  std::string s = "# Build finished\n\n";
  while (s.size() < 1024) s += "All checks passed on the *main* branch. ";
  s.resize(1024);
  return s;
}();

// The account's client (an AppState signed in, data in `app`) against the service.
class Rig {
 public:
  explicit Rig(const std::string& name) {
    vyr::process_logger().set_observer({});
    dir_ =
        fs::temp_directory_path() / ("vyr-bench-road-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vyr::devservice::DevServiceOptions o;
    o.data_dir = (dir_ / "service").string();
    service_ = std::make_unique<vyr::devservice::DevService>(o);
    if (!service_->start().ok()) {
      fail("the development service did not start");
      return;
    }
    vyr::net::HttpClientOptions ho;
    ho.extra_ca_file = service_->ca_cert_path();
    auto client = vyr::net::HttpClient::create(ho);
    auto account = service_->create_account("owner@example.com");
    auto session = service_->create_session(*account);
    if (!client.ok() || !account.ok() || !session.ok()) {
      fail("no account");
      return;
    }
    client_ = *client;
    account_ = *account;
    session_ = *session;
    ctx_ = vyr::ApiContext{service_->api_base(), client_, session_};
    state_ = app_state("app");
    ready_ = true;
  }
  ~Rig() {
    publisher_.reset();
    if (service_) service_->stop();
    fs::remove_all(dir_);
  }

  std::shared_ptr<vyr::AppState> app_state(const std::string& sub) {
    vyr::AppData data;
    data.config.http_base = service_->api_base();
    data.session = session_;
    data.data_dir = (dir_ / sub).string();
    return std::make_shared<vyr::AppState>(std::move(data), client_, vyr::Host{});
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  vyr::AppState& state() { return *state_; }
  const vyr::ApiContext& ctx() const { return ctx_; }
  const std::string& account() const { return account_; }
  vyr::devservice::DevService& service() { return *service_; }
  std::string data_dir() const { return (dir_ / "app").string(); }
  const fs::path& dir() const { return dir_; }

  bool fail(std::string why) {
    error_ = std::move(why);
    ready_ = false;
    return false;
  }

  // A topic of the account in `mode` ("e2e_mls" or "none").
  std::string topic(const std::string& mode) {
    const Json body = {{"alias", "bench" + std::to_string(next_++)},
                       {"crypto_mode", mode},
                       {"visibility", "private"}};
    auto made = vyr::api_request_json(ctx_, "POST", "/v1/topics", &body);
    if (!made.ok()) return "";
    return made.value()["topic_id"].get<std::string>();
  }

  // A device of another computer that founds groups, commits and encrypts; kept open.
  vyr::crypto::MlsDevice& publisher() {
    if (!publisher_) {
      auto d = vyr::crypto::open_or_create_device(dir_ / "publisher", "publish");
      if (!d.ok()) {
        std::fprintf(stderr, "publisher device: %s\n", d.error().c_str());
        std::abort();
      }
      publisher_.emplace(std::move(d).value());
    }
    return *publisher_;
  }

  // A key package of a new device of its own, and that device's signature key.
  vyr::crypto::Bytes stranger_key_package(vyr::crypto::Bytes* key = nullptr) {
    const fs::path d = dir_ / ("stranger-" + std::to_string(next_++));
    vyr::crypto::Bytes kp;
    {
      auto device = vyr::crypto::create_device(d, "other");
      if (device.ok()) {
        kp = vyr::crypto::create_key_package(*device).value_or(vyr::crypto::Bytes{});
        if (key) *key = device->signer().public_key;
      }
    }
    fs::remove_all(d);
    return kp;
  }

  // The publisher adds the member of `kp` to the topic's group and logs the entry.
  bool log_add(const std::string& topic, const vyr::crypto::Bytes& kp) {
    auto out = vyr::crypto::add_member(publisher(), topic, kp);
    if (!out.ok()) return fail(out.error());
    const Json entry = {{"commit", vyr::crypto::base64_encode(out->commit)},
                        {"welcome", vyr::crypto::base64_encode(out->welcome)},
                        {"epoch", vyr::crypto::group_epoch(publisher(), topic).value_or(0)}};
    return service_->append_commit_entry(topic, entry.dump()).ok() || fail("log refused");
  }
  bool log_remove(const std::string& topic, const vyr::crypto::Bytes& key) {
    auto out = vyr::crypto::remove_member(publisher(), topic, key);
    if (!out.ok()) return fail(out.error());
    const Json entry = {{"commit", vyr::crypto::base64_encode(out->commit)},
                        {"epoch", vyr::crypto::group_epoch(publisher(), topic).value_or(0)}};
    return service_->append_commit_entry(topic, entry.dump()).ok() || fail("log refused");
  }

  // The publisher's group of a new encrypted topic with this computer's device in it (joined
  // from the logged Welcome).
  std::string shared_group() {
    const std::string t = topic("e2e_mls");
    if (t.empty() || !vyr::crypto::create_group(publisher(), t).ok()) return fail("no group"), "";
    vyr::crypto::Bytes kp;
    {
      auto d = vyr::e2e::open_desktop_device(data_dir());
      if (!d.ok()) return fail(d.error()), "";
      kp = vyr::crypto::create_key_package(*d).value_or(vyr::crypto::Bytes{});
    }
    auto out = vyr::crypto::add_member(publisher(), t, kp);
    if (!out.ok()) return fail(out.error()), "";
    const Json entry = {{"commit", vyr::crypto::base64_encode(out->commit)},
                        {"welcome", vyr::crypto::base64_encode(out->welcome)},
                        {"epoch", vyr::crypto::group_epoch(publisher(), t).value_or(0)}};
    if (!service_->append_commit_entry(t, entry.dump()).ok()) return fail("log refused"), "";
    if (!vyr::e2e::apply_topic_welcome(data_dir(), t, vyr::crypto::base64_encode(out->welcome))
             .ok())
      return fail("no join"), "";
    return t;
  }

  // Publishes at the service and puts the envelope into this client's inbox. Its id.
  std::string publish_into(const std::string& topic, std::string body, std::string fields) {
    vyr::devservice::PublishSpec spec;
    spec.topic_id = topic;
    spec.title = "a title";
    spec.body = std::move(body);
    spec.fields_json = std::move(fields);
    auto published = service_->publish(spec);
    if (!published.ok()) return "";
    auto envelope = vyr::read_envelope_json(published->envelope_json);
    if (!envelope.ok()) return "";
    auto data = state_->lock();
    data->envelope_ids.insert(envelope->id);
    data->envelopes.insert(data->envelopes.begin(), std::move(envelope).value());
    return published->id;
  }

 private:
  fs::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::shared_ptr<vyr::net::HttpClient> client_;
  std::shared_ptr<vyr::AppState> state_;
  std::optional<vyr::crypto::MlsDevice> publisher_;
  vyr::ApiContext ctx_;
  std::string account_, session_, error_;
  int next_ = 0;
  bool ready_ = false;
};

// --- 1. catch-up of the same 10 commits in a short and a long log ---

// A log of `entries` entries whose last 10 this computer misses: its own add, then add/remove
// pairs of one passing device (the group stays small), one add, and the 10 adds it misses. The
// group has the same 13 members at the last 10 commits whatever the length.
bool build_log(Rig& rig, const std::string& topic, int entries) {
  if (!vyr::crypto::create_group(rig.publisher(), topic).ok()) return rig.fail("no group");
  vyr::crypto::Bytes desktop_kp;
  {
    auto d = vyr::e2e::open_desktop_device(rig.data_dir());
    if (!d.ok()) return rig.fail(d.error());
    desktop_kp = vyr::crypto::create_key_package(*d).value_or(vyr::crypto::Bytes{});
  }
  if (!rig.log_add(topic, desktop_kp)) return false;
  vyr::crypto::Bytes passing_key;
  auto passing = vyr::crypto::create_device(rig.dir() / ("passing-" + topic), "passing");
  if (!passing.ok()) return rig.fail(passing.error());
  passing_key = passing->signer().public_key;
  for (int i = 0; i < (entries - 12) / 2; ++i) {
    auto kp = vyr::crypto::create_key_package(*passing);
    if (!kp.ok() || !rig.log_add(topic, *kp) || !rig.log_remove(topic, passing_key)) return false;
  }
  if (!rig.log_add(topic, rig.stranger_key_package())) return false;
  // This computer joins and takes everything so far.
  auto log = vyr::e2e::fetch_topic_commits(rig.ctx(), topic);
  if (!log.ok()) return rig.fail("no log");
  for (const auto& entry : log.value()) {
    const std::string welcome = vyr::e2e::commit_entry_text(entry, "welcome");
    if (!welcome.empty() && vyr::e2e::apply_topic_welcome(rig.data_dir(), topic, welcome).ok())
      break;
  }
  vyr::e2e::apply_log_commits(rig.data_dir(), topic, log.value());
  if (vyr::e2e::topic_group_epoch(rig.data_dir(), topic) !=
      vyr::crypto::group_epoch(rig.publisher(), topic).value_or(0))
    return rig.fail("the reader did not reach the group's epoch");
  for (int i = 0; i < 10; ++i)
    if (!rig.log_add(topic, rig.stranger_key_package())) return false;
  return true;
}

void copy_dir(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

void BM_CatchUp10Commits_Log12VsLog1000(benchmark::State& st) {
  Rig rig("catchup");
  if (!rig.ready()) return st.SkipWithError(rig.error().c_str());
  const std::string short_log = rig.topic("e2e_mls"), long_log = rig.topic("e2e_mls");
  if (!build_log(rig, short_log, 12) || !build_log(rig, long_log, 1000))
    return st.SkipWithError(rig.error().c_str());
  const uint64_t target_short = *vyr::crypto::group_epoch(rig.publisher(), short_log);
  const uint64_t target_long = *vyr::crypto::group_epoch(rig.publisher(), long_log);
  const fs::path mls = vyr::e2e::desktop_device_dir(rig.data_dir());
  const fs::path snapshot = rig.dir() / "mls-behind";
  copy_dir(mls, snapshot);

  Cost c12, c1000;
  auto catch_up = [&](const std::string& topic, uint64_t target) {
    auto note = vyr::owner::owner_mls_catchup(rig.state(), topic);
    return note.ok() && vyr::e2e::topic_group_epoch(rig.data_dir(), topic) == target;
  };
  bool ok = true;
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    copy_dir(snapshot, mls);
    st.ResumeTiming();
    // In turn which goes first, so that neither always finds a warmer cache.
    if (i++ % 2 == 0) {
      ok = c12.add([&] { return catch_up(short_log, target_short); }) &&
           c1000.add([&] { return catch_up(long_log, target_long); });
    } else {
      ok = c1000.add([&] { return catch_up(long_log, target_long); }) &&
           c12.add([&] { return catch_up(short_log, target_short); });
    }
    if (!ok) return st.SkipWithError("catch-up did not reach the log's last epoch");
  }
  report(st, "log12", c12);
  report(st, "log1000", c1000);
  ratio(st, "log1000_over_log12", c1000, c12);
}
BENCHMARK(BM_CatchUp10Commits_Log12VsLog1000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- 2. opening an encrypted body of the group's epoch against a plain one ---

void BM_OpenBody_EncryptedVsPlain(benchmark::State& st) {
  Rig rig("open");
  if (!rig.ready()) return st.SkipWithError(rig.error().c_str());
  const std::string plain_topic = rig.topic("none");
  const std::string secret_topic = rig.shared_group();
  if (plain_topic.empty() || secret_topic.empty()) return st.SkipWithError(rig.error().c_str());
  const std::string log_path = "/v1/topics/" + secret_topic + "/commits";
  auto log_fetches = [&] {
    size_t n = 0;
    for (const auto& r : rig.service().requests())
      n += r.target.find(log_path) != std::string::npos;
    return n;
  };
  const size_t fetched_before = log_fetches();
  vyr::inbox::BodyCache cache;
  Cost plain, secret;
  auto open = [&](const std::string& id) {
    auto v = vyr::inbox::fetch_body(rig.state(), cache, id);
    return v.ok() && !v->warning && v->html.find("Build finished") != std::string::npos;
  };
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string plain_id = rig.publish_into(plain_topic, kBody, "{}");
    auto sealed = vyr::crypto::encrypt_message(rig.publisher(), secret_topic, bytes_of(kBody));
    const uint64_t epoch = vyr::crypto::group_epoch(rig.publisher(), secret_topic).value_or(0);
    const std::string secret_id =
        sealed.ok() ? rig.publish_into(
                          secret_topic, std::string(sealed->begin(), sealed->end()),
                          R"({"crypto":{"mode":"e2e_mls","epoch":)" + std::to_string(epoch) + "}}")
                    : "";
    st.ResumeTiming();
    if (plain_id.empty() || secret_id.empty()) return st.SkipWithError("publish failed");
    const bool ok = (i++ % 2 == 0) ? plain.add([&] { return open(plain_id); }) &&
                                         secret.add([&] { return open(secret_id); })
                                   : secret.add([&] { return open(secret_id); }) &&
                                         plain.add([&] { return open(plain_id); });
    if (!ok) return st.SkipWithError("a body did not open");
  }
  report(st, "plain", plain);
  report(st, "encrypted", secret);
  ratio(st, "encrypted_over_plain", secret, plain);
  st.counters["log_fetches"] = static_cast<double>(log_fetches() - fetched_before);
}
BENCHMARK(BM_OpenBody_EncryptedVsPlain)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- 3. encrypted publish and add against the engine alone ---

constexpr uint64_t kNow = 1'800'000'000;

template <class T>
T must(vyr::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "bench setup failed: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(r).value();
}

vyr::mls::KeyPackageBundle engine_package(const std::string& name,
                                          vyr::mls::SignatureKeyPair* signer) {
  vyr::mls::SignatureKeyPair s = must(vyr::mls::generate_signature_key_pair());
  vyr::mls::Credential c;
  c.identity = vyr::mls::bytes_of(name);
  auto b = must(vyr::mls::build_key_package(s, c, kNow));
  if (signer) *signer = std::move(s);
  return b;
}

// The engine's group of `members` in memory, as the owner holds it.
vyr::mls::Group engine_group(uint32_t members) {
  vyr::mls::SignatureKeyPair signer;
  auto kp = engine_package("owner", &signer);
  auto g = must(vyr::mls::Group::create(vyr::mls::bytes_of("t_bench"), kp.key_package.leaf_node,
                                        kp.encryption_private_key, signer.private_key, {},
                                        vyr::mls::GroupConfig{}));
  if (members <= 1) return g;
  std::vector<vyr::mls::Proposal> adds;
  for (uint32_t i = 1; i < members; ++i)
    adds.push_back(vyr::mls::Proposal{
        vyr::mls::Add{engine_package("m" + std::to_string(i), nullptr).key_package}});
  vyr::mls::Group next;
  must(g.commit(adds, nullptr, kNow, next));
  return next;
}

// One durable transaction of the device store's kind (an MLS store of its own, in the same
// folder): a record of the group state's size written and committed.
class DurableCommit {
 public:
  DurableCommit(const fs::path& dir, size_t bytes) : blob_(bytes, 0x5a) {
    store_ = must(vyr::mls::Store::open((dir / "floor.db").string()));
  }
  bool once() {
    vyr::mls::Store::Transaction tx(*store_);
    if (!tx.status().ok()) return false;
    ++blob_[0];
    if (!store_->write_group_data(id_, "bench", blob_).ok()) return false;
    return tx.commit().ok();
  }

 private:
  std::unique_ptr<vyr::mls::Store> store_;
  vyr::mls::Bytes blob_;
  const vyr::mls::Bytes id_ = vyr::mls::bytes_of("t_bench");
};

// The floor: the engine's operation and one durable transaction.
// The operation, the engine alone and one durable transaction, with the operation over the
// engine and over the floor (engine + transaction).
void report_against_floor(benchmark::State& st, const std::string& op, const Cost& app,
                          const Cost& engine, const Cost& commit) {
  report(st, op, app);
  report(st, "engine", engine);
  report(st, "commit", commit);
  ratio(st, op + "_over_engine", app, engine);
  Cost floor;
  floor.wall_ms = engine.wall_ms + commit.wall_ms;
  floor.cpu_ms = engine.cpu_ms + commit.cpu_ms;
  ratio(st, op + "_over_floor", app, floor);
}

void BM_PublishEncrypted1KiB_VsEngine(benchmark::State& st) {
  Rig rig("publish");
  if (!rig.ready()) return st.SkipWithError(rig.error().c_str());
  const std::string topic = rig.topic("e2e_mls");
  if (topic.empty() || !vyr::owner::ensure_topic_group(rig.data_dir(), topic).ok())
    return st.SkipWithError("no group");
  vyr::mls::Group group = engine_group(1);
  const vyr::mls::Bytes body(kBody.begin(), kBody.end());
  DurableCommit durable(rig.dir(), group.serialize().size());
  Cost app, engine, commit;
  for (auto _ : st) {
    const bool ok = app.add([&] {
      return vyr::owner::owner_publish(rig.state(), {topic, "t", kBody, "", "", ""}).ok();
    }) && engine.add([&] {
      vyr::mls::Group sent;
      auto m = group.encrypt(body, {}, sent);
      if (m.ok()) group = std::move(sent);
      return m.ok();
    }) && commit.add([&] { return durable.once(); });
    if (!ok) return st.SkipWithError("publish failed");
  }
  report_against_floor(st, "publish", app, engine, commit);
}
BENCHMARK(BM_PublishEncrypted1KiB_VsEngine)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The owner's group of `members` on the service, its other members devices of the library's own.
bool owner_group(Rig& rig, const std::string& topic, int members) {
  if (!vyr::owner::ensure_topic_group(rig.data_dir(), topic).ok()) return rig.fail("no group");
  auto device = vyr::e2e::open_desktop_device(rig.data_dir());
  if (!device.ok()) return rig.fail(device.error());
  for (int i = 1; i < members; ++i) {
    auto out = vyr::crypto::add_member(*device, topic, rig.stranger_key_package());
    if (!out.ok()) return rig.fail(out.error());
    vyr::owner::AddCommit add;
    add.epoch = vyr::crypto::group_epoch(*device, topic).value_or(0);
    add.commit = vyr::crypto::base64_encode(out->commit);
    add.welcome = vyr::crypto::base64_encode(out->welcome);
    add.group_info = vyr::crypto::base64_encode(out->group_info);
    add.ratchet_tree = vyr::crypto::base64_encode(out->ratchet_tree);
    add.account_id = rig.account();
    add.device_id = "member-" + std::to_string(i);
    if (!vyr::owner::post_group_commit(rig.ctx(), topic, add).ok())
      return rig.fail("commit refused");
  }
  return true;
}

// A new device registered with its key package uploaded: the pending row an add takes. Its id.
std::string pending_device(Rig& rig, const std::string& topic) {
  vyr::crypto::Bytes key;
  const std::string package = vyr::crypto::base64_encode(rig.stranger_key_package(&key));
  auto id = vyr::owner::register_device(rig.ctx(), vyr::crypto::hex_lower(key), "bench");
  if (!id.ok()) return "";
  return vyr::owner::upload_key_package(rig.ctx(), topic, id.value(), package).ok() ? id.value()
                                                                                    : "";
}

bool remove_device(Rig& rig, const std::string& topic, const std::string& device_id) {
  auto members = vyr::owner::list_topic_members(rig.ctx(), topic);
  if (!members.ok()) return false;
  for (const auto& m : members.value())
    if (m.device_id == device_id)
      return vyr::owner::remove_group_member(rig.ctx(), rig.data_dir(), topic, m).ok();
  return false;
}

void BM_AddDevice100Members_VsEngine(benchmark::State& st) {
  Rig rig("add");
  if (!rig.ready()) return st.SkipWithError(rig.error().c_str());
  const std::string topic = rig.topic("e2e_mls");
  if (topic.empty() || !owner_group(rig, topic, 100)) return st.SkipWithError(rig.error().c_str());
  const vyr::mls::Group group = engine_group(100);
  DurableCommit durable(rig.dir(), group.serialize().size());
  Cost app, engine, commit;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = pending_device(rig, topic);
    const auto newcomer = engine_package("newcomer", nullptr);
    st.ResumeTiming();
    if (id.empty()) return st.SkipWithError("no pending device");
    const bool ok = app.add([&] {
      return vyr::owner::owner_mls_add(rig.state(), topic, id, rig.account()).ok();
    }) && engine.add([&] {
      vyr::mls::Group next;
      return group
          .commit({vyr::mls::Proposal{vyr::mls::Add{newcomer.key_package}}}, nullptr, kNow, next)
          .ok();
    }) && commit.add([&] { return durable.once(); });
    if (!ok) return st.SkipWithError("add failed");
    st.PauseTiming();
    const bool removed = remove_device(rig, topic, id);
    st.ResumeTiming();
    if (!removed) return st.SkipWithError("remove failed");
  }
  report_against_floor(st, "add", app, engine, commit);
}
BENCHMARK(BM_AddDevice100Members_VsEngine)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- 4. a plain publish with and without an encryption device ---

// Counts the files of a folder opened since the last call, through inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t opened() {
    uint64_t n = 0;
    alignas(inotify_event) std::array<char, 4096> buf;
    for (;;) {
      const ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        if (e->mask & IN_OPEN) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
};

void BM_PublishPlain_WithVsWithoutDevice(benchmark::State& st) {
  Rig rig("plain");
  if (!rig.ready()) return st.SkipWithError(rig.error().c_str());
  const std::string topic = rig.topic("none");
  if (topic.empty()) return st.SkipWithError("no topic");
  // The rig's own client holds a device with a group; a second one of the same account none.
  if (!vyr::owner::ensure_topic_group(rig.data_dir(), rig.topic("e2e_mls")).ok())
    return st.SkipWithError("no device");
  auto bare = rig.app_state("bare");
  const std::string bare_dir = bare->lock()->data_dir;
  OpenWatch watch(vyr::e2e::desktop_device_dir(rig.data_dir()));
  if (!watch.ok()) return st.SkipWithError("no inotify");
  (void)watch.opened();
  Cost with_device, without;
  uint64_t opened = 0;
  int i = 0;
  auto publish = [&](vyr::AppState& s) {
    return vyr::owner::owner_publish(s, {topic, "t", kBody, "", "", ""}).ok();
  };
  for (auto _ : st) {
    const bool ok = (i++ % 2 == 0) ? with_device.add([&] { return publish(rig.state()); }) &&
                                         without.add([&] { return publish(*bare); })
                                   : without.add([&] { return publish(*bare); }) &&
                                         with_device.add([&] { return publish(rig.state()); });
    if (!ok) return st.SkipWithError("publish failed");
    opened += watch.opened();
  }
  report(st, "with_device", with_device);
  report(st, "without_device", without);
  ratio(st, "with_over_without", with_device, without);
  st.counters["device_files_opened"] = static_cast<double>(opened);
  st.counters["device_created"] = fs::exists(vyr::e2e::desktop_device_dir(bare_dir)) ? 1 : 0;
}
BENCHMARK(BM_PublishPlain_WithVsWithoutDevice)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
