// The Access Server's own web page, signed in with the enrolment session's cookies, in which the
// user sets up two-factor authentication. A script reports every XMLHttpRequest the page makes;
// the "check_ga" request answering "true" ends the enrolment: the window closes, the session
// signs out and the import is tried again. Every other ending is a failed enrolment.
//
//   setOnboardingWindowMaker(OpenVPNASOnboardingWindowController::maker());
//
// It is the login window ("WebAuthenticationWindow") with rules of its own. Main thread only.
#pragma once

#include "Tamberlyn/Importers/OpenVPNASOnboarding.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"

#include <memory>

namespace tamberlyn {

class OpenVPNASOnboardingWindowController : public WebAuthenticationWindowController, public OnboardingWindow {
public:
    static OnboardingWindowMaker maker();
    static constexpr double width = 600, height = 1100;
    // Reports every load of every XMLHttpRequest to "jsHandler".
    static const char* const requestReporterScript;

    void start(const std::shared_ptr<OpenVPNASOnboarding>& onboarding, const platform::URL& url) override;

    void didFinishNavigation(platform::WebView&) override;
    void decidePolicyForNavigationResponse(platform::WebView&, const platform::WebNavigationResponse& response,
                                           std::function<void(platform::WebNavigationResponsePolicy)> decide) override;
    void didFailNavigation(platform::WebView&, const platform::WebError&) override;
    void didFailProvisionalNavigation(platform::WebView&, const platform::WebError&) override;
    void didReceiveServerTrustChallenge(platform::WebView&, const platform::WebServerTrustChallenge& challenge,
                                        std::function<void(bool trust)> completionHandler) override;
    bool windowShouldClose() override;
    void didReceiveScriptMessage(const platform::WebScriptMessage& message) override;

    // The navigation events' rules, apart from the view that calls them.
    void pageFinished();
    static bool allowsResponse(long statusCode);
    void endInFailure();

    void showWindow() override;
    void close() override;

    std::weak_ptr<OpenVPNASOnboarding> onboarding; // the session owns the window
    // (firstPageLoad and endSession are the login window's fields.)

private:
    bool live() const;
    void reportFailure();
};

} // namespace tamberlyn
