#pragma once
#include "shell/app.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace halvern::lib {

// The program's own start-up work, run once on the main thread before any event is served: the
// configuration folder, the database pool, the four shared objects, one pass of each routine and
// their periodic tasks, the updater and the tray.
std::expected<void, std::string> setup(shell::App& app);

}  // namespace halvern::lib
