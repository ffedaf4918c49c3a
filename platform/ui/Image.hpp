// Bitmap images with one representation per scale, loaded from PNG, or drawn on demand by a
// handler at whatever scale they are drawn at. Images are shared reference objects.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace platform {

class GraphicsContext;

class Image {
 public:
  using DrawingHandler = std::function<bool(GraphicsContext&, const Rect&)>;
  // Finds "<name>.png" (scale 1) or "<name>@2x.png" (scale 2) among the application's resources.
  using ResourceLocator =
      std::function<std::optional<std::filesystem::path>(const std::string& name, int scale)>;

  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  static std::shared_ptr<Image> fromPNGFile(const std::filesystem::path& path, double scale = 1);
  // A named resource image with its @2x representation when there is one; cached by name.
  static std::shared_ptr<Image> named(const std::string& name);
  static void setResourceLocator(ResourceLocator locator);
  static void clearNamedCache();
  // An image of `size` points whose content `handler` draws, y-up unless `flipped`.
  static std::shared_ptr<Image> withSize(Size size, bool flipped, DrawingHandler handler);
  // The few built-in images the application asks for by their system names
  // ("NSStopProgressTemplate", "NSAddTemplate", "NSActionTemplate", "NSCaution"); null for any other name.
  static std::shared_ptr<Image> systemImageNamed(const std::string& name);
  // Symbol images by name ("gear", "info.circle", "macwindow", "xmark.rectangle"), drawn for a
  // point size as templates; null when there is no such symbol.
  static std::shared_ptr<Image> systemSymbolNamed(const std::string& name,
                                                  const std::string& accessibilityDescription = {},
                                                  double pointSize = 13);
  // An empty bitmap to draw into by hand at a fixed scale: clear, or with its pixels undefined
  // for a caller that paints them all.
  static std::shared_ptr<Image> bitmap(Size size, double scale, bool cleared = true);

  Size size() const { return size_; }
  // A drawn image redraws at its new size; a bitmap is scaled when drawn.
  void setSize(Size s);
  bool isTemplate() const { return template_; }
  void setTemplate(bool t) { template_ = t; }
  const std::string& name() const { return name_; }
  const std::string& accessibilityDescription() const { return accessibilityDescription_; }
  void setAccessibilityDescription(std::string d) { accessibilityDescription_ = std::move(d); }

  // The representation to draw at `deviceScale` (the exact one, else the largest). The image
  // keeps ownership.
  cairo_surface_t* representation(double deviceScale) const;
  double representationScale(double deviceScale) const;

  bool writePNG(const std::filesystem::path& path, double deviceScale = 1) const;
  // Pixel of the representation for `deviceScale`, unpremultiplied, origin top-left.
  RGBA pixel(int x, int y, double deviceScale = 1) const;

 private:
  Image() = default;
  Size size_;
  bool template_ = false;
  bool flipped_ = false;
  std::string name_;
  std::string accessibilityDescription_;
  DrawingHandler handler_;
  mutable std::mutex mutex_;
  mutable std::map<double, cairo_surface_t*> reps_;
};

}  // namespace platform
