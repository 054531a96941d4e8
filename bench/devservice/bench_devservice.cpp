// How fast the development service turns a publish into gateway frames, so client benchmarks
// can tell that the service is not their bottleneck. Real TLS sockets on loopback.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_client.h"
#include "vyr/devservice/dev_service.h"

namespace vyr::devservice {
namespace {

DevService& service() {
  static std::unique_ptr<DevService> svc = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "vyr-bench-devservice";
    auto s = std::make_unique<DevService>(DevServiceOptions{.data_dir = dir});
    auto started = s->start();
    if (!started) std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return s;
  }();
  return *svc;
}

struct Subscriber {
  std::string topic;
  std::unique_ptr<testing::WsClient> client;
};

std::vector<Subscriber> subscribe(int topics) {
  DevService& svc = service();
  std::vector<Subscriber> subs;
  for (int i = 0; i < topics; ++i) {
    auto t = svc.create_topic({});
    if (!t) continue;
    auto c = testing::WsClient::connect(
        {.port = svc.ports().gateway, .ca_file = svc.ca_cert_path()}, "/?topic=" + t->id);
    if (!c.client) continue;
    svc.wait_for_gateway_connections(t->id, 1, std::chrono::seconds(5));
    subs.push_back({t->id, std::move(c.client)});
  }
  return subs;
}

// One publish, then the frame read on the subscriber: the end-to-end latency of one envelope.
void BM_PublishToFrameLatency(benchmark::State& state) {
  auto subs = subscribe(1);
  if (subs.size() != 1) return state.SkipWithError("subscribe failed");
  for (auto _ : state) {
    auto p = service().publish({.topic_id = subs[0].topic, .title = "bench", .body = "body"});
    auto f = subs[0].client->read();
    if (!p || !f) return state.SkipWithError("publish or read failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToFrameLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One publish to each of 50 topics with one connection each, then every frame read.
void BM_FramesTo50Topics(benchmark::State& state) {
  auto subs = subscribe(50);
  if (subs.size() != 50) return state.SkipWithError("subscribe failed");
  for (auto _ : state) {
    for (auto& s : subs)
      if (!service().publish({.topic_id = s.topic, .title = "bench", .body = "body"}))
        return state.SkipWithError("publish failed");
    for (auto& s : subs)
      if (!s.client->read()) return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FramesTo50Topics)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vyr::devservice

BENCHMARK_MAIN();
