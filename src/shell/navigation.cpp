// Where the view may go, and the invoke key of the document it shows.
//
// The page stays on the application's origin: any navigation away from it (a link, a script, a
// dropped file, a redirect) is refused, and the page on screen keeps running and answering.
//
// Each document of ours gets a fresh invoke key, carried by a user script that also defines the
// page's calling function. The key must change only when the main frame commits a new document:
// fragment changes, history-API moves, frames and loads that end as downloads keep the page and
// so its key. The new key is prepared when the main frame's response is accepted for display
// (the script swap reaches the web process before the decision does, so the new document gets
// it) and becomes the accepted key when that document commits; until then the old page's key
// still holds.
#include "shell/app_core.hpp"
#include "shell/origin.hpp"

#include <array>
#include <random>

namespace halvern::shell::detail {

namespace {

std::string random_key() {
  std::random_device device;
  std::array<unsigned char, 32> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (auto b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// The page's calling function. The key stays inside the closure, so the page calls without
// knowing it; the handler and JSON.parse are taken before any script of the page runs. Replies
// come as JSON text (a structured value held by the shell for long can crash WebKit when it is
// finally sent) and are turned back into the value here; rejections pass as WebKit gives them,
// an Error whose message is the error text. WebKit hands typed arrays and ArrayBuffers to the
// shell as plain objects, so bytes travel as a list of numbers with a mark the bridge reads.
std::string page_script(const std::string& key) {
  return R"js((function () {
  'use strict';
  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var handler = messageHandlers && messageHandlers.ipc;
  if (!handler) return;
  var key = ')js" + key + R"js(';
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var rejected = Promise.reject.bind(Promise);
  var isView = ArrayBuffer.isView;
  var Bytes = Uint8Array, Buffer = ArrayBuffer, toList = Array.from;
  function message(cmd, args) {
    var bytes = args instanceof Buffer ? new Bytes(args)
        : isView(args) ? new Bytes(args.buffer, args.byteOffset, args.byteLength) : null;
    if (bytes === null) return {cmd: cmd, args: args, key: key};
    return {cmd: cmd, args: toList(bytes), bytes: true, key: key};
  }
  function invoke(cmd, args) {
    var sent;
    try {
      sent = post(message(cmd, args));
    } catch (error) {
      return rejected(error);
    }
    return sent.then(function (text) { return parse(text); });
  }
  Object.defineProperty(window, '__HALVERN_INVOKE__',
                        {value: invoke, writable: false, configurable: false, enumerable: false});
})();)js";
}

void prepare_next_key(WindowState& window) {
  window.pending_key = random_key();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(window.view);
  webkit_user_content_manager_remove_all_scripts(manager);
  std::string source = page_script(window.pending_key);
  std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

gboolean refuse(WebKitPolicyDecision* decision) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // WebKit does not say here whether the main frame or a frame navigates, so no frame leaves
      // the origin; the interface has no frames of its own.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !is_own_origin(uri)) return refuse(decision);
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return refuse(decision);  // the application has one window
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (uri == nullptr || !is_own_origin(uri)) return refuse(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) prepare_next_key(*window);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowState*>(data);
  // A commit without a prepared key (a document not of ours) leaves the key as it is.
  if (window->pending_key.empty()) return;
  window->invoke_key = std::move(window->pending_key);
  window->pending_key.clear();
}

}  // namespace

void connect_navigation_policy(WindowState& window) {
  // A page restored from the back-forward cache would come back with a key that is no longer
  // accepted; loading it afresh gives it a new one.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(window.view), FALSE);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

}  // namespace halvern::shell::detail
