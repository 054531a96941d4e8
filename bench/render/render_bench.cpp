// render_body beside cmark-gfm alone on the same bytes. Goals: a README-like body within 1.5x
// of cmark-gfm alone at 1 KiB, 64 KiB and 1 MiB, deeply nested quotes within 3x, and the
// synthetic body (raw HTML in most blocks) within 3x, and the README-like body at 1 MiB within
// 1.2x in a run of calls (not only the first). The side-by-side runs print the ratio. Memory:
// a megabyte body leaves next to nothing resident once its render is done.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "vyr/render/body.h"
#include "vyr/render/sanitize.h"

namespace {

constexpr std::size_t kSize = 1 << 20;

// A message body of the kind publishers send: headings, prose with inline markup and links,
// lists, task lists, tables, code blocks and some inline HTML.
std::string markdown_document() {
  std::string doc;
  for (int i = 0; doc.size() < kSize; ++i) {
    std::string n = std::to_string(i);
    doc += "## Build " + n + " finished\n\n";
    doc += "The *nightly* run **" + n +
           "** on `main` finished in ~~42~~ 41 minutes; see the "
           "[log](https://ci.example.com/runs/" +
           n + ") and <span title=\"t\">notes</span>.\n\n";
    doc += "- [x] compile\n- [ ] deploy to <b>staging</b>\n- item with a [link](/relative/" + n +
           ")\n\n";
    doc +=
        "| step | time | result |\n|:---|---:|:---:|\n| build | 12s | ok |\n| test | 3m | "
        "ok |\n\n";
    doc += "```rust\nfn main() { println!(\"hello " + n + "\"); }\n```\n\n";
    doc +=
        "> quoted <img src=\"https://img.example.com/a.png\" alt=\"a\" onerror=\"x()\"> text\n\n";
  }
  doc.resize(kSize);
  return doc;
}

std::string json_document() {
  std::string doc = "[";
  for (int i = 0; doc.size() < kSize - 200; ++i) {
    if (i) doc += ",";
    std::string n = std::to_string(i);
    doc += "{\"id\":\"m" + n + "\",\"ok\":true,\"score\":" + n +
           ".5,\"tags\":[\"a\",\"b<c>\"],"
           "\"nested\":{\"z\":null,\"a\":\"text with spaces & quotes \\\"\"}}";
  }
  doc += "]";
  return doc;
}

const std::string& markdown_input() {
  static const std::string doc = markdown_document();
  return doc;
}
const std::string& json_input() {
  static const std::string doc = json_document();
  return doc;
}

// cmark-gfm alone, with the options and extensions render_body uses.
std::string cmark_alone(const std::string& text) {
  static const int registered = (cmark_gfm_core_extensions_ensure_registered(), 0);
  (void)registered;
  const int options = CMARK_OPT_UNSAFE | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, text.data(), text.size());
  cmark_node* doc = cmark_parser_finish(parser);
  char* html = cmark_render_html(doc, options, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  std::free(html);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

void run_render(benchmark::State& state, const std::string& input, const char* body_type) {
  vyr::render::EnvelopeFacts envelope;
  envelope.id = "m1";
  envelope.body_type = body_type;
  for (auto _ : state) {
    auto view = vyr::render::render_body(envelope, input, "text/markdown");
    benchmark::DoNotOptimize(view.html.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void run_cmark(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    std::string html = cmark_alone(input);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_RenderBodyMarkdown(benchmark::State& s) { run_render(s, markdown_input(), "markdown"); }
void BM_CmarkAloneMarkdown(benchmark::State& s) { run_cmark(s, markdown_input()); }
void BM_RenderBodyJson(benchmark::State& s) { run_render(s, json_input(), "json"); }
void BM_CmarkAloneJson(benchmark::State& s) { run_cmark(s, json_input()); }

// Hostile shapes, 1 MiB each: nesting, formatting elements re-opened or moved by the tree
// builder, self-closing tags that do or do not close. Each must stay within a second or so.
const char* const kHostile[][2] = {
    {"", "<div>"},
    {"", "<div><b>"},
    {"<svg/>", "<div/>"},
    {"", "<i><b><div></b></i>"},
    {"", "<p><i>"},
    {"<svg><desc>", "<div/>"},
    {"<math><mi>", "<div/>"},
    {"<table>", "<td><div>"},
    {"", "<a><div></a>"},
    {"<noscript>", "<div>"},
};

void BM_SanitizeHostile(benchmark::State& state) {
  const auto& shape = kHostile[state.range(0)];
  std::string input = shape[0];
  while (input.size() < kSize) input += shape[1];
  for (auto _ : state) {
    std::string html = vyr::render::sanitize_html(input);
    benchmark::DoNotOptimize(html.data());
  }
  state.SetLabel(std::string(shape[0]) + shape[1]);
}

// A project README as people write them: a centred logo in raw HTML, then headings, prose with
// inline markup and links, install commands, lists, a table and a note; no other raw HTML.
std::string readme_document(std::size_t size) {
  std::string doc =
      "<p align=\"center\"><img src=\"https://img.example.com/logo.png\" alt=\"logo\" "
      "width=\"120\"></p>\n\n# vyr-tools\n\n[![build](https://ci.example.com/badge.svg)]"
      "(https://ci.example.com) [![docs](https://docs.example.com/badge.svg)]"
      "(https://docs.example.com)\n\n";
  for (int i = 0; doc.size() < size; ++i) {
    std::string n = std::to_string(i);
    doc += "## Section " + n + "\n\n";
    doc += "This tool reads the *configuration* from `~/.config/vyr/" + n +
           ".toml` and talks to the **service** over HTTPS. See the [guide](https://docs."
           "example.com/guide/" +
           n +
           ") for details, or run `vyr help` for a summary of "
           "every command & option.\n\n";
    doc += "```sh\ncargo install vyr-tools --version 0." + n +
           "\nvyr login --user \"me@example.com\"\n```\n\n";
    doc +=
        "- fast start, no daemon\n- works offline with a local cache\n- 1. numbered\n"
        "  2. nested steps\n\n";
    doc +=
        "| option | default | meaning |\n|---|---|---|\n| `--quiet` | off | fewer lines |\n"
        "| `--jobs` | 4 | parallel fetches |\n\n";
    doc += "> **Note:** the cache lives in `$XDG_CACHE_HOME`; delete it to start over.\n\n";
  }
  doc.resize(size);
  return doc;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// render_body and cmark-gfm alone on the same input, interleaved in each iteration and timed in
// thread CPU time; "ratio" is ours over cmark's.
void run_side_by_side(benchmark::State& state, const std::string& input) {
  vyr::render::EnvelopeFacts envelope;
  envelope.id = "m1";
  envelope.body_type = "markdown";
  std::int64_t ours = 0;
  std::int64_t theirs = 0;
  for (auto _ : state) {
    std::int64_t t0 = thread_cpu_ns();
    auto view = vyr::render::render_body(envelope, input, "text/markdown");
    std::int64_t t1 = thread_cpu_ns();
    std::string html = cmark_alone(input);
    std::int64_t t2 = thread_cpu_ns();
    benchmark::DoNotOptimize(view.html.data());
    benchmark::DoNotOptimize(html.data());
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = static_cast<double>(ours) / n / 1e6;
  state.counters["cmark_ms"] = static_cast<double>(theirs) / n / 1e6;
  state.counters["ratio"] =
      theirs > 0 ? static_cast<double>(ours) / static_cast<double>(theirs) : 0;
}

void BM_ReadmeVsCmark(benchmark::State& state) {
  static std::map<std::int64_t, std::string> inputs;
  auto& input = inputs[state.range(0)];
  if (input.empty()) input = readme_document(static_cast<std::size_t>(state.range(0)));
  run_side_by_side(state, input);
}

void BM_NestedQuotesVsCmark(benchmark::State& state) {
  static const std::string input = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "> ";
    return s + "x";
  }();
  run_side_by_side(state, input);
}

void BM_SyntheticVsCmark(benchmark::State& state) { run_side_by_side(state, markdown_input()); }

// A run of calls: what a reader paging through long bodies costs once the first call has paid
// for setting up. Ten calls of ours back to back, then ten of cmark-gfm alone, so that neither
// inherits the other's warm memory; thread CPU, "ratio" is ours over cmark's.
void run_calls_side_by_side(benchmark::State& state, const std::string& input) {
  constexpr int kRun = 10;
  vyr::render::EnvelopeFacts envelope;
  envelope.id = "m1";
  envelope.body_type = "markdown";
  std::int64_t ours = 0;
  std::int64_t theirs = 0;
  for (auto _ : state) {
    std::int64_t t0 = thread_cpu_ns();
    for (int i = 0; i < kRun; ++i) {
      auto view = vyr::render::render_body(envelope, input, "text/markdown");
      benchmark::DoNotOptimize(view.html.data());
    }
    std::int64_t t1 = thread_cpu_ns();
    for (int i = 0; i < kRun; ++i) {
      std::string html = cmark_alone(input);
      benchmark::DoNotOptimize(html.data());
    }
    std::int64_t t2 = thread_cpu_ns();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kRun;
  state.counters["ours_ms"] = static_cast<double>(ours) / n / 1e6;
  state.counters["cmark_ms"] = static_cast<double>(theirs) / n / 1e6;
  state.counters["ratio"] =
      theirs > 0 ? static_cast<double>(ours) / static_cast<double>(theirs) : 0;
}

// Resident memory of the process now, from /proc/self/statm; 0 when it cannot be read.
double resident_mb() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// What one megabyte body leaves resident once its render is done, after a short body has
// brought in the code. Registered first, so that it runs in a process that has rendered no long
// body before (run it alone with --benchmark_filter otherwise); each repetition after the first
// starts from what the earlier ones left.
void BM_ResidentAfterLongBody(benchmark::State& state) {
  static const std::string input = readme_document(1 << 20);
  vyr::render::EnvelopeFacts envelope;
  envelope.id = "m1";
  envelope.body_type = "markdown";
  benchmark::DoNotOptimize(
      vyr::render::render_body(envelope, readme_document(1 << 10), "text/markdown").html.data());
  double before = 0;
  double after = 0;
  for (auto _ : state) {
    before = resident_mb();
    {
      auto view = vyr::render::render_body(envelope, input, "text/markdown");
      benchmark::DoNotOptimize(view.html.data());
    }
    after = resident_mb();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_after_mb"] = after;
  state.counters["rss_left_mb"] = after - before;
}

void BM_ReadmeRunVsCmark(benchmark::State& state) {
  static const std::string input = readme_document(1 << 20);
  run_calls_side_by_side(state, input);
}

void BM_SyntheticRunVsCmark(benchmark::State& state) {
  run_calls_side_by_side(state, markdown_input());
}

BENCHMARK(BM_ResidentAfterLongBody)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadmeVsCmark)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedQuotesVsCmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntheticVsCmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadmeRunVsCmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyntheticRunVsCmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderBodyMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkAloneMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderBodyJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkAloneJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeHostile)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
