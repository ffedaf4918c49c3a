/*
 * Checks how menu icon sets are read from folders of PNG files, chosen by setting name, paired by
 * the dark flag and joined into preview strips. Most tests write small solid images below a
 * temporary root made for that test, load the folder, then compare frame counts, variants present,
 * sizes or pixels. The shipped set is instead read from the source tree and compared with golden
 * images. Tinting and the PNG header check need no files and work on data in memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Tamberlyn/StatusMenu/TamberlynMenuIconBundle.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace tamberlyn;
using platform::Color;
using platform::Image;
using platform::Rect;
namespace fs = std::filesystem;

namespace {

// The fixture gives each test its own empty root folder, plus helpers that fill it with icon
// variants.
class IconBundleTest : public tamberlyn::testing::StatusMenuTest {
 public:
  void SetUp() override {
    StatusMenuTest::SetUp();
    // The process id keeps parallel runs apart and the test name keeps tests within one run apart,
    // so neither sees the other's folders.
    root = fs::temp_directory_path() / ("tamberlyn-icons-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left files under a reused process id; stale frames
    // would change the counts.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override {
    // The files go before the base class is torn down, the reverse of the order in SetUp.
    fs::remove_all(root);
    StatusMenuTest::TearDown();
  }

  // A square PNG of `side` pixels filled with `color`.
  static void writeImage(const fs::path& path, double side, const Color& color) {
    // The drawing block takes the colour by value, so it holds its own copy whenever it is run.
    auto image = Image::withSize({side, side}, false, [color](platform::GraphicsContext& c, const Rect& r) {
      c.fillRect(r, color);
      return true;
    });
    // ASSERT leaves only this helper, not the calling test, so after a failed write the test runs
    // on and may report further failures from the missing image.
    ASSERT_TRUE(image->writePNG(path));
  }
  // One variant: connected, disconnected and the listed frames, unless left out.
  void writeVariant(const fs::path& folder, const std::string& prefix, std::vector<int> frames, bool connected = true,
                    bool disconnected = true, double side = 16, Color color = Color::blackColor()) {
    // The folder is made even when no images are asked for, and an existing one is kept, so
    // several variants can be written into one folder by repeated calls.
    fs::create_directories(folder);
    if (connected) writeImage(folder / (prefix + "connected.png"), side, color);
    if (disconnected) writeImage(folder / (prefix + "disconnected.png"), side, color);
    // Frame numbers are used as given, without padding or sorting: {0, 2} with prefix "dark_"
    // writes dark_0.png and dark_2.png, which is how the tests make gaps.
    for (int f : frames) writeImage(folder / (prefix + std::to_string(f) + ".png"), side, color);
  }
  // Gives the frame numbers 0 to n - 1: upTo(3) is {0, 1, 2}, and zero gives an empty list.
  static std::vector<int> upTo(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
  }

  fs::path root;
};

// Each row builds one folder and states whether it loads, its frame count and which variants
// survive. Frames count from 0 up to the first one that cannot be used.
TEST_F(IconBundleTest, FolderRules) {
  struct Case {
    const char* name;
    std::function<void(IconBundleTest&, const fs::path&)> make;
    bool loads;
    int frames;
    bool hasTemplate, hasLight, hasDark;
  };
  using T = IconBundleTest;
  // Rows that must not load stop after false; the remaining fields are then zero or false and are
  // not read, because the loop skips them.
  const Case cases[] = {
      {"template only", [](T& t, auto& f) { t.writeVariant(f, "template_", upTo(12)); }, true, 12, true, false, false},
      {"light and dark",
       [](T& t, auto& f) {
         t.writeVariant(f, "light_", upTo(8));
         t.writeVariant(f, "dark_", upTo(8));
       },
       true, 8, false, true, true},
      {"frame counts differ",
       [](T& t, auto& f) {
         // Both variants are complete on their own, but 12 frames against 10 leaves no common
         // animation length, so the whole set is refused.
         t.writeVariant(f, "template_", upTo(12));
         t.writeVariant(f, "light_", upTo(10));
       },
       false},
      {"template lacks disconnected, colours complete",
       [](T& t, auto& f) {
         // An incomplete template is dropped without spoiling the set, since light and dark
         // together can carry it. The next row has the same template and no colours, and fails.
         t.writeVariant(f, "template_", upTo(5), true, false);
         t.writeVariant(f, "light_", upTo(5));
         t.writeVariant(f, "dark_", upTo(5));
       },
       true, 5, false, true, true},
      {"template lacks disconnected, no colours",
       [](T& t, auto& f) { t.writeVariant(f, "template_", upTo(5), true, false); }, false},
      {"gap at frame 3", [](T& t, auto& f) { t.writeVariant(f, "template_", {0, 1, 2, 4, 5}); }, true, 3, true, false, false},
      {"gap at frame 5", [](T& t, auto& f) { t.writeVariant(f, "template_", {0, 1, 2, 3, 4, 6}); }, true, 5, true, false, false},
      {"no frame 0", [](T& t, auto& f) { t.writeVariant(f, "template_", {1, 2, 3}); }, false},
      {"light alone", [](T& t, auto& f) { t.writeVariant(f, "light_", upTo(4)); }, false},
      {"template and dark",
       [](T& t, auto& f) {
         // Dark may accompany a template without light, whereas the row above shows that light by
         // itself is not enough.
         t.writeVariant(f, "template_", upTo(4));
         t.writeVariant(f, "dark_", upTo(4));
       },
       true, 4, true, false, true},
      {"at most 20 frames", [](T& t, auto& f) { t.writeVariant(f, "template_", upTo(25)); }, true, 20, true, false, false},
      {"extra files ignored",
       [](T& t, auto& f) {
         t.writeVariant(f, "template_", upTo(3));
         // Seven frames under an unknown prefix must neither add to the count of 3 nor clash with
         // it.
         t.writeVariant(f, "highlight_", upTo(7));
         std::ofstream(f / "README.txt") << "notes";
       },
       true, 3, true, false, false},
      {"a damaged frame ends the animation",
       [](T& t, auto& f) {
         t.writeVariant(f, "template_", upTo(6));
         // Overwrites a good frame with text that starts with the PNG signature, so the signature
         // alone must not be enough. Frames 0 and 1 remain, giving 2, though 3 to 5 are intact.
         std::ofstream(f / "template_2.png", std::ios::trunc) << "\x89PNG\r\n\x1a\n not really";
       },
       true, 2, true, false, false},
      {"an oversized image counts as missing",
       [](T& t, auto& f) {
         t.writeVariant(f, "template_", upTo(6));
         // The file is a valid PNG but 1100 pixels a side. Losing frame 4 leaves 0 to 3, so the
         // count is 4 and frame 5 is not reached.
         writeImage(f / "template_4.png", 1100, Color::blackColor());
       },
       true, 4, true, false, false},
      {"@2x images at twice the scale",
       [](T& t, auto& f) {
         fs::create_directories(f);
         // Only @2x files exist here. Their 32 pixels must come out as 16 points, which the size
         // check at the end of the loop confirms.
         for (const char* n : {"template_connected", "template_disconnected", "template_0", "template_1"})
           writeImage(f / (std::string(n) + "@2x.png"), 32, Color::blackColor());
       },
       true, 2, true, false, false},
      {"missing folder", [](T&, auto&) {}, false},
      {"a file, not a folder", [](T&, auto& f) { std::ofstream(f) << "x"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The running number gives each row a fresh folder, so files from one row cannot leak into the
    // next.
    fs::path folder = root / ("set" + std::to_string(n++) + ".TamberlynMenuIcons");
    c.make(*this, folder);
    auto set = TamberlynMenuIconBundle::load(folder, false);
    // An assertion rather than an expectation, since the lines below dereference the set when a
    // load was expected.
    ASSERT_EQ(static_cast<bool>(set), c.loads) << c.name;
    if (!set) continue;
    EXPECT_EQ(set->animationCount, c.frames) << c.name;
    EXPECT_EQ(set->animationStep, 0);
    EXPECT_EQ(static_cast<bool>(set->templateImages), c.hasTemplate) << c.name;
    EXPECT_EQ(static_cast<bool>(set->lightImages), c.hasLight) << c.name;
    EXPECT_EQ(static_cast<bool>(set->darkImages), c.hasDark) << c.name;
    if (set->templateImages) {
      // The template mark has to be on the state image and on every frame.
      EXPECT_TRUE(set->templateImages->connected->isTemplate());
      for (auto& frame : set->templateImages->animation) EXPECT_TRUE(frame->isTemplate());
      EXPECT_EQ(set->connectedImages().templateImage->size(), platform::Size(16, 16)) << c.name;
    }
  }
}

TEST_F(IconBundleTest, PairsTakeTheColourVariantOfTheMenuBar) {
  const Color red = Color::rgba(1, 0, 0), blue = Color::rgba(0, 0, 1);
  // A missing image yields a default pixel instead of a null dereference, so the comparison fails
  // with its message.
  auto colourOf = [](const std::shared_ptr<Image>& image) { return image ? image->pixel(2, 2) : platform::RGBA{}; };
  fs::path both = root / "Both.TamberlynMenuIcons", lightOnly = root / "LightOnly.TamberlynMenuIcons";
  writeVariant(both, "template_", upTo(3));
  writeVariant(both, "light_", upTo(3), true, true, 16, red);
  writeVariant(both, "dark_", upTo(3), true, true, 16, blue);
  writeVariant(lightOnly, "template_", upTo(3));
  writeVariant(lightOnly, "light_", upTo(3), true, true, 16, red);

  struct Case {
    fs::path folder;
    bool dark;
    Color expected;
  };
  // The last case asks for dark where only light exists, and the light images stand in: red, not
  // an empty overlay.
  for (const Case& c : {Case{both, false, red}, Case{both, true, blue}, Case{lightOnly, true, red}}) {
    auto set = TamberlynMenuIconBundle::load(c.folder, c.dark);
    ASSERT_TRUE(set);
    const platform::RGBA want = c.expected.resolved(platform::Appearance::aqua());
    // Step 2 is the last of the three frames, so the upper end of the valid range is covered with
    // both state images.
    for (auto pair : {set->connectedImages(), set->disconnectedImages(), set->animationImages(2)}) {
      EXPECT_TRUE(pair.templateImage);
      EXPECT_EQ(colourOf(pair.colorImage), want) << c.folder << " dark " << c.dark;
    }
    // Steps run from 0 to 2 here, so 3 is the first one past the end; -1 checks the other side.
    EXPECT_FALSE(set->animationImages(3).templateImage) << "a step beyond the animation gives nothing";
    EXPECT_FALSE(set->animationImages(-1).templateImage);
  }
  // A template-only set has no colour overlay.
  auto plain = root / "Plain.TamberlynMenuIcons";
  writeVariant(plain, "template_", upTo(2));
  auto set = TamberlynMenuIconBundle::load(plain, true);
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->connectedImages().colorImage);
  EXPECT_FALSE(set->previewImages().colorImage);
}

TEST_F(IconBundleTest, PreviewStripsSpaceTheImagesAndShowTheMiddleFrame) {
  struct Case {
    double side, stripWidth;
  };
  // Images start 25 points apart while they are narrower than 25, otherwise their side plus 4. A
  // side of 24 gives 24 + 50 = 74 with 1 point between images; a side of 25 gives 25 + 58 = 83
  // with 4 between.
  for (Case c : {Case{18, 18 + 2 * 25}, Case{24, 24 + 2 * 25}, Case{25, 25 + 2 * 29}, Case{30, 30 + 2 * 34}}) {
    fs::path folder = root / ("Side" + std::to_string(int(c.side)) + ".TamberlynMenuIcons");
    writeVariant(folder, "template_", upTo(4), true, true, c.side);
    auto set = TamberlynMenuIconBundle::load(folder, false);
    ASSERT_TRUE(set);
    auto strips = set->previewImages();
    ASSERT_TRUE(strips.templateImage);
    EXPECT_EQ(strips.templateImage->size(), platform::Size(c.stripWidth, c.side));
    EXPECT_EQ(set->previewImage()->size(), strips.templateImage->size());
  }
  // Twelve frames, each its own shade: frame 6 stands between connected and disconnected.
  fs::path folder = root / "Shades.TamberlynMenuIcons";
  // Writes just the two red state images; the loop below adds the twelve light frames. Dark needs
  // twelve as well, or the differing counts would make the load fail.
  writeVariant(folder, "light_", {}, true, true, 18, Color::rgba(1, 0, 0));
  writeVariant(folder, "dark_", upTo(12), true, true, 18, Color::rgba(0, 0, 1));
  // Green rises from 0 in frame 0 to 1 in frame 11, so a pixel tells which frame was drawn.
  for (int f = 0; f < 12; ++f)
    writeImage(folder / ("light_" + std::to_string(f) + ".png"), 18, Color::rgba(0, f / 11.0, 0));
  auto set = TamberlynMenuIconBundle::load(folder, false);
  ASSERT_TRUE(set);
  auto preview = set->previewImage();
  ASSERT_TRUE(preview) << "a set without template images previews its colour strip";
  EXPECT_FALSE(set->previewImages().templateImage);
  // With 18 point images the second starts at x = 25, so x = 30 lies inside it. The middle of 12
  // frames is 12 / 2 = 6, whose green is 6 / 11, about 0.545.
  EXPECT_NEAR(preview->pixel(25 + 5, 5).green, 6 / 11.0, 0.01);
  EXPECT_NEAR(preview->pixel(5, 5).red, 1, 0.01);
  EXPECT_NEAR(preview->pixel(50 + 5, 5).red, 1, 0.01);
  // The first image ends at 18 and the next starts at 25, so x = 20 falls in the gap.
  EXPECT_EQ(preview->pixel(20, 5).alpha, 0) << "nothing between the images";
}

TEST_F(IconBundleTest, TintingKeepsTheColourWhereTheImageIsOpaque) {
  // The left half is opaque and coloured, the right half black at half alpha, so replaced colour
  // and kept alpha can be told apart.
  auto half = Image::withSize({4, 2}, false, [](platform::GraphicsContext& c, const Rect&) {
    c.fillRect(Rect(0, 0, 2, 2), Color::rgba(0.2, 0.4, 0.6, 1));
    c.fillRect(Rect(2, 0, 2, 2), Color::rgba(0, 0, 0, 0.5));
    return true;
  });
  auto tinted = tintedImage(half, Color::whiteColor());
  EXPECT_EQ(tinted->size(), half->size());
  auto left = tinted->pixel(0, 0), right = tinted->pixel(3, 0);
  EXPECT_NEAR(left.red, 1, 0.01);
  EXPECT_NEAR(left.alpha, 1, 0.01);
  // The black half turns white as well, with its alpha still 0.5: the tint supplies the colour and
  // the image only the coverage.
  EXPECT_NEAR(right.green, 1, 0.01);
  EXPECT_NEAR(right.alpha, 0.5, 0.01);
}

TEST_F(IconBundleTest, TheSettingNamesOnlyAPlainSetAndAnythingElseGivesDefault) {
  fs::path icons = root / "Menu Icons";
  // Each loadable set has its own frame count, so the count shows which one was chosen: 2 for
  // Default, 7 for Custom, 5 for Outside.
  writeVariant(icons / "Default.TamberlynMenuIcons", "template_", upTo(2));
  writeVariant(icons / "Custom.TamberlynMenuIcons", "template_", upTo(7));
  writeVariant(root / "Outside.TamberlynMenuIcons", "template_", upTo(5));
  // Both state images are there but no frames, so the folder exists and still cannot be loaded.
  writeVariant(icons / "Broken.TamberlynMenuIcons", "template_", {}, true, true);
  platform::Bundle app(root);
  struct Case {
    std::string setting;
    int frames;
  };
  // Reaching the set beside the icons folder through "../Outside" would show 5 frames instead of
  // 2. The last setting passes its length of 8 so that the embedded null stays in the string;
  // without it the text would end at "Custom" and match that set.
  for (const Case& c : {Case{"Custom", 7}, Case{"Default", 2}, Case{"Missing", 2}, Case{"Broken", 2}, Case{"", 2},
                        Case{".", 2}, Case{"..", 2}, Case{"../Outside", 2}, Case{"Custom/..", 2},
                        Case{std::string("Custom\0x", 8), 2}}) {
    auto set = chooseMenuIconBundle(app, c.setting, false);
    ASSERT_TRUE(set) << c.setting;
    EXPECT_EQ(set->animationCount, c.frames) << c.setting;
  }
  EXPECT_FALSE(isPlainIconSetName("a/b"));
  EXPECT_TRUE(isPlainIconSetName("My Icons"));
  // With no usable Default either, there is no set.
  fs::remove_all(icons / "Default.TamberlynMenuIcons");
  // The fallback is itself loaded from disk, so callers must be ready for an empty result.
  EXPECT_FALSE(chooseMenuIconBundle(app, "Missing", false));
}

TEST_F(IconBundleTest, TheShippedDefaultSetLoads) {
  // TAMBERLYN_SOURCE_DIR has to be defined by the build, as the resources are read from the source
  // tree.
  platform::Bundle app(fs::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn");
  auto set = chooseMenuIconBundle(app, "Default", false);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->animationCount, 12);
  ASSERT_TRUE(set->templateImages);
  EXPECT_EQ(set->connectedImages().templateImage->size(), platform::Size(18, 18));
  for (bool dark : {false, true}) {
    // Loads the folder directly for each value of the dark flag, each with its own golden image.
    auto shown = TamberlynMenuIconBundle::load(app.resourcePath() / "Menu Icons" / "Default.TamberlynMenuIcons", dark);
    ASSERT_TRUE(shown);
    platform::testing::expectMatchesGolden(*shown->previewImage(), dark ? "default-preview-dark" : "default-preview-light", 2);
  }
}

TEST(PNGHeader, OnlySmallWellFormedHeadersPass) {
  // Builds the first 24 bytes of a PNG: 8 of signature, then 4 each for chunk length, chunk type,
  // width and height.
  auto header = [](std::uint32_t w, std::uint32_t h, const char* chunk = "IHDR", std::uint32_t length = 13) {
    std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // PNG numbers have the high byte first: 13 becomes 0, 0, 0, 13, and 1024 becomes 0, 0, 4, 0.
    for (std::uint32_t v : {length}) for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(chunk[i]));
    for (std::uint32_t v : {w, h}) for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    return b;
  };
  const auto full = header(18, 18);
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // With a limit of 1024 a side of exactly 1024 passes and 1025 does not. Zero sides, a first
  // chunk other than IHDR, a length other than 13 and a header one byte short at 23 are refused
  // too.
  const Case cases[] = {
      {header(18, 18), true},       {header(1024, 1), true},     {header(1025, 18), false},
      {header(18, 0xFFFFFFFF), false}, {header(0, 18), false},    {header(18, 18, "IDAT"), false},
      {header(18, 18, "IHDR", 12), false},
      {std::vector<std::uint8_t>(full.begin(), full.begin() + 23), false},
      {{'G', 'I', 'F', '8', '9', 'a'}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAcceptablePNGHeader(c.bytes.data(), c.bytes.size(), 1024), c.ok);
  // The length of 24 would be enough, so it is the null pointer that must be refused, before any
  // byte is read.
  EXPECT_FALSE(isAcceptablePNGHeader(nullptr, 24, 1024));
}

}  // namespace
