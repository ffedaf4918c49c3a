#include "platform/ui/ScrollView.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

bool ClipView::isFlipped() const {
  View* doc = documentView();
  return doc && doc->isFlipped();
}

View* ClipView::documentView() const { return subviews().empty() ? nullptr : subviews().front().get(); }

void ClipView::setDocumentView(std::shared_ptr<View> view) {
  while (!subviews().empty()) subviews().front()->removeFromSuperview();
  setBoundsOrigin({0, 0});
  if (view) addSubview(std::move(view));
}

Point ClipView::constrainBoundsOrigin(Point p) const {
  View* doc = documentView();
  if (!doc) return {0, 0};
  Rect d = doc->frame();
  double maxX = std::max(d.minX(), d.maxX() - frame().width());
  double maxY = std::max(d.minY(), d.maxY() - frame().height());
  return {std::clamp(p.x, d.minX(), maxX), std::clamp(p.y, d.minY(), maxY)};
}

void ClipView::scrollToPoint(Point p) { setBoundsOrigin(constrainBoundsOrigin(p)); }

Rect ClipView::documentVisibleRect() const {
  View* doc = documentView();
  if (!doc) return {};
  return bounds().intersection(doc->frame());
}

ScrollView::ScrollView(Rect frame) : View(frame), clip_(std::make_shared<ClipView>()) {
  clip_->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  addSubview(clip_);
  tile();
}

void ScrollView::setBorderType(BorderType b) {
  border_ = b;
  tile();
  setNeedsDisplay();
}

void ScrollView::tile() {
  double inset = border_ == BorderType::noBorder ? 0 : 1;
  clip_->setFrame(bounds().insetBy(inset, inset).offsetBy(-bounds().x(), -bounds().y()));
}

void ScrollView::scrollToTop() {
  View* doc = documentView();
  if (!doc) return;
  // The top is the origin of a flipped document and the far end of an unflipped one.
  clip_->scrollToPoint({0, doc->isFlipped() ? 0 : doc->frame().maxY()});
}

void ScrollView::scrollToEnd() {
  View* doc = documentView();
  if (!doc) return;
  clip_->scrollToPoint({0, doc->isFlipped() ? doc->frame().maxY() : 0});
}

void ScrollView::scrollWheel(const Event& e) {
  View* doc = documentView();
  if (!doc) return;
  Point o = clip_->bounds().origin;
  // A positive delta moves towards the document's top.
  double dy = e.deltaY * lineScroll_;
  o.y += doc->isFlipped() ? -dy : dy;
  o.x -= e.deltaX * lineScroll_;
  clip_->scrollToPoint(o);
}

void ScrollView::draw(GraphicsContext& context, const Rect&) {
  Rect b = bounds();
  if (drawsBackground_) context.fillRect(b, background_);
  if (border_ != BorderType::noBorder) {
    BezierPath frame = BezierPath::rect(b.insetBy(0.5, 0.5));
    context.setStrokeColor(Color::separatorColor());
    frame.stroke(context);
  }
}

std::string ScrollView::dumpAttributes() const {
  Point o = clip_->bounds().origin;
  char buf[64];
  std::snprintf(buf, sizeof buf, " scrolled=(%g, %g)", o.x, o.y);
  return buf;
}

ScrollView* enclosingScrollView(const View& view) {
  for (View* v = view.superview(); v; v = v->superview())
    if (auto* clip = dynamic_cast<ClipView*>(v))
      return dynamic_cast<ScrollView*>(clip->superview());
  return nullptr;
}

}  // namespace platform
