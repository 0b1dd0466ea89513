#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::stores {

// Two upper-case hexadecimal digits a byte, in order, no separators.
std::string to_thumbprint_text(std::span<const unsigned char> bytes);

// The bytes a thumbprint text names, two characters to a byte from the left; the error text for an
// odd length or for the first pair that is not two ASCII hexadecimal digits.
std::expected<std::vector<unsigned char>, std::string> parse_thumbprint_text(std::string_view text);

}  // namespace halvern::stores
