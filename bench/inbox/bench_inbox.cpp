// The whole live path against the in-process development service over TLS: a frame in, the
// store and the envelopes.json rewrite, the notification decision, the snapshot and the tray
// rebuild out. Reports envelopes per second, and publish-to-"vyr-state" latency.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vyr/devservice/dev_service.h"
#include "vyr/inbox/gateway.h"
#include "vyr/inbox/records.h"
#include "vyr/inbox/state.h"
#include "vyr/state/app_state.h"
#include "vyr/util/file.h"
#include "vyr/util/log.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// One service, one state and `topics` connected gateway tasks.
class Rig {
 public:
  explicit Rig(int topics) {
    dir_ =
        std::filesystem::temp_directory_path() / ("vyr-bench-inbox-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    vyr::devservice::DevServiceOptions o;
    o.data_dir = (dir_ / "service").string();
    o.threads = 2;
    service_ = std::make_unique<vyr::devservice::DevService>(o);
    if (!service_->start().ok()) return;
    ::setenv("SSL_CERT_FILE", service_->ca_cert_path().c_str(), 1);
    vyr::net::HttpClientOptions ho;
    ho.extra_ca_file = service_->ca_cert_path();
    auto client = vyr::net::HttpClient::create(ho);
    if (!client.ok()) return;

    vyr::AppData data;
    data.config.http_base = service_->api_base();
    data.config.ws_base = service_->gateway_base();
    data.data_dir = dir_.string();
    for (int i = 0; i < topics; ++i) {
      auto t = service_->create_topic({});
      topics_.push_back(t->id);
      vyr::Subscription s;
      s.topic_id = t->id;
      data.config.subscriptions.push_back(s);
    }
    vyr::Host host;
    host.emit = [this](const std::string& event, const std::string& payload) {
      // Stands in for the web view: the payload is built and handed over whole.
      bytes_ += event.size() + payload.size();
      std::lock_guard l(mu_);
      ++emitted_;
      cv_.notify_all();
      return true;
    };
    // The main thread: closures run where they are posted (the tray rebuild, toasts).
    host.post = [](std::function<void()> fn) {
      fn();
      return true;
    };
    host.rebuild_tray = [this](const vyr::ConnectionStatus& s,
                               const std::vector<vyr::RecentItem>& recent) {
      bytes_ += vyr::inbox::status_text(s).size() + recent.size();
    };
    host.show_toast = [this](const std::string& t, const std::string& x, bool,
                             vyr::platform::Urgency) { bytes_ += t.size() + x.size(); };
    host.start_sync = vyr::inbox::start_sync_supervisor;
    state_ = std::make_shared<vyr::AppState>(std::move(data), *client, std::move(host));
    vyr::restart_sync(state_);
    for (const auto& t : topics_) {
      if (!service_->wait_for_gateway_connections(t, 1, 20s)) return;
    }
    // Let the "connected" writes settle.
    std::this_thread::sleep_for(200ms);
    ready_ = true;
  }

  ~Rig() {
    if (state_) {
      state_->sync_generation += 1;
      state_->stopping = true;
    }
    if (service_) service_->stop();
    std::this_thread::sleep_for(1100ms);  // the tasks' read wait
    vyr::flush_store_files();             // the written-behind envelopes.json
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  const std::vector<std::string>& topics() const { return topics_; }

  uint64_t emitted() {
    std::lock_guard l(mu_);
    return emitted_;
  }
  bool wait_emitted(uint64_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return emitted_ >= n; });
  }

  // Announcements are paced (a few a second), so arrival is read from the state itself: the
  // envelope published as `n` (the last of a batch) is in the inbox.
  bool wait_arrived(int n, std::chrono::milliseconds timeout = 30s) {
    const std::string title = "Build " + std::to_string(n) + " finished";
    const auto until = steady::now() + timeout;
    while (steady::now() < until) {
      {
        auto data = state_->lock();
        for (const auto& e : data->envelopes) {
          if (e.title == title) return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  bool publish(const std::string& topic, int n) {
    vyr::devservice::PublishSpec p;
    p.topic_id = topic;
    p.title = "Build " + std::to_string(n) + " finished";
    p.body = "body";
    p.fields_json = R"({"preview":"All 214 checks passed on the main branch"})";
    return service_->publish(p).ok();
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::shared_ptr<vyr::AppState> state_;
  std::vector<std::string> topics_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t emitted_ = 0;
  std::atomic<uint64_t> bytes_{0};
  bool ready_ = false;
};

// Envelopes through the whole path, published back to back, spread over the topics.
void BM_LivePathThroughput(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  Rig rig(static_cast<int>(st.range(0)));
  if (!rig.ready()) {
    st.SkipWithError("the development service could not be set up");
    return;
  }
  const int batch = 1000;
  int n = 0;
  uint64_t total = 0;
  for (auto _ : st) {
    for (int i = 0; i < batch; ++i, ++n) {
      if (!rig.publish(rig.topics()[static_cast<size_t>(n) % rig.topics().size()], n)) {
        st.SkipWithError("publish failed");
        return;
      }
    }
    if (!rig.wait_arrived(n - 1)) {
      st.SkipWithError("envelopes did not arrive");
      return;
    }
    total += batch;
  }
  st.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LivePathThroughput)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// One envelope at a time: from the publish call at the service to "vyr-state" emitted.
void BM_PublishToStateLatency(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  Rig rig(static_cast<int>(st.range(0)));
  if (!rig.ready()) {
    st.SkipWithError("the development service could not be set up");
    return;
  }
  std::vector<double> us;
  int n = 0;
  for (auto _ : st) {
    const uint64_t before = rig.emitted();
    const auto t0 = steady::now();
    if (!rig.publish(rig.topics()[static_cast<size_t>(n * 7) % rig.topics().size()], n)) {
      st.SkipWithError("publish failed");
      return;
    }
    if (!rig.wait_emitted(before + 1)) {
      st.SkipWithError("envelope did not arrive");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
    ++n;
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  st.counters["median_us"] = pct(0.5);
  st.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_PublishToStateLatency)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The part of the path after the frame is read: parse, store, envelopes.json rewrite, decision
// and snapshot, with a full store (200 envelopes), no network.
void BM_HandleFrame(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  auto dir =
      std::filesystem::temp_directory_path() / ("vyr-bench-frame-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  vyr::AppData data;
  data.data_dir = dir.string();
  vyr::Subscription s;
  s.topic_id = "t_0123456789abcdef01234567";
  data.config.subscriptions.push_back(s);
  std::atomic<uint64_t> sink{0};
  vyr::Host host;
  host.emit = [&](const std::string&, const std::string& p) {
    sink += p.size();
    return true;
  };
  host.post = [](std::function<void()> fn) {
    fn();
    return true;
  };
  host.rebuild_tray = [&](const vyr::ConnectionStatus&, const std::vector<vyr::RecentItem>& r) {
    sink += r.size();
  };
  host.show_toast = [&](const std::string& t, const std::string&, bool, vyr::platform::Urgency) {
    sink += t.size();
  };
  vyr::AppState state(std::move(data), nullptr, std::move(host));
  int n = 0;
  for (auto _ : st) {
    std::string frame =
        R"({"id":"m)" + std::to_string(n++) +
        R"(","topic_id":"t_0123456789abcdef01234567","ts":"2025-01-01T00:00:00Z",)"
        R"("title":"Build finished","body_bytes":120,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("preview":"All 214 checks passed on the main branch"})";
    vyr::inbox::handle_gateway_message(state, "t_0123456789abcdef01234567",
                                       vyr::net::WsItem{vyr::net::WsItem::Kind::kText, frame});
  }
  st.SetItemsProcessed(st.iterations());
  vyr::flush_store_files();  // the written-behind envelopes.json and read marks
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_HandleFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
