#include "Tamberlyn/Windows/SystemPrompts.hpp"

#include "platform/ui/Alert.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TrustPanel.hpp"

#include <vector>

namespace tamberlyn {

namespace {

// What names a certificate on one line: its subject's summary, else its one-line subject, else
// its fingerprint.
std::string certificateLine(const corvantis::crypto::Certificate& certificate)
{
    if (auto summary = certificate.subjectSummary(); summary && !summary->empty()) return *summary;
    if (auto description = certificate.shortDescriptionIfAvailable(); description && !description->empty())
        return *description;
    return certificate.sha256Fingerprint();
}

} // namespace

bool presentServerTrustPanel(const corvantis::crypto::ServerTrustPanelRequest& request)
{
    platform::TrustPanel panel;
    panel.setDefaultButtonTitle(request.defaultButtonTitle);
    panel.setAlternateButtonTitle(request.alternateButtonTitle);
    panel.setInformativeText(request.informativeText);
    panel.setShowsHelp(request.showsHelp);
    std::vector<std::string> lines;
    for (const auto& certificate : request.certificates)
        if (certificate) lines.push_back(certificateLine(*certificate));
    platform::Application::shared().activateIgnoringOtherApps(true);
    return panel.runModalForTrust(std::move(lines), request.message) == 1;
}

std::string tokenPinPromptMessage(const std::string& tokenLabel)
{
    return "Enter the PIN for the token \"" + tokenLabel + "\".";
}

std::optional<std::string> presentTokenPinPrompt(const corvantis::crypto::TokenPinRequest& request)
{
    platform::Alert alert;
    alert.setMessageText(tokenPinPromptMessage(request.tokenLabel));
    alert.addButtonWithTitle("OK");
    alert.addButtonWithTitle("Cancel");
    auto field = platform::SecureTextField::create({0, 0, 240, 24});
    field->setIdentifier("token.pin");
    alert.setAccessoryView(field);
    platform::Application::shared().activateIgnoringOtherApps(true);
    const long response = alert.runModal();
    std::optional<std::string> pin;
    if (response == platform::ModalResponse::alertFirstButtonReturn) pin = field->stringValue();
    // Only the caller holds the PIN from here on.
    field->setStringValue("");
    return pin;
}

} // namespace tamberlyn
