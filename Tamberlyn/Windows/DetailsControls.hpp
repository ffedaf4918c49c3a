// The details window's light-on-dark controls: the connection pop-up with a large white title,
// and buttons drawn as dark gradient bezels with white titles, by bezel style. Both are made by
// the window's resource only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"

namespace platform {
class BezierPath;
class Gradient;
}  // namespace platform

namespace tamberlyn {

class DetailsPopUpButtonCell : public platform::PopUpButton {
 public:
  // Its own font is the title's, so the title's line is measured as tall as it is drawn.
  explicit DetailsPopUpButtonCell(platform::Rect frame = {});
  std::string className() const override { return "DetailsPopUpButtonCell"; }

  // The title as drawn: the system font at 16 points, white (faint while disabled).
  static platform::AttributedString styledTitle(const platform::AttributedString& title, bool enabled);

  platform::Rect drawTitle(platform::GraphicsContext& context, const platform::AttributedString& title,
                           const platform::Rect& frame) override;
};

class DetailsButtonCell : public platform::Button {
 public:
  // Bezel styles the cell draws; the round rect style has no name in the button's own list.
  static constexpr int roundedBezel = 1, smallSquareBezel = 10, texturedRoundedBezel = 11, roundRectBezel = 12;
  enum class ControlSize : std::uint8_t { regular = 0, small = 1, mini = 2, large = 3 };
  // The cell masks of showsStateBy and highlightsBy.
  static constexpr int contentsCellMask = 1, pushInCellMask = 2, changeGrayCellMask = 4, changeBackgroundCellMask = 8;

  // As the resource decodes it: the control's frame grows by 3 points on the left, right and
  // bottom edges, room for the bezel's shadow.
  static std::shared_ptr<DetailsButtonCell> decoded(platform::Rect frame, const std::string& title, int bezelStyle,
                                                    int showsStateBy, int highlightsBy);

  using Button::Button;
  std::string className() const override { return "DetailsButtonCell"; }

  // What the base button does not keep itself.
  int bezelStyleValue = roundedBezel;
  ControlSize controlSize = ControlSize::regular;
  int showsStateBy = 0;
  int highlightsBy = 0;
  std::string alternateTitle;

  // The lighter colouring: by state for tab-like masks, else while pressed.
  bool looksOn() const;
  // The title as drawn: the alternate title where the masks and state call for it, white.
  platform::AttributedString shownTitle(const platform::AttributedString& title) const;

  void draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) override;
  platform::Rect drawTitle(platform::GraphicsContext& context, const platform::AttributedString& title,
                           const platform::Rect& frame) override;

  virtual void drawTexturedRoundedBezel(platform::GraphicsContext& context, const platform::Rect& frame);
  virtual void drawRoundRectBezel(platform::GraphicsContext& context, const platform::Rect& frame);
  virtual void drawSmallSquareBezel(platform::GraphicsContext& context, const platform::Rect& frame);
  virtual void drawRoundedBezel(platform::GraphicsContext& context, const platform::Rect& frame);

  std::string dumpAttributes() const override;

 private:
  void drawOutlined(platform::GraphicsContext& context, const platform::BezierPath& shape,
                    const platform::Rect& shapeRect, const platform::Gradient& gradient);
  void drawContents(platform::GraphicsContext& context, const platform::Rect& rect);
};

}  // namespace tamberlyn
