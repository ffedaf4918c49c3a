/*
 * Registers the factory through which a connection opens its web login: the connection passes its
 * delegate and login settings, the factory begins a session with them, and the connection gets
 * back a window whose closing ends that session.
 */
#include "Tamberlyn/WebAuth/Login/ConnectionWebLoginSessions.hpp"

#include "Tamberlyn/OpenVPN/ConnectionWebLogins.hpp"
#include "Tamberlyn/WebAuth/Login/WebAuthenticationSession.hpp"

namespace tamberlyn {

namespace {

// The connection closes its login as a window: closing ends the session.
class SessionWindow : public ConnectionWindow {
public:
    explicit SessionWindow(std::shared_ptr<WebAuthenticationSession> session) : session_(std::move(session)) {}
    void close() override { session_->end(); }

private:
    // Shared ownership keeps the session alive for as long as the connection holds the window, so
    // close() has a session to end.
    std::shared_ptr<WebAuthenticationSession> session_;
};

} // namespace

void installConnectionWebLogins()
{
    setConnectionWebLogins([](const std::shared_ptr<WebAuthenticationDelegate>& delegate,
                              const ConnectionWebLogin& login) -> std::shared_ptr<ConnectionWindow> {
        return std::make_shared<SessionWindow>(WebAuthenticationSession::begin(
            login.url, delegate, login.mode, login.method, login.hidden, login.ephemeral, login.callbackHost,
            login.trustedCertsForSession));
    });
}

} // namespace tamberlyn
