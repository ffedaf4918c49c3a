/*
 * Turns two lists of traffic rates into the drawn graph. awakeFromNib fills both lists with zeros
 * and places the legends; after that addTrafficRates slides them by one reading, or
 * setTrafficRates replaces them, and each asks for a redraw. draw takes one scale from both lists
 * together, so the two curves can be compared by height, and passes it to drawSeries. The curve
 * points are not kept but worked out afresh on each draw.
 */
#include "Tamberlyn/Windows/DetailsWindowGraphView.hpp"

#include <algorithm>
#include <cmath>

#include <cairo.h>

#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn {

using platform::Color;
using platform::Point;

namespace {

constexpr double kBaseline = 30;
constexpr double kGridBaseline = 29;
// Room under the curves for the legends and above them for the top margin.
constexpr double kChrome = 32;
constexpr double kLegendGap = 35;
constexpr double kLegendSpacing = 20;
constexpr double kLegendSquareOffset = 18;

double largest(const std::vector<std::uint64_t>& samples) {
  // max_element returns end() for an empty list, which must not be dereferenced.
  return samples.empty() ? 0.0 : double(*std::max_element(samples.begin(), samples.end()));
}

// The height the curve passes through between an end at `e` and the midpoint at `h`: the curve
// leaves and enters each sample point level.
double controlHeight(double e, double h) {
  // Both branches come out at e itself: e = 10 and h = 20 give c = 15, d = 5 and 15 - 5 = 10. A
  // control point at the sample's own height makes the tangent there horizontal.
  const double c = (e + h) / 2, d = std::abs(e - c);
  if (h < e) return c + d;
  if (e < h) return c - d;
  return c;
}

void padFront(std::vector<std::uint64_t>& list) {
  // The test also keeps the unsigned subtraction from wrapping for a list longer than 60. A list
  // of 45 gets 15 zeros in front, so its newest sample stays at the right edge.
  if (list.size() < DetailsWindowGraphView::historyLength)
    list.insert(list.begin(), DetailsWindowGraphView::historyLength - list.size(), 0);
}

std::string zeroRateLegend(const char* direction) {
  return platform::localizedString(direction) + ": " + corvantis::NetworkInterface::formattedBytesPerSecond(0);
}

}  // namespace

DetailsWindowGraphView::DetailsWindowGraphView(platform::Rect frame) : View(frame) {}

void DetailsWindowGraphView::awakeFromNib() {
  trafficRatesInList.assign(historyLength, 0);
  trafficRatesOutList.assign(historyLength, 0);
  setNeedsDisplay();
  auto in = inRateTextField.lock();
  auto out = outRateTextField.lock();
  if (in) in->setStringValue(zeroRateLegend("In"));
  if (out) out->setStringValue(zeroRateLegend("Out"));
  if (!in || !out) return;
  // The texts must be set before they are measured. With the first legend at x = 20 and 80 wide,
  // the second starts at 20 + 80 + 35 + 20 = 155 and its square at 137.
  const double inW = in->fittingSize().width, outW = out->fittingSize().width;
  const platform::Rect inFrame = in->frame(), outFrame = out->frame();
  in->setFrame({inFrame.x(), inFrame.y(), inW + kLegendGap, inFrame.height()});
  const double outX = inFrame.x() + inW + kLegendGap + kLegendSpacing;
  out->setFrame({outX, outFrame.y(), outW + kLegendGap, outFrame.height()});
  colorCodeInX = 1.0;
  colorCodeOutX = outX - kLegendSquareOffset;
}

void DetailsWindowGraphView::addTrafficRates(std::uint64_t in, std::uint64_t out) {
  // Appending first means erase always has an element to remove. An empty list stays empty,
  // though, so the lists have to be filled before readings can show.
  for (auto [list, value] : {std::pair{&trafficRatesInList, in}, std::pair{&trafficRatesOutList, out}}) {
    list->push_back(value);
    list->erase(list->begin());
  }
  setNeedsDisplay();
}

void DetailsWindowGraphView::setTrafficRates(std::vector<std::uint64_t> in, std::vector<std::uint64_t> out) {
  trafficRatesInList = std::move(in);
  trafficRatesOutList = std::move(out);
  padFront(trafficRatesInList);
  padFront(trafficRatesOutList);
  setNeedsDisplay();
}

double DetailsWindowGraphView::scale(double height, const std::vector<std::uint64_t>& in,
                                     const std::vector<std::uint64_t>& out) {
  double peak = largest(in);
  if (!out.empty()) peak = std::max(peak, largest(out));
  // For a height of 232, a peak of 2000 gives 200 / 2000 = 0.1 and puts that sample at y = 230,
  // two points under the top. A peak of 512 is measured against 1024 and rises half way.
  return (height - kChrome) / std::max(peak, scaleFloor);
}

std::vector<Point> DetailsWindowGraphView::samplePoints(const std::vector<std::uint64_t>& samples, double width,
                                                         double scale) {
  const std::size_t n = samples.size();
  // One sample or none has no spacing; the division by n - 1 would give infinities.
  const double step = n >= 2 ? width / double(n - 1) : 0;
  std::vector<Point> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) points.push_back({double(i) * step, kBaseline + scale * double(samples[i])});
  return points;
}

void DetailsWindowGraphView::drawSeries(platform::GraphicsContext& context, const std::vector<std::uint64_t>& samples,
                                        double s, const Color& stroke, const Color& fill, double legendX) const {
  const double width = bounds().width();
  platform::BezierPath path;
  path.setLineWidth(2.0);
  Point previous{0, kBaseline};
  path.moveTo(previous);
  // Each step is two curves meeting at the midpoint m. As m lies halfway between c1 and c2, both
  // halves have the same direction there and join without a kink.
  for (const Point& p : samplePoints(samples, width, s)) {
    const Point m{(previous.x + p.x) / 2, (previous.y + p.y) / 2};
    const Point c1{(previous.x + m.x) / 2, controlHeight(previous.y, m.y)};
    path.curveTo(m, c1, c1);
    const Point c2{(p.x + m.x) / 2, controlHeight(p.y, m.y)};
    path.curveTo(p, c2, c2);
    previous = p;
  }
  context.setStrokeColor(stroke);
  context.saveGState();
  // Set inside the saved state so that the limit does not reach later strokes. At 2, cairo bevels
  // mitred joins sharper than 60 degrees.
  cairo_set_miter_limit(context.cairo(), 2.0);
  path.stroke(context);
  context.restoreGState();
  // The closing edges are added after the stroke, so they bound the fill without being outlined.
  path.lineTo({width, kBaseline});
  path.lineTo({0, kBaseline});
  context.setFillColor(fill);
  path.fill(context);

  auto legend = platform::BezierPath::rect({legendX, 2, 10, 10});
  context.setStrokeColor(stroke);
  legend.stroke(context);
  context.setFillColor(fill);
  legend.fill(context);
}

void DetailsWindowGraphView::draw(platform::GraphicsContext& context, const platform::Rect&) {
  const double width = bounds().width(), height = bounds().height();
  const double graphHeight = height - kChrome;
  const double s = scale(height, trafficRatesInList, trafficRatesOutList);
  drawSeries(context, trafficRatesInList, s, Color::rgba(0.76, 0.93, 0.98, 1.0), Color::rgba(0.267, 0.412, 0.619, 0.6),
             colorCodeInX);
  drawSeries(context, trafficRatesOutList, s, Color::rgba(0.5, 0.5, 0.5, 1.0), Color::rgba(0.3, 0.3, 0.3, 0.6),
             colorCodeOutX);

  platform::BezierPath grid;
  grid.setLineWidth(1.0);
  // The uprights end at height - 2, where the highest sample lies once it reaches scaleFloor.
  for (double x : {0.0, width / 4, width / 2, 3 * width / 4, width}) {
    grid.moveTo({x, kGridBaseline});
    grid.lineTo({x, graphHeight + kBaseline});
  }
  grid.moveTo({0, kGridBaseline});
  grid.lineTo({width, kGridBaseline});
  context.setStrokeColor(Color::rgba(0.5, 0.5, 0.5, 1.0));
  grid.stroke(context);
}

std::string DetailsWindowGraphView::dumpAttributes() const {
  return " samples=" + std::to_string(trafficRatesInList.size()) + "/" + std::to_string(trafficRatesOutList.size());
}

}  // namespace tamberlyn
