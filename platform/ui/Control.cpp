#include "platform/ui/Control.hpp"

#include <cstdlib>

#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

bool Control::hasKeyboardFocus() const {
  Window* w = window();
  return w && w->isKeyWindow() && w->firstResponder() == this;
}

void Control::drawFocusRing(GraphicsContext& context, const Rect& frame) const {
  BezierPath ring = BezierPath::roundedRect(frame.insetBy(1, 1), 4, 4);
  ring.setLineWidth(2);
  context.setStrokeColor(Color::controlAccentColor().withAlphaComponent(0.6));
  ring.stroke(context);
}

void Control::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  setNeedsDisplay();
}

void Control::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  setNeedsDisplay();
}

void Control::sendAction() {
  if (!action_) return;
  Action copy = action_;
  copy(*this);
}

void Control::setFont(const Font& font) {
  font_ = font;
  setNeedsDisplay();
}

Size Control::fittingSize() const {
  Size s = View::fittingSize();
  return {std::ceil(s.width), std::ceil(s.height)};
}

long Control::integerValue() const {
  std::string s = stringValue();
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : v;
}

void Control::sizeToFit() { setFrameSize(fittingSize()); }

std::string Control::dumpAttributes() const { return enabled_ ? "" : " disabled"; }

std::string dumpQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

}  // namespace platform
