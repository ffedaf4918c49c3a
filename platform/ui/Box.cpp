#include "platform/ui/Box.hpp"

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

Box::Box(Rect frame) : View(frame) { setContentView(std::make_shared<View>()); }

void Box::setBoxType(BoxType t) {
  type_ = t;
  if (content_) content_->setFrame(contentFrame());
  setNeedsDisplay();
}

void Box::setContentViewMargins(Size m) {
  margins_ = m;
  if (content_) content_->setFrame(contentFrame());
}

Rect Box::contentFrame() const {
  Rect b = bounds();
  if (type_ == BoxType::custom) return b.insetBy(borderWidth_, borderWidth_);
  return b.insetBy(margins_.width, margins_.height);
}

void Box::setContentView(std::shared_ptr<View> view) {
  if (content_ == view) return;
  if (content_) content_->removeFromSuperview();
  content_ = std::move(view);
  if (!content_) return;
  content_->setFrame(contentFrame());
  content_->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  addSubview(content_);
}

void Box::draw(GraphicsContext& context, const Rect&) {
  if (transparent_) return;
  Rect b = bounds();
  if (type_ == BoxType::separator) {
    Rect line = b.width() >= b.height() ? Rect(b.minX(), std::floor(b.midY()), b.width(), 1)
                                        : Rect(std::floor(b.midX()), b.minY(), 1, b.height());
    context.fillRect(line, Color::separatorColor());
    return;
  }
  if (type_ == BoxType::custom) {
    double inset = borderWidth_ / 2;
    BezierPath path = BezierPath::roundedRect(b.insetBy(inset, inset), cornerRadius_, cornerRadius_);
    context.setFillColor(fillColor_);
    path.fill(context);
    if (borderWidth_ > 0) {
      path.setLineWidth(borderWidth_);
      context.setStrokeColor(borderColor_);
      path.stroke(context);
    }
    return;
  }
  bool dark = context.appearance().isDark();
  BezierPath path = BezierPath::roundedRect(b.insetBy(0.5, 0.5), 5, 5);
  context.setFillColor(dark ? Color::white(1, 0.05) : Color::blackColor().withAlphaComponent(0.04));
  path.fill(context);
  context.setStrokeColor(dark ? Color::white(1, 0.1) : Color::blackColor().withAlphaComponent(0.1));
  path.stroke(context);
}

std::string Box::dumpAttributes() const {
  switch (type_) {
    case BoxType::primary: return " type=primary";
    case BoxType::separator: return " type=separator";
    case BoxType::custom: return " type=custom border=" + borderColor_.description();
  }
  return {};
}

}  // namespace platform
