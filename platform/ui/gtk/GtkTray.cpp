// Status items: in the desktop's tray through StatusNotifierItem when a watcher is present,
// else as small always-on-top strips along the top of the main screen.
#include "platform/ui/gtk/internal/GtkWindowHostInternal.hpp"

#include <gtk/gtk.h>

#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/gtk/StatusNotifierItem.hpp"

namespace platform {

bool GtkWindowHost::isTrayed(const Window& w) const {
  return dynamic_cast<const StatusItemWindow*>(&w) && usesStatusNotifier();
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

}  // namespace platform
