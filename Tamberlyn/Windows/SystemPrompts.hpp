// The windows the certificate code asks the user through: the panel for a server whose
// certificate did not verify, and the prompt for a token's PIN. The application installs them
// at start (corvantis::crypto::setServerTrustPrompt, setTokenPinPrompt). Main thread only.
#pragma once

#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"

#include <optional>
#include <string>

namespace tamberlyn {

// The trust panel with the request's texts and buttons, one line per certificate of the chain,
// the application brought to the front; true when the user continues.
bool presentServerTrustPanel(const corvantis::crypto::ServerTrustPanelRequest& request);

// "Enter the PIN for the token "<label>"."
std::string tokenPinPromptMessage(const std::string& tokenLabel);
// A modal prompt with a secure field, OK and Cancel: the PIN typed for OK, nothing for Cancel.
// The PIN is only handed back; nothing keeps or logs it.
std::optional<std::string> presentTokenPinPrompt(const corvantis::crypto::TokenPinRequest& request);

} // namespace tamberlyn
