// The page bridge: the page's calls arrive as script messages with a reply, are checked against
// the invoke key and the permission grant, then go to a plugin or to the command handler.
#include "shell/app_core.hpp"
#include "shell/main_thread.hpp"
#include "shell/origin.hpp"
#include "shell/page_reply.hpp"

#include <nlohmann/json.hpp>

namespace halvern::shell::detail {

namespace {

// This caps the replies held per window for calls with a wrong key.
constexpr std::size_t kMaxUnanswered = 1024;
constexpr const char* kDroppedMessage = "call not answered: too many calls held";

std::string json_string(std::string_view text) {
  // The text is dumped as a JSON string literal, and invalid UTF-8 is replaced instead of
  // throwing. For example, bad becomes "bad" with quotes.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string property_string(JSCValue* object, const char* name) {
  // A missing or non-string property gives "", which the key check then treats as wrong.
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

bool property_true(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  // Only a real boolean true counts; the string "true" or the number 1 does not.
  bool yes = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return yes;
}

// The page's calling function sends bytes as a list of numbers, marked as bytes.
std::vector<unsigned char> marked_bytes(JSCValue* args) {
  std::vector<unsigned char> bytes;
  char* json = jsc_value_to_json(args, 0);
  if (json == nullptr) return bytes;
  auto list = nlohmann::json::parse(json, nullptr, false);
  g_free(json);
  if (!list.is_array()) return bytes;
  for (const auto& item : list) {
    // One bad entry empties the whole result. For example, [1, 300] and [1.5] both give no bytes,
    // as does a non-array.
    if (!item.is_number_unsigned() || item.get<unsigned>() > 255) return {};
    bytes.push_back(static_cast<unsigned char>(item.get<unsigned>()));
  }
  return bytes;
}

Payload read_payload(JSCValue* message) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  // Missing, undefined or null args all leave the payload as "{}".
  Payload payload = JsonPayload{"{}"};
  if (args == nullptr) return payload;
  if (property_true(message, "bytes")) {
    payload = BytesPayload{marked_bytes(args)};
  } else if (jsc_value_is_typed_array(args)) {
    gsize length = 0;
    // A typed array's data is copied, so the payload does not depend on the page's buffer after
    // this returns.
    auto* data = static_cast<const unsigned char*>(jsc_value_typed_array_get_data(args, &length));
    payload = BytesPayload{std::vector<unsigned char>(data, data + length)};
  } else if (jsc_value_is_array_buffer(args)) {
    gsize length = 0;
    auto* data = static_cast<const unsigned char*>(jsc_value_array_buffer_get_data(args, &length));
    payload = BytesPayload{std::vector<unsigned char>(data, data + length)};
  } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
    char* json = jsc_value_to_json(args, 0);
    if (json != nullptr) {
      payload = JsonPayload{json};
      g_free(json);
    }
  }
  g_object_unref(args);
  return payload;
}

void hold_unanswered(WindowState& window, WebKitScriptMessageReply* reply) {
  if (window.unanswered.size() >= kMaxUnanswered) {
    // A reply given back unanswered would fulfil the call with undefined, as if it had
    // succeeded; the oldest held call is refused instead.
    WebKitScriptMessageReply* oldest = window.unanswered.front();
    window.unanswered.erase(window.unanswered.begin());
    webkit_script_message_reply_return_error_message(oldest, kDroppedMessage);
    webkit_script_message_reply_unref(oldest);
  }
  // The reply is referenced so it outlives this signal emission until it is refused or the page
  // commits a new document.
  window.unanswered.push_back(webkit_script_message_reply_ref(reply));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  auto core = window->core.lock();
  // With the core gone or no view attached, the message is taken and left unanswered.
  if (!core || window->view == nullptr) return TRUE;

  std::string key = jsc_value_is_object(message) ? property_string(message, "key") : std::string();
  // Only the key of the document now shown is accepted; a pending key prepared for the next
  // document is not.
  if (key.empty() || key != window->invoke_key) {
    hold_unanswered(*window, reply);
    return TRUE;
  }

  // The channel is shared so a handler can keep it and answer later, from any thread.
  auto channel = std::make_shared<PageReply>(reply);
  std::string command = property_string(message, "cmd");

  const char* uri = webkit_web_view_get_uri(window->view);
  Caller caller;
  caller.url = uri != nullptr ? uri : "";
  caller.local = is_own_origin(caller.url);
  caller.window_label = window->label;
  // Both labels carry the window's label, since each window has the one view.
  caller.webview_label = window->label;

  // The grant check yields a rejection, a plugin route, or, falling through both branches, a call
  // for the command handler.
  CheckOutcome outcome = check_command(core->context.grant, command, caller);
  if (auto* rejection = std::get_if<Rejection>(&outcome)) {
    channel->reject(json_string(rejection->message));
    return TRUE;
  }
  if (auto* route = std::get_if<PluginRoute>(&outcome)) {
    auto plugin = core->plugins.find(route->plugin);
    if (plugin == core->plugins.end()) {
      channel->reject(json_string(not_found_message(route->command)));
      return TRUE;
    }
    PluginHandler handler = plugin->second;  // a copy: the handler may register plugins itself
    App app(core);
    PluginCall call{route->command, read_payload(message), channel, route->entries, route->scope, window->label};
    // A handler that returns false did not recognise the command, and the page gets the not-found
    // error.
    if (!handler(app, std::move(call))) channel->reject(json_string(not_found_message(route->command)));
    return TRUE;
  }

  InvokeCall call{command, read_payload(message), channel, core->state};
  // A missing handler and a handler declining the command both end as not found.
  if (core->invoke_handler == nullptr || !core->invoke_handler(std::move(call))) {
    channel->reject(json_string(not_found_message(command)));
  }
  return TRUE;
}

void on_load_committed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The page that sent the held calls is gone; their promises died with it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowState*>(data);
  // Held replies are released without an answer.
  for (auto* reply : window->unanswered) webkit_script_message_reply_unref(reply);
  window->unanswered.clear();
}

}  // namespace

void connect_page_bridge(AppCore&, WindowState& window) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view);
  // The name "ipc" must match window.webkit.messageHandlers.ipc in the page script.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message), &window);
  // Navigation also connects to load-changed on the same view; both handlers run on each commit.
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_committed), &window);
}

}  // namespace halvern::shell::detail
