// The toast identity on a Linux desktop: notification servers and docks find the application's
// name and icon through the desktop entry named by the toast's "desktop-entry" hint, so the
// first toast of a process makes sure that entry and its icons exist. An installed package
// brings its own in a system data folder; only a program without one (a build run from its
// checkout) writes an entry into the user's data folder, which would otherwise shadow the
// package's in the menu.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/env.h"
#include "vyr/util/result.h"

namespace vyr::toast {

// The application identifier: the desktop entry's name, the icon's name and the window class.
inline constexpr std::string_view kAppId = "app.quolen.vyr";

struct IconFile {
  std::string size_dir;  // the hicolor folder, e.g. "32x32" or "256x256"
  std::string png;       // the file's bytes
};

struct DesktopIdentity {
  std::string data_home;  // where "applications" and "icons" live
  std::string exec_path;  // the running program
  std::vector<IconFile> icons;
  std::vector<std::string> system_dirs;  // where an installed package's entry would be
};

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share; empty when neither is
// usable.
std::string desktop_data_home(const Env& env);

// The system data folders ($XDG_DATA_DIRS, its absolute entries in order; unset or blank:
// /usr/local/share and /usr/share).
std::vector<std::string> desktop_data_dirs(const Env& env);

// The program an entry's text starts (its Exec value, unquoted), or empty when it has none.
std::string desktop_entry_program(std::string_view text);

// The text of app.quolen.vyr.desktop for a program at `exec_path`.
std::string desktop_entry_text(std::string_view exec_path);

// With an entry of an installed package in one of `id.system_dirs`, writes nothing, and removes
// from `id.data_home` an entry that would shadow it: one this function wrote (for any program)
// or one whose program no longer exists, with the icons that are byte for byte ours. Without
// one, writes the desktop entry and the icons below `id.data_home`, each only when it is missing
// or its content differs (an entry of a program that is gone is replaced), each replaced
// atomically. Returns the first failure's text.
Status install_desktop_identity(const DesktopIdentity& id);

// A folder and how many temporaries were removed from it.
struct RemovedTemporaries {
  std::string dir;
  int count = 0;
};

// Removes below `data_home` the temporaries of the entry's and the icons' writes (of any icon
// size) that a process ended mid-save left behind: only those of our own file names whose writer
// no longer holds them, so other applications' files in these shared folders and a running
// instance's write stay. Returns the folders where any were removed.
std::vector<RemovedTemporaries> remove_identity_temporaries(const std::string& data_home);

}  // namespace vyr::toast
