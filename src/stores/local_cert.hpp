#pragma once
// The current user's certificate store: a PFX file goes in as the one certificate of it that carries
// a private key (with that key), and a certificate comes out again by its thumbprint. Every failure
// is a text the user gets to see unchanged. The calls block; each opens what it needs and closes it
// before it returns, and they may run at the same time on several threads.
#include "platform/pkcs12/pfx_temp_set.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::stores {

class LocalCertStore {
 public:
  // Imports the PFX at the path with its password and adds its first certificate that carries a
  // private key; gives that certificate's thumbprint.
  static std::expected<std::string, std::string> install(const std::filesystem::path& path,
                                                         std::string_view password);

  // Removes the certificate whose SHA-1 hash the text names (hexadecimal, either case); its private
  // key stays in the user's key database.
  static std::expected<void, std::string> uninstall(std::string_view thumbprint);

  // The certificate's SHA-1 hash as 40 upper-case hexadecimal characters, or none.
  static std::optional<std::string> thumbprint(const platform::pkcs12::PfxCertificate& cert);
};

}  // namespace halvern::stores
