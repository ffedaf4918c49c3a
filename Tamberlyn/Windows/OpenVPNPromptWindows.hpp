// The OpenVPN connection's prompts as windows: the string prompt, the password prompt, the
// PKCS#11 chooser and the token window, each kept by the connection in a PromptWindow that
// holds its controller; the end of an attempt empties the password of the connection's login
// prompt; a failed start is showConnectionFailedAlert. Main thread only, but the alert.
//
//   auto prompts = std::make_shared<OpenVPNPromptWindows>();
//   makers.connection = openVPNGUIConnectionFactory(prompts);
#pragma once

#include <functional>
#include <memory>

#include "Tamberlyn/OpenVPN/OpenVPNPrompts.hpp"

namespace tamberlyn {

// A window controller as the connection keeps it, behind the prompt it serves.
template <class Controller, class Prompt = ConnectionWindow>
class PromptWindow : public Prompt {
 public:
  explicit PromptWindow(std::shared_ptr<Controller> controller) : controller(std::move(controller)) {}
  void close() override { controller->close(); }
  const std::shared_ptr<Controller> controller;
};

class OpenVPNPromptWindows final : public OpenVPNPrompts {
 public:
  std::shared_ptr<StringPrompt> makeStringPrompt() override;
  std::shared_ptr<PasswordPrompt> makePasswordPrompt() override;
  std::shared_ptr<CertificateChooser> makeCertificateChooser() override;
  // The security-key window stands above these windows: the application hands its maker in.
  std::shared_ptr<SecurityKeyPrompt> makeSecurityKeyPrompt() override {
    return securityKeyPrompts ? securityKeyPrompts() : nullptr;
  }
  std::function<std::shared_ptr<SecurityKeyPrompt>()> securityKeyPrompts;
  std::shared_ptr<ConnectionWindow> watchForToken(const std::shared_ptr<VPNGUIConnection>& connection,
                                                  const std::string& requirement) override;
  void attemptEnded(VPNGUIConnection& connection) override;
  void showStartFailure(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& name,
                        const std::string& reason) override;
};

}  // namespace tamberlyn
