// Non-modal three-button alerts from the window resource "AlertWindow", kept by AlertWindow
// until answered, each closable from code by its identifier.
//
//   AlertWindow::shared().show("No identity", "No system identity was found.", {}, {}, {}, uuid, {});
//   AlertWindow::shared().close(uuid);   // from any thread
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class Control;
class TextField;
}  // namespace platform

namespace tamberlyn {

class AlertWindow {
 public:
  enum class AlertResponse : std::uint8_t { firstButton = 0, secondButton = 1, thirdButton = 2, closed = 3 };
  using Callback = std::function<void(AlertResponse)>;

  static AlertWindow& shared();

  // Main thread. The answer reaches `callback` later, on the main queue.
  void show(const std::string& title, const std::string& message, const std::optional<std::string>& button1,
            const std::optional<std::string>& button2, const std::optional<std::string>& button3,
            const std::string& uuid, Callback callback);
  // Any thread; closes the first open alert with that identifier on the main queue, answering
  // it with `closed`.
  void close(const std::string& uuid);

  // The alerts shown and not yet answered, in the order shown.
  std::vector<std::shared_ptr<class AlertWindowController>> activeWindows() const;

 private:
  AlertWindow() = default;
  void remove(const AlertWindowController* controller);

  mutable std::mutex mutex_;  // guards activeWindows_
  std::vector<std::shared_ptr<AlertWindowController>> activeWindows_;
};

class AlertWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "AlertWindow";

  AlertWindowController(const std::string& title, const std::string& message,
                        const std::optional<std::string>& button1, const std::optional<std::string>& button2,
                        const std::optional<std::string>& button3, const std::string& uuid);

  std::shared_ptr<platform::TextField> titleTextField, messageTextField;
  std::shared_ptr<platform::Button> button1, button2, button3;
  std::optional<std::string> uuid;
  AlertWindow::Callback callback;

  void buttonAction(platform::Control& sender);

 protected:
  void windowDidLoad() override;

 private:
  void sizeToText();
};

}  // namespace tamberlyn
