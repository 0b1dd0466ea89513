/*
 * Forwards install and uninstall unchanged to LocalCertStore, so their results and error texts
 * pass through as they are.
 */
#include "stores/stores_client.hpp"

namespace halvern::stores {

std::expected<std::string, std::string> StoresClient::install(const std::filesystem::path& path,
                                                              std::string_view password) const {
  return LocalCertStore::install(path, password);
}

std::expected<void, std::string> StoresClient::uninstall(std::string_view thumbprint) const {
  return LocalCertStore::uninstall(thumbprint);
}

}  // namespace halvern::stores
