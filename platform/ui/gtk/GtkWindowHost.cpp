// The live host's windows: one GTK toplevel per window on screen, its drawing area drawn with
// our view tree, its frame and attributes kept in step with the window's.
#include "platform/ui/gtk/GtkWindowHost.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/NativeView.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/DesktopAppearance.hpp"
#include "platform/ui/gtk/StatusNotifierItem.hpp"
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

namespace platform {

namespace {

// The owner is cleared before the GTK window is destroyed, so a signal fired during teardown gets
// null here and does nothing.
Window* windowOf(GtkWindowHost::Native* n) { return n ? n->owner : nullptr; }

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  Window* w = windowOf(n);
  if (!w) return TRUE;
  RGBA bg = w->backgroundColor().resolved(w->frameView().effectiveAppearance());
  // An opaque window has no alpha channel to rely on, so a background with alpha 0.5 is painted at
  // 1.0.
  if (w->isOpaque()) bg.alpha = 1.0;
  // Layout comes first so that drawing uses settled frames. The display mark is cleared last,
  // which also drops marks set by the layout and the drawing themselves.
  w->frameView().layoutSubtreeIfNeeded();
  HeadlessHost::drawView(w->frameView(), cr, bg);
  w->frameView().clearNeedsDisplay();
  n->draws++;
  n->drawnSinceShown = true;
  return TRUE;
}

// performClose decides what becomes of the window. Returning FALSE would let GTK destroy the
// widget while natives_ still points to it.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (n->owner) n->owner->performClose();
  return TRUE;  // we hide the window ourselves
}

// Takes a frame set from outside into our window. Events fired while applyFrame runs are ignored
// through applyingFrame; a later one that reports the frame the window already has stops at the
// comparison.
gboolean onConfigure(GtkWidget*, GdkEventConfigure* c, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  if (!n->owner || n->applyingFrame) return FALSE;
  // The user or the desktop moved or resized the window.
  Point topLeft = n->host->fromRoot(c->x, c->y);
  // GTK names the top left corner with y down, our frames the bottom left with y up. On a root
  // 1080 high, a 400 by 300 window at (100, 200) has its top at 880 and so its origin at (100,
  // 580).
  Rect f{topLeft.x, topLeft.y - c->height, double(c->width), double(c->height)};
  if (f != n->owner->frame()) {
    // A new size is the user's resize, which the window's delegate may change.
    Rect wanted = f.size == n->owner->frame().size ? f : n->owner->frameForUserResize(f);
    // With the flag set applyFrame returns at once, so a frame change reported back from setFrame
    // does not move the GTK window while its own event is being handled.
    n->applyingFrame = true;
    n->owner->setFrame(wanted, false);
    n->applyingFrame = false;
    // The GTK window still has the size the user gave it, so a changed answer must be pushed back.
    // The flag has to be down by now, or applyFrame would skip it.
    if (wanted != f) n->host->windowDidChangeFrame(*n->owner);
  }
  return FALSE;
}

// redrawPass passes over unmapped windows, so marks made while this one was hidden need a new pass
// once it is mapped.
gboolean onMap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  n->mapped = true;
  // What was asked while it was unmapped is drawn now.
  n->host->requestRedraw();
  return FALSE;
}

gboolean onUnmap(GtkWidget*, GdkEvent*, gpointer data) {
  auto* n = static_cast<GtkWindowHost::Native*>(data);
  n->mapped = false;
  // The next showing must draw again before isMappedAndDrawn reports true; a draw from before the
  // hiding does not count.
  n->drawnSinceShown = false;
  return FALSE;
}

}  // namespace

// Gives null when GTK cannot start, for example without a display. Otherwise the host is wired up
// in steps, with raw pointers to it handed out that the destructor must take back.
std::shared_ptr<GtkWindowHost> GtkWindowHost::create() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  std::shared_ptr<GtkWindowHost> host(new GtkWindowHost());
  View::setDisplayRequestHandler([](void* self) { static_cast<GtkWindowHost*>(self)->requestRedraw(); }, host.get());
  // Marks made before the handler was installed did not reach this host, so one pass is asked for
  // up front.
  host->requestRedraw();
  gtkhost::watchRawButtons(host.get());
  // The callback can use a raw pointer because the host owns the object. If it runs while the
  // object is still being constructed, sni_ is null and usesStatusNotifier answers false.
  host->sni_ = std::make_unique<StatusNotifierItem>([h = host.get()] { h->statusNotifierAvailabilityChanged(); });
  host->appearance_ = std::make_unique<DesktopAppearance>([h = host.get()](bool dark) { h->desktopAppearanceChanged(dark); });
  return host;
}

// Copies the system appearance and changes the name alone, so its other settings carry over. Each
// window on screen is then refreshed and marked, and the marks are drawn by the usual pass.
void GtkWindowHost::desktopAppearanceChanged(bool dark) {
  Appearance system = Appearance::system();
  system.name = dark ? AppearanceName::darkAqua : AppearanceName::aqua;
  Appearance::setSystem(system);
  // Windows on screen (the status item's too, whose icon the tray then fetches again) are told
  // now, the others when they are next ordered in.
  for (Window* w : Application::shared().orderedWindows()) {
    w->frameView().refreshEffectiveAppearance();
    w->frameView().setNeedsDisplay();
  }
}

// Cuts every way back into the host before the windows go: the display handler, the pending pass,
// the raw button filter, then the two helpers whose callbacks hold this pointer. The filter is
// removed with the same function and data it is known by, since GDK matches on both.
GtkWindowHost::~GtkWindowHost() {
  View::setDisplayRequestHandler(nullptr, nullptr);
  if (redrawSource_) g_source_remove(redrawSource_);
  gdk_window_remove_filter(nullptr, gtkhost::rawButtonFilter, this);
  appearance_.reset();
  sni_.reset();
  for (auto& [w, n] : natives_) {
    // Cleared first, so that handlers running during the release and the destroy see no window.
    n->owner = nullptr;
    release(*n);
    if (n->window) gtk_widget_destroy(n->window);
  }
}

// Must run while n.fixed still exists, so before gtk_widget_destroy. Both windowWillDestroy and
// the destructor keep that order.
void GtkWindowHost::release(Native& n) {
  // The widgets belong to their native views; destroying the window must not destroy them.
  for (auto& [widget, place] : n.placed) gtk_container_remove(GTK_CONTAINER(n.fixed), widget);
  n.placed.clear();
  if (n.im) {
    // The input context is detached from its GDK window before our reference is dropped. Setting
    // the pointer to null makes a second release skip this part.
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
    // GtkFixed counts y down from the top. In a window 300 high, a view at y 40 with height 20 has
    // maxY 60 and is put at 240.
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
    // erase gives the next entry, so the loop advances here or in the branch above, not in its
    // header.
    it = n.placed.erase(it);
  }
  for (auto& [widget, place] : wanted) {
    auto old = n.placed.find(widget);
    if (old == n.placed.end()) {
      // gtk_fixed_put takes only a widget without a parent, and one whose view came from another
      // window may still sit in that window's container.
      if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
      gtk_fixed_put(GTK_FIXED(n.fixed), widget, place.x, place.y);
    } else if (old->second.x != place.x || old->second.y != place.y) {
      gtk_fixed_move(GTK_FIXED(n.fixed), widget, place.x, place.y);
    }
    if (old == n.placed.end() || old->second.width != place.width || old->second.height != place.height)
      gtk_widget_set_size_request(widget, place.width, place.height);
    gtk_widget_set_visible(widget, place.shown);
    // Stored last, because old refers to this same entry and the comparisons above need its
    // earlier values.
    n.placed[widget] = place;
  }
}

void GtkWindowHost::requestRedraw() {
  // Requests made by the pass itself (the tray icon's rendering lays its view out) would
  // otherwise keep the pass running every frame.
  if (redrawSource_ || redrawing_) return;
  // One pass a frame at most, however many views ask.
  redrawSource_ = g_timeout_add(16, &GtkWindowHost::redrawPass, this);
}

// Queues a draw for mapped windows that need one and moves the native views of every owned window,
// mapped or not. The drawing itself happens later, in onDraw, when redrawing_ is down again.
int GtkWindowHost::redrawPass(void* self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  // The source ends with this call, so its id is forgotten first; otherwise requestRedraw would
  // think a pass was still pending and the destructor would remove a source that is gone.
  host->redrawSource_ = 0;
  host->redrawing_ = true;
  for (auto& [w, n] : host->natives_) {
    if (n->owner && n->mapped && n->owner->needsDisplay()) gtk_widget_queue_draw(n->area);
    if (n->owner) host->placeNativeViews(*n);
  }
  // Done while redrawing_ is still set, so that display requests raised by rendering the icons do
  // not start another pass.
  if (host->sni_) host->sni_->refreshIcons();
  host->redrawing_ = false;
  return G_SOURCE_REMOVE;
}

// The primary monitor goes first, and placeStrips relies on that when it takes the front one as
// the main screen. If GDK names no primary, the monitors keep GDK's order. Without a display the
// list is empty.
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
    // With a 30 high panel on top of a 1080 high monitor, the work area starts at 30 and is 1050
    // high. Its top becomes 1050 and its origin 0, so the panel's strip lies above maxY.
    s.visibleFrame = {waTop.x, waTop.y - wa.height, double(wa.width), double(wa.height)};
    s.backingScaleFactor = gdk_monitor_get_scale_factor(m);
    if (m == primary)
      out.insert(out.begin(), s);
    else
      out.push_back(s);
  }
  return out;
}

// Turns y over against the height of the whole root window, not of one monitor, so that all
// monitors share one coordinate space.
Point GtkWindowHost::fromRoot(double x, double y) const {
  GdkScreen* screen = gdk_screen_get_default();
  double height = screen ? gdk_window_get_height(gdk_screen_get_root_window(screen)) : 0;
  return {x, height - y};
}

// The flip is its own inverse: with a height of 1080, 200 becomes 880 and 880 becomes 200 again.
Point GtkWindowHost::toRoot(Point p) const { return fromRoot(p.x, p.y); }

// Without a display, seat or pointer the answer is a default Point, which callers cannot tell from
// a real position with the same values.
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

// Finds the window's GTK side by the window's address. With create false, a window that has none
// gives null, which callers take as nothing to do; windowDidOrderIn passes true and so builds it
// on first showing.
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
  // Comes after the popup branch so that the dock hint replaces whichever hint was set there.
  if (dynamic_cast<StatusItemWindow*>(&w)) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_DOCK);
  // Stops GTK from painting the theme's background under our drawing. The visual below must also
  // be chosen now, since it cannot change once the window is realized.
  gtk_widget_set_app_paintable(n->window, TRUE);
  // See-through windows (menus) need an alpha channel; opaque ones keep the default visual.
  if (!w.isOpaque())
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(n->window)))
      gtk_widget_set_visual(n->window, rgba);
  n->area = gtk_drawing_area_new();
  // windowDidBecomeKey gives the focus to this area, which a drawing area refuses by default.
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
  // The signal handlers keep this pointer. It stays good when the unique_ptr moves into natives_,
  // because the Native itself does not move.
  Native* raw = n.get();
  n->im = gtk_im_multicontext_new();
  g_signal_connect(n->im, "commit", G_CALLBACK(gtkhost::onCommit), raw);
  g_signal_connect(n->im, "preedit-changed", G_CALLBACK(gtkhost::onPreeditChanged), raw);
  g_signal_connect(n->im, "preedit-end", G_CALLBACK(gtkhost::onPreeditEnd), raw);
  g_signal_connect(n->area, "realize", G_CALLBACK(gtkhost::onRealize), raw);
  g_signal_connect(n->window, "focus-in-event", G_CALLBACK(gtkhost::onFocus), raw);
  // Drops: we answer motion and drops ourselves, with the data asked for when needed. The
  // toplevel takes them: GTK's search for a destination does not reach the drawing area under
  // the overlay.
  gtk_drag_dest_set(n->window, GtkDestDefaults(0), nullptr, 0,
                    GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(n->window, "drag-motion", G_CALLBACK(gtkhost::onDragMotion), raw);
  g_signal_connect(n->window, "drag-drop", G_CALLBACK(gtkhost::onDragDrop), raw);
  g_signal_connect(n->window, "drag-leave", G_CALLBACK(gtkhost::onDragLeave), raw);
  g_signal_connect(n->window, "drag-data-received", G_CALLBACK(gtkhost::onDragDataReceived), raw);
  g_signal_connect(n->area, "drag-data-get", G_CALLBACK(gtkhost::onDragDataGet), raw);
  g_signal_connect(n->area, "drag-end", G_CALLBACK(gtkhost::onDragEnd), raw);
  g_signal_connect(n->window, "focus-out-event", G_CALLBACK(gtkhost::onFocus), raw);
  g_signal_connect(n->area, "draw", G_CALLBACK(onDraw), raw);
  g_signal_connect(n->area, "button-press-event", G_CALLBACK(gtkhost::onButton), raw);
  g_signal_connect(n->area, "button-release-event", G_CALLBACK(gtkhost::onButton), raw);
  g_signal_connect(n->area, "motion-notify-event", G_CALLBACK(gtkhost::onMotion), raw);
  g_signal_connect(n->area, "enter-notify-event", G_CALLBACK(gtkhost::onCrossing), raw);
  g_signal_connect(n->area, "leave-notify-event", G_CALLBACK(gtkhost::onCrossing), raw);
  g_signal_connect(n->area, "scroll-event", G_CALLBACK(gtkhost::onScroll), raw);
  g_signal_connect(n->window, "key-press-event", G_CALLBACK(gtkhost::onKey), raw);
  g_signal_connect(n->window, "key-release-event", G_CALLBACK(gtkhost::onKey), raw);
  g_signal_connect(n->window, "delete-event", G_CALLBACK(onDelete), raw);
  g_signal_connect(n->window, "configure-event", G_CALLBACK(onConfigure), raw);
  g_signal_connect(n->window, "map-event", G_CALLBACK(onMap), raw);
  g_signal_connect(n->window, "unmap-event", G_CALLBACK(onUnmap), raw);
  gtk_widget_show(n->area);
  // Entered before the two calls below, so that a lookup made during them finds this one instead
  // of building a second. The toplevel itself stays hidden until windowDidOrderIn shows it.
  natives_[&w] = std::move(n);
  applyAttributes(w, *raw);
  applyFrame(w, *raw);
  return raw;
}

// Runs when the native is built, again after it is shown, and on each attribute change. The second
// run matters because the input shape needs a GDK window, which may not exist before the first
// showing.
void GtkWindowHost::applyAttributes(Window& w, Native& n) {
  GtkWindow* gw = GTK_WINDOW(n.window);
  gtk_window_set_title(gw, w.title().c_str());
  gtk_widget_set_opacity(n.window, w.alphaValue());
  gtk_window_set_keep_above(gw, w.level() > WindowLevel::normal);
  gtk_window_set_accept_focus(gw, w.canBecomeKeyWindow());
  // Equal minimum and maximum sizes, say 400 by 300 for both, leave nothing to resize, whatever
  // the style mask says.
  bool resizable = (w.styleMask() & WindowStyleMask::resizable) && w.contentMinSize() != w.contentMaxSize();
  gtk_window_set_resizable(gw, resizable);
  if (GdkWindow* gdk = gtk_widget_get_window(n.window)) {
    // An empty input shape lets clicks through to whatever is below.
    if (w.ignoresMouseEvents()) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      // A null region removes the shape, so the whole window takes clicks again after
      // ignoresMouseEvents is turned off.
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
  }
  gtk_widget_queue_draw(n.area);
}

// Sends our frame to GTK. The flag works both ways: it turns this call away while onConfigure is
// taking in a frame from outside, and makes onConfigure ignore events that arrive during the calls
// below.
void GtkWindowHost::applyFrame(Window& w, Native& n) {
  if (n.applyingFrame) return;
  n.applyingFrame = true;
  Rect f = w.frame();
  // GTK places the top left corner, so maxY is what gets flipped. On a root 1080 high, a frame at
  // (100, 580) sized 400 by 300 goes to (100, 200).
  Point topLeft = toRoot({f.x(), f.maxY()});
  // GTK wants sizes above zero, so an empty frame becomes 1 by 1.
  int width = std::max(1, int(std::lround(f.width()))), height = std::max(1, int(std::lround(f.height())));
  // A window that is not resizable takes its size from what its contents request, so the area has
  // to ask for the size as well.
  gtk_widget_set_size_request(n.area, width, height);
  gtk_window_resize(GTK_WINDOW(n.window), width, height);
  gtk_window_move(GTK_WINDOW(n.window), int(std::lround(topLeft.x)), int(std::lround(topLeft.y)));
  n.applyingFrame = false;
}

void GtkWindowHost::windowDidOrderIn(Window& w) {
  w.frameView().refreshEffectiveAppearance();  // the desktop's look may have changed while it was away
  // Leaving before nativeFor means no GTK window is built for an item the tray shows.
  if (isTrayed(w)) return;  // the tray shows it
  Native* n = nativeFor(w, true);
  // Set before showing, so that a new window appears at its place instead of jumping there.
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
  // With A, B, C ordered front to back, C is raised first, then B, then A, which ends on top.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    Native* n = nativeFor(**it, false);
    if (!n || !gtk_widget_get_visible(n->window)) continue;
    if (GdkWindow* gdk = gtk_widget_get_window(n->window)) gdk_window_raise(gdk);
  }
}

void GtkWindowHost::windowDidOrderOut(Window& w) {
  // The native stays in natives_, so ordering the window in again reuses its widgets and signal
  // connections.
  if (Native* n = nativeFor(w, false)) hide(*n);
}

void GtkWindowHost::hide(Native& n) {
  gtk_widget_hide(n.window);
  // The unmap notice comes later; the window is off screen from now on.
  n.mapped = false;
  n.drawnSinceShown = false;
}

void GtkWindowHost::windowDidChangeFrame(Window& w) {
  // A window without a native can be skipped, because nativeFor applies the current frame when it
  // builds one.
  if (Native* n = nativeFor(w, false)) applyFrame(w, *n);
}

void GtkWindowHost::windowDidChangeAttributes(Window& w) {
  if (Native* n = nativeFor(w, false)) applyAttributes(w, *n);
}

void GtkWindowHost::windowDidBecomeKey(Window& w) {
  Native* n = nativeFor(w, false);
  // gtk_window_present would also show a hidden window, so one that is not on screen is left
  // alone.
  if (!n || !gtk_widget_get_visible(n->window)) return;
  // X has no key window apart from the focus, so a key panel takes the focus too (the menu
  // needs the keyboard).
  gtk_window_present(GTK_WINDOW(n->window));
  // Presenting brings the focus to the toplevel; this picks the drawing area inside it, which
  // might otherwise lose it to a native child widget.
  gtk_widget_grab_focus(n->area);
}

// Taken out of the map first, so that lookups during teardown no longer find it. The local
// unique_ptr keeps the Native alive past gtk_widget_destroy, since the signal handlers hold raw
// pointers to it.
void GtkWindowHost::windowWillDestroy(Window& w) {
  auto it = natives_.find(&w);
  if (it == natives_.end()) return;
  auto n = std::move(it->second);
  natives_.erase(it);
  n->owner = nullptr;
  release(*n);
  gtk_widget_destroy(n->window);
}

void GtkWindowHost::windowNeedsDisplay(Window& w) {
  // Queues the draw directly, without waiting for redrawPass.
  if (Native* n = nativeFor(w, false)) gtk_widget_queue_draw(n->area);
}

// Gives 0 for a window never shown, one without a GDK window yet, and one on a display that is not
// X11, where no such id exists.
unsigned long GtkWindowHost::nativeWindowId(const Window& w) const {
  auto it = natives_.find(&w);
  if (it == natives_.end()) return 0;
  GdkWindow* gdk = gtk_widget_get_window(it->second->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

bool GtkWindowHost::isMappedAndDrawn(const Window& w) const {
  auto it = natives_.find(&w);
  // Both marks are needed: a mapped window may still be waiting for its first draw.
  return it != natives_.end() && it->second->mapped && it->second->drawnSinceShown;
}

// Counts draws over the native's whole life; hiding the window does not reset it, and a window
// without a native has 0.
int GtkWindowHost::drawCount(const Window& w) const {
  auto it = natives_.find(&w);
  return it == natives_.end() ? 0 : it->second->draws;
}

// Brings forward the key window if it is already visible. A nonactivating panel is passed over,
// since presenting it would take the focus.
void GtkWindowHost::activate(bool) {
  if (Window* key = Application::shared().keyWindow())
    if (Native* n = nativeFor(*key, false); n && gtk_widget_get_visible(n->window) &&
                                            !(key->styleMask() & WindowStyleMask::nonactivatingPanel))
      gtk_window_present(GTK_WINDOW(n->window));
}

}  // namespace platform
