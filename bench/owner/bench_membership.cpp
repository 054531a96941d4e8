// Encrypted topics against the in-process development service over TLS:
// - owner_publish of one 1 KiB message to a topic whose group this computer holds (encrypt,
//   upload), whole and in its steps;
// - owner_mls_add of one pending device to a group of 100 members, whole and in its steps.
// The step runs split the time into storage (opening and closing this computer's device),
// MLS (the group operation, with the group's load and save in the device store) and network
// (the service requests), as counters in milliseconds per run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"
#include "vyr/state/app_state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds since start on the steady clock, as a double, so that steps shorter than a
// millisecond still add up across iterations.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each benchmark builds one of these before its loop and checks ready() before timing anything. It
// owns a scratch directory, the development service, an app state for the owner_* calls and an
// ApiContext for direct requests, and both of the last two use the same client and session.
class Rig {
 public:
  // An encrypted topic of the account whose group this computer founded, with `members`
  // members in all (the others are devices made by the library, their adds posted).
  explicit Rig(int members) { ready_ = setup(members); }
  // Stops the service before removing the directory, since the service keeps its data under
  // dir_/service.
  ~Rig() {
    if (service_) service_->stop();
    fs::remove_all(dir_);
  }

  // Each step needs what the earlier ones made: the service, then the client, account and session,
  // then the topic, then the group. The first step that fails returns through fail(), which leaves
  // error_ for the benchmark to report.
  bool setup(int members) {
    // The process id in the name keeps two benchmark processes apart. The remove_all first clears
    // anything a run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("vyr-bench-membership-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    vyr::devservice::DevServiceOptions o;
    o.data_dir = (dir_ / "service").string();
    service_ = std::make_unique<vyr::devservice::DevService>(o);
    if (!service_->start().ok()) return fail("the development service did not start");
    vyr::net::HttpClientOptions ho;
    ho.extra_ca_file = service_->ca_cert_path();
    auto client = vyr::net::HttpClient::create(ho);
    auto account = service_->create_account("owner@example.com");
    auto session = service_->create_session(*account);
    if (!client.ok() || !account.ok() || !session.ok()) return fail("no account");
    account_ = *account;
    vyr::AppData data;
    data.config.http_base = service_->api_base();
    data.session = *session;
    data.data_dir = (dir_ / "app").string();
    state_ = std::make_shared<vyr::AppState>(std::move(data), *client, vyr::Host{});
    ctx_ = vyr::ApiContext{service_->api_base(), *client, *session};
    const nlohmann::json body = {
        {"alias", "bench"}, {"crypto_mode", "e2e_mls"}, {"visibility", "private"}};
    auto made = vyr::api_request_json(ctx_, "POST", "/v1/topics", &body);
    if (!made.ok()) return fail("no topic");
    topic_ = made.value()["topic_id"].get<std::string>();
    // The group goes into the device under data_dir(). The loop below opens that same device
    // directory to add members.
    if (!vyr::owner::ensure_topic_group(data_dir(), topic_).ok()) return fail("no group");
    // Starts at 1 because this computer is already the first member, so members = 100 makes 99
    // adds.
    for (int i = 1; i < members; ++i) {
      auto kp = stranger_key_package();
      vyr::owner::AddCommit add;
      {
        auto device = vyr::crypto::open_device(vyr::e2e::desktop_device_dir(data_dir()));
        if (!device.ok()) return fail(device.error());
        auto out = vyr::crypto::add_member(*device, topic_, kp);
        if (!out.ok()) return fail(out.error());
        // Read after add_member. value_or(0) posts epoch 0 when the epoch cannot be read.
        add.epoch = vyr::crypto::group_epoch(*device, topic_).value_or(0);
        add.commit = vyr::crypto::base64_encode(out->commit);
        add.welcome = vyr::crypto::base64_encode(out->welcome);
        add.group_info = vyr::crypto::base64_encode(out->group_info);
        add.ratchet_tree = vyr::crypto::base64_encode(out->ratchet_tree);
      }
      // Every added member is recorded under the owner's own account, with ids member-1, member-2
      // and so on. The key packages come from scratch devices that are never registered with the
      // service.
      add.account_id = account_;
      add.device_id = "member-" + std::to_string(i);
      if (!vyr::owner::post_group_commit(ctx_, topic_, add).ok()) return fail("commit refused");
    }
    return true;
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  vyr::AppState& state() { return *state_; }
  const vyr::ApiContext& ctx() const { return ctx_; }
  const std::string& topic() const { return topic_; }
  const std::string& account() const { return account_; }
  std::string data_dir() const { return (dir_ / "app").string(); }

  // A key package of a new device of the library's own, made in a scratch directory, and that
  // device's public key.
  vyr::crypto::Bytes stranger_key_package(std::string* public_key = nullptr) {
    const fs::path d = dir_ / ("stranger-" + std::to_string(next_++));
    vyr::crypto::Bytes kp;
    {
      auto device = vyr::crypto::create_device(d, "other");
      if (device.ok()) {
        kp = vyr::crypto::create_key_package(*device).value_or(vyr::crypto::Bytes{});
        if (public_key) *public_key = vyr::crypto::hex_lower(device->signer().public_key);
      }
    }
    fs::remove_all(d);
    return kp;
  }

  // Registers a new device and uploads its key package: the pending row an add takes. Its id.
  std::string pending_device() {
    std::string key;
    const std::string package = vyr::crypto::base64_encode(stranger_key_package(&key));
    auto id = vyr::owner::register_device(ctx_, key, "bench");
    if (!id.ok()) return "";
    auto uploaded = vyr::owner::upload_key_package(ctx_, topic_, id.value(), package);
    return uploaded.ok() ? id.value() : "";
  }

  // Takes the device's leaf out again, so the group stays at its size.
  bool remove(const std::string& device_id) {
    auto members = vyr::owner::list_topic_members(ctx_, topic_);
    if (!members.ok()) return false;
    for (const auto& m : members.value())
      if (m.device_id == device_id) {
        return vyr::owner::remove_group_member(ctx_, data_dir(), topic_, m).ok();
      }
    return false;
  }

 private:
  // Always returns false, so that setup can end with return fail(...).
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  fs::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::shared_ptr<vyr::AppState> state_;
  vyr::ApiContext ctx_;
  std::string topic_, account_, error_;
  int next_ = 0;
  bool ready_ = false;
};

// The 1024-byte payload that both publish benchmarks send.
const std::string kBody(1024, 'x');

// Rig(1) makes a group whose only member is this computer. Each iteration times a whole
// owner_publish through the app state.
void BM_PublishEncrypted1KiB(benchmark::State& bench) {
  Rig rig(1);
  if (!rig.ready()) return bench.SkipWithError(rig.error().c_str());
  for (auto _ : bench) {
    auto answer = vyr::owner::owner_publish(rig.state(), {rig.topic(), "t", kBody, "", "", ""});
    if (!answer.ok()) return bench.SkipWithError(answer.error().c_str());
  }
}
BENCHMARK(BM_PublishEncrypted1KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same publish, done step by step: open the device (storage), read the epoch and encrypt
// (MLS), close the device (storage), then POST the ciphertext (network).
void BM_PublishEncrypted1KiBSteps(benchmark::State& bench) {
  Rig rig(1);
  if (!rig.ready()) return bench.SkipWithError(rig.error().c_str());
  double storage = 0, mls = 0, network = 0;
  for (auto _ : bench) {
    auto t = Clock::now();
    auto device = vyr::crypto::open_device(vyr::e2e::desktop_device_dir(rig.data_dir()));
    if (!device.ok()) return bench.SkipWithError(device.error().c_str());
    storage += ms_since(t);
    t = Clock::now();
    auto epoch = vyr::crypto::group_epoch(*device, rig.topic());
    auto sealed = vyr::crypto::encrypt_message(
        *device, rig.topic(),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kBody.data()), kBody.size()));
    if (!epoch.ok() || !sealed.ok()) return bench.SkipWithError("encrypt failed");
    mls += ms_since(t);
    t = Clock::now();
    { auto closing = std::move(*device); }
    storage += ms_since(t);
    t = Clock::now();
    vyr::net::HttpRequest req;
    req.method = "POST";
    req.url = rig.ctx().http_base + "/v1/topics/" + rig.topic() + "/messages";
    // The epoch header is the one read just before encrypting. The body is sent as raw octets,
    // marked as MLS.
    req.headers = {{"Authorization", "Bearer " + rig.ctx().session},
                   {"Accept", "application/json"},
                   {"Content-Type", "application/octet-stream"},
                   {"X-Vyr-Body-Type", "mls"},
                   {"X-Vyr-Epoch", std::to_string(*epoch)},
                   {"X-Vyr-Cipher-Suite", vyr::owner::kCipherSuiteName}};
    req.body = std::string(sealed->begin(), sealed->end());
    auto reply = rig.ctx().client->send(req);
    // Anything other than status 200, or a failed send, stops the benchmark.
    if (!reply.ok() || reply->status != 200) return bench.SkipWithError("upload failed");
    network += ms_since(t);
  }
  // Each counter is the sum over all iterations divided by the number of iterations, which gives
  // milliseconds per run.
  const double n = static_cast<double>(bench.iterations());
  bench.counters["storage_ms"] = storage / n;
  bench.counters["mls_ms"] = mls / n;
  bench.counters["network_ms"] = network / n;
}
BENCHMARK(BM_PublishEncrypted1KiBSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) is the group size. Making the pending device and removing it again both run with timing
// paused, so only owner_mls_add is timed.
void BM_AddPendingDevice(benchmark::State& bench) {
  Rig rig(static_cast<int>(bench.range(0)));
  if (!rig.ready()) return bench.SkipWithError(rig.error().c_str());
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string id = rig.pending_device();
    bench.ResumeTiming();
    auto answer = vyr::owner::owner_mls_add(rig.state(), rig.topic(), id, rig.account());
    if (!answer.ok()) return bench.SkipWithError(answer.error().c_str());
    bench.PauseTiming();
    if (!rig.remove(id)) return bench.SkipWithError("remove failed");
    bench.ResumeTiming();
  }
}
// A fixed 20 iterations, each of which adds one member to the 100-member group and removes it
// again.
BENCHMARK(BM_AddPendingDevice)
    ->Arg(100)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same add, done step by step. Listing the pending packages and posting the commit count as
// network, opening and closing the device count as storage, and decoding, add_member, reading the
// epoch and encoding count as MLS.
void BM_AddPendingDeviceSteps(benchmark::State& bench) {
  Rig rig(static_cast<int>(bench.range(0)));
  if (!rig.ready()) return bench.SkipWithError(rig.error().c_str());
  double storage = 0, mls = 0, network = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string id = rig.pending_device();
    bench.ResumeTiming();
    auto t = Clock::now();
    auto pending = vyr::owner::list_pending_packages(rig.ctx(), rig.topic());
    if (!pending.ok() || pending.value().empty()) return bench.SkipWithError("no pending row");
    network += ms_since(t);
    t = Clock::now();
    auto device = vyr::crypto::open_device(vyr::e2e::desktop_device_dir(rig.data_dir()));
    if (!device.ok()) return bench.SkipWithError(device.error().c_str());
    storage += ms_since(t);
    t = Clock::now();
    // Takes the last listed pending row as the package of the device just uploaded.
    auto kp = vyr::crypto::base64_decode(pending.value().back().package);
    auto out = vyr::crypto::add_member(*device, rig.topic(), *kp);
    if (!out.ok()) return bench.SkipWithError(out.error().c_str());
    vyr::owner::AddCommit add;
    add.epoch = vyr::crypto::group_epoch(*device, rig.topic()).value_or(0);
    add.commit = vyr::crypto::base64_encode(out->commit);
    add.welcome = vyr::crypto::base64_encode(out->welcome);
    add.group_info = vyr::crypto::base64_encode(out->group_info);
    add.ratchet_tree = vyr::crypto::base64_encode(out->ratchet_tree);
    mls += ms_since(t);
    t = Clock::now();
    { auto closing = std::move(*device); }
    storage += ms_since(t);
    // The ids are filled in outside every timer.
    add.account_id = rig.account();
    add.device_id = id;
    t = Clock::now();
    if (!vyr::owner::post_group_commit(rig.ctx(), rig.topic(), add).ok())
      return bench.SkipWithError("commit refused");
    network += ms_since(t);
    bench.PauseTiming();
    if (!rig.remove(id)) return bench.SkipWithError("remove failed");
    bench.ResumeTiming();
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["storage_ms"] = storage / n;
  bench.counters["mls_ms"] = mls / n;
  bench.counters["network_ms"] = network / n;
}
BENCHMARK(BM_AddPendingDeviceSteps)
    ->Arg(100)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
