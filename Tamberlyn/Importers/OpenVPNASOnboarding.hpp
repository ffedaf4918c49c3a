// The Access Server's two-factor enrolment: signs in to the server's web interface with the
// import's credentials over requests of its own, keeping the server's cookies itself, then hands
// them to the onboarding window, in which the user enrols. Success signs out and has the importer
// retry; every failure ends in the importer's twoFactorEnrollmentFailed().
//
//   setTwoFactorEnrollmentStarter(OpenVPNASOnboarding::starter());
//
// Threads. Replies, redirects and the session's own trust challenges run on the URL session's
// queue; the window and its challenges on the main queue. The two never overlap (the window opens
// after the sign-in ended, the sign-out starts after it closed), so `cookies` takes no lock.
#pragma once

#include "Tamberlyn/Importers/ImportFromServer.hpp"

#include "platform/http/HTTPCookie.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamberlyn {

class OpenVPNASOnboarding;

// The window the user enrols in (OpenVPNASOnboardingWindowController, above this library); the
// session owns it.
class OnboardingWindow {
public:
    virtual ~OnboardingWindow() = default;
    virtual void start(const std::shared_ptr<OpenVPNASOnboarding>& onboarding, const platform::URL& url) = 0;
    // Closing by code never reports a failure.
    virtual void close() = 0;
};

// The window is built above this library; the application installs its maker at launch.
using OnboardingWindowMaker = std::function<std::shared_ptr<OnboardingWindow>()>;
void setOnboardingWindowMaker(OnboardingWindowMaker maker);

// "username=…&password=…", each value form-encoded.
std::string signInBody(const std::string& username, const std::string& password);
// application/x-www-form-urlencoded: a blank becomes "+"; all but letters, digits and "*-._~" is escaped.
std::string formEncode(const std::string& value);

class OpenVPNASOnboarding : public TwoFactorEnrollmentSession,
                            public platform::URLSessionDelegate,
                            public std::enable_shared_from_this<OpenVPNASOnboarding> {
public:
    static std::shared_ptr<OpenVPNASOnboarding> create(const platform::URL& serverURL, const std::string& username,
                                                       const std::string& password,
                                                       const std::shared_ptr<ImportFromServer>& delegate,
                                                       TrustedCertificateList trustedCertsForSession);
    // Makes a session and starts its cookie request.
    static TwoFactorEnrollmentStarter starter();

    OpenVPNASOnboarding(const platform::URL& serverURL, std::string username, std::string password,
                        const std::shared_ptr<ImportFromServer>& delegate, TrustedCertificateList trustedCertsForSession);
    ~OpenVPNASOnboarding() override;

    virtual void requestSessionCookies();
    virtual void authenticate();
    virtual void logout(platform::DataTaskCompletionHandler completion);
    virtual void handleChallenge(const platform::URLAuthenticationChallenge& challenge,
                                 platform::ChallengeCompletionHandler completion);
    virtual bool isTrusted(const std::shared_ptr<corvantis::crypto::Certificate>& certificate, const std::string& host);
    void showOnboardingWindow();
    void closeWindow() override;

    void willPerformHTTPRedirection(platform::URLSession& session, platform::URLSessionDataTask& task,
                                    const std::shared_ptr<platform::HTTPURLResponse>& response,
                                    platform::URLRequest newRequest,
                                    platform::RedirectCompletionHandler completion) override;
    void didReceiveChallenge(platform::URLSession& session, platform::URLSessionDataTask& task,
                             const platform::URLAuthenticationChallenge& challenge,
                             platform::ChallengeCompletionHandler completion) override;

    std::shared_ptr<platform::URLSession> urlSession;
    std::vector<platform::HTTPCookie> cookies;
    platform::URL serverURL;
    std::string username;
    std::string password;
    std::shared_ptr<platform::URLSessionDataTask> currentTask;
    std::shared_ptr<OnboardingWindow> webView;
    std::atomic<bool> ignoreRedirects = false;
    std::weak_ptr<ImportFromServer> delegate;
    TrustedCertificateList trustedCertsForSession;

private:
    void collectCookies(const std::shared_ptr<platform::URLResponse>& response, const platform::URL& url);
    platform::URL withPathComponent(const std::string& component) const;
    void failed();
};

} // namespace tamberlyn
