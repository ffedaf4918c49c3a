// Drag and drop. A destination view registers the pasteboard types it takes; a source view
// begins a drag (during a mouse drag) with a pasteboard and the operations it allows; the
// host moves the drag and asks the destination under the pointer through a tracker: entered or
// updated answer an operation, the drop is performed when that operation is one the source
// allows. A drag from another program has no source view. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.hpp"

namespace platform {

class Pasteboard;
class View;
class Window;

// Raw values as the layout code quotes them.
namespace DragOperation {
inline constexpr unsigned none = 0;
inline constexpr unsigned copy = 1;
inline constexpr unsigned link = 2;
inline constexpr unsigned generic = 4;
inline constexpr unsigned privateOperation = 8;
inline constexpr unsigned move = 16;
inline constexpr unsigned deleteOperation = 32;
inline constexpr unsigned every = ~0u;
}  // namespace DragOperation

// What a destination learns about a drag.
struct DraggingInfo {
  std::shared_ptr<Pasteboard> draggingPasteboard;
  // The view that began the drag; null when it came from another program. Compare by identity.
  View* draggingSource = nullptr;
  unsigned draggingSourceOperationMask = DragOperation::none;
  Window* draggingDestinationWindow = nullptr;
  Point draggingLocation;  // in the destination window's coordinates
};

// A drag begun by one of our views.
struct DraggingSession {
  std::shared_ptr<Pasteboard> pasteboard;
  std::weak_ptr<View> source;
  unsigned operationMask = DragOperation::none;
  Point startInWindow;
  Window* window = nullptr;
};

// Follows one drag over our windows: which view takes it and what it answered.
class DragDestinationTracker {
 public:
  // The drag is over `window` (null: outside our windows) at `location`; returns the operation
  // the destination under it answers, limited to what the source allows.
  unsigned moved(Window* window, Point location, DraggingInfo& info);
  // The drag was released; true when the destination took it. Ends the tracking.
  bool dropped(Window* window, Point location, DraggingInfo& info);
  // The drag left or was cancelled.
  void exited(DraggingInfo& info);
  unsigned operation() const { return operation_; }

 private:
  std::weak_ptr<View> target_;
  unsigned operation_ = DragOperation::none;
};

// The view under `location` of `window`, or one of its ancestors, that takes one of the
// pasteboard's types; null when none does or the window takes no input (a sheet or a modal
// window in front of it).
View* dragDestinationAt(Window& window, Point location, const Pasteboard& pasteboard);

}  // namespace platform
