#pragma once
// The shell's updater service for the page: "check" offers a newer signed release,
// "download_and_install" verifies it, hands it to the package installer and ends the program.
#include "shell/app.hpp"

#include <expected>
#include <string>

namespace halvern::lib {

std::expected<void, std::string> register_updater_plugin(shell::App& app);

}  // namespace halvern::lib
