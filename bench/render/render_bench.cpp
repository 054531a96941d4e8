// render_body on 1 MiB bodies beside cmark-gfm alone on the same bytes. The Markdown path
// (cmark-gfm + the sanitiser) should stay within 3x of cmark-gfm alone.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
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

BENCHMARK(BM_RenderBodyMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkAloneMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderBodyJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CmarkAloneJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeHostile)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
