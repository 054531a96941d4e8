// The account side against the development service in-process over TLS: the start chain from
// the start task to restart_sync, and one account follow sync with 50 followed topics.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "vyr/account/chain.h"
#include "vyr/account/follow_sync.h"
#include "vyr/devservice/dev_service.h"
#include "vyr/state/app_state.h"

namespace {

namespace fs = std::filesystem;

std::string tid(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "t_%024x", n);
  return buf;
}

class Service {
 public:
  Service() {
    dir_ = fs::temp_directory_path() / ("vyr-bench-account-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    vyr::devservice::DevServiceOptions o;
    o.data_dir = (dir_ / "service").string();
    service_ = std::make_unique<vyr::devservice::DevService>(o);
    if (!service_->start().ok()) std::abort();
    vyr::net::HttpClientOptions ho;
    ho.extra_ca_file = service_->ca_cert_path();
    client_ = vyr::net::HttpClient::create(ho).value();
    account_ = service_->create_account("bench@example.test").value();
    session_ = service_->create_session(account_).value();
  }
  ~Service() {
    service_->stop();
    fs::remove_all(dir_);
  }

  // A signed-in state following `n` topics; restart_sync counts instead of starting delivery.
  std::shared_ptr<vyr::AppState> state(int n, std::atomic<int>* restarts) {
    vyr::AppData data;
    data.config.http_base = service_->api_base();
    data.config.ws_base = service_->gateway_base();
    for (int i = 1; i <= n; ++i) {
      vyr::Subscription s;
      s.topic_id = tid(i);
      s.digest = "off";
      data.config.subscriptions.push_back(s);
    }
    data.data_dir = (dir_ / "client").string();
    data.session = session_;
    vyr::Host host;
    host.start_sync = [restarts](std::shared_ptr<vyr::AppState>, uint64_t) { ++*restarts; };
    return std::make_shared<vyr::AppState>(std::move(data), client_, std::move(host));
  }
  void account_follows(int n) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i <= n; ++i)
      list.push_back({{"topic_id", tid(i)},
                      {"muted", false},
                      {"hidden", false},
                      {"loudness", 3},
                      {"digest", "off"},
                      {"local_alias", ""}});
    (void)service_->set_account_follows(account_, list.dump());
  }
  void own_topics(int n) {
    for (int i = 1; i <= n; ++i)
      (void)service_->create_topic({.id = tid(1000 + i), .owner_account = account_});
  }

 private:
  fs::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::shared_ptr<vyr::net::HttpClient> client_;
  std::string account_, session_;
};

Service& service() {
  static Service s;
  return s;
}

// The start task's accounts part (device key mint, merge, owned topics, follow sync, profile
// pull) through restart_sync, for a signed-in installation following `range(0)` topics.
void BM_StartChain(benchmark::State& st) {
  Service& svc = service();
  static bool owned = (svc.own_topics(3), true);
  (void)owned;
  std::atomic<int> restarts{0};
  for (auto _ : st) {
    st.PauseTiming();
    svc.account_follows(static_cast<int>(st.range(0)));
    auto state = svc.state(static_cast<int>(st.range(0)), &restarts);
    st.ResumeTiming();
    vyr::account::device_startup_steps(state);
    vyr::restart_sync(state);
  }
  if (restarts.load() != static_cast<int>(st.iterations()))
    st.SkipWithError("restart_sync missing");
}
BENCHMARK(BM_StartChain)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One account follow sync with 50 followed topics: range(0) = 0 when the lists agree (GET
// only), 1 when one topic's preference changed here (GET, then PUT of all 50).
void BM_FollowSync50(benchmark::State& st) {
  Service& svc = service();
  std::atomic<int> restarts{0};
  svc.account_follows(50);
  auto state = svc.state(50, &restarts);
  for (auto _ : st) {
    if (st.range(0) == 1) {
      auto g = state->lock();
      g->config.subscriptions[7].muted = !g->config.subscriptions[7].muted;
      g->config.pending_prefs = {tid(8)};
    }
    if (!vyr::account::account_follow_sync(state).ok()) st.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_FollowSync50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
