/*
 * Draws a small traffic graph with incoming traffic above a centre line and outgoing traffic below
 * it, both to the same scale. The view keeps no samples: draw() reads them from the row's
 * connection each time and hands them to the bar or the area drawing. Bars first have the samples
 * resampled to as many values as fit the width, while the area runs through the samples
 * themselves. The style and the colours are fields that the row sets before it asks for a redraw.
 */
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuMenuItemGraphView.hpp"

#include <algorithm>
#include <cmath>

#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace tamberlyn {

using platform::BezierPath;
using platform::Color;
using platform::Point;
using platform::Rect;

// Spreads the samples evenly over count places and interpolates between neighbours. Samples {10,
// 20} with count 4 lie at positions 0 and 2 and give {10, 15, 20, 20}. With more samples than
// places some are skipped, so a short peak may not show. No samples or a count of 0 give an empty
// result.
std::vector<double> resampleLinear(const std::vector<double>& samples, std::size_t count) {
  std::vector<double> out;
  const std::size_t m = samples.size();
  if (m == 0 || count == 0) return out;
  out.reserve(count);
  const double step = double(count) / double(m);
  auto position = [step](std::size_t k) { return double(k) * step; };
  // It only moves forward, as n grows, so the samples are passed through once.
  std::size_t k = 0;  // the last position at or below n
  for (std::size_t n = 0; n < count; ++n) {
    const double x = double(n);
    if (x <= position(0)) {
      out.push_back(samples.front());
      continue;
    }
    if (x > position(m - 1)) {
      out.push_back(samples.back());
      continue;
    }
    while (k + 1 < m && position(k + 1) <= x) ++k;
    // A place exactly on the last sample has no next one to interpolate with.
    if (k + 1 >= m) {
      out.push_back(samples.back());
      continue;
    }
    const double p0 = position(k), p1 = position(k + 1);
    const double t = (x - p0) / (p1 - p0);
    out.push_back(samples[k] + t * (samples[k + 1] - samples[k]));
  }
  return out;
}

// Bars stand 3 apart, and a place that has begun counts: a width of 9 gives 11 / 3 = 3 bars, at x
// 1, 4 and 7. Widths below 1, negative ones too, give 0 and never reach the cast to an unsigned
// type.
std::size_t TamberlynConnectionMenuMenuItemGraphView::barCount(double width) {
  return width + 2 >= 3 ? static_cast<std::size_t>((width + 2) / 3) : 0;
}

std::optional<TamberlynConnectionMenuMenuItemGraphView::GraphStyle>
TamberlynConnectionMenuMenuItemGraphView::graphStyleFromRawValue(std::string_view raw) {
  if (raw == "none") return GraphStyle::none;
  if (raw == "bar") return GraphStyle::bar;
  if (raw == "line") return GraphStyle::line;
  return std::nullopt;
}

// An unknown or empty setting falls back to bars, so the graph does not vanish because of a value
// that is not recognised.
TamberlynConnectionMenuMenuItemGraphView::GraphStyle
TamberlynConnectionMenuMenuItemGraphView::graphStyleForSetting(std::string_view value) {
  return graphStyleFromRawValue(value).value_or(GraphStyle::bar);
}

// The style and colours set here are starting values; the row's update() and updateColors()
// replace them.
TamberlynConnectionMenuMenuItemGraphView::TamberlynConnectionMenuMenuItemGraphView(
    std::weak_ptr<TamberlynConnectionMenuItem> menuItem, const Rect& frame)
    : View(frame),
      menuitem(std::move(menuItem)),
      graphStyle(graphStyleForSetting(MenuDisplaySettings::shared()->menuGraphStyle())),
      outColor(Color::blackColor().withAlphaComponent(0.3)),
      inColor(Color::blackColor().withAlphaComponent(0.5)),
      lineColor(Color::blackColor().withAlphaComponent(0.05)) {}

namespace {

std::vector<double> asDoubles(const std::vector<std::uint64_t>& samples) {
  return std::vector<double>(samples.begin(), samples.end());
}

// No samples give 0, because max_element() would then return the end, which must not be read.
double largest(const std::vector<std::uint64_t>& samples) {
  return samples.empty() ? 0.0 : double(*std::max_element(samples.begin(), samples.end()));
}

void drawBars(platform::GraphicsContext& c, const std::vector<std::uint64_t>& samples, double width, double mid,
              double scale, bool upwards, const Color& color) {
  std::vector<double> values =
      resampleLinear(asDoubles(samples), TamberlynConnectionMenuMenuItemGraphView::barCount(width));
  if (values.empty()) return;
  BezierPath path;
  path.setLineWidth(2);
  // Downward bars begin one point below the upward ones, which leaves the strip from mid - 1 to
  // mid free for the centre line.
  double base = upwards ? mid : mid - 1;
  for (std::size_t n = 0; n < values.size(); ++n) {
    double v = std::max(0.0, values[n]);
    // Ends are rounded away from the centre to whole points, so even very little traffic shows.
    // With mid 9 and a scaled value of 2.3, the upward bar ends at 12 and the downward one at 5.
    double end = upwards ? std::ceil(mid + scale * v) : std::floor(mid - 1 - scale * v);
    // This is the middle of a stroke 2 wide: the first bar covers 0 to 2, and a gap of 1 follows
    // it.
    double x = 3.0 * double(n) + 1;
    path.moveTo({x, base});
    path.lineTo({x, end});
  }
  c.setStrokeColor(color);
  path.stroke(c);
}

void drawArea(platform::GraphicsContext& c, const std::vector<std::uint64_t>& samples, double width, double mid,
              double scale, bool upwards, const Color& color) {
  const std::size_t n = samples.size();
  // Two samples at least: the first lies on the left edge and the last on the right one.
  if (n < 2) return;
  double base = upwards ? mid : mid - 1;
  BezierPath path;
  Point previous{0, base};
  path.moveTo(previous);
  for (std::size_t i = 0; i < n; ++i) {
    double s = double(samples[i]);
    Point q{double(i) * width / double(n - 1), upwards ? std::ceil(mid + scale * s) : std::floor(mid - 1 - scale * s)};
    // Each step is drawn as two curves that meet halfway. Their control points keep the height of
    // the sample on their side, so the line is level at each sample and does not overshoot between
    // two of them.
    Point d{(previous.x + q.x) / 2, (previous.y + q.y) / 2};
    Point c1{(previous.x + d.x) / 2, previous.y};
    path.curveTo(d, c1, c1);
    Point c2{(d.x + q.x) / 2, q.y};
    path.curveTo(q, c2, c2);
    previous = q;
  }
  // The outline returns along the base, so that the area between the curve and the base is filled.
  path.lineTo({width, base});
  path.lineTo({0, base});
  path.closePath();
  c.setFillColor(color);
  path.fill(c);
}

}  // namespace

void TamberlynConnectionMenuMenuItemGraphView::draw(platform::GraphicsContext& context, const Rect&) {
  auto row = menuitem.lock();
  if (!row || !row->connection) return;
  const MenuRowConnection& connection = *row->connection;
  if (connection.stateWithReason().state != MenuRowConnection::State::connected) return;
  if (graphStyle == GraphStyle::none) return;

  const double width = bounds().width(), height = bounds().height();
  auto in = connection.trafficInRates();
  auto out = connection.trafficOutRates();
  // Both directions share the larger peak, which keeps them comparable. scaleFloor is the least
  // value the full height stands for, so slight traffic stays low instead of filling the graph.
  const double max = std::max({scaleFloor, largest(in), largest(out)});
  // Two points are left free at the edge, with room for the rounding. At a height of 18 the peak
  // gets 9 - 2 = 7 points: incoming runs from 9 to 16, outgoing from 8 to 1.
  const double scale = (height * 0.5 - 2) / max;
  const double mid = platform::roundHalfAwayFromZero(height * 0.5);

  if (graphStyle == GraphStyle::bar) {
    drawBars(context, in, width, mid, scale, true, inColor);
    drawBars(context, out, width, mid, scale, false, outColor);
  } else {
    drawArea(context, in, width, mid, scale, true, inColor);
    drawArea(context, out, width, mid, scale, false, outColor);
  }
  BezierPath line;
  line.setLineWidth(1);
  line.moveTo({0, mid - 0.5});
  line.lineTo({width, mid - 0.5});
  context.setStrokeColor(lineColor);
  line.stroke(context);
}

std::string TamberlynConnectionMenuMenuItemGraphView::dumpAttributes() const {
  switch (graphStyle) {
    case GraphStyle::none: return " style=none";
    case GraphStyle::bar: return " style=bar";
    case GraphStyle::line: return " style=line";
  }
  // A value outside the enumeration adds no attribute.
  return {};
}

}  // namespace tamberlyn
