// The demonstration: a connection shown as connected for screenshots, with fixed samples.
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <array>
#include <chrono>

namespace tamberlyn {

namespace {

// One sample per slot of the traffic history. The array takes its size from trafficHistoryLength,
// so a longer history would leave zeros at the end and a shorter one would not compile.
constexpr std::array<std::uint64_t, VPNGUIConnection::trafficHistoryLength> sampleRates{
    3, 2, 5, 6, 7, 5, 3, 5, 7, 8, 5, 6, 5, 6, 7, 5, 4, 5, 4, 3, 3, 4, 5, 6, 7, 5, 3, 5, 7, 8,
    7, 6, 5, 4, 5, 5, 3, 5, 7, 8, 5, 2, 5, 6, 7, 5, 6, 5, 7, 8, 7, 6, 5, 6, 7, 5, 3, 5, 6, 4};

// Built anew on each call, because the program and system lines are computed while the rest is
// fixed text.
std::vector<std::string> sampleLog()
{
    return {
        VPNGUIConnection::programLine(),
        "Tamberlyn OpenVPN Engine Started",
        VPNGUIConnection::runningOnLine(),
        "---------",
        "State changed to Connecting",
        "Checking reachability status of connection...",
        "Connection is reachable. Starting connection attempt.",
        "OpenVPN 2.4.10 x86_64-apple-darwin [SSL (OpenSSL)] [LZO] [LZ4] [PKCS11] [MH/RECVDA] [AEAD]",
        "library versions: OpenSSL 1.1.1k  25 Mar 2021, LZO 2.10",
        "Valid endpoint found: 123.45.67.254:1194:udp",
        "TCP/UDP: Preserving recently used remote address: [AF_INET]123.45.67.254:1194",
        "UDP link local: (not bound)",
        "UDP link remote: [AF_INET]123.45.67.254:1194",
        "State changed to Authenticating",
        "[server] Peer Connection Initiated with [AF_INET]123.45.67.254:1194",
        "Opened utun device utun10",
        "/sbin/ifconfig utun10 123.45.67.1 123.45.67.2 mtu 1500 netmask 255.255.255.255 up",
        "Initialization Sequence Completed",
        "DNS mode set to Full",
        "DNS Server/s: 1.1.1.1",
        "State changed to Connected",
    };
}

} // namespace

void VPNGUIConnection::startDemo()
{
    // The captured shared pointer keeps the connection alive until the queued session has run, so
    // the object must already be owned by a shared_ptr, as make() arranges.
    auto self = shared_from_this();
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->async([self] { self->runDemoSession(); });
}

void VPNGUIConnection::runDemoSession()
{
    // Passing through connecting makes the later switch to connected a real change, even if the
    // connection was connected before; an equal state would not run stateChanged.
    setStateWithReason({State::connecting, std::nullopt});
    // Set before the connected state, whose change work runs on this thread inside the setter and
    // so finds the addresses in place.
    ipv4Address = corvantis::IPNetwork::fromStringWithMask("123.45.67.1/24");
    serverExternalIPv4Address = corvantis::IPAddress::fromString("123.45.67.254");
    dnsServers = std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("123.45.67.10"),
                                                   *corvantis::IPAddress::fromString("123.45.67.11")};
    setStateWithReason({State::connected, std::nullopt});
    // The samples must stay as set.
    cancelTrafficTimer(false);

    // Seconds since the epoch, put two hours (7200 s) before the current date.
    connectedTime =
        std::chrono::duration_cast<std::chrono::seconds>(ApplicationContext::currentDate().time_since_epoch()).count() -
        7200;
    // Waits for the block, which makes the reference captures valid; calling this from
    // trafficQueue itself would deadlock.
    trafficQueue->sync([&] {
        trafficInRates_.emplace();
        trafficOutRates_.emplace();
        for (std::uint64_t value : sampleRates) {
            // Samples count in MiB per second inwards and half that outwards: 3 becomes 3145728 in
            // and 1572864 out.
            trafficInRates_->push_back(value * 1048576);
            trafficOutRates_->push_back(value * 524288);
        }
        // The newest rate is at the back: the final sample, 4, gives 4194304 in and 2097152 out.
        currentTrafficRateIn_ = trafficInRates_->back();
        currentTrafficRateOut_ = trafficOutRates_->back();
        // 261 MiB in and 124 MiB out; totals() adds the prior totals, which stay untouched here.
        lastTrafficIn_ = 273678336;
        lastTrafficOut_ = 130023424;
    });

    // Cleared and published once, so that an open details window redraws.
    clearLog();
    for (const auto& line : sampleLog()) addLogEntry(LogLevel::info, line);

    // Other protocols keep whatever cipher values they had.
    if (vpnProtocol == "openvpn") {
        cipher = Cipher{"AES-256-GCM", 256};
        controlCipher = ControlCipher{"TLS_AES_256_GCM_SHA384", 2048, "RSA", "TLSv1.3"};
    }
}

} // namespace tamberlyn
