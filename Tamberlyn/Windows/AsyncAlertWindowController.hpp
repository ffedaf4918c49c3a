// A non-modal alert built in code: the application's icon beside a column of title, message, an
// optional drop-down row, a suppression checkbox and up to three buttons (the first rightmost).
// The answer comes later through responseHandler. Main thread only.
//
//   auto alert = std::make_shared<AsyncAlertWindowController>();
//   alert->configure("Log in", "Open the browser?", {}, {}, "Always open it", "Open", "Cancel", {});
//   alert->responseHandler = [keep = alert](auto response, bool suppressed, std::intptr_t index) { ... };
//   alert->show();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class ImageView;
class PopUpButton;
class StackView;
class TextField;
}  // namespace platform

namespace tamberlyn {

class AsyncAlertWindowController : public platform::WindowController {
 public:
  using ResponseHandler = std::function<void(TamberlynUI::AlertResponse, bool suppressed, std::intptr_t dropDownIndex)>;

  static constexpr double windowWidth = 540;

  AsyncAlertWindowController();

  ResponseHandler responseHandler;
  bool suppressionState = false;
  std::intptr_t dropDownMenuSelection = 0;

  // Builds the window's content; once, before show().
  virtual void configure(const std::string& title, const std::string& message,
                         const std::optional<std::string>& dropDownLabel,
                         const std::optional<std::vector<std::string>>& dropDownItems,
                         const std::string& suppressionText, const std::string& firstButtonTitle,
                         const std::optional<std::string>& secondButtonTitle,
                         const std::optional<std::string>& thirdButtonTitle);
  virtual void show();
  // Each closes the window, then answers.
  virtual void firstButtonClicked();
  virtual void secondButtonClicked();
  virtual void thirdButtonClicked();

  void dropDownChanged(platform::PopUpButton& sender);
  void toggleSuppression(platform::Button& sender);

  // What configure built (null when not built).
  std::shared_ptr<platform::ImageView> iconView;
  std::shared_ptr<platform::TextField> titleLabel, messageLabel, dropDownLabel;
  std::shared_ptr<platform::PopUpButton> dropDownPopUp;
  std::shared_ptr<platform::Button> suppressionCheckbox, firstButton, secondButton, thirdButton;
  std::shared_ptr<platform::StackView> dropDownRow, buttonRow, textColumn, rootStack;

 private:
  void answer(TamberlynUI::AlertResponse response);
};

}  // namespace tamberlyn
