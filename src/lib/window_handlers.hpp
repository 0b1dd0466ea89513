#pragma once
// The ways back to the one window: a close only hides it; a second start shows and focuses it.
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <string>
#include <vector>

namespace halvern::lib {

void on_window_event(shell::Window& window, shell::WindowEvent& event);

// The second start's arguments and working directory are not used.
void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string working_directory);

// Shows the window "main" and gives it the focus, when it exists; errors are ignored. A minimised
// window stays minimised.
void show_main_window(const shell::App& app);

}  // namespace halvern::lib
