#pragma once
// The calling convention of the commands: decoding a call's arguments and finding its shared
// objects, with the answers the page gets when either fails.
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvern::lib {

// "invalid args `key` for command `command`: reason"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key` of the call's argument object, or the argument error.
std::expected<nlohmann::json, std::string> argument_value(const shell::InvokeCall& call,
                                                          std::string_view command,
                                                          std::string_view key);

// The value under `key`, which must be a JSON string.
std::expected<std::string, std::string> text_argument(const shell::InvokeCall& call,
                                                      std::string_view command, std::string_view key);

// The JSON reader's message for a value that is not of the expected kind, e.g.
// "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

std::string state_not_managed_text(std::string_view parameter, std::string_view command);

// A shared object of the call, looked up by type; the error names the parameter and the command.
template <typename T>
std::expected<std::shared_ptr<T>, std::string> shared_object(const shell::InvokeCall& call,
                                                             std::string_view command,
                                                             std::string_view parameter) {
  std::shared_ptr<T> object = call.state ? call.state->try_get<T>() : nullptr;
  if (!object) return std::unexpected(state_not_managed_text(parameter, command));
  return object;
}

}  // namespace halvern::lib
