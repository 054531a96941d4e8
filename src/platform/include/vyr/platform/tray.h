// Tray: the status icon and its menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::platform {

struct MenuEntry {
  bool separator = false;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{false, std::move(id), std::move(text), enabled};
  }
  static MenuEntry sep() { return MenuEntry{true, {}, {}, false}; }
  bool operator==(const MenuEntry&) const = default;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Installs `entries` as the whole menu, creating the icon on first use. Main thread only.
  // On failure the previous menu stays.
  virtual Status set_menu(const std::vector<MenuEntry>& entries) = 0;

  // Receives the id of every selected item, on the main thread. Disabled items may still be
  // delivered by some hosts; the handler decides.
  virtual void set_select_handler(std::function<void(const std::string& id)> handler) = 0;
};

}  // namespace vyr::platform
