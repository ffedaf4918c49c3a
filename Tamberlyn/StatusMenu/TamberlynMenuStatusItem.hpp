// What a menu needs of the status item that opened it. The status item implements it.
#pragma once

#include <optional>

#include "platform/ui/Geometry.hpp"

namespace tamberlyn {

class TamberlynMenuStatusItem {
 public:
  virtual ~TamberlynMenuStatusItem() = default;

  // The status item's window in screen coordinates; none without a window.
  virtual std::optional<platform::Rect> statusWindowFrame() const = 0;
  // Whether the pointer lies over the status item.
  virtual bool isMouseInside() const = 0;
  // The menu has opened: the active rows refresh every second while it stays open.
  virtual void startUpdateTimer() = 0;
  // The menu has faded out.
  virtual void menuDidClose() = 0;
};

}  // namespace tamberlyn
