// The details window's graph (its history, scale and points) and its dark controls (the on
// look, titles, which parts each bezel style draws), with golden images of the drawing itself.
#include <gtest/gtest.h>

#include <cmath>

#include "Tamberlyn/Windows/DetailsControls.hpp"
#include "Tamberlyn/Windows/DetailsWindowGraphView.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/TextField.hpp"
#include "tests/support/GoldenImage.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace tamberlyn;
using platform::HeadlessHost;
using platform::Rect;
using platform::testing::expectMatchesGolden;
using Samples = std::vector<std::uint64_t>;

namespace {

using DetailsGraphTest = WindowHostTest;
using DetailsControlsTest = WindowHostTest;

// Counts up from first: ramp(3, 1000) is 1000, 1001, 1002. Starting at 1 by default keeps real
// samples distinct from the zeros used as padding.
Samples ramp(std::size_t n, std::uint64_t first = 1) {
  Samples s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(first + i);
  return s;
}

// Builds a graph with its two legend labels as a loaded window would. The rate fields are weak
// references, so the labels live on as subviews. They must be assigned before awakeFromNib, which
// fills in and places the legends.
std::shared_ptr<DetailsWindowGraphView> setUpGraph(Rect frame = {0, 0, 360, 200}) {
  auto graph = std::make_shared<DetailsWindowGraphView>(frame);
  auto in = platform::TextField::labelWithString("");
  auto out = platform::TextField::labelWithString("");
  in->setFrame({13, 0, 100, 14});
  out->setFrame({140, 0, 100, 14});
  graph->addSubview(in);
  graph->addSubview(out);
  graph->inRateTextField = in;
  graph->outRateTextField = out;
  graph->awakeFromNib();
  return graph;
}

// The sizes lie on both sides of 60. Ten samples become 50 zeros followed by the ten, while 100
// samples stay 100, and a later reading leaves either length as it is.
TEST_F(DetailsGraphTest, HistoriesArePaddedToSixtyAtTheFrontAndNeverShortened) {
  for (std::size_t n : {0, 1, 10, 59, 60, 61, 100}) {
    auto graph = setUpGraph();
    graph->setTrafficRates(ramp(n), ramp(n, 1000));
    const std::size_t expected = std::max<std::size_t>(n, 60);
    ASSERT_EQ(graph->trafficRatesInList.size(), expected) << n;
    ASSERT_EQ(graph->trafficRatesOutList.size(), expected) << n;
    // Length of the padding, zero once n reaches 60; the lists are cut at this point to check the
    // zeros and the samples apart.
    const std::size_t zeros = expected - n;
    EXPECT_EQ(Samples(graph->trafficRatesInList.begin(), graph->trafficRatesInList.begin() + zeros), Samples(zeros, 0)) << n;
    EXPECT_EQ(Samples(graph->trafficRatesInList.begin() + zeros, graph->trafficRatesInList.end()), ramp(n)) << n;
    EXPECT_EQ(Samples(graph->trafficRatesOutList.begin() + zeros, graph->trafficRatesOutList.end()), ramp(n, 1000)) << n;
    // A reading pushes the oldest out and keeps the length.
    graph->addTrafficRates(7, 8);
    EXPECT_EQ(graph->trafficRatesInList.size(), expected) << n;
    EXPECT_EQ(graph->trafficRatesInList.back(), 7u) << n;
    EXPECT_EQ(graph->trafficRatesOutList.back(), 8u) << n;
  }
}

TEST_F(DetailsGraphTest, ScaleHasAFloorOf1024AndPointsSpanTheWidth) {
  // The drawing area leaves 30 below the baseline and 2 above the peak, so a view 200 high has 168
  // for the curve.
  const double height = 200, graphHeight = height - 32;
  struct Case {
    Samples in, out;
    double highest;  // y of the highest point
  };
  // A peak under 1024 is measured against 1024: 512 reaches half of 168, so y is 30 + 84 = 114.
  // From 1024 up the largest sample of either list touches the top at 198, as with 10240 or 2048.
  // All zeros stay on the baseline at 30.
  const Case cases[] = {
      {Samples(60, 0), Samples(60, 0), 30},
      {{0, 512}, {100}, 30 + graphHeight / 2},
      {{10240, 5120}, {0, 0}, height - 2},
      {{0, 0}, {10240, 20}, height - 2},
      {{2048}, {}, height - 2},
  };
  for (const auto& c : cases) {
    const double s = DetailsWindowGraphView::scale(height, c.in, c.out);
    // Starts at the baseline, which also covers the empty list in the last row, as it yields no
    // points.
    double highest = 30;
    for (const auto* list : {&c.in, &c.out})
      for (const auto& p : DetailsWindowGraphView::samplePoints(*list, 360, s)) highest = std::max(highest, p.y);
    EXPECT_DOUBLE_EQ(highest, c.highest) << c.in.size();
  }
  // Ten samples handed in: the newest sits on the right edge.
  auto graph = setUpGraph();
  // The ten are padded to 60, so the points are 360 / 59 apart and the zeros in front fill the
  // left side.
  graph->setTrafficRates(ramp(10), ramp(10));
  auto points = DetailsWindowGraphView::samplePoints(graph->trafficRatesInList, 360, 1);
  EXPECT_DOUBLE_EQ(points.back().x, 360);
  EXPECT_DOUBLE_EQ(points.front().x, 0);

  // Fewer than two samples give finite points (the spacing would divide by zero).
  for (std::size_t n : {0, 1, 2}) {
    auto p = DetailsWindowGraphView::samplePoints(ramp(n), 360, 0.5);
    ASSERT_EQ(p.size(), n);
    for (const auto& q : p) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y)) << n;
    if (n == 1) EXPECT_EQ(p[0].x, 0);
  }
  // And the view draws them.
  for (std::size_t n : {0, 1}) {
    auto g = std::make_shared<DetailsWindowGraphView>(Rect(0, 0, 120, 80));
    g->setTrafficRates(ramp(n), ramp(n));
    // setTrafficRates has just padded both lists to 60, so they are cut down by hand to reach the
    // drawing code with none or one sample. This graph has no legend labels, so drawing must cope
    // without them too.
    g->trafficRatesInList.resize(n);
    g->trafficRatesOutList.resize(n);
    EXPECT_TRUE(HeadlessHost::renderView(*g));
  }
}

// Both legends are laid out from measured text. If "In" measures 50, its label starts at 13 and is
// 85 wide; "Out" then starts 20 further on, at 118, with its colour square at 100.
TEST_F(DetailsGraphTest, LegendsSayZeroAndSitBesideTheirSquares) {
  auto graph = setUpGraph();
  auto in = graph->inRateTextField.lock();
  auto out = graph->outRateTextField.lock();
  const std::string zero = corvantis::NetworkInterface::formattedBytesPerSecond(0);
  EXPECT_EQ(in->stringValue(), "In: " + zero);
  EXPECT_EQ(out->stringValue(), "Out: " + zero);
  const double inW = in->fittingSize().width, outW = out->fittingSize().width;
  EXPECT_EQ(in->frame(), Rect(13, 0, inW + 35, 14));
  EXPECT_EQ(out->frame(), Rect(13 + inW + 35 + 20, 0, outW + 35, 14));
  EXPECT_EQ(graph->colorCodeInX, 1.0);
  EXPECT_EQ(graph->colorCodeOutX, out->frame().x() - 18);
  EXPECT_EQ(graph->trafficRatesInList, Samples(60, 0));
}

TEST_F(DetailsGraphTest, GraphAsDrawn) {
  Samples in, out;
  // Two smooth humps: in peaks near 40000 about a third of the way across, out near 12800 at 0.7
  // on a floor of 800. Fixed formulas give the same picture on each run.
  for (std::size_t i = 0; i < 60; ++i) {
    const double t = double(i) / 59.0;
    in.push_back(std::uint64_t(40000 * std::exp(-std::pow((t - 0.35) * 5, 2))));
    out.push_back(std::uint64_t(12000 * std::exp(-std::pow((t - 0.7) * 6, 2)) + 800));
  }
  for (auto [appearance, name] : {std::pair{platform::Appearance::aqua(), "details-graph-light"},
                                  std::pair{platform::Appearance::darkAqua(), "details-graph-dark"}}) {
    auto graph = setUpGraph({0, 0, 240, 120});
    graph->setTrafficRates(in, out);
    graph->setAppearance(appearance);
    // Rendered at scale 2 and compared at the same scale, so the two arguments have to change
    // together.
    expectMatchesGolden(*HeadlessHost::renderView(*graph, 2), name, 2);
  }
}

// --- controls --------------------------------------------------------------------------------------

class RecordingButtonCell : public DetailsButtonCell {
 public:
  using DetailsButtonCell::DetailsButtonCell;
  // Names of the parts in the order they were drawn. The overrides add their name and then call
  // the base class, so the real drawing code still runs; only drawImage stops at recording.
  std::vector<std::string> drawn;
  platform::Rect drawTitle(platform::GraphicsContext& c, const platform::AttributedString& t,
                           const platform::Rect& f) override {
    drawn.push_back("title " + t.string());
    return DetailsButtonCell::drawTitle(c, t, f);
  }
  void drawImage(platform::GraphicsContext&, const platform::Image&, const platform::Rect&) override {
    drawn.push_back("image");
  }
  void drawTexturedRoundedBezel(platform::GraphicsContext& c, const platform::Rect& f) override {
    drawn.push_back("textured");
    DetailsButtonCell::drawTexturedRoundedBezel(c, f);
  }
  void drawRoundRectBezel(platform::GraphicsContext& c, const platform::Rect& f) override {
    drawn.push_back("roundRect");
    DetailsButtonCell::drawRoundRectBezel(c, f);
  }
  void drawSmallSquareBezel(platform::GraphicsContext& c, const platform::Rect& f) override {
    drawn.push_back("smallSquare");
    DetailsButtonCell::drawSmallSquareBezel(c, f);
  }
  void drawRoundedBezel(platform::GraphicsContext& c, const platform::Rect& f) override {
    drawn.push_back("rounded");
    DetailsButtonCell::drawRoundedBezel(c, f);
  }
};

// Gives "" for an empty list, which is how the table below writes a style that draws nothing.
std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
  return s;
}

TEST_F(DetailsControlsTest, OnLookByStateForTabMasksElseWhilePressed) {
  struct Case {
    int showsStateBy, highlightsBy;
    bool on, pressed, looksOn;
  };
  // With masks 12/14 or 12/12 the state alone decides, so pressing an off button does not light
  // it. With the other masks pressing decides: 12/2 while on but not pressed looks off, so a
  // showsStateBy of 12 is not enough by itself.
  const Case cases[] = {
      {12, 14, true, false, true},  {12, 14, false, true, false}, {12, 12, true, false, true},
      {12, 12, false, false, false}, {12, 2, true, false, false},  {12, 2, false, true, true},
      {0, 14, true, false, false},   {0, 14, false, true, true},   {1, 3, true, true, true},
  };
  for (const auto& c : cases) {
    auto cell = DetailsButtonCell::decoded({0, 0, 80, 24}, "Log", 11, c.showsStateBy, c.highlightsBy);
    cell->setState(c.on ? platform::ControlState::on : platform::ControlState::off);
    cell->setHighlighted(c.pressed);
    EXPECT_EQ(cell->looksOn(), c.looksOn) << c.showsStateBy << "/" << c.highlightsBy << " on " << c.on << " pressed "
                                          << c.pressed;
  }
}

TEST_F(DetailsControlsTest, ResourceFrameGrowsAndEachStyleDrawsItsBezelTitleAndImage) {
  // The frame grows by 3 to the left, right and bottom: x 20 becomes 17, y 30 becomes 27, width
  // 100 becomes 106. The height gains only 3, so the top edge stays at 54.
  EXPECT_EQ(DetailsButtonCell::decoded({20, 30, 100, 24}, "Graph", 11, 0, 0)->frame(), Rect(17, 27, 106, 27));

  auto icon = platform::Image::bitmap({12, 12}, 1);
  struct Case {
    int style;
    platform::ImagePosition position;
    bool image;
    std::string drawn;
  };
  // The bezel comes first, then the title, then the image. An image is drawn only if one is set
  // and the position allows it, and imageOnly drops the title. Styles 2 and 13 draw no part at
  // all, even with an image supplied.
  const Case cases[] = {
      {1, platform::ImagePosition::noImage, true, "rounded, title Save"},
      {10, platform::ImagePosition::imageLeft, true, "smallSquare, title Save, image"},
      {11, platform::ImagePosition::imageOnly, true, "textured, image"},
      {12, platform::ImagePosition::imageLeft, false, "roundRect, title Save"},
      {2, platform::ImagePosition::imageLeft, true, ""},
      {13, platform::ImagePosition::noImage, false, ""},
  };
  for (const auto& c : cases) {
    // Built directly, since decoded makes the plain class and not this recording one; the style
    // therefore has to be set by hand.
    auto cell = std::make_shared<RecordingButtonCell>(Rect(0, 0, 90, 27));
    cell->setTitle("Save");
    cell->bezelStyleValue = c.style;
    cell->setImagePosition(c.position);
    if (c.image) cell->setImage(icon);
    HeadlessHost::renderView(*cell);
    // Nothing recorded for an unknown style: not even the base button's title was drawn.
    EXPECT_EQ(joined(cell->drawn), c.drawn) << c.style;
  }
}

TEST_F(DetailsControlsTest, TitlesAreWhiteThePopUpsAt16PointsAndFaintWhenDisabled) {
  const platform::AttributedString title("Office");
  for (bool enabled : {true, false}) {
    auto styled = DetailsPopUpButtonCell::styledTitle(title, enabled);
    // Fatal, because the next lines read the first run.
    ASSERT_EQ(styled.runs().size(), 1u);
    EXPECT_EQ(styled.string(), "Office");
    EXPECT_EQ(styled.runs()[0].font->pointSize(), 16);
    EXPECT_EQ(*styled.runs()[0].color, enabled ? platform::Color::whiteColor() : platform::Color::white(1, 0.2));
  }

  struct Case {
    int showsStateBy, highlightsBy;
    bool on, pressed;
    std::string alternate, shown;
  };
  // The alternate title needs a 1 in the mask that applies: in highlightsBy while pressed, or in
  // showsStateBy while on. Masks 12 and 14 lack it, so "Go" stays even when on and pressed, and an
  // empty alternate also falls back to "Go".
  const Case cases[] = {
      {0, 1, false, true, "Stop", "Stop"},     {0, 1, false, false, "Stop", "Go"},
      {1, 3, true, false, "Stop", "Stop"},     {1, 3, false, false, "Stop", "Go"},
      {1, 3, true, false, "", "Go"},           {12, 14, true, true, "Stop", "Go"},
  };
  for (const auto& c : cases) {
    auto cell = DetailsButtonCell::decoded({0, 0, 80, 24}, "Go", 11, c.showsStateBy, c.highlightsBy);
    cell->alternateTitle = c.alternate;
    cell->setState(c.on ? platform::ControlState::on : platform::ControlState::off);
    cell->setHighlighted(c.pressed);
    auto shown = cell->shownTitle(platform::AttributedString(cell->title()));
    EXPECT_EQ(shown.string(), c.shown) << c.showsStateBy << "/" << c.highlightsBy;
    // Checked run by run, so the alternate title has to come out white as well as the normal one.
    for (const auto& run : shown.runs()) EXPECT_EQ(*run.color, platform::Color::whiteColor());
  }
}

// The pop-up's title is drawn in a line as tall as its 16-point text: a line measured in a
// smaller font cuts off the descenders ("g", "y", "p").
TEST_F(DetailsControlsTest, ThePopUpsTitleLineHoldsItsSixteenPointDescenders) {
  // Keeps the rectangle that the real drawTitle returns, which is the line the title was laid out
  // in.
  struct RecordingPopUp : DetailsPopUpButtonCell {
    using DetailsPopUpButtonCell::DetailsPopUpButtonCell;
    Rect line;
    Rect drawTitle(platform::GraphicsContext& context, const platform::AttributedString& title, const Rect& frame) override {
      return line = DetailsPopUpButtonCell::drawTitle(context, title, frame);
    }
  };
  auto menu = platform::Menu::create("Tamberlyn");
  auto item = platform::MenuItem::create("Typography gjpqy");
  menu->addItem(item);
  auto popUp = std::make_shared<RecordingPopUp>(Rect(0, 0, 408, 32));
  popUp->setMenu(menu);
  // Makes the cell show the item handed to it on the next line instead of the menu's selection.
  // That item is passed as a raw pointer, so the local variable has to outlive the rendering.
  popUp->setUsesItemFromMenu(false);
  popUp->setMenuItem(item.get());
  HeadlessHost::renderView(*popUp);
  // The reference height is measured with the 16-point font itself. The line must be at least this
  // tall, yet still fit the 32-point cell.
  const double needed = platform::TextLayout::measure("Typography gjpqy", platform::Font::systemFont(16)).height;
  EXPECT_GE(popUp->line.height(), needed);
  EXPECT_LE(popUp->line.height(), popUp->bounds().height());
}

// Four styles in two appearances make eight images, named for example
// "details-button-small-square-dark". Renaming a style here also changes which image is looked up.
TEST_F(DetailsControlsTest, ButtonStylesAsDrawn) {
  const std::pair<int, const char*> styles[] = {{1, "rounded"}, {10, "small-square"}, {11, "textured-rounded"},
                                                {12, "round-rect"}};
  for (auto [style, styleName] : styles) {
    for (auto [appearance, look] : {std::pair{platform::Appearance::aqua(), "light"},
                                    std::pair{platform::Appearance::darkAqua(), "dark"}}) {
      // Off and on side by side on the window's dark ground.
      auto strip = std::make_shared<platform::View>(Rect(0, 0, 220, 40));
      strip->setAppearance(appearance);
      auto ground = std::make_shared<platform::Box>(Rect(0, 0, 220, 40));
      ground->setBoxType(platform::BoxType::custom);
      ground->setFillColor(platform::Color::white(0.16));
      ground->setBorderWidth(0);
      strip->addSubview(ground);
      double x = 10;
      for (bool on : {false, true}) {
        // Masks 12 and 14 let the state alone give the on look, so nothing has to be pressed.
        // Decoding widens each 94-point frame to 100: the first button spans 7 to 107 and the
        // second 111 to 211, which leaves a gap of 4 and fits the 220-point strip.
        auto cell = DetailsButtonCell::decoded({x, 8, 94, 24}, on ? "On" : "Off", style, 12, 14);
        cell->setState(on ? platform::ControlState::on : platform::ControlState::off);
        strip->addSubview(cell);
        x += 104;
      }
      expectMatchesGolden(*HeadlessHost::renderView(*strip, 2), std::string("details-button-") + styleName + "-" + look, 2);
    }
  }
}

}  // namespace
