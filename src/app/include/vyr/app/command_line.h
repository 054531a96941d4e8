// The program's command line. The app takes no arguments of its own beyond asking for its usage
// or its version; anything else is a mistake that ends the process before the app starts.
#pragma once

#include <cstdio>
#include <optional>

namespace vyr::app {

// Reads `argv`. With no arguments answers nullopt: the app is to start. "--help" (or "-h")
// writes the usage to `out` and "--version" (or "-V") writes "vyr <version>" to `out`, both
// answering 0, or 1 with one line on `err` when `out` does not take the text (a full disk, a closed
// pipe) or is null (standard output was closed at start); any other argument writes one line
// naming it to `err` and answers 2.
std::optional<int> handle_command_line(int argc, const char* const* argv, std::FILE* out,
                                       std::FILE* err);

}  // namespace vyr::app
