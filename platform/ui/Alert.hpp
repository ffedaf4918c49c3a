// A modal alert: a message, an informative text, up to three buttons answering 1000, 1001 and
// 1002 from the first, an optional suppression checkbox, an icon and an optional accessory view.
// runModal shows it in its own panel and runs a nested main loop (the main queue and timers
// keep running) until a button is pressed or the host's script answers. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

class Image;
class TextField;

enum class AlertStyle { warning = 0, informational = 1, critical = 2 };

class Alert {
 public:
  Alert();
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  const std::string& messageText() const { return messageText_; }
  void setMessageText(std::string t) { messageText_ = std::move(t); }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(std::string t) { informativeText_ = std::move(t); }
  AlertStyle alertStyle() const { return style_; }
  void setAlertStyle(AlertStyle s) { style_ = s; }
  // The application's icon unless set.
  std::shared_ptr<Image> icon() const;
  void setIcon(std::shared_ptr<Image> icon) { icon_ = std::move(icon); }
  // The icon alerts show when none is set (the application's).
  static void setApplicationIcon(std::shared_ptr<Image> icon);
  static std::shared_ptr<Image> applicationIcon();

  // Buttons stand right to left in the order added. The first answers Return; one titled
  // "Cancel" answers Escape. Without any, the alert shows "OK".
  std::shared_ptr<Button> addButtonWithTitle(const std::string& title);
  const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }

  bool showsSuppressionButton() const { return showsSuppression_; }
  void setShowsSuppressionButton(bool s) { showsSuppression_ = s; }
  const std::shared_ptr<Button>& suppressionButton() const { return suppression_; }

  const std::shared_ptr<View>& accessoryView() const { return accessory_; }
  void setAccessoryView(std::shared_ptr<View> v) { accessory_ = std::move(v); }

  // Builds the panel from the current texts and buttons.
  void layout();
  const std::shared_ptr<Panel>& window() const { return window_; }

  long runModal();

 protected:
  // The session kind and what the host's script sees; the trust panel fills in more.
  virtual ModalRequest modalRequest() const;

 private:
  std::string messageText_;
  std::string informativeText_;
  AlertStyle style_ = AlertStyle::warning;
  std::shared_ptr<Image> icon_;
  std::vector<std::shared_ptr<Button>> buttons_;
  bool showsSuppression_ = false;
  std::shared_ptr<Button> suppression_;
  std::shared_ptr<View> accessory_;
  std::shared_ptr<Panel> window_;
};

}  // namespace platform
