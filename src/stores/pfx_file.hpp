#pragma once
#include "platform/pkcs12/secure_bytes.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace halvern::stores {

// The whole file, in a buffer that is wiped when released; the file-system error text
// ("<message> (os error N)") when it cannot be read.
std::expected<platform::pkcs12::SecureBytes, std::string> read_pfx_file(const std::filesystem::path& path);

}  // namespace halvern::stores
