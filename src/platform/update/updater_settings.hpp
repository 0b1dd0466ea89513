#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace halvern::platform::update {

struct UpdaterSettings {
  std::string endpoint;           // https URL of the release manifest
  std::string pubkey;             // base64 of the minisign public-key file that signs releases
  std::string current_version;    // the running program's semantic version, e.g. "1.0.0"
  std::string installer_command;  // words of the command; the package path is appended as one more
};

// From the application context's "updater" plugin settings: {"endpoints": [one URL], "pubkey": "..."}.
std::expected<UpdaterSettings, std::string> settings_from_plugin_config(const nlohmann::json& config,
                                                                        std::string current_version,
                                                                        std::string installer_command);

}  // namespace halvern::platform::update
