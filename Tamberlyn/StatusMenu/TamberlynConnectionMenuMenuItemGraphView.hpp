// The small traffic graph of an active connection row: incoming traffic upwards from a centre
// line, outgoing downwards, as thin bars or smooth areas, scaled to the larger history.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace tamberlyn {

class TamberlynConnectionMenuItem;

// Resamples `samples`, placed at the positions k * count / samples.size(), to `count` values at
// 0, 1, ... count - 1: the first sample up to the first position, the last one beyond the last,
// linear in between. No samples give no values.
std::vector<double> resampleLinear(const std::vector<double>& samples, std::size_t count);

class TamberlynConnectionMenuMenuItemGraphView : public platform::View {
 public:
  enum class GraphStyle { none = 0, bar = 1, line = 2 };
  // The case with that raw text ("none", "bar", "line"), or nothing.
  static std::optional<GraphStyle> graphStyleFromRawValue(std::string_view raw);
  // The rows' reading of the setting: "none" and "line" as they say, anything else bars.
  static GraphStyle graphStyleForSetting(std::string_view value);

  // Traffic below this many bytes per second never fills the graph.
  static constexpr double scaleFloor = 1024;
  // Bars 2 points wide every 3 points, from the left edge.
  static std::size_t barCount(double width);

  TamberlynConnectionMenuMenuItemGraphView(std::weak_ptr<TamberlynConnectionMenuItem> menuItem,
                                           const platform::Rect& frame);
  std::string className() const override { return "TamberlynConnectionMenuMenuItemGraphView"; }

  // The row that owns the graph; its connection supplies the samples.
  std::weak_ptr<TamberlynConnectionMenuItem> menuitem;
  GraphStyle graphStyle;
  platform::Color outColor;
  platform::Color inColor;
  platform::Color lineColor;

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  std::string dumpAttributes() const override;
};

}  // namespace tamberlyn
