// The toast identity on a Linux desktop: notification servers and docks find the application's
// name and icon through the desktop entry named by the toast's "desktop-entry" hint, so the
// first toast of a process makes sure that entry and its icons exist in the user's data folder.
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
};

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share; empty when neither is
// usable.
std::string desktop_data_home(const Env& env);

// The text of app.quolen.vyr.desktop for a program at `exec_path`.
std::string desktop_entry_text(std::string_view exec_path);

// Writes the desktop entry and the icons below `id.data_home`, each only when it is missing or
// its content differs, each replaced atomically. Returns the first failure's text.
Status install_desktop_identity(const DesktopIdentity& id);

}  // namespace vyr::toast
