// A region of a view that reports the pointer entering, leaving and moving inside it to its
// owner. The window keeps whether the pointer is inside; the area only describes what to watch.
#pragma once

#include <memory>

#include "platform/ui/Geometry.hpp"

namespace platform {

class View;

// Raw values as the layout code quotes them.
namespace TrackingAreaOptions {
inline constexpr unsigned mouseEnteredAndExited = 0x01;
inline constexpr unsigned mouseMoved = 0x02;
inline constexpr unsigned activeWhenFirstResponder = 0x10;
inline constexpr unsigned activeInKeyWindow = 0x20;
inline constexpr unsigned activeInActiveApp = 0x40;
inline constexpr unsigned activeAlways = 0x80;
inline constexpr unsigned assumeInside = 0x100;
inline constexpr unsigned inVisibleRect = 0x200;
inline constexpr unsigned enabledDuringMouseDrag = 0x400;
}  // namespace TrackingAreaOptions

class TrackingArea {
 public:
  // `owner` gets the entered, exited and moved events (weakly held); null means the view the
  // area is added to.
  TrackingArea(Rect rect, unsigned options, std::shared_ptr<View> owner = nullptr, int tag = 0)
      : rect_(rect), options_(options), owner_(owner), tag_(tag), inside_(options & TrackingAreaOptions::assumeInside) {}

  Rect rect() const { return rect_; }
  unsigned options() const { return options_; }
  std::shared_ptr<View> owner() const { return owner_.lock(); }
  bool hasOwner() const { return !owner_.expired(); }
  int tag() const { return tag_; }

  // Kept by the window between pointer moves.
  bool isInside() const { return inside_; }
  void setInside(bool inside) { inside_ = inside; }

 private:
  Rect rect_;
  unsigned options_;
  std::weak_ptr<View> owner_;
  int tag_;
  bool inside_;
};

}  // namespace platform
