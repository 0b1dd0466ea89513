#pragma once
// How a command's outcome travels back to the page: success as its JSON text, an error as the
// error text written as a JSON string (unchanged, so "SESSION_EXPIRED" arrives as exactly that).
// An error text may carry bytes from the environment (a path, a system message) that are not UTF-8;
// they arrive replaced rather than throwing on the worker that answers.
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace halvern::lib {

inline void reply_error(const shell::InvokeCall& call, const std::string& text) {
  call.reply->reject(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

inline void reply_json(const shell::InvokeCall& call, std::string json_text) {
  call.reply->resolve(std::move(json_text));
}

}  // namespace halvern::lib
