#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscationService.hpp"

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/service/VpnObfsSocksService.hpp"

#include <string>
#include <utility>

namespace tamberlyn::helper {

namespace {

using obfuscation::VpnObfsIATMode;
using obfuscation::VpnObfsSocksService;
using obfuscation::VpnObfsTransport;

class RunningService final : public ObfuscationService {
public:
    explicit RunningService(std::shared_ptr<VpnObfsSocksService> service) : service_(std::move(service)) {}
    void stop(const std::string& reason) override { service_->stop(reason); }

private:
    std::shared_ptr<VpnObfsSocksService> service_;
};

std::string removingAll(std::string text, const std::string& part)
{
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

// The key as the connection editor writes it: "cert=…" then "iat-mode=N".
std::optional<VpnObfsTransport> obfs4Transport(const ObfuscationServiceRequest& request)
{
    if (request.key.empty()) return std::nullopt;
    std::string cert = request.key.front();
    // obfs4proxy's bridge line names the certificate; the transport wants it bare.
    if (cert.starts_with("cert=")) cert.erase(0, 5);
    VpnObfsIATMode mode = VpnObfsIATMode::disabled;
    if (request.key.size() > 1) {
        const std::string text = removingAll(request.key[1], "iat-mode=");
        try {
            mode = obfuscation::vpnObfsIATModeParsing(text);
        } catch (const obfuscation::VpnObfsError&) {
            request.output("obfs4 iat-mode '" + text + "' not understood; using iat-mode 0");
        }
    }
    try {
        return VpnObfsTransport(VpnObfsTransport::Obfs4Configuration({VpnObfsTransport::Obfs4Credentials::Cert{cert}}, mode, false));
    } catch (const obfuscation::VpnObfsError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<VpnObfsTransport> openVPNObfuscationTransport(const ObfuscationServiceRequest& request)
{
    if (request.transport == "obfs4") return obfs4Transport(request);
    if (request.transport == "scramblesuit") {
        if (request.key.empty()) return std::nullopt;
        try {
            return VpnObfsTransport(VpnObfsTransport::ScrambleSuitConfiguration(request.key.front()));
        } catch (const obfuscation::VpnObfsError&) {
            return std::nullopt;
        }
    }
    if (request.transport == "obfs3") return VpnObfsTransport::obfs3();
    if (request.transport == "obfs2") return VpnObfsTransport::obfs2();
    return std::nullopt;
}

std::optional<uid_t> openVPNRunUser(std::optional<std::pair<uid_t, gid_t>> daemonUser,
                                    const std::function<bool(uid_t, gid_t)>& canOpenTunDevice)
{
    if (!daemonUser || daemonUser->first == 0) return std::nullopt;
    if (!canOpenTunDevice(daemonUser->first, daemonUser->second)) return std::nullopt;
    return daemonUser->first;
}

bool obfuscationClientAllowed(std::optional<std::int64_t> clientUser, std::optional<uid_t> openVPNUser)
{
    return clientUser && (*clientUser == 0 || (openVPNUser && *clientUser == static_cast<std::int64_t>(*openVPNUser)));
}

std::shared_ptr<ObfuscationService> makeOpenVPNObfuscationService(ObfuscationServiceRequest& request, std::optional<uid_t> openVPNUser)
{
    auto transport = openVPNObfuscationTransport(request);
    if (!transport) return nullptr;
    auto output = request.output;
    auto logger = std::make_shared<corvantis::ClosureLogger>(
        corvantis::LogLevel::debug, [output](corvantis::LogLevel, const std::string& line) { output(line); }, [] {});
    std::shared_ptr<VpnObfsSocksService> service;
    try {
        VpnObfsSocksService::Configuration configuration{std::move(*transport), {"127.0.0.1", request.listener.port()}, logger};
        configuration.acceptPeer = [openVPNUser](const obfuscation::TCPClientConnection& client) {
            return obfuscationClientAllowed(client.peerUserID(), openVPNUser);
        };
        configuration.listener = obfuscation::TCPListener::adopt(request.listener.take());
        service = std::make_shared<VpnObfsSocksService>(configuration);
    } catch (const obfuscation::VpnObfsError&) {
        return nullptr;
    }
    try {
        service->start();
    } catch (const obfuscation::VpnObfsError&) {
    }
    return std::make_shared<RunningService>(std::move(service));
}

} // namespace tamberlyn::helper
