// Serves the embedded interface under halvern://localhost/, a secure and CORS-enabled scheme.
#include "shell/app_core.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/origin.hpp"

#include <libsoup/soup.h>

namespace halvern::shell::detail {

namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  AssetResponse answer = answer_asset_request(webkit_uri_scheme_request_get_uri(request), core->context.assets);

  // The body moves to the heap so the GBytes can point into it without a copy. The free function
  // deletes the vector when the last GBytes reference goes.
  auto* body = new std::vector<unsigned char>(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Only this function's references are dropped here; the response keeps the stream it was built
  // on.
  g_bytes_unref(bytes);
  g_object_unref(stream);

  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void install_asset_scheme(AppCore& core) {
  std::string scheme(kAssetScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  // Secure makes pages on the scheme a secure context. CORS-enabled lets fetch() honour the
  // Access-Control-Allow-Origin header the response carries.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The core is passed by address with no destroy notify, so it must outlive every request the
  // context delivers.
  webkit_web_context_register_uri_scheme(core.web_context, scheme.c_str(), on_asset_request, &core, nullptr);
}

}  // namespace halvern::shell::detail
