// The connection manager's prompts as windows: each connection's username/password and
// acknowledgement prompt, made on first use, kept on the connection and set up again for every
// request; alerts through TamberlynUI::showAlert. Main thread only.
//
//   makers.prompts = std::make_shared<ConnectionPromptWindows>();
#pragma once

#include "Tamberlyn/Connections/ConnectionPrompts.hpp"

namespace tamberlyn {

class ConnectionPromptWindows final : public ConnectionPrompts {
 public:
  void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                       const std::optional<std::string>& username, const std::optional<std::string>& password) override;
  void showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& type,
                                 const std::string& message, bool disconnectOnCancel) override;
  void closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection) override;
  void closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection) override;
  AlertButton showAlert(const std::string& title, const std::string& message,
                        const std::optional<std::string>& firstButton,
                        const std::optional<std::string>& secondButton) override;
  std::pair<AlertButton, bool> showSuppressibleAlert(const std::string& title, const std::string& message,
                                                     const std::optional<std::string>& firstButton,
                                                     const std::optional<std::string>& secondButton,
                                                     const std::string& suppressionText) override;
};

}  // namespace tamberlyn
