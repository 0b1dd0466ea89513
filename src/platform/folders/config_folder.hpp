#pragma once
// The application-configuration folder: $XDG_CONFIG_HOME/com.ostwick.halvern-app, where
// XDG_CONFIG_HOME falls back to ~/.config when it is unset, empty or not an absolute path.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvern::platform {

inline constexpr std::string_view kAppIdentifier = "com.ostwick.halvern-app";

// Works out the folder's path from the environment; touches no file. The error says why
// (for example that neither XDG_CONFIG_HOME nor HOME is usable).
std::expected<std::filesystem::path, std::string> resolve_config_folder();

// Creates the folder and any missing parents; an existing folder is fine. Folders it creates get
// mode 0700. The error is the file-system error text ("... (os error N)").
std::expected<void, std::string> create_config_folder(const std::filesystem::path& folder);

}  // namespace halvern::platform
