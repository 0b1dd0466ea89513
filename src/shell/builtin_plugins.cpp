// The shell's own plugins that the page uses: the version query and the window title.
#include "shell/app_core.hpp"

#include <nlohmann/json.hpp>

namespace halvern::shell::detail {

namespace {

std::string json_text(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced, so dumping never throws on text from the page or the context.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool app_plugin(App& app, PluginCall call) {
  // Any other command returns false, which the bridge turns into a not-found rejection.
  if (call.command == "version") {
    call.reply->resolve(json_text(app.context().version));
    return true;
  }
  return false;
}

bool window_plugin(App& app, PluginCall call) {
  if (call.command != "set_title") return false;
  const auto* json = std::get_if<JsonPayload>(&call.payload);
  // A bytes payload or unparseable JSON leaves a discarded value, which fails the object check
  // below.
  auto args = json != nullptr ? nlohmann::json::parse(json->json_text, nullptr, false) : nlohmann::json();
  if (!args.is_object() || !args.contains("value") || !args["value"].is_string()) {
    call.reply->reject(json_text("invalid args `value` for command `set_title`: expected a string"));
    return true;
  }
  std::string label = call.window_label;
  // Without a "label", the title goes to the window that made the call.
  if (args.contains("label")) {
    if (!args["label"].is_string()) {
      call.reply->reject(json_text("invalid args `label` for command `set_title`: expected a string"));
      return true;
    }
    label = args["label"].get<std::string>();
  }
  auto window = app.get_window(label);
  if (!window) {
    call.reply->reject(json_text("window not found"));
    return true;
  }
  auto done = window->set_title(args["value"].get<std::string>());
  if (!done) {
    // The window's own error text is passed to the page as the rejection.
    call.reply->reject(json_text(done.error()));
    return true;
  }
  call.reply->resolve("null");
  return true;
}

}  // namespace

void register_builtin_plugins(AppCore& core) {
  // try_emplace keeps any plugin already registered under the same name.
  core.plugins.try_emplace("app", app_plugin);
  core.plugins.try_emplace("window", window_plugin);
}

}  // namespace halvern::shell::detail
