// Displays in screen coordinates: points, y up, origin at the main screen's bottom-left corner.
// The visible frame leaves out the bars the desktop keeps for itself.
#pragma once

#include <optional>
#include <vector>

#include "platform/ui/Geometry.hpp"

namespace platform {

struct Screen {
  Rect frame;
  Rect visibleFrame;
  double backingScaleFactor = 1;

  // The screen with the key window, else the first; none without a display.
  static std::optional<Screen> mainScreen();
  static std::vector<Screen> screens();
  friend bool operator==(const Screen&, const Screen&) = default;
};

}  // namespace platform
