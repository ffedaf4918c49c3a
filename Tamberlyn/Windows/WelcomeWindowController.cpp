/*
 * Shows the welcome window with two large buttons for support pages and a Close button, and puts
 * further start-up work off until it closes. The builder makes the controls and stores them in the
 * controller. Each large button follows the mouse itself, shows its tint while the pointer is over
 * it and opens its page only then. windowDidLoad ties the window's closing to windowWillClose,
 * which on the first close offers the import if that has not been done and then calls on the
 * notifications.
 */
#include "Tamberlyn/Windows/WelcomeWindowController.hpp"

#include "Tamberlyn/Shell/Notifications.hpp"
#include "Tamberlyn/Shell/SupportSite.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/Workspace.hpp"

namespace tamberlyn {

namespace {

using platform::localizedString;

// Two buttons of this width at x 20 and 260 leave 20 points between them and at each side of the
// 500-point window.
constexpr double kButtonWidth = 220, kButtonHeight = 150;

// A rounded tint behind the button's texts.
std::shared_ptr<platform::Image> highlightImage() {
  return platform::Image::withSize({kButtonWidth, kButtonHeight}, false, [](platform::GraphicsContext& context,
                                                                           const platform::Rect& rect) {
    context.setFillColor(platform::Color::controlAccentColor().withAlphaComponent(0.18));
    platform::BezierPath::roundedRect(rect, 12, 12).fill(context);
    return true;
  });
}

// ButtonClass needs a constructor taking a frame and a backgroundImage member. The tint is added
// before the texts so that they are drawn over it, and it stays hidden until mouseEntered.
// Measured from the button's origin, the detail takes y 20 to 82 and the heading 90 to 114 of the
// 150 points.
template <class ButtonClass>
std::shared_ptr<ButtonClass> welcomeButton(platform::Rect frame, const std::string& title, const std::string& detail) {
  auto button = std::make_shared<ButtonClass>(frame);
  button->backgroundImage = platform::ImageView::imageViewWithImage(highlightImage());
  button->backgroundImage->setFrame({0, 0, kButtonWidth, kButtonHeight});
  button->backgroundImage->setHidden(true);
  button->addSubview(button->backgroundImage);
  auto heading = prompt::label(localizedString(title), {10, 90, kButtonWidth - 20, 24});
  heading->setFont(platform::Font::boldSystemFont(16));
  heading->setAlignment(platform::TextAlignment::center);
  button->addSubview(heading);
  auto text = prompt::wrappingLabel({14, 20, kButtonWidth - 28, 62});
  text->setStringValue(localizedString(detail));
  text->setAlignment(platform::TextAlignment::center);
  button->addSubview(text);
  return button;
}

std::shared_ptr<platform::Window> buildWelcomeWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<WelcomeWindowController&>(owner);
  auto window = prompt::window(500, 300);
  window->setTitle(localizedString(WelcomeWindowController::windowTitle));
  auto heading = prompt::label(localizedString("Welcome to Tamberlyn"), {20, 250, 460, 28});
  heading->setFont(platform::Font::boldSystemFont(20));
  heading->setAlignment(platform::TextAlignment::center);
  c.gettingStartedButton = welcomeButton<WelcomeGettingStarted>(
      {20, 80, kButtonWidth, kButtonHeight}, "Getting Started",
      "Learn how to add a VPN configuration and connect for the first time.");
  c.documentationButton = welcomeButton<WelcomeDocumentation>(
      {260, 80, kButtonWidth, kButtonHeight}, "Support", "Read the documentation and find answers to common questions.");
  c.closeButton = platform::Button::buttonWithTitle(localizedString("Close"),
                                                    [&c](platform::Control&) { c.closeButtonClicked(); });
  // Ends at 480, in line with the right edge of the button above it.
  c.closeButton->setFrame({380, 13, 100, 28});
  c.closeButton->setKeyEquivalent(platform::kReturnKeyEquivalent);
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           heading, c.gettingStartedButton, c.documentationButton, c.closeButton})
    window->contentView()->addSubview(v);
  return window;
}

}  // namespace

// --- buttons -----------------------------------------------------------------------------------

void WelcomeWindowButton::updateTrackingAreas() {
  // This can run more than once, and each run adds a new area. Without the removal the old ones
  // would stay and report the mouse as well.
  if (trackingArea) removeTrackingArea(trackingArea.get());
  using namespace platform::TrackingAreaOptions;
  // The rectangle can be empty because inVisibleRect makes the area follow the visible part of the
  // view.
  trackingArea = std::make_shared<platform::TrackingArea>(platform::Rect{},
                                                          mouseEnteredAndExited | activeInKeyWindow | inVisibleRect,
                                                          shared_from_this());
  addTrackingArea(trackingArea);
}

void WelcomeWindowButton::mouseEntered(const platform::Event&) {
  mouseInside = true;
  if (backgroundImage) backgroundImage->setHidden(false);
}

void WelcomeWindowButton::mouseExited(const platform::Event&) {
  mouseInside = false;
  if (backgroundImage) backgroundImage->setHidden(true);
}

// Takes hits on the tint and the texts for the button itself; otherwise a label lying on top would
// be the view that is hit. A point outside still gives null.
platform::View* WelcomeWindowButton::hitTest(platform::Point pointInSuperview) {
  return View::hitTest(pointInSuperview) ? this : nullptr;
}

void WelcomeWindowButton::openPageIfInside(const std::string& path) {
  // mouseEntered and mouseExited keep this flag, so a click that ends after the pointer has left
  // opens nothing.
  if (!mouseInside) return;
  platform::Workspace::openURL(std::string(supportSite) + path);
  // mouseInside stays true here: the tint returns at the next mouseEntered, but another click
  // without leaving still opens the page.
  if (backgroundImage) backgroundImage->setHidden(true);
}

// --- window ------------------------------------------------------------------------------------

WelcomeWindowController::WelcomeWindowController(Importer importer)
    : WindowController((prompt::registerResource(windowResourceName, buildWelcomeWindow), windowResourceName)),
      importer_(std::move(importer)) {}

void WelcomeWindowController::windowDidLoad() {
  auto& w = *window();
  // Needs a controller already held by a shared_ptr. Before that weak_from_this gives an empty
  // pointer, and the closing would pass unnoticed. A strong pointer would tie the controller and
  // its window in a cycle.
  std::weak_ptr<WindowController> weak = weak_from_this();
  w.delegate().windowWillClose = [weak](platform::Window&) {
    if (auto controller = std::dynamic_pointer_cast<WelcomeWindowController>(weak.lock())) controller->windowWillClose();
  };
  floatWindowToFront(w);
  w.center();
}

void WelcomeWindowController::windowWillClose() {
  // exchange returns the old value, so only the first close of this controller goes further.
  if (std::exchange(closed_, true)) return;
  auto settings = UserSettings::shared();
  if (!settings->offeredToImportApps.wrappedValue()) {
    // The importer is called with true first, and only a result above zero leads to the call with
    // false. The offer is recorded even when there was no importer or nothing was counted, so
    // later welcome windows skip this step.
    if (importer_ && importer_(true) > 0) importer_(false);
    settings->offeredToImportApps.setWrappedValue(true);
  }
  // The result is not used. The call comes after the import step and is made on the first close
  // whether or not that step ran.
  Notifications::shared();
}

}  // namespace tamberlyn
