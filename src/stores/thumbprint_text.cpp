/*
 * Converts thumbprint bytes to upper-case hexadecimal text and back. Parsing accepts either letter
 * case and rejects an odd length. A bad pair is quoted in the error with its non-ASCII bytes
 * escaped.
 */
#include "stores/thumbprint_text.hpp"

#include <fmt/format.h>

namespace halvern::stores {
namespace {

// -1 marks a non-digit; the parser rejects a pair when either half is negative.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A pair may cut a multi-byte character in two; its bytes outside ASCII are shown escaped so that
// the error text stays valid UTF-8.
std::string shown_pair(std::string_view pair) {
  std::string out;
  for (const unsigned char c : pair) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // For example, byte 0xC3 becomes the four characters \xC3.
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string to_thumbprint_text(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // The high nibble comes first, so byte 0x3A gives "3A".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::expected<std::vector<unsigned char>, std::string> parse_thumbprint_text(std::string_view text) {
  // Checking this before the loop keeps text[i + 1] in range for every pair.
  if (text.size() % 2 != 0) {
    return std::unexpected(fmt::format("Thumbprint inválido: comprimento ímpar ({})", text.size()));
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(static_cast<unsigned char>(text[i]));
    const int low = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) {
      return std::unexpected(
          fmt::format("Thumbprint inválido: '{}' não é hexadecimal", shown_pair(text.substr(i, 2))));
    }
    // For example, the pair "a7" gives 10 << 4 | 7 = 0xA7.
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace halvern::stores
