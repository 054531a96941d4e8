#include "vyr/toast/identity.h"

#include <unistd.h>

#include <cctype>

#include "vyr/util/file.h"

namespace vyr::toast {
namespace {

// An Exec argument is quoted when it holds anything the desktop entry format would otherwise
// split or expand; inside quotes ", `, $ and \ are escaped, and every % is doubled.
std::string exec_argument(std::string_view path) {
  bool plain = !path.empty();
  for (unsigned char c : path) {
    if (!(isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c >= 0x80)) {
      plain = false;
      break;
    }
  }
  std::string out;
  if (plain) {
    out.assign(path);
    return out;
  }
  out.push_back('"');
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  // The whole value is a desktop-entry string, where a backslash is itself escaped.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

// Writes `path` when its content is not already `bytes`.
Status write_if_different(const std::string& path, std::string_view bytes, unsigned mode) {
  auto current = read_file(path);
  if (current.ok() && current->has_value() && **current == bytes) return {};
  // Made again whenever it differs, so a crash needs no flush.
  return replace_file(path, bytes, Durability::kAtomic, mode);
}

}  // namespace

std::string desktop_data_home(const Env& env) {
  if (auto x = env.get_non_blank("XDG_DATA_HOME"); x && x->front() == '/') return *x;
  if (auto home = env.get_non_blank("HOME"); home && home->front() == '/')
    return *home + "/.local/share";
  return {};
}

std::string desktop_entry_text(std::string_view exec_path) {
  std::string id(kAppId);
  std::string t =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vyr\n"
      "Comment=Notifications from the topics you follow\n";
  t += "Exec=" + exec_argument(exec_path) + "\n";
  t += "Icon=" + id + "\n";
  t += "StartupWMClass=" + id + "\n";
  t += "Terminal=false\n"
       "Categories=Network;\n"
       "X-GNOME-UsesNotifications=true\n";
  return t;
}

Status install_desktop_identity(const DesktopIdentity& id) {
  if (id.data_home.empty()) return err("no data folder (neither XDG_DATA_HOME nor HOME)");
  std::string name(kAppId);
  std::string apps = id.data_home + "/applications";
  VYR_TRY_STATUS(create_dir_all(apps, 0755));
  VYR_TRY_STATUS(
      write_if_different(apps + "/" + name + ".desktop", desktop_entry_text(id.exec_path), 0644));
  for (const auto& icon : id.icons) {
    std::string dir = id.data_home + "/icons/hicolor/" + icon.size_dir + "/apps";
    VYR_TRY_STATUS(create_dir_all(dir, 0755));
    VYR_TRY_STATUS(write_if_different(dir + "/" + name + ".png", icon.png, 0644));
  }
  return {};
}

}  // namespace vyr::toast
