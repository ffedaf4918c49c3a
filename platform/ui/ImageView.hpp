// Shows one image, aligned and scaled in its bounds; template images take the tint colour.
#pragma once

#include <memory>

#include "platform/ui/Control.hpp"
#include "platform/ui/Image.hpp"

namespace platform {

// Raw values as the layout code quotes them.
enum class ImageAlignment {
  center = 0,
  top = 1,
  topLeft = 2,
  topRight = 3,
  left = 4,
  bottom = 5,
  bottomLeft = 6,
  bottomRight = 7,
  right = 8,
};

enum class ImageScaling {
  proportionallyDown = 0,
  axesIndependently = 1,
  none = 2,
  proportionallyUpOrDown = 3,
};

class ImageView : public Control {
 public:
  using Control::Control;
  static std::shared_ptr<ImageView> imageViewWithImage(std::shared_ptr<Image> image);

  std::string className() const override { return "ImageView"; }

  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> image) { image_ = std::move(image), setNeedsDisplay(); }
  ImageAlignment imageAlignment() const { return alignment_; }
  void setImageAlignment(ImageAlignment a) { alignment_ = a, setNeedsDisplay(); }
  ImageScaling imageScaling() const { return scaling_; }
  void setImageScaling(ImageScaling s) { scaling_ = s, setNeedsDisplay(); }
  const std::optional<Color>& contentTintColor() const { return tint_; }
  void setContentTintColor(std::optional<Color> c) { tint_ = std::move(c), setNeedsDisplay(); }

  // Where the image lands in `bounds` after scaling and alignment.
  Rect imageRectForBounds(const Rect& bounds) const;

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  std::shared_ptr<Image> image_;
  ImageAlignment alignment_ = ImageAlignment::center;
  ImageScaling scaling_ = ImageScaling::proportionallyDown;
  std::optional<Color> tint_;
};

}  // namespace platform
