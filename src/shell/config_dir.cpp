#include "shell/app.hpp"

#include <cstdlib>

namespace halvern::shell {

std::expected<std::filesystem::path, std::string> resolve_config_dir(std::string_view identifier) {
  if (identifier.empty()) return std::unexpected("the application identifier is empty");
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::unexpected("unknown path: no home directory found");
  return std::filesystem::path(home) / ".config" / identifier;
}

}  // namespace halvern::shell
