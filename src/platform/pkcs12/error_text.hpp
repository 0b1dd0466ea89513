#pragma once
// The text of a platform failure: the library's message, a space, and the code in parentheses as
// "0x" and eight upper-case hexadecimal digits (the 32-bit two's complement of the code). Without a
// message the text is the code alone.
#include <cstdint>
#include <string>
#include <string_view>

namespace halvern::platform {

std::string error_text(std::string_view message, std::int64_t code);

}  // namespace halvern::platform
