// A connection whose password requests, answers, challenges and signatures run for real, with
// the keychain, the prompts and the connection manager replaced by recorders.
#pragma once

#include "Tamberlyn/WebAuth/FIDO/FIDORequest.hpp"

#include "OpenVPNConnectionFixture.hpp"

#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"

#include "CorvantisCrypto/Certificates/Identity.hpp"

namespace openvpntest {

// Three overrides (processPasswordRequest, sendPassword and sendChallengeTextResponse) call
// OpenVPNGUIConnection by name, which skips whatever TestConnection does between the two. The
// prompt and manager overrides only record an event string. The protected keychain readers answer
// from the public fields, so a test has to fill those fields before it handles the request that
// reads them.
class CredentialConnection : public TestConnection {
public:
    using TestConnection::TestConnection;

    // The keychain as the requests read it.
    bool keychain = true;
    // Keyed by the reference alone. A missing key reads as no saved secret, while a key holding ""
    // is returned as an empty string, so a test can tell the two apart.
    std::map<std::string, std::string> savedPasswords;
    Keychain::Login login;
    // By "<reference>|<host>:<port>".
    std::map<std::string, Keychain::Login> proxyLogins;
    // Handed back whole whatever domain is asked for; searchedDomain keeps the domain of the last
    // search and stays empty until there is one.
    corvantis::crypto::IdentityList identities;
    std::optional<KeychainDomain> searchedDomain;

    void processPasswordRequest(const std::string& payload, const std::vector<std::string>& fields) override
    {
        OpenVPNGUIConnection::processPasswordRequest(payload, fields);
    }
    void sendPassword(const std::string& password, const std::string& reference) override
    {
        OpenVPNGUIConnection::sendPassword(password, reference);
    }
    void sendChallengeTextResponse(const std::string& response) override
    {
        OpenVPNGUIConnection::sendChallengeTextResponse(response);
    }
    void requestLogin(const std::string& kind, const std::optional<std::string>& username,
                      const std::optional<std::string>& password) override
    {
        record("requestLogin:" + kind + "|" + username.value_or("<none>") + "|" + password.value_or("<none>"));
    }
    void presentPasswordRequest(const std::string& reference) override { record("passwordPrompt:" + reference); }
    void presentStaticChallenge(const std::string& reference, const std::string& message, const std::string& username,
                                const std::string& password, bool echo) override
    {
        record("staticChallenge:" + reference + "|" + message + "|" + username + "|" + password + "|" +
               (echo ? "shown" : "hidden"));
    }
    void presentDynamicChallenge(const std::string& stateId, const std::string& message,
                                 const std::string& username) override
    {
        record("dynamicChallenge:" + stateId + "|" + message + "|" + username);
    }
    void presentSecurityKeyRequest(const std::string& stateId, const std::string& origin,
                                   const std::shared_ptr<FIDORequest>& request, const std::string& username,
                                   bool registration) override
    {
        // The kind is taken from the request's real type and compared with the flag passed beside
        // it. If they disagree, the event ends in " (wrong kind)" and no longer equals the
        // expected text. The request must not be null, since its fields are read next.
        const bool registers = static_cast<bool>(std::dynamic_pointer_cast<FIDORegistrationRequest>(request));
        record("securityKey:" + stateId + "|" + origin + "|" + request->u2fAppID.value_or("<none>") + "|" +
               request->serverOrigin + "|" + username + "|" + (registration ? "register" : "authenticate") +
               (registers == registration ? "" : " (wrong kind)"));
    }
    void waitForTokenIdentity(const std::string& requirement) override { record("tokenWindow:" + requirement); }
    void presentPKCS11Chooser() override
    {
        // Joins the ids with commas, so entries a and b give "chooser:a,b". An unset certificate
        // list gives the same "chooser:" as an empty one.
        std::string ids;
        for (const auto& entry : pkcs11Certificates.value_or(std::vector<std::shared_ptr<PKCS11ID>>{}))
            ids += (ids.empty() ? "" : ",") + idOf(entry);
        record("chooser:" + ids);
    }
    void presentEmptyPKCS11Chooser() override { record("emptyChooser"); }
    void processAWSChallenge(const std::string& stateId, const std::string& url) override
    {
        record("awsChallenge:" + stateId + "|" + url);
    }
    void startWatchguardSAMLAuthentication() override { record("watchguard"); }

    // The chooser's rows are the entries' ids.
    static std::string idOf(const std::shared_ptr<PKCS11ID>& entry) { return entry->originalURIString; }

protected:
    bool keychainSupport() const override { return keychain; }
    std::optional<std::string> savedPassword(const std::string& reference) const override
    {
        auto found = savedPasswords.find(reference);
        if (found == savedPasswords.end()) return std::nullopt;
        return found->second;
    }
    Keychain::Login savedLogin() const override { return login; }
    Keychain::Login savedProxyLogin(const std::string& reference, const ProxyServer& proxy) const override
    {
        // The lookup is recorded before the search, so a miss shows in the events too, with the
        // host and port that were worked out. The const_cast is there because this override is
        // const and still has to leave an event.
        const_cast<CredentialConnection*>(this)->record("proxyLogin:" + reference + "|" + proxy.host + ":" +
                                                       std::to_string(proxy.port));
        auto found = proxyLogins.find(reference + "|" + proxy.host + ":" + std::to_string(proxy.port));
        // A miss is a default-constructed login, not an error.
        return found == proxyLogins.end() ? Keychain::Login{} : found->second;
    }
    corvantis::crypto::IdentityList keychainIdentities(KeychainDomain domain) const override
    {
        const_cast<CredentialConnection*>(this)->searchedDomain = domain;
        return identities;
    }
    void askManagerForLogin(const std::string& reference) override { record("managerLogin:" + reference); }
    void reportAuthenticationFailure() override { record("authFailure"); }
};

// Ties a CredentialConnection to the fake helper and keeps a mark in the helper's list of written
// lines, so that a test compares only what was written since the last mark().
class CredentialTest : public OpenVPNConnectionTest {
protected:
    // A connection in an attempt whose lines go to the fake helper, with the prompts it shows.
    template <class T = CredentialConnection>
    std::shared_ptr<T> attempt(const std::string& lines = "", std::shared_ptr<OpenVPNPrompts> prompts = nullptr)
    {
        // The caller's text is appended as it is, so each option in it has to end with its own
        // newline.
        auto parsed = corvantis::OpenVPNConfiguration::fromString("client\nremote 192.0.2.1 1194 udp\n" + lines, std::nullopt);
        auto connection = OpenVPNGUIConnection::create<T>("connection-uid", parsed, delegate, std::move(prompts));
        connection->recordManagement = false;
        connection->setChannel(helper);
        // Entering the connecting state may leave events, so the events are cleared after it and
        // not before.
        connection->setStateWithReason({State::connecting, std::nullopt});
        connection->clearEvents();
        // One test may make several attempts against the same helper; marking last lets
        // sentLines() start empty for the new one.
        mark();
        return connection;
    }
    // Handles management lines on lockQueue, as the helper's pushes are, and waits for them and
    // for whatever they queued on the main queue.
    void handle(const std::shared_ptr<CredentialConnection>& connection, const std::vector<std::string>& lines)
    {
        // Each line is queued as its own task, and the lambda copies the connection and the line
        // because it can run after the loop has moved on.
        for (const auto& line : lines)
            connection->lockQueue->async([connection, line] { connection->processManagementMessage(line); });
        settle(connection);
    }
    void settle(const std::shared_ptr<CredentialConnection>& connection)
    {
        // Work on lockQueue may post to the main queue, and that work may post back. The first
        // drain lets the main-queue tasks be posted, the flag queued behind them turns true once
        // they have run, and the second drain covers what they put on lockQueue.
        drain(connection);
        std::atomic<bool> done{false};
        platform::DispatchQueue::main()->async([&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        drain(connection);
    }
    std::vector<std::string> sentLines() const
    {
        auto all = managementLines(*helper);
        // The min keeps the start inside the list: with 3 lines and a mark of 5 the result is
        // empty instead of starting past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), sentMark)), all.end()};
    }
    void mark() { sentMark = managementLines(*helper).size(); }
    // The recorded events other than state changes.
    static std::vector<std::string> actions(const CredentialConnection& connection)
    {
        std::vector<std::string> out;
        // Disconnects are dropped here as well as state changes, so a test that cares about a
        // disconnect has to read events() itself.
        for (const auto& event : connection.events())
            if (!event.starts_with("state:") && !event.starts_with("disconnect:")) out.push_back(event);
        return out;
    }

    std::size_t sentMark = 0;
};

} // namespace openvpntest
