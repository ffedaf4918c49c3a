#include "platform/ui/ImageView.hpp"

#include <algorithm>

#include "platform/ui/GraphicsContext.hpp"

namespace platform {

std::shared_ptr<ImageView> ImageView::imageViewWithImage(std::shared_ptr<Image> image) {
  auto v = std::make_shared<ImageView>();
  v->setImage(std::move(image));
  v->sizeToFit();
  return v;
}

Rect ImageView::imageRectForBounds(const Rect& b) const {
  if (!image_) return {};
  Size s = image_->size();
  if (s.width <= 0 || s.height <= 0) return {};
  switch (scaling_) {
    case ImageScaling::axesIndependently: return b;
    case ImageScaling::none: break;
    case ImageScaling::proportionallyDown:
    case ImageScaling::proportionallyUpOrDown: {
      double f = std::min(b.width() / s.width, b.height() / s.height);
      if (scaling_ == ImageScaling::proportionallyDown) f = std::min(f, 1.0);
      s = {s.width * f, s.height * f};
      break;
    }
  }
  // Alignment in visual terms: "top" is the max-y edge unless the view is flipped.
  double left = b.minX(), right = b.maxX() - s.width, midX = b.midX() - s.width / 2;
  double top = isFlipped() ? b.minY() : b.maxY() - s.height;
  double bottom = isFlipped() ? b.maxY() - s.height : b.minY();
  double midY = b.midY() - s.height / 2;
  double x = midX, y = midY;
  switch (alignment_) {
    case ImageAlignment::center: break;
    case ImageAlignment::top: y = top; break;
    case ImageAlignment::topLeft: x = left, y = top; break;
    case ImageAlignment::topRight: x = right, y = top; break;
    case ImageAlignment::left: x = left; break;
    case ImageAlignment::bottom: y = bottom; break;
    case ImageAlignment::bottomLeft: x = left, y = bottom; break;
    case ImageAlignment::bottomRight: x = right, y = bottom; break;
    case ImageAlignment::right: x = right; break;
  }
  return {x, y, s.width, s.height};
}

Size ImageView::intrinsicContentSize() const {
  if (!image_) return {noIntrinsicMetric, noIntrinsicMetric};
  return image_->size();
}

void ImageView::draw(GraphicsContext& context, const Rect&) {
  if (!image_) return;
  Rect r = imageRectForBounds(bounds());
  if (r.isEmpty()) return;
  // The tint only colours template images, as the system does.
  const Color* tint = nullptr;
  Color t;
  if (image_->isTemplate()) {
    t = tint_ ? *tint_ : Color::labelColor();
    if (!isEnabled()) t = Color::disabledControlTextColor();
    tint = &t;
  }
  context.drawImage(*image_, r, 1.0, CompositingOperation::sourceOver, tint);
}

std::string ImageView::dumpAttributes() const {
  std::string s;
  if (image_) s += " image=" + dumpQuoted(image_->name());
  if (alphaValue() != 1.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " alpha=%.2f", alphaValue());
    s += buf;
  }
  if (tint_) s += " tint=" + tint_->description();
  return s + Control::dumpAttributes();
}

}  // namespace platform
