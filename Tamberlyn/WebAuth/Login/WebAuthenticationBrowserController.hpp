// A web login in the user's own browser (platform::BrowserAuthenticationSession), turned into log
// lines and results for its requester:
//   - openvpn: the page ends on an "openvpn://" link; the server learns of the login itself;
//   - aws: the local SAML listener runs first; the response it receives goes to the connection;
//   - watchguard: needs the browser's HTTPS callback, which the desktop's browsers do not give,
//     so the login fails at once and the connection can use the login window instead.
//
// Made and ended on the main thread (create(), end(), release). The completion handlers run
// where the browser session calls them (the main queue); samlResponseReceived on a global
// queue, which hands the response to the main thread and stops the listener itself.
#pragma once

#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationDelegate.hpp"
#include "Tamberlyn/WebAuth/Requester/WebAuthenticationMode.hpp"

#include "platform/foundation/URL.hpp"
#include "platform/ui/Window.hpp"
#include "platform/web/BrowserAuthenticationSession.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace tamberlyn {

class WebAuthenticationBrowserController : public SAMLResponseDelegate,
                                           public std::enable_shared_from_this<WebAuthenticationBrowserController> {
public:
    using Error = platform::BrowserAuthenticationSession::Error;

    static constexpr const char* listenerFailedMessage =
        "AWS Client VPN SAML Response Listener failed to start. The port may already be in use or it was blocked from "
        "starting. Please try using Tamberlyn for web authentation instead of an external web browser if this error "
        "persists.";
    static constexpr const char* watchguardUnsupportedMessage =
        "Web authentication browser failed: WatchGuard logins cannot finish in a web browser on this system. Please "
        "use Tamberlyn for web authentication instead.";

    // Creates the controller and starts the browser login at once; failures are reported to the
    // delegate before it returns. `callbackHost` serves mode watchguard only.
    static std::shared_ptr<WebAuthenticationBrowserController> create(std::shared_ptr<WebAuthenticationDelegate> delegate,
                                                                      const platform::URL& url, bool ephemeral,
                                                                      WebAuthenticationMode mode,
                                                                      std::optional<std::string> callbackHost);
    // As end(): a dropped controller reports nothing more.
    ~WebAuthenticationBrowserController() override;

    void sessionCompleted(const std::optional<std::string>& callbackURL, const std::optional<Error>& error);
    void watchguardSessionCompleted(const std::optional<std::string>& callbackURL, const std::optional<Error>& error);
    void samlResponseReceived(const std::string& response) override;
    void userCancelled(const std::optional<Error>& error);
    void browserFailed(const Error& error);
    std::shared_ptr<platform::Window> presentationAnchor();

    // The owner's end of the login: sets endSession, cancels the browser session and stops the
    // listener (on a global queue: never on the main thread). Main thread.
    void end();

    // --- fields ---------------------------------------------------------------------------------
    std::shared_ptr<platform::BrowserAuthenticationSession> authSession;
    std::shared_ptr<WebAuthenticationDelegate> delegate;
    // Set on the main thread, read on the listener's queue too.
    std::atomic<bool> endSession{false};
    std::shared_ptr<platform::Window> presentationAnchorWindow;
    const WebAuthenticationMode mode;
    std::shared_ptr<AWSSAMLResponseListener> awsSAMLResponseListener;

private:
    WebAuthenticationBrowserController(std::shared_ptr<WebAuthenticationDelegate> delegate, WebAuthenticationMode mode);
    void begin(const platform::URL& url, bool ephemeral, const std::optional<std::string>& callbackHost);
    void log(VPNGUIConnection::LogLevel level, const std::string& message);
    void fail(const std::string& reason);
    void stopListener();
};

} // namespace tamberlyn
