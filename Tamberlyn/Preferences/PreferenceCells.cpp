/*
 * Draws the panes' flat controls by hand: a bezel shared by the square button and the square
 * pop-up, their images, and text set lower in its row. Both square cells shrink their frame to a
 * bezel rectangle first and place everything else relative to it. The pop-up joins its image and
 * an arrow into one template image, so that a single tint colours both.
 */
#include "Tamberlyn/Preferences/PreferenceCells.hpp"

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"

#include <algorithm>

namespace tamberlyn {

using platform::BezierPath;
using platform::Color;
using platform::CompositingOperation;
using platform::GraphicsContext;
using platform::Image;
using platform::Rect;

// The text is kept to one line and truncated at its tail, so a long value cannot wrap within its
// row.
std::shared_ptr<AlignedTextCell> AlignedTextCell::tableCell()
{
    auto cell = std::make_shared<AlignedTextCell>();
    cell->setUsesSingleLineMode(true);
    cell->setLineBreakMode(platform::LineBreakMode::byTruncatingTail);
    return cell;
}

void AlignedTextCell::drawInterior(GraphicsContext& context, const Rect& frame)
{
    // y-up: taking 6 points off the height takes them off the top.
    TextField::drawInterior(context, {frame.x(), frame.y(), frame.width(), frame.height() - 6});
}

// Paints the fill, then a faint gradient, then the border. The border comes last so that the
// gradient does not tint it.
void drawSmallSquareBezel(GraphicsContext& context, bool enabled, bool highlighted, const Rect& rect)
{
    const bool dark = context.appearance().isDark();
    Color fill = dark ? Color::darkGrayColor() : Color::controlBackgroundColor();
    Color frame = dark ? Color::rgba(0.4, 0.4, 0.4) : Color::rgba(0.6, 0.6, 0.6);
    const double gradientAlpha = dark ? 0.04 : 0.05;
    // Disabled is tested first, so a disabled control looks the same whether or not it is
    // highlighted.
    if (!enabled) {
        fill = fill.withAlphaComponent(0.5);
        frame = frame.withAlphaComponent(0.5);
    } else if (highlighted) {
        // Highlighting fills the face with the border's colour, taken here at full opacity.
        fill = frame;
    }
    BezierPath path = BezierPath::rect(rect);
    context.setFillColor(fill);
    path.fill(context);
    platform::Gradient(Color::white(1, gradientAlpha), Color::white(0, gradientAlpha)).draw(context, rect, 90);
    context.setStrokeColor(frame);
    path.setLineWidth(1);
    path.stroke(context);
}

namespace {

// Insets leave room for the border, whose line lies half outside the rectangle. A 24 x 24 frame at
// the origin gives x 1, y 1.5, width 22, height 21; the pop-up's rectangle differs only in
// starting at x 0.5.
Rect buttonBezelRect(const Rect& f) { return {f.x() + 1, f.y() + 1.5, f.width() - 2, f.height() - 3}; }
Rect popUpBezelRect(const Rect& f) { return {f.x() + 0.5, f.y() + 1.5, f.width() - 2, f.height() - 3}; }

} // namespace

std::shared_ptr<SmallSquareButtonCell> SmallSquareButtonCell::buttonWithTitle(const std::string& title, Action action)
{
    auto button = std::make_shared<SmallSquareButtonCell>();
    button->setTitle(title);
    button->setAction(std::move(action));
    button->setAlignment(platform::TextAlignment::center);
    button->setBezelStyle(platform::BezelStyle::smallSquare);
    return button;
}

void SmallSquareButtonCell::drawBezel(GraphicsContext& context, const Rect& frame)
{
    drawSmallSquareBezel(context, isEnabled(), isHighlighted(), buttonBezelRect(frame));
}

void SmallSquareButtonCell::drawImage(GraphicsContext& context, const Image& image, const Rect&)
{
    // Centred in the bezel's rectangle at its own size, smaller only when it does not fit, as a
    // cell draws its image into a frame.
    const Rect bezel = buttonBezelRect(bounds());
    const platform::Size size = image.size();
    // Returns before the divisions below can meet a zero size, and draws nothing in a bezel with
    // no area.
    if (size.width <= 0 || size.height <= 0 || bezel.width() <= 0 || bezel.height() <= 0) {
        return;
    }
    // The 1.0 prevents enlarging. In a 22 x 21 bezel a 16 x 16 image keeps its size, while a 44 x
    // 44 one takes the smaller ratio, 21 / 44, and becomes 21 x 21.
    const double scale = std::min({1.0, bezel.width() / size.width, bezel.height() / size.height});
    const double w = size.width * scale, h = size.height * scale;
    Button::drawImage(context, image, {bezel.midX() - w / 2, bezel.midY() - h / 2, w, h});
}

void SmallSquarePopUpButtonCell::drawBezel(GraphicsContext& context, const Rect& frame)
{
    drawSmallSquareBezel(context, isEnabled(), isHighlighted(), popUpBezelRect(frame));
}

void SmallSquarePopUpButtonCell::drawImage(GraphicsContext& context, const Rect& frame)
{
    auto cellImage = image();
    if (!cellImage) {
        return;
    }
    const Rect r = popUpBezelRect(frame);
    // The action image is recognised by name and drawn larger than others: with a bezel 21 high
    // its side is 21 - 9 = 12, against 21 - 11 = 10 for the rest.
    const bool action = cellImage->name() == "NSActionTemplate";
    const double inset = action ? 3 : 4;
    const double shrink = action ? 9 : 11;
    auto arrow = popUpArrowImage();
    // The handler captures by value, so it keeps both images alive and can run after this
    // function's locals are gone.
    auto composite = Image::withSize({r.width(), r.height()}, false, [=](GraphicsContext& c, const Rect&) {
        const Color black = Color::blackColor();
        const double side = r.height() - shrink;
        c.drawImage(*cellImage, {r.x() + inset, r.y() + inset, side, side}, 1.0, CompositingOperation::sourceOver,
                    cellImage->isTemplate() ? &black : nullptr);
        const platform::Size a = arrow->size();
        // In a bezel 22 wide and 21 high the arrow starts at x 12 and y 7.5. Being 6 wide, it
        // leaves 4 points to the right edge.
        c.drawImage(*arrow, {r.width() - 10, r.height() / 2 - a.height + 1, a.width, a.height}, 1.0,
                    CompositingOperation::sourceOver, &black);
        return true;
    });
    // As a template only the coverage counts, so the black used above never shows: the tint
    // replaces it, and also the colours of an image that is not a template itself.
    composite->setTemplate(true);
    const Color tint = Color::labelColor();
    // A disabled control fades its image by half here, matching the half-transparent bezel.
    context.drawImage(*composite, r, isEnabled() ? 1.0 : 0.5, CompositingOperation::sourceOver, &tint);
}

// With y pointing up, the flat side lies at y 4 and the tip at y 0.
std::shared_ptr<Image> popUpArrowImage()
{
    auto image = Image::withSize({6, 4}, false, [](GraphicsContext& c, const Rect&) {
        BezierPath triangle;
        triangle.moveTo({0, 4});
        triangle.lineTo({6, 4});
        triangle.lineTo({3, 0});
        triangle.closePath();
        c.setFillColor(Color::blackColor());
        triangle.fill(c);
        return true;
    });
    image->setTemplate(true);
    return image;
}

std::optional<std::string> stringArrayElementIfInRange(const std::vector<std::string>& array, long index)
{
    // The sign is checked before the cast, so -1 gives nothing. With three elements, 0 to 2 are
    // valid and 3 is already out of range.
    if (index < 0 || static_cast<unsigned long>(index) >= array.size()) {
        return std::nullopt;
    }
    return array[static_cast<std::size_t>(index)];
}

} // namespace tamberlyn
