// The chevron at the right end of a row that has a submenu (and the image scroll indicators
// show).
#pragma once

#include <memory>

#include "platform/ui/Color.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/View.hpp"

namespace tamberlyn {

enum class ArrowDirection { up, down, left, right };

// A chevron of the rectangle's size, stroked in the colour with round caps and joins.
std::shared_ptr<platform::Image> arrowImage(ArrowDirection direction, const platform::Color& color,
                                            const platform::Rect& rect);

class TamberlynMenuArrow : public platform::View {
 public:
  TamberlynMenuArrow(ArrowDirection direction, const platform::Color& color, const platform::Rect& frame);
  std::string className() const override { return "TamberlynMenuArrow"; }

  ArrowDirection direction() const { return direction_; }
  const platform::Color& color() const { return color_; }
  // Renders the image anew.
  void setColor(const platform::Color& color);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled, setNeedsDisplay(); }
  const std::shared_ptr<platform::Image>& image() const { return image_; }

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  ArrowDirection direction_ = ArrowDirection::down;
  platform::Color color_ = platform::Color::labelColor();
  bool enabled_ = true;
  std::shared_ptr<platform::Image> image_;
};

}  // namespace tamberlyn
