/*
 * Turns the updater's JSON plugin settings into UpdaterSettings, checking the shape before reading
 * anything. The config must be an object, "endpoints" must be an array holding exactly one string,
 * and "pubkey" must be a non-empty string. The version and installer command come from the caller
 * and are moved in unchecked.
 */
#include "platform/update/updater_settings.hpp"

namespace halvern::platform::update {

std::expected<UpdaterSettings, std::string> settings_from_plugin_config(const nlohmann::json& config,
                                                                        std::string current_version,
                                                                        std::string installer_command) {
  if (!config.is_object()) return std::unexpected(std::string{"the updater settings are not an object"});
  const auto endpoints = config.find("endpoints");
  // The updater consults exactly the one endpoint it is given.
  if (endpoints == config.end() || !endpoints->is_array() || endpoints->size() != 1 ||
      !endpoints->front().is_string()) {
    return std::unexpected(std::string{"the updater settings need exactly one endpoint"});
  }
  const auto pubkey = config.find("pubkey");
  // A key that is present but empty is rejected the same way as a missing one. get_ref is reached
  // only after is_string passed, so it cannot throw for a wrong type.
  if (pubkey == config.end() || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string{"the updater settings have no public key"});
  }
  return UpdaterSettings{.endpoint = endpoints->front().get<std::string>(),
                         .pubkey = pubkey->get<std::string>(),
                         .current_version = std::move(current_version),
                         .installer_command = std::move(installer_command)};
}

}  // namespace halvern::platform::update
