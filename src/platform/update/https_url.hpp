#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace halvern::platform::update {

// Ok when `url` is an absolute https URL with a host; the manifest and the package are never fetched
// over any other scheme, so a plain-http address is refused before anything is sent.
std::expected<void, std::string> require_https(std::string_view url);

}  // namespace halvern::platform::update
