// The windows the connection manager shows for a connection: the login prompt, the
// acknowledgement prompt and the modal alert. The prompt windows belong to the window code,
// which keeps each connection's prompts in its usernamePasswordWindow and acknowledgementWindow
// (made on first use and set up again on every request). Every call is made on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tamberlyn {

class VPNGUIConnection;

class ConnectionPrompts {
public:
    enum class AlertButton : std::uint8_t { first, second, third };

    virtual ~ConnectionPrompts() = default;
    // Shows the connection's username and password prompt for the request kind, prefilled.
    virtual void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password) = 0;
    virtual void showAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& type,
                                           const std::string& message, bool disconnectOnCancel) = 0;
    // Closes the connection's prompt and lets it go, when it has one.
    virtual void closeLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection) = 0;
    virtual void closeAcknowledgementPrompt(const std::shared_ptr<VPNGUIConnection>& connection) = 0;
    // Modal; the button the user pressed.
    virtual AlertButton showAlert(const std::string& title, const std::string& message,
                                  const std::optional<std::string>& firstButton,
                                  const std::optional<std::string>& secondButton) = 0;
    // Modal, with a suppression checkbox under the message: the button pressed and whether the
    // box was ticked. Prompts without the checkbox show the plain alert.
    virtual std::pair<AlertButton, bool> showSuppressibleAlert(const std::string& title, const std::string& message,
                                                               const std::optional<std::string>& firstButton,
                                                               const std::optional<std::string>& secondButton,
                                                               const std::string& /*suppressionText*/)
    {
        return {showAlert(title, message, firstButton, secondButton), false};
    }
};

} // namespace tamberlyn
