// The whole live path against the in-process development service over TLS: a frame in, the
// store and the envelopes.json rewrite, the notification decision, the snapshot and the tray
// rebuild out. Reports envelopes per second, publish-to-"vyr-state" latency, the start-up with
// 50 topics (backfill and gateway connections over TLS), and side by side in one process the
// figures that should stay flat: 1 against 50 topics, and a frame into an empty against a full
// inbox, each with its ratio.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vyr/devservice/dev_service.h"
#include "vyr/inbox/catch_up.h"
#include "vyr/inbox/gateway.h"
#include "vyr/inbox/records.h"
#include "vyr/inbox/state.h"
#include "vyr/inbox/store.h"
#include "vyr/state/app_state.h"
#include "vyr/util/clock.h"
#include "vyr/util/file.h"
#include "vyr/util/log.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Pacing time that runs a thousand times faster than real time: every announcement interval
// has passed by the next publish, so each envelope is announced as one on a quiet inbox is.
class HurriedClock : public vyr::Clock {
 public:
  vyr::WallTime now() const override { return std::chrono::system_clock::now(); }
  steady::time_point steady_now() const override {
    return start_ + (steady::now() - start_) * kSpeed;
  }
  void sleep_for(vyr::Duration d) override { std::this_thread::sleep_for(d / kSpeed); }

 private:
  static constexpr int kSpeed = 1000;
  const steady::time_point start_ = steady::now();
};

double cpu_us(clockid_t which) {
  timespec t{};
  ::clock_gettime(which, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One client state following its own topics of the rig's service. What its hooks count lives
// apart, shared with them: tasks of the state may still run a moment after the rig is gone.
class Client {
 public:
  std::shared_ptr<vyr::AppState> state;
  std::vector<std::string> topics;

  uint64_t emitted() {
    std::lock_guard l(seen_->mu);
    return seen_->emitted;
  }
  bool wait_emitted(uint64_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock l(seen_->mu);
    return seen_->cv.wait_for(l, timeout, [&] { return seen_->emitted >= n; });
  }

  // Announcements are paced (a few a second), so arrival is read from the state itself: the
  // envelope published as `n` (the last of a batch) is in the inbox.
  bool wait_arrived(int n, std::chrono::milliseconds timeout = 30s) {
    const std::string title = "Build " + std::to_string(n) + " finished";
    const auto until = steady::now() + timeout;
    while (steady::now() < until) {
      {
        auto data = state->lock();
        for (const auto& e : data->envelopes) {
          if (e.title == title) return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  vyr::Host host() {
    vyr::Host host;
    host.emit = [seen = seen_](const std::string& event, const std::string& payload) {
      // Stands in for the web view: the payload is built and handed over whole.
      seen->bytes += event.size() + payload.size();
      std::lock_guard l(seen->mu);
      ++seen->emitted;
      seen->cv.notify_all();
      return true;
    };
    // The main thread: closures run where they are posted (the tray rebuild, toasts).
    host.post = [](std::function<void()> fn) {
      fn();
      return true;
    };
    host.rebuild_tray = [seen = seen_](const vyr::ConnectionStatus& s,
                                       const std::vector<vyr::RecentItem>& recent) {
      seen->bytes += vyr::inbox::status_text(s).size() + recent.size();
    };
    host.show_toast = [seen = seen_](const std::string& t, const std::string& x, bool,
                                     vyr::platform::Urgency) {
      seen->bytes += t.size() + x.size();
    };
    host.start_sync = vyr::inbox::start_sync_supervisor;
    return host;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t emitted = 0;
    std::atomic<uint64_t> bytes{0};
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// One service and one client per entry of `topic_counts`, each following that many topics
// through connected gateway tasks.
class Rig {
 public:
  explicit Rig(const std::vector<int>& topic_counts, bool hurried_pacing = false) {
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
    auto http = vyr::net::HttpClient::create(ho);
    if (!http.ok()) return;

    for (size_t c = 0; c < topic_counts.size(); ++c) {
      auto& client = *clients_.emplace_back(std::make_unique<Client>());
      vyr::AppData data;
      data.config.http_base = service_->api_base();
      data.config.ws_base = service_->gateway_base();
      data.data_dir = (dir_ / ("client" + std::to_string(c))).string();
      std::filesystem::create_directories(data.data_dir);
      for (int i = 0; i < topic_counts[c]; ++i) {
        auto t = service_->create_topic({});
        client.topics.push_back(t->id);
        vyr::Subscription s;
        s.topic_id = t->id;
        data.config.subscriptions.push_back(s);
      }
      client.state = std::make_shared<vyr::AppState>(std::move(data), *http, client.host());
      if (hurried_pacing) client.state->pacing.clock = std::make_shared<HurriedClock>();
      const auto t0 = steady::now();
      const double cpu0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
      vyr::restart_sync(client.state);
      for (const auto& t : client.topics) {
        if (!service_->wait_for_gateway_connections(t, 1, 20s)) return;
      }
      start_seconds_ += std::chrono::duration<double>(steady::now() - t0).count();
      start_cpu_us_ += cpu_us(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    }
    // Let the "connected" writes settle.
    std::this_thread::sleep_for(200ms);
    ready_ = true;
  }

  ~Rig() {
    for (auto& c : clients_) {
      if (!c->state) continue;
      c->state->sync_generation += 1;
      c->state->stopping = true;
    }
    if (service_) service_->stop();
    std::this_thread::sleep_for(1100ms);  // the tasks' read wait
    vyr::flush_store_files();             // the written-behind envelopes.json
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  // From the sync's start to every topic's gateway connected, summed over the clients: wall time
  // and the whole process's CPU (the service's share included).
  double start_seconds() const { return start_seconds_; }
  double start_cpu_us() const { return start_cpu_us_; }
  Client& client(size_t i = 0) { return *clients_[i]; }

  bool publish(const std::string& topic, int n) {
    vyr::devservice::PublishSpec p;
    p.topic_id = topic;
    p.title = "Build " + std::to_string(n) + " finished";
    p.body = "body";
    p.fields_json = R"({"preview":"All 214 checks passed on the main branch"})";
    return service_->publish(p).ok();
  }

  // `count` envelopes published back to back, spread over the client's topics, numbered from
  // *n on; false when a publish fails or the last one does not arrive.
  bool publish_batch(Client& client, int count, int* n) {
    for (int i = 0; i < count; ++i, ++*n) {
      if (!publish(client.topics[static_cast<size_t>(*n) % client.topics.size()], *n)) return false;
    }
    return client.wait_arrived(*n - 1);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<vyr::devservice::DevService> service_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool ready_ = false;
  double start_seconds_ = 0;
  double start_cpu_us_ = 0;
};

// Envelopes through the whole path, published back to back, spread over the topics.
void BM_LivePathThroughput(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  Rig rig({static_cast<int>(st.range(0))});
  if (!rig.ready()) {
    st.SkipWithError("the development service could not be set up");
    return;
  }
  const int batch = 1000;
  int n = 0;
  uint64_t total = 0;
  for (auto _ : st) {
    if (!rig.publish_batch(rig.client(), batch, &n)) {
      st.SkipWithError("envelopes were not published or did not arrive");
      return;
    }
    total += batch;
  }
  st.counters["envelopes_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LivePathThroughput)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// Side by side on one service: a client following 1 topic and one following 50, fed batches in
// turn. A topic more should cost the live path next to nothing, so the ratio should stay near 1.
void BM_LivePathOneVsFiftyTopics(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  Rig rig({1, 50});
  if (!rig.ready()) {
    st.SkipWithError("the development service could not be set up");
    return;
  }
  const int batch = 500;
  int n = 0;
  double one_s = 0, fifty_s = 0;
  uint64_t batches = 0;
  for (auto _ : st) {
    const auto t0 = steady::now();
    const bool one = rig.publish_batch(rig.client(0), batch, &n);
    const auto t1 = steady::now();
    const bool fifty = one && rig.publish_batch(rig.client(1), batch, &n);
    const auto t2 = steady::now();
    if (!fifty) {
      st.SkipWithError("envelopes were not published or did not arrive");
      return;
    }
    one_s += std::chrono::duration<double>(t1 - t0).count();
    fifty_s += std::chrono::duration<double>(t2 - t1).count();
    ++batches;
  }
  const double sent = static_cast<double>(batches) * batch;
  st.counters["one_topic_per_s"] = sent / one_s;
  st.counters["fifty_topics_per_s"] = sent / fifty_s;
  st.counters["one_over_fifty"] = fifty_s / one_s;
}
BENCHMARK(BM_LivePathOneVsFiftyTopics)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up with 50 followed topics: the backfill of every topic at once, then a gateway
// connection per topic, each over TLS. Reports the time until all are connected and the CPU the
// process spent meanwhile.
void BM_StartFiftyTopics(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  double seconds = 0, cpu = 0;
  for (auto _ : st) {
    Rig rig({50});
    if (!rig.ready()) {
      st.SkipWithError("the development service could not be set up");
      return;
    }
    seconds += rig.start_seconds();
    cpu += rig.start_cpu_us();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["connected_ms"] = seconds * 1e3 / n;
  st.counters["cpu_ms"] = cpu / 1e3 / n;
}
BENCHMARK(BM_StartFiftyTopics)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One envelope at a time: from the publish call at the service to "vyr-state" emitted, as on a
// quiet inbox (the pacing interval has passed before each publish).
void BM_PublishToStateLatency(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  Rig rig({static_cast<int>(st.range(0))}, /*hurried_pacing=*/true);
  if (!rig.ready()) {
    st.SkipWithError("the development service could not be set up");
    return;
  }
  Client& client = rig.client();
  std::vector<double> us;
  int n = 0;
  for (auto _ : st) {
    const uint64_t before = client.emitted();
    const auto t0 = steady::now();
    if (!rig.publish(client.topics[static_cast<size_t>(n * 7) % client.topics.size()], n)) {
      st.SkipWithError("publish failed");
      return;
    }
    if (!client.wait_emitted(before + 1)) {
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

constexpr const char* kFrameTopic = "t_0123456789abcdef01234567";

std::string frame_text(int n) {
  return R"({"id":"m)" + std::to_string(n) +
         R"(","topic_id":"t_0123456789abcdef01234567",)"
         R"("ts":"2025-01-01T00:00:00Z","title":"Build finished","body_bytes":120,)"
         R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
         R"("preview":"All 214 checks passed on the main branch"})";
}

// A state following one topic, with its data in its own scratch folder and hooks that only
// count what they are handed. Unpaced, it is not held by a shared_ptr, so every envelope is
// announced at once, as a lone envelope into a quiet inbox is: each frame pays for its whole
// path, "vyr-state" included. Paced, it runs as in the app, where a burst is announced a few
// times a second from a task of its own.
class FrameRig {
 public:
  FrameRig(const std::string& name, bool paced) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vyr-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    vyr::AppData data;
    data.data_dir = dir_.string();
    vyr::Subscription s;
    s.topic_id = kFrameTopic;
    data.config.subscriptions.push_back(s);
    vyr::Host host;
    host.emit = [sink = sink_](const std::string&, const std::string& p) {
      *sink += p.size();
      return true;
    };
    host.post = [](std::function<void()> fn) {
      fn();
      return true;
    };
    host.rebuild_tray = [sink = sink_](const vyr::ConnectionStatus&,
                                       const std::vector<vyr::RecentItem>& r) {
      *sink += r.size();
    };
    host.show_toast = [sink = sink_](const std::string& t, const std::string&, bool,
                                     vyr::platform::Urgency) { *sink += t.size(); };
    if (paced) {
      shared_ = std::make_shared<vyr::AppState>(std::move(data), nullptr, std::move(host));
      state_ = shared_.get();
    } else {
      owned_ = std::make_unique<vyr::AppState>(std::move(data), nullptr, std::move(host));
      state_ = owned_.get();
    }
  }
  ~FrameRig() {
    shared_.reset();
    owned_.reset();
    vyr::flush_store_files();  // the written-behind envelopes.json
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void handle(int n) {
    vyr::inbox::handle_gateway_message(
        *state_, kFrameTopic, vyr::net::WsItem{vyr::net::WsItem::Kind::kText, frame_text(n)});
  }
  vyr::AppState& state() { return *state_; }
  void empty_store() {
    auto data = state_->lock();
    data->envelopes.clear();
    data->envelope_ids.clear();
  }
  size_t stored() { return state_->lock()->envelopes.size(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<uint64_t>> sink_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<vyr::AppState> shared_;
  std::unique_ptr<vyr::AppState> owned_;
  vyr::AppState* state_ = nullptr;
};

// The part of the path after the frame is read: parse, store, envelopes.json rewrite, decision
// and snapshot, with a full store (200 envelopes), no network.
void BM_HandleFrame(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  FrameRig rig("frame", /*paced=*/false);
  int n = 0;
  for (auto _ : st) rig.handle(n++);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HandleFrame)->Unit(benchmark::kMicrosecond);

// Side by side in one process, in interleaved blocks: the CPU one frame costs into an inbox kept
// empty and into a full one (200 envelopes). The ratios are the figures to watch: a new envelope
// should cost the same at 0 and at 200. "thread" is the handling thread alone; "process" adds
// the background writer that saves envelopes.json and, paced, the announcing task. Argument:
// 0 every frame announced at once, 1 paced as in the app.
void BM_EnvelopeCostEmptyVsFull(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  const bool paced = st.range(0) != 0;
  FrameRig empty("empty", paced), full("full", paced);
  int n = 0;
  while (full.stored() < vyr::inbox::MAX_ENVELOPES) full.handle(n++);
  const int block = 100;
  double empty_thread = 0, full_thread = 0, empty_process = 0, full_process = 0;
  int64_t blocks = 0;
  for (auto _ : st) {
    const double t0 = cpu_us(CLOCK_THREAD_CPUTIME_ID), p0 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < block; ++i) {
      empty.empty_store();
      empty.handle(n++);
    }
    vyr::flush_store_files();
    const double t1 = cpu_us(CLOCK_THREAD_CPUTIME_ID), p1 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < block; ++i) full.handle(n++);
    vyr::flush_store_files();
    const double t2 = cpu_us(CLOCK_THREAD_CPUTIME_ID), p2 = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
    empty_thread += t1 - t0;
    full_thread += t2 - t1;
    empty_process += p1 - p0;
    full_process += p2 - p1;
    ++blocks;
  }
  const double per = static_cast<double>(blocks * block);
  st.counters["empty_thread_us"] = empty_thread / per;
  st.counters["full_thread_us"] = full_thread / per;
  st.counters["thread_full_over_empty"] = empty_thread > 0 ? full_thread / empty_thread : 0;
  st.counters["empty_process_us"] = empty_process / per;
  st.counters["full_process_us"] = full_process / per;
  st.counters["process_full_over_empty"] = empty_process > 0 ? full_process / empty_process : 0;
}
BENCHMARK(BM_EnvelopeCostEmptyVsFull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A topic with a long history: `count` envelopes of kFrameTopic, a millisecond apart, newest
// first as the service lists them; ids "h{i}".
std::vector<vyr::Envelope> long_page(int count, int offset = 0) {
  std::vector<vyr::Envelope> page;
  page.reserve(static_cast<size_t>(count));
  for (int i = count - 1 + offset; i >= offset; --i) {
    vyr::Envelope e;
    e.id = "h" + std::to_string(i);
    e.topic_id = kFrameTopic;
    char ts[40];
    std::snprintf(ts, sizeof ts, "2025-01-01T%02d:%02d:%02d.%03dZ", i / 3600000, i / 60000 % 60,
                  i / 1000 % 60, i % 1000);
    e.ts = ts;
    e.title = "Build finished";
    e.preview = "All 214 checks passed on the main branch";
    page.push_back(std::move(e));
  }
  return page;
}

// A connection's catch-up of a topic with a 40,000-envelope history into a full inbox that holds
// the newest 200 of it (the page's reading excluded): argument 0, nothing new (every connection's
// usual case: no write, no state); argument 100, the page also holds 100 envelopes published
// during the gap, announced and stored.
void BM_CatchUpLongPage(benchmark::State& st) {
  vyr::process_logger().set_observer({});
  const int news = static_cast<int>(st.range(0));
  constexpr int kHistory = 40000;
  FrameRig rig("catchup", /*paced=*/false);
  const std::vector<vyr::Envelope> history = long_page(kHistory);
  int round = 0;
  for (auto _ : st) {
    rig.empty_store();
    vyr::inbox::TopicWatch watch(kFrameTopic);
    const uint64_t generation = rig.state().generation();
    (void)vyr::inbox::take_catch_up_page(rig.state(), generation, watch, 0, history);  // backfill
    {
      auto data = rig.state().lock();
      watch.connected(1);
    }
    std::vector<vyr::Envelope> page = long_page(news, kHistory + 1000 * round++);
    page.insert(page.end(), history.begin(), history.end());
    vyr::flush_store_files();
    const auto start = steady::now();
    const size_t announced =
        vyr::inbox::take_catch_up_page(rig.state(), generation, watch, 1, std::move(page));
    vyr::flush_store_files();  // the write it started, if any
    st.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
    if (announced != static_cast<size_t>(news)) return st.SkipWithError("wrong announcements");
  }
  st.counters["page"] = kHistory + news;
}
BENCHMARK(BM_CatchUpLongPage)->Arg(0)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
