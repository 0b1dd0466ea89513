// A test program around the shell: the real context's window and grant, a page of its own, a
// tiny command handler, the tray and the single-instance guard. Every event it sees is printed
// as one line, which the app tests wait for.
#include "context/application_context.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace halvern::demo {
const shell::AssetTable& assets();
}

namespace {

using namespace halvern;

void say(const std::string& line) {
  std::printf("(demo) %s\n", line.c_str());
  std::fflush(stdout);
}

void show_and_focus(const shell::App& app) {
  if (auto window = app.get_window("main")) {
    (void)window->show();
    (void)window->focus();
  }
}

bool invoke(shell::InvokeCall call) {
  if (call.command == "check_auth_command") {
    say("call check_auth_command");
    call.reply->resolve("false");
    return true;
  }
  if (call.command == "probe_command") {
    say("call probe_command");
    call.reply->resolve("true");
    return true;
  }
  if (call.command == "late_command") {
    // A slow command: 23 records, answered from another thread after HALVERN_DEMO_LATE_MS.
    const char* late = std::getenv("HALVERN_DEMO_LATE_MS");
    const int delay_ms = late != nullptr ? std::atoi(late) : 0;
    say("call late_command " + std::to_string(delay_ms));
    std::thread([reply = call.reply, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      auto items = nlohmann::json::array();
      for (int i = 1; i <= 23; ++i) items.push_back({{"id", i}, {"name", "Cliente " + std::to_string(i)}, {"ok", true}});
      reply->resolve(items.dump());
    }).detach();
    return true;
  }
  if (call.command == "report_command") {
    const auto* json = std::get_if<shell::JsonPayload>(&call.payload);
    auto args = json != nullptr ? nlohmann::json::parse(json->json_text, nullptr, false) : nlohmann::json();
    if (args.is_object() && args.value("what", "") != "") {
      say("report " + args.value("what", "") + " = " + args.value("value", ""));
    }
    call.reply->resolve("null");
    return true;
  }
  return false;
}

std::expected<void, std::string> setup(shell::App& app) {
  auto show = shell::make_menu_item("show", "Abrir", true, std::nullopt);
  if (!show) return std::unexpected(show.error());
  auto quit = shell::make_menu_item("quit", "Sair", true, std::nullopt);
  if (!quit) return std::unexpected(quit.error());
  auto menu = shell::make_menu({*show, *quit});
  if (!menu) return std::unexpected(menu.error());
  shell::TrayIconOptions options;
  options.icon = app.default_window_icon();
  options.menu = *menu;
  options.menu_on_left_click = false;
  options.on_menu_event = [](shell::App& app, const shell::MenuEvent& event) {
    say("menu " + event.id);
    if (event.id == "show") show_and_focus(app);
    if (event.id == "quit") app.exit(0);
  };
  options.on_icon_event = [](shell::TrayIcon& tray, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::MouseButtonState::Up) {
      say("tray left click");
      show_and_focus(tray.app());
    }
  };
  auto tray = app.create_tray(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  say("ready " + tray->bus_name());
  return {};
}

}  // namespace

int main() {
  auto context = context::application_context();
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  context->assets = demo::assets();
  auto result = shell::Builder()
                    .single_instance([](shell::App& app, std::vector<std::string> args, std::string cwd) {
                      say("second instance " + std::to_string(args.size()) + " " + cwd);
                      show_and_focus(app);
                    })
                    .pre_start([](const shell::AppContext& ctx) -> std::expected<void, std::string> {
                      say("pre-start " + ctx.identifier);
                      return {};
                    })
                    .invoke_handler(invoke)
                    .setup(setup)
                    .on_window_event([](shell::Window& window, shell::WindowEvent& event) {
                      if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
                      event.prevent_close();
                      (void)window.hide();
                      say("hidden");
                    })
                    .run(std::move(*context));
  if (!result) {
    std::fprintf(stderr, "error while running the application: %s\n", result.error().c_str());
    return 1;
  }
  return *result;
}
