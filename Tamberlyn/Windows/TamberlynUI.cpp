/*
 * Runs the modal alert and holds the small steps the prompt windows share: placing a row of views
 * from the right edge, raising a window, giving the keyboard to an empty field and composing a
 * title. Both layoutButtonsFromRight overloads reduce their container to a width and hand it to
 * one helper, and presentPromptWindow centres the window before floatWindowToFront raises it.
 * Nothing is kept here between calls.
 */
#include "Tamberlyn/Windows/TamberlynUI.hpp"

#include <algorithm>

#include "CorvantisCore/Core/FileHelpers.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

namespace {

constexpr double kRightMargin = 10;
constexpr double kMinimumButtonWidth = 100;
// Between two views of the row, as the alerts leave between their buttons.
constexpr double kGap = 12;
// The floating-window level key.
constexpr int kFloatingWindowLevelKey = 5;

void layoutFromRight(double containerWidth, const std::vector<std::shared_ptr<platform::View>>& views) {
  // Starts one gap too far right because the loop takes a gap off before each view. With a width
  // of 480, x starts at 482, drops to 470, and a 100-point button is placed at 370; the next view
  // then ends at 358.
  double x = containerWidth - kRightMargin + kGap;
  for (const auto& view : views) {
    if (!view) continue;
    x -= kGap;
    platform::Rect frame = view->frame();
    double width = frame.width();
    if (auto* button = dynamic_cast<platform::Button*>(view.get()))
      width = std::max(button->intrinsicContentSize().width, kMinimumButtonWidth);
    x -= width;
    view->setFrame({x, frame.minY(), width, frame.height()});
  }
}

}  // namespace

std::pair<TamberlynUI::AlertResponse, bool> TamberlynUI::showAlert(const std::string& title, const std::string& message,
                                                                   const std::optional<std::string>& firstButton,
                                                                   const std::optional<std::string>& secondButton,
                                                                   const std::optional<std::string>& thirdButton,
                                                                   const std::optional<std::string>& suppressionText) {
  platform::Alert alert;
  alert.setMessageText(title);
  alert.setInformativeText(message);
  // An absent title adds nothing, so the titles that are given close up in order.
  for (const auto* button : {&firstButton, &secondButton, &thirdButton})
    if (*button) alert.addButtonWithTitle(**button);
  if (suppressionText) {
    alert.setShowsSuppressionButton(true);
    alert.suppressionButton()->setTitle(*suppressionText);
  }
  // The application was moved or deleted while running.
  if (!corvantis::exists(platform::Bundle::main().resourcePath()))
    alert.setIcon(platform::Image::systemImageNamed("NSCaution"));
  platform::Application::shared().activateIgnoringOtherApps(true);
  const long result = alert.runModal();
  // A result that is neither the second nor the third button's is reported as firstButton.
  AlertResponse response = AlertResponse::firstButton;
  if (result == platform::ModalResponse::alertThirdButtonReturn)
    response = AlertResponse::thirdButton;
  else if (result == platform::ModalResponse::alertSecondButtonReturn)
    response = AlertResponse::secondButton;
  // The left side is tested first, so an alert without the box gives false and its button is not
  // asked for a state.
  const bool suppressed =
      alert.showsSuppressionButton() && alert.suppressionButton()->state() == platform::ControlState::on;
  return {response, suppressed};
}

void layoutButtonsFromRight(const platform::Window* in, const std::vector<std::shared_ptr<platform::View>>& views) {
  if (in) layoutFromRight(in->frame().width(), views);
}

void layoutButtonsFromRight(const platform::View* in, const std::vector<std::shared_ptr<platform::View>>& views) {
  if (in) layoutFromRight(in->frame().width(), views);
}

void presentPromptWindow(platform::Window& window) {
  window.center();
  floatWindowToFront(window);
}

void floatWindowToFront(platform::Window& window) {
  platform::Application::shared().activateIgnoringOtherApps(true);
  window.setLevel(platform::windowLevelForKey(kFloatingWindowLevelKey));
  window.orderFrontRegardless();
}

void focusFirstEmptyField(platform::Window& window) {
  // Stops at the first match and leaves the focus alone when no field is empty. Password fields
  // match too, since SecureTextField is a TextField.
  for (platform::View* view : window.keyViewLoop())
    if (auto* field = dynamic_cast<platform::TextField*>(view); field && field->stringValue().empty()) {
      window.makeFirstResponder(field);
      return;
    }
}

std::string promptWindowTitle(const VPNGUIConnection& connection) { return "Tamberlyn - " + connection.name(); }

}  // namespace tamberlyn
