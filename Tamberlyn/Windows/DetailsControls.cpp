/*
 * Paints the pop-up's title and the buttons' bezels by overriding the platform's drawing hooks. A
 * button's draw takes off the margin that decoded added and picks one bezel routine by
 * bezelStyleValue. That routine works out its shape from the frame, in most cases adjusted by
 * controlSize, asks looksOn for the lighter or darker colours, and hands over to drawContents once
 * the bezel is painted. Titles go through the virtual drawTitle, where they are recoloured just
 * before the base class draws them.
 */
#include "Tamberlyn/Windows/DetailsControls.hpp"

#include <array>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"

namespace tamberlyn {

using platform::AttributedString;
using platform::BezierPath;
using platform::Color;
using platform::Gradient;
using platform::Rect;

namespace {

constexpr double kPopUpTitleSize = 16;

// Every run of `title` with the font (when given) and colour over its whole length.
AttributedString restyled(const AttributedString& title, const std::optional<platform::Font>& font, const Color& color) {
  // Works run by run on copies, so attributes other than font and colour survive; without a font
  // each run keeps its own.
  AttributedString out;
  for (auto run : title.runs()) {
    if (font) run.font = font;
    run.color = color;
    out.append(std::move(run));
  }
  return out;
}

// A rectangle with semicircular ends, as the bezels draw it: the centres sit half a point up.
BezierPath capsule(const Rect& r) {
  // A 100 by 20 rectangle gets radius 10 and centres at x + 10 and x + 90. The left arc ends at
  // 270 degrees where the right one starts, and closePath adds the last straight edge.
  const double radius = r.height() / 2;
  BezierPath path;
  path.appendArc({r.x() + radius, r.y() + radius + 0.5}, radius, 90, 270);
  path.appendArc({r.x() + r.width() - radius, r.y() + radius + 0.5}, radius, 270, 90);
  path.closePath();
  return path;
}

Gradient twoStop(Color start, Color end) { return Gradient(start, end); }

}  // namespace

// --- pop-up --------------------------------------------------------------------------------------

DetailsPopUpButtonCell::DetailsPopUpButtonCell(Rect frame) : PopUpButton(frame) {
  setFont(platform::Font::systemFont(kPopUpTitleSize));
}

AttributedString DetailsPopUpButtonCell::styledTitle(const AttributedString& title, bool enabled) {
  return restyled(title, platform::Font::systemFont(kPopUpTitleSize), enabled ? Color::whiteColor() : Color::white(1, 0.2));
}

Rect DetailsPopUpButtonCell::drawTitle(platform::GraphicsContext& context, const AttributedString& title,
                                       const Rect& frame) {
  return PopUpButton::drawTitle(context, styledTitle(title, isEnabled()), frame);
}

// --- button --------------------------------------------------------------------------------------

std::shared_ptr<DetailsButtonCell> DetailsButtonCell::decoded(Rect frame, const std::string& title, int bezelStyle,
                                                              int showsStateBy, int highlightsBy) {
  // A frame of {20, 340, 100, 24} becomes {17, 337, 106, 27}; draw must take off the same amounts,
  // or the bezel changes size.
  auto cell = std::make_shared<DetailsButtonCell>(Rect(frame.x() - 3, frame.y() - 3, frame.width() + 6, frame.height() + 3));
  cell->setTitle(title);
  cell->bezelStyleValue = bezelStyle;
  cell->showsStateBy = showsStateBy;
  cell->highlightsBy = highlightsBy;
  // A button that shows its state has to keep it between clicks, hence the push-on, push-off type.
  if (showsStateBy != 0) cell->setButtonType(platform::ButtonType::pushOnPushOff);
  return cell;
}

bool DetailsButtonCell::looksOn() const {
  // The two grey and background masks make 12, so state counts for showsStateBy 12 with
  // highlightsBy 14 or 12. Other combinations follow the press.
  const int both = changeGrayCellMask | changeBackgroundCellMask;
  if (showsStateBy == both && (highlightsBy == (both | pushInCellMask) || highlightsBy == both))
    return state() == platform::ControlState::on;
  return isHighlighted();
}

void DetailsButtonCell::draw(platform::GraphicsContext& context, const Rect&) {
  const Rect b = bounds();
  const Rect frame{b.x() + 3, b.y(), b.width() - 6, b.height() - 3};
  switch (bezelStyleValue) {
    case roundedBezel: drawRoundedBezel(context, frame); break;
    case smallSquareBezel: drawSmallSquareBezel(context, frame); break;
    case texturedRoundedBezel: drawTexturedRoundedBezel(context, frame); break;
    case roundRectBezel: drawRoundRectBezel(context, frame); break;
    // An unlisted style draws nothing at all, not even a title, because drawContents is reached
    // through the bezel routines.
    default: break;
  }
}

void DetailsButtonCell::drawContents(platform::GraphicsContext& context, const Rect& rect) {
  if (imagePosition() != platform::ImagePosition::imageOnly) drawTitle(context, AttributedString(title()), rect);
  if (image() && imagePosition() != platform::ImagePosition::noImage) {
    // The image keeps its own size and is centred, drawn after the title and so over it where they
    // overlap.
    const auto size = image()->size();
    drawImage(context, *image(), {rect.midX() - size.width / 2, rect.midY() - size.height / 2, size.width, size.height});
  }
}

void DetailsButtonCell::drawOutlined(platform::GraphicsContext& context, const BezierPath& shape, const Rect& shapeRect,
                                     const Gradient& gradient) {
  // Just this first stroke casts the shadow. The gradient and the lighter border come afterwards,
  // outside the shadow block, and cover the inner part of the dark outline.
  context.drawWithShadow({{0, -1}, 2.0, Color::blackColor()}, [&] {
    BezierPath outline = shape;
    outline.setLineWidth(1.0);
    context.setStrokeColor(Color::rgba(0.141, 0.141, 0.141, 0.5));
    outline.stroke(context);
  });
  gradient.draw(context, shape, 90);
  BezierPath border = shape;
  border.setLineWidth(1.0);
  context.setStrokeColor(Color::rgba(0.749, 0.761, 0.788, 1.0));
  border.stroke(context);
  drawContents(context, shapeRect);
}

void DetailsButtonCell::drawTexturedRoundedBezel(platform::GraphicsContext& context, const Rect& f) {
  double dy = 0, dh = 0;
  switch (controlSize) {
    case ControlSize::regular: case ControlSize::large: dy = 1, dh = 0; break;
    case ControlSize::small: dy = 3, dh = 2; break;
    case ControlSize::mini: dy = 5, dh = 1; break;
  }
  // The half-point inset centres the one-point border on the pixel grid. At regular size {3, 0,
  // 100, 24} gives {3.5, 1.5, 99, 23}.
  const Rect r{f.x() + 0.5, f.y() + 0.5 + dy, f.width() - 1, f.height() - 1 + dh};
  const Gradient gradient = looksOn() ? twoStop(Color::rgba(0.451, 0.451, 0.455, 0.6), Color::rgba(0.318, 0.318, 0.318, 0.6))
                                      : twoStop(Color::rgba(0.251, 0.251, 0.255, 0.5), Color::rgba(0.118, 0.118, 0.118, 0.5));
  drawOutlined(context, BezierPath::roundedRect(r, 4.0, 4.0), r, gradient);
}

void DetailsButtonCell::drawRoundRectBezel(platform::GraphicsContext& context, const Rect& f) {
  const bool mini = controlSize == ControlSize::mini;
  // Only x needs the half point here, since capsule adds its own to y. A frame 20 high gives a
  // shape 20 high for mini and 22 for the other sizes.
  const Rect r{f.x() + 0.5, mini ? f.y() + 1 : f.y(), f.width() - 1, f.height() - 1 + (mini ? 1 : 3)};
  const Gradient gradient = looksOn() ? twoStop(Color::rgba(0.451, 0.451, 0.455, 0.6), Color::rgba(0.318, 0.318, 0.318, 0.6))
                                      : twoStop(Color::rgba(0.251, 0.251, 0.255, 0.6), Color::rgba(0.118, 0.118, 0.118, 0.6));
  drawOutlined(context, capsule(r), r, gradient);
}

void DetailsButtonCell::drawSmallSquareBezel(platform::GraphicsContext& context, const Rect& f) {
  const Rect r{f.x() + 0.5, f.y() + 1.5, f.width() - 1, f.height()};
  auto stops = [](std::initializer_list<std::array<double, 3>> rgb) {
    std::vector<Color> colors;
    for (const auto& c : rgb) colors.push_back(Color::rgba(c[0], c[1], c[2], 0.6));
    // Two colours share location 0.5, which makes a hard step across the middle instead of a
    // smooth blend. The four colours must match the four locations.
    return Gradient(colors, {0.0, 0.5, 0.5, 1.0});
  };
  const Gradient gradient = looksOn() ? stops({{0.524, 0.531, 0.547}, {0.445, 0.453, 0.469}, {0.406, 0.414, 0.433}, {0.339, 0.347, 0.367}})
                                      : stops({{0.324, 0.331, 0.347}, {0.245, 0.253, 0.269}, {0.206, 0.214, 0.233}, {0.139, 0.147, 0.167}});
  drawOutlined(context, BezierPath::rect(r), r, gradient);
}

void DetailsButtonCell::drawRoundedBezel(platform::GraphicsContext& context, const Rect& f) {
  // This bezel is a flat fill without outline or shadow. Outside mini it is drawn well inside the
  // frame: 100 by 24 becomes 91 by 16.
  const Rect r = controlSize == ControlSize::mini ? Rect{f.x() + 0.5, f.y() - 0.5, f.width() - 1, f.height() + 2}
                                                  : Rect{f.x() + 4.5, f.y() + 4.5, f.width() - 9, f.height() - 8};
  context.setFillColor(Color::white(looksOn() ? 0.941 : 0.141, 0.6));
  capsule(r).fill(context);
  drawContents(context, r);
}

AttributedString DetailsButtonCell::shownTitle(const AttributedString& title) const {
  // The alternate title shows while pressed for masks 0 and 1, or while on for masks 1 and 3. An
  // empty alternate title keeps the normal one.
  const bool alternate = !alternateTitle.empty() &&
                         ((showsStateBy == 0 && highlightsBy == contentsCellMask && isHighlighted()) ||
                          (showsStateBy == contentsCellMask && highlightsBy == (contentsCellMask | pushInCellMask) &&
                           state() == platform::ControlState::on));
  return restyled(alternate ? AttributedString(alternateTitle) : title, std::nullopt, Color::whiteColor());
}

Rect DetailsButtonCell::drawTitle(platform::GraphicsContext& context, const AttributedString& title, const Rect& frame) {
  // The title gets 5 points less on each side and 2 less in height, and callers receive this
  // inset, not the rectangle the base class returns.
  const Rect inset{frame.x() + 5, frame.y(), frame.width() - 10, frame.height() - 2};
  Button::drawTitle(context, shownTitle(title), inset);
  return inset;
}

std::string DetailsButtonCell::dumpAttributes() const {
  return Button::dumpAttributes() + " bezel=" + std::to_string(bezelStyleValue) +
         " looksOn=" + (looksOn() ? "true" : "false");
}

}  // namespace tamberlyn
