// Owns one window, made on first use: by the builder registered under the controller's window
// name (which also connects the controller's outlets and actions), or by a subclass's
// loadWindow. Main thread only.
//
//   WindowController::registerWindowResource("AlertWindow", [](WindowController& owner) {
//     auto& c = dynamic_cast<AlertWindowController&>(owner);
//     auto window = std::make_shared<Window>(Rect(0, 0, 420, 150), WindowStyleMask::titled);
//     c.button1 = Button::buttonWithTitle("OK", [&c](Control& b) { c.buttonAction(b); });
//     ...
//     return window;
//   });
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Window.hpp"

namespace platform {

class WindowController : public std::enable_shared_from_this<WindowController> {
 public:
  using Builder = std::function<std::shared_ptr<Window>(WindowController& owner)>;
  static void registerWindowResource(const std::string& name, Builder builder);
  static bool hasWindowResource(const std::string& name);

  explicit WindowController(std::string windowNibName = {});
  explicit WindowController(std::shared_ptr<Window> window);
  virtual ~WindowController();

  const std::string& windowNibName() const { return nibName_; }
  // Loads the window when needed; null when there is nothing to load it from.
  const std::shared_ptr<Window>& window();
  bool isWindowLoaded() const { return static_cast<bool>(window_); }
  void setWindow(std::shared_ptr<Window> window);

  // Brings the window forward and makes it key (a panel that cannot be key is only ordered
  // front).
  virtual void showWindow();
  void close();

 protected:
  virtual void loadWindow();
  virtual void windowDidLoad() {}

 private:
  std::string nibName_;
  std::shared_ptr<Window> window_;
  bool loading_ = false;
};

}  // namespace platform
