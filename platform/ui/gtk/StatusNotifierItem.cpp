/*
 * Each added item becomes an Entry that exports one bus object and asks for one bus name;
 * registerEntry tells the watcher about it once the watcher is present and the name is owned, in
 * whichever order these happen. The tray then reads properties through onProperty and sends clicks
 * through onMethod, both of which get the Entry as their data, so an Entry must keep its address
 * until its object is unregistered. Icon and tooltip changes go out as signals without a value,
 * and the tray reads the property again. The values last seen by the tray are kept in the Entry to
 * decide whether such a signal is needed.
 */
#include "platform/ui/gtk/StatusNotifierItem.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cairo.h>
#include <cstdlib>
#include <string>

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/StatusItem.hpp"

namespace platform {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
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
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Root-window pixels (y down) to our screen points (y up).
Point fromRoot(Point p) {
  // With a root window 1080 pixels high, y 30 becomes 1050. Without a default screen the height
  // counts as 0, so y only changes its sign.
  GdkScreen* screen = gdk_screen_get_default();
  double height = screen ? gdk_window_get_height(gdk_screen_get_root_window(screen)) : 0;
  return {p.x, height - p.y};
}

// Parsed on the first call and kept for the life of the process, since every registered object
// shares its interface description.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// The array type is given up front, so an empty list still yields a valid a(iiay); the ToolTip
// property relies on that. The pixel bytes are copied, so the pixmaps may change or go afterwards.
GVariant* pixmapsVariant(const std::vector<StatusNotifierItem::Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (auto& p : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

}  // namespace

// Held by unique_ptr, so growth of entries_ doesn't move it and the raw pointers handed to GDBus
// stay good. The item is not owned. The last* fields hold what the tray last read or was last told
// to read again.
struct StatusNotifierItem::Entry {
  StatusNotifierItem* owner = nullptr;
  StatusItem* item = nullptr;
  int number = 0;
  std::string busName;
  std::string path;
  unsigned nameId = 0;
  unsigned objectId = 0;
  bool nameOwned = false;
  bool registered = false;
  std::vector<Pixmap> lastIcon;
  std::string lastIconName;
  std::string lastToolTip;
  GCancellable* cancellable = nullptr;
};

namespace {

void onMethod(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer data) {
  auto* e = static_cast<StatusNotifierItem::Entry*>(data);
  std::string m = method;
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    gint32 x = 0, y = 0;
    // GDBus checks the arguments against the introspection data before calling, so the two
    // integers are there to unpack.
    g_variant_get(params, "(ii)", &x, &y);
    // The reply goes out before the click is acted on, so the tray isn't kept waiting while a menu
    // or a handler runs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!e->item) return;
    // A menu the desktop wants to show is offered to its delegate first, which may open our
    // own instead; otherwise a click on the item.
    if (m == "ContextMenu" && e->item->menu()) {
      e->item->menu()->popUpMenuPositioningItem(nullptr, fromRoot({double(x), double(y)}));
      return;
    }
    // clickAt flips y itself, so the root-window point goes in as it came, unlike in the menu call
    // above.
    StatusNotifierItem::clickAt(*e->item, {double(x), double(y)});
    return;
  }
  if (m == "Scroll") {
    // Scrolling does nothing here, but it is answered so that the tray doesn't get an error.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

// Reading IconName, IconPixmap or ToolTip takes the live value from the item and also records it
// as last seen. A change the tray has already picked up by reading therefore causes no further
// signal from itemChanged or refreshIcons.
GVariant* onProperty(GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
                     gpointer data) {
  auto* e = static_cast<StatusNotifierItem::Entry*>(data);
  std::string p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(g_get_prgname() ? g_get_prgname() : "tamberlyn");
  if (p == "Title") return g_variant_new_string(g_get_application_name() ? g_get_application_name() : "Tamberlyn");
  if (p == "Status") return g_variant_new_string(e->item && e->item->isVisible() ? "Active" : "Passive");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") {
    if (e->item) e->lastIconName = e->item->iconName();
    return g_variant_new_string(e->lastIconName.c_str());
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "IconPixmap") {
    if (e->item) e->lastIcon = StatusNotifierItem::iconPixmaps(*e->item);
    return pixmapsVariant(e->lastIcon);
  }
  if (p == "ToolTip") {
    if (e->item) e->lastToolTip = e->item->toolTip();
    // The text travels as the tooltip's title, the third of the four fields.
    return g_variant_new("(s@a(iiay)ss)", "", pixmapsVariant({}), e->lastToolTip.c_str(), "");
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// No setter is given because the introspection data declares the properties as read only.
const GDBusInterfaceVTable kVTable = {onMethod, onProperty, nullptr, {}};

}  // namespace

// When this returns early, bus_ stays null, addItem does nothing and changed_ never runs. With a
// bus, GLib reports the watcher as present or absent later from the main loop, not from within
// this constructor.
StatusNotifierItem::StatusNotifierItem(std::function<void()> availabilityChanged)
    : changed_(std::move(availabilityChanged)) {
  // Only an existing session bus: never start one of our own.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  // Losing the session bus loses the tray, not the application.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &StatusNotifierItem::watcherAppeared, &StatusNotifierItem::watcherVanished,
                                          this, nullptr);
}

// Pending registrations are cancelled so that their callbacks return without touching an Entry,
// and objects are unregistered while their entries still exist. The connection is released last
// because the calls before it use it.
StatusNotifierItem::~StatusNotifierItem() {
  for (auto& e : entries_) {
    if (e->cancellable) {
      g_cancellable_cancel(e->cancellable);
      g_object_unref(e->cancellable);
    }
    if (e->objectId) g_dbus_connection_unregister_object(bus_, e->objectId);
    if (e->nameId) g_bus_unown_name(e->nameId);
  }
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) g_object_unref(bus_);
}

// all_of is true for an empty list, hence the separate check. One item whose registration is still
// pending or has failed makes the whole answer false.
bool StatusNotifierItem::isRegistered() const {
  return watcherPresent_ && !entries_.empty() &&
         std::all_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->registered; });
}

// Picks up the items added before the watcher came; those still without their name return early
// and register from the name callback. The replies come later, so isRegistered() can still be
// false during this changed_ call, and each reply calls it again.
void StatusNotifierItem::watcherAppeared(GDBusConnection*, const char*, const char*, void* self) {
  auto* s = static_cast<StatusNotifierItem*>(self);
  s->watcherPresent_ = true;
  for (auto& e : s->entries_) s->registerEntry(*e);
  s->changed_();
}

void StatusNotifierItem::watcherVanished(GDBusConnection*, const char*, void* self) {
  auto* s = static_cast<StatusNotifierItem*>(self);
  s->watcherPresent_ = false;
  // Without this reset registerEntry would skip the items when a watcher comes back, and the new
  // one would not learn of them.
  for (auto& e : s->entries_) e->registered = false;
  s->changed_();
}

// Keeps a plain pointer to the item, so removeItem must run before the item is destroyed. In
// process 4242 the second item gets the name org.kde.StatusNotifierItem-4242-2 and the path
// /StatusNotifierItem/2. Numbers are not reused after a removal.
void StatusNotifierItem::addItem(StatusItem& item) {
  if (!bus_) return;
  auto e = std::make_unique<Entry>();
  e->owner = this;
  e->item = &item;
  e->number = nextNumber_++;
  e->busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(e->number);
  e->path = "/StatusNotifierItem";
  if (e->number > 1) e->path += "/" + std::to_string(e->number);
  // The object is exported before the name is requested, so whoever sees the name can already read
  // the item.
  e->objectId = g_dbus_connection_register_object(bus_, e->path.c_str(), introspection()->interfaces[0], &kVTable,
                                                  e.get(), nullptr, nullptr);
  // Moving e into entries_ passes on ownership only, so this pointer is still right when the name
  // callback runs.
  Entry* raw = e.get();
  e->nameId = g_bus_own_name_on_connection(
      bus_, e->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, gpointer data) {
        auto* en = static_cast<Entry*>(data);
        en->nameOwned = true;
        en->owner->registerEntry(*en);
      },
      nullptr, raw, nullptr);
  entries_.push_back(std::move(e));
}

// Runs both when the watcher appears and when the name is acquired; whichever comes second gets
// past the checks and sends the call. Repeated calls for a registered entry do nothing.
void StatusNotifierItem::registerEntry(Entry& e) {
  if (!watcherPresent_ || !e.nameOwned || e.registered || !bus_) return;
  // An older call still under way is dropped, so only the newest can set registered.
  if (e.cancellable) {
    g_cancellable_cancel(e.cancellable);
    g_object_unref(e.cancellable);
  }
  e.cancellable = g_cancellable_new();
  // The first item is found at the usual path of its own name; later ones by their path.
  std::string service = e.number == 1 ? e.busName : e.path;
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, e.cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Cancelling is how removeItem and the destructor detach this callback, so data must not
        // be used before this test. Other failures, such as no answer within 5000 ms, go on below
        // and leave registered false.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;  // the entry may be gone
        }
        auto* en = static_cast<Entry*>(data);
        en->registered = reply != nullptr;
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        en->owner->changed_();
      },
      &e);
}

// An entry that isn't registered is skipped without loss, since onProperty reads the live item
// when the tray asks. NewStatus is sent on each call, the other two only when the value differs.
// Changes in the button's drawing are left to refreshIcons.
void StatusNotifierItem::itemChanged(StatusItem& item) {
  for (auto& e : entries_)
    if (e->item == &item && e->registered) {
      g_dbus_connection_emit_signal(bus_, nullptr, e->path.c_str(), kItemInterface, "NewStatus",
                                    g_variant_new("(s)", item.isVisible() ? "Active" : "Passive"), nullptr);
      if (item.toolTip() != e->lastToolTip) {
        e->lastToolTip = item.toolTip();
        g_dbus_connection_emit_signal(bus_, nullptr, e->path.c_str(), kItemInterface, "NewToolTip", nullptr, nullptr);
      }
      if (item.iconName() != e->lastIconName) {
        e->lastIconName = item.iconName();
        g_dbus_connection_emit_signal(bus_, nullptr, e->path.c_str(), kItemInterface, "NewIcon", nullptr, nullptr);
      }
    }
}

// An item that was never added is ignored. Cancelling and unregistering come before the erase
// because the callbacks hold a pointer to the Entry.
void StatusNotifierItem::removeItem(StatusItem& item) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->item == &item; });
  if (it == entries_.end()) return;
  Entry& e = **it;
  e.item = nullptr;
  if (e.cancellable) {
    g_cancellable_cancel(e.cancellable);
    g_object_unref(e.cancellable);
  }
  if (e.objectId) g_dbus_connection_unregister_object(bus_, e.objectId);
  if (e.nameId) g_bus_unown_name(e.nameId);
  entries_.erase(it);
}

void StatusNotifierItem::refreshIcons() {
  for (auto& e : entries_) {
    if (!e->registered || !e->item) continue;
    auto icon = iconPixmaps(*e->item);
    // The sizes are compared first, as std::equal would otherwise read past the end of a shorter
    // lastIcon.
    bool same = icon.size() == e->lastIcon.size() &&
                std::equal(icon.begin(), icon.end(), e->lastIcon.begin(), [](const Pixmap& a, const Pixmap& b) {
                  return a.width == b.width && a.height == b.height && a.argb == b.argb;
                });
    if (same) continue;
    e->lastIcon = std::move(icon);
    g_dbus_connection_emit_signal(bus_, nullptr, e->path.c_str(), kItemInterface, "NewIcon", nullptr, nullptr);
  }
}

// Draws the button on a clear background once for each scale, so that the tray can choose the
// sharper one. The item must have a window with a content view.
std::vector<StatusNotifierItem::Pixmap> StatusNotifierItem::iconPixmaps(StatusItem& item) {
  std::vector<Pixmap> out;
  View& button = *item.window()->contentView();
  for (double scale : {1.0, 2.0}) {
    auto image = HeadlessHost::renderView(button, scale, Color::clearColor());
    cairo_surface_t* s = image->representation(scale);
    // Cairo may hold back drawing, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(s);
    Pixmap p;
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    // A row can be longer than width * 4 bytes, so rows are found by the stride.
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    p.argb.reserve(static_cast<size_t>(p.width * p.height * 4));
    for (int y = 0; y < p.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < p.width; ++x) {
        std::uint32_t px = row[x];  // premultiplied, native order
        std::uint8_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        // Undoes the premultiplication: alpha 128 with red 64 gives 64 * 255 / 128 = 127. Alpha 0
        // is left out to avoid dividing by zero, and 255 needs no change. The cap keeps a channel
        // slightly above its alpha from wrapping round in a byte.
        if (a > 0 && a < 255) {
          r = static_cast<std::uint8_t>(std::min(255, r * 255 / a));
          g = static_cast<std::uint8_t>(std::min(255, g * 255 / a));
          b = static_cast<std::uint8_t>(std::min(255, b * 255 / a));
        }
        // The channels were shifted out of the word, so the byte order is the same on little and
        // big endian machines.
        p.argb.insert(p.argb.end(), {a, r, g, b});
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The window is centred on the point: for a click at (1000, 1050) on a 40 by 24 item the origin
// becomes (980, 1038), and the event's place in the window is (20, 12), which is the same point.
void StatusNotifierItem::clickAt(StatusItem& item, Point rootPoint) {
  Point p = fromRoot(rootPoint);
  Window& w = *item.window();
  Rect f = w.frame();
  // The item's window stands where the tray drew it, so a menu opened below it opens there.
  w.setFrame({p.x - f.width() / 2, p.y - f.height() / 2, f.width(), f.height()});
  auto& app = Application::shared();
  app.pointerMoved(p, 0);
  Event e;
  e.window = &w;
  e.locationInWindow = {f.width() / 2, f.height() / 2};
  // GLib counts in microseconds; the event takes seconds.
  e.timestamp = g_get_monotonic_time() / 1e6;
  e.type = Event::Type::leftMouseDown;
  app.sendEvent(e);
  // The release reuses the press's window, place and time, so it lands on the same spot.
  e.type = Event::Type::leftMouseUp;
  app.sendEvent(e);
}

}  // namespace platform
