/*
 * Drives the preferences alert through a headless window host: show builds a window, attaches it
 * as a sheet to the parent, and a button press delivers one result and takes the sheet down. The
 * fixture supplies the parent window and the image lookup, and partsOf finds the controls again by
 * walking the content view. The tests cover the layout arithmetic, the answer for each way of
 * pressing, an alert without a living parent, and an alert that is shown again or destroyed while
 * its sheet is up. Queued run loop work is drained before the parent window is released.
 */
#include "Tamberlyn/Preferences/PreferencesAlertWindow.hpp"

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Event.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace platform;
using tamberlyn::PreferencesAlertWindow;
using tamberlyn::PreferencesAlertWindowButton;
using tamberlyn::PreferencesAlertWindowResult;

namespace {

// The alert's parts in the order it adds them.
struct Parts {
    // Non-owning pointers into the window's subviews, usable only while that window is alive. A
    // part that is not found stays null.
    ImageView* icon = nullptr;
    TextField* title = nullptr;
    TextField* message = nullptr;
    Button* checkbox = nullptr;
    Button* first = nullptr;
    Button* second = nullptr;
};

// Text fields are told apart by order alone: the first one met is the title, the next the message.
// A switch button is the checkbox, and the remaining buttons keep their order, so a change in the
// order in which the alert adds its views changes what this returns.
Parts partsOf(Window& window)
{
    Parts parts;
    std::vector<Button*> buttons;
    for (const auto& view : window.contentView()->subviews()) {
        if (auto icon = dynamic_cast<ImageView*>(view.get())) {
            parts.icon = icon;
        } else if (auto field = dynamic_cast<TextField*>(view.get())) {
            (parts.title ? parts.message : parts.title) = field;
        } else if (auto button = dynamic_cast<Button*>(view.get())) {
            if (button->buttonType() == ButtonType::switchButton) {
                parts.checkbox = button;
            } else {
                buttons.push_back(button);
            }
        }
    }
    parts.first = buttons.empty() ? nullptr : buttons[0];
    parts.second = buttons.size() > 1 ? buttons[1] : nullptr;
    return parts;
}

class PreferencesAlertWindowTest : public WindowHostTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so its host is there for as long as
        // this class has windows.
        WindowHostTest::SetUp();
        const auto resources = std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn";
        // Maps an image name to a file in the source tree, with the "@2x" suffix at scale 2; a
        // name without a file gives nothing. The lambda holds its own copy of the directory, since
        // the locator outlives this function.
        Image::setResourceLocator([resources](const std::string& name, int scale) -> std::optional<std::filesystem::path> {
            auto path = resources / (scale == 2 ? name + "@2x.png" : name + ".png");
            return std::filesystem::exists(path) ? std::optional(path) : std::nullopt;
        });
        parent = std::make_shared<Window>(Rect(200, 200, 700, 500), WindowStyleMask::titled);
        parent->makeKeyAndOrderFront();
    }
    void TearDown() override
    {
        // Work still queued may refer to the windows, so it runs before the parent is released.
        drain();
        parent.reset();
        // The locator and the named image cache are static state shared with other tests; both are
        // cleared so that no image found through this directory carries over.
        Image::setResourceLocator({});
        Image::clearNamedCache();
        WindowHostTest::TearDown();
    }
    static void drain()
    {
        // Repeats until a turn reports that it did nothing more, so work queued by other queued
        // work runs too.
        while (RunLoop::main().runOnce()) {
        }
    }
    void clickButton(Window& window, Button& button)
    {
        // The buttons are direct subviews of the content view, so the middle of the frame can
        // serve as the click position in the window without conversion.
        const Rect f = button.frame();
        host->click(window, {f.midX(), f.midY()});
    }

    std::shared_ptr<Window> parent;
};

const std::string kShort = "Sort the connections by name?";
const std::string kLong =
    "Sorting puts every connection and folder of this list in alphabetical order. The order you made by hand is "
    "lost, and nested folders are sorted as well when you choose so below. This cannot be undone from here, but "
    "you can drag the entries back where you want them at any time afterwards.";

TEST_F(PreferencesAlertWindowTest, LaysOutEveryPartFromTheTopAndShrinksToTheButtons)
{
    struct Case {
        const char* what;
        std::optional<std::string> first, second, checkbox;
        // A reference, so it must be bound to a string that outlives the table, as kShort and
        // kLong do. A literal here would create a temporary that is gone before the loop runs.
        const std::string& message;
        // The title expected on screen, which differs from first when none is given: the alert
        // then falls back to "OK".
        std::string firstTitle;
    };
    const std::vector<Case> cases{
        {"one button", "Sort", std::nullopt, std::nullopt, kShort, "Sort"},
        {"two buttons", "Sort", "Cancel", std::nullopt, kShort, "Sort"},
        {"a wide first title", "Sort every folder and all of its nested folders", "Cancel", std::nullopt, kShort,
         "Sort every folder and all of its nested folders"},
        {"no first title", std::nullopt, std::nullopt, std::nullopt, kShort, "OK"},
        {"a checkbox", "Sort", "Cancel", "Sort items in nested folders", kShort, "Sort"},
        {"a long message", "Sort", "Cancel", std::nullopt, kLong, "Sort"},
        {"a long message and a checkbox", "Sort", "Cancel", "Sort items in nested folders", kLong, "Sort"},
    };
    // Collects the content height of each case by its label, for the comparisons after the loop.
    std::map<std::string, double> heights;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreferencesAlertWindow alert(parent);
        alert.show("Sort Connections", c.message, c.first, c.second, c.checkbox, false, true, {});
        ASSERT_TRUE(alert.window);
        Window& window = *alert.window;
        EXPECT_EQ(window.title(), "Sort Connections");
        EXPECT_EQ(parent->attachedSheet(), &window);
        const Size content = window.contentSize();
        EXPECT_EQ(content.width, 400);
        const double h = content.height;
        heights[c.what] = h;

        Parts p = partsOf(window);
        ASSERT_TRUE(p.icon && p.title && p.message && p.first);
        // The y axis grows upwards, so distances from the top are subtracted from the height. With
        // h = 200 the icon sits at y = 114 and its top edge at 178, 22 below the top.
        EXPECT_EQ(p.icon->frame(), Rect(18, h - 22 - 64, 64, 64));
        ASSERT_TRUE(p.icon->image());
        EXPECT_EQ(p.icon->image()->name(), "Tamberlyn");
        EXPECT_EQ(p.icon->imageScaling(), ImageScaling::proportionallyDown);

        // The text column starts 8 points right of the icon (18 + 64 + 8 = 90) and ends at 378,
        // which leaves 22 points to the right edge of the 400-point window.
        EXPECT_EQ(p.title->frame(), Rect(90, h - 22 - 17, 288, 17));
        EXPECT_EQ(p.title->stringValue(), "Sort Connections");
        EXPECT_EQ(p.title->font().weight(), FontWeight::bold);
        EXPECT_EQ(p.title->font().pointSize(), 13);

        const Rect m = p.message->frame();
        EXPECT_EQ(m.x(), 90);
        EXPECT_EQ(m.width(), 288);
        // The message height follows from wrapping the text at the column's width, so a longer
        // message pushes everything below it down and makes the window taller.
        EXPECT_EQ(m.height(), p.message->cellSizeForWidth(288).height);
        EXPECT_EQ(m.y(), p.title->frame().y() - 11 - m.height());
        EXPECT_EQ(p.message->font().pointSize(), 11);
        for (TextField* field : {p.title, p.message}) {
            EXPECT_FALSE(field->isBezeled() || field->drawsBackground() || field->isEditable() || field->isSelectable());
        }

        // The lower edge of whatever stands directly over the buttons: the message, or the
        // checkbox when there is one.
        double above = m.y();
        EXPECT_EQ(p.checkbox != nullptr, c.checkbox.has_value());
        EXPECT_EQ(alert.checkboxControl.get(), p.checkbox);
        if (p.checkbox) {
            EXPECT_EQ(p.checkbox->title(), *c.checkbox);
            // The position subtracts the checkbox's fitting height, while the frame itself has a
            // fixed height of 18.
            EXPECT_EQ(p.checkbox->frame(), Rect(90, m.y() - 11 - p.checkbox->fittingSize().height, 288, 18));
            above = p.checkbox->frame().y();
        }

        const Rect f = p.first->frame();
        EXPECT_EQ(p.first->title(), c.firstTitle);
        EXPECT_EQ(f.width(), std::max(100.0, p.first->fittingSize().width));
        // Buttons are laid out from the right. At the minimum width of 100 the first starts at 400
        // - 100 - 12 = 288 and the second at 288 - 100 - 2 = 186; a wider title moves its left
        // edge, not its right one.
        EXPECT_EQ(f.x(), 400 - f.width() - 12);
        EXPECT_EQ(f.y(), above - 22 - f.height());
        EXPECT_EQ(f.y(), 12);  // the window ends 12 points below the buttons
        EXPECT_EQ(p.first->keyEquivalent(), kReturnKeyEquivalent);
        EXPECT_EQ(p.first->bezelStyle(), BezelStyle::rounded);

        EXPECT_EQ(p.second != nullptr, c.second.has_value());
        if (p.second) {
            const Rect s = p.second->frame();
            EXPECT_EQ(p.second->title(), *c.second);
            EXPECT_EQ(s.width(), std::max(100.0, p.second->fittingSize().width));
            EXPECT_EQ(s.x(), f.x() - s.width() - 2);
            EXPECT_EQ(s.y(), f.y());
            EXPECT_EQ(p.second->keyEquivalent(), "");
        }
        for (const auto& view : window.contentView()->subviews()) {
            // The right and bottom margins are the flexible ones, so each view keeps its distance
            // from the left and top edges when the content height changes.
            EXPECT_EQ(view->autoresizingMask(), Autoresizing::maxXMargin | Autoresizing::minYMargin);
        }
        alert.close();
    }
    EXPECT_GT(heights["a long message"], heights["two buttons"]);
    EXPECT_GT(heights["a checkbox"], heights["two buttons"]);
    EXPECT_GT(heights["a long message and a checkbox"], heights["a long message"]);
    // The second button stands beside the first, so it adds no height.
    EXPECT_EQ(heights["one button"], heights["two buttons"]);
}

TEST_F(PreferencesAlertWindowTest, AnswersWithTheButtonAndTheCheckboxWhileTheSheetIsUp)
{
    struct Case {
        const char* what;
        std::optional<std::string> checkbox;
        bool checkboxOn, checkboxEnabled;
        int press;  // 0: Return, 1: click the first button, 2: click the second
        PreferencesAlertWindowButton button;
        // Without a checkbox the result carries no value at all, which is different from a
        // checkbox that is off.
        std::optional<bool> checkboxSelected;
    };
    const std::vector<Case> cases{
        {"Return", std::nullopt, false, true, 0, PreferencesAlertWindowButton::first, std::nullopt},
        {"first", std::nullopt, false, true, 1, PreferencesAlertWindowButton::first, std::nullopt},
        {"second", std::nullopt, false, true, 2, PreferencesAlertWindowButton::second, std::nullopt},
        {"checkbox on", "Nested", true, true, 1, PreferencesAlertWindowButton::first, true},
        {"checkbox off", "Nested", false, true, 2, PreferencesAlertWindowButton::second, false},
        {"checkbox disabled on", "Nested", true, false, 0, PreferencesAlertWindowButton::first, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreferencesAlertWindow alert(parent);
        std::vector<PreferencesAlertWindowResult> results;
        // Recorded inside the callback, because the sheet must still be attached and visible at
        // that moment and is gone once the press returns.
        Window* sheetDuringCallback = nullptr;
        bool visibleDuringCallback = false;
        alert.show("Sort", kShort, "Sort", "Cancel", c.checkbox, c.checkboxOn, c.checkboxEnabled,
                   [&](const PreferencesAlertWindowResult& result) {
                       results.push_back(result);
                       sheetDuringCallback = parent->attachedSheet();
                       visibleDuringCallback = alert.window && alert.window->isVisible();
                   });
        // The alert lets go of its window when it is answered; this second owner keeps the sheet
        // and its controls alive for the checks after the press.
        std::shared_ptr<Window> sheet = alert.window;
        ASSERT_TRUE(sheet);
        Parts p = partsOf(*sheet);
        if (p.checkbox) {
            EXPECT_EQ(p.checkbox->isEnabled(), c.checkboxEnabled);
        }
        if (c.press == 0) {
            // Return reaches the first button through its key equivalent, so no control has to be
            // named.
            host->keyDown(KeyCode::returnKey, "\r");
        } else {
            clickButton(*sheet, *(c.press == 1 ? p.first : p.second));
        }
        // Exactly one answer per press; the assertion also guards the reads of results[0] below.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].button, c.button);
        // A disabled checkbox still reports its state: the last case shows it on and disabled, and
        // expects true.
        EXPECT_EQ(results[0].checkboxSelected, c.checkboxSelected);
        EXPECT_EQ(sheetDuringCallback, sheet.get());
        EXPECT_TRUE(visibleDuringCallback);

        // The alert must be fully reset here, before the drain below, so that it can be shown
        // again at once.
        EXPECT_EQ(parent->attachedSheet(), nullptr);
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(alert.window, nullptr);
        EXPECT_EQ(alert.checkboxControl, nullptr);
        EXPECT_FALSE(alert.callback);
        drain();
    }
}

TEST_F(PreferencesAlertWindowTest, WithoutAParentTheWindowIsBuiltAndNotShown)
{
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "released parent" : "no parent");
        std::weak_ptr<Window> gone;
        if (released) {
            // The only owner is the temporary, so the window is destroyed at the end of this
            // statement and the weak pointer is already expired when the alert receives it.
            gone = std::make_shared<Window>(Rect(0, 0, 300, 200), WindowStyleMask::titled);
        }
        PreferencesAlertWindow alert(gone);
        alert.show("Sort", kShort, std::nullopt, std::nullopt, std::nullopt, false, true, {});
        ASSERT_TRUE(alert.window);
        EXPECT_FALSE(alert.window->isVisible());
        EXPECT_FALSE(alert.window->isSheet());
        EXPECT_EQ(alert.window->contentSize().width, 400);
        // The fixture's parent is on screen but was not passed in, so it must not be picked up as
        // a substitute.
        EXPECT_EQ(parent->attachedSheet(), nullptr);
        // Without a callback the button still ends the alert.
        partsOf(*alert.window).first->performClick();
        EXPECT_EQ(alert.window, nullptr);
    }
}

TEST_F(PreferencesAlertWindowTest, ShowingAgainOrDroppingTheAlertNeverStrandsASheet)
{
    // Shown again while up: the earlier sheet goes without an answer, the new one answers.
    {
        PreferencesAlertWindow alert(parent);
        int earlier = 0, later = 0;
        alert.show("One", kShort, std::nullopt, std::nullopt, std::nullopt, false, true,
                   [&](const PreferencesAlertWindowResult&) { ++earlier; });
        // Keeps the replaced window alive, so that its visibility can still be read after the
        // second show.
        std::shared_ptr<Window> first = alert.window;
        alert.show("Two", kShort, std::nullopt, std::nullopt, std::nullopt, false, true,
                   [&](const PreferencesAlertWindowResult&) { ++later; });
        EXPECT_FALSE(first->isVisible());
        EXPECT_EQ(parent->attachedSheet(), alert.window.get());
        EXPECT_EQ(alert.window->title(), "Two");
        host->keyDown(KeyCode::returnKey, "\r");
        // Being replaced does not count as an answer, so the first callback is not called.
        EXPECT_EQ(earlier, 0);
        EXPECT_EQ(later, 1);
        EXPECT_EQ(parent->attachedSheet(), nullptr);

        // Shown again from its own callback: the new sheet stays up.
        alert.show("Three", kShort, std::nullopt, std::nullopt, std::nullopt, false, true,
                   [&](const PreferencesAlertWindowResult&) {
                       // This show runs while "Three" is still being answered. Clearing the
                       // alert's state after the callback would take down "Four", so the old
                       // sheet's clean-up has to leave the new window alone.
                       alert.show("Four", kShort, std::nullopt, std::nullopt, std::nullopt, false, true, {});
                   });
        host->keyDown(KeyCode::returnKey, "\r");
        ASSERT_TRUE(alert.window);
        EXPECT_EQ(alert.window->title(), "Four");
        EXPECT_EQ(parent->attachedSheet(), alert.window.get());
        drain();
    }
    // "Four" was still up when the block ended, so the alert's destruction has to detach its sheet
    // from the parent.
    EXPECT_EQ(parent->attachedSheet(), nullptr);  // dropped while up

    // Dropped from its own callback.
    auto alert = std::make_unique<PreferencesAlertWindow>(parent);
    bool called = false;
    alert->show("Sort", kShort, std::nullopt, std::nullopt, std::nullopt, false, true,
                [&](const PreferencesAlertWindowResult&) {
                    called = true;
                    // Destroys the alert from within its own callback, so the code that made the
                    // call cannot use the alert's members afterwards. The pointer is captured by
                    // reference and outlives the press.
                    alert.reset();
                });
    host->keyDown(KeyCode::returnKey, "\r");
    EXPECT_TRUE(called);
    EXPECT_EQ(parent->attachedSheet(), nullptr);
    drain();
    // Only the sheet goes away; the parent window stays on screen through both the replacements
    // and the destruction.
    EXPECT_TRUE(parent->isVisible());
}

} // namespace
