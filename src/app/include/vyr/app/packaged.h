// The files packaged into the executable at build time.
#pragma once

#include <optional>
#include <string_view>

#include "vyr/platform/assets.h"

namespace vyr::app {

// A file of the web UI by its path below ui/ ("index.html"); nullopt when not packaged.
std::optional<platform::Asset> ui_asset(std::string_view path);

// A file of icons/ by name ("32x32.png").
std::optional<platform::Asset> icon_asset(std::string_view path);

}  // namespace vyr::app
