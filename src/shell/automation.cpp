// WebDriver: test builds only. WebKitWebDriver starts the program with WEBKIT_INSPECTOR_SERVER set
// and asks the session for the view it drives; release builds never allow automation.
#include "shell/app_core.hpp"
#include "shell/origin.hpp"

namespace halvern::shell::detail {

#ifdef HALVERN_WEBDRIVER
namespace {

// A close request from the driver destroys the GTK window if one exists.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  if (window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window));
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  // Only the first configured window is offered to the session. With no configured windows, or
  // that window not yet created, nullptr is returned.
  if (core->context.windows.empty()) return nullptr;
  auto it = core->windows.find(core->context.windows.front().label);
  if (it == core->windows.end() || it->second->window == nullptr) return nullptr;
  WindowState& window = *it->second;
  // Repeated requests get the same view, which is attached and loaded only once.
  if (window.view != nullptr) return window.view;  // one session drives the one view
  WebKitWebView* view = attach_web_view(*core, window);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &window);
  webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
  gtk_widget_show_all(GTK_WIDGET(window.window));
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->context.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that fail to parse stay 0, so "1.2" reports 1.2.0 and a non-numeric version reports
  // 0.0.0.
  std::sscanf(core->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), core);
}

}  // namespace

void enable_automation(AppCore& core) {
  // Without this variable automation stays off and no handler is connected.
  if (g_getenv("WEBKIT_INSPECTOR_SERVER") == nullptr) return;
  core.automation = true;
  webkit_web_context_set_automation_allowed(core.web_context, TRUE);
  g_signal_connect(core.web_context, "automation-started", G_CALLBACK(on_automation_started), &core);
}
#else
// Builds without HALVERN_WEBDRIVER do nothing here.
void enable_automation(AppCore&) {}
#endif

}  // namespace halvern::shell::detail
