#include "vyr/app/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vyr::app {
namespace {

struct Outcome {
  std::optional<int> code;
  std::string out, err;
};

// Where standard output goes: in memory, on a device, or nowhere (closed at start).
struct Output {
  const char* device = nullptr;
  bool closed = false;
};

// Runs the command line with standard output in memory, or as `to` says.
Outcome run(std::vector<const char*> args, Output to = {}) {
  args.insert(args.begin(), "vyr");
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  std::FILE* out = to.closed   ? nullptr
                   : to.device ? std::fopen(to.device, "w")
                               : open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  Outcome o;
  o.code = handle_command_line(static_cast<int>(args.size()), args.data(), out, err);
  if (out) std::fclose(out);
  std::fclose(err);
  if (out_buf) o.out.assign(out_buf, out_len);
  o.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return o;
}

TEST(CommandLineTest, UsageAndVersionEndTheProcessAndMistakesAreOneLine) {
  struct Case {
    std::vector<const char*> args;
    std::optional<int> code;
    std::string out;  // start of what is written to standard output
    std::string err;
  } cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--version"}, 0, "vyr 0.2.3\n", ""},
      {{"-V"}, 0, "vyr 0.2.3\n", ""},
      {{"--help"}, 0, "Usage: vyr [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: vyr [--help | --version]\n", ""},
      {{"--verbose"}, 2, "", "vyr: unknown option '--verbose' (see 'vyr --help')\n"},
      {{"-x"}, 2, "", "vyr: unknown option '-x' (see 'vyr --help')\n"},
      {{"https://example.com"},
       2,
       "",
       "vyr: unexpected argument 'https://example.com' (see 'vyr --help')\n"},
      {{"-"}, 2, "", "vyr: unexpected argument '-' (see 'vyr --help')\n"},
      {{"--version", "now"}, 2, "", "vyr: unexpected argument 'now' (see 'vyr --help')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out.substr(0, c.out.size()), c.out);
    if (c.out.empty()) {
      EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(o.err, c.err);
  }
  const std::string usage = run({"--help"}).out;
  EXPECT_NE(usage.find("--version"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
}

// An answer that did not arrive is a failure with one line, never a silent success: on a full
// device, or with standard output closed at start (it is on /dev/null by then, where a write
// succeeds).
TEST(CommandLineTest, AnAnswerThatCannotBeWrittenFails) {
  struct Case {
    const char* arg;
    Output to;
    std::string err;
  } cases[] = {
      {"--version", {"/dev/full"}, "vyr: cannot write the version: No space left on device\n"},
      {"-V", {"/dev/full"}, "vyr: cannot write the version: No space left on device\n"},
      {"--help", {"/dev/full"}, "vyr: cannot write the usage: No space left on device\n"},
      {"--version", {nullptr, true}, "vyr: cannot write the version: Bad file descriptor\n"},
      {"--help", {nullptr, true}, "vyr: cannot write the usage: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + (c.to.closed ? ", closed" : ", full"));
    Outcome o = run({c.arg}, c.to);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace vyr::app
