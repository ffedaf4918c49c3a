// What the GTK host's pieces share (not for use outside platform/ui/gtk): the state of one
// window on screen, and the signal handlers the host connects to each window's widgets.
#pragma once

#include <gtk/gtk.h>

#include <map>

#include "platform/ui/gtk/GtkWindowHost.hpp"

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
  const void* imClient = nullptr;  // the field the input method last composed for (compared only)
  struct Placed {
    int x, y, width, height;
    bool shown;
  };
  std::map<GtkWidget*, Placed> placed;
};

}  // namespace platform

namespace platform::gtkhost {

// Input (GtkInput.cpp): pointer, wheel and keys on the drawing area, text through the input
// method. Each takes the window's Native as its data.
gboolean onButton(GtkWidget*, GdkEventButton* b, gpointer data);
gboolean onMotion(GtkWidget*, GdkEventMotion* m, gpointer data);
gboolean onCrossing(GtkWidget*, GdkEventCrossing* c, gpointer data);
gboolean onScroll(GtkWidget*, GdkEventScroll* s, gpointer data);
gboolean onKey(GtkWidget*, GdkEventKey* k, gpointer data);
gboolean onFocus(GtkWidget*, GdkEventFocus* f, gpointer data);
void onRealize(GtkWidget* area, gpointer data);
void onCommit(GtkIMContext*, const char* text, gpointer);
void onPreeditChanged(GtkIMContext* im, gpointer data);
void onPreeditEnd(GtkIMContext*, gpointer);

// Presses outside our windows (GtkInput.cpp): the XInput 2 watch on the root window, and the
// filter the host takes off again when it goes.
void watchRawButtons(GtkWindowHost* host);
GdkFilterReturn rawButtonFilter(GdkXEvent* native, GdkEvent*, gpointer data);

// Drag and drop (GtkDragAndDrop.cpp): the toplevel's destination signals and the drawing
// area's source signals, passed on to the host.
gboolean onDragMotion(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer data);
gboolean onDragDrop(GtkWidget*, GdkDragContext* c, gint x, gint y, guint time, gpointer data);
void onDragLeave(GtkWidget*, GdkDragContext* c, guint, gpointer data);
void onDragDataReceived(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint time,
                        gpointer data);
void onDragDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* d, guint, guint, gpointer data);
void onDragEnd(GtkWidget*, GdkDragContext*, gpointer data);

}  // namespace platform::gtkhost
