#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"

#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"

namespace corvantis::crypto {

namespace {

std::mutex& promptMutex() {
  static std::mutex mutex;
  return mutex;
}

ServerTrustPrompt& installedPrompt() {
  static ServerTrustPrompt prompt;
  return prompt;
}

ServerTrustPrompt currentPrompt() {
  std::lock_guard lock(promptMutex());
  return installedPrompt();
}

}  // namespace

void setServerTrustPrompt(ServerTrustPrompt prompt) {
  std::lock_guard lock(promptMutex());
  installedPrompt() = std::move(prompt);
}

std::string serverTrustPanelMessage(std::string_view applicationName, std::string_view host) {
  std::string text(applicationName);
  text += " can't verify the identity of the server \"";
  text += host;
  text += "\".";
  return text;
}

std::string serverTrustPanelInformativeText(std::string_view host) {
  std::string text =
      "The certificate for this server is invalid. You might be connecting to a server that is pretending to be \"";
  text += host;
  text += "\", which could put your confidential information at risk. Would you like to connect to the server anyway?";
  return text;
}

void showServerTrustPanel(std::string_view applicationName, std::string_view host, const ServerTrust& trust,
                          const std::shared_ptr<bool>& accepted) {
  ServerTrustPanelRequest request;
  request.message = serverTrustPanelMessage(applicationName, host);
  request.informativeText = serverTrustPanelInformativeText(host);
  request.defaultButtonTitle = "Continue";
  request.alternateButtonTitle = "Cancel";
  request.showsHelp = true;
  request.host = std::string(host);
  request.certificates = trust.certificates();

  // Copied out so that no lock is held while the user thinks.
  const ServerTrustPrompt prompt = currentPrompt();
  if (!prompt) return;
  bool answer = false;
  // On the main thread this runs in place; elsewhere the caller waits for the main thread.
  platform::DispatchQueue::main()->sync([&] { answer = prompt(request); });
  if (answer && accepted) *accepted = true;
}

}  // namespace corvantis::crypto
