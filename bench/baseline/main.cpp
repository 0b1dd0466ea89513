// The benchmark's yardstick: the least a GTK + WebKitGTK program needs to show the same built
// page from a custom scheme and answer its first call. No database, no vendor, no tray, no
// single instance. It prints "first call <ms since start>" when the page's first call arrives.
#include "embedded_assets.hpp"
#include "shell/asset_protocol.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

const auto started = std::chrono::steady_clock::now();
bool answered_first = false;

// The calling convention the interface uses, without the shell's key or its bytes form: a call
// posts {cmd, args} and the JSON text of the reply is parsed back into the value.
constexpr const char* kInvokeScript = R"js(
  window.__HALVERN_INVOKE__ = function (cmd, args) {
    return window.webkit.messageHandlers.ipc.postMessage({cmd: cmd, args: args})
        .then(function (text) { return JSON.parse(text); });
  };
)js";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  auto answer = halvern::shell::answer_asset_request(webkit_uri_scheme_request_get_uri(request), halvern::assets::table());
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  if (!answered_first) {
    answered_first = true;
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("first call %.1f\n", ms);
    std::fflush(stdout);
  }
  // Every reply reaches the page as JSON text, as the shell's do.
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "false");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "halvern");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "halvern");
  webkit_web_context_register_uri_scheme(context, "halvern", on_request, nullptr, nullptr);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kInvokeScript,
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Halvern baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 550);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "halvern://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
