// One OpenVPN connection for the fuzz targets: no helper, no alerts, no saved secrets, no trust
// panel, no name lookups, no system DNS state.
#pragma once

#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"

#include <csignal>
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
    void deletePassword(const std::string&) override {}
};

inline std::shared_ptr<QuietConnection> connection()
{
    static const std::shared_ptr<QuietConnection> made = [] {
        std::signal(SIGPIPE, SIG_IGN);
        tamberlyn::Services services = tamberlyn::Services::standard();
        services.helperChannel = [](auto&&...) { return nullptr; };
        tamberlyn::TamberlynAppDelegate::setShared(std::make_shared<tamberlyn::TamberlynAppDelegate>(services));
        auto configuration = corvantis::OpenVPNConfiguration::fromString(
            "client\ndev tun\nremote vpn.example.net 1194 udp\n#tamberlyn ipv6 true\n", std::nullopt);
        return tamberlyn::OpenVPNGUIConnection::create<QuietConnection>("fuzz", configuration, {});
    }();
    return made;
}

} // namespace openvpnfuzz
