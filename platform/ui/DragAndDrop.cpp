#include "platform/ui/DragAndDrop.hpp"

#include <algorithm>

#include "platform/ui/Application.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

void View::beginDraggingSession(std::shared_ptr<Pasteboard> pasteboard, unsigned operationMask, const Event& e) {
  auto session = std::make_shared<DraggingSession>();
  session->pasteboard = std::move(pasteboard);
  session->source = weak_from_this();
  session->operationMask = operationMask;
  session->startInWindow = e.locationInWindow;
  session->window = window();
  Application::shared().host().beginDraggingSession(std::move(session));
}

View* dragDestinationAt(Window& window, Point location, const Pasteboard& pasteboard) {
  if (window.attachedSheet()) return nullptr;
  if (Window* modal = Application::shared().modalWindow(); modal && modal != &window) return nullptr;
  for (View* v = window.viewAt(location); v; v = v->superview()) {
    if (v->isHiddenOrHasHiddenAncestor()) continue;
    if (!v->registeredDraggedTypes().empty() && pasteboard.availableTypeFromArray(v->registeredDraggedTypes()))
      return v;
  }
  return nullptr;
}

unsigned DragDestinationTracker::moved(Window* window, Point location, DraggingInfo& info) {
  info.draggingDestinationWindow = window;
  info.draggingLocation = location;
  View* now = window && info.draggingPasteboard ? dragDestinationAt(*window, location, *info.draggingPasteboard) : nullptr;
  auto before = target_.lock();
  if (before.get() != now) {
    if (before) before->draggingExited(info);
    target_.reset();
    operation_ = DragOperation::none;
    if (!now) return operation_;
    auto keep = now->shared_from_this();
    target_ = keep;
    operation_ = keep->draggingEntered(info) & info.draggingSourceOperationMask;
    return operation_;
  }
  if (before) operation_ = before->draggingUpdated(info) & info.draggingSourceOperationMask;
  return operation_;
}

bool DragDestinationTracker::dropped(Window* window, Point location, DraggingInfo& info) {
  unsigned op = moved(window, location, info);
  auto target = target_.lock();
  target_.reset();
  operation_ = DragOperation::none;
  if (!target) return false;
  if (op == DragOperation::none) {
    target->draggingExited(info);
    return false;
  }
  bool taken = target->performDragOperation(info);
  operation_ = taken ? op : DragOperation::none;
  return taken;
}

void DragDestinationTracker::exited(DraggingInfo& info) {
  if (auto target = target_.lock()) target->draggingExited(info);
  target_.reset();
  operation_ = DragOperation::none;
}

}  // namespace platform
