// The resolved permission grant: the plugin commands the page in the window "main" may call.
// It is the union of the core groups' default sets, the window group's allow-set-title, the
// opener's default set and the updater's default set. The SQL plugin's commands are left out.
#include "context/application_context.hpp"

#include <array>
#include <string_view>

namespace halvern::context {

namespace {

// One plugin's name and the command names granted under it. Each pair becomes a key of the form
// plugin:<name>|<command> in permission_grant.
struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Built once on the first call as a function-local static and returned by reference. Any array
// slot left without an initializer would hold an empty group, which adds no commands.
const std::array<Group, 11>& granted_groups() {
  static const std::array<Group, 11> groups{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_title", "theme", "title"}},
  }};
  return groups;
}

}  // namespace

shell::PermissionGrant permission_grant() {
  shell::PermissionGrant grant;
  // A single entry is shared by every command: a local execution context, limited to the window
  // labelled kMainWindowLabel.
  shell::GrantEntry entry;
  entry.context.kind = shell::ExecutionContext::Kind::Local;
  entry.window_patterns = {std::string(kMainWindowLabel)};
  for (const auto& group : granted_groups()) {
    for (auto command : group.commands) {
      // Assignment replaces any earlier value, so a repeated command keeps one entry. Names
      // repeated across groups stay distinct keys because the group name is part of the key; for
      // example, "new" yields plugin:image|new, plugin:menu|new and plugin:tray|new.
      grant.allowed["plugin:" + std::string(group.name) + "|" + std::string(command)] = {entry};
    }
  }
  shell::PluginScope opener;
  // The opener's scope lists only these four URL patterns, each as a one-field url rule. Schemes
  // not listed here, such as file:, get no rule.
  for (auto url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", url}});
  grant.plugin_scopes.emplace("opener", std::move(opener));
  return grant;
}

}  // namespace halvern::context
