#include "platform/ui/Stepper.hpp"

#include <algorithm>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

void Stepper::setIntegerValue(long value) {
  value = std::clamp(value, min_, std::max(min_, max_));
  if (value == value_) return;
  value_ = value;
  setNeedsDisplay();
}

void Stepper::setMinValue(long m) {
  min_ = m;
  setIntegerValue(value_);
}

void Stepper::setMaxValue(long m) {
  max_ = m;
  setIntegerValue(value_);
}

void Stepper::step(long by) {
  if (!isEnabled()) return;
  long next = value_ + by;
  if (next > max_) next = wraps_ ? min_ : max_;
  if (next < min_) next = wraps_ ? max_ : min_;
  setIntegerValue(next);
  sendAction();
}

void Stepper::mouseDown(const Event& e) {
  if (!isEnabled()) return;
  Point p = convertPoint(e.locationInWindow, nullptr);
  pressed_ = p.y >= bounds().midY() ? 1 : -1;  // y up: the upper half has the larger y
  setHighlighted(true);
}

void Stepper::mouseUp(const Event& e) {
  if (!pressed_) return;
  int which = pressed_;
  pressed_ = 0;
  setHighlighted(false);
  if (!bounds().contains(convertPoint(e.locationInWindow, nullptr))) return;
  which > 0 ? stepUp() : stepDown();
}

void Stepper::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  bool dark = context.appearance().isDark();
  Rect r = b.insetBy(0.5, 0.5);
  BezierPath body = BezierPath::roundedRect(r, 4, 4);
  context.setFillColor(dark ? Color::white(1, 0.18) : Color::whiteColor());
  body.fill(context);
  if (pressed_) {
    Rect half{r.x(), pressed_ > 0 ? r.midY() : r.y(), r.width(), r.height() / 2};
    context.fillRect(half, dark ? Color::white(1, 0.3) : Color::white(0.85));
  }
  context.setStrokeColor(dark ? Color::white(1, 0.12) : Color::blackColor().withAlphaComponent(0.2));
  body.stroke(context);
  BezierPath divider;
  divider.moveTo({r.minX(), r.midY()});
  divider.lineTo({r.maxX(), r.midY()});
  divider.stroke(context);
  context.setStrokeColor(isEnabled() ? Color::labelColor() : Color::tertiaryLabelColor());
  bool yUp = !context.isFlipped();
  for (int dir : {1, -1}) {
    // dir 1: the upper arrow, pointing up.
    double cy = b.midY() + (yUp ? dir : -dir) * b.height() / 4;
    double tip = (yUp ? dir : -dir) * 2;
    BezierPath chevron;
    chevron.moveTo({b.midX() - 3, cy - tip / 2});
    chevron.lineTo({b.midX(), cy + tip / 2 + (yUp ? dir : -dir)});
    chevron.lineTo({b.midX() + 3, cy - tip / 2});
    chevron.setLineWidth(1.5);
    chevron.setLineCapStyle(LineCapStyle::round);
    chevron.setLineJoinStyle(LineJoinStyle::round);
    chevron.stroke(context);
  }
}

std::string Stepper::dumpAttributes() const {
  return " value=" + std::to_string(value_) + " range=" + std::to_string(min_) + "..." + std::to_string(max_) +
         Control::dumpAttributes();
}

}  // namespace platform
