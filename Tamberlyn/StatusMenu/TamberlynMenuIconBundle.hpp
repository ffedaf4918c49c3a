// An icon set for the status item: connected, disconnected and connecting-animation images in a
// template variant (coloured by the menu bar) and light and dark colour variants drawn over it.
//
// A set is a folder "<name>.TamberlynMenuIcons" in the "Menu Icons" folder of the application's
// resources, holding PNG images named prefix + suffix: prefixes "template_", "light_", "dark_";
// suffixes "connected", "disconnected" and the frames "0" to "19" ("<image>.png", or
// "<image>@2x.png" at twice the scale). A variant counts when its connected and disconnected
// images and at least frame 0 exist; frames stop at the first missing number. A set loads when it
// has the template variant or both colour variants, all present variants with the same number
// of frames.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Image.hpp"

namespace platform {
class Bundle;
}

namespace tamberlyn {

class TamberlynMenuIconBundle {
 public:
  static constexpr int maximumAnimationFrames = 20;
  // Images larger than this (in pixels along either side) or files larger than this are
  // refused: menu-bar icons are small, and a set is read at every launch.
  static constexpr std::uint32_t maximumImagePixels = 1024;
  static constexpr std::uintmax_t maximumImageFileSize = 1 << 20;

  struct IconImages {
    std::shared_ptr<platform::Image> connected;
    std::shared_ptr<platform::Image> disconnected;
    std::vector<std::shared_ptr<platform::Image>> animation;
  };
  // The template image shown as the button's image and the colour image drawn over it.
  struct IconPair {
    std::shared_ptr<platform::Image> templateImage;
    std::shared_ptr<platform::Image> colorImage;
  };

  // The set in the folder at `url`; nothing when it does not load.
  static std::shared_ptr<TamberlynMenuIconBundle> load(const std::filesystem::path& url, bool darkMode);

  std::optional<IconImages> templateImages;
  std::optional<IconImages> lightImages;
  std::optional<IconImages> darkImages;
  bool darkMode = false;
  int animationCount = 0;
  int animationStep = 0;

  IconPair connectedImages() const;
  IconPair disconnectedImages() const;
  // A step outside the animation gives an empty pair.
  IconPair animationImages(int step) const;
  // Connected, middle frame and disconnected side by side, per variant.
  IconPair previewImages() const;
  // The two strips drawn into one image; nothing when the set has neither.
  std::shared_ptr<platform::Image> previewImage() const;

 private:
  TamberlynMenuIconBundle() = default;
  const std::optional<IconImages>& colorImages() const { return darkMode ? darkImages : lightImages; }
};

// A set name as the setting gives it is used only when it is a plain name: not empty, no "/"
// (nor NUL), not "." or "..".
bool isPlainIconSetName(const std::string& name);

// The launch's choice: the set named by the setting from the "Menu Icons" folder of the
// application's resources, else the set "Default" there.
std::shared_ptr<TamberlynMenuIconBundle> chooseMenuIconBundle(const platform::Bundle& application,
                                                              const std::string& setName, bool darkMode);

// Checks a PNG file's leading bytes: the signature and an image header whose sides are at least
// 1 and at most `maximumPixels`.
bool isAcceptablePNGHeader(const std::uint8_t* bytes, std::size_t size, std::uint32_t maximumPixels);

// The image with `color` wherever the image is opaque (and nothing elsewhere).
std::shared_ptr<platform::Image> tintedImage(const std::shared_ptr<platform::Image>& image,
                                             const platform::Color& color);

}  // namespace tamberlyn
