#include "platform/folders/config_folder.hpp"

#include "platform/folders/os_error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace halvern::platform {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_config_folder() {
  // The XDG rules say a relative value is invalid and is to be ignored.
  const std::filesystem::path xdg = env_text("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.is_absolute()) return xdg / kAppIdentifier;

  const std::filesystem::path home = env_text("HOME");
  if (home.empty() || !home.is_absolute()) {
    return std::unexpected(std::string("no usable XDG_CONFIG_HOME or HOME"));
  }
  return home / ".config" / kAppIdentifier;
}

std::expected<void, std::string> create_config_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(os_error_text(ENOENT));
  // Walk from the root so that each missing level is made with 0700, as mkdir -p -m would not.
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return std::unexpected(os_error_text(error));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

}  // namespace halvern::platform
