// The status menu's view tree as the application's "tree" command answers it, read for where
// its rows lie on screen (the live host takes clicks only from the pointer).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamberlynrun {

// A row's top and height in the flipped menu, and the menu's height.
struct RowSpot {
    double top = 0, height = 0, menuHeight = 0;
};

// Each line is a view, indented two spaces a level, with its frame "(x, y, width, height)"; the
// rows are the menu's subviews, and a row's title is a quoted text somewhere in its subtree.
// Nothing when no shown row has that title.
std::optional<RowSpot> rowSpot(const std::vector<std::string>& tree, const std::string& title);

} // namespace tamberlynrun
