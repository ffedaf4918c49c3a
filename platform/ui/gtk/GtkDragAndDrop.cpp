// Drag and drop through GTK: sessions our views begin, and drops on our windows from us or from
// another program.
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/ui/DragAndDrop.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

// One drag over our windows: ours (a session we began, its pasteboard in hand) or another
// program's (its file URLs fetched into a pasteboard of their own).
struct GtkWindowHost::Drag {
  // Set for a drag of ours and null for another program's; the code below tells the two apart by
  // it.
  std::shared_ptr<DraggingSession> session;
  GdkDragContext* context = nullptr;
  std::shared_ptr<Pasteboard> pasteboard;
  // `requested` keeps the file list from being asked for again on each motion; `received` means
  // the reply has arrived, empty or not, and views can be asked.
  bool requested = false, received = false;
  // The drop came before the data did; dragDataReceived then plays it back at x and y.
  bool dropPending = false;
  int x = 0, y = 0;
  DragDestinationTracker tracker;
};

namespace {

// Answers with a single action, as a drag status carries one: move wins over copy and copy over
// link, so copy | move gives GDK_ACTION_MOVE.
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
  // File URLs may go to other programs; every other type is offered to this one alone.
  for (auto& type : session->pasteboard->types())
    gtk_target_list_add(targets, gdk_atom_intern(type.c_str(), FALSE),
                        type == PasteboardType::fileURL ? 0 : GTK_TARGET_SAME_APP, 0);
  auto drag = std::make_shared<Drag>();
  drag->session = session;
  drag->pasteboard = session->pasteboard;
  // In place before GTK starts the drag, so a handler that runs inside that call finds the
  // session.
  drag_ = drag;
  n->leftDown = false;  // the drag has the pointer now
  Point p = session->startInWindow;
  int actions = 0;
  if (session->operationMask & DragOperation::copy) actions |= GDK_ACTION_COPY;
  if (session->operationMask & DragOperation::move) actions |= GDK_ACTION_MOVE;
  if (session->operationMask & DragOperation::link) actions |= GDK_ACTION_LINK;
  // A mask with no known operation starts nothing, and the null context then drops the drag. Our y
  // counts from the window's bottom and GTK's from the top: 300 in a window 400 high becomes 100.
  if (actions)
    drag->context = gtk_drag_begin_with_coordinates(n->area, targets, GdkDragAction(actions), 1, nullptr,
                                                    static_cast<int>(p.x),
                                                    static_cast<int>(session->window->frame().height() - p.y));
  if (!drag->context) drag_.reset();
  gtk_target_list_unref(targets);
}

// The target's name is the pasteboard type itself, since beginDraggingSession interned the type
// names as atoms. Without data for it the selection is left unset.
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

// Answers both motions and drops, and is called again by dragDataReceived once another program's
// file list is in. Until then views are not asked: motions get no action and a drop waits. It
// returns TRUE on every path, which tells GTK that the window handles the drag, even when the
// status refuses it.
bool GtkWindowHost::dragMotion(Native& n, GdkDragContext* context, int x, int y, unsigned time, bool drop) {
  if (!drag_ || drag_->context != context) {
    // Another program's drag (or another widget's) coming in.
    if (drag_ && drag_->session && gtk_drag_get_source_widget(context)) {
      // A source widget means the drag began in this program, so this is our session under another
      // context object. Taking that context over lets later calls match it.
      drag_->context = context;
    } else {
      drag_ = std::make_shared<Drag>();
      drag_->context = context;
      drag_->pasteboard = Pasteboard::withName("drag from another program");
      drag_->pasteboard->clearContents();
    }
  }
  // Keeps the Drag alive should drag_ be reset or replaced while the tracker runs.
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
    // Stays set once a drop has come, so a later motion cannot lose it.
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
    // The third argument is FALSE even for a move: the source is not asked to delete its data.
    gtk_drag_finish(context, taken, FALSE, time);
    // A drag of our own stays in place until dragEnded.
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
  // A failed transfer has a negative length and leaves the content empty; a long one is cut at 1
  // << 20, that is 1,048,576 bytes.
  if (bytes && length > 0) content.assign(bytes, bytes + std::min(length, 1 << 20));
  drag->pasteboard->declareTypes({PasteboardType::fileURL}, nullptr);
  drag->pasteboard->setData(std::move(content), PasteboardType::fileURL);
  dragMotion(n, context, drag->x, drag->y, time, drag->dropPending);
}

}  // namespace platform

namespace platform::gtkhost {

// A window whose owner is gone turns the drag down by returning FALSE.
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

}  // namespace platform::gtkhost
