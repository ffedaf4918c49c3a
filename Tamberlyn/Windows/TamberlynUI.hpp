// The modal alert and the button row every prompt window lays out. No state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class View;
class Window;
}  // namespace platform

namespace tamberlyn {

class VPNGUIConnection;

class TamberlynUI {
 public:
  TamberlynUI() = delete;

  enum class AlertResponse : std::uint8_t { firstButton = 0, secondButton = 1, thirdButton = 2 };

  // Blocks until a button is pressed; the flag is the suppression checkbox's state then. Main
  // thread; callers on other threads run it inside corvantis::syncOnMain.
  static std::pair<AlertResponse, bool> showAlert(const std::string& title, const std::string& message,
                                                  const std::optional<std::string>& firstButton = std::nullopt,
                                                  const std::optional<std::string>& secondButton = std::nullopt,
                                                  const std::optional<std::string>& thirdButton = std::nullopt,
                                                  const std::optional<std::string>& suppressionText = std::nullopt);
};

// Places the views (rightmost first; null ones are skipped) in a row from 10 points inside the
// container's right edge, 12 points apart: a button is as wide as its title needs but at least
// 100, another view keeps its width; y and height stay. Only the container's frame is read.
void layoutButtonsFromRight(const platform::Window* in, const std::vector<std::shared_ptr<platform::View>>& views);
void layoutButtonsFromRight(const platform::View* in, const std::vector<std::shared_ptr<platform::View>>& views);

// Brings the application forward ignoring other applications, gives the window the floating
// level and orders it front regardless.
void floatWindowToFront(platform::Window& window);
// What every prompt does when its window has loaded: centres it, then floatWindowToFront.
void presentPromptWindow(platform::Window& window);
// Gives the keyboard to the window's first empty text field in Tab order, where it has one:
// the field a prompt asks to be filled first.
void focusFirstEmptyField(platform::Window& window);
// "Tamberlyn - " and the connection's name ("Unnamed Connection" when it has none).
std::string promptWindowTitle(const VPNGUIConnection& connection);

}  // namespace tamberlyn
