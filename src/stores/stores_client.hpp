#pragma once
// The shared handle to the certificate store that commands and routines reach by type. It holds
// nothing; every call goes to LocalCertStore.
#include "stores/local_cert.hpp"

namespace halvern::stores {

class StoresClient {
 public:
  std::expected<std::string, std::string> install(const std::filesystem::path& path,
                                                  std::string_view password) const;
  std::expected<void, std::string> uninstall(std::string_view thumbprint) const;
};

}  // namespace halvern::stores
