// The prompts for one line of text and for a confirmation. The string prompt serves a server's
// string request ("normal") and the answers to dynamic ("challenge"), static
// ("staticchallenge") and informational ("infochallenge") challenges, handed to its delegate;
// the acknowledgement prompt answers a confirmation request of its connection. Main thread only.
// Their delegates are as Tamberlyn/OpenVPN/OpenVPNPrompts.hpp declares them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class SecureTextField;
class TextField;
}  // namespace platform

namespace tamberlyn {

class VPNGUIConnection;

// One window per request.
class StringRequestWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "StringRequestWindow";

  StringRequestWindowController();

  std::shared_ptr<platform::SecureTextField> passwordField;
  // Takes the answer's place when it is to be shown as typed.
  std::shared_ptr<platform::TextField> shownAnswerField;
  std::shared_ptr<platform::TextField> messageTextField;
  std::shared_ptr<platform::Button> buttonOK, buttonCancel;
  std::shared_ptr<StringRequestDelegate> delegate;
  std::optional<std::string> reference;
  std::optional<std::string> stringType;
  std::optional<std::string> username;
  std::optional<std::string> normalPassword;

  void setUp(std::shared_ptr<StringRequestDelegate> delegate, const std::string& reference,
             const std::string& stringType, const std::string& message, const std::optional<std::string>& username,
             const std::optional<std::string>& password);
  // Shown as typed (a static challenge with OpenVPN's echo flag) or hidden, as the answer
  // field is after setUp. The field in use takes the answer.
  void setAnswerShown(bool shown);
  platform::TextField* answerField() const;
  void okButtonClicked();
  void cancelButtonClicked();

 protected:
  void windowDidLoad() override;

 private:
  bool answerShown_ = false;
};

// Made once per connection and prepared again for each request.
class AcknowledgementWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "AcknowledgementWindow";

  AcknowledgementWindowController();

  std::shared_ptr<platform::TextField> messageTextField;
  std::shared_ptr<platform::Button> buttonOK, buttonCancel;
  std::shared_ptr<VPNGUIConnection> delegate;
  std::optional<std::string> reference;
  std::optional<bool> disconnectOnCancel;

  virtual void setUp(std::shared_ptr<VPNGUIConnection> delegate, const std::string& reference,
                     const std::string& message, bool disconnectOnCancel);
  void okButtonClicked();
  void cancelButtonClicked();

 protected:
  void windowDidLoad() override;
};

}  // namespace tamberlyn
