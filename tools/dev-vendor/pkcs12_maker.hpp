#pragma once
// Demo PKCS #12 files: one certificate with its private key, protected by a password.
#include <expected>
#include <string>

namespace halvern::dev_vendor {

// A fresh P-256 key and a self-signed certificate for `common_name`, valid for a year.
std::expected<std::string, std::string> make_pkcs12(const std::string& common_name,
                                                    const std::string& organisation,
                                                    const std::string& password);

}  // namespace halvern::dev_vendor
