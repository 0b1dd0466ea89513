// The application: its start in order (single instance, pre-start hooks, the loop, the window,
// the setup hook) and the App handle's operations.
#include "shell/app.hpp"

#include "shell/app_core.hpp"
#include "shell/main_thread.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace halvern::shell {

// ---- App ----

const AppContext& App::context() const { return core_->context; }
const Icon& App::default_window_icon() const { return core_->context.default_window_icon; }
std::shared_ptr<StateRegistry> App::state() const { return core_->state; }

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return resolve_config_dir(core_->context.identifier);
}

// A window whose entry remains but whose native window pointer is null counts as absent.
std::optional<Window> App::get_window(std::string_view label) const {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end() || it->second->window == nullptr) return std::nullopt;
  return Window(it->second);
}

std::expected<void, std::string> App::register_plugin(std::string name, PluginHandler handler) const {
  if (!handler) return std::unexpected("the plugin " + name + " has no handler");
  // try_emplace leaves an existing handler untouched, so the first registration under a name wins;
  // unlike Builder::plugin, a duplicate is reported as an error.
  if (!core_->plugins.try_emplace(name, std::move(handler)).second) {
    return std::unexpected("a plugin named " + name + " is registered already");
  }
  return {};
}

void App::exit(int code) const {
  // std::_Exit below runs no destructors or exit handlers, so everything that must finish is done
  // here by hand: the single-instance guard, the session-bus flushes, the logger and the stdio
  // buffers.
  if (core_->single_instance) core_->single_instance->release();
  // Answers already sent on the session bus (a menu call's reply) leave before the process goes.
  for (const auto& tray : core_->trays) {
    if (tray->connection != nullptr) g_dbus_connection_flush_sync(tray->connection, nullptr, nullptr);
  }
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // No shutdown of our own: running tasks are abandoned, as is the run time's pool.
  std::_Exit(code);
}

void App::run_on_main_thread(std::function<void()> fn) const {
  // The function goes on the heap because the GLib callback carries only a raw pointer. The
  // callback runs it once, deletes it, and returns G_SOURCE_REMOVE so the source does not fire
  // again.
  auto* heap = new std::function<void()>(std::move(fn));
  detail::post_to_main(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// ---- Builder ----

Builder::Builder() : core_(std::make_shared<detail::AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceCallback on_second_instance) {
  core_->on_second_instance = std::move(on_second_instance);
  return *this;
}
Builder& Builder::pre_start(PreStartHook hook) {
  core_->pre_start_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = handler;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::plugin(std::string name, PluginHandler handler) {
  // A duplicate name is silently ignored here, and the first handler given for it is kept.
  core_->plugins.try_emplace(std::move(name), std::move(handler));
  return *this;
}

std::expected<int, std::string> Builder::run(AppContext context) {
  auto core = core_;
  core->context = std::move(context);
  core->self = core;

  // A second start hands over and ends here, before any hook can touch the database.
  if (core->on_second_instance) {
    SecondInstanceMessage own{own_arguments(), own_working_directory()};
    auto guard = SingleInstanceGuard::acquire(core->context.identifier, own);
    if (!guard) return std::unexpected(guard.error());
    // A Secondary role exits with 0 after flushing stdout, so nothing past this point runs. Only
    // the primary keeps the guard in core->single_instance, for release at exit.
    if ((*guard)->role() == SingleInstanceGuard::Role::Secondary) {
      std::fflush(stdout);
      std::exit(0);
    }
    core->single_instance = std::move(*guard);
  }

  // Hooks run in the order they were added. The first failure stops the start, and its error is
  // returned before the display is opened.
  for (auto& hook : core->pre_start_hooks) {
    auto done = hook(core->context);
    if (!done) return std::unexpected(done.error());
  }

  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("the display cannot be opened");
  detail::mark_main_thread();
  core->loop = g_main_loop_new(nullptr, FALSE);

  detail::register_builtin_plugins(*core);
  core->web_context = webkit_web_context_get_default();
  detail::enable_automation(*core);
  detail::install_asset_scheme(*core);

  for (const auto& config : core->context.windows) {
    auto window = detail::create_window(*core, config);
    if (!window) return std::unexpected(window.error());
  }

  if (core->single_instance) {
    // The listener holds only a weak pointer, so it does not keep the core alive. Once the core is
    // gone, or when no callback is set, a message from a later start is dropped.
    core->single_instance->listen([weak = std::weak_ptr<detail::AppCore>(core)](SecondInstanceMessage message) {
      auto alive = weak.lock();
      if (!alive || !alive->on_second_instance) return;
      App app(alive);
      (*alive->on_second_instance)(app, std::move(message.arguments), std::move(message.working_directory));
    });
  }

  // The setup hook runs last, after the windows and the listener exist, so it can look windows up
  // and register state. Its failure returns before the loop ever runs.
  if (core->setup_hook) {
    App app(core);
    auto done = core->setup_hook(app);
    if (!done) return std::unexpected(done.error());
  }

  // Blocks until the loop quits. The guard is released and exit_code returned only on this path,
  // since App::exit never comes back.
  g_main_loop_run(core->loop);
  if (core->single_instance) core->single_instance->release();
  return core->exit_code;
}

}  // namespace halvern::shell
