// A box: a separator line, a plain grouping frame, or a custom filled and bordered rectangle,
// holding one content view that can be swapped.
#pragma once

#include <memory>

#include "platform/ui/View.hpp"

namespace platform {

enum class BoxType { primary = 0, separator = 2, custom = 4 };

class Box : public View {
 public:
  explicit Box(Rect frame = {});
  std::string className() const override { return "Box"; }

  BoxType boxType() const { return type_; }
  void setBoxType(BoxType t);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w) { borderWidth_ = w, setNeedsDisplay(); }
  const Color& borderColor() const { return borderColor_; }
  void setBorderColor(const Color& c) { borderColor_ = c, setNeedsDisplay(); }
  const Color& fillColor() const { return fillColor_; }
  void setFillColor(const Color& c) { fillColor_ = c, setNeedsDisplay(); }
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r, setNeedsDisplay(); }
  bool isTransparent() const { return transparent_; }
  void setTransparent(bool t) { transparent_ = t, setNeedsDisplay(); }
  Size contentViewMargins() const { return margins_; }
  void setContentViewMargins(Size m);

  // The content view fills the box less its margins and resizes with it.
  const std::shared_ptr<View>& contentView() const { return content_; }
  void setContentView(std::shared_ptr<View> view);

  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  Rect contentFrame() const;

  BoxType type_ = BoxType::primary;
  double borderWidth_ = 1;
  Color borderColor_ = Color::blackColor().withAlphaComponent(0.1);
  Color fillColor_ = Color::clearColor();
  double cornerRadius_ = 0;
  bool transparent_ = false;
  Size margins_{5, 5};
  std::shared_ptr<View> content_;
};

}  // namespace platform
