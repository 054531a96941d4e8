// owner_list_topics against the in-process development service over TLS, for an account that
// owns 50 topics: session check, the request over a reused connection, the strict reading of the
// reply and the written answer.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "vyr/devservice/dev_service.h"
#include "vyr/owner/owner.h"
#include "vyr/state/app_state.h"

namespace {

// Sets up the development service in a scratch directory, with one account that owns topics
// topics, made directly on the service rather than through requests. It also sets up an app state
// holding that account's session. ready_ becomes true only when every step succeeds.
class Rig {
 public:
  explicit Rig(int topics) {
    // The process id in the name keeps concurrent benchmark processes apart, and the remove_all
    // clears anything a process with the same pid left behind.
    dir_ =
        std::filesystem::temp_directory_path() / ("vyr-bench-owner-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    vyr::devservice::DevServiceOptions o;
    o.data_dir = (dir_ / "service").string();
    service_ = std::make_unique<vyr::devservice::DevService>(o);
    if (!service_->start().ok()) return;
    vyr::net::HttpClientOptions ho;
    ho.extra_ca_file = service_->ca_cert_path();
    auto client = vyr::net::HttpClient::create(ho);
    auto account = service_->create_account("owner@example.com");
    auto session = service_->create_session(*account);
    if (!client.ok() || !account.ok() || !session.ok()) return;
    for (int i = 0; i < topics; ++i) {
      vyr::devservice::TopicSpec spec;
      spec.alias = "topic " + std::to_string(i);
      spec.owner_account = *account;
      if (!service_->create_topic(spec).ok()) return;
    }
    vyr::AppData data;
    data.config.http_base = service_->api_base();
    data.session = *session;
    data.data_dir = dir_.string();
    state_ = std::make_shared<vyr::AppState>(std::move(data), *client, vyr::Host{});
    ready_ = true;
  }
  // Stops the service before deleting the directory it stores its data in.
  ~Rig() {
    if (service_) service_->stop();
    std::filesystem::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  vyr::AppState& state() { return *state_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::shared_ptr<vyr::AppState> state_;
  bool ready_ = false;
};

// range(0) is the number of topics the account owns, 50 as registered.
void BM_OwnerListTopics(benchmark::State& bench) {
  Rig rig(static_cast<int>(bench.range(0)));
  if (!rig.ready()) {
    bench.SkipWithError("the development service did not start");
    return;
  }
  size_t bytes = 0;
  for (auto _ : bench) {
    auto answer = vyr::owner::owner_list_topics(rig.state());
    if (!answer.ok()) {
      bench.SkipWithError(answer.error().c_str());
      return;
    }
    // Keeps the size of the last answer, which is reported once as answer_bytes.
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OwnerListTopics)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
