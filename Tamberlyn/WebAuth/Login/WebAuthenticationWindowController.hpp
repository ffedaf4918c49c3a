// The embedded web login: a window around one web view that loads the login page a server (or
// a server that connections are imported from) asks the user to visit. It decides which
// navigations the page may make, checks the servers' certificates, reports failed loads to its
// requester, shows itself once a page has loaded (unless started hidden), relays what the page
// posts to "jsHandler", and ends in one of several ways, each reported as the requester needs.
//
//   auto window = WebAuthenticationWindowController::create();
//   window->start(url, connection, false, WebAuthenticationMode::openvpn);
//   ...
//   window->close();   // the requester is done with the login: nothing is reported
//
// Threads. WebKit and the window call in on the main thread. Server-trust evaluations run on a
// global user-initiated queue; they alone touch trustedCertsForSession after start, under its
// lock, which is never held while the trust panel waits on the main thread.
#pragma once

#include "Tamberlyn/WebAuth/Login/OpenVPNJSMessage.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"

#include "platform/foundation/URL.hpp"
#include "platform/ui/WindowController.hpp"
#include "platform/web/WebView.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::crypto {
class Certificate;
}

namespace tamberlyn {

class WebAuthenticationWindowController : public platform::WindowController, public platform::WebNavigationDelegate {
public:
    static constexpr const char* windowName = "WebAuthenticationWindow";
    static constexpr const char* handlerName = "jsHandler";
    // Server certificates accepted during the window's life, each with its host.
    using TrustedCertificates = std::vector<std::pair<std::shared_ptr<corvantis::crypto::Certificate>, std::string>>;

    static std::shared_ptr<WebAuthenticationWindowController> create();
    WebAuthenticationWindowController();
    ~WebAuthenticationWindowController() override;

    // Once, right after create(). `callbackHost`: the host of the WatchGuard success page (else
    // the login URL's).
    void start(const platform::URL& url, std::shared_ptr<WebAuthenticationDelegate> delegate, bool hideWebView,
               WebAuthenticationMode mode, std::optional<TrustedCertificates> trustedCertsForSession = std::nullopt,
               std::optional<std::string> callbackHost = std::nullopt);
    void load(const platform::URL& url);

    // Not once ended or already visible; else in front at the floating level.
    void showWindow() override;
    // The requester's end of the login: stopWebView(), then the window closes; nothing reported.
    void close();
    // The user's close: stopWebView(), then a connecting requester's login fails with
    // "Web Auth User Cancel"; a connected one only logs. The window always closes.
    virtual bool windowShouldClose();
    virtual void windowWillClose();
    // Ends the web activity: stops loading and removes the scripts and message handlers. Once.
    virtual void stopWebView();

    // --- the web view's navigation delegate -------------------------------------------------
    void decidePolicyForNavigationAction(platform::WebView&, const platform::WebNavigationAction&,
                                         std::function<void(platform::WebNavigationActionPolicy)> decisionHandler) override;
    void decidePolicyForNavigationResponse(platform::WebView&, const platform::WebNavigationResponse&,
                                           std::function<void(platform::WebNavigationResponsePolicy)> decisionHandler) override;
    void didFinishNavigation(platform::WebView&) override;
    void didFailProvisionalNavigation(platform::WebView&, const platform::WebError& error) override;
    void didFailNavigation(platform::WebView&, const platform::WebError& error) override;
    void didReceiveServerTrustChallenge(platform::WebView&, const platform::WebServerTrustChallenge& challenge,
                                        std::function<void(bool trust)> completionHandler) override;

    // Whether the certificate (a linked chain, leaf first) is trusted for the host: accepted
    // before in this window, or by the system with the requester's "web-ca" as extra anchor,
    // or by the user in the trust panel. Off the main thread.
    virtual bool isTrusted(const std::shared_ptr<corvantis::crypto::Certificate>& certificate, const std::string& host);
    // Both failure calls: in mode aws silent once a response came, else loadFailed.
    void navigationFailed(const platform::WebError& error);
    virtual void loadFailed(const platform::WebError& error);
    // A message posted to "jsHandler".
    virtual void didReceiveScriptMessage(const platform::WebScriptMessage& message);
    void profileDownloadFailed();

    // --- fields (main thread, but for trustedCertsForSession) --------------------------------
    std::shared_ptr<platform::WebView> webView;
    std::shared_ptr<WebAuthenticationDelegate> delegate;
    std::int64_t lastStatusCode = 0;
    bool firstPageLoad = true;
    bool hideWebView = false;
    bool endSession = false;
    WebAuthenticationMode mode = WebAuthenticationMode::openvpn;

    TrustedCertificates trustedCertificates() const;

protected:
    void windowDidLoad() override;
    // The system's opener for rules 6 and 7.
    virtual bool openWithSystem(const std::string& url);

private:
    void handleMessage(const OpenVPNJSMessage& message);
    void handleWatchguardResult(const std::string& url);
    void closeOnMainQueue();
    std::weak_ptr<WebAuthenticationWindowController> weakSelf();

    mutable std::mutex trustedMutex_;
    TrustedCertificates trustedCertsForSession_;
    bool stopped_ = false;
};

// Where a WatchGuard login's success page is recognised: the callback host, else the login
// URL's host with its port (a page's origin keeps a port that is not its scheme's own);
// nothing without a scheme or a host.
std::optional<std::string> watchguardSuccessOrigin(const platform::URL& url, const std::optional<std::string>& callbackHost);

} // namespace tamberlyn
