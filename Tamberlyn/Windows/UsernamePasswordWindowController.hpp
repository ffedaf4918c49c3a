// The login prompts of a connection: a username and a password ("UserpassWindow"), or a
// password alone ("PasswordWindow"). The connection is the delegate; the answer goes back to it
// with the request's reference, Cancel disconnects it, and a checked "remember" box stores what
// was typed in the keychain. Main thread only.
//
// The login prompt is made once per connection and reused: what was typed stays until a
// request with another reference, except the password, which attemptEnded() clears.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Tamberlyn/Windows/PromptKeychain.hpp"
#include "Tamberlyn/Windows/PromptSettings.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class SecureTextField;
class TextField;
}  // namespace platform

namespace tamberlyn {

class VPNGUIConnection;

class UsernamePasswordWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "UserpassWindow";

  UsernamePasswordWindowController();

  std::shared_ptr<platform::TextField> usernameField;
  std::shared_ptr<platform::SecureTextField> passwordField;
  std::shared_ptr<platform::TextField> messageText;
  std::shared_ptr<platform::Button> rememberInKeychain;
  std::shared_ptr<platform::TextField> usernameTitleField, passwordTitleField;
  std::shared_ptr<platform::Button> buttonOK, buttonCancel;
  std::shared_ptr<VPNGUIConnection> delegate;
  std::optional<std::string> reference;
  std::optional<std::string> lastReference;
  // Whether a keyring answered when the prompt was set up.
  bool keyringReachable = true;

  // Where the answers are read from and stored; the application's own unless replaced.
  std::shared_ptr<PromptSettings> settings = std::make_shared<PromptSettings>();
  std::shared_ptr<PromptKeychain> keychain;

  virtual void setUp(std::shared_ptr<VPNGUIConnection> delegate, const std::string& reference,
                     const std::optional<std::string>& username, const std::optional<std::string>& password);
  void okButtonClicked();
  void cancelButtonClicked();
  // The connection's attempt is over (connected, failed or cancelled): the typed password
  // does not wait in the reused window for the next one.
  void attemptEnded();

 protected:
  void windowDidLoad() override;
};

class PasswordWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "PasswordWindow";

  PasswordWindowController();

  std::shared_ptr<platform::SecureTextField> passwordField;
  std::shared_ptr<platform::Button> rememberInKeychain;
  std::shared_ptr<platform::TextField> passwordTitleField;
  std::shared_ptr<platform::Button> buttonOK, buttonCancel;
  std::shared_ptr<VPNGUIConnection> delegate;
  std::optional<std::string> reference;
  bool keyringReachable = true;

  std::shared_ptr<PromptSettings> settings = std::make_shared<PromptSettings>();
  std::shared_ptr<PromptKeychain> keychain;

  virtual void setUp(std::shared_ptr<VPNGUIConnection> delegate, const std::string& reference);
  void okButtonClicked();
  void cancelButtonClicked();

 protected:
  void windowDidLoad() override;
};

}  // namespace tamberlyn
