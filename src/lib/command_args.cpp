/*
 * Builds the error texts the page receives for bad arguments and missing shared objects, and pulls
 * named values out of a call's JSON payload. argument_value parses the payload text again on every
 * call and returns a copy of one key's value. text_argument adds a string-type check on top of it,
 * and the error texts nest inside invalid_args_text.
 */
#include "lib/command_args.hpp"

#include <fmt/format.h>

namespace halvern::lib {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed_text(std::string_view parameter, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", parameter, command);
}

// Example: the JSON value 5 with expected "a string" gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case nlohmann::json::value_t::null: found = "null"; break;
    case nlohmann::json::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: found = fmt::format("integer `{}`", value.dump()); break;
    case nlohmann::json::value_t::number_float: found = fmt::format("floating point `{}`", value.dump()); break;
    // dump keeps the JSON quotes, so the text "abc" appears as: string "abc".
    case nlohmann::json::value_t::string: found = fmt::format("string {}", value.dump()); break;
    case nlohmann::json::value_t::array: found = "sequence"; break;
    case nlohmann::json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::expected<nlohmann::json, std::string> argument_value(const shell::InvokeCall& call,
                                                          std::string_view command,
                                                          std::string_view key) {
  if (std::holds_alternative<shell::BytesPayload>(call.payload)) {
    return std::unexpected(invalid_args_text(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  const auto& text = std::get<shell::JsonPayload>(call.payload).json_text;
  // The non-throwing parse yields a discarded value for malformed text, and that value is not an
  // object. Malformed JSON is therefore reported as a missing key, not as a parse error.
  auto payload = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A payload that is not an object has no keys: the key is missing.
  if (!payload.is_object() || !payload.contains(key)) {
    return std::unexpected(invalid_args_text(
        command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  // The key was just checked with contains, so operator[] finds an existing member instead of
  // inserting one. The value is returned as a copy.
  return payload[std::string(key)];
}

std::expected<std::string, std::string> text_argument(const shell::InvokeCall& call,
                                                      std::string_view command, std::string_view key) {
  auto value = argument_value(call, command, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // null counts as a wrong type here, so {"certId": null} is rejected with "invalid type: null,
  // expected a string".
  if (!value->is_string()) {
    return std::unexpected(invalid_args_text(command, key, invalid_type_text(*value, "a string")));
  }
  return value->get<std::string>();
}

}  // namespace halvern::lib
