/*
 * Builds an alert from top to bottom in a window that starts too tall, then sizes the window to
 * what was placed. Each piece is positioned from the bottom edge of the one above, with y pointing
 * up, so the layout must run in order: title, message, checkbox, buttons. A button press goes
 * through a weak token to the alert and on to answer, which calls the callback and then removes
 * the sheet. The callback may show the alert again, close it or destroy it, and the order of steps
 * in answer allows for each case.
 */
#include "Tamberlyn/Preferences/PreferencesAlertWindow.hpp"

#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

#include <algorithm>

namespace tamberlyn {

using platform::Button;
using platform::Rect;
using platform::TextField;

namespace {

constexpr double kWidth = 400;
// Only the height for layout and the limit for the message; the final height comes from the
// content.
constexpr double kHeight = 500;
constexpr double kMinimumButtonWidth = 100;
// Everything keeps its distance from the top left when the window shrinks to its content.
constexpr unsigned kPinnedTopLeft = platform::Autoresizing::maxXMargin | platform::Autoresizing::minYMargin;

std::shared_ptr<TextField> label(const std::string& text, const platform::Font& font)
{
    auto field = std::make_shared<TextField>();
    field->setStringValue(text);
    field->setFont(font);
    field->setBezeled(false);
    field->setBordered(false);
    field->setDrawsBackground(false);
    field->setEditable(false);
    field->setSelectable(false);
    field->setAlignment(platform::TextAlignment::left);
    field->setAutoresizingMask(kPinnedTopLeft);
    return field;
}

// Sizes the button to its title but never below the minimum, so a short title such as "OK" still
// gives a button 100 points wide.
std::shared_ptr<Button> pushButton(const std::string& title, std::function<void()> action)
{
    auto button = Button::buttonWithTitle(title, [action = std::move(action)](platform::Control&) { action(); });
    button->setBezelStyle(platform::BezelStyle::rounded);
    button->sizeToFit();
    Rect frame = button->frame();
    button->setFrameSize({std::max(frame.width(), kMinimumButtonWidth), frame.height()});
    button->setAutoresizingMask(kPinnedTopLeft);
    return button;
}

// Accepts null, so it can be called before the first show and after close. A window that never
// became a sheet has no sheet parent and is only ordered out.
void takeDown(const std::shared_ptr<platform::Window>& shown)
{
    if (!shown) {
        return;
    }
    shown->orderOut();
    if (auto parent = shown->sheetParent()) {
        parent->endSheet(*shown);
    }
}

} // namespace

// The token holds this object's address and is owned here alone, so its expiry tells the buttons
// and answer that the alert is gone.
PreferencesAlertWindow::PreferencesAlertWindow(std::weak_ptr<platform::Window> parentWindow)
    : parentWindow(std::move(parentWindow)), self_(std::make_shared<PreferencesAlertWindow*>(this))
{
}

PreferencesAlertWindow::~PreferencesAlertWindow()
{
    // The parent must not stay blocked by a sheet nobody can answer.
    takeDown(window);
}

void PreferencesAlertWindow::show(const std::string& title, const std::string& message,
                                  const std::optional<std::string>& firstButton,
                                  const std::optional<std::string>& secondButton,
                                  const std::optional<std::string>& checkbox, bool checkboxOn, bool checkboxEnabled,
                                  Callback callback)
{
    // A sheet still up would keep its parent blocked with nothing left to answer it: it goes first.
    takeDown(window);
    // Without this, an alert without a checkbox would report the state of the previous alert's
    // checkbox.
    checkboxControl = nullptr;

    window = std::make_shared<platform::Window>(Rect(0, 0, kWidth, kHeight), platform::WindowStyleMask::titled, false);
    window->setTitle(title);
    // Replaces the previous callback. A sheet that was replaced before anyone answered it is
    // dropped without its callback being called.
    this->callback = std::move(callback);

    auto& content = *window->contentView();
    const double W = content.frame().width(), H = content.frame().height();
    std::weak_ptr<PreferencesAlertWindow*> self = self_;
    // Makes a button action from a member function. It holds only the weak token, so a click after
    // the alert's destruction finds nothing to lock and does nothing.
    auto action = [self](void (PreferencesAlertWindow::*handler)()) {
        return [self, handler] {
            PreferencesAlertWindow* alert = nullptr;
            if (auto token = self.lock()) {
                alert = *token;  // not held during the call: the callback may drop the alert
            }
            if (alert) {
                (alert->*handler)();
            }
        };
    };

    auto icon = std::make_shared<platform::ImageView>(Rect(18, H - 22 - 64, 64, 64));
    icon->setImage(platform::Image::named("Tamberlyn"));
    icon->setImageScaling(platform::ImageScaling::proportionallyDown);
    icon->setAutoresizingMask(kPinnedTopLeft);
    content.addSubview(icon);

    auto titleField = label(title, platform::Font::boldSystemFont(13));
    // Starts 90 points in, clear of the icon, which spans 18 to 82. In content 500 high its y is
    // 500 - 22 - 17 = 461.
    titleField->setFrame({90, H - 22 - 17, W - 90 - 22, 17});
    content.addSubview(titleField);
    const double titleY = titleField->frame().y();

    auto messageField = label(message, platform::Font::systemFont(11));
    messageField->setLineBreakMode(platform::LineBreakMode::byWordWrapping);
    messageField->setUsesSingleLineMode(false);
    messageField->setFrame({90, titleY - 11 - H, W - 112, H});
    // Measures the wrapped text at the width it will have: W less 90 on the left and 22 on the
    // right. The height is capped at H, so a longer message is cut.
    const double messageHeight = std::min(messageField->cellSizeForWidth(W - 112).height, H);
    messageField->setFrame({90, titleY - 11 - messageHeight, W - 112, messageHeight});
    content.addSubview(messageField);

    // Holds the bottom edge of the lowest piece so far. The buttons hang from it, whether that is
    // the message or the checkbox.
    double above = messageField->frame().y();
    if (checkbox) {
        checkboxControl = Button::checkboxWithTitle(*checkbox);
        const double natural = checkboxControl->fittingSize().height;
        checkboxControl->setFrame({90, above - 11 - natural, W - 112, 18});
        checkboxControl->setState(checkboxOn ? platform::ControlState::on : platform::ControlState::off);
        checkboxControl->setEnabled(checkboxEnabled);
        checkboxControl->setAutoresizingMask(kPinnedTopLeft);
        content.addSubview(checkboxControl);
        above = checkboxControl->frame().y();
    }

    auto first = pushButton(firstButton.value_or(platform::localizedString("OK")),
                            action(&PreferencesAlertWindow::firstButtonAction));
    const Rect firstFrame = first->frame();
    // Right-aligned: at W 400 a button 100 wide starts at x 288, and a second one of that width
    // starts at 288 - 100 - 2 = 186.
    first->setFrameOrigin({W - firstFrame.width() - 12, above - 22 - firstFrame.height()});
    // Return presses the first button, so that one should carry the default answer.
    first->setKeyEquivalent(platform::kReturnKeyEquivalent);
    content.addSubview(first);

    if (secondButton) {
        auto second = pushButton(*secondButton, action(&PreferencesAlertWindow::secondButtonAction));
        second->setFrameOrigin({first->frame().x() - second->frame().width() - 2, first->frame().y()});
        content.addSubview(second);
    }

    // The height runs from the top of the content to 12 points below the buttons. With the first
    // button at y 376 it is 500 - 376 + 12 = 136. A long message can push the buttons below y 0,
    // which makes the window taller than 500. The pieces are pinned to the top left, so they keep
    // their places either way.
    window->setFrame({0, 0, W, H - first->frame().y() + 12}, true, false);

    // If the parent is already gone, the window is built but not begun as a sheet.
    if (auto parent = parentWindow.lock()) {
        parent->beginSheet(*window);
    }
}

void PreferencesAlertWindow::firstButtonAction() { answer(PreferencesAlertWindowButton::first); }

void PreferencesAlertWindow::secondButtonAction() { answer(PreferencesAlertWindowButton::second); }

void PreferencesAlertWindow::answer(PreferencesAlertWindowButton button)
{
    // The callback may show this alert again or drop it: only the sheet that was answered goes.
    std::shared_ptr<platform::Window> answered = window;
    // Lets the code after the callback find out whether this object still exists. This works
    // because the button's action has released its own lock on the token before calling in here.
    std::weak_ptr<PreferencesAlertWindow*> alive = self_;
    // Runs a copy, since the callback may call show or close, and both overwrite the member while
    // it is still running.
    if (auto handler = callback) {
        PreferencesAlertWindowResult result{button, std::nullopt};
        // The state is read before the callback runs, because the callback may replace the
        // checkbox.
        if (checkboxControl) {
            result.checkboxSelected = checkboxControl->state() == platform::ControlState::on;
        }
        handler(result);
    }
    // Expiry has to be tested first: window is a member and must not be read once the alert is
    // destroyed. If the callback showed a new sheet, window differs from answered, and the new
    // sheet and its callback stay untouched.
    if (!alive.expired() && window == answered) {
        close();
    } else {
        takeDown(answered);
    }
}

// Closes without calling the callback, so a caller that closes the alert itself gets no answer.
void PreferencesAlertWindow::close()
{
    takeDown(window);
    window = nullptr;
    checkboxControl = nullptr;
    callback = nullptr;
}

} // namespace tamberlyn
