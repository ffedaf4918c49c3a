// The details window's traffic graph: the receive and send rates of the shown connection over
// the last 60 readings, as two smoothed filled curves over a grid, each with a legend square.
// y grows upwards. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace platform {
class TextField;
}

namespace tamberlyn {

class DetailsWindowGraphView : public platform::View {
 public:
  static constexpr std::size_t historyLength = 60;
  // Rates at or below this many bytes per second never fill the graph.
  static constexpr double scaleFloor = 1024;

  explicit DetailsWindowGraphView(platform::Rect frame = {});
  std::string className() const override { return "DetailsWindowGraphView"; }

  std::vector<std::uint64_t> trafficRatesInList;
  std::vector<std::uint64_t> trafficRatesOutList;
  double colorCodeInX = 0;
  double colorCodeOutX = 0;
  std::weak_ptr<platform::TextField> inRateTextField;
  std::weak_ptr<platform::TextField> outRateTextField;

  // Once the window's views are in place: 60 zeros per list, the legend texts and positions.
  void awakeFromNib();
  // One reading: appended, the oldest dropped, so the lists keep their length.
  virtual void addTrafficRates(std::uint64_t in, std::uint64_t out);
  // A whole history, padded at the front with zeros to 60; a longer one is kept whole.
  virtual void setTrafficRates(std::vector<std::uint64_t> in, std::vector<std::uint64_t> out);

  // Points per byte per second for a graph of `height` points showing these lists.
  static double scale(double height, const std::vector<std::uint64_t>& in, const std::vector<std::uint64_t>& out);
  // Where each sample lies: spread over `width` from x = 0 to x = width, up from y = 30.
  // A single sample sits at x = 0.
  static std::vector<platform::Point> samplePoints(const std::vector<std::uint64_t>& samples, double width,
                                                   double scale);

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  void drawSeries(platform::GraphicsContext& context, const std::vector<std::uint64_t>& samples, double scale,
                  const platform::Color& stroke, const platform::Color& fill, double legendX) const;
};

}  // namespace tamberlyn
