/*
 * Builds the tray icon with its two-item menu and routes the menu and icon events to the window or
 * to exit.
 */
#include "lib/tray.hpp"

#include "lib/window_handlers.hpp"

#include <optional>

namespace halvern::lib {

std::expected<void, std::string> setup_tray(shell::App& app) {
  auto show = shell::make_menu_item("show", "Abrir", true, std::nullopt);
  if (!show) return std::unexpected(show.error());
  auto quit = shell::make_menu_item("quit", "Sair", true, std::nullopt);
  if (!quit) return std::unexpected(quit.error());
  auto menu = shell::make_menu({*show, *quit});
  if (!menu) return std::unexpected(menu.error());

  shell::TrayIconOptions options;
  options.icon = app.default_window_icon();
  options.menu = std::move(*menu);
  // The menu stays on the right button so that a left click is left free to show the window.
  options.menu_on_left_click = false;
  options.on_menu_event = on_tray_menu_event;
  options.on_icon_event = on_tray_icon_event;
  auto tray = app.create_tray(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  return {};
}

void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
  // The ids must match those given to make_menu_item in setup_tray; any other id is ignored.
  if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "quit") {
    app.exit(0);
  }
}

void on_tray_icon_event(shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
  // Only a completed left click (the release) acts; presses, other buttons and other event kinds
  // do nothing.
  if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up) {
    show_main_window(tray.app());
  }
}

}  // namespace halvern::lib
