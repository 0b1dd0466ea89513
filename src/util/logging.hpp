#pragma once
// The process's log: one line a record, "[YYYY-MM-DD HH:MM:SS.mmm] [level] message", local time,
// level in lower case; trace/debug/info go to standard output, warn/error/critical to standard error.
// Every message starts with the operation in parentheses, e.g. "(run) setup started".
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>

namespace halvern::util {

// Installs the two-stream logger as spdlog's default logger. Safe to call more than once.
void install_default_logger();

// A logger writing to the given streams, for tests that capture the output.
std::shared_ptr<spdlog::logger> make_std_streams_logger(std::FILE* out, std::FILE* err);

}  // namespace halvern::util
