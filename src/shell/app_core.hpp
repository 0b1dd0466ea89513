#pragma once
// The shell's inner state, shared by the App handle, the window, the bridge and the tray.
#include "shell/app.hpp"
#include "shell/single_instance.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

namespace halvern::shell::detail {

struct WindowState {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string invoke_key;   // the key of the document now shown
  std::string pending_key;  // the key of the document about to be committed, if any
  // Calls with a wrong key are held unanswered, so the page never learns anything from them.
  std::vector<WebKitScriptMessageReply*> unanswered;
  std::weak_ptr<AppCore> core;
};

struct TrayState {
  std::string id;
  std::string bus_name;
  TrayIconOptions options;
  std::weak_ptr<AppCore> core;
  guint owner_id = 0;
  guint watcher_id = 0;
  guint registration_id = 0;
  GDBusConnection* connection = nullptr;
  void* menu_server = nullptr;  // DbusmenuServer*
  std::vector<std::string> item_ids;  // dbusmenu numeric id - 1 → our item id
};

struct AppCore {
  AppContext context;
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();

  std::optional<SecondInstanceCallback> on_second_instance;
  std::vector<PreStartHook> pre_start_hooks;
  InvokeHandler invoke_handler = nullptr;
  SetupHook setup_hook;
  std::vector<WindowEventHandler> window_event_handlers;
  std::map<std::string, PluginHandler, std::less<>> plugins;

  std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
  std::vector<std::shared_ptr<TrayState>> trays;

  std::unique_ptr<SingleInstanceGuard> single_instance;
  WebKitWebContext* web_context = nullptr;
  bool automation = false;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::weak_ptr<AppCore> self;
};

// Pieces of the shell, each in a file of its own.
void register_builtin_plugins(AppCore& core);
void install_asset_scheme(AppCore& core);
void connect_page_bridge(AppCore& core, WindowState& window);
void connect_navigation_policy(WindowState& window);
WebKitWebView* attach_web_view(AppCore& core, WindowState& window);
std::expected<std::shared_ptr<WindowState>, std::string> create_window(AppCore& core, const WindowConfig& config);
void enable_automation(AppCore& core);
void emit_window_event(AppCore& core, WindowState& window, WindowEvent& event);

}  // namespace halvern::shell::detail
