/*
 * Loads menu icon sets from folders of PNG files and hands out images in pairs, a template one and
 * a colour one. chooseMenuIconBundle picks the folder, load reads the three variants through
 * loadVariant and loadImage, and a set that breaks the rules comes back as null. The pair methods
 * then choose the light or dark images by darkMode, and either half of a pair can be null. The
 * preview methods build on those pairs, joining three images into a strip and laying the colour
 * strip over the template one.
 */
#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/foundation/Bundle.hpp"
#include "platform/ui/GraphicsContext.hpp"

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::Image;
using platform::Rect;

namespace {

// PNG stores its numbers with the high byte first: 00 00 04 00 reads as 1024. Each byte is widened
// to unsigned before the shift, since a promoted int shifted by 24 could run into the sign bit.
std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// One image of the set: "<name>.png", else "<name>@2x.png" at scale 2. Anything that is not a
// small regular PNG file counts as missing.
std::shared_ptr<Image> loadImage(const fs::path& folder, const std::string& name) {
  for (auto [suffix, scale] : {std::pair{".png", 1.0}, std::pair{"@2x.png", 2.0}}) {
    fs::path path = folder / (name + suffix);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    auto size = fs::file_size(path, ec);
    if (ec || size > TamberlynMenuIconBundle::maximumImageFileSize) continue;
    // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
    // 4 of width and 4 of height. A shorter file fails the read.
    std::array<std::uint8_t, 24> head{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) continue;
    // Takes the sides from the header first, so an image over the limit is turned away before
    // fromPNGFile is asked to load it.
    if (!isAcceptablePNGHeader(head.data(), head.size(), TamberlynMenuIconBundle::maximumImagePixels)) continue;
    if (auto image = Image::fromPNGFile(path, scale)) return image;
  }
  return nullptr;
}

std::optional<TamberlynMenuIconBundle::IconImages> loadVariant(const fs::path& folder, const std::string& prefix,
                                                               bool isTemplate) {
  TamberlynMenuIconBundle::IconImages images;
  images.connected = loadImage(folder, prefix + "connected");
  images.disconnected = loadImage(folder, prefix + "disconnected");
  if (!images.connected || !images.disconnected) return std::nullopt;
  // With files 0, 1 and 3 the animation has two frames; frame 3 is not looked at.
  for (int frame = 0; frame < TamberlynMenuIconBundle::maximumAnimationFrames; ++frame) {
    auto image = loadImage(folder, prefix + std::to_string(frame));
    if (!image) break;
    images.animation.push_back(std::move(image));
  }
  if (images.animation.empty()) return std::nullopt;
  if (isTemplate) {
    images.connected->setTemplate(true);
    images.disconnected->setTemplate(true);
    for (auto& image : images.animation) image->setTemplate(true);
  }
  return images;
}

// Connected, middle frame and disconnected side by side, at least 25 points apart.
std::shared_ptr<Image> strip(const std::shared_ptr<Image>& a, const std::shared_ptr<Image>& b,
                             const std::shared_ptr<Image>& c) {
  if (!a || !b || !c) return nullptr;
  double w = std::max({a->size().width, b->size().width, c->size().width});
  double h = std::max({a->size().height, b->size().height, c->size().height});
  // Images 18 wide are set 25 apart in a strip of 18 + 50 = 68; images 30 wide are set 34 apart in
  // a strip of 98. A narrower image stands at the left of its slot.
  double step = w < 25 ? 25 : w + 4;
  // The handler holds its own shared pointers, so the images stay alive as long as the strip, even
  // after the set is gone.
  return Image::withSize({w + 2 * step, h}, false, [a, b, c, step](platform::GraphicsContext& g, const Rect&) {
    double x = 0;
    for (const auto& image : {a, b, c}) {
      // Template shapes keep their own (black) colour here; the preview tints them as a whole.
      platform::Color black = platform::Color::blackColor();
      g.drawImage(*image, Rect(x, 0, image->size().width, image->size().height), 1.0,
                  platform::CompositingOperation::sourceOver, image->isTemplate() ? &black : nullptr);
      x += step;
    }
    return true;
  });
}

}  // namespace

bool isAcceptablePNGHeader(const std::uint8_t* bytes, std::size_t size, std::uint32_t maximumPixels) {
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!bytes || size < 24) return false;
  if (std::memcmp(bytes, signature, 8) != 0) return false;
  // The first chunk is the 13-byte image header.
  if (bigEndian32(bytes + 8) != 13 || std::memcmp(bytes + 12, "IHDR", 4) != 0) return false;
  std::uint32_t width = bigEndian32(bytes + 16), height = bigEndian32(bytes + 20);
  return width >= 1 && height >= 1 && width <= maximumPixels && height <= maximumPixels;
}

std::shared_ptr<TamberlynMenuIconBundle> TamberlynMenuIconBundle::load(const fs::path& url, bool darkMode) {
  std::shared_ptr<TamberlynMenuIconBundle> set(new TamberlynMenuIconBundle());
  set->darkMode = darkMode;
  std::error_code ec;
  if (!fs::is_directory(url, ec)) return nullptr;

  set->templateImages = loadVariant(url, "template_", true);
  set->lightImages = loadVariant(url, "light_", false);
  set->darkImages = loadVariant(url, "dark_", false);

  // Past this line at least one variant is present, so frames has a value when it is read below.
  if (!set->templateImages && !(set->lightImages && set->darkImages)) return nullptr;
  std::optional<std::size_t> frames;
  for (const auto* variant : {&set->templateImages, &set->lightImages, &set->darkImages}) {
    if (!*variant) continue;
    std::size_t n = (*variant)->animation.size();
    // The variants must step together, because animationImages uses one step number for both
    // halves of a pair.
    if (frames && *frames != n) return nullptr;
    frames = n;
  }
  set->animationCount = static_cast<int>(*frames);
  // Light images serve a dark menu bar too when the set has no dark ones.
  if (set->templateImages && set->lightImages && !set->darkImages) set->darkImages = set->lightImages;
  return set;
}

TamberlynMenuIconBundle::IconPair TamberlynMenuIconBundle::connectedImages() const {
  return {templateImages ? templateImages->connected : nullptr, colorImages() ? colorImages()->connected : nullptr};
}

TamberlynMenuIconBundle::IconPair TamberlynMenuIconBundle::disconnectedImages() const {
  return {templateImages ? templateImages->disconnected : nullptr,
          colorImages() ? colorImages()->disconnected : nullptr};
}

TamberlynMenuIconBundle::IconPair TamberlynMenuIconBundle::animationImages(int step) const {
  if (step < 0 || step >= animationCount) return {};
  auto frame = [step](const std::optional<IconImages>& images) {
    // The range check above is enough for either variant: load gave those present the same number
    // of frames, animationCount.
    return images ? images->animation[static_cast<std::size_t>(step)] : nullptr;
  };
  return {frame(templateImages), frame(colorImages())};
}

TamberlynMenuIconBundle::IconPair TamberlynMenuIconBundle::previewImages() const {
  // Half the count is a valid step for a loaded set: 20 frames give step 10, a single frame gives
  // step 0.
  IconPair connected = connectedImages(), middle = animationImages(animationCount / 2),
           disconnected = disconnectedImages();
  return {strip(connected.templateImage, middle.templateImage, disconnected.templateImage),
          strip(connected.colorImage, middle.colorImage, disconnected.colorImage)};
}

std::shared_ptr<Image> TamberlynMenuIconBundle::previewImage() const {
  IconPair strips = previewImages();
  auto sizeFrom = strips.templateImage ? strips.templateImage : strips.colorImage;
  if (!sizeFrom) return nullptr;
  std::shared_ptr<Image> base = strips.templateImage;
  // In dark mode the black template shapes turn white before the colour strip goes on top; the
  // colour strip itself is not tinted.
  if (base && darkMode) base = tintedImage(base, platform::Color::whiteColor());
  auto color = strips.colorImage;
  return Image::withSize(sizeFrom->size(), false, [base, color](platform::GraphicsContext& g, const Rect&) {
    if (base) g.drawImage(*base, Rect({0, 0}, base->size()));
    if (color) g.drawImage(*color, Rect({0, 0}, color->size()));
    return true;
  });
}

std::shared_ptr<Image> tintedImage(const std::shared_ptr<Image>& image, const platform::Color& color) {
  if (!image) return nullptr;
  return Image::withSize(image->size(), false, [image, color](platform::GraphicsContext& g, const Rect& r) {
    // The fill has to come first: destinationIn then keeps it in proportion to the image's alpha,
    // so a half-opaque pixel ends with the colour at half strength.
    g.fillRect(r, color);
    // Keeps the colour exactly where the image is opaque.
    platform::Color black = platform::Color::blackColor();
    g.drawImage(*image, r, 1.0, platform::CompositingOperation::destinationIn, image->isTemplate() ? &black : nullptr);
    return true;
  });
}

// The name becomes one component of a path, and a slash in it would lead to another folder.
bool isPlainIconSetName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::shared_ptr<TamberlynMenuIconBundle> chooseMenuIconBundle(const platform::Bundle& application,
                                                              const std::string& setName, bool darkMode) {
  const fs::path folder = application.resourcePath() / "Menu Icons";
  // A name that is not plain and a set that does not load end the same way, with the default set.
  // The result is null when that one does not load either.
  if (isPlainIconSetName(setName))
    if (auto set = TamberlynMenuIconBundle::load(folder / (setName + ".TamberlynMenuIcons"), darkMode)) return set;
  return TamberlynMenuIconBundle::load(folder / "Default.TamberlynMenuIcons", darkMode);
}

}  // namespace tamberlyn
