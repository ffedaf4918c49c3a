/*
 * Works out where a native widget belongs in its window and whether it should show, and collects
 * such views from a view tree.
 */
#include "platform/ui/NativeView.hpp"

namespace platform {

Rect NativeView::frameInWindow() const { return convertRectTo(bounds(), nullptr); }

bool NativeView::showsNatively() const { return window() && !isHiddenOrHasHiddenAncestor(); }

std::string NativeView::dumpAttributes() const {
  Rect f = frameInWindow();
  auto n = [](double v) {
    std::string s = std::to_string(v);
    // std::to_string writes six decimals, so 12.500000 becomes 12.5, while 12.000000 becomes "12."
    // and then loses its point.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  };
  return std::string(widget_ ? " widget" : " placeholder") + " inWindow=(" + n(f.x()) + ", " + n(f.y()) + ", " +
         n(f.width()) + ", " + n(f.height()) + ")" + (showsNatively() ? " shown" : "");
}

// Walks depth first and lists a view before its subviews; placeholders without a widget are
// included.
std::vector<NativeView*> nativeViewsIn(View& root) {
  std::vector<NativeView*> out;
  if (auto* n = dynamic_cast<NativeView*>(&root)) out.push_back(n);
  for (auto& sub : root.subviews())
    for (NativeView* n : nativeViewsIn(*sub)) out.push_back(n);
  return out;
}

}  // namespace platform
