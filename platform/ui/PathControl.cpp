#include "platform/ui/PathControl.hpp"

#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/TextLayout.hpp"

namespace platform {

namespace {
constexpr double kIcon = 16;
constexpr double kGap = 4;

// A sheet with a folded corner, drawn in a y-up rectangle.
void drawFileIcon(GraphicsContext& context, const Rect& r, bool flipped) {
  double fold = r.width() * 0.3;
  auto y = [&](double fromTop) { return flipped ? r.minY() + fromTop : r.maxY() - fromTop; };
  BezierPath sheet;
  double left = r.minX() + 2, right = r.maxX() - 2;
  sheet.moveTo({left, y(0.5)});
  sheet.lineTo({right - fold, y(0.5)});
  sheet.lineTo({right, y(0.5 + fold)});
  sheet.lineTo({right, y(r.height() - 0.5)});
  sheet.lineTo({left, y(r.height() - 0.5)});
  sheet.closePath();
  context.setFillColor(Color::whiteColor());
  sheet.fill(context);
  context.setStrokeColor(Color::secondaryLabelColor());
  sheet.stroke(context);
  BezierPath corner;
  corner.moveTo({right - fold, y(0.5)});
  corner.lineTo({right - fold, y(0.5 + fold)});
  corner.lineTo({right, y(0.5 + fold)});
  corner.stroke(context);
}
}  // namespace

void PathControl::setURL(std::optional<std::filesystem::path> url) {
  url_ = std::move(url);
  setNeedsDisplay();
}

std::string PathControl::stringValue() const {
  if (!url_) return {};
  std::filesystem::path p = *url_;
  // A folder's URL may end in a separator; its name is the component before it.
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.filename().string();
}

Size PathControl::intrinsicContentSize() const {
  std::string name = stringValue();
  double h = std::max(kIcon, TextLayout::measure(" ", font_).height) + 4;
  if (name.empty()) return {0, h};
  return {std::ceil(kIcon + kGap + TextLayout::measure(name, font_).width + 4), h};
}

void PathControl::draw(GraphicsContext& context, const Rect&) {
  std::string name = stringValue();
  if (name.empty()) return;
  Rect b = bounds();
  drawFileIcon(context, {b.x() + 2, b.midY() - kIcon / 2, kIcon, kIcon}, context.isFlipped());
  ParagraphStyle style;
  style.font = font_;
  style.alignment = TextAlignment::left;
  style.lineBreakMode = LineBreakMode::byTruncatingMiddle;
  style.color = isEnabled() ? Color::labelColor() : Color::disabledControlTextColor();
  double lineHeight = TextLayout::measure(name, font_).height;
  double x = 2 + kIcon + kGap;
  context.drawText(AttributedString(name), {x, b.midY() - lineHeight / 2, std::max(0.0, b.width() - x), lineHeight},
                   style);
}

std::string PathControl::dumpAttributes() const {
  return url_ ? " shows=" + dumpQuoted(stringValue()) + " icon" + Control::dumpAttributes() : Control::dumpAttributes();
}

}  // namespace platform
