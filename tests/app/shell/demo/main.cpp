// A test program around the shell: the real context's window and grant, a page of its own, a
// tiny command handler, the tray and the single-instance guard. Every event it sees is printed
// as one line, which the app tests wait for.
#include "context/application_context.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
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

// What the page cannot learn from the shell itself, watched from outside it through GLib emission
// hooks, which run before any handler of the signal: the key a call carries on the wire, and
// whether the shell let a navigation go. Main thread only, as are the signals.
struct Observed {
  std::string last_key;  // of the call now being handled
  std::map<WebKitPolicyDecision*, std::pair<std::string, bool>> deciding;  // uri, let go
  std::map<std::string, std::string> decided;                               // uri → "refused" / "allowed"
  std::multimap<std::string, std::shared_ptr<shell::ReplyChannel>> waiting;  // for a decision on a uri
};
Observed observed;

std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

gboolean on_message_hook(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 2) return TRUE;
  auto* message = static_cast<JSCValue*>(g_value_get_object(&params[1]));
  observed.last_key.clear();
  if (message != nullptr && jsc_value_is_object(message)) {
    JSCValue* key = jsc_value_object_get_property(message, "key");
    if (key != nullptr && jsc_value_is_string(key)) {
      char* text = jsc_value_to_string(key);
      observed.last_key = text;
      g_free(text);
    }
    if (key != nullptr) g_object_unref(key);
  }
  return TRUE;
}

bool is_navigation(WebKitPolicyDecisionType type) {
  return type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
}

// Connected after the shell's handler: reached only when the shell did not take the decision.
gboolean on_decision_let_go(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer) {
  auto it = observed.deciding.find(decision);
  if (it != observed.deciding.end()) it->second.second = true;
  return FALSE;
}

// Runs once the emission is over, when the decision has been given to WebKit.
gboolean publish_decision(gpointer data) {
  auto* decision = static_cast<WebKitPolicyDecision*>(data);
  auto it = observed.deciding.find(decision);
  if (it != observed.deciding.end()) {
    auto [uri, let_go] = it->second;
    observed.deciding.erase(it);
    const std::string outcome = let_go ? "allowed" : "refused";
    say("navigation " + outcome + " " + uri);
    observed.decided[uri] = outcome;
    auto [first, last] = observed.waiting.equal_range(uri);
    for (auto w = first; w != last; ++w) w->second->resolve(json_text(outcome));
    observed.waiting.erase(first, last);
  }
  g_object_unref(decision);
  return G_SOURCE_REMOVE;
}

gboolean on_decide_policy_hook(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  if (count < 3) return TRUE;
  auto* view = static_cast<WebKitWebView*>(g_value_get_object(&params[0]));
  auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&params[1]));
  auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
  if (view == nullptr || decision == nullptr || !is_navigation(type)) return TRUE;
  if (g_object_get_data(G_OBJECT(view), "demo-watched") == nullptr) {
    // Connected now, the handler may miss this emission: this decision is not reported.
    g_object_set_data(G_OBJECT(view), "demo-watched", GINT_TO_POINTER(1));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decision_let_go), nullptr);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  observed.deciding[decision] = {uri != nullptr ? uri : "", false};
  g_idle_add(publish_decision, g_object_ref(decision));
  return TRUE;
}

void watch_from_outside() {
  // The classes' signals exist once the classes are; the window's view has made them by now.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  g_signal_add_emission_hook(g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0,
                             on_message_hook, nullptr, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decide_policy_hook,
                             nullptr, nullptr);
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
  if (call.command == "key_command") {
    // The key this very call carried.
    call.reply->resolve(json_text(observed.last_key));
    return true;
  }
  if (call.command == "decision_command") {
    // Answers what the shell decided on a navigation to the url, waiting for the decision when
    // asked to; "not asked" when it has not been asked.
    const auto* json = std::get_if<shell::JsonPayload>(&call.payload);
    auto args = json != nullptr ? nlohmann::json::parse(json->json_text, nullptr, false) : nlohmann::json();
    const std::string url = args.is_object() ? args.value("url", "") : "";
    const bool wait = args.is_object() && args.value("wait", false);
    if (auto it = observed.decided.find(url); it != observed.decided.end()) {
      call.reply->resolve(json_text(it->second));
    } else if (!wait) {
      call.reply->resolve(json_text("not asked"));
    } else {
      observed.waiting.emplace(url, call.reply);
    }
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
  watch_from_outside();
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
