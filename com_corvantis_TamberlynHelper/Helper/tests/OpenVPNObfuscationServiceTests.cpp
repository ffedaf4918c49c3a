/*
 * Checks how a connection key becomes a transport, how the local SOCKS service takes over a
 * reserved port, and which users may connect to it. A test reserves a port, passes the reservation
 * in a request with a log sink, and makes the service from that. It then probes the port with a
 * real SOCKS5 greeting and searches the collected log lines. The service owns the listening socket
 * only once it has been made; until then, or if making it fails, the reservation keeps it.
 */
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNObfuscationService.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

namespace tamberlyn::helper {
namespace {

using obfuscation::VpnObfsIATMode;
using obfuscation::VpnObfsTransport;

// Set during static initialisation, before the tests run: sending to a socket whose peer has
// closed would otherwise end the whole test process by signal.
const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Made of the base32 letters and digits, for the cases where the password has to be accepted;
// "short" is the counterpart that is refused.
const std::string suitPassword = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The service's sessions may still log as they end after the test is done with it: the sink
// keeps what it writes into.
struct Lines {
    struct Store {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Store> store = std::make_shared<Store>();
    std::function<void(const std::string&)> sink()
    {
        // Captures a copy of the shared pointer and not the Lines object, so the sink stays usable
        // after Lines is gone.
        return [store = store](const std::string& line) {
            std::lock_guard lock(store->mutex);
            store->lines.push_back(line);
        };
    }
    bool contains(const std::string& part)
    {
        // The sink may be writing from a session's thread while the test searches.
        std::lock_guard lock(store->mutex);
        for (const auto& line : store->lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
};

// Whether a SOCKS5 greeting on the port gets its answer.
bool answersSocks(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // A service that accepts but stays silent gives false after five seconds and does not hang
        // the test.
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // Version 5, one method offered, method 0 for no authentication. The reply is a version
        // and a chosen method; only the version is checked. A connection closed without a reply
        // yields fewer than two bytes and so false.
        const unsigned char greeting[] = {5, 1, 0};
        unsigned char reply[2] = {};
        answered = ::send(fd, greeting, sizeof(greeting), 0) == 3 && ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5;
    }
    ::close(fd);
    return answered;
}

TEST(OpenVPNObfuscationTransport, FromTheConnectionKey)
{
    const auto obfs4 = [](const char* cert, VpnObfsIATMode mode) { return VpnObfsTransport::obfs4(cert, mode); };
    // "cert=cert=QUJD" loses one prefix and keeps "cert=QUJD". Mode "iat-mode=7" or "x" falls back
    // to disabled and must be mentioned in the log, whereas a key without a mode falls back
    // silently.
    const struct {
        const char* name;
        std::string transport;
        std::vector<std::string> key;
        std::optional<VpnObfsTransport> expected;
        bool saysIATMode;
    } cases[] = {
        {"bridge line form", "obfs4", {"cert=QUJD", "iat-mode=2"}, obfs4("QUJD", VpnObfsIATMode::paranoid), false},
        {"bare certificate", "obfs4", {"QUJD"}, obfs4("QUJD", VpnObfsIATMode::disabled), false},
        {"only one cert= goes", "obfs4", {"cert=cert=QUJD", "1"}, obfs4("cert=QUJD", VpnObfsIATMode::enabled), false},
        {"unknown mode", "obfs4", {"cert=QUJD", "iat-mode=7"}, obfs4("QUJD", VpnObfsIATMode::disabled), true},
        {"mode not a number", "obfs4", {"QUJD", "x"}, obfs4("QUJD", VpnObfsIATMode::disabled), true},
        {"obfs4 without key", "obfs4", {}, std::nullopt, false},
        {"scramblesuit", "scramblesuit", {suitPassword}, VpnObfsTransport::scrambleSuit(suitPassword), false},
        {"scramblesuit without password", "scramblesuit", {}, std::nullopt, false},
        {"scramblesuit with a bad password", "scramblesuit", {"short"}, std::nullopt, false},
        {"obfs3", "obfs3", {"ignored"}, VpnObfsTransport::obfs3(), false},
        {"obfs2", "obfs2", {}, VpnObfsTransport::obfs2(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reservation = LocalPortReservation::reserve();
        ASSERT_TRUE(reservation);
        Lines lines;
        ObfuscationServiceRequest request{c.transport, c.key, *reservation, lines.sink()};
        EXPECT_EQ(openVPNObfuscationTransport(request), c.expected);
        EXPECT_EQ(lines.contains("iat-mode"), c.saysIATMode);
    }
}

TEST(OpenVPNObfuscationService, ListensOnTheReservedPortUntilStopped)
{
    auto reservation = LocalPortReservation::reserve();
    ASSERT_TRUE(reservation);
    const int port = reservation->port();
    Lines lines;
    ObfuscationServiceRequest request{"obfs4", {"cert=QUJD", "iat-mode=0"}, *reservation, lines.sink()};
    // The test's own user is passed as the run user, so the probe below is admitted even without
    // root.
    auto service = makeOpenVPNObfuscationService(request, getuid());
    ASSERT_TRUE(service);
    // The socket has moved to the service, and the reservation no longer holds a descriptor to
    // close.
    EXPECT_EQ(reservation->descriptor(), -1);
    EXPECT_TRUE(lines.contains("listening on 127.0.0.1:" + std::to_string(port) + " for obfs4"));
    EXPECT_TRUE(answersSocks(port));
    service->stop("VPN Exit");
    EXPECT_TRUE(lines.contains("VPN Exit"));
    EXPECT_FALSE(answersSocks(port));
}

TEST(OpenVPNObfuscationService, NoKeyNoServiceAndThePortStaysWithTheReservation)
{
    auto reservation = LocalPortReservation::reserve();
    ASSERT_TRUE(reservation);
    ObfuscationServiceRequest request{"scramblesuit", {}, *reservation, [](const std::string&) {}};
    EXPECT_FALSE(makeOpenVPNObfuscationService(request, getuid()));
    // The failed attempt must not take or close the socket, so the caller can still use the port.
    EXPECT_GE(reservation->descriptor(), 0);
}

// The proxy reaches any host without authentication: besides root, only the account that
// OpenVPN really runs as may use it, so the daemon user is turned away when OpenVPN runs as root.
TEST(OpenVPNObfuscationService, OnlyRootAndTheAccountOpenVPNRunsAsAreClients)
{
    constexpr uid_t daemon = 499;
    constexpr gid_t daemonGroup = 497;
    const struct {
        const char* name;
        std::optional<std::pair<uid_t, gid_t>> daemonUser;
        bool daemonOpensTun;
        std::optional<uid_t> runUser;
    } cases[] = {
        {"daemon user opens the tunnel device", std::pair{daemon, daemonGroup}, true, daemon},
        {"daemon user may not open it", std::pair{daemon, daemonGroup}, false, std::nullopt},
        {"no daemon user", std::nullopt, true, std::nullopt},
        {"daemon user is root", std::pair{uid_t{0}, gid_t{0}}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::pair<uid_t, gid_t>> tried;
        // The probe stands in for trying to open the tunnel device and notes the user and group it
        // was asked about. It may not be called at all, which is why tried is checked before the
        // comparison.
        const auto runUser = openVPNRunUser(c.daemonUser, [&](uid_t user, gid_t group) {
            tried = std::pair{user, group};
            return c.daemonOpensTun;
        });
        EXPECT_EQ(runUser, c.runUser);
        if (tried) EXPECT_EQ(tried, c.daemonUser);  // with its own primary group
        EXPECT_TRUE(obfuscationClientAllowed(0, runUser));
        // The daemon user gets in exactly when it is the run user, so in the other three cases it
        // is refused.
        EXPECT_EQ(obfuscationClientAllowed(daemon, runUser), runUser.has_value());
        EXPECT_FALSE(obfuscationClientAllowed(65534, runUser));
        EXPECT_FALSE(obfuscationClientAllowed(std::nullopt, runUser));  // a peer of unknown user
    }
}

TEST(OpenVPNObfuscationService, OtherUsersAreTurnedAway)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto reservation = LocalPortReservation::reserve();
    ASSERT_TRUE(reservation);
    const int port = reservation->port();
    Lines lines;
    ObfuscationServiceRequest request{"obfs2", {}, *reservation, lines.sink()};
    // Without a run user only root is admitted, so the parent's probe succeeds and the child's
    // must fail.
    auto service = makeOpenVPNObfuscationService(request, std::nullopt);
    ASSERT_TRUE(service);
    EXPECT_TRUE(answersSocks(port));
    // The child reports by exit code: 0 for turned away, 1 for answered, 2 when it could not
    // change user. The parent accepts only 0, so a failed change of user cannot pass as a refusal.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since the process may no longer change it after giving up root.
        // _exit keeps the child from running the test program's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        _exit(answersSocks(port) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The log line may arrive after the child has ended, so this waits up to 50 times 20 ms, about
    // one second.
    for (int i = 0; i < 50 && !lines.contains("refused SOCKS client"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(lines.contains("refused SOCKS client"));
    service->stop("VPN Exit");
}

} // namespace
} // namespace tamberlyn::helper
