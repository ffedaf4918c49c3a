#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Rect;
using State = MenuRowConnection::State;
using GraphView = TamberlynConnectionMenuMenuItemGraphView;

namespace {

std::vector<double> ramp(std::size_t n, double step = 1) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = double(i) * step;
  return v;
}

TEST(Resampler, PlacesSamplesAtEvenPositionsAndInterpolatesBetween) {
  struct Case {
    std::vector<double> samples;
    std::size_t count;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {{}, 30, {}},
      {{1, 2, 3}, 0, {}},
      {{5}, 4, {5, 5, 5, 5}},
      {{0, 10}, 4, {0, 5, 10, 10}},           // positions 0 and 2; the last value beyond
      {{0, 10}, 2, {0, 10}},
      {{0, 6}, 6, {0, 2, 4, 6, 6, 6}},        // positions 0 and 3
      {{0, 30}, 3, {0, 20, 30}},              // positions 0 and 1.5
      {{0, 10, 20}, 3, {0, 10, 20}},
      {{4, 8, 2, 6}, 2, {4, 2}},              // positions 0, 0.5, 1, 1.5
      {ramp(60), 30, ramp(30, 2)},            // every second sample
      {ramp(60), 60, ramp(60)},
      {{0, 12, 0}, 5, {0, 7.2, 9.6, 2.4, 0}}, // positions 0, 5/3, 10/3
  };
  for (const Case& c : cases) {
    auto got = resampleLinear(c.samples, c.count);
    ASSERT_EQ(got.size(), c.expected.size()) << c.samples.size() << " -> " << c.count;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.expected[i], 1e-9) << c.samples.size() << " -> " << c.count << " at " << i;
  }
}

TEST(Resampler, BarsAreTwoPointsWideEveryThree) {
  struct Case {
    double width;
    std::size_t bars;
  };
  for (Case c : {Case{89, 30}, Case{178, 60}, Case{0, 0}, Case{0.9, 0}, Case{1, 1}, Case{3.9, 1}, Case{4, 2}})
    EXPECT_EQ(GraphView::barCount(c.width), c.bars) << c.width;
}

class GraphTest : public StatusMenuTest {
 protected:
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();

  // The graph of an active row, 18 points high.
  std::shared_ptr<GraphView> graph(double width, GraphView::GraphStyle style) {
    connection->state = State::connected;
    row = TamberlynConnectionMenuItem::create(connection, true, nullptr);
    row->graphView->setFrameSize({width, 18});
    row->graphView->graphStyle = style;
    return row->graphView;
  }
  std::shared_ptr<platform::Image> render(const std::shared_ptr<GraphView>& g, double scale = 1) {
    return platform::HeadlessHost::renderView(*g, scale, platform::Color::clearColor());
  }
  // Painted rows of pixel column x, top row 0.
  static std::vector<int> paintedRows(const platform::Image& image, int x) {
    std::vector<int> rows;
    for (int y = 0; y < int(image.size().height); ++y)
      if (image.pixel(x, y).alpha > 0.01) rows.push_back(y);
    return rows;
  }
  static bool blank(const platform::Image& image) {
    for (int y = 0; y < int(image.size().height); ++y)
      for (int x = 0; x < int(image.size().width); ++x)
        if (image.pixel(x, y).alpha > 0.01) return false;
    return true;
  }

  std::shared_ptr<TamberlynConnectionMenuItem> row;
};

// A burst that rises and falls, in and out at different sizes.
void burst(FakeConnection& c) {
  for (std::size_t i = 0; i < 60; ++i) {
    double t = double(i) / 59.0;
    c.in[i] = std::uint64_t(40000 * std::exp(-std::pow((t - 0.35) * 5, 2)));
    c.out[i] = std::uint64_t(12000 * std::exp(-std::pow((t - 0.7) * 6, 2)) + 800);
  }
}

TEST_F(GraphTest, BarsAndAreasAsDrawn) {
  burst(*connection);
  for (auto [style, name] : {std::pair{GraphView::GraphStyle::bar, "graph-bars"},
                             std::pair{GraphView::GraphStyle::line, "graph-areas"}}) {
    auto g = graph(240, style);
    platform::testing::expectMatchesGolden(*render(g, 2), name, 2);
  }
}

TEST_F(GraphTest, NothingIsDrawnUnlessConnectedOrWithStyleNone) {
  burst(*connection);
  for (State state : {State::connecting, State::disconnecting, State::authenticating, State::disconnected}) {
    auto g = graph(89, GraphView::GraphStyle::bar);
    connection->state = state;
    EXPECT_TRUE(blank(*render(g))) << int(state);
  }
  EXPECT_TRUE(blank(*render(graph(89, GraphView::GraphStyle::none))));
}

TEST_F(GraphTest, QuietTrafficDrawsOnlyTheCentreLine) {
  // All zeros, and the area style with fewer than two samples, leave just the line at y 8.5
  // (pixel row 9 from the top).
  struct Case {
    GraphView::GraphStyle style;
    std::size_t samples;
  };
  for (Case c : {Case{GraphView::GraphStyle::bar, 60}, Case{GraphView::GraphStyle::line, 60},
                 Case{GraphView::GraphStyle::line, 1}, Case{GraphView::GraphStyle::line, 0},
                 Case{GraphView::GraphStyle::bar, 0}}) {
    connection->in.assign(c.samples, c.samples == 1 ? 5000 : 0);
    connection->out.assign(c.samples, c.samples == 1 ? 5000 : 0);
    auto image = render(graph(89, c.style));
    for (int x : {0, 1, 44, 88}) EXPECT_EQ(paintedRows(*image, x), std::vector<int>{9}) << int(c.style) << " " << c.samples << " x " << x;
  }
}

TEST_F(GraphTest, TheScaleNeverFallsBelow1024BytesPerSecond) {
  // (18 / 2 - 2) / 1024 points per byte per second: 1024 reaches 2 points below the top, 512
  // half as far; outgoing bars start a point lower and reach a point above the bottom; the
  // larger history sets the scale for both directions.
  struct Case {
    std::uint64_t in, out;
    int topRow;     // first painted row of bar 0 (column 1)
    int bottomRow;  // last painted row
  };
  for (Case c : {Case{1024, 0, 2, 9}, Case{512, 0, 5, 9}, Case{100, 0, 8, 9}, Case{4096, 2048, 2, 13},
                 Case{0, 1024, 9, 16}}) {
    connection->in.assign(60, c.in);
    connection->out.assign(60, c.out);
    auto rows = paintedRows(*render(graph(89, GraphView::GraphStyle::bar)), 1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), c.topRow) << c.in << "/" << c.out;
    EXPECT_EQ(rows.back(), c.bottomRow) << c.in << "/" << c.out;
  }
}

}  // namespace
