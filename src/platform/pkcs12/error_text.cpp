#include "platform/pkcs12/error_text.hpp"

#include <fmt/format.h>

namespace halvern::platform {

std::string error_text(std::string_view message, std::int64_t code) {
  const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(code));
  // Library messages sometimes end in a line break; the code must follow the words directly.
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' ||
                              message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return fmt::format("0x{:08X}", bits);
  return fmt::format("{} (0x{:08X})", message, bits);
}

}  // namespace halvern::platform
