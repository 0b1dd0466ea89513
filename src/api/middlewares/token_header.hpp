#pragma once
#include <string_view>

namespace halvern::api {

// A header value may hold horizontal tabs and the bytes 0x20-0x7E and 0x80-0xFF; anything else
// (a line feed, a carriage return, 0x7F, other control bytes) would break the request's head.
inline bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace halvern::api
