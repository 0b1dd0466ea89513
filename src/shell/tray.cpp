// The tray icon as a StatusNotifierItem on the session bus, its menu exported with dbusmenu.
// Activate is the left click's release; the host opens the menu on the right click itself.
#include "shell/tray.hpp"

#include "shell/app_core.hpp"

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <set>

namespace halvern::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Numbers trays in creation order for both the id and the bus name, so the first tray is "tray-1"
// and the second is "tray-2".
int next_tray_number = 1;

// Builds the IconPixmap value: an array holding one pixmap at the icon's own size, with its pixels
// reordered for the item's format.
GVariant* icon_pixmap(const Icon& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // The item's pixels are ARGB32 in network byte order; ours are RGBA.
  std::vector<unsigned char> argb(icon.rgba.size());
  // For example, the RGBA bytes (10, 20, 30, 255) become (255, 10, 20, 30), with alpha moved to
  // the front. create_tray has already checked that the size is width × height × 4, so no partial
  // pixel remains.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  // GLib copies the bytes into the variant, so the local vector can go out of scope when this
  // function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&pixmaps, "(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_builder_end(&pixmaps);
}

// The GDBus property getter answers each property listed in the introspection from the tray's
// state. Category, Status and WindowId are fixed. The icon names are empty, so hosts fall back to
// IconPixmap, which is rebuilt on every read. Any other name gets nullptr.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  auto* tray = static_cast<detail::TrayState*>(data);
  std::string property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(tray->id.c_str());
  if (property == "Title") return g_variant_new_string(tray->options.title.value_or("").c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName" || property == "AttentionIconName") return g_variant_new_string("");
  if (property == "IconPixmap") return icon_pixmap(tray->options.icon);
  // Builds the tool tip as (icon name, pixmaps, title, description). The icon name, the pixmap
  // array and the title are left empty, and the configured tooltip goes in as the description.
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "",
                         tray->options.tooltip.value_or("").c_str());
  }
  // When true, the host opens the exported menu on a left click instead of calling Activate.
  if (property == "ItemIsMenu") return g_variant_new_boolean(tray->options.menu_on_left_click);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<detail::TrayState*>(data);
  // Every method gets an empty reply first. This means ContextMenu, SecondaryActivate and Scroll
  // are accepted and do nothing, and the handler below runs only after the caller has been
  // answered.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) != "Activate" || !tray->options.on_icon_event) return;
  auto core = tray->core.lock();
  if (!core) return;
  // Searches core->trays for the shared_ptr that owns this state, because a TrayIcon handle needs
  // shared ownership and the callback only has the raw pointer.
  for (auto& state : core->trays) {
    if (state.get() != tray) continue;
    TrayIcon handle(state);
    TrayIconEvent event{TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up};
    tray->options.on_icon_event(handle, event);
  }
}

// Holds what the idle callback needs after the dbusmenu signal returns. The core is weak, so no
// handler runs once the application core is gone.
struct MenuActivation {
  std::weak_ptr<detail::AppCore> core;
  detail::TrayState* tray;
  std::string id;
};

// Runs after the menu's Event call has been answered, so an action that ends the process does
// not leave the caller without a reply.
gboolean run_menu_handler(gpointer data) {
  // Takes ownership of the object allocated in on_item_activated, so it is freed on every return
  // path.
  std::unique_ptr<MenuActivation> activation(static_cast<MenuActivation*>(data));
  auto core = activation->core.lock();
  if (!core || !activation->tray->options.on_menu_event) return G_SOURCE_REMOVE;
  App app(core);
  activation->tray->options.on_menu_event(app, MenuEvent{activation->id});
  return G_SOURCE_REMOVE;
}

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* tray = static_cast<detail::TrayState*>(data);
  // dbusmenu ids are 1-based positions, with the root at 0. For example, item id 3 maps to
  // item_ids[2], and ids outside the list are ignored.
  gint index = dbusmenu_menuitem_get_id(item) - 1;
  if (index < 0 || static_cast<std::size_t>(index) >= tray->item_ids.size()) return;
  g_idle_add(run_menu_handler,
             new MenuActivation{tray->core, tray, tray->item_ids[static_cast<std::size_t>(index)]});
}

// Runs each time the watcher name gains an owner, including when the watcher restarts, so the item
// registers again under its bus name. The reply is ignored.
void register_with_watcher(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
  auto* tray = static_cast<detail::TrayState*>(data);
  g_dbus_connection_call(connection, owner, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

std::expected<MenuItem, std::string> make_menu_item(std::string id, std::string text, bool enabled,
                                                    std::optional<std::string> accelerator) {
  if (id.empty()) return std::unexpected("a menu item needs an id");
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
  if (items.empty()) return std::unexpected("a menu needs at least one item");
  std::set<std::string> ids;
  for (const auto& item : items) {
    // The set catches a repeated id. For example, items "open", "quit", "open" fail on the third
    // item.
    if (!ids.insert(item.id).second) return std::unexpected("the menu holds the id " + item.id + " twice");
  }
  return Menu{std::move(items)};
}

const std::string& TrayIcon::id() const { return state_->id; }
const std::string& TrayIcon::bus_name() const { return state_->bus_name; }
// The core is held weakly, so once it is gone the App is built from a null pointer.
App TrayIcon::app() const { return App(state_->core.lock()); }

std::expected<TrayIcon, std::string> App::create_tray(TrayIconOptions options) const {
  const Icon& icon = options.icon;
  // A 16×16 icon must carry exactly 16 × 16 × 4 = 1024 bytes; any other size is refused before the
  // bus is touched.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return std::unexpected("the tray icon needs an RGBA image");
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::string text = "the session bus cannot be reached: " + std::string(error->message);
    g_error_free(error);
    return std::unexpected(text);
  }
  // Both statics are built once and shared by every tray. The vtable has to outlive every object
  // registration that points to it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};

  auto state = std::make_shared<detail::TrayState>();
  int number = next_tray_number++;
  state->id = "tray-" + std::to_string(number);
  // Combining the process id with the tray number keeps names apart across processes and across
  // trays. For example, process 4242's second tray becomes "org.kde.StatusNotifierItem-4242-2".
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(number);
  state->options = std::move(options);
  state->core = core_;
  state->connection = connection;

  // The raw state pointer passed as user data stays valid only because core->trays keeps the state
  // alive for the life of the process.
  state->registration_id = g_dbus_connection_register_object(
      connection, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, state.get(), nullptr,
      &error);
  if (state->registration_id == 0) {
    std::string text = "the tray icon cannot be exported: " + std::string(error->message);
    g_error_free(error);
    return std::unexpected(text);
  }

  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  // Numbering starts at 1 because the root takes id 0. item_ids is filled in the same order, so
  // on_item_activated can index it by id − 1.
  int item_number = 1;
  for (const auto& item : state->options.menu.items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new_with_id(item_number++);
    dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
    dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
    g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), state.get());
    dbusmenu_menuitem_child_append(root, entry);
    // The root keeps its own reference after child_append, so the one from creation is released
    // here.
    g_object_unref(entry);
    state->item_ids.push_back(item.id);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  state->menu_server = server;

  // The name is owned without callbacks. Watching the watcher's name then triggers
  // register_with_watcher, which announces this bus name.
  state->owner_id = g_bus_own_name_on_connection(connection, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                 nullptr, nullptr, nullptr, nullptr);
  state->watcher_id = g_bus_watch_name_on_connection(connection, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, register_with_watcher, nullptr,
                                                     state.get(), nullptr);
  // Keeps the state alive; this is what makes the raw pointers held by the D-Bus and menu
  // callbacks safe to use.
  core_->trays.push_back(state);
  return TrayIcon(state);
}

}  // namespace halvern::shell
