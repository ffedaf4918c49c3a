// The windows the OpenVPN connection asks for itself: the string prompt of a server's request
// and of the challenges, the security-key window, the private key's password (a token's PIN),
// the certificate chooser of a PKCS#11 token, the watch for a token's identity, the end of an
// attempt for its login prompt, and the alert of an attempt that failed to start. Its login and acknowledgement
// prompts it asks of the manager (ConnectionPrompts).
// The connection is handed its prompts when it is made: the application's are the windows
// (Tamberlyn/Windows/OpenVPNPromptWindows.hpp), tests script them; without any nothing is
// shown. Every call but showStartFailure is made on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlyn {

class FIDORequest;
class PKCS11ID;
class VPNGUIConnection;

// An open prompt or login window of a connection, as far as the connection needs it: closing
// it (a security-key window cancels its operation, a token window stops watching, a web
// session ends).
class ConnectionWindow {
public:
    virtual ~ConnectionWindow() = default;
    virtual void close() = 0;
};

// Whoever takes the string prompt's answers.
class StringRequestDelegate {
public:
    virtual ~StringRequestDelegate() = default;
    virtual void stringRequestAnswered(const std::string& answer, const std::string& reference) = 0;
    // Shown in the prompt's title.
    virtual std::string name() const = 0;
    virtual void stringRequestCancelled(const std::string& reason) = 0;
};

// Whoever can take challenge answers; every adopter is a StringRequestDelegate too.
class ChallengeRequestDelegate : public virtual StringRequestDelegate {
public:
    virtual void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                                   const std::string& reference) = 0;
    virtual void staticChallengeAnswered(const std::optional<std::string>& username,
                                         const std::optional<std::string>& password, const std::string& reference,
                                         const std::string& response) = 0;
    virtual void infoChallengeAnswered(const std::string& response) = 0;
};

// One line of text: a server's string request ("normal") or the answer to a dynamic
// ("challenge"), static ("staticchallenge") or informational ("infochallenge") challenge.
class StringPrompt : public ConnectionWindow {
public:
    virtual void setUp(std::shared_ptr<StringRequestDelegate> delegate, const std::string& reference,
                       const std::string& stringType, const std::string& message,
                       const std::optional<std::string>& username, const std::optional<std::string>& password) = 0;
    // Shown as typed (a static challenge with OpenVPN's echo flag) or hidden.
    virtual void setAnswerShown(bool shown) = 0;
    virtual void show() = 0;
};

// A password alone: the private key's, or the PIN of a token.
class PasswordPrompt : public ConnectionWindow {
public:
    virtual void setUp(std::shared_ptr<VPNGUIConnection> connection, const std::string& reference) = 0;
    virtual void show() = 0;
};

// The choice among a token's certificates (none: the chooser says so); kept per connection and
// set up again for each request.
class CertificateChooser : public ConnectionWindow {
public:
    virtual void setUp(const std::shared_ptr<VPNGUIConnection>& connection,
                       const std::vector<std::shared_ptr<PKCS11ID>>& identities) = 0;
    virtual void show() = 0;
};

class ChallengeRequestDelegate;

// The security-key window of a server's FIDO request: it runs the request on the attached keys
// and hands the answer to the delegate's challengeAnswered; close() stops its operation without
// a log line or a disconnect.
class SecurityKeyPrompt : public ConnectionWindow {
public:
    virtual void setUp(const std::shared_ptr<ChallengeRequestDelegate>& delegate, const std::string& reference,
                       const std::string& username, const std::string& origin, std::shared_ptr<FIDORequest> request,
                       bool registration) = 0;
    virtual void setTexts(const std::string& windowTitle, const std::string& title, const std::string& message,
                          const std::string& status) = 0;
    virtual void startProgressAnimation() = 0;
    // Shows the window and starts the attempts in the background; returns at once.
    virtual void showAndStart() = 0;
};

class OpenVPNPrompts {
public:
    virtual ~OpenVPNPrompts() = default;
    virtual std::shared_ptr<StringPrompt> makeStringPrompt() = 0;
    virtual std::shared_ptr<PasswordPrompt> makePasswordPrompt() = 0;
    virtual std::shared_ptr<CertificateChooser> makeCertificateChooser() = 0;
    // None: the application has no security-key window.
    virtual std::shared_ptr<SecurityKeyPrompt> makeSecurityKeyPrompt() { return nullptr; }
    // Watches for a token that holds an identity matching the system-identity requirement and
    // hands it to the connection (its SystemIdentityProvider); closing the window stops it.
    virtual std::shared_ptr<ConnectionWindow> watchForToken(const std::shared_ptr<VPNGUIConnection>& connection,
                                                            const std::string& requirement) = 0;
    // The attempt is over, up or ended: the connection's reused login prompt forgets the typed
    // password.
    virtual void attemptEnded(VPNGUIConnection& connection) = 0;
    // "<name> Couldn't Be Connected" with OpenVPN's reason. From the connection's thread: it
    // returns at once and shows the alert later.
    virtual void showStartFailure(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& name,
                                  const std::string& reason) = 0;
};

} // namespace tamberlyn
