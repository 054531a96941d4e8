/*
 * Answers --help/-h and --version/-V before the app starts and returns the exit code to use. It
 * returns nothing when no argument was given, so that the app runs. Any other first argument, or
 * any second argument, is refused with code 2. An output closed at start, or a failed write, gives
 * code 1.
 */
#include "vyr/app/command_line.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "vyr/config/build_constants.h"

namespace vyr::app {

namespace {

constexpr char kUsage[] =
    "Usage: vyr [--help | --version]\n"
    "\n"
    "Vyr shows the notifications of the topics you follow on this computer. It runs in the\n"
    "tray; starting it again shows its window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n";

}  // namespace

std::optional<int> handle_command_line(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  const bool help = arg == "--help" || arg == "-h";
  const bool version = arg == "--version" || arg == "-V";
  // An argument of two or more characters beginning with '-' is called an unknown option. A lone
  // '-' or anything else is called an unexpected argument.
  if (!help && !version) {
    std::fprintf(err, "vyr: %s '%s' (see 'vyr --help')\n",
                 arg.size() > 1 && arg[0] == '-' ? "unknown option" : "unexpected argument",
                 argv[1]);
    return 2;
  }
  if (argc > 2) {
    std::fprintf(err, "vyr: unexpected argument '%s' (see 'vyr --help')\n", argv[2]);
    return 2;
  }
  // A null `out` stands for a standard output closed at start. It is reported as EBADF instead of
  // writing where the text would be lost.
  if (!out) {
    std::fprintf(err, "vyr: cannot write the %s: %s\n", help ? "usage" : "version",
                 std::strerror(EBADF));
    return 1;
  }
  // errno is cleared so that a write failure that sets no errno is reported as "write error" and
  // not with an earlier, unrelated reason.
  errno = 0;
  if (help) {
    std::fputs(kUsage, out);
  } else {
    std::fprintf(out, "vyr %s\n", build::kVersion);
  }
  // What was asked for did not arrive (a full disk, a closed pipe): a failure, not an answer.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    const int e = errno;
    std::fprintf(err, "vyr: cannot write the %s: %s\n", help ? "usage" : "version",
                 e != 0 ? std::strerror(e) : "write error");
    return 1;
  }
  return 0;
}

}  // namespace vyr::app
