// The question put to the user when a server's certificate fails a check the user may
// overrule. The window that asks belongs to the user interface, which installs it with
// setServerTrustPrompt; until one is installed every question is answered "Cancel".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CorvantisCrypto/Certificates/Certificate.hpp"
#include "CorvantisCrypto/Certificates/ServerTrust.hpp"

namespace corvantis::crypto {

struct ServerTrustPanelRequest {
  std::string message;
  std::string informativeText;
  std::string defaultButtonTitle;    // "Continue"
  std::string alternateButtonTitle;  // "Cancel"
  bool showsHelp = true;
  std::string host;
  std::vector<std::shared_ptr<Certificate>> certificates;  // the evaluated chain, leaf first
};

// Runs on the main thread and blocks until the user answers; true for "Continue".
using ServerTrustPrompt = std::function<bool(const ServerTrustPanelRequest&)>;

// Process-wide; an empty function removes the prompt.
void setServerTrustPrompt(ServerTrustPrompt prompt);

// "<application> can't verify the identity of the server "<host>"."
std::string serverTrustPanelMessage(std::string_view applicationName, std::string_view host);
std::string serverTrustPanelInformativeText(std::string_view host);

// Asks on the main thread (in place when already there, else by a blocking hand-off) and sets
// *accepted to true when the user continues; leaves it alone otherwise.
void showServerTrustPanel(std::string_view applicationName, std::string_view host, const ServerTrust& trust,
                          const std::shared_ptr<bool>& accepted);

}  // namespace corvantis::crypto
