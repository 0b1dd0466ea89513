#pragma once
// The tray icon: the window icon, no tooltip, the menu "Abrir" / "Sair" on the right button's
// release; a left-click release shows the window.
#include "shell/app.hpp"
#include "shell/tray.hpp"

#include <expected>
#include <string>

namespace halvern::lib {

std::expected<void, std::string> setup_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event);
void on_tray_icon_event(shell::TrayIcon& tray, const shell::TrayIconEvent& event);

}  // namespace halvern::lib
