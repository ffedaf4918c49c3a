/*
 * Renders small square buttons, pop-up cells and aligned text off screen through HeadlessHost and
 * checks their pixels, either against a stored golden image or against a second render. The
 * helpers build cells in a fixed state, and differingPixels turns two renders into a count that a
 * test expects to be zero or above zero. Some looks are checked against a simpler drawing instead,
 * such as the bezel alone or an ordinary text field. The last test leaves rendering aside and
 * checks the bounds of the string array lookup.
 */
#include "Tamberlyn/Preferences/PreferenceCells.hpp"

#include "platform/ui/Appearance.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/View.hpp"
#include "tests/support/GoldenImage.hpp"

#include <gtest/gtest.h>

using namespace platform;
using platform::testing::expectMatchesGolden;
using tamberlyn::AlignedTextCell;
using tamberlyn::SmallSquareButtonCell;
using tamberlyn::SmallSquarePopUpButtonCell;

namespace {

// The number of pixels that differ between two renders of the same size.
int differingPixels(const Image& a, const Image& b, double scale)
{
    // Only the size of a is read, so b must cover at least the same area. The loops run over
    // device pixels: a 30 by 23 point button at scale 2 gives 60 by 46.
    const int w = static_cast<int>(a.size().width * scale), h = static_cast<int>(a.size().height * scale);
    int differing = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            differing += a.pixel(x, y, scale) == b.pixel(x, y, scale) ? 0 : 1;
        }
    }
    return differing;
}

std::shared_ptr<SmallSquareButtonCell> squareButton(bool enabled, bool highlighted)
{
    auto button = std::make_shared<SmallSquareButtonCell>(Rect(0, 0, 30, 23));
    button->setImage(Image::systemImageNamed("NSAddTemplate"));
    button->setImagePosition(ImagePosition::imageOnly);
    button->setEnabled(enabled);
    button->setHighlighted(highlighted);
    return button;
}

// What the pop-up cell's bezel alone draws.
class BezelOnly : public View {
public:
    using View::View;
    void draw(GraphicsContext& context, const Rect&) override
    {
        Rect b = bounds();
        // For the 40 by 23 bounds used below this is a rect at (0.5, 1.5), 38 wide and 20 high. It
        // has to match where the pop-up cell puts its own bezel, or the zero-difference check
        // without an image fails.
        tamberlyn::drawSmallSquareBezel(context, true, false, {b.x() + 0.5, b.y() + 1.5, b.width() - 2, b.height() - 3});
    }
};

std::shared_ptr<SmallSquarePopUpButtonCell> squarePopUp(std::shared_ptr<Image> image)
{
    auto popUp = std::make_shared<SmallSquarePopUpButtonCell>(Rect(0, 0, 40, 23));
    popUp->addItemsWithTitles({""});
    popUp->selectItemAtIndex(0);
    // The image is set on the selected item, not on the cell; a null pointer leaves that item
    // without one.
    popUp->itemAtIndex(0)->image = std::move(image);
    return popUp;
}

} // namespace

TEST(PreferenceCells, SquareBezelInEachStateAndAppearance)
{
    for (auto [appearance, name] : {std::pair{Appearance::aqua(), "square-bezel-light"},
                                    std::pair{Appearance::darkAqua(), "square-bezel-dark"}}) {
        // Three buttons of 30 points at 0, 35 and 70 leave gaps of 5 and end at 100, inside the
        // 110-point root.
        auto root = std::make_shared<View>(Rect(0, 0, 110, 23));
        root->setAppearance(appearance);
        const struct {
            double x;
            bool enabled, highlighted;
        } looks[] = {{0, true, false}, {35, true, true}, {70, false, false}};
        for (const auto& look : looks) {
            auto button = squareButton(look.enabled, look.highlighted);
            button->setFrameOrigin({look.x, 0});
            root->addSubview(button);
        }
        expectMatchesGolden(*HeadlessHost::renderView(*root, 2), name, 2);

        // Disabled wins over highlighted.
        auto disabled = squareButton(false, false), disabledHighlighted = squareButton(false, true);
        // These two are rendered on their own, not under root, so the appearance has to be set on
        // each of them.
        disabled->setAppearance(appearance);
        disabledHighlighted->setAppearance(appearance);
        EXPECT_EQ(differingPixels(*HeadlessHost::renderView(*disabled, 2), *HeadlessHost::renderView(*disabledHighlighted, 2), 2), 0)
            << name;
    }
}

TEST(PreferenceCells, PopUpDrawsItsImageSmallerWithAnArrow)
{
    auto root = std::make_shared<View>(Rect(0, 0, 85, 23));
    auto action = squarePopUp(Image::systemImageNamed("NSActionTemplate"));
    auto other = squarePopUp(Image::systemImageNamed("NSAddTemplate"));
    other->setFrameOrigin({45, 0});
    root->addSubview(action);
    root->addSubview(other);
    expectMatchesGolden(*HeadlessHost::renderView(*root, 2), "square-popup-images", 2);

    // Without an image: no image and no arrow, only the bezel.
    auto none = squarePopUp(nullptr);
    BezelOnly bezel(Rect(0, 0, 40, 23));
    EXPECT_EQ(differingPixels(*HeadlessHost::renderView(*none, 2), *HeadlessHost::renderView(bezel, 2), 2), 0);
    // Shows that the comparison can see an image at all; without it the zero above would also pass
    // if the cell drew nothing but bezels.
    EXPECT_GT(differingPixels(*HeadlessHost::renderView(*action, 2), *HeadlessHost::renderView(bezel, 2), 2), 0);
}

TEST(PreferenceCells, ArrowIsASixByFourTrianglePointingDown)
{
    auto arrow = tamberlyn::popUpArrowImage();
    EXPECT_TRUE(arrow->isTemplate());
    EXPECT_EQ(arrow->size(), Size(6, 4));
    // Rows from the top: the wide edge first, narrowing to the point at the bottom.
    auto inkInRow = [&](int y) {
        // At scale 4 the 6 by 4 point arrow is 24 pixels wide and 16 high, so rows run from 0 to
        // 15.
        double ink = 0;
        for (int x = 0; x < 24; ++x) {
            ink += arrow->pixel(x, y, 4).alpha;
        }
        return ink;
    };
    // A straight-sided triangle covers about 24 * (1 - 1.5 / 16) = 21.75 pixels in row 1, 11.25 in
    // row 8 and 2.25 in row 14.
    EXPECT_GT(inkInRow(1), 20);
    EXPECT_GT(inkInRow(1), inkInRow(8));
    EXPECT_GT(inkInRow(8), inkInRow(14));
    // Near the tip the left edge must be bare while the middle is still solid, which tells a
    // triangle from a block that only fades downwards.
    EXPECT_LT(arrow->pixel(0, 14, 4).alpha, 0.1);
    EXPECT_GT(arrow->pixel(12, 12, 4).alpha, 0.9);
}

namespace {

// The first row from the top with any ink.
int firstInkedRow(TextField& field)
{
    // Text and frame are set here so that both kinds of field are measured alike. The clear
    // background leaves alpha to the glyphs, and the 0.2 threshold skips faint antialiased edges.
    // The result is -1 when no row has ink.
    field.setStringValue("Hg");
    field.setFrame({0, 0, 60, 20});
    auto image = HeadlessHost::renderView(field, 1, Color::clearColor());
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 60; ++x) {
            if (image->pixel(x, y).alpha > 0.2) {
                return y;
            }
        }
    }
    return -1;
}

} // namespace

TEST(PreferenceCells, AlignedTextSitsInTheLowerPartOfItsRow)
{
    AlignedTextCell cell;
    TextField plain;
    const int aligned = firstInkedRow(cell), unaligned = firstInkedRow(plain);
    ASSERT_GE(unaligned, 0);
    EXPECT_GE(aligned, 6);  // inside the lower 14 points
    // The lower 14 points of a 20-point row start at 6, so the same text must begin exactly 6 rows
    // later than in the plain field.
    EXPECT_EQ(aligned, unaligned + 6);
}

TEST(PreferenceCells, StringArrayElementOnlyInRange)
{
    const std::vector<std::string> array{"a", "b"};
    // The index is signed, so -1 must give nothing instead of wrapping to a huge position; with
    // two elements, 2 is the first index past the end.
    const std::vector<std::pair<long, std::optional<std::string>>> cases{
        {0, "a"}, {1, "b"}, {2, std::nullopt}, {-1, std::nullopt}};
    for (const auto& [index, expected] : cases) {
        EXPECT_EQ(tamberlyn::stringArrayElementIfInRange(array, index), expected) << index;
    }
    EXPECT_EQ(tamberlyn::stringArrayElementIfInRange({}, 0), std::nullopt);
}
