/*
 * Builds a fixed-width alert window from nested stack views and reports the user's choice through
 * a handler. The constructor makes an empty window, configure fills it and sets its height, and
 * show centres it and brings it forward, so they must run in that order. The checkbox and the
 * drop-down record their state in the controller as the user changes them. A button click closes
 * the window and passes that state, with the button's response, straight to the handler.
 */
#include "Tamberlyn/Windows/AsyncAlertWindowController.hpp"

#include <limits>

#include "platform/ui/Alert.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/StackView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

using platform::LayoutPriority::defaultHigh;
using platform::LayoutPriority::defaultLow;
using platform::LayoutPriority::required;
using O = platform::UserInterfaceLayoutOrientation;

namespace {

constexpr double kMargin = 20;
constexpr double kIconSize = 72;

// Equal minimum and maximum content widths lock the width at 540 while the height stays free. The
// initial height of 100 is a placeholder that configure replaces.
std::shared_ptr<platform::Window> makeWindow() {
  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, AsyncAlertWindowController::windowWidth, 100),
                                                   platform::WindowStyleMask::titled);
  window->setTitle("");
  // The controller still holds the window after closing it, so closing must not release it.
  window->setReleasedWhenClosed(false);
  window->setContentMinSize({AsyncAlertWindowController::windowWidth, 0});
  window->setContentMaxSize({AsyncAlertWindowController::windowWidth, std::numeric_limits<double>::max()});
  return window;
}

// Makes a label that wraps to as many lines as it needs; a maximum of 0 means no limit. The low
// horizontal compression resistance lets the layout narrow the label, so long text grows downwards
// instead of pushing the column wider.
std::shared_ptr<platform::TextField> multiLineLabel(const std::string& text, const platform::Font& font) {
  auto label = platform::TextField::wrappingLabelWithString(text);
  label->setFont(font);
  label->setUsesSingleLineMode(false);
  label->setLineBreakMode(platform::LineBreakMode::byWordWrapping);
  label->setMaximumNumberOfLines(0);
  label->setContentCompressionResistancePriority(defaultLow, O::horizontal);
  return label;
}

std::shared_ptr<platform::StackView> stack(O orientation, std::vector<std::shared_ptr<platform::View>> views,
                                           platform::StackViewAlignment alignment, double spacing) {
  auto s = platform::StackView::stackViewWithViews(std::move(views));
  s->setOrientation(orientation);
  s->setAlignment(alignment);
  s->setSpacing(spacing);
  s->setDistribution(platform::StackViewDistribution::fill);
  return s;
}

}  // namespace

AsyncAlertWindowController::AsyncAlertWindowController() : WindowController(makeWindow()) {}

// Builds the views from the inside out: labels and controls, then the rows, the text column and
// the root stack, and last the window size that follows from them. A second call would add another
// root stack beside the first. Without a window or content view it returns with nothing built.
void AsyncAlertWindowController::configure(const std::string& title, const std::string& message,
                                           const std::optional<std::string>& dropDownLabelText,
                                           const std::optional<std::vector<std::string>>& dropDownItems,
                                           const std::string& suppressionText, const std::string& firstButtonTitle,
                                           const std::optional<std::string>& secondButtonTitle,
                                           const std::optional<std::string>& thirdButtonTitle) {
  const auto& w = window();
  if (!w || !w->contentView()) return;
  auto& content = *w->contentView();

  auto icon = platform::Alert::applicationIcon();
  // Without an application icon an empty bitmap stands in, so the icon's space is kept and the
  // text does not shift.
  iconView = platform::ImageView::imageViewWithImage(icon ? icon : platform::Image::bitmap({0, 0}, 1));
  iconView->setImageScaling(platform::ImageScaling::proportionallyUpOrDown);
  iconView->setImageAlignment(platform::ImageAlignment::topLeft);
  iconView->setFixedWidth(kIconSize);
  iconView->setFixedHeight(kIconSize);
  // The icon neither stretches nor shrinks, so the text column gets the rest of the row: 500 - 72
  // - 12 = 416 points.
  iconView->setContentHuggingPriority(required, O::horizontal);
  iconView->setContentCompressionResistancePriority(required, O::horizontal);

  titleLabel = multiLineLabel(title, platform::Font::boldSystemFont(platform::Font::systemFontSize()));
  messageLabel = multiLineLabel(message, platform::Font::systemFont(platform::Font::smallSystemFontSize()));

  dropDownLabel.reset();
  dropDownPopUp.reset();
  dropDownRow.reset();
  // An empty list counts as no list: the row is left out, and any label text is ignored.
  if (dropDownItems && !dropDownItems->empty()) {
    dropDownLabel = platform::TextField::labelWithString(dropDownLabelText.value_or(""));
    dropDownLabel->setFont(platform::Font::systemFont(platform::Font::systemFontSize()));
    dropDownLabel->setUsesSingleLineMode(true);
    dropDownLabel->setLineBreakMode(platform::LineBreakMode::byTruncatingTail);
    dropDownLabel->setHidden(dropDownLabel->stringValue().empty());
    dropDownLabel->setContentHuggingPriority(required, O::horizontal);
    dropDownLabel->setContentCompressionResistancePriority(required, O::horizontal);

    dropDownPopUp = std::make_shared<platform::PopUpButton>();
    dropDownPopUp->setAction([this](platform::Control& c) { dropDownChanged(static_cast<platform::PopUpButton&>(c)); });
    dropDownPopUp->removeAllItems();
    for (const auto& item : *dropDownItems) dropDownPopUp->addItemWithTitle(item);
    dropDownPopUp->setContentHuggingPriority(defaultLow, O::horizontal);
    dropDownPopUp->setContentCompressionResistancePriority(defaultLow, O::horizontal);

    std::vector<std::shared_ptr<platform::View>> row;
    // An empty label stays out of the row, so the pop-up starts at the left edge without the
    // 6-point spacing before it.
    if (!dropDownLabel->stringValue().empty()) row.push_back(dropDownLabel);
    row.push_back(dropDownPopUp);
    dropDownRow = stack(O::horizontal, std::move(row), platform::StackViewAlignment::centerY, 6);
    dropDownRow->setContentHuggingPriority(defaultLow, O::horizontal);
  }

  suppressionCheckbox = platform::Button::checkboxWithTitle(
      suppressionText, [this](platform::Control& c) { toggleSuppression(static_cast<platform::Button&>(c)); });

  auto pushButton = [](const std::string& t, std::function<void()> action) {
    auto b = platform::Button::buttonWithTitle(t, [action = std::move(action)](platform::Control&) { action(); });
    b->setBezelStyle(platform::BezelStyle::rounded);
    return b;
  };
  // The actions go through the virtual click methods, so a subclass's override takes effect. They
  // capture a plain `this` and must not fire after the controller is gone.
  firstButton = pushButton(firstButtonTitle, [this] { firstButtonClicked(); });
  firstButton->setKeyEquivalent(platform::kReturnKeyEquivalent);
  firstButton->setKeyEquivalentModifierMask(0);
  secondButton = secondButtonTitle ? pushButton(*secondButtonTitle, [this] { secondButtonClicked(); }) : nullptr;
  thirdButton = thirdButtonTitle ? pushButton(*thirdButtonTitle, [this] { thirdButtonClicked(); }) : nullptr;
  // Escape goes to the third button if there is one, otherwise to the second; an alert with just
  // the first button gets no Escape key.
  if (auto& cancel = thirdButton ? thirdButton : secondButton) {
    cancel->setKeyEquivalent(platform::kEscapeKeyEquivalent);
    cancel->setKeyEquivalentModifierMask(0);
  }

  // The empty view at the front is there to take up spare width, and the buttons follow in reverse
  // so that the first ends up rightmost.
  std::vector<std::shared_ptr<platform::View>> buttons{std::make_shared<platform::View>()};
  if (thirdButton) buttons.push_back(thirdButton);
  if (secondButton) buttons.push_back(secondButton);
  buttons.push_back(firstButton);
  buttonRow = stack(O::horizontal, std::move(buttons), platform::StackViewAlignment::centerY, 8);
  // Adds to the column's spacing of 12, giving 18 points above the buttons.
  buttonRow->setEdgeInsets({.top = 6, .left = 0, .bottom = 0, .right = 0});
  buttonRow->setContentHuggingPriority(defaultHigh, O::vertical);

  std::vector<std::shared_ptr<platform::View>> column{titleLabel, messageLabel};
  if (dropDownRow) column.push_back(dropDownRow);
  column.push_back(suppressionCheckbox);
  column.push_back(buttonRow);
  textColumn = stack(O::vertical, std::move(column), platform::StackViewAlignment::leading, 12);
  textColumn->setContentHuggingPriority(defaultLow, O::horizontal);

  rootStack = stack(O::horizontal, {iconView, textColumn}, platform::StackViewAlignment::top, 12);
  content.addSubview(rootStack);

  // Pinned 20 points inside the left, right and top edges; the window's height follows the
  // content, which leaves at least 20 points below it.
  const double width = windowWidth - 2 * kMargin;
  // Measured for a given width, because wrapped text gets taller as it gets narrower. The width is
  // 540 - 40 = 500; a fitted height of 180 makes the content 540 by 220.
  const double height = rootStack->fittingSizeForWidth(width).height;
  w->setContentSize({windowWidth, height + 2 * kMargin});
  rootStack->setFrame({kMargin, kMargin, width, height});
  // Set after the window has its size, so that resize does not disturb the frame. Later resizes
  // stretch the width and let the bottom margin absorb changes in height.
  rootStack->setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::minYMargin);
  rootStack->layoutSubtreeIfNeeded();
}

// Centring uses the size that configure computed, and happens before the window appears so that it
// does not jump. The caller has to keep the controller alive until the answer arrives.
void AsyncAlertWindowController::show() {
  const auto& w = window();
  if (!w) return;
  w->center();
  showWindow();
  floatWindowToFront(*w);
}

void AsyncAlertWindowController::firstButtonClicked() { answer(TamberlynUI::AlertResponse::firstButton); }
void AsyncAlertWindowController::secondButtonClicked() { answer(TamberlynUI::AlertResponse::secondButton); }
void AsyncAlertWindowController::thirdButtonClicked() { answer(TamberlynUI::AlertResponse::thirdButton); }

// Until the user picks an item the selection stays at its initial 0, which is also what the
// handler receives when there is no drop-down.
void AsyncAlertWindowController::dropDownChanged(platform::PopUpButton& sender) {
  dropDownMenuSelection = sender.indexOfSelectedItem();
}

void AsyncAlertWindowController::toggleSuppression(platform::Button& sender) {
  // Any state other than on, including a mixed one, counts as not suppressed.
  suppressionState = sender.state() == platform::ControlState::on;
}

// Shared end of the three click methods. The handler runs synchronously inside the button's
// action, after the window has closed; without a handler the alert just closes.
void AsyncAlertWindowController::answer(TamberlynUI::AlertResponse response) {
  // The handler may let go of this controller, whose window holds the button running now.
  auto keep = shared_from_this();
  close();
  if (responseHandler) responseHandler(response, suppressionState, dropDownMenuSelection);
}

}  // namespace tamberlyn
