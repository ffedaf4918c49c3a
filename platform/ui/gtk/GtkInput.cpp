// GDK input on our windows translated into our events, text through the input method, and
// presses elsewhere on the display watched through XInput 2.
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/ui/Application.hpp"
#include "platform/ui/TextInput.hpp"
#include "platform/ui/Window.hpp"

namespace platform::gtkhost {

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
    {GDK_KEY_Tab, KeyCode::tab, "\t"},            {GDK_KEY_ISO_Left_Tab, KeyCode::tab, "\t"},  // Shift+Tab
    {GDK_KEY_space, KeyCode::space, " "},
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

Event baseEvent(GtkWindowHost::Native* n, Event::Type type, double x, double y, guint32 time, guint state) {
  Event e;
  e.type = type;
  e.window = n->owner;
  e.locationInWindow = {x, n->owner->frame().height() - y};
  e.timestamp = seconds(time);
  e.modifierFlags = modifiersFrom(state);
  return e;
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

int xiOpcode = -1;

}  // namespace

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
  if (TextInputClient* client = textInputClient()) {
    // A composition begun in one field does not end in another.
    if (client != n->imClient) gtk_im_context_reset(n->im);
    n->imClient = client;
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

}  // namespace platform::gtkhost
