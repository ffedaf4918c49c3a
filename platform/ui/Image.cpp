#include "platform/ui/Image.hpp"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Bundle.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace platform {

namespace {

std::mutex namedMutex;
Image::ResourceLocator resourceLocator;
std::map<std::string, std::shared_ptr<Image>> namedCache;

cairo_surface_t* loadPNG(const std::filesystem::path& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

}  // namespace

Image::~Image() {
  for (auto& [scale, surface] : reps_) cairo_surface_destroy(surface);
}

void Image::setSize(Size s) {
  std::lock_guard lock(mutex_);
  if (s == size_) return;
  size_ = s;
  if (handler_) {
    for (auto& [scale, surface] : reps_) cairo_surface_destroy(surface);
    reps_.clear();
  }
}

std::shared_ptr<Image> Image::fromPNGFile(const std::filesystem::path& path, double scale) {
  cairo_surface_t* s = loadPNG(path);
  if (!s) return nullptr;
  std::shared_ptr<Image> image(new Image());
  image->size_ = {cairo_image_surface_get_width(s) / scale, cairo_image_surface_get_height(s) / scale};
  image->reps_[scale] = s;
  return image;
}

void Image::setResourceLocator(ResourceLocator locator) {
  std::lock_guard lock(namedMutex);
  resourceLocator = std::move(locator);
  namedCache.clear();
}

void Image::clearNamedCache() {
  std::lock_guard lock(namedMutex);
  namedCache.clear();
}

std::shared_ptr<Image> Image::named(const std::string& name) {
  ResourceLocator locator;
  {
    std::lock_guard lock(namedMutex);
    if (auto it = namedCache.find(name); it != namedCache.end()) return it->second;
    locator = resourceLocator;
  }
  if (!locator) {
    // The application's own resources.
    locator = [](const std::string& n, int scale) {
      return Bundle::main().pathForResource(scale == 2 ? n + "@2x" : n, "png");
    };
  }
  std::shared_ptr<Image> image;
  for (int scale : {1, 2}) {
    auto path = locator(name, scale);
    if (!path) continue;
    cairo_surface_t* s = loadPNG(*path);
    if (!s) continue;
    if (!image) {
      image.reset(new Image());
      image->size_ = {cairo_image_surface_get_width(s) / double(scale),
                      cairo_image_surface_get_height(s) / double(scale)};
    }
    image->reps_[scale] = s;
  }
  if (!image) return nullptr;
  image->name_ = name;
  // Resource images whose name ends in "Template" are templates, as the system's are.
  if (name.size() >= 8 && name.compare(name.size() - 8, 8, "Template") == 0) image->template_ = true;
  std::lock_guard lock(namedMutex);
  return namedCache.emplace(name, image).first->second;
}

std::shared_ptr<Image> Image::withSize(Size size, bool flipped, DrawingHandler handler) {
  std::shared_ptr<Image> image(new Image());
  image->size_ = size;
  image->flipped_ = flipped;
  image->handler_ = std::move(handler);
  return image;
}

std::shared_ptr<Image> Image::bitmap(Size size, double scale, bool cleared) {
  std::shared_ptr<Image> image(new Image());
  image->size_ = size;
  int w = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
  int h = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
  cairo_surface_t* surface = nullptr;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  if (!cleared && stride > 0) {
    static cairo_user_data_key_t owned;
    if (void* data = std::malloc(static_cast<size_t>(stride) * h)) {
#ifndef NDEBUG
      std::memset(data, 0xa5, static_cast<size_t>(stride) * h);  // a pixel left unpainted shows in tests
#endif
      surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data), CAIRO_FORMAT_ARGB32, w, h, stride);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
          cairo_surface_set_user_data(surface, &owned, data, std::free) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        std::free(data);
        surface = nullptr;
      }
    }
  }
  image->reps_[scale] = surface ? surface : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  return image;
}

double Image::representationScale(double deviceScale) const {
  std::lock_guard lock(mutex_);
  if (handler_) return deviceScale;
  if (reps_.count(deviceScale)) return deviceScale;
  return reps_.empty() ? deviceScale : reps_.rbegin()->first;
}

cairo_surface_t* Image::representation(double deviceScale) const {
  std::unique_lock lock(mutex_);
  if (auto it = reps_.find(deviceScale); it != reps_.end()) return it->second;
  if (!handler_) return reps_.empty() ? nullptr : reps_.rbegin()->second;
  DrawingHandler handler = handler_;
  const Size size = size_;
  lock.unlock();  // the handler may draw other images

  int w = std::max(1, static_cast<int>(std::ceil(size.width * deviceScale)));
  int h = std::max(1, static_cast<int>(std::ceil(size.height * deviceScale)));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, deviceScale, deviceScale);
  if (!flipped_) {
    cairo_translate(cr, 0, size.height);
    cairo_scale(cr, 1, -1);
  }
  {
    GraphicsContext context(cr, Appearance::system());
    handler(context, Rect({0, 0}, size));
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);

  lock.lock();
  auto [it, inserted] = reps_.emplace(deviceScale, s);
  if (!inserted) cairo_surface_destroy(s);
  return it->second;
}

bool Image::writePNG(const std::filesystem::path& path, double deviceScale) const {
  cairo_surface_t* s = representation(deviceScale);
  return s && cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

RGBA Image::pixel(int x, int y, double deviceScale) const {
  cairo_surface_t* s = representation(deviceScale);
  if (!s) return {0, 0, 0, 0};
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  if (x < 0 || y < 0 || x >= w || y >= h) return {0, 0, 0, 0};
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  double a = ((p >> 24) & 0xff) / 255.0;
  if (a == 0) return {0, 0, 0, 0};
  return {((p >> 16) & 0xff) / 255.0 / a, ((p >> 8) & 0xff) / 255.0 / a, (p & 0xff) / 255.0 / a, a};
}

}  // namespace platform
