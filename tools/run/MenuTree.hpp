// The status menu's view tree as the application's "tree" command answers it, read for where
// its rows lie on screen (the live host takes clicks only from the pointer).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamberlynrun {

// A menu taller than its panel: the part of the rows in sight (from its top, its height) and
// the part of it clear of the scroll arrows' bands (top and bottom), in the menu's terms.
struct MenuSight {
    double visibleTop = 0, visibleHeight = 0, shownTop = 0, shownBottom = 0;
};

// A row's top and height in the flipped menu, and the menu's height.
struct RowSpot {
    double top = 0, height = 0, menuHeight = 0;
    // Only for a menu that scrolls.
    std::optional<MenuSight> sight;
    // Whether a click reaches the row where it is now.
    bool inSight() const { return !sight || (top >= sight->shownTop && top + height <= sight->shownBottom); }
};

// Each line is a view, indented two spaces a level, with its frame "(x, y, width, height)"; the
// rows are the menu's subviews, and a row's title is a quoted text somewhere in its subtree. The
// menu's own line says " visible=(top, height) shows=(top, bottom)" when it scrolls.
// Nothing when no shown row has that title.
std::optional<RowSpot> rowSpot(const std::vector<std::string>& tree, const std::string& title);

// Whether the menu takes a click now: not while it blinks a choice or fades ("fading",
// "ignoresMouse" on its own line).
bool menuTakesClicks(const std::vector<std::string>& tree);

} // namespace tamberlynrun
