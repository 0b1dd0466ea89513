// The window "main" and its webview, the window operations and the events handed to the handlers.
#include "shell/app_core.hpp"
#include "shell/origin.hpp"

#include <glib.h>

namespace halvern::shell {

namespace detail {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  auto core = window->core.lock();
  if (!core) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  emit_window_event(*core, *window, event);
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  if (auto core = window->core.lock()) {
    WindowEvent event{WindowEvent::Kind::Focused};
    emit_window_event(*core, *window, event);
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  if (auto core = window->core.lock()) {
    WindowEvent event{WindowEvent::Kind::Unfocused};
    emit_window_event(*core, *window, event);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowState*>(data);
  auto core = window->core.lock();
  if (!core) return;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  emit_window_event(*core, *window, event);
  window->window = nullptr;
  window->view = nullptr;
  auto keep = core->windows.find(window->label);
  std::shared_ptr<WindowState> hold;
  if (keep != core->windows.end()) {
    hold = keep->second;
    core->windows.erase(keep);
  }
  if (core->windows.empty() && core->loop != nullptr) g_main_loop_quit(core->loop);
}

void set_window_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// What the window manager offers for the window. GTK's non-resizable window cannot be maximised
// either, so a window that is not to be resized by its border stays resizable for GTK and the
// window manager is told to leave resizing out. Listed one by one, without GDK_FUNC_ALL: some
// window managers read "all" as everything and ignore the rest.
GdkWMFunction window_functions(const WindowConfig& config) {
  unsigned functions = GDK_FUNC_MOVE;
  if (config.resizable) functions |= GDK_FUNC_RESIZE;
  if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (config.closable) functions |= GDK_FUNC_CLOSE;
  return static_cast<GdkWMFunction>(functions);
}

void on_realize_set_functions(GtkWidget* widget, gpointer functions) {
  // Runs after GTK's own realize, which would otherwise set its own list for a non-deletable window.
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GPOINTER_TO_UINT(functions)));
}

}  // namespace

void emit_window_event(AppCore& core, WindowState& state, WindowEvent& event) {
  auto it = core.windows.find(state.label);
  if (it == core.windows.end()) return;
  Window window(it->second);
  for (auto& handler : core.window_event_handlers) handler(window, event);
}

WebKitWebView* attach_web_view(AppCore& core, WindowState& state) {
  // Each window has its own content manager: the invoke key and the bridge belong to its page.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", manager, "is-controlled-by-automation",
                                            core.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  state.view = view;
  // No size request on the view: it would become the window's minimum size, and the configured
  // size is only where the window starts (a small or scaled screen is narrower than that).
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(view));
  connect_navigation_policy(state);
  connect_page_bridge(core, state);
  return view;
}

std::expected<std::shared_ptr<WindowState>, std::string> create_window(AppCore& core, const WindowConfig& config) {
  if (core.windows.contains(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
  auto state = std::make_shared<WindowState>();
  state->label = config.label;
  state->core = core.self;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (widget == nullptr) return std::unexpected("the window cannot be created");
  state->window = GTK_WINDOW(widget);
  gtk_window_set_title(state->window, config.title.c_str());
  gtk_window_set_default_size(state->window, config.width, config.height);
  gtk_window_set_resizable(state->window, TRUE);
  gtk_window_set_deletable(state->window, config.closable ? TRUE : FALSE);
  if (!config.resizable || !config.minimizable || !config.maximizable || !config.closable) {
    g_signal_connect(widget, "realize", G_CALLBACK(on_realize_set_functions),
                     GUINT_TO_POINTER(static_cast<unsigned>(window_functions(config))));
  }
  set_window_icon(state->window, core.context.default_window_icon);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), state.get());
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), state.get());
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), state.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), state.get());
  core.windows.emplace(config.label, state);

  // Under WebDriver the session creates the view (controlled by automation) when it asks for one.
  if (!core.automation) {
    WebKitWebView* view = attach_web_view(core, *state);
    webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
    gtk_widget_show_all(widget);
  }
  return state;
}

}  // namespace detail

const std::string& Window::label() const { return state_->label; }

std::expected<void, std::string> Window::show() const {
  if (state_->window == nullptr) return std::unexpected("the window is gone");
  gtk_widget_show(GTK_WIDGET(state_->window));
  return {};
}

std::expected<void, std::string> Window::focus() const {
  if (state_->window == nullptr) return std::unexpected("the window is gone");
  if (!is_visible() || is_minimized()) return {};
  gtk_window_present_with_time(state_->window, GDK_CURRENT_TIME);
  return {};
}

std::expected<void, std::string> Window::hide() const {
  if (state_->window == nullptr) return std::unexpected("the window is gone");
  gtk_widget_hide(GTK_WIDGET(state_->window));
  return {};
}

std::expected<void, std::string> Window::set_title(std::string_view title) const {
  if (state_->window == nullptr) return std::unexpected("the window is gone");
  gtk_window_set_title(state_->window, std::string(title).c_str());
  return {};
}

std::string Window::title() const {
  if (state_->window == nullptr) return {};
  const char* title = gtk_window_get_title(state_->window);
  return title != nullptr ? title : "";
}

bool Window::is_visible() const {
  return state_->window != nullptr && gtk_widget_get_visible(GTK_WIDGET(state_->window));
}

bool Window::is_minimized() const {
  if (state_->window == nullptr) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(state_->window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace halvern::shell
