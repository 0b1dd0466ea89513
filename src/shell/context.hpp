#pragma once
// The compiled-in description of the application that the shell runs: identity, the window,
// plugin settings, the default icon, the permission grant and the asset table.
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

namespace halvern::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // opened as the root "/" of the application's origin
  std::string title = "Halvern";
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
};

// An uncompressed picture, 4 bytes a pixel (red, green, blue, alpha), rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  nlohmann::json plugins = nlohmann::json::object();  // plugin name → its settings
  Icon default_window_icon;
  PermissionGrant grant;
  AssetTable assets;
};

}  // namespace halvern::shell
