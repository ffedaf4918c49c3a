// One web login of a connection: where the page is shown (the login window, the user's
// browser, or first a prompt that asks and can remember the answer in the configuration file),
// and the end of whatever was opened. The OpenVPN connection makes one with begin() for each
// web-authentication request and calls end() when it no longer needs the login.
//
//   auto session = WebAuthenticationSession::begin(url, connection, WebAuthenticationMode::aws, "auto",
//                                                  false, true, std::nullopt, std::nullopt);
//   ...
//   session->end();  // nothing is reported after this
//
// Main thread only.
#pragma once

#include "Tamberlyn/WebAuth/Login/WebAuthenticationBrowserController.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationWindowController.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"
#include "Tamberlyn/Windows/AsyncAlertWindowController.hpp"

#include "platform/foundation/URL.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class WebAuthenticationSession : public std::enable_shared_from_this<WebAuthenticationSession> {
public:
    using TrustedCertificates = WebAuthenticationWindowController::TrustedCertificates;

    // Starts the login at once. `method`: "internal" (the window), "external" (the browser), or
    // anything else to ask the user. `ephemeral` serves "external" only; `trustedCertsForSession`
    // the window only.
    static std::shared_ptr<WebAuthenticationSession> begin(const platform::URL& url,
                                                           std::shared_ptr<WebAuthenticationDelegate> delegate,
                                                           WebAuthenticationMode mode, const std::string& method,
                                                           bool hideWebView, bool ephemeral,
                                                           std::optional<std::string> callbackHost,
                                                           std::optional<TrustedCertificates> trustedCertsForSession);
    // The URL with the query item "name=value" added, unless an equal one is there: before the
    // fragment, after "?" or "&" as the query needs. The URL unchanged when the result is no URL.
    static platform::URL url(const platform::URL& url, const std::string& addingQueryItem, const std::string& value);
    // The page the login window loads: in mode openvpn with "embedded=true" added.
    static platform::URL pageURL(const platform::URL& url, WebAuthenticationMode mode);
    // The page URL's own wish to stay hidden: an "OVPN_WEBVIEW_HIDDEN" item whose value is "1".
    static bool asksToBeHidden(const platform::URL& page);

    // Closes what the session opened; the prompt's answer is then never given. Safe to repeat.
    void end();

    explicit WebAuthenticationSession(WebAuthenticationMode mode) : mode(mode) {}

    // --- fields ---------------------------------------------------------------------------------
    std::shared_ptr<WebAuthenticationWindowController> webAuthenticationWindow;
    std::shared_ptr<WebAuthenticationBrowserController> webAuthenticationBrowser;
    std::shared_ptr<AsyncAlertWindowController> promptAuthenticationWindow;
    const WebAuthenticationMode mode;

private:
    struct Request {
        platform::URL url;
        std::shared_ptr<WebAuthenticationDelegate> delegate;
        bool hideWebView = false;
        std::optional<std::string> callbackHost;
        std::optional<TrustedCertificates> trustedCertsForSession;
    };
    void openWindow(const Request& request);
    void openBrowser(const Request& request, bool ephemeral);
    void prompt(Request request);
    void promptAnswered(const Request& request, TamberlynUI::AlertResponse response, bool remember, std::intptr_t item);
};

} // namespace tamberlyn
