/*
 * Draws chevrons as images and shows them in a small view. arrowImage picks three points for the
 * direction and returns an image whose handler strokes them; the view keeps one such image, made
 * at its own size in its current colour. A new colour means a new image, while the enabled state
 * only changes the opacity at drawing.
 */
#include "Tamberlyn/StatusMenu/TamberlynMenuArrow.hpp"

#include <algorithm>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Control.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace tamberlyn {

using platform::Point;
using platform::Rect;

std::shared_ptr<platform::Image> arrowImage(ArrowDirection direction, const platform::Color& color, const Rect& rect) {
  double w = rect.width(), h = rect.height();
  return platform::Image::withSize({w, h}, false, [direction, color, w, h](platform::GraphicsContext& c, const Rect&) {
    Point a, b, d;
    switch (direction) {
      case ArrowDirection::up: a = {w - 1.25, 1.25}, b = {w / 2, h - 1.75}, d = {1.25, 1.25}; break;
      case ArrowDirection::down: a = {w - 1.25, h - 1.25}, b = {w / 2, 1.75}, d = {1.25, h - 1.25}; break;
      case ArrowDirection::right: a = {1.25, h - 1.25}, b = {w - 1.75, h / 2}, d = {1.25, 1.25}; break;
      // Nothing asks for it; the mirror of the right-pointing one.
      case ArrowDirection::left: a = {w - 1.25, h - 1.25}, b = {1.75, h / 2}, d = {w - 1.25, 1.25}; break;
    }
    platform::BezierPath path;
    path.moveTo(a);
    path.lineTo(b);
    path.lineTo(d);
    // The stroke grows with the longer side: 7 by 10 gives 10 / 5.9, about 1.7, so half of it,
    // 0.85, stays inside the 1.25 inset of the ends. At 14.75 the round caps would reach the edge.
    path.setLineWidth(std::max(w, h) / 5.9);
    path.setLineCapStyle(platform::LineCapStyle::round);
    path.setLineJoinStyle(platform::LineJoinStyle::round);
    c.setStrokeColor(color);
    path.stroke(c);
    return true;
  });
}

TamberlynMenuArrow::TamberlynMenuArrow(ArrowDirection direction, const platform::Color& color, const Rect& frame)
    : View(frame), direction_(direction), color_(color) {
  image_ = arrowImage(direction_, color_, bounds());
}

void TamberlynMenuArrow::setColor(const platform::Color& color) {
  color_ = color;
  // The colour is fixed in the image's handler, so changing color_ alone would leave the old one
  // showing.
  image_ = arrowImage(direction_, color_, bounds());
  setNeedsDisplay();
}

void TamberlynMenuArrow::draw(platform::GraphicsContext& context, const Rect&) {
  if (!image_) return;
  context.drawImage(*image_, Rect(0, 0, frame().width(), frame().height()), enabled_ ? 1.0 : 0.2);
}

std::string TamberlynMenuArrow::dumpAttributes() const {
  return " color=" + color_.description() + (enabled_ ? "" : " disabled");
}

}  // namespace tamberlyn
