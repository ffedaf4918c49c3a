/*
 * Checks drawing by rendering small views and images offscreen and reading back single pixels,
 * which are compared with colours worked out by hand. A canvas view hands its graphics context to
 * a callback, so a test can state its drawing in place. Drawing coordinates run up from the bottom
 * unless a view is flipped, while pixel rows run down from the top, so a low y in a callback often
 * meets a high row in the check beside it. One busier scene is compared whole with stored images
 * at two scales. The test of named images installs a shared resource locator and clears it again
 * at its end.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/ScrollView.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace platform;
using platform::testing::expectMatchesGolden;

namespace {

// A view whose drawing is a callback.
class Canvas : public View {
 public:
  Canvas(Rect frame, std::function<void(GraphicsContext&, const Rect&)> body, bool flipped = false)
      : View(frame), body_(std::move(body)), flipped_(flipped) {}
  bool isFlipped() const override { return flipped_; }
  // The body gets the full bounds, not the rectangle passed to draw, so its layout does not depend
  // on how much of the view is being redrawn.
  void draw(GraphicsContext& context, const Rect&) override { body_(context, bounds()); }

 private:
  std::function<void(GraphicsContext&, const Rect&)> body_;
  bool flipped_;
};

// Renders on a clear background, so a pixel the body leaves alone reads as zero in all four
// channels and tests can check for absence as well as colour.
std::shared_ptr<Image> renderCanvas(Size size, std::function<void(GraphicsContext&, const Rect&)> body,
                                    double scale = 1, bool flipped = false) {
  auto canvas = std::make_shared<Canvas>(Rect({0, 0}, size), std::move(body), flipped);
  return HeadlessHost::renderView(*canvas, scale, Color::clearColor());
}

// The default tolerance is about five steps of an 8-bit channel (0.02 * 255 = 5.1). It absorbs
// rounding in stored pixels: an alpha of 0.5 cannot be held exactly and comes back as 127 or 128
// out of 255.
void expectColor(const RGBA& got, const RGBA& want, double tolerance = 0.02) {
  EXPECT_NEAR(got.red, want.red, tolerance);
  EXPECT_NEAR(got.green, want.green, tolerance);
  EXPECT_NEAR(got.blue, want.blue, tolerance);
  EXPECT_NEAR(got.alpha, want.alpha, tolerance);
}

// A template image: an opaque black square of `size` points at scale 1.
std::shared_ptr<Image> templateSquare(double size) {
  auto image = Image::withSize({size, size}, false, [](GraphicsContext& c, const Rect& r) {
    c.fillRect(r, Color::blackColor());
    return true;
  });
  image->setTemplate(true);
  return image;
}

// The process id keeps test processes running at the same time out of each other's files. Whatever
// an earlier process with the same id left there is removed first. The caller deletes the
// directory when done.
std::filesystem::path freshTempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("tamberlyn-ui-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void writeSolidPNG(const std::filesystem::path& path, int w, int h, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// The traffic-graph drawing the menus use: smooth area curves, bars, a centre line, with the
// rest of the path, gradient, clip and shadow tools exercised around it.
void drawGraphScene(GraphicsContext& c, const Rect& b) {
  Gradient background(Color::rgba(0.9, 0.93, 1.0), Color::rgba(0.75, 0.8, 0.95));
  // The rounded clip set next holds until restoreGState, so it cuts the gradient, area, bars and
  // centre line but not the chevron and arc drawn afterwards.
  c.saveGState();
  BezierPath::roundedRect(b.insetBy(4, 4), 10, 10).addClip(c);
  background.draw(c, b, 90);

  const double samples[] = {0, 3, 8, 5, 12, 9, 4, 7, 14, 10, 6, 2};
  const int n = 12;
  // The scale fits the largest sample, 14, two points short of the top edge. At a height of 60,
  // mid is 30 and scale is (30 - 2) / 14 = 2, so the peak lies at 30 + 2 * 14 = 58.
  double mid = std::round(b.height() * 0.5), scale = (b.height() * 0.5 - 2) / 14.0;
  BezierPath area;
  Point prev{0, mid};
  area.moveTo(prev);
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts the last sample exactly on the right edge. The first one falls on the
    // starting point, so the first pass adds two curves of no length.
    Point q{i * b.width() / (n - 1), std::ceil(mid + scale * samples[i])};
    // Each step is two curves that meet at the midpoint d. The first leaves prev level, its
    // control points at prev.y, and the second arrives level at q, its control points at q.y. Both
    // have the same direction at d, so the line has no kink there or at the samples.
    Point d{(prev.x + q.x) / 2, (prev.y + q.y) / 2};
    area.curveTo(d, {(prev.x + d.x) / 2, prev.y}, {(prev.x + d.x) / 2, prev.y});
    area.curveTo(q, {(d.x + q.x) / 2, q.y}, {(d.x + q.x) / 2, q.y});
    prev = q;
  }
  // Runs back along the centre line, so the fill covers what lies between the curve and mid.
  area.lineTo({b.width(), mid});
  area.lineTo({0, mid});
  c.setFillColor(Color::rgba(0.1, 0.4, 0.9, 0.7));
  c.drawWithShadow({{2, -2}, 3, Color::blackColor().withAlphaComponent(0.4)}, [&] { area.fill(c); });

  BezierPath bars;
  for (int i = 0; i < n; ++i) {
    // Bars start at the middle of the width, three points apart. With a width of 180 the first is
    // centred on x = 91, and its two-point stroke covers 90 to 92, whole pixels with a one-point
    // gap before the next.
    double x = 3 * i + 1 + b.width() / 2;
    bars.moveTo({x, mid - 1});
    // Bars hang below the centre line and take the samples in reverse. At a height of 60 the
    // sample 14 gives floor(29 - 2 * 14 * 0.6) = 12, and the last bar, for sample 0, has no
    // length.
    bars.lineTo({x, std::floor(mid - 1 - scale * samples[n - 1 - i] * 0.6)});
  }
  bars.setLineWidth(2);
  c.setStrokeColor(Color::systemOrangeColor());
  bars.stroke(c);

  BezierPath centre;
  // The half point centres the stroke on a row of pixels: with mid at 30, a line one point wide
  // covers 29 to 30 exactly instead of blurring over two rows.
  centre.moveTo({0, mid - 0.5});
  centre.lineTo({b.width(), mid - 0.5});
  c.setStrokeColor(Color::blackColor().withAlphaComponent(0.3));
  centre.stroke(c);
  c.restoreGState();

  BezierPath chevron;
  chevron.moveTo({b.width() - 20, 12});
  chevron.lineTo({b.width() - 14, 20});
  chevron.lineTo({b.width() - 8, 12});
  chevron.setLineWidth(2.5);
  chevron.setLineCapStyle(LineCapStyle::round);
  chevron.setLineJoinStyle(LineJoinStyle::round);
  c.setStrokeColor(Color::labelColor());
  chevron.stroke(c);

  BezierPath arc;
  arc.appendArc({20, 20}, 10, 0, 270);
  arc.setLineWidth(3);
  // Square caps carry the stroke half its width, 1.5 points, past both ends of the three-quarter
  // turn.
  arc.setLineCapStyle(LineCapStyle::square);
  c.setStrokeColor(Color::rgba(0.2, 0.6, 0.2));
  arc.stroke(c);
}

}  // namespace

TEST(Drawing, UnflippedViewsDrawUpFromTheBottomAndFlippedOnesDown) {
  // The same body serves both views. Its strip from y = 0 to 5 lands in rows 15 to 19 of the
  // unflipped picture and in rows 0 to 4 of the flipped one.
  auto body = [](GraphicsContext& c, const Rect&) { c.fillRect({0, 0, 10, 5}, Color::rgba(1, 0, 0)); };
  auto up = renderCanvas({10, 20}, body, 1, false);
  auto down = renderCanvas({10, 20}, body, 1, true);
  expectColor(up->pixel(5, 18), {1, 0, 0, 1});  // image rows run from the top
  expectColor(up->pixel(5, 2), {0, 0, 0, 0});
  expectColor(down->pixel(5, 2), {1, 0, 0, 1});
  expectColor(down->pixel(5, 18), {0, 0, 0, 0});
}

TEST(Drawing, ScaleTwoDoublesThePixelsNotTheLayout) {
  auto body = [](GraphicsContext& c, const Rect&) { c.fillRect({0, 0, 5, 20}, Color::rgba(0, 0, 1)); };
  auto image = renderCanvas({10, 20}, body, 2);
  cairo_surface_t* s = image->representation(2);
  EXPECT_EQ(cairo_image_surface_get_width(s), 20);
  EXPECT_EQ(cairo_image_surface_get_height(s), 40);
  // Five points at scale 2 fill columns 0 to 9, so columns 9 and 10 lie on either side of a sharp
  // edge. A layout doubled along with the pixels would colour both.
  expectColor(image->pixel(9, 20, 2), {0, 0, 1, 1});
  expectColor(image->pixel(10, 20, 2), {0, 0, 0, 0});
}

TEST(Drawing, SemanticColoursResolveByAppearance) {
  struct Case {
    Color color;
    Appearance appearance;
    RGBA expected;
  };
  Appearance darkContrast = Appearance::darkAqua();
  darkContrast.increaseContrast = true;
  const Case cases[] = {
      {Color::labelColor(), Appearance::aqua(), {0, 0, 0, 0.85}},
      {Color::labelColor(), Appearance::darkAqua(), {1, 1, 1, 0.85}},
      {Color::labelColor(), darkContrast, {1, 1, 1, 1}},
      {Color::tertiaryLabelColor(), Appearance::aqua(), {0, 0, 0, 0.26}},
      {Color::selectedMenuItemTextColor(), Appearance::aqua(), {1, 1, 1, 1}},
      {Color::clearColor(), Appearance::darkAqua(), {0, 0, 0, 0}},
      {Color::whiteColor().withAlphaComponent(0.15), Appearance::darkAqua(), {1, 1, 1, 0.15}},
      {Color::secondaryLabelColor().withAlphaComponent(0.3), Appearance::darkAqua(), {1, 1, 1, 0.3}},
  };
  // Colours are resolved here without being drawn, so there is no 8-bit rounding and the tolerance
  // can be tiny. The cases with withAlphaComponent show that it replaces the alpha rather than
  // multiplying it: a secondary label colour given 0.3 resolves to exactly 0.3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.color.description());
    expectColor(c.color.resolved(c.appearance), c.expected, 1e-9);
  }
  EXPECT_NE(Color::systemOrangeColor().resolved(Appearance::aqua()),
            Color::systemOrangeColor().resolved(Appearance::darkAqua()));
}

TEST(Drawing, TemplateImagesAreTintedAtDrawTime) {
  // One image is shared by both appearances and both tints, so a tint written into its own pixels
  // on the first draw would show up as a wrong colour later.
  auto image = templateSquare(8);
  for (bool dark : {false, true}) {
    auto root = std::make_shared<View>(Rect(0, 0, 8, 8));
    root->setAppearance(dark ? Appearance::darkAqua() : Appearance::aqua());
    auto view = std::make_shared<ImageView>(Rect(0, 0, 8, 8));
    view->setImage(image);
    root->addSubview(view);
    auto out = HeadlessHost::renderView(*root, 1, Color::clearColor());
    SCOPED_TRACE(dark ? "dark" : "light");
    // With no tint set, the template takes the label colour of the appearance the view inherits
    // from root: black in light, white in dark, both at 0.85.
    expectColor(out->pixel(4, 4), dark ? RGBA{1, 1, 1, 0.85} : RGBA{0, 0, 0, 0.85});

    view->setContentTintColor(Color::systemOrangeColor());
    out = HeadlessHost::renderView(*root, 1, Color::clearColor());
    expectColor(out->pixel(4, 4), Color::systemOrangeColor().resolved(root->effectiveAppearance()));
  }
  // A plain image ignores the tint.
  auto plain = Image::withSize({4, 4}, false, [](GraphicsContext& c, const Rect& r) {
    c.fillRect(r, Color::rgba(0, 1, 0));
    return true;
  });
  auto view = std::make_shared<ImageView>(Rect(0, 0, 4, 4));
  view->setImage(plain);
  view->setContentTintColor(Color::whiteColor());
  expectColor(HeadlessHost::renderView(*view, 1, Color::clearColor())->pixel(2, 2), {0, 1, 0, 1});
}

TEST(Drawing, CompositingSourceOverAtAFractionAndDestinationIn) {
  auto half = Image::withSize({4, 4}, false, [](GraphicsContext& c, const Rect& r) {
    c.fillRect(r, Color::rgba(0, 0, 0, 0.5));
    return true;
  });
  auto blue = Image::withSize({4, 4}, false, [](GraphicsContext& c, const Rect& r) {
    c.fillRect(r, Color::rgba(0, 0, 1));
    return true;
  });
  auto over = renderCanvas({4, 4}, [&](GraphicsContext& c, const Rect& b) {
    c.fillRect(b, Color::rgba(1, 0, 0));
    c.drawImage(*blue, b, 0.5, CompositingOperation::sourceOver);
  });
  // Blue at half strength over opaque red: 0.5 of blue plus 0.5 of the red below, and the alpha
  // stays 1.
  expectColor(over->pixel(2, 2), {0.5, 0, 0.5, 1});

  auto in = renderCanvas({4, 4}, [&](GraphicsContext& c, const Rect& b) {
    c.fillRect(b, Color::rgba(1, 0, 0));
    c.drawImage(*half, b, 1.0, CompositingOperation::destinationIn);
  });
  // destinationIn keeps what was already drawn and multiplies its alpha by the source's, here 1 *
  // 0.5. The source's black does not show. Red is still expected as 1 because pixel reports colour
  // without the alpha multiplied in.
  expectColor(in->pixel(2, 2), {1, 0, 0, 0.5});
}

TEST(Drawing, LayerCornersMasksAndAlphaClipTheContent) {
  auto root = std::make_shared<View>(Rect(0, 0, 40, 20));
  auto rounded = std::make_shared<View>(Rect(0, 0, 20, 20));
  rounded->layer().backgroundColor = Color::rgba(1, 0, 0);
  rounded->layer().cornerRadius = 8;
  rounded->layer().masksToBounds = true;
  auto masked = std::make_shared<Canvas>(Rect(20, 0, 20, 20), [](GraphicsContext& c, const Rect& b) {
    c.fillRect(b, Color::rgba(0, 0, 1));
  });
  // The mask is in the view's own coordinates: 5 to 15 there is 25 to 35 in root, since the view
  // starts at x = 20. Column 22 is therefore inside the view but masked away, and column 30 shows
  // through at the view's alpha.
  masked->layer().mask = LayerMask{Rect(5, 0, 10, 20), 0, Autoresizing::notSizable};
  masked->setAlphaValue(0.5);
  root->addSubview(rounded);
  root->addSubview(masked);
  auto out = HeadlessHost::renderView(*root, 1, Color::clearColor());
  expectColor(out->pixel(0, 0), {0, 0, 0, 0});  // the corner is cut
  expectColor(out->pixel(10, 10), {1, 0, 0, 1});
  expectColor(out->pixel(22, 10), {0, 0, 0, 0});  // outside the mask
  expectColor(out->pixel(30, 10), {0, 0, 1, 0.5});
}

// A long document in a scroll view: only the rows that meet what is shown are drawn, those
// that meet it only partly included; a mask narrows what is shown further.
TEST(Drawing, OnlySubviewsThatMeetTheClipAreDrawn) {
  struct Case {
    const char* name;
    std::optional<Rect> mask;  // in the scroll view, which is not flipped
    std::vector<int> drawn;
  };
  const Case cases[] = {
      {"scrolled by 2010", std::nullopt, {100, 101, 102, 103, 104, 105}},
      {"masked to the lower half", Rect(0, 0, 100, 50), {103, 104, 105}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 100, 100));
    // The document is flipped, so row i covers 20 * i to 20 * i + 20 down from its top, and
    // scrolling to 2010 shows 2010 to 2110.
    auto document = std::make_shared<Canvas>(Rect(0, 0, 100, 500 * 20), [](GraphicsContext&, const Rect&) {}, true);
    std::vector<int> drawn;
    for (int i = 0; i < 500; ++i)
      document->addSubview(std::make_shared<Canvas>(Rect(0, i * 20, 100, 20), [&drawn, i](GraphicsContext& g, const Rect& b) {
        // Records the row as it draws, so the list shows both which rows were drawn and in what
        // order.
        drawn.push_back(i);
        g.fillRect(b, Color::rgba(i % 2, 0, 1));
      }));
    scroll->setDocumentView(document);
    scroll->contentView()->scrollToPoint({0, 2010});
    if (c.mask) scroll->layer().mask = LayerMask{*c.mask, 0, Autoresizing::notSizable};
    auto out = HeadlessHost::renderView(*scroll, 1, Color::clearColor());
    // Rows 100 (2000 to 2020) and 105 (2100 to 2120) are only half shown but must be drawn. The
    // mask's lower half leaves 2060 to 2110, and row 102, which ends at exactly 2060, only touches
    // it and must be skipped.
    EXPECT_EQ(drawn, c.drawn);
    // Row 104 lies 70 to 90 points down the picture.
    expectColor(out->pixel(50, 80), {0, 0, 1, 1});
  }
}

TEST(Drawing, GradientsRunAtTheirAngle) {
  Gradient g(Color::rgba(1, 0, 0), Color::rgba(0, 0, 1));
  auto across = renderCanvas({20, 20}, [&](GraphicsContext& c, const Rect& b) { g.draw(c, b, 0); });
  // The centre of pixel 1 is 1.5 / 20 = 0.075 of the way along, so red should be near 0.925. The
  // bound of 0.85 leaves room for rounding.
  EXPECT_GT(across->pixel(1, 10).red, 0.85);
  EXPECT_GT(across->pixel(18, 10).blue, 0.85);
  auto upwards = renderCanvas({20, 20}, [&](GraphicsContext& c, const Rect& b) { g.draw(c, b, 90); });
  EXPECT_GT(upwards->pixel(10, 18).red, 0.85);  // the start colour is at the bottom
  EXPECT_GT(upwards->pixel(10, 1).blue, 0.85);
}

TEST(Drawing, ShadowsFallBesideTheShape) {
  auto out = renderCanvas({40, 40}, [](GraphicsContext& c, const Rect&) {
    // The shape covers columns 10 to 26 and rows 10 to 26 of the picture, and its shadow is moved
    // to 14 to 30 in both. Pixel (28, 29) is thus in the shadow alone, but near its blurred edge,
    // hence the modest bound of 0.3. Pixel (18, 18) lies in both and must be white, with the shape
    // on top.
    c.drawWithShadow({{4, -4}, 2, Color::blackColor()}, [&] { c.fillRect({10, 14, 16, 16}, Color::rgba(1, 1, 1)); });
  });
  expectColor(out->pixel(18, 18), {1, 1, 1, 1});
  // Below-right of the shape (y-up offset -4 is downwards in the image) lies shadow.
  EXPECT_GT(out->pixel(28, 29).alpha, 0.3);
  EXPECT_LT(out->pixel(5, 5).alpha, 0.05);
}

TEST(Drawing, OffscreenImagesDrawAtTheRequestedScale) {
  int calls = 0;
  auto image = Image::withSize({10, 10}, false, [&](GraphicsContext& c, const Rect& r) {
    ++calls;
    c.fillRect({0, 0, r.width(), r.height() / 2}, Color::rgba(0, 1, 0));
    return true;
  });
  expectColor(image->pixel(5, 8, 1), {0, 1, 0, 1});  // bottom half, y-up
  expectColor(image->pixel(5, 1, 1), {0, 0, 0, 0});
  expectColor(image->pixel(10, 18, 2), {0, 1, 0, 1});
  image->pixel(0, 0, 2);
  // Five reads at two scales, yet the handler ran only twice: a later read at a scale already
  // drawn uses the kept pixels.
  EXPECT_EQ(calls, 2);  // once per scale, then cached
}

TEST(Drawing, NamedImagesLoadWithTheirDoubleScaleRepresentation) {
  auto dir = freshTempDir("named");
  // The two files differ in colour, red at 1x and blue at 2x, so a pixel tells which of them was
  // used.
  writeSolidPNG(dir / "status.png", 16, 8, 1, 0, 0);
  writeSolidPNG(dir / "status@2x.png", 32, 16, 0, 0, 1);
  writeSolidPNG(dir / "onlyOneTemplate.png", 10, 10, 0, 0, 0);
  Image::setResourceLocator([dir](const std::string& name, int scale) -> std::optional<std::filesystem::path> {
    auto p = dir / (scale == 2 ? name + "@2x.png" : name + ".png");
    if (!std::filesystem::exists(p)) return std::nullopt;
    return p;
  });
  auto image = Image::named("status");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), (Size{16, 8}));
  EXPECT_EQ(Image::named("status"), image);  // cached by name
  expectColor(image->pixel(1, 1, 1), {1, 0, 0, 1});
  expectColor(image->pixel(1, 1, 2), {0, 0, 1, 1});
  // No scale is named in the drawImage call; the blue result shows that the choice follows the
  // context being drawn into.
  auto out = renderCanvas({16, 8}, [&](GraphicsContext& c, const Rect& b) { c.drawImage(*image, b); }, 2);
  expectColor(out->pixel(4, 4, 2), {0, 0, 1, 1});

  auto single = Image::named("onlyOneTemplate");
  ASSERT_TRUE(single);
  // Nothing calls setTemplate here: the name's ending alone makes the image a template. With no
  // @2x file beside it, a request for scale 2 falls back to the 1x picture.
  EXPECT_TRUE(single->isTemplate());
  EXPECT_EQ(single->representationScale(2), 1);
  EXPECT_FALSE(Image::named("missing"));
  // The temporary stream is destroyed at the end of this statement, which closes the file, so its
  // bytes are on disk before the load below.
  std::ofstream(dir / "broken.png") << "not a png at all";
  EXPECT_FALSE(Image::named("broken"));  // a damaged resource is no image, not a crash
  EXPECT_FALSE(Image::fromPNGFile(dir / "broken.png"));
  // The locator is shared by the whole process, so it is cleared before the directory it looks in
  // is deleted, and later tests do not inherit it.
  Image::setResourceLocator({});
  std::filesystem::remove_all(dir);
}

TEST(Drawing, ImageViewAlignsAndScales) {
  auto image = Image::withSize({10, 6}, false, [](GraphicsContext&, const Rect&) { return true; });
  ImageView v(Rect(0, 0, 40, 20));
  v.setImage(image);
  struct Case {
    ImageAlignment alignment;
    ImageScaling scaling;
    Rect expected;
  };
  // The view is 40 by 20 and the image 10 by 6, so centring gives x = (40 - 10) / 2 = 15 and y =
  // (20 - 6) / 2 = 7. Fitting up or down uses the smaller ratio, 20 / 6, for a width of 200 / 6.
  // Scaling down only leaves an image that already fits at its own size.
  const Case cases[] = {
      {ImageAlignment::center, ImageScaling::none, {15, 7, 10, 6}},
      {ImageAlignment::left, ImageScaling::none, {0, 7, 10, 6}},
      {ImageAlignment::topRight, ImageScaling::none, {30, 14, 10, 6}},
      {ImageAlignment::bottomLeft, ImageScaling::none, {0, 0, 10, 6}},
      {ImageAlignment::center, ImageScaling::proportionallyUpOrDown, {20 - 100.0 / 6, 0, 200.0 / 6, 20}},
      {ImageAlignment::center, ImageScaling::proportionallyDown, {15, 7, 10, 6}},
      {ImageAlignment::center, ImageScaling::axesIndependently, {0, 0, 40, 20}},
  };
  for (const auto& c : cases) {
    v.setImageAlignment(c.alignment);
    v.setImageScaling(c.scaling);
    Rect r = v.imageRectForBounds(v.bounds());
    SCOPED_TRACE(static_cast<int>(c.alignment) * 10 + static_cast<int>(c.scaling));
    EXPECT_NEAR(r.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(r.y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(r.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(r.height(), c.expected.height(), 1e-9);
  }
}

TEST(Drawing, GraphSceneMatchesItsGoldenImage) {
  for (double scale : {1.0, 2.0}) {
    auto root = std::make_shared<View>(Rect(0, 0, 180, 60));
    // The scene uses label and system colours, which change with the appearance, so it is fixed
    // here to keep the stored images valid.
    root->setAppearance(Appearance::aqua());
    root->addSubview(std::make_shared<Canvas>(Rect(0, 0, 180, 60), drawGraphScene));
    auto image = HeadlessHost::renderView(*root, scale);
    expectMatchesGolden(*image, scale == 1 ? "graph-scene" : "graph-scene@2x", scale);
  }
}

TEST(Drawing, SystemImagesAndSymbolsByName) {
  // The loop variable is a std::string, so the comparison with "NSCaution" below compares text and
  // not pointers.
  for (const std::string name : {"NSStopProgressTemplate", "NSAddTemplate", "NSCaution"}) {
    auto image = Image::systemImageNamed(name);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->isTemplate(), name != "NSCaution") << name;
    // A solid pixel at the centre shows that something was really drawn, not just that an image
    // object came back.
    EXPECT_GT(image->pixel(static_cast<int>(image->size().width / 2), static_cast<int>(image->size().height / 2)).alpha, 0.5)
        << name;
  }
  EXPECT_FALSE(Image::systemImageNamed("NSNoSuchImage"));

  for (const std::string name : {"gear", "info.circle", "macwindow", "xmark.rectangle"}) {
    auto symbol = Image::systemSymbolNamed(name, "Settings");
    ASSERT_TRUE(symbol) << name;
    EXPECT_TRUE(symbol->isTemplate());
    EXPECT_EQ(symbol->accessibilityDescription(), "Settings");
  }
  EXPECT_FALSE(Image::systemSymbolNamed("no.such.symbol"));

  // A drawn image given a new size redraws at that size.
  auto stop = Image::systemImageNamed("NSStopProgressTemplate");
  // Draws the image at its first size so that pixels are already kept. The new size must then
  // discard them, or the widths below would still be the old ones.
  ASSERT_NE(stop->representation(1), nullptr);
  stop->setSize({12, 12});
  EXPECT_EQ(cairo_image_surface_get_width(stop->representation(1)), 12);
  EXPECT_EQ(cairo_image_surface_get_width(stop->representation(2)), 24);
}
