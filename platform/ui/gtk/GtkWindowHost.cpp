#include "platform/ui/gtk/GtkWindowHost.hpp"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/DragAndDrop.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/NativeView.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/TextInput.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/StatusNotifierItem.hpp"

namespace platform {

struct GtkWindowHost::Native {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  Window* owner = nullptr;
  GtkWindowHost* host = nullptr;
  bool mapped = false;
  bool drawnSinceShown = false;
  int draws = 0;
  bool applyingFrame = false;
  bool leftDown = false;
  GtkWidget* fixed = nullptr;  // native child views, over the drawing area
  GtkIMContext* im = nullptr;
  struct Placed {
    int x, y, width, height;
    bool shown;
  };
  std::map<GtkWidget*, Placed> placed;
};

namespace {

std::uint32_t modifiersFrom(guint state) {
  std::uint32_t m = 0;
  if (state & GDK_SHIFT_MASK) m |= ModifierFlags::shift;
  if (state & GDK_CONTROL_MASK) m |= ModifierFlags::control;
  if (state & GDK_MOD1_MASK) m |= ModifierFlags::option;
  if (state & (GDK_SUPER_MASK | GDK_META_MASK)) m |= ModifierFlags::command;
  return m;
}

// GDK key values to the hardware codes our views test for, with the characters they type.
struct KeyMapping {
  guint keyval;
  std::uint16_t code;
  const char* characters;
};
constexpr KeyMapping kKeys[] = {
    {GDK_KEY_Return, KeyCode::returnKey, "\r"},   {GDK_KEY_KP_Enter, KeyCode::returnKey, "\r"},
    {GDK_KEY_Tab, KeyCode::tab, "\t"},            {GDK_KEY_space, KeyCode::space, " "},
    {GDK_KEY_BackSpace, KeyCode::deleteBackward, "\x7f"}, {GDK_KEY_Escape, KeyCode::escape, "\033"},
    {GDK_KEY_Home, KeyCode::home, ""},            {GDK_KEY_Page_Up, KeyCode::pageUp, ""},
    {GDK_KEY_Delete, KeyCode::forwardDelete, ""}, {GDK_KEY_End, KeyCode::end, ""},
    {GDK_KEY_Page_Down, KeyCode::pageDown, ""},   {GDK_KEY_Left, KeyCode::leftArrow, ""},
    {GDK_KEY_Right, KeyCode::rightArrow, ""},     {GDK_KEY_Down, KeyCode::downArrow, ""},
    {GDK_KEY_Up, KeyCode::upArrow, ""},
};

std::string utf8(gunichar c) {
  char buf[8] = {};
  int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<size_t>(n));
}

double seconds(guint32 time) { return time / 1000.0; }

Window* windowOf(GtkWindowHost::Native* n) { return n ? n->owner : nullptr; }

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  Window* w = windowOf(n);
  if (!w) return TRUE;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  RGBA bg = w->backgroundColor().resolved(w->frameView().effectiveAppearance());
  cairo_set_source_rgba(cr, bg.red, bg.green, bg.blue, w->isOpaque() ? 1.0 : bg.alpha);
  cairo_paint(cr);
  cairo_restore(cr);
  w->frameView().layoutSubtreeIfNeeded();
  HeadlessHost::drawView(w->frameView(), cr);
  w->frameView().clearNeedsDisplay();
  n->draws++;
  n->drawnSinceShown = true;
  return TRUE;
}

Event baseEvent(GtkWindowHost::Native* n, Event::Type type, double x, double y, guint32 time, guint state) {
  Event e;
  e.type = type;
  e.window = n->owner;
  e.locationInWindow = {x, n->owner->frame().height() - y};
  e.timestamp = seconds(time);
  e.modifierFlags = modifiersFrom(state);
  return e;
}

gboolean onButton(GtkWidget*, GdkEventButton* b, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner) return TRUE;
  // Double and triple presses come after the plain ones; those are what we count.
  if (b->type != GDK_BUTTON_PRESS && b->type != GDK_BUTTON_RELEASE) return TRUE;
  bool press = b->type == GDK_BUTTON_PRESS;
  Event::Type type;
  if (b->button == 1) type = press ? Event::Type::leftMouseDown : Event::Type::leftMouseUp;
  else if (b->button == 3) type = press ? Event::Type::rightMouseDown : Event::Type::rightMouseUp;
  else type = press ? Event::Type::otherMouseDown : Event::Type::otherMouseUp;
  if (b->button == 1) n->leftDown = press;
  Point screen = n->host->fromRoot(b->x_root, b->y_root);
  Application::shared().pointerMoved(screen, seconds(b->time), modifiersFrom(b->state));
  if (!n->owner) return TRUE;  // a move handler may have closed the window
  Application::shared().sendEvent(baseEvent(n, type, b->x, b->y, b->time, b->state));
  return TRUE;
}

gboolean onMotion(GtkWidget*, GdkEventMotion* m, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner) return TRUE;
  Point screen = n->host->fromRoot(m->x_root, m->y_root);
  if (n->leftDown) {
    Application::shared().pointerDragged(*n->owner, screen, seconds(m->time), modifiersFrom(m->state));
    return TRUE;
  }
  Application::shared().pointerMoved(screen, seconds(m->time), modifiersFrom(m->state));
  return TRUE;
}

gboolean onCrossing(GtkWidget*, GdkEventCrossing* c, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner) return TRUE;
  // Leaving our window also moves the pointer as far as tracking areas are concerned.
  Application::shared().pointerMoved(n->host->fromRoot(c->x_root, c->y_root), seconds(c->time), modifiersFrom(c->state));
  return FALSE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* s, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner) return TRUE;
  Event e = baseEvent(n, Event::Type::scrollWheel, s->x, s->y, s->time, s->state);
  // Our deltas are positive when the content moves down (the wheel turned towards the user's
  // "up"), as the layout code expects.
  switch (s->direction) {
    case GDK_SCROLL_UP: e.deltaY = 1; break;
    case GDK_SCROLL_DOWN: e.deltaY = -1; break;
    case GDK_SCROLL_LEFT: e.deltaX = 1; break;
    case GDK_SCROLL_RIGHT: e.deltaX = -1; break;
    case GDK_SCROLL_SMOOTH:
      e.deltaX = -s->delta_x;
      e.deltaY = -s->delta_y;
      break;
  }
  Application::shared().sendEvent(e);
  return TRUE;
}

// The first responder of our key window when it edits text.
TextInputClient* textInputClient() {
  Window* key = Application::shared().keyWindow();
  return key ? dynamic_cast<TextInputClient*>(key->firstResponder()) : nullptr;
}

// Tells the input method where the caret is, for its candidate window.
void placeCandidateWindow(GtkWindowHost::Native* n) {
  TextInputClient* client = textInputClient();
  Window* key = Application::shared().keyWindow();
  if (!client || key != n->owner) return;
  Rect r = client->caretRectInWindow();
  GdkRectangle area{static_cast<int>(r.x()), static_cast<int>(n->owner->frame().height() - r.maxY()),
                    std::max(1, static_cast<int>(r.width())), std::max(1, static_cast<int>(r.height()))};
  gtk_im_context_set_cursor_location(n->im, &area);
}

void onCommit(GtkIMContext*, const char* text, gpointer) {
  if (TextInputClient* client = textInputClient()) client->insertText(text);
}

void onPreeditChanged(GtkIMContext* im, gpointer data) {
  TextInputClient* client = textInputClient();
  if (!client) return;
  gchar* text = nullptr;
  gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
  client->setMarkedText(client->showsMarkedText() && text ? text : "");
  g_free(text);
  placeCandidateWindow(static_cast<GtkWindowHost::Native*>(data));
}

void onPreeditEnd(GtkIMContext*, gpointer) {
  if (TextInputClient* client = textInputClient()) client->setMarkedText("");
}

gboolean onFocus(GtkWidget*, GdkEventFocus* f, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (f->in) gtk_im_context_focus_in(n->im);
  else gtk_im_context_focus_out(n->im);
  return FALSE;
}

void onRealize(GtkWidget* area, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  gtk_im_context_set_client_window(n->im, gtk_widget_get_window(area));
}

gboolean onKey(GtkWidget*, GdkEventKey* k, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner) return TRUE;
  // A text view or field takes its text through the input method: plain characters and
  // compositions arrive as commits; what the method leaves alone goes on as a key.
  if (textInputClient()) {
    placeCandidateWindow(n);
    if (gtk_im_context_filter_keypress(n->im, k)) return TRUE;
  }
  Event e;
  e.type = k->type == GDK_KEY_PRESS ? Event::Type::keyDown : Event::Type::keyUp;
  e.timestamp = seconds(k->time);
  e.modifierFlags = modifiersFrom(k->state);
  auto mapped = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const KeyMapping& m) { return m.keyval == k->keyval; });
  if (mapped != std::end(kKeys)) {
    e.keyCode = mapped->code;
    e.characters = mapped->characters;
  } else if (gunichar c = gdk_keyval_to_unicode(k->keyval); c >= 0x20) {
    e.characters = utf8(c);
  } else {
    return FALSE;  // modifiers alone and keys we do not know
  }
  // Keys go to our key window, which need not be the one the desktop focused (a
  // non-activating panel takes the keyboard without taking the focus).
  Window* key = Application::shared().keyWindow();
  e.window = key ? key : n->owner;
  e.locationInWindow = e.window->mouseLocationOutsideOfEventStream();
  Application::shared().sendEvent(e);
  return TRUE;
}

gboolean onDragMotion(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  return n->owner && n->host->dragMotion(*n, c, x, y, time, false);
}

gboolean onDragDrop(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  return n->owner && n->host->dragMotion(*n, c, x, y, time, true);
}

void onDragLeave(GtkWidget*, GdkDragContext* c, guint, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (n->owner) n->host->dragLeave(*n, c);
}

void onDragDataReceived(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint time, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (n->owner) n->host->dragDataReceived(*n, c, d, time);
}

void onDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* d, guint, guint, gpointer data) {
  static_cast<GtkWindowHost::Native*>(data)->host->dragDataGet(d);
}

void onDragEnd(GtkWidget*, GdkDragContext*, gpointer data) { static_cast<GtkWindowHost::Native*>(data)->host->dragEnded(); }

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (n->owner) n->owner->performClose();
  return TRUE;  // we hide the window ourselves
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* c, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner || n->applyingFrame) return FALSE;
  // The user or the desktop moved or resized the window.
  Point topLeft = n->host->fromRoot(c->x, c->y);
  Rect f{topLeft.x, topLeft.y - c->height, double(c->width), double(c->height)};
  if (f != n->owner->frame()) {
    // A new size is the user's resize, which the window's delegate may change.
    Rect wanted = f.size == n->owner->frame().size ? f : n->owner->frameForUserResize(f);
    n->applyingFrame = true;
    n->owner->setFrame(wanted, false);
    n->applyingFrame = false;
    if (wanted != f) n->host->windowDidChangeFrame(*n->owner);
  }
  return FALSE;
}

gboolean onMap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWindowHost::Native*>(data)->mapped = true;
  return FALSE;
}

gboolean onUnmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  n->mapped = false;
  n->drawnSinceShown = false;
  return FALSE;
}

int xiOpcode = -1;

// Presses anywhere on the display reach us as XInput 2 raw events on the root window (without
// taking them from the application they are meant for); those outside our windows become
// global events.
GdkFilterReturn rawButtonFilter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* xe = static_cast<XEvent*>(native);
  if (xe->type != GenericEvent || xe->xcookie.extension != xiOpcode || !xe->xcookie.data) return GDK_FILTER_CONTINUE;
  int type = xe->xcookie.evtype;
  if (type != XI_RawButtonPress && type != XI_RawButtonRelease) return GDK_FILTER_CONTINUE;
  auto* raw = static_cast<XIRawEvent*>(xe->xcookie.data);
  auto* host = static_cast<GtkWindowHost*>(data);
  Point p = host->pointerLocation();
  auto& app = Application::shared();
  if (app.windowAt(p)) return GDK_FILTER_CONTINUE;  // ours: the window's own events handle it
  Event e;
  bool press = type == XI_RawButtonPress;
  switch (raw->detail) {
    case 1: e.type = press ? Event::Type::leftMouseDown : Event::Type::leftMouseUp; break;
    case 3: e.type = press ? Event::Type::rightMouseDown : Event::Type::rightMouseUp; break;
    case 2: e.type = press ? Event::Type::otherMouseDown : Event::Type::otherMouseUp; break;
    default: return GDK_FILTER_CONTINUE;  // wheel clicks
  }
  e.locationInWindow = p;
  e.timestamp = seconds(static_cast<guint32>(raw->time));
  app.sendGlobalEvent(e);
  return GDK_FILTER_CONTINUE;
}

void watchRawButtons(GtkWindowHost* host) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  int event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode, &event, &error)) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XFlush(dpy);
  gdk_window_add_filter(nullptr, rawButtonFilter, host);
}

}  // namespace

std::shared_ptr<GtkWindowHost> GtkWindowHost::create() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::shared_ptr<GtkWindowHost> host(new GtkWindowHost());
  host->redrawSource_ = g_timeout_add(16, &GtkWindowHost::pollRedraw, host.get());
  watchRawButtons(host.get());
  host->sni_ = std::make_unique<StatusNotifierItem>([h = host.get()] { h->statusNotifierAvailabilityChanged(); });
  return host;
}

GtkWindowHost::~GtkWindowHost() {
  if (redrawSource_) g_source_remove(redrawSource_);
  gdk_window_remove_filter(nullptr, rawButtonFilter, this);
  sni_.reset();
  for (auto& [w, n] : natives_) {
    n->owner = nullptr;
    release(*n);
    if (n->window) gtk_widget_destroy(n->window);
  }
}

void GtkWindowHost::release(Native& n) {
  // The widgets belong to their native views; destroying the window must not destroy them.
  for (auto& [widget, place] : n.placed) gtk_container_remove(GTK_CONTAINER(n.fixed), widget);
  n.placed.clear();
  if (n.im) {
    gtk_im_context_set_client_window(n.im, nullptr);
    g_object_unref(n.im);
    n.im = nullptr;
  }
}

void GtkWindowHost::placeNativeViews(Native& n) {
  std::map<GtkWidget*, Native::Placed> wanted;
  double height = n.owner->frame().height();
  for (NativeView* v : nativeViewsIn(n.owner->frameView())) {
    auto* widget = static_cast<GtkWidget*>(v->nativeWidget());
    if (!widget) continue;
    Rect f = v->frameInWindow();
    wanted[widget] = {static_cast<int>(std::lround(f.x())), static_cast<int>(std::lround(height - f.maxY())),
                      static_cast<int>(std::lround(f.width())), static_cast<int>(std::lround(f.height())),
                      v->showsNatively()};
  }
  for (auto it = n.placed.begin(); it != n.placed.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    gtk_container_remove(GTK_CONTAINER(n.fixed), it->first);
    it = n.placed.erase(it);
  }
  for (auto& [widget, place] : wanted) {
    auto old = n.placed.find(widget);
    if (old == n.placed.end()) {
      if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
      gtk_fixed_put(GTK_FIXED(n.fixed), widget, place.x, place.y);
    } else if (old->second.x != place.x || old->second.y != place.y) {
      gtk_fixed_move(GTK_FIXED(n.fixed), widget, place.x, place.y);
    }
    if (old == n.placed.end() || old->second.width != place.width || old->second.height != place.height)
      gtk_widget_set_size_request(widget, place.width, place.height);
    gtk_widget_set_visible(widget, place.shown);
    n.placed[widget] = place;
  }
}

int GtkWindowHost::pollRedraw(void* self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  for (auto& [w, n] : host->natives_) {
    if (n->owner && n->mapped && n->owner->needsDisplay()) gtk_widget_queue_draw(n->area);
    if (n->owner) host->placeNativeViews(*n);
  }
  if (host->sni_) host->sni_->refreshIcons();
  return G_SOURCE_CONTINUE;
}

std::vector<Screen> GtkWindowHost::screens() const {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    Screen s;
    Point gTop = fromRoot(g.x, g.y), waTop = fromRoot(wa.x, wa.y);
    s.frame = {gTop.x, gTop.y - g.height, double(g.width), double(g.height)};
    s.visibleFrame = {waTop.x, waTop.y - wa.height, double(wa.width), double(wa.height)};
    s.backingScaleFactor = gdk_monitor_get_scale_factor(m);
    if (m == primary)
      out.insert(out.begin(), s);
    else
      out.push_back(s);
  }
  return out;
}

Point GtkWindowHost::fromRoot(double x, double y) const {
  GdkScreen* screen = gdk_screen_get_default();
  double height = screen ? gdk_window_get_height(gdk_screen_get_root_window(screen)) : 0;
  return {x, height - y};
}

Point GtkWindowHost::toRoot(Point p) const { return fromRoot(p.x, p.y); }

Point GtkWindowHost::pointerLocation() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return {};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return fromRoot(x, y);
}

GtkWindowHost::Native* GtkWindowHost::nativeFor(Window& w, bool create) {
  auto it = natives_.find(&w);
  if (it != natives_.end()) return it->second.get();
  if (!create) return nullptr;
  auto n = std::make_unique<Native>();
  n->owner = &w;
  n->host = this;
  bool popup = !(w.styleMask() & WindowStyleMask::titled);
  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(n->window);
  gtk_window_set_decorated(gw, !popup);
  // Positions name the content's corner; the desktop's title bar goes outside it.
  gtk_window_set_gravity(gw, GDK_GRAVITY_STATIC);
  if (popup) {
    gtk_window_set_type_hint(gw, w.level() >= WindowLevel::mainMenu ? GDK_WINDOW_TYPE_HINT_DROPDOWN_MENU
                                                                     : GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
  }
  if (dynamic_cast<StatusItemWindow*>(&w)) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_widget_set_app_paintable(n->window, TRUE);
  // See-through windows (menus) need an alpha channel; opaque ones keep the default visual.
  if (!w.isOpaque())
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(n->window)))
      gtk_widget_set_visual(n->window, rgba);
  n->area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(n->area, TRUE);
  gtk_widget_add_events(n->area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  // Native child views stand in a fixed container over the drawing area; clicks beside them
  // go through to it.
  GtkWidget* overlay = gtk_overlay_new();
  n->fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(overlay), n->area);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), n->fixed);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), n->fixed, TRUE);
  gtk_container_add(GTK_CONTAINER(n->window), overlay);
  gtk_widget_show(overlay);
  gtk_widget_show(n->fixed);
  Native* raw = n.get();
  n->im = gtk_im_multicontext_new();
  g_signal_connect(n->im, "commit", G_CALLBACK(onCommit), raw);
  g_signal_connect(n->im, "preedit-changed", G_CALLBACK(onPreeditChanged), raw);
  g_signal_connect(n->im, "preedit-end", G_CALLBACK(onPreeditEnd), raw);
  g_signal_connect(n->area, "realize", G_CALLBACK(onRealize), raw);
  g_signal_connect(n->window, "focus-in-event", G_CALLBACK(onFocus), raw);
  // Drops: we answer motion and drops ourselves, with the data asked for when needed. The
  // toplevel takes them: GTK's search for a destination does not reach the drawing area under
  // the overlay.
  gtk_drag_dest_set(n->window, GtkDestDefaults(0), nullptr, 0,
                    GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(n->window, "drag-motion", G_CALLBACK(onDragMotion), raw);
  g_signal_connect(n->window, "drag-drop", G_CALLBACK(onDragDrop), raw);
  g_signal_connect(n->window, "drag-leave", G_CALLBACK(onDragLeave), raw);
  g_signal_connect(n->window, "drag-data-received", G_CALLBACK(onDragDataReceived), raw);
  g_signal_connect(n->area, "drag-data-get", G_CALLBACK(onDragDataGet), raw);
  g_signal_connect(n->area, "drag-end", G_CALLBACK(onDragEnd), raw);
  g_signal_connect(n->window, "focus-out-event", G_CALLBACK(onFocus), raw);
  g_signal_connect(n->area, "draw", G_CALLBACK(onDraw), raw);
  g_signal_connect(n->area, "button-press-event", G_CALLBACK(onButton), raw);
  g_signal_connect(n->area, "button-release-event", G_CALLBACK(onButton), raw);
  g_signal_connect(n->area, "motion-notify-event", G_CALLBACK(onMotion), raw);
  g_signal_connect(n->area, "enter-notify-event", G_CALLBACK(onCrossing), raw);
  g_signal_connect(n->area, "leave-notify-event", G_CALLBACK(onCrossing), raw);
  g_signal_connect(n->area, "scroll-event", G_CALLBACK(onScroll), raw);
  g_signal_connect(n->window, "key-press-event", G_CALLBACK(onKey), raw);
  g_signal_connect(n->window, "key-release-event", G_CALLBACK(onKey), raw);
  g_signal_connect(n->window, "delete-event", G_CALLBACK(onDelete), raw);
  g_signal_connect(n->window, "configure-event", G_CALLBACK(onConfigure), raw);
  g_signal_connect(n->window, "map-event", G_CALLBACK(onMap), raw);
  g_signal_connect(n->window, "unmap-event", G_CALLBACK(onUnmap), raw);
  gtk_widget_show(n->area);
  natives_[&w] = std::move(n);
  applyAttributes(w, *raw);
  applyFrame(w, *raw);
  return raw;
}

void GtkWindowHost::applyAttributes(Window& w, Native& n) {
  GtkWindow* gw = GTK_WINDOW(n.window);
  gtk_window_set_title(gw, w.title().c_str());
  gtk_widget_set_opacity(n.window, w.alphaValue());
  gtk_window_set_keep_above(gw, w.level() > WindowLevel::normal);
  gtk_window_set_accept_focus(gw, w.canBecomeKeyWindow());
  bool resizable = (w.styleMask() & WindowStyleMask::resizable) && w.contentMinSize() != w.contentMaxSize();
  gtk_window_set_resizable(gw, resizable);
  if (GdkWindow* gdk = gtk_widget_get_window(n.window)) {
    // An empty input shape lets clicks through to whatever is below.
    if (w.ignoresMouseEvents()) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }
  gtk_widget_queue_draw(n.area);
}

void GtkWindowHost::applyFrame(Window& w, Native& n) {
  if (n.applyingFrame) return;
  n.applyingFrame = true;
  Rect f = w.frame();
  Point topLeft = toRoot({f.x(), f.maxY()});
  int width = std::max(1, int(std::lround(f.width()))), height = std::max(1, int(std::lround(f.height())));
  gtk_widget_set_size_request(n.area, width, height);
  gtk_window_resize(GTK_WINDOW(n.window), width, height);
  gtk_window_move(GTK_WINDOW(n.window), int(std::lround(topLeft.x)), int(std::lround(topLeft.y)));
  n.applyingFrame = false;
}

bool GtkWindowHost::isTrayed(const Window& w) const {
  return dynamic_cast<const StatusItemWindow*>(&w) && usesStatusNotifier();
}

void GtkWindowHost::windowDidOrderIn(Window& w) {
  if (isTrayed(w)) return;  // the tray shows it
  Native* n = nativeFor(w, true);
  applyFrame(w, *n);
  // A child window (a popover) stays with its parent for the desktop too.
  if (Window* parent = w.parentWindow())
    if (Native* p = nativeFor(*parent, false)) gtk_window_set_transient_for(GTK_WINDOW(n->window), GTK_WINDOW(p->window));
  if (!gtk_widget_get_visible(n->window)) {
    gtk_widget_show(n->window);
    applyAttributes(w, *n);
  }
  restack();
}

void GtkWindowHost::restack() {
  // Back to front, so that each raise puts the next window over the ones before.
  auto ordered = Application::shared().orderedWindows();
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    Native* n = nativeFor(**it, false);
    if (!n || !gtk_widget_get_visible(n->window)) continue;
    if (GdkWindow* gdk = gtk_widget_get_window(n->window)) gdk_window_raise(gdk);
  }
}

void GtkWindowHost::windowDidOrderOut(Window& w) {
  if (Native* n = nativeFor(w, false)) hide(*n);
}

void GtkWindowHost::hide(Native& n) {
  gtk_widget_hide(n.window);
  // The unmap notice comes later; the window is off screen from now on.
  n.mapped = false;
  n.drawnSinceShown = false;
}

void GtkWindowHost::windowDidChangeFrame(Window& w) {
  if (Native* n = nativeFor(w, false)) applyFrame(w, *n);
}

void GtkWindowHost::windowDidChangeAttributes(Window& w) {
  if (Native* n = nativeFor(w, false)) applyAttributes(w, *n);
}

void GtkWindowHost::windowDidBecomeKey(Window& w) {
  Native* n = nativeFor(w, false);
  if (!n || !gtk_widget_get_visible(n->window)) return;
  // X has no key window apart from the focus, so a key panel takes the focus too (the menu
  // needs the keyboard).
  gtk_window_present(GTK_WINDOW(n->window));
  gtk_widget_grab_focus(n->area);
}

void GtkWindowHost::windowWillDestroy(Window& w) {
  auto it = natives_.find(&w);
  if (it == natives_.end()) return;
  auto n = std::move(it->second);
  natives_.erase(it);
  n->owner = nullptr;
  release(*n);
  gtk_widget_destroy(n->window);
}

// The general pasteboard and the desktop's clipboard (text only).
void GtkWindowHost::generalPasteboardChanged(Pasteboard& pasteboard) {
  if (clipboardBusy_) return;
  clipboardBusy_ = true;
  auto text = pasteboard.stringForType(PasteboardType::string);
  clipboardBusy_ = false;
  if (!text) return;
  lastClipboardText_ = *text;
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(), static_cast<int>(text->size()));
}

void GtkWindowHost::generalPasteboardWillBeRead(Pasteboard& pasteboard) {
  if (clipboardBusy_) return;
  clipboardBusy_ = true;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  clipboardBusy_ = false;
  if (!text) return;
  std::string s = text;
  g_free(text);
  if (lastClipboardText_ && *lastClipboardText_ == s) return;  // still what we put there
  lastClipboardText_ = s;
  pasteboard.takeForeignContent({PasteboardType::string}, {std::vector<std::uint8_t>(s.begin(), s.end())});
}

void GtkWindowHost::windowNeedsDisplay(Window& w) {
  if (Native* n = nativeFor(w, false)) gtk_widget_queue_draw(n->area);
}

unsigned long GtkWindowHost::nativeWindowId(const Window& w) const {
  auto it = natives_.find(&w);
  if (it == natives_.end()) return 0;
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

bool GtkWindowHost::isMappedAndDrawn(const Window& w) const {
  auto it = natives_.find(&w);
  return it != natives_.end() && it->second->mapped && it->second->drawnSinceShown;
}

int GtkWindowHost::drawCount(const Window& w) const {
  auto it = natives_.find(&w);
  return it == natives_.end() ? 0 : it->second->draws;
}

namespace {

// Runs a file chooser in our own nested loop, so the main queue keeps draining while it is up;
// true when the user accepted.
bool runChooser(GtkWidget* dialog, const ModalRequest& request) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.directory) gtk_file_chooser_set_current_folder(chooser, request.directory->c_str());
  if (!request.allowedFileExtensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    for (auto& ext : request.allowedFileExtensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  int response = GTK_RESPONSE_NONE;
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int r, gpointer data) { *static_cast<int*>(data) = r; }),
                   &response);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  RunLoop::main().runUntil([&] { return response != GTK_RESPONSE_NONE; });
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

GtkWindow* GtkWindowHost::keyGtkWindow() {
  Window* key = Application::shared().keyWindow();
  Native* parent = key ? nativeFor(*key, false) : nullptr;
  return parent ? GTK_WINDOW(parent->window) : nullptr;
}

std::optional<ModalAnswer> GtkWindowHost::runSavePanel(const ModalRequest& request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? "Save" : request.title.c_str(),
                                                  keyGtkWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.nameFieldStringValue.empty()) gtk_file_chooser_set_current_name(chooser, request.nameFieldStringValue.c_str());
  ModalAnswer answer;
  answer.response = ModalResponse::cancel;
  if (runChooser(dialog, request)) {
    if (char* file = gtk_file_chooser_get_filename(chooser)) {
      answer.url = std::filesystem::path(file);
      answer.response = ModalResponse::ok;
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

std::optional<OpenPanelAnswer> GtkWindowHost::runOpenPanel(const ModalRequest& request) {
  // GTK's chooser picks files or folders; a panel for both shows files and takes a folder too.
  GtkFileChooserAction action = request.canChooseFiles || !request.canChooseDirectories
                                    ? GTK_FILE_CHOOSER_ACTION_OPEN
                                    : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::string accept = request.buttons.empty() ? "_Open" : request.buttons.front();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.empty() ? "Open" : request.title.c_str(),
                                                  keyGtkWindow(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.allowsMultipleSelection);
  OpenPanelAnswer answer;
  answer.response = ModalResponse::cancel;
  if (runChooser(dialog, request)) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      std::filesystem::path path(static_cast<char*>(f->data));
      std::error_code ec;
      bool folder = std::filesystem::is_directory(path, ec);
      if (folder ? request.canChooseDirectories : request.canChooseFiles) answer.urls.push_back(path);
    }
    g_slist_free_full(files, g_free);
    if (!answer.urls.empty()) answer.response = ModalResponse::ok;
  }
  gtk_widget_destroy(dialog);
  return answer;
}

namespace {

struct MenuTracking {
  Menu* menu;
  bool done = false;
};

// An image drawn as we would draw it, for GTK to show.
GtkWidget* imageWidget(const Image& image) {
  Size s = image.size();
  auto drawn = Image::bitmap(s, 1);
  cairo_t* cr = cairo_create(drawn->representation(1));
  GraphicsContext context(cr, Appearance::system());
  context.translate(0, s.height);
  context.scale(1, -1);
  Color tint = Color::labelColor();
  context.drawImage(image, {{0, 0}, s}, 1.0, CompositingOperation::sourceOver, image.isTemplate() ? &tint : nullptr);
  cairo_destroy(cr);
  return gtk_image_new_from_surface(drawn->representation(1));
}

struct Choice {
  MenuTracking* tracking;
  std::weak_ptr<MenuItem> item;
};

GtkWidget* buildGtkMenu(Menu& menu, MenuTracking& tracking) {
  GtkWidget* gm = gtk_menu_new();
  for (auto& item : menu.items()) {
    if (item->isHidden()) continue;
    GtkWidget* gi;
    if (item->isSeparatorItem()) {
      gi = gtk_separator_menu_item_new();
      gtk_widget_show(gi);
      gtk_menu_shell_append(GTK_MENU_SHELL(gm), gi);
      continue;
    }
    gi = gtk_menu_item_new();
    if (item->view()) {
      // A custom view shows as we draw it.
      auto drawn = HeadlessHost::renderView(*item->view(), 1, Color::clearColor());
      gtk_container_add(GTK_CONTAINER(gi), gtk_image_new_from_surface(drawn->representation(1)));
    } else {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (item->image()) gtk_box_pack_start(GTK_BOX(box), imageWidget(*item->image()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), gtk_label_new(item->title().c_str()), FALSE, FALSE, 0);
      gtk_container_add(GTK_CONTAINER(gi), box);
    }
    gtk_widget_set_sensitive(gi, item->isEnabled() && (item->hasAction() || item->hasSubmenu()));
    if (item->hasSubmenu()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(gi), buildGtkMenu(*item->submenu(), tracking));
    } else {
      g_signal_connect_data(
          gi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* c = static_cast<Choice*>(data);
            if (auto it = c->item.lock()) c->tracking->menu->chooseItem(*it);
          }),
          new Choice{&tracking, item}, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); },
          GConnectFlags(0));
    }
    gtk_widget_show_all(gi);
    gtk_menu_shell_append(GTK_MENU_SHELL(gm), gi);
  }
  return gm;
}

}  // namespace

void GtkWindowHost::popUpMenu(Menu& menu, Point location) {
  // A menu needs one of our windows to pop up over; the key window, else any on screen.
  Native* parent = nullptr;
  if (Window* key = Application::shared().keyWindow()) parent = nativeFor(*key, false);
  for (auto* w : Application::shared().orderedWindows())
    if (!parent) parent = nativeFor(*w, false);
  if (!parent || !gtk_widget_get_window(parent->window)) return;
  MenuTracking tracking{&menu};
  GtkWidget* gm = buildGtkMenu(menu, tracking);
  menuWidget_ = gm;
  g_signal_connect(gm, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     static_cast<MenuTracking*>(data)->done = true;
                   }),
                   &tracking);
  gtk_menu_attach_to_widget(GTK_MENU(gm), parent->window, nullptr);
  Point inRoot = toRoot(location);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(parent->window), &ox, &oy);
  GdkRectangle rect{int(inRoot.x) - ox, int(inRoot.y) - oy, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(gm), gtk_widget_get_window(parent->window), &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  RunLoop::main().runUntil([&] { return tracking.done; });
  // The activate signal comes after deactivate; let it arrive before the menu goes.
  while (RunLoop::main().runOnce()) {
  }
  menuWidget_ = nullptr;
  gtk_widget_destroy(gm);
}

void GtkWindowHost::cancelMenuTracking(Menu&) {
  if (menuWidget_) gtk_menu_shell_cancel(GTK_MENU_SHELL(menuWidget_));
}

void GtkWindowHost::placeStrips() {
  auto all = screens();
  if (all.empty()) return;
  Rect v = all.front().visibleFrame;
  double x = v.maxX() - 8;
  for (StatusItem* item : statusItems_) {
    double h = item->window()->frame().height();
    x -= item->length();
    item->window()->setFrame({x, v.maxY() - h, item->length(), h});
    x -= 4;
  }
}

bool GtkWindowHost::usesStatusNotifier() const { return sni_ && sni_->isRegistered(); }

void GtkWindowHost::statusItemAdded(StatusItem& item) {
  statusItems_.push_back(&item);
  if (sni_) sni_->addItem(item);
  statusNotifierAvailabilityChanged();
}

void GtkWindowHost::statusItemChanged(StatusItem& item) {
  if (sni_) sni_->itemChanged(item);
  if (!usesStatusNotifier()) placeStrips();
}

void GtkWindowHost::statusItemRemoved(StatusItem& item) {
  std::erase(statusItems_, &item);
  if (sni_) sni_->removeItem(item);
  if (Native* n = nativeFor(*item.window(), false)) hide(*n);
}

void GtkWindowHost::statusNotifierAvailabilityChanged() {
  // With a tray the item windows stay off screen; without one they are the strip.
  for (StatusItem* item : statusItems_) {
    Window& w = *item->window();
    if (usesStatusNotifier()) {
      if (Native* n = nativeFor(w, false)) hide(*n);
    } else if (w.isVisible()) {
      windowDidOrderIn(w);
    }
  }
  if (!usesStatusNotifier()) placeStrips();
}

void GtkWindowHost::activate(bool) {
  if (Window* key = Application::shared().keyWindow())
    if (Native* n = nativeFor(*key, false); n && gtk_widget_get_visible(n->window) &&
                                            !(key->styleMask() & WindowStyleMask::nonactivatingPanel))
      gtk_window_present(GTK_WINDOW(n->window));
}

}  // namespace platform

namespace platform {

// One drag over our windows: ours (a session we began, its pasteboard in hand) or another
// program's (its file URLs fetched into a pasteboard of their own).
struct GtkWindowHost::Drag {
  std::shared_ptr<DraggingSession> session;
  GdkDragContext* context = nullptr;
  std::shared_ptr<Pasteboard> pasteboard;
  bool requested = false, received = false;
  bool dropPending = false;
  int x = 0, y = 0;
  DragDestinationTracker tracker;
};

namespace {

GdkDragAction gdkAction(unsigned op) {
  if (op & DragOperation::move) return GDK_ACTION_MOVE;
  if (op & DragOperation::copy) return GDK_ACTION_COPY;
  if (op & DragOperation::link) return GDK_ACTION_LINK;
  return GdkDragAction(0);
}

unsigned operationsOf(GdkDragAction actions) {
  unsigned m = 0;
  if (actions & GDK_ACTION_COPY) m |= DragOperation::copy;
  if (actions & GDK_ACTION_MOVE) m |= DragOperation::move;
  if (actions & GDK_ACTION_LINK) m |= DragOperation::link;
  return m;
}

}  // namespace

void GtkWindowHost::beginDraggingSession(std::shared_ptr<DraggingSession> session) {
  Native* n = session->window ? nativeFor(*session->window, false) : nullptr;
  if (!n || !session->pasteboard) return;
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  for (auto& type : session->pasteboard->types())
    gtk_target_list_add(targets, gdk_atom_intern(type.c_str(), FALSE),
                        type == PasteboardType::fileURL ? 0 : GTK_TARGET_SAME_APP, 0);
  auto drag = std::make_shared<Drag>();
  drag->session = session;
  drag->pasteboard = session->pasteboard;
  drag_ = drag;
  n->leftDown = false;  // the drag has the pointer now
  Point p = session->startInWindow;
  int actions = 0;
  if (session->operationMask & DragOperation::copy) actions |= GDK_ACTION_COPY;
  if (session->operationMask & DragOperation::move) actions |= GDK_ACTION_MOVE;
  if (session->operationMask & DragOperation::link) actions |= GDK_ACTION_LINK;
  if (actions)
    drag->context = gtk_drag_begin_with_coordinates(n->area, targets, GdkDragAction(actions), 1, nullptr,
                                                    static_cast<int>(p.x),
                                                    static_cast<int>(session->window->frame().height() - p.y));
  if (!drag->context) drag_.reset();
  gtk_target_list_unref(targets);
}

void GtkWindowHost::dragDataGet(GtkSelectionData* data) {
  if (!drag_ || !drag_->session) return;
  gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
  auto bytes = drag_->pasteboard->dataForType(name);
  if (bytes)
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes->data(), static_cast<int>(bytes->size()));
  g_free(name);
}

void GtkWindowHost::dragEnded() {
  if (drag_ && drag_->session) drag_.reset();
}

bool GtkWindowHost::dragMotion(Native& n, GdkDragContext* context, int x, int y, unsigned time, bool drop) {
  if (!drag_ || drag_->context != context) {
    // Another program's drag (or another widget's) coming in.
    if (drag_ && drag_->session && gtk_drag_get_source_widget(context)) {
      drag_->context = context;
    } else {
      drag_ = std::make_shared<Drag>();
      drag_->context = context;
      drag_->pasteboard = Pasteboard::withName("drag from another program");
      drag_->pasteboard->clearContents();
    }
  }
  auto drag = drag_;
  drag->x = x;
  drag->y = y;
  if (!drag->session && !drag->received) {
    GdkAtom uris = gdk_atom_intern(PasteboardType::fileURL.c_str(), FALSE);
    bool offered = g_list_find(gdk_drag_context_list_targets(context), uris) != nullptr;
    if (!offered) {
      if (drop) gtk_drag_finish(context, FALSE, FALSE, time);
      else gdk_drag_status(context, GdkDragAction(0), time);
      return TRUE;
    }
    drag->dropPending = drag->dropPending || drop;
    if (!drag->requested) {
      drag->requested = true;
      gtk_drag_get_data(n.window, context, uris, time);
    }
    if (!drop) gdk_drag_status(context, GdkDragAction(0), time);
    return TRUE;
  }
  View* source = nullptr;
  if (drag->session) source = drag->session->source.lock().get();
  DraggingInfo info{drag->pasteboard, source,
                    drag->session ? drag->session->operationMask : operationsOf(gdk_drag_context_get_actions(context)),
                    nullptr, {}};
  Point location{double(x), n.owner->frame().height() - y};
  if (drop) {
    bool taken = drag->tracker.dropped(n.owner, location, info);
    gtk_drag_finish(context, taken, FALSE, time);
    if (!drag->session) drag_.reset();
    return TRUE;
  }
  unsigned op = drag->tracker.moved(n.owner, location, info);
  gdk_drag_status(context, gdkAction(op), time);
  return TRUE;
}

void GtkWindowHost::dragLeave(Native&, GdkDragContext* context) {
  if (!drag_ || drag_->context != context) return;
  DraggingInfo info{drag_->pasteboard, nullptr, 0, nullptr, {}};
  drag_->tracker.exited(info);
  // GTK sends a leave before the drop: the drop comes on and needs what we fetched.
  if (!drag_->session && !drag_->dropPending && !drag_->received) drag_.reset();
}

void GtkWindowHost::dragDataReceived(Native& n, GdkDragContext* context, GtkSelectionData* data, unsigned time) {
  if (!drag_ || drag_->context != context || drag_->session) return;
  auto drag = drag_;
  const guchar* bytes = gtk_selection_data_get_data(data);
  int length = gtk_selection_data_get_length(data);
  drag->received = true;
  std::vector<std::uint8_t> content;
  if (bytes && length > 0) content.assign(bytes, bytes + std::min(length, 1 << 20));
  drag->pasteboard->declareTypes({PasteboardType::fileURL}, nullptr);
  drag->pasteboard->setData(std::move(content), PasteboardType::fileURL);
  dragMotion(n, context, drag->x, drag->y, time, drag->dropPending);
}

}  // namespace platform
