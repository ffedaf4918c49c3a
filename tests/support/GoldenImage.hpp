// Golden-image comparison for tests whose behaviour is drawing. The golden lives in the test
// folder's golden/ directory. TAMBERLYN_UPDATE_GOLDEN=1 writes it and skips the comparison, so a
// new image is looked at before it is committed; without it a missing golden fails, since a
// drawing compared with nothing proves nothing.
#pragma once

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/Image.hpp"

namespace platform::testing {

inline void expectMatchesGolden(const Image& image, const std::string& name, double scale,
                                const std::filesystem::path& goldenDir = std::filesystem::path(TAMBERLYN_TEST_DIR) /
                                                                         "golden") {
  auto golden = goldenDir / (name + ".png");
  const char* update = std::getenv("TAMBERLYN_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    ASSERT_TRUE(image.writePNG(golden, scale));
    GTEST_SKIP() << "wrote golden image " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden))
      << "no golden image " << golden << "; TAMBERLYN_UPDATE_GOLDEN=1 writes it, to be looked at before it is committed";
  auto expected = Image::fromPNGFile(golden, scale);
  ASSERT_TRUE(expected);
  cairo_surface_t* a = image.representation(scale);
  cairo_surface_t* b = expected->representation(scale);
  ASSERT_EQ(cairo_image_surface_get_width(a), cairo_image_surface_get_width(b));
  ASSERT_EQ(cairo_image_surface_get_height(a), cairo_image_surface_get_height(b));
  int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  int differing = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      RGBA p = image.pixel(x, y, scale), q = expected->pixel(x, y, scale);
      // Small antialiasing differences between cairo builds are tolerated.
      if (std::abs(p.alpha - q.alpha) > 0.05 || std::abs(p.red * p.alpha - q.red * q.alpha) > 0.05 ||
          std::abs(p.green * p.alpha - q.green * q.alpha) > 0.05 || std::abs(p.blue * p.alpha - q.blue * q.alpha) > 0.05)
        ++differing;
    }
  EXPECT_LE(differing, w * h / 500) << "compare with " << golden;
}

}  // namespace platform::testing
