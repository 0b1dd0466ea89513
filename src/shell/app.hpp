#pragma once
// The application on the GTK main loop: built from a Builder and an AppContext, reached through
// the cloneable App handle.
#include "shell/context.hpp"
#include "shell/ipc.hpp"
#include "shell/state_registry.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::shell {

class App;

// A call that the permission check let through to a plugin.
struct PluginCall {
  std::string command;  // the part after "|"
  Payload payload;
  std::shared_ptr<ReplyChannel> reply;
  std::vector<GrantEntry> entries;
  const PluginScope* scope = nullptr;
  std::string window_label;
};
// Answers false when the plugin does not know the command (the call is then rejected as not found).
using PluginHandler = std::function<bool(App& app, PluginCall call)>;

using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;
// Runs after the single-instance check and before the event loop (the database schema step).
using PreStartHook = std::function<std::expected<void, std::string>(const AppContext& context)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

namespace detail {
struct AppCore;
}

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;
  const Icon& default_window_icon() const;
  std::shared_ptr<StateRegistry> state() const;

  template <typename T>
  bool manage(std::shared_ptr<T> object) const {
    return state()->manage<T>(std::move(object));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return state()->try_get<T>();
  }

  // The application-configuration folder: $XDG_CONFIG_HOME (or ~/.config) joined with the identifier.
  std::expected<std::filesystem::path, std::string> config_dir() const;

  // Main thread only.
  std::optional<Window> get_window(std::string_view label) const;
  // Registers a plugin on the running application; fails when the name is taken. Main thread only.
  std::expected<void, std::string> register_plugin(std::string name, PluginHandler handler) const;
  // Main thread only; the shell keeps the icon for the life of the process.
  std::expected<TrayIcon, std::string> create_tray(TrayIconOptions options) const;

  // Ends the process with the code at once; running tasks are abandoned. Any thread.
  [[noreturn]] void exit(int code) const;
  // Runs the function on the main thread (at once when called there).
  void run_on_main_thread(std::function<void()> fn) const;

  detail::AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // The single-instance guard; it runs before everything else when the application starts.
  Builder& single_instance(SecondInstanceCallback on_second_instance);
  Builder& pre_start(PreStartHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& plugin(std::string name, PluginHandler handler);

  // Builds the application and runs its event loop. Answers an error when building or starting
  // fails (a pre-start hook, the display, the window, the setup hook); otherwise it answers the
  // exit code once the last window is gone. App::exit ends the process without coming back here.
  std::expected<int, std::string> run(AppContext context);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

std::expected<std::filesystem::path, std::string> resolve_config_dir(std::string_view identifier);

}  // namespace halvern::shell
