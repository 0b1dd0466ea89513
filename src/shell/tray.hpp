#pragma once
// The tray icon: a StatusNotifierItem with a com.canonical.dbusmenu menu.
#include "shell/context.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvern::shell {

class App;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator);
// Fails on an empty list or on two items with one id.
std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items);

struct MenuEvent {
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

class TrayIcon;

struct TrayIconOptions {
  Icon icon;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::function<void(App&, const MenuEvent&)> on_menu_event;
  std::function<void(TrayIcon&, const TrayIconEvent&)> on_icon_event;
};

namespace detail {
struct TrayState;
}

// Handle to a tray icon; the shell keeps the icon for the life of the process.
class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<detail::TrayState> state) : state_(std::move(state)) {}
  const std::string& id() const;
  // The D-Bus name the item is exported under.
  const std::string& bus_name() const;
  App app() const;

 private:
  std::shared_ptr<detail::TrayState> state_;
};

}  // namespace halvern::shell
