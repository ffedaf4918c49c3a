/*
 * Fills in the functions with which the server import creates, starts and closes its login window,
 * and registers the two separate hooks that its two-factor enrolment uses, so that the import code
 * needs no link to the window classes.
 */
#include "Tamberlyn/WebAuth/Login/ImportWebWindows.hpp"

#include "Tamberlyn/Importers/ImportFromServer.hpp"
#include "Tamberlyn/Importers/OpenVPNASOnboarding.hpp"
#include "Tamberlyn/WebAuth/Login/OpenVPNASOnboardingWindowController.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"

namespace tamberlyn {

void installImportWebWindows()
{
    ImportWebWindows windows;
    windows.create = [] { return WebAuthenticationWindowController::create(); };
    windows.start = [](WebAuthenticationWindowController& window, const platform::URL& url,
                       std::shared_ptr<WebAuthenticationDelegate> delegate, bool hideWebView, WebAuthenticationMode mode,
                       TrustedCertificateList trusted, std::optional<std::string> expectedHost) {
        // The delegate, certificates and host arrive by value and are moved on, so the window gets
        // its own copies and the importer's are untouched.
        window.start(url, std::move(delegate), hideWebView, mode, std::move(trusted), std::move(expectedHost));
    };
    windows.close = [](WebAuthenticationWindowController& window) { window.close(); };
    setImportWebWindows(std::move(windows));
    setOnboardingWindowMaker(OpenVPNASOnboardingWindowController::maker());
    setTwoFactorEnrollmentStarter(OpenVPNASOnboarding::starter());
}

} // namespace tamberlyn
