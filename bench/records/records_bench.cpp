// The store file of the inbox at its full size (200 envelopes, some with carried keys): how long
// reading and writing envelopes.json takes, since both run under the application lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vyr/records/envelope.h"

namespace {

std::string full_store_text() {
  std::string text = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ",";
    text +=
        R"({"id":"msg-)" + std::to_string(i) +
        R"(","topic_id":"topic-7","ts":"2025-03-07T09:05:03.042Z","title":"Build )" +
        std::to_string(i) +
        R"( finished","body_bytes":4096,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("tags":["ci","main"],"preview":"All 812 tests passed on the main branch after the merge of the night.",)"
        R"("run_id":"run-42","delivered":12,"opens":3,"unique_opens":2,"crypto":{"mode":"e2e_mls","epoch":9}})";
  }
  return text + "]";
}

void BM_ReadEnvelopesFile(benchmark::State& state) {
  const std::string text = full_store_text();
  for (auto _ : state) {
    auto list = vyr::read_envelope_list(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEnvelopesFile);

void BM_WriteEnvelopesFile(benchmark::State& state) {
  const auto store = vyr::read_envelope_list(full_store_text()).value();
  for (auto _ : state) {
    std::string out = vyr::envelopes_json_text(store);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteEnvelopesFile);

}  // namespace

BENCHMARK_MAIN();
