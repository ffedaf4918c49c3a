// The web-login hand-offs: every request ends the login still running and opens the next.

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/OpenVPN/WatchguardURLSessionDelegate.hpp"

#include <mutex>

namespace tamberlyn {

namespace {

std::mutex& loginsMutex()
{
    static std::mutex mutex;
    return mutex;
}
ConnectionWebLogins& installedLogins()
{
    static ConnectionWebLogins logins;
    return logins;
}

void handOff(OpenVPNGUIConnection& connection, const std::string& url, ConnectionWebLogin login)
{
    if (connection.webAuthenticationSession) connection.webAuthenticationSession->close();
    std::shared_ptr<ConnectionWindow> session;
    const auto parsed = platform::URL::parse(url);
    if (!parsed) {
        // The callers have checked the URL; one that still does not parse is not loaded.
        connection.addLogEntry(VPNGUIConnection::LogLevel::error,
                               "Error: Invalid URL in information request received from server.");
        connection.disconnect(true, "Web Auth URL Error");
    } else if (const auto begin = connectionWebLogins()) {
        login.url = *parsed;
        auto self = std::dynamic_pointer_cast<OpenVPNGUIConnection>(connection.shared_from_this());
        session = begin(self, login);
    }
    connection.webAuthenticationSession = std::move(session);
}

} // namespace

void setConnectionWebLogins(ConnectionWebLogins logins)
{
    std::lock_guard lock(loginsMutex());
    installedLogins() = std::move(logins);
}

ConnectionWebLogins connectionWebLogins()
{
    std::lock_guard lock(loginsMutex());
    return installedLogins();
}

void OpenVPNGUIConnection::openURL(const std::string& url)
{
    ConnectionWebLogin login;
    login.mode = WebAuthenticationMode::openvpn;
    login.method = "internal";
    handOff(*this, url, std::move(login));
}

void OpenVPNGUIConnection::beginWebAuthentication(const std::string& url, const std::string& method, bool hidden,
                                                  bool ephemeral)
{
    ConnectionWebLogin login;
    login.mode = WebAuthenticationMode::openvpn;
    login.method = method;
    login.hidden = hidden;
    login.ephemeral = ephemeral;
    handOff(*this, url, std::move(login));
}

void OpenVPNGUIConnection::beginAWSWebAuthentication(const std::string& url, const std::string& method, bool ephemeral)
{
    ConnectionWebLogin login;
    login.mode = WebAuthenticationMode::aws;
    login.method = method;
    login.ephemeral = ephemeral;
    handOff(*this, url, std::move(login));
}

ConnectionWebLogin::TrustedCertificates OpenVPNGUIConnection::watchguardTrustedCertificates() const
{
    return watchguardURLSessionDelegate->trustedCertsForSession();
}

void OpenVPNGUIConnection::beginWatchguardWebAuthentication(const std::string& url, const std::string& method,
                                                            bool ephemeral, const std::optional<std::string>& successHost)
{
    ConnectionWebLogin login;
    login.mode = WebAuthenticationMode::watchguard;
    login.method = method;
    login.ephemeral = ephemeral;
    login.callbackHost = successHost;
    login.trustedCertsForSession = watchguardTrustedCertificates();
    handOff(*this, url, std::move(login));
}

} // namespace tamberlyn
