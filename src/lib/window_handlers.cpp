/*
 * Keeps the single main window reachable: a close request only hides it, while a second start and
 * the tray both show and focus it.
 */
#include "lib/window_handlers.hpp"

#include "context/application_context.hpp"

namespace halvern::lib {

void show_main_window(const shell::App& app) {
  if (auto window = app.get_window(context::kMainWindowLabel)) {
    (void)window->show();
    (void)window->focus();
  }
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  // Stopping the close keeps the window and the program alive; it is only hidden.
  event.prevent_close();
  (void)window.hide();
}

void on_second_instance(shell::App& app, std::vector<std::string> /*arguments*/, std::string /*working_directory*/) {
  show_main_window(app);
}

}  // namespace halvern::lib
