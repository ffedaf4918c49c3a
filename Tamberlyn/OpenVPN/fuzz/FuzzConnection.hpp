// One OpenVPN connection for the fuzz targets: no helper, no alerts, no saved secrets, no trust
// panel, no name lookups, no system DNS state.
#pragma once

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

namespace openvpnfuzz {

class QuietConnection : public tamberlyn::OpenVPNGUIConnection {
public:
    using OpenVPNGUIConnection::OpenVPNGUIConnection;
    bool checkReachability(const std::string&, int, bool) override { return true; }
    // Every name resolves to a documentation address: endpoint choice goes on without a lookup.
    std::optional<std::vector<corvantis::IPAddress>> resolveHost(const std::string&, int, std::int64_t) override
    {
        auto address = corvantis::IPAddress::fromString("192.0.2.1");
        return address ? std::vector<corvantis::IPAddress>{*address} : std::vector<corvantis::IPAddress>{};
    }

protected:
    bool serverCertificateTrusted(const corvantis::crypto::Certificate&, const std::string&) override { return false; }
    std::map<std::string, std::string> searchDomainsByInterface() const override { return {}; }
    void notifyDNSSupportDisconnected() override {}
    void showModalAlert(const std::string&, const std::string&) override {}
    AlertAnswer showModalAlert(const std::string&, const std::string&, const std::vector<std::string>&,
                               const std::optional<std::string>&) override
    {
        return {};
    }
    void deletePassword(const std::string&) override {}
    bool keychainSupport() const override { return false; }
    tamberlyn::Keychain::Login savedLogin() const override { return {}; }
    corvantis::crypto::IdentityList keychainIdentities(tamberlyn::KeychainDomain) const override { return {}; }
    void askManagerForLogin(const std::string&) override {}
    void reportAuthenticationFailure() override {}
    // No windows in a fuzz run.
    void presentPasswordRequest(const std::string&) override {}
    void presentStaticChallenge(const std::string&, const std::string&, const std::string&, const std::string&, bool) override {}
    void presentDynamicChallenge(const std::string&, const std::string&, const std::string&) override {}
    void presentStringRequest(const std::string&, const std::string&) override {}
    void presentInfoChallenge(const std::string&) override {}
    void waitForTokenIdentity(const std::string&) override {}
    void presentPKCS11Chooser() override {}
    void presentEmptyPKCS11Chooser() override {}
};

inline std::shared_ptr<QuietConnection> connection()
{
    static const std::shared_ptr<QuietConnection> made = [] {
        std::signal(SIGPIPE, SIG_IGN);
        tamberlyn::Services services = tamberlyn::Services::standard();
        services.helperChannel = [](auto&&...) { return nullptr; };
        tamberlyn::ApplicationContext::exchangeCurrent(std::make_shared<tamberlyn::ApplicationContext>(services));
        auto configuration = corvantis::OpenVPNConfiguration::fromString(
            "client\ndev tun\nremote vpn.example.net 1194 udp\n#tamberlyn ipv6 true\n", std::nullopt);
        return tamberlyn::OpenVPNGUIConnection::create<QuietConnection>("fuzz", configuration, {});
    }();
    return made;
}

// Runs `work` on the connection's lockQueue, as the helper's pushes run, while the main loop
// runs: the answers and prompts hop between the two.
inline void onLockQueue(const std::shared_ptr<QuietConnection>& connection, const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    connection->lockQueue->async([&] {
        work();
        done = true;
        // Wakes the main loop, which would otherwise notice only at its next timeout.
        platform::DispatchQueue::main()->async([] {});
    });
    platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(30));
}

} // namespace openvpnfuzz
