/*
 * Builds the desktop entry's text and reads its program back, then installs the entry and PNG
 * icons under the user's data folder, or clears them away when a system folder already holds a
 * package's entry. install_desktop_identity checks the system folders first. On a match it hands
 * over to remove_shadowing_identity, which reads the Exec program back with desktop_entry_program
 * and compares the whole text with desktop_entry_text for that program to recognise its own
 * entries. Otherwise it writes the entry, then the icons, through write_if_different and stops at
 * the first failure. remove_identity_temporaries is called separately and only touches leftover
 * temporaries of those same file names.
 */
#include "vyr/toast/identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "vyr/util/file.h"

namespace vyr::toast {
namespace {

// An Exec argument is quoted when it holds anything the desktop entry format would otherwise
// split or expand; inside quotes ", `, $ and \ are escaped, and every % is doubled.
std::string exec_argument(std::string_view path) {
  // An empty path is never plain, so it becomes the quoted value "". Bytes of 0x80 and above pass,
  // so UTF-8 paths stay unquoted.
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
  // Example: /opt/$HOME/vyr becomes "/opt/\$HOME/vyr" here, and "/opt/\\$HOME/vyr" after the
  // backslash doubling below; /opt/100%/vyr becomes "/opt/100%%/vyr".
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

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A read error and a missing file both give nullopt, so callers treat both as nothing to compare.
std::optional<std::string> content_of(const std::string& path) {
  auto bytes = read_stored_file(path);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  return std::move(**bytes);
}

// Writes `path` when its content is not already `bytes`.
Status write_if_different(const std::string& path, std::string_view bytes, unsigned mode) {
  // An unreadable or missing file falls through to the write. An equal one is left untouched and
  // keeps its inode.
  auto current = read_file(path);
  if (current.ok() && current->has_value() && **current == bytes) return {};
  // Made again whenever it differs, so a crash needs no flush.
  return replace_file(path, bytes, Durability::kAtomic, mode);
}

}  // namespace

std::string desktop_data_home(const Env& env) {
  // A relative XDG_DATA_HOME is passed over for HOME, not resolved; blank values count as unset.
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
  // Icon and StartupWMClass both carry kAppId, so the icon files written below and the window
  // class match this entry.
  t += "Exec=" + exec_argument(exec_path) + "\n";
  t += "Icon=" + id + "\n";
  t += "StartupWMClass=" + id + "\n";
  t += "Terminal=false\n"
       "Categories=Network;\n"
       "X-GNOME-UsesNotifications=true\n";
  return t;
}

std::vector<std::string> desktop_data_dirs(const Env& env) {
  std::vector<std::string> dirs;
  if (auto value = env.get_non_blank("XDG_DATA_DIRS")) {
    size_t start = 0;
    // Using <= also visits the segment after a trailing colon. For example, "rel::/b" yields
    // "rel", "" and "/b", and only "/b" is kept.
    while (start <= value->size()) {
      size_t end = value->find(':', start);
      if (end == std::string::npos) end = value->size();
      std::string dir = value->substr(start, end - start);
      if (!dir.empty() && dir.front() == '/') dirs.push_back(std::move(dir));
      start = end + 1;
    }
  }
  // This is also the result when the variable is set but holds no absolute entry, e.g. "rel".
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

std::string desktop_entry_program(std::string_view text) {
  // The last Exec line wins. The leading line feed keeps keys such as TryExec= from matching, and
  // an Exec= on the very first line is not found.
  size_t at = text.rfind("\nExec=");
  if (at == std::string_view::npos) return {};
  std::string_view value = text.substr(at + 6);
  value = value.substr(0, value.find('\n'));
  // The value is a desktop-entry string first (a backslash escapes itself)...
  std::string raw;
  // Each pair of backslashes becomes one, undoing the last step of exec_argument.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    raw.push_back(value[i]);
  }
  // ...then a command line whose first argument may be quoted, with %% for %.
  std::string program;
  size_t i = 0;
  // A quoted program ends at the next unescaped quote, and a backslash takes the following
  // character literally. An unterminated quote runs to the end of the line.
  if (!raw.empty() && raw[0] == '"') {
    for (i = 1; i < raw.size() && raw[i] != '"'; ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      program.push_back(raw[i]);
    }
  } else {
    // Unquoted, the program ends at the first space, so "/usr/bin/x %U" gives /usr/bin/x.
    program = raw.substr(0, raw.find(' '));
  }
  std::string out;
  for (size_t k = 0; k < program.size(); ++k) {
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    out.push_back(program[k]);
  }
  return out;
}

namespace {

// Removes from `id.data_home` the entry and icons that would shadow an installed package's.
void remove_shadowing_identity(const DesktopIdentity& id, const std::string& entry) {
  std::string name(kAppId);
  if (auto text = content_of(entry)) {
    const std::string program = desktop_entry_program(*text);
    // The entry is ours only when its whole text is exactly what desktop_entry_text writes for the
    // program it names, so an edited entry never counts as ours.
    const bool ours = !program.empty() && *text == desktop_entry_text(program);
    // Only an absolute program is checked. One that exists but is not executable by this process
    // also counts as gone.
    const bool gone =
        !program.empty() && program.front() == '/' && ::access(program.c_str(), X_OK) != 0;
    if (ours || gone) (void)file_system().remove(entry);
  }
  // Icons go only when they are byte for byte equal to ours. Failed removals are ignored here, as
  // for the entry.
  for (const auto& icon : id.icons) {
    std::string path = id.data_home + "/icons/hicolor/" + icon.size_dir + "/apps/" + name + ".png";
    if (auto bytes = content_of(path); bytes && *bytes == icon.png)
      (void)file_system().remove(path);
  }
}

}  // namespace

Status install_desktop_identity(const DesktopIdentity& id) {
  if (id.data_home.empty()) return err("no data folder (neither XDG_DATA_HOME nor HOME)");
  std::string name(kAppId);
  std::string apps = id.data_home + "/applications";
  for (const auto& dir : id.system_dirs) {
    // A system folder equal to data_home is skipped; otherwise the user's own entry would be taken
    // for a package's. The first folder holding a regular entry file decides.
    if (dir == id.data_home || !is_file(dir + "/applications/" + name + ".desktop")) continue;
    // The package's entry names the installed program; the menu must keep starting that one.
    remove_shadowing_identity(id, apps + "/" + name + ".desktop");
    return {};
  }
  // The order is folder, entry, then each icon. The first failure returns at once and leaves
  // whatever was already written.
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

std::vector<RemovedTemporaries> remove_identity_temporaries(const std::string& data_home) {
  std::vector<RemovedTemporaries> removed;
  if (data_home.empty()) return removed;
  const std::string name(kAppId);
  auto clean = [&removed](const std::string& dir, const std::string& file) {
    if (int n = remove_dead_writers_temporaries(dir, file); n > 0) removed.push_back({dir, n});
  };
  clean(data_home + "/applications", name + ".desktop");
  const std::string hicolor = data_home + "/icons/hicolor";
  // Every name in hicolor except . and .. is tried as a size folder, so sizes this process no
  // longer writes are covered too. A missing hicolor folder skips the icons.
  if (DIR* d = ::opendir(hicolor.c_str())) {
    std::vector<std::string> sizes;
    while (const dirent* e = ::readdir(d)) {
      const std::string size = e->d_name;
      if (size != "." && size != "..") sizes.push_back(size);
    }
    ::closedir(d);
    // readdir order is unspecified. Sorting returns the folders by name, e.g. 128x128 before
    // 32x32.
    std::sort(sizes.begin(), sizes.end());
    for (const auto& size : sizes) clean(hicolor + "/" + size + "/apps", name + ".png");
  }
  return removed;
}

}  // namespace vyr::toast
