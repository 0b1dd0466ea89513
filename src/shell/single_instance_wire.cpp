/*
 * Turns a second start's working directory and arguments into the single JSON object sent over the
 * single-instance socket, reads it back, and formats OS error numbers as text. Decoding returns
 * nullopt instead of throwing on bad input.
 */
#include "shell/single_instance_wire.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace halvern::shell::wire {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string encode(const SecondInstanceMessage& message) {
  nlohmann::json body = {{"cwd", message.working_directory}, {"args", message.arguments}};
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing, so
  // encoding an odd argument cannot fail.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SecondInstanceMessage> decode(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cwd") || !parsed["cwd"].is_string() ||
      !parsed.contains("args") || !parsed["args"].is_array()) {
    return std::nullopt;
  }
  SecondInstanceMessage message;
  message.working_directory = parsed["cwd"].get<std::string>();
  for (const auto& arg : parsed["args"]) {
    // Non-string entries are dropped silently, so ["a", 1, "b"] decodes to two arguments.
    if (arg.is_string()) message.arguments.push_back(arg.get<std::string>());
  }
  return message;
}

}  // namespace halvern::shell::wire
