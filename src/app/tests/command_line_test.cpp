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

// Runs the command line with standard output in memory, or on `out_device` when given.
Outcome run(std::vector<const char*> args, const char* out_device = nullptr) {
  args.insert(args.begin(), "vyr");
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  std::FILE* out = out_device ? std::fopen(out_device, "w") : open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  Outcome o;
  o.code = handle_command_line(static_cast<int>(args.size()), args.data(), out, err);
  std::fclose(out);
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

// An answer that did not arrive is a failure with one line, never a silent success.
TEST(CommandLineTest, AnAnswerThatCannotBeWrittenFails) {
  struct Case {
    const char* arg;
    std::string err;
  } cases[] = {
      {"--version", "vyr: cannot write the version: No space left on device\n"},
      {"-V", "vyr: cannot write the version: No space left on device\n"},
      {"--help", "vyr: cannot write the usage: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Outcome o = run({c.arg}, "/dev/full");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace vyr::app
