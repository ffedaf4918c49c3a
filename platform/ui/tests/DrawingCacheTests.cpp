// What drawing keeps between draws (shaped layouts, font metrics) never shows: a view drawn again
// after each kind of change matches, byte for byte, the same view drawn with nothing kept.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/ViewSnapshot.hpp"

using namespace platform;

namespace {

std::vector<unsigned char> pixels(View& view, double scale) {
  auto image = HeadlessHost::renderView(view, scale, Color::clearColor());
  cairo_surface_t* s = image->representation(scale);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  return {data, data + cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s)};
}

// The surface's bytes, the surface destroyed.
std::vector<unsigned char> takeBytes(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(surface) * cairo_image_surface_get_height(surface));
  cairo_surface_destroy(surface);
  return bytes;
}

std::vector<unsigned char> freshPixels(View& view, double scale) {
  detail::setDrawingCachesEnabled(false);
  auto drawn = pixels(view, scale);
  detail::setDrawingCachesEnabled(true);
  return drawn;
}

std::shared_ptr<TextField> label(Rect frame, TextAlignment alignment, LineBreakMode mode) {
  auto field = std::make_shared<TextField>(frame);
  field->setAlignment(alignment);
  field->setLineBreakMode(mode);
  return field;
}

AttributedString runs(const std::string& name, std::optional<Color> second) {
  AttributedString text;
  text.append(name + " ").append("connected", Font::boldSystemFont(12), second);
  TextRun link;
  link.text = " details";
  link.link = "https://example.com/";
  text.append(std::move(link));
  return text;
}

// Fills its bounds with a colour it is told.
class Fill : public View {
 public:
  Fill(Rect frame, Color color) : View(frame), color(color) {}
  Color color;
  void draw(GraphicsContext& context, const Rect&) override { context.fillRect(bounds(), color); }
};

}  // namespace

TEST(DrawingCaches, DrawingAgainAfterAChangeMatchesAFreshDraw) {
  auto root = std::make_shared<View>(Rect(0, 0, 240, 90));
  auto title = label(Rect(4, 60, 232, 24), TextAlignment::natural, LineBreakMode::byTruncatingTail);
  auto status = label(Rect(4, 34, 232, 20), TextAlignment::right, LineBreakMode::byClipping);
  auto body = label(Rect(4, 0, 232, 34), TextAlignment::left, LineBreakMode::byWordWrapping);
  for (const auto& field : {title, status, body}) root->addSubview(field);
  title->setAttributedStringValue(runs("Office", Color::secondaryLabelColor()));
  status->setStringValue("Disconnected");
  AttributedString explanation;
  explanation.append("The connection ")
      .append("could not be started", std::nullopt, Color::secondaryLabelColor())
      .append(" because the configuration is invalid.");
  body->setAttributedStringValue(explanation);

  // Each change alone reaches only part of what a layout is kept for.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"unchanged", [] {}},
      {"text", [&] { status->setStringValue("Connecting"); }},
      {"run text, same length", [&] { title->setAttributedStringValue(runs("Depot", Color::secondaryLabelColor())); }},
      {"run colour", [&] { title->setAttributedStringValue(runs("Depot", Color::rgba(0.8, 0.1, 0.1))); }},
      {"paragraph colour", [&] { status->setTextColor(Color::systemOrangeColor()); }},
      {"font", [&] { status->setFont(Font::systemFont(11)); }},
      {"narrower: truncates and wraps", [&] { root->setFrameSize({150, 90}); }},
      {"alignment", [&] { status->setAlignment(TextAlignment::center); }},
      {"line limit", [&] { body->setMaximumNumberOfLines(1); }},
      {"dark: semantic run colours resolve again", [&] { root->setAppearance(Appearance::darkAqua()); }},
      {"higher contrast", [&] { root->setAppearance(Appearance{AppearanceName::darkAqua, true}); }},
  };
  title->setAutoresizingMask(Autoresizing::widthSizable);
  status->setAutoresizingMask(Autoresizing::widthSizable);
  body->setAutoresizingMask(Autoresizing::widthSizable);
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    for (double scale : {1.0, 2.0}) {
      pixels(*root, scale);  // kept from this draw on
      const auto cached = pixels(*root, scale);
      EXPECT_TRUE(cached == freshPixels(*root, scale)) << "at scale " << scale;
    }
  }
}

TEST(DrawingCaches, MeasuringFromTheCacheMatchesMeasuringAfresh) {
  ParagraphStyle style;
  style.font = Font::systemFont(13);
  style.lineBreakMode = LineBreakMode::byTruncatingTail;
  AttributedString text("A long connection name that ends up truncated in a narrow menu");
  // A draw of the same text (with its colours) keeps its own layout; measuring is not changed by it.
  auto field = std::make_shared<TextField>(Rect(0, 0, 120, 20));
  field->setAttributedStringValue(text);
  HeadlessHost::renderView(*field, 1);
  for (std::optional<double> width : {std::optional<double>(), std::optional<double>(80.0), std::optional<double>(300.0)}) {
    const Size kept = TextLayout::measure(text, style, width);
    detail::setDrawingCachesEnabled(false);
    const Size fresh = TextLayout::measure(text, style, width);
    const std::string shown = TextLayout::displayedText(text, style, 80);
    detail::setDrawingCachesEnabled(true);
    EXPECT_EQ(kept.width, fresh.width);
    EXPECT_EQ(kept.height, fresh.height);
    EXPECT_EQ(TextLayout::displayedText(text, style, 80), shown);
  }
  EXPECT_EQ(Font::systemFont(13).defaultLineHeight(), [] {
    detail::setDrawingCachesEnabled(false);
    const double fresh = Font::systemFont(13).defaultLineHeight();
    detail::setDrawingCachesEnabled(true);
    return fresh;
  }());
}

TEST(DrawingCaches, ALabelDrawnAfterItIsMeasuredMatchesAFreshDraw) {
  // A label is measured without a width first (its fitting size), then drawn in its frame: in
  // room its single line fits, just that room, and a point short of it.
  struct Case {
    std::string name;
    std::string text;
    TextAlignment alignment;
    LineBreakMode mode;
    int maximumLines;
  };
  const std::vector<Case> cases = {
      {"left, truncating", "Connection 042", TextAlignment::left, LineBreakMode::byTruncatingTail, 0},
      {"natural, truncating", "Connection 042", TextAlignment::natural, LineBreakMode::byTruncatingTail, 0},
      {"natural, right to left", "\u05D7\u05D9\u05D1\u05D5\u05E8 \u05E9\u05DC\u05D9", TextAlignment::natural,
       LineBreakMode::byTruncatingTail, 0},
      {"right", "Connection 042", TextAlignment::right, LineBreakMode::byTruncatingTail, 0},
      {"center", "Connection 042", TextAlignment::center, LineBreakMode::byTruncatingHead, 0},
      {"justified, wrapping", "Office in the north wing", TextAlignment::justified, LineBreakMode::byWordWrapping, 0},
      {"left, wrapping, one line", "Office in the north wing", TextAlignment::left, LineBreakMode::byWordWrapping, 1},
      {"left, breaking characters", "Office in the north wing", TextAlignment::left, LineBreakMode::byCharWrapping, 0},
      {"left, two lines", "Office\nDepot", TextAlignment::left, LineBreakMode::byTruncatingMiddle, 0},
  };
  for (const Case& c : cases) {
    for (double extra : {40.0, 0.0, -1.0}) {
      SCOPED_TRACE(c.name + ", room " + std::to_string(extra));
      detail::clearTextLayoutCache();
      auto field = label(Rect(0, 0, 10, 40), c.alignment, c.mode);
      field->setMaximumNumberOfLines(c.maximumLines);
      field->setStringValue(c.text);
      const Size fitting = field->fittingSize();
      field->setFrameSize({fitting.width + extra, 40});
      for (double scale : {1.0, 2.0}) EXPECT_TRUE(pixels(*field, scale) == freshPixels(*field, scale)) << "at " << scale;
    }
  }
  // In room, left to right, the draw uses the layout the measure made.
  detail::clearTextLayoutCache();
  auto field = label(Rect(0, 0, 10, 20), TextAlignment::natural, LineBreakMode::byTruncatingTail);
  field->setStringValue("Connection 043");
  field->setFrameSize({field->fittingSize().width + 8, 20});
  const size_t made = detail::textLayoutCacheUse().made;
  pixels(*field, 1);
  EXPECT_EQ(detail::textLayoutCacheUse().made, made);
}

TEST(DrawingCaches, AClipDroppedWhereItLetsEverythingThroughChangesNoPixel) {
  // A rounded clip (a panel's) and a rounded row inside it, as a view's masks make them; the
  // panel's clip goes only where the row's pixels all lie in its open part.
  struct Case {
    std::string name;
    Rect row;
    double scale;
    bool flipped;
    bool dropped;
    double radius = 5;
  };
  const Rect panel(10, 10, 120, 80);  // corner radius 8
  const std::vector<Case> cases = {
      {"well inside", Rect(15, 30, 110, 20), 1, false, true},
      {"well inside, at 2x", Rect(15, 30, 110, 20), 2, false, true},
      {"well inside, y down", Rect(15, 30, 110, 20), 1, true, true},
      {"on a quarter point", Rect(15.25, 30.25, 110, 20), 2, false, true},
      {"along the straight edge", Rect(10, 30, 120, 20), 1, false, true},
      {"into a corner's square", Rect(12, 12, 116, 20), 1, false, false},
      {"a pixel shared with the corner's square", Rect(12, 17.5, 116, 20), 1, false, false},
      {"past the edge", Rect(5, 30, 130, 20), 1, false, false},
      // Rectangles alone would composite its text another way.
      {"a square row", Rect(15, 30, 110, 20), 1, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = static_cast<int>(140 * c.scale), h = static_cast<int>(100 * c.scale);
    auto draw = [&](bool narrow) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(surface);
      cairo_scale(cr, c.scale, c.scale);
      if (c.flipped) cairo_translate(cr, 0, 100), cairo_scale(cr, 1, -1);
      bool dropped = false;
      {
        GraphicsContext context(cr, Appearance::system());
        context.fillRect(Rect(0, 0, 140, 100), Color::rgba(0.2, 0.3, 0.9, 0.7));
        context.clipToRoundedRect(panel, 8);
        context.fillRect(Rect(0, 0, 140, 100), Color::rgba(0.9, 0.9, 0.9, 0.8));
        detail::setDrawingCachesEnabled(narrow);
        context.clipToRoundedRect(c.row, c.radius);
        context.narrowClipToLast();
        detail::setDrawingCachesEnabled(true);
        context.fillRect(Rect(0, 0, 140, 100), Color::rgba(0.1, 0.5, 0.1, 0.6));
        context.drawText(AttributedString("Connection 042"), Rect(c.row.x() + 4, c.row.y() + 2, 100, 16), ParagraphStyle());
        // Made alone, the row's clip is noted as the narrowed chain is when the panel's went.
        cairo_t* alone = cairo_create(surface);
        cairo_scale(alone, c.scale, c.scale);
        if (c.flipped) cairo_translate(alone, 0, 100), cairo_scale(alone, 1, -1);
        {
          GraphicsContext only(alone, Appearance::system());
          only.clipToRoundedRect(c.row, c.radius);
          dropped = GraphicsContext::sameClips(context.clipNotes(), only.clipNotes());
        }
        cairo_destroy(alone);
      }
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      const unsigned char* data = cairo_image_surface_get_data(surface);
      std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(surface) * h);
      cairo_surface_destroy(surface);
      return std::pair{bytes, dropped};
    };
    const auto [narrowed, dropped] = draw(true);
    const auto [full, kept] = draw(false);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_FALSE(kept);
    EXPECT_TRUE(narrowed == full);
  }
}

TEST(DrawingCaches, AFillAndAFrameDrawnInPartsChangeNoPixel) {
  // A tall rounded panel's chrome: its background filled through its rounded clip (without it
  // where the clip lets everything through) and its border stroked only near its edges.
  struct Case {
    std::string name;
    Rect panel;
    double scale;
    bool flipped;
    double lineWidth = 1;
    double radius = 6;
    std::optional<double> innerRadius;  // a second rounded clip inside the panel's
    bool squareClip = false;            // a clip of a rectangle too: drawn whole
  };
  const std::vector<Case> cases = {
      {"a tall panel", Rect(0, 0, 260, 600), 1, false},
      {"at 2x", Rect(0, 0, 260, 600), 2, false},
      {"y down", Rect(0, 0, 260, 600), 1, true},
      {"a wider stroke", Rect(0, 0, 260, 600), 2, false, 2},
      {"on a quarter point", Rect(10.25, 20.25, 260, 600), 2, false},
      {"off the pixels at 1x", Rect(10.5, 20.5, 260.5, 600), 1, true, 1.5},
      {"a larger radius", Rect(0, 0, 300, 600), 1, false, 1, 12},
      {"inside another rounded clip", Rect(0, 0, 260, 600), 1, false, 1, 6, 12},
      {"with a square clip", Rect(0, 0, 260, 600), 1, false, 1, 6, std::nullopt, true},
      {"too small to split", Rect(0, 0, 200, 150), 1, false},
  };
  const size_t restoresBefore = detail::ViewSnapshot::restores();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = static_cast<int>(std::ceil((c.panel.maxX() + 10) * c.scale));
    const int h = static_cast<int>(std::ceil((c.panel.maxY() + 10) * c.scale));
    // In parts or whole; with the fill's bands kept in `kept` or not.
    auto draw = [&](bool inParts, detail::KeptFill* kept, const Color& fill, const Color& under) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(surface);
      cairo_scale(cr, c.scale, c.scale);
      if (c.flipped) cairo_translate(cr, 0, h / c.scale), cairo_scale(cr, 1, -1);
      {
        GraphicsContext context(cr, Appearance::system());
        context.fillRect(Rect(0, 0, w, h), under);
        detail::setDrawingCachesEnabled(inParts);
        if (c.innerRadius) context.clipToRoundedRect(c.panel.insetBy(-4, -4), *c.innerRadius);
        context.clipToRoundedRect(c.panel, c.radius);
        if (c.squareClip) context.clipToRect(c.panel.insetBy(0.5, 0.5));
        context.fillRect(c.panel, fill, kept);
        BezierPath border = BezierPath::roundedRect(c.panel, c.radius, c.radius);
        border.setLineWidth(c.lineWidth);
        context.setStrokeColor(Color::rgba(1, 1, 1, 0.3));
        const double half = c.lineWidth / 2 + 1;
        const Rect inner(c.panel.minX() + half, c.panel.minY() + c.radius + half, c.panel.width() - 2 * half,
                         c.panel.height() - 2 * (c.radius + half));
        context.drawBetween(c.panel.insetBy(-half, -half), inner, [&](int) { border.stroke(context); });
        detail::setDrawingCachesEnabled(true);
      }
      cairo_destroy(cr);
      return takeBytes(surface);
    };
    const Color fill = Color::rgba(0.9, 0.8, 0.7, 0.8), under = Color::rgba(0.2, 0.3, 0.9, 0.5);
    const auto whole = draw(false, nullptr, fill, under);
    EXPECT_TRUE(draw(true, nullptr, fill, under) == whole);
    // Kept, then put back; another colour, or other pixels under, drawn afresh.
    detail::KeptFill kept;
    EXPECT_TRUE(draw(true, &kept, fill, under) == whole);
    EXPECT_TRUE(draw(true, &kept, fill, under) == whole);
    const Color otherFill = Color::rgba(0.1, 0.8, 0.2, 0.6), otherUnder = Color::rgba(0.9, 0.1, 0.1, 0.7);
    EXPECT_TRUE(draw(true, &kept, otherFill, under) == draw(false, nullptr, otherFill, under));
    EXPECT_TRUE(draw(true, &kept, otherFill, otherUnder) == draw(false, nullptr, otherFill, otherUnder));
  }
  EXPECT_GT(detail::ViewSnapshot::restores(), restoresBefore);
}

TEST(DrawingCaches, ABackgroundPaintedAsTheTreeDrawsChangesNoPixel) {
  // A host's background left for the first drawing: painted around a tall rounded panel's first
  // fill, or before whatever else draws first, inside the host's clip only.
  struct Case {
    std::string name;
    Color background;
    std::function<void(View&)> build;
    std::optional<Rect> hostClip;  // in the window's points; none: the whole surface
  };
  auto panel = [](View& root) {
    auto fill = std::make_shared<Fill>(Rect(0, 0, 260, 600), Color::rgba(0.9, 0.9, 0.92, 0.85));
    fill->layer().masksToBounds = true;
    fill->layer().cornerRadius = 6;
    auto title = std::make_shared<TextField>(Rect(20, 40, 200, 20));
    title->setStringValue("Connection 042");
    fill->addSubview(title);
    root.addSubview(fill);
  };
  const std::vector<Case> cases = {
      {"a panel over a clear background", Color::clearColor(), panel},
      {"a panel over an opaque background", Color::rgba(0.2, 0.3, 0.9, 1), panel},
      {"a panel in a host's clip", Color::clearColor(), panel, Rect(30, 50, 200, 400)},
      {"a panel reaching past the window", Color::clearColor(),
       [&](View& root) {
         panel(root);
         root.subviews().front()->setFrame(Rect(-40, -30, 400, 700));
       }},
      {"a panel seen through", Color::clearColor(),
       [&](View& root) {
         panel(root);
         root.subviews().front()->setAlphaValue(0.5);
       }},
      {"text first", Color::clearColor(),
       [](View& root) {
         auto title = std::make_shared<TextField>(Rect(20, 40, 200, 20));
         title->setStringValue("Connection 042");
         root.addSubview(title);
       }},
      {"nothing drawn", Color::rgba(0.2, 0.3, 0.9, 0.5), [](View&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = std::make_shared<View>(Rect(0, 0, 280, 620));
    c.build(*root);
    const int w = 280, h = 620;
    auto draw = [&](bool cached) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* cr = cairo_create(surface);
      // What was there before: the host paints only inside its clip.
      cairo_set_source_rgba(cr, 0.6, 0.1, 0.4, 0.8);
      cairo_paint(cr);
      if (c.hostClip) {
        cairo_rectangle(cr, c.hostClip->x(), c.hostClip->y(), c.hostClip->width(), c.hostClip->height());
        cairo_clip(cr);
      }
      detail::setDrawingCachesEnabled(cached);
      HeadlessHost::drawView(*root, cr, c.background.resolved(Appearance::system()));
      detail::setDrawingCachesEnabled(true);
      cairo_destroy(cr);
      return takeBytes(surface);
    };
    const auto fresh = draw(false);
    EXPECT_TRUE(draw(true) == fresh);
    EXPECT_TRUE(draw(true) == fresh);
    // And through the host's own bitmap, its pixels undefined until painted.
    EXPECT_TRUE(pixels(*root, 1) == freshPixels(*root, 1));
  }
}

TEST(DrawingCaches, KeptLayoutsStayWithinTheirLimits) {
  detail::clearTextLayoutCache();
  const Font font = Font::systemFont(13);
  for (int i = 0; i < 3 * static_cast<int>(detail::textLayoutCacheEntries); ++i)
    TextLayout::measure("Connection " + std::to_string(i), font);
  EXPECT_EQ(detail::textLayoutCacheUse().layouts, detail::textLayoutCacheEntries);

  // Long texts: the byte budget holds, and a text past the longest kept is never kept.
  detail::clearTextLayoutCache();
  const size_t longish = detail::textLayoutLongestKeptText / 2;
  for (int i = 0; i < 40; ++i) TextLayout::measure(std::to_string(i) + std::string(longish, 'a'), font);
  EXPECT_LE(detail::textLayoutCacheUse().textBytes, detail::textLayoutCacheTextBytes);
  EXPECT_GT(detail::textLayoutCacheUse().layouts, 0u);
  detail::clearTextLayoutCache();
  TextLayout::measure(std::string(detail::textLayoutLongestKeptText + 1, 'x'), font);
  EXPECT_EQ(detail::textLayoutCacheUse().layouts, 0u);

  // The least recently used goes first: a text used again survives a flood of new ones.
  detail::clearTextLayoutCache();
  const Size first = TextLayout::measure("Kept", font);
  for (size_t i = 0; i < 2 * detail::textLayoutCacheEntries; ++i) {
    TextLayout::measure("Other " + std::to_string(i), font);
    if (i % 64 == 0) TextLayout::measure("Kept", font);
  }
  const size_t made = detail::textLayoutCacheUse().made;
  EXPECT_EQ(TextLayout::measure("Kept", font).width, first.width);
  EXPECT_EQ(detail::textLayoutCacheUse().made, made);  // found
  TextLayout::measure("Other 0", font);
  EXPECT_EQ(detail::textLayoutCacheUse().made, made + 1);  // gone, laid out again
}

TEST(DrawingCaches, AKeptViewDrawnAgainAfterAChangeMatchesAFreshDraw) {
  // A row that keeps its pixels, inside a rounded clip, over a background: each change below
  // reaches the row's pixels from a different side, most of them without the row asking.
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    auto root = std::make_shared<View>(Rect(0, 0, 200, 100));
    auto background = std::make_shared<Fill>(Rect(0, 0, 200, 100), Color::rgba(0.9, 0.9, 0.95, 0.8));
    auto clipper = std::make_shared<View>(Rect(10, 10, 180, 80));
    clipper->layer().masksToBounds = true;
    clipper->layer().cornerRadius = 6;
    auto row = std::make_shared<View>(Rect(0, 50, 180, 24));
    row->layer().mask = LayerMask{Rect(5, 0, 170, 24), 4, Autoresizing::widthSizable};
    row->layer().shouldRasterize = true;
    // Out to the row's mask at the left, where the ancestor's corner reaches.
    auto swatch = std::make_shared<Fill>(Rect(4, 0, 20, 24), Color::labelColor().withAlphaComponent(0.6));
    auto title = std::make_shared<TextField>(Rect(26, 2, 150, 20));
    title->setStringValue("Office");
    // Under the row's first and last lines of pixels alone, clear at first (the row drawn over one
    // colour): it finds them changed only after putting back the lines before.
    auto topLine = std::make_shared<Fill>(Rect(0, 60, 200, 1), Color::rgba(0, 0, 0, 0));
    auto bottomLine = std::make_shared<Fill>(Rect(0, 83, 200, 1), Color::rgba(0, 0, 0, 0));
    root->addSubview(background);
    root->addSubview(topLine);
    root->addSubview(bottomLine);
    root->addSubview(clipper);
    clipper->addSubview(row);
    row->addSubview(swatch);
    row->addSubview(title);

    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"unchanged", [] {}},
        {"a subview's text", [&] { title->setStringValue("Depot"); }},
        {"a subview's own drawing", [&] { swatch->color = Color::systemOrangeColor(), swatch->setNeedsDisplay(); }},
        {"the pixels under it", [&] { background->color = Color::rgba(0.2, 0.5, 0.2, 0.5), background->setNeedsDisplay(); }},
        {"the pixels under its first line", [&] { topLine->color = Color::rgba(0.8, 0.1, 0.1, 0.7), topLine->setNeedsDisplay(); }},
        {"the pixels under its last line", [&] { bottomLine->color = Color::rgba(0.8, 0.1, 0.1, 0.7), bottomLine->setNeedsDisplay(); }},
        {"and its first line again, over more than one colour",
         [&] { topLine->color = Color::rgba(0.1, 0.1, 0.8, 0.7), topLine->setNeedsDisplay(); }},
        {"an ancestor's clip", [&] { clipper->layer().cornerRadius = 30, clipper->setNeedsDisplay(); }},
        {"an ancestor moved by half a point", [&] { clipper->setFrameOrigin({10.5, 10}); }},
        {"and by a quarter more, over the same pixels", [&] { clipper->setFrameOrigin({10.75, 10}); }},
        {"an ancestor scrolled", [&] { clipper->setBoundsOrigin({0, -20}); }},
        {"appearance", [&] { root->setAppearance(Appearance::darkAqua()); }},
        {"a subview hidden", [&] { swatch->setHidden(true); }},
        {"its own size", [&] { row->setFrameSize({120, 24}); }},
        {"an ancestor see-through", [&] { clipper->setAlphaValue(0.5); }},
    };
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      change();
      const size_t restoresBefore = detail::ViewSnapshot::restores();
      const auto drawn = pixels(*root, scale);
      EXPECT_TRUE(drawn == freshPixels(*root, scale));
      EXPECT_TRUE(pixels(*root, scale) == drawn);
      // Drawn again over the same pixels, it put its own back (not in a see-through layer).
      if (clipper->alphaValue() == 1) EXPECT_GT(detail::ViewSnapshot::restores(), restoresBefore);
    }
  }
}

TEST(DrawingCaches, KeptPixelsStayWithinTheirBudget) {
  auto root = std::make_shared<View>(Rect(0, 0, 400, 40));
  std::vector<std::shared_ptr<View>> rows;
  for (int i = 0; i < 80; ++i) {
    auto row = std::make_shared<Fill>(Rect(0, 0, 400, 40), Color::rgba(0, 0, 1, 0.01 * i));
    row->layer().masksToBounds = true;
    row->layer().shouldRasterize = true;
    root->addSubview(row);
    rows.push_back(row);
  }
  pixels(*root, 2);  // 80 rows of 800 x 80 pixels, kept twice: 40 MB unbounded
  EXPECT_GT(detail::ViewSnapshot::keptBytes(), 0u);
  EXPECT_LE(detail::ViewSnapshot::keptBytes(), detail::ViewSnapshot::budgetBytes);
  for (auto& row : rows) row->removeFromSuperview();
  rows.clear();
  EXPECT_EQ(detail::ViewSnapshot::keptBytes(), 0u);
}
