// The application's OpenVPN connection, alone, against the helper: reads commands from standard
// input ("connect", "disconnect", "status", "quit") and prints what the connection does:
//   SENT <command> <json>    each request it sends over its own channel to the helper
//   REPLY <command> <json>   the helper's answer to a request that waits for one
//   CLOSE                    it closes that channel
//   STATE <state> <reason>   each state change
//   STATUS ...               the per-attempt fields that a finished attempt must have reset
//   INFO ...                 after "info": the tunnel's interface, addresses and DNS settings
//   DETAILS ...              after "details": the details window's statistics page, on a
//                            headless host
//   LOG <line>               its log
//   PROMPT <kind> <detail>   a prompt is shown: "login <reference>", "password <reference>",
//                            "staticchallenge|challenge|infochallenge|normal <reference>|<message>";
//                            the manager's login prompt with starting values is
//                            "login <reference>|<username>|<password>"
//   ALERT <title>|<message>  a modal alert, the connection's or the manager's (answered at once)
//   KEYCHAIN <what>          the scripted keychain was read for a proxy, an item was deleted
//                            or a prompt saved one ("saved <account>")
// The connection's delegate is the application's connection manager, for its login prompt, its
// failure alert and its disconnect; its list, reconnection and views are not this program's.
// The prompts are the application's windows on a headless host; the test answers them with
//   answer-login\t<username>\t<password>   typed into the login prompt, then OK
//   answer-password\t<text>                typed into the password prompt, then OK
//   answer-password-remember\t<text>       the same with "Remember in Keychain" ticked
//   answer-string\t<text>                  typed into the string or challenge prompt, then OK
//   cancel-string                          Cancel of the string or challenge prompt
//   alert-answer\t<button title>           the button the manager's alerts are answered with
//                                          from now on (the first one until then)
// The security-key window is the application's, on one virtual U2F key that the test attaches:
//   security-key\t<application id>          attaches it, holding a credential for that
//                                          identity: "KEY <key handle, Base64url> <public key,
//                                          Base64 DER>"; it is not touched until
//   touch                                  the user touches it
// and the window's opening is "PROMPT securitykey <state id>|register|authenticate".
// The keychain is scripted ("keychain-login\t<username>\t<password>",
// "keychain-password\t<reference>\t<secret>", "keychain-proxy\t<reference>\t<host>:<port>\t<username>\t<password>",
// "identity\t<certificate file>\t<key file>"); in its values "\\n" stands for a line feed and
// "\\\\" for a backslash. "restart" sends OpenVPN SIGUSR1. "token-identities" has the identities
// come from the tokens instead, as the application's keychain finds them, and "token-pin\t<PIN>"
// answers their PIN prompt with that PIN ("PROMPT token-pin <token label>" each time it asks).
// "ANSWER <state id> <answer>" shows what the security-key window answered the connection.
// With TAMBERLYN_E2E_SECRET_SERVICE=1 in its environment the connection's login and named
// secrets are the application's own, in the Secret Service that the environment names (the
// test's, which holds the items); proxy logins and identities stay scripted.
// The channel is opened without the bundle's requirement check, which needs an installed bundle;
// the helper checks this program's own signature as it would the application's.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/Connections/ConnectionPrompts.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Windows/ConnectionPromptWindows.hpp"
#include "Tamberlyn/Windows/OpenVPNPromptWindows.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"
#include "Tamberlyn/WebAuth/SecurityKey/U2FWindowController.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"
#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/Certificates/TokenKeyBacking.hpp"
#include "platform/foundation/Base64.hpp"
#include "Tamberlyn/Windows/PromptKeychain.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "Tamberlyn/Windows/UsernamePasswordWindowController.hpp"
#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/TextField.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::mutex outputMutex;

void say(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string json(const corvantis::IPCDictionary& value)
{
    auto bytes = platform::jsonData(platform::PropertyList(value));
    return std::string(bytes.begin(), bytes.end());
}

// The connection's channel: the real one underneath, every request printed on its way out. It
// is the real channel's delegate and passes the helper's calls on as coming from itself.
class PrintingChannel : public corvantis::TamberlynIPCConnection, public corvantis::TamberlynIPCDelegate {
public:
    PrintingChannel() : corvantis::TamberlynIPCConnection(Passkey{}) {}

    void open(const std::string& service, std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate)
    {
        setDelegate(std::move(delegate));
        real_ = corvantis::TamberlynIPCConnection::fromServiceName(
            service, std::static_pointer_cast<PrintingChannel>(TamberlynIPCConnection::shared_from_this()), false);
    }

    std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate() const override
    {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    void setDelegate(std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate) override
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    std::optional<corvantis::IPCDictionary> send(const std::string& command, std::optional<corvantis::IPCDictionary> data,
                                                 bool wait, std::int64_t timeout) override
    {
        say("SENT " + command + " " + json(data.value_or(corvantis::IPCDictionary{})));
        auto reply = real_ ? real_->send(command, std::move(data), wait, timeout) : std::nullopt;
        if (wait) say("REPLY " + command + " " + (reply ? json(*reply) : std::string("none")));
        return reply;
    }
    bool isEstablished() override { return real_ && real_->isEstablished(); }
    void disconnect() override
    {
        say("CLOSE");
        if (real_) real_->disconnect();
    }

    bool validateCommand(const std::string& command, const corvantis::IPCDictionary& data) override
    {
        auto target = delegate();
        return !target || target->validateCommand(command, data);
    }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command, const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        auto target = delegate();
        return target ? target->processCommand(command, data, self()) : std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        if (auto target = delegate()) target->clientConnected(self());
    }
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        if (auto target = delegate()) target->clientDisconnected(self());
    }

private:
    std::shared_ptr<corvantis::TamberlynIPCConnection> self() { return TamberlynIPCConnection::shared_from_this(); }

    mutable std::mutex mutex_;
    std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate_;
    std::shared_ptr<corvantis::TamberlynIPCConnection> real_;
};

std::vector<std::string> tabFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// "\\n" → line feed, "\\\\" → backslash.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::shared_ptr<platform::HeadlessWindowHost> host;

// Types into a field of a shown prompt as the user would.
template <class Field>
void typeInto(platform::Window& window, Field& field, const std::string& text)
{
    window.makeFirstResponder(&field);
    host->typeText(text);
}

// The connection's own login and secrets are in the test's Secret Service, not the script.
const bool secretService = [] {
    const char* value = std::getenv("TAMBERLYN_E2E_SECRET_SERVICE");
    return value && std::string(value) == "1";
}();

// Reachability is not this program's test: the lab's server is reachable from the helper's side.
// The keychain is the test's script (or its Secret Service); the prompts are the application's
// own windows.
class DriverConnection : public tamberlyn::OpenVPNGUIConnection {
public:
    using OpenVPNGUIConnection::OpenVPNGUIConnection;
    bool checkReachability(const std::string&, int, bool) override { return true; }

    void presentPasswordRequest(const std::string& reference) override
    {
        OpenVPNGUIConnection::presentPasswordRequest(reference);
        say("PROMPT password " + reference);
    }
    void presentStaticChallenge(const std::string& reference, const std::string& message, const std::string& username,
                                const std::string& password, bool echo) override
    {
        OpenVPNGUIConnection::presentStaticChallenge(reference, message, username, password, echo);
        say("PROMPT staticchallenge " + reference + "|" + message);
    }
    void presentDynamicChallenge(const std::string& stateId, const std::string& message, const std::string& username) override
    {
        OpenVPNGUIConnection::presentDynamicChallenge(stateId, message, username);
        say("PROMPT challenge " + stateId + "|" + message);
    }
    void presentStringRequest(const std::string& reference, const std::string& message) override
    {
        OpenVPNGUIConnection::presentStringRequest(reference, message);
        say("PROMPT normal " + reference + "|" + message);
    }
    void presentSecurityKeyRequest(const std::string& stateId, const std::string& origin,
                                   const std::shared_ptr<tamberlyn::FIDORequest>& request, const std::string& username,
                                   bool registration) override
    {
        OpenVPNGUIConnection::presentSecurityKeyRequest(stateId, origin, request, username, registration);
        say("PROMPT securitykey " + stateId + "|" + (registration ? "register" : "authenticate"));
    }
    // The security-key window's answer, before the connection decides whether OpenVPN can take it.
    void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                           const std::string& reference) override
    {
        say("ANSWER " + reference + " " + response);
        OpenVPNGUIConnection::challengeAnswered(username, response, reference);
    }
    // The PKCS#11 chooser is this program's: it prints the offered ids, and "choose\t<index>"
    // answers with one.
    void presentPKCS11Chooser() override
    {
        auto self = std::static_pointer_cast<DriverConnection>(shared_from_this());
        lockQueue->async([self] {
            std::string ids;
            for (const auto& entry : self->pkcs11Certificates.value_or(std::vector<std::shared_ptr<tamberlyn::PKCS11ID>>{}))
                ids += (ids.empty() ? "" : ",") + entry->originalURIString;
            say("PROMPT chooser " + ids);
        });
    }
    void presentEmptyPKCS11Chooser() override { say("PROMPT chooser "); }
    void choose(std::size_t index)
    {
        auto self = std::static_pointer_cast<DriverConnection>(shared_from_this());
        lockQueue->async([self, index] {
            const auto& entries = self->pkcs11Certificates;
            if (!entries || index >= entries->size()) return say("NOCHOICE");
            self->sendNeedString((*entries)[index]->originalURIString, "pkcs11-id-request");
        });
    }
    void presentInfoChallenge(const std::string& message) override
    {
        OpenVPNGUIConnection::presentInfoChallenge(message);
        say("PROMPT infochallenge infochallenge|" + message);
    }

    // The scripted keychain, written by the command reader and read on lockQueue.
    void setLogin(tamberlyn::Keychain::Login login)
    {
        std::lock_guard lock(keychainMutex_);
        login_ = std::move(login);
    }
    void setPassword(const std::string& reference, const std::string& secret)
    {
        std::lock_guard lock(keychainMutex_);
        passwords_[reference] = secret;
    }
    void setProxyLogin(const std::string& key, tamberlyn::Keychain::Login login)
    {
        std::lock_guard lock(keychainMutex_);
        proxies_[key] = std::move(login);
    }
    std::atomic<bool> tokenIdentities{false};
    bool addIdentity(const std::string& certificateFile, const std::string& keyFile)
    {
        auto identity = corvantis::crypto::Identity::create(
            corvantis::crypto::Certificate::fromContentsOf(certificateFile),
            corvantis::crypto::Key::fromContentsOf(keyFile, corvantis::crypto::Key::KeyFormat::pem));
        if (!identity) return false;
        std::lock_guard lock(keychainMutex_);
        identities_.push_back(std::move(identity));
        return true;
    }

protected:
    using OpenVPNGUIConnection::showModalAlert;
    void showModalAlert(const std::string& title, const std::string& message) override { say("ALERT " + title + "|" + message); }
    bool keychainSupport() const override { return true; }
    std::optional<std::string> savedPassword(const std::string& reference) const override
    {
        if (secretService) return OpenVPNGUIConnection::savedPassword(reference);
        std::lock_guard lock(keychainMutex_);
        auto found = passwords_.find(reference);
        if (found == passwords_.end()) return std::nullopt;
        return found->second;
    }
    tamberlyn::Keychain::Login savedLogin() const override
    {
        if (secretService) return OpenVPNGUIConnection::savedLogin();
        std::lock_guard lock(keychainMutex_);
        return login_;
    }
    tamberlyn::Keychain::Login savedProxyLogin(const std::string& reference, const ProxyServer& proxy) const override
    {
        const std::string key = reference + "|" + proxy.host + ":" + std::to_string(proxy.port);
        say("KEYCHAIN proxy " + key);
        std::lock_guard lock(keychainMutex_);
        auto found = proxies_.find(key);
        return found == proxies_.end() ? tamberlyn::Keychain::Login{} : found->second;
    }
    void deletePassword(const std::string& reference) override
    {
        if (secretService) {
            OpenVPNGUIConnection::deletePassword(reference);
        } else {
            std::lock_guard lock(keychainMutex_);
            passwords_.erase(reference);
        }
        say("KEYCHAIN delete " + reference);
    }
    corvantis::crypto::IdentityList keychainIdentities(tamberlyn::KeychainDomain domain) const override
    {
        if (tokenIdentities) return OpenVPNGUIConnection::keychainIdentities(domain);
        std::lock_guard lock(keychainMutex_);
        return identities_;
    }
    // The manager's login prompt, as it shows it.
    void askManagerForLogin(const std::string& reference) override
    {
        auto self = std::static_pointer_cast<DriverConnection>(shared_from_this());
        corvantis::syncOnMain([&] {
            if (!usernamePasswordWindow)
                usernamePasswordWindow = std::make_shared<tamberlyn::UsernamePasswordWindowController>();
            usernamePasswordWindow->setUp(self, reference, std::nullopt, std::nullopt);
            usernamePasswordWindow->showWindow();
        });
        say("PROMPT login " + reference);
    }
private:
    mutable std::mutex keychainMutex_;
    tamberlyn::Keychain::Login login_;
    std::map<std::string, std::string> passwords_;
    std::map<std::string, tamberlyn::Keychain::Login> proxies_;
    corvantis::crypto::IdentityList identities_;
};

// What the prompts save goes to the connection's scripted keychain.
class ScriptedPromptKeychain : public tamberlyn::PromptKeychain {
public:
    explicit ScriptedPromptKeychain(std::weak_ptr<DriverConnection> connection) : connection_(std::move(connection)) {}
    void saveItem(const std::string& value, const std::string& service, const std::string& account) override
    {
        if (secretService)
            real_.saveItem(value, service, account);
        else if (auto connection = connection_.lock(); connection && account.starts_with("password:"))
            connection->setPassword(account.substr(9), value);
        say("KEYCHAIN saved " + account);
    }
    void saveHTTPProxyLogin(const std::string&, const std::string&, const std::string& server, std::int64_t port) override
    {
        say("KEYCHAIN saved HTTP Proxy|" + server + ":" + std::to_string(port));
    }
    void saveSOCKSProxyLogin(const std::string&, const std::string&, const std::string& server, std::int64_t port) override
    {
        say("KEYCHAIN saved SOCKS Proxy|" + server + ":" + std::to_string(port));
    }
    void saveKeychainLogin(const std::optional<std::string>& username, const std::optional<std::string>& password,
                           const tamberlyn::VPNGUIConnection& owner) override
    {
        if (secretService)
            real_.saveKeychainLogin(username, password, owner);
        else if (auto connection = connection_.lock())
            connection->setLogin({username, password});
        say("KEYCHAIN saved login");
    }
    // The scripted store always takes what it is given.
    bool reachable() override { return !secretService || real_.reachable(); }

private:
    std::weak_ptr<DriverConnection> connection_;
    tamberlyn::SecItemPromptKeychain real_;
};

template <class Controller, class Prompt>
std::shared_ptr<Controller> shownPrompt(const std::shared_ptr<tamberlyn::ConnectionWindow>& window)
{
    auto held = std::dynamic_pointer_cast<tamberlyn::PromptWindow<Controller, Prompt>>(window);
    return held ? held->controller : nullptr;
}

// One of the prompt commands, on the main thread.
void answerPrompt(const std::shared_ptr<DriverConnection>& connection, const std::vector<std::string>& command)
{
    const std::string& what = command[0];
    if (what == "answer-login" && command.size() == 3) {
        auto prompt = connection->usernamePasswordWindow;
        if (!prompt || !prompt->window()) return say("NOPROMPT login");
        typeInto(*prompt->window(), *prompt->usernameField, command[1]);
        typeInto(*prompt->window(), *prompt->passwordField, command[2]);
        prompt->buttonOK->performClick();
    } else if ((what == "answer-password" || what == "answer-password-remember") && command.size() == 2) {
        auto prompt = shownPrompt<tamberlyn::PasswordWindowController, tamberlyn::PasswordPrompt>(connection->passwordWindow);
        if (!prompt || !prompt->window()) return say("NOPROMPT password");
        if (what == "answer-password-remember") prompt->rememberInKeychain->performClick();
        typeInto(*prompt->window(), *prompt->passwordField, command[1]);
        prompt->buttonOK->performClick();
    } else if ((what == "answer-string" && command.size() == 2) || what == "cancel-string") {
        auto prompt = shownPrompt<tamberlyn::StringRequestWindowController, tamberlyn::StringPrompt>(connection->stringRequestWindow);
        if (!prompt || !prompt->window()) return say("NOPROMPT string");
        if (what == "cancel-string") return prompt->buttonCancel->performClick();
        typeInto(*prompt->window(), *prompt->answerField(), command[1]);
        prompt->buttonOK->performClick();
    }
}

// The manager's prompts: its login and acknowledgement prompts are the application's windows,
// its alerts are printed and answered with the button the test chose.
class DriverPrompts : public tamberlyn::ConnectionPrompts {
public:
    void showLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection, const std::string& kind,
                         const std::optional<std::string>& username, const std::optional<std::string>& password) override
    {
        windows_.showLoginPrompt(connection, kind, username, password);
        say("PROMPT login " + kind + "|" + username.value_or("") + "|" + password.value_or(""));
    }
    void showAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection,
                                   const std::string& type, const std::string& message, bool disconnectOnCancel) override
    {
        windows_.showAcknowledgementPrompt(connection, type, message, disconnectOnCancel);
        say("PROMPT acknowledgement " + type + "|" + message);
    }
    void closeLoginPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection) override
    {
        windows_.closeLoginPrompt(connection);
    }
    void closeAcknowledgementPrompt(const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection) override
    {
        windows_.closeAcknowledgementPrompt(connection);
    }
    AlertButton showAlert(const std::string& title, const std::string& message,
                          const std::optional<std::string>&, const std::optional<std::string>& secondButton) override
    {
        say("ALERT " + title + "|" + message);
        std::lock_guard lock(mutex_);
        return secondButton && *secondButton == answer_ ? AlertButton::second : AlertButton::first;
    }
    void answerWith(const std::string& button)
    {
        std::lock_guard lock(mutex_);
        answer_ = button;
    }

private:
    tamberlyn::ConnectionPromptWindows windows_;
    std::mutex mutex_;
    std::string answer_;
};

class DriverManager : public tamberlyn::VPNConnectionManager {
public:
    using VPNConnectionManager::VPNConnectionManager;
    // Without a callback queue the changes arrive on the connection's own thread, in order.
    void connectionStateChanged(tamberlyn::VPNGUIConnection::State state,
                                const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection) override
    {
        say("STATE " + tamberlyn::VPNGUIConnection::rawValue(state) + " " + connection->stateWithReason().reason.value_or(""));
    }
    std::shared_ptr<platform::DispatchQueue> connectionCallbackQueue() const override { return nullptr; }
    bool appendToGlobalLog() const override { return true; }
    void writeGlobalLog(const std::string& line) override { say("LOG " + line); }
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e-openvpn-driver <service> <configuration file>\n");
        return 2;
    }
    const std::string service = argv[1];
    tamberlyn::Services services = tamberlyn::Services::standard();
    services.helperChannel = [service](const std::string&, std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate, bool) {
        auto channel = std::make_shared<PrintingChannel>();
        channel->open(service, std::move(delegate));
        return std::static_pointer_cast<corvantis::TamberlynIPCConnection>(channel);
    };
    tamberlyn::ApplicationContext::exchangeCurrent(std::make_shared<tamberlyn::ApplicationContext>(services));
    host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);

    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(argv[2]);
    auto prompts = std::make_shared<DriverPrompts>();
    tamberlyn::VPNConnectionManager::Makers makers;
    makers.prompts = prompts;
    auto owner = std::make_shared<DriverManager>(std::move(makers));
    auto windows = std::make_shared<tamberlyn::OpenVPNPromptWindows>();
    windows->securityKeyPrompts = [] { return tamberlyn::makeSecurityKeyPrompt(); };
    auto connection =
        tamberlyn::OpenVPNGUIConnection::create<DriverConnection>("e2e-connection", configuration, owner, windows);
    if (!connection) {
        std::fprintf(stderr, "not an OpenVPN configuration: %s\n", argv[2]);
        return 2;
    }

    tamberlyn::PromptKeychain::setShared(std::make_shared<ScriptedPromptKeychain>(connection));
    std::atomic<bool> done{false};
    std::thread reader([connection, prompts, &done] {
        // Kept until the program leaves (it leaves without destructors).
        std::unique_ptr<tamberlyn::test::SoftwareSecurityKey> key;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "connect") {
                connection->connect();
            } else if (line == "disconnect") {
                connection->disconnect(true, "Manual");
            } else if (line == "status") {
                // Behind the disconnects queued before it, so that what it shows includes them.
                connection->processStartQueue->async([connection] { connection->lockQueue->async([connection] {
                    say("STATUS state=" + tamberlyn::VPNGUIConnection::rawValue(connection->stateWithReason().state) +
                        " channel=" + (connection->channel() ? "yes" : "no") +
                        " force=" + (connection->forceDisconnect.value_or(false) ? "yes" : "no") +
                        " pushed=" + std::to_string(connection->pushedCommands->commands.size()) +
                        " pid=" + (connection->openVPNPid ? std::to_string(*connection->openVPNPid) : "none"));
                }); });
            } else if (line == "info") {
                connection->lockQueue->async([connection] {
                    std::string servers, domains, wins;
                    for (const auto& server : connection->winsServers.value_or(std::vector<corvantis::IPAddress>{}))
                        wins += (wins.empty() ? "" : ",") + server.description();
                    for (const auto& server : connection->dnsServers.value_or(std::vector<corvantis::IPAddress>{}))
                        servers += (servers.empty() ? "" : ",") + server.description();
                    for (const auto& domain : connection->dnsSearchDomains.value_or(std::vector<std::string>{}))
                        domains += (domains.empty() ? "" : ",") + domain;
                    const auto& interface = connection->networkInterface;
                    say("INFO interface=" + (interface && interface->bsdAdapter ? *interface->bsdAdapter : "none") +
                        " ipv4=" + (connection->ipv4Address ? connection->ipv4Address->address() : "none") +
                        " mode=" + (connection->dnsMode ? tamberlyn::VPNGUIConnection::rawValue(*connection->dnsMode) : "none") +
                        " dns=" + servers + " domains=" + domains +
                        " registered=" + (connection->interfaceRegistered ? "yes" : "no") +
                        " endpoint=" + (connection->endpoint ? connection->endpoint->server + ":" +
                                                                    std::to_string(connection->endpoint->port) + ":" +
                                                                    connection->endpoint->transport
                                                              : "none") +
                        " wins=" + wins);
                });
            } else if (line == "details") {
                platform::DispatchQueue::main()->async([connection] {
                    static std::shared_ptr<tamberlyn::DetailsWindowController> details;
                    if (!details) {
                        platform::Application::shared().setHost(std::make_shared<platform::HeadlessWindowHost>());
                        details = std::make_shared<tamberlyn::DetailsWindowController>();
                    }
                    details->show(connection, false);
                    // After the refresh's own writes, which it posted to this queue.
                    platform::DispatchQueue::main()->async([] {
                        say("DETAILS status=" + details->statusField->stringValue() +
                            "|client=" + details->clientIPField->stringValue() +
                            "|server=" + details->serverIPField->stringValue() +
                            "|crypto=" + details->cryptoTextField->stringValue());
                    });
                });
            } else if (auto command = tabFields(line);
                       command[0].starts_with("answer-") || command[0] == "cancel-string") {
                platform::DispatchQueue::main()->async([connection, command] { answerPrompt(connection, command); });
            } else if (command[0] == "alert-answer" && command.size() == 2) {
                prompts->answerWith(command[1]);
            } else if (command[0] == "choose" && command.size() == 2) {
                connection->choose(static_cast<std::size_t>(std::stoul(command[1])));
            } else if (command[0] == "identity" && command.size() == 3) {
                if (!connection->addIdentity(command[1], command[2])) say("NOIDENTITY " + command[1]);
            } else if (command[0] == "keychain-login" && command.size() == 3) {
                for (auto& field : command) field = unescaped(field);
                connection->setLogin({command[1], command[2]});
            } else if (command[0] == "keychain-password" && command.size() == 3) {
                for (auto& field : command) field = unescaped(field);
                connection->setPassword(command[1], command[2]);
            } else if (command[0] == "keychain-proxy" && command.size() == 5) {
                connection->setProxyLogin(command[1] + "|" + command[2], {command[3], command[4]});
            } else if (command[0] == "security-key" && command.size() == 2 && !key) {
                key = std::make_unique<tamberlyn::test::SoftwareSecurityKey>(
                    tamberlyn::test::SoftwareKeyOptions{.name = "e2e", .cbor = false, .touchDelay = std::nullopt});
                tamberlyn::test::installSoftwareKeys({key.get()});
                const auto appID = corvantis::crypto::sha256Digest(
                    std::span(reinterpret_cast<const std::uint8_t*>(command[1].data()), command[1].size()));
                const auto handle = key->addCredential(tamberlyn::test::KeyBytes(appID.begin(), appID.end()));
                say("KEY " + corvantis::base64URLSafeEncodedString(handle) + " " +
                    platform::base64Encode(key->publicKeyDER(handle)));
            } else if (line == "touch" && key) {
                key->setTouchDelay(std::chrono::milliseconds(0));
            } else if (line == "token-identities") {
                connection->tokenIdentities = true;
            } else if (command[0] == "token-pin" && command.size() == 2) {
                corvantis::crypto::setTokenPinPrompt([pin = command[1]](const corvantis::crypto::TokenPinRequest& request) {
                    say("PROMPT token-pin " + request.tokenLabel);
                    return std::optional<std::string>(pin);
                });
            } else if (line == "restart") {
                connection->lockQueue->async([connection] { connection->sendManagementLine("signal SIGUSR1\n"); });
            } else if (line == "quit") {
                break;
            }
        }
        done = true;
    });
    // The queues reach the main thread for the windows; it turns until "quit" or the end of input.
    while (!done) platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::milliseconds(200));
    reader.join();
    std::fflush(stdout);
    // The channel's queues may still run: leave without static destructors, as the helper does.
    ::_exit(0);
}
