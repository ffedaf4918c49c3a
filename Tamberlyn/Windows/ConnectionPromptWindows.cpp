#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"

#include <utility>

namespace tamberlyn {

void ConnectionPromptWindows::showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection,
                                              const std::string& kind, const std::optional<std::string>& username,
                                              const std::optional<std::string>& password) {
  if (!connection) return;
  if (!connection->usernamePasswordWindow)
    connection->usernamePasswordWindow = std::make_shared<UsernamePasswordWindowController>();
  auto window = connection->usernamePasswordWindow;
  window->setUp(connection, kind, username, password);
  window->showWindow();
}

void ConnectionPromptWindows::showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection,
                                                        const std::string& type, const std::string& message,
                                                        bool disconnectOnCancel) {
  if (!connection) return;
  if (!connection->acknowledgementWindow)
    connection->acknowledgementWindow = std::make_shared<AcknowledgementWindowController>();
  auto window = connection->acknowledgementWindow;
  window->setUp(connection, type, message, disconnectOnCancel);
  window->showWindow();
}

void ConnectionPromptWindows::closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection) {
  if (!connection) return;
  if (auto window = std::exchange(connection->usernamePasswordWindow, nullptr)) window->close();
}

void ConnectionPromptWindows::closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection) {
  if (!connection) return;
  if (auto window = std::exchange(connection->acknowledgementWindow, nullptr)) window->close();
}

namespace {

ConnectionPrompts::AlertButton buttonOf(TamberlynUI::AlertResponse response) {
  switch (response) {
    case TamberlynUI::AlertResponse::secondButton:
      return ConnectionPrompts::AlertButton::second;
    case TamberlynUI::AlertResponse::thirdButton:
      return ConnectionPrompts::AlertButton::third;
    case TamberlynUI::AlertResponse::firstButton:
      break;
  }
  return ConnectionPrompts::AlertButton::first;
}

}  // namespace

ConnectionPrompts::AlertButton ConnectionPromptWindows::showAlert(const std::string& title, const std::string& message,
                                                                  const std::optional<std::string>& firstButton,
                                                                  const std::optional<std::string>& secondButton) {
  return buttonOf(TamberlynUI::showAlert(title, message, firstButton, secondButton).first);
}

std::pair<ConnectionPrompts::AlertButton, bool> ConnectionPromptWindows::showSuppressibleAlert(
    const std::string& title, const std::string& message, const std::optional<std::string>& firstButton,
    const std::optional<std::string>& secondButton, const std::string& suppressionText) {
  auto [response, suppressed] =
      TamberlynUI::showAlert(title, message, firstButton, secondButton, std::nullopt, suppressionText);
  return {buttonOf(response), suppressed};
}

}  // namespace tamberlyn
