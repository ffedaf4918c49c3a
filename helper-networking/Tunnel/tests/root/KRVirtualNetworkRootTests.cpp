// The user-space stack on one end of a socket pair whose other end this test bridges to a tun
// device in a namespace of its own; that namespace holds the far side (an HTTP server, dnsmasq).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"
#include "helper-networking/Tunnel/KRVirtualTCPSocket.hpp"
#include "platform/net/Tun.hpp"
#include "tests/support/NetnsHarness.hpp"

using kr::KRIPAddress;
using kr::KRIPNetwork;
using kr::KRVirtualHTTPSession;
using kr::KRVirtualHost;
using kr::KRVirtualNetworkInterface;
using kr::KRVirtualTCPSocket;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the user-space stack end to end against real servers in a network namespace. Packets go
// from the interface through a socket pair to a bridge thread, which copies them to a tun device,
// and back the same way. Virtual sockets, hosts and sessions are created without naming an
// interface, so tests that use them first build a Rig and check ok(). The Rig starts the servers,
// the bridge and the interface in that order, and its destructor stops the interface and the
// bridge before it closes their descriptors. One test attaches to an existing tun device instead.
// Without root the tests are skipped.
KRIPAddress ip(const std::string& text) { return *KRIPAddress::ipAddressWithAddress(text); }

// The MSS option of a SYN without ACK in an IPv4 packet, or -1.
int synMss(const std::uint8_t* packet, ssize_t length)
{
    if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) return -1;
    // The low half of the first byte counts 32-bit words, so 0x45 means a header of 5 * 4 = 20
    // bytes.
    const int ipHeader = (packet[0] & 0x0F) * 4;
    if (length < ipHeader + 20) return -1;
    const std::uint8_t* tcp = packet + ipHeader;
    // The mask covers SYN (0x02) and ACK (0x10). A SYN-ACK gives 0x12 and is passed over, so only
    // the opening segment of a connection counts.
    if ((tcp[13] & 0x12) != 0x02) return -1;
    const int tcpHeader = (tcp[12] >> 4) * 4;
    // Options fill the space between the fixed 20 bytes and the header length that the segment
    // states.
    for (int at = 20; at + 1 < tcpHeader && ipHeader + at + 1 < length;) {
        if (tcp[at] == 0) break;
        // Kind 1 is padding of a single byte without a length, so it must be stepped over before a
        // length is read.
        if (tcp[at] == 1) {
            ++at;
            continue;
        }
        // Kind 2 with length 4 is the MSS, high byte first: 0x04 0xB0 gives 4 * 256 + 176 = 1200.
        if (tcp[at] == 2 && tcp[at + 1] == 4) return tcp[at + 2] << 8 | tcp[at + 3];
        // Moving on by at least 2 keeps a length byte of 0 or 1 from stalling the loop.
        at += std::max<int>(tcp[at + 1], 2);
    }
    return -1;
}

// Packets keep their bounds on a sequenced-packet pair, and its close reads as end of file.
// A far side at 10.77.0.1 (HTTP on 8080, DNS on 53) and the stack at 10.77.0.2 over the tun.
class Rig {
public:
    Rig(const std::string& suffix, std::int32_t mss, bool tls = false) : ns_("vt" + suffix)
    {
        ::signal(SIGPIPE, SIG_IGN);
        // The tun is opened inside the namespace, but its descriptor works from any thread of the
        // test, which is how the bridge reaches it. The chain stops at the first failure, and
        // whatever was not opened stays at -1 for the destructor to skip.
        ok_ = netns::runIn(ns_, [&] { tun_ = platform::openTun("vtun0"); }) && tun_ >= 0 &&
              ns_.ip({"addr", "add", "10.77.0.1", "peer", "10.77.0.2", "dev", "vtun0"}) == 0 &&
              ns_.ip({"link", "set", "vtun0", "up"}) == 0 && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_) == 0 &&
              ::pipe2(stop_, O_CLOEXEC) == 0;
        if (!ok_) return;
        // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
        std::string pattern = (fs::temp_directory_path() / "kr-virtual-root-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        // The TLS server hands out this file, as it serves from the directory it is started in.
        std::ofstream(root_ / "five") << "hello";
        // The TLS server also answers on 10.77.0.4, an address its certificate does not name.
        if (tls && !(ns_.ip({"addr", "add", "10.77.0.4/32", "dev", "vtun0"}) == 0 && makeServerPKI() && startTLSServer()))
            return;
        ns_.start({"/usr/bin/python3", TAMBERLYN_SOURCE_DIR "/helper-networking/Tunnel/tests/root/far_side_http.py",
                   "10.77.0.1", "8080"});
        // Without an upstream server, only the names listed here get addresses. Three names share
        // one IPv4 address, while v6only.test has just an IPv6 address, for the lookups by family.
        ns_.start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                   "--bind-interfaces", "--listen-address=10.77.0.1", "--pid-file=", "--user=root",
                   "--address=/web.test/10.77.0.1", "--address=/other.test/10.77.0.1",
                   "--address=/elsewhere.test/10.77.0.1", "--host-record=v6only.test,fd00::99"});
        // The thread uses tun_, pair_[1] and stop_[0], so these must be set before it starts and
        // left alone until it is joined.
        bridge_ = std::thread([this] { bridge(); });
        interface_ = KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
            pair_[0], KRIPNetwork::initWithAddress("10.77.0.2", 24), ip("10.77.0.1"), std::nullopt, std::nullopt,
            std::nullopt, 1500, mss, {ip("10.77.0.1")});
        if (!interface_) {
            ok_ = false;
            return;
        }
        pair_[0] = -1;  // the interface's now
        interface_->start();
        std::string quiet;
        auto listening = [&](const char* port) {
            return ns_.exec({"bash", "-c", std::string("exec 3<>/dev/tcp/10.77.0.1/") + port}, 2s, &quiet) == 0;
        };
        ok_ = netns::waitFor([&] { return listening("8080") && (!tls || listening("8443")); }, 15s);
    }
    ~Rig()
    {
        // The interface stops first, then the bridge is joined, and only then are the descriptors
        // closed, because the bridge thread polls them until it ends.
        if (interface_) interface_->close();
        // After closeFarEnd() the thread has already been joined, and joining it again would
        // throw.
        if (bridge_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            bridge_.join();
        }
        // A -1 marks a descriptor that was never opened, was handed to the interface or has
        // already been closed.
        for (int fd : {tun_, pair_[0], pair_[1], stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
        // The servers are ended before the directory goes, since the TLS server runs in it.
        netns::endProcessesIn(ns_.path());
        if (!root_.empty()) fs::remove_all(root_);
    }

    bool ok() const { return ok_; }
    std::string caFile() const { return (root_ / "ca.crt").string(); }
    KRVirtualNetworkInterface& interface() { return *interface_; }
    int firstSynMss() const { return synMss_.load(); }
    // The far end of the tunnel goes away.
    void closeFarEnd()
    {
        (void)!::write(stop_[1], "x", 1);
        // The thread must be gone before pair_[1] is closed, or it could go on polling a number
        // that is closed or used again.
        bridge_.join();
        ::close(pair_[1]);
        pair_[1] = -1;
    }

private:
    // A test CA and a server certificate for web.test and 10.77.0.1 only.
    bool makeServerPKI()
    {
        const std::string d = root_.string() + "/";
        std::ofstream(d + "server.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:web.test,IP:10.77.0.1\n"
                                           "extendedKeyUsage=serverAuth\n";
        auto run = [](std::vector<std::string> argv) { return netns::run(argv) == 0; };
        // The order matters: the CA key and certificate come first, then the server's key and
        // request, and last the signing, which needs all of them. A failed step ends the chain.
        return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", d + "ca.key", "-subj", "/CN=Tunnel Test CA", "-days", "2", "-out", d + "ca.crt"}) &&
               run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", d + "server.key", "-subj", "/CN=web.test", "-out", d + "server.csr"}) &&
               run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d + "server.ext", "-out", d + "server.crt"});
    }
    bool startTLSServer()
    {
        // With -WWW, s_server serves files relative to its working directory, hence the cd. The
        // exec replaces the shell, so no bash process stays behind as the server's parent.
        ns_.start({"bash", "-c", "cd '" + root_.string() + "' && exec openssl s_server -quiet -WWW -accept 8443 "
                                 "-cert server.crt -key server.key"});
        // Started does not mean listening yet; the constructor's probe of port 8443 waits for
        // that.
        return true;
    }

    void bridge()
    {
        // An IP packet cannot exceed 65535 bytes, so a read never cuts one short.
        std::uint8_t packet[65536];
        for (;;) {
            pollfd fds[] = {{pair_[1], POLLIN, 0}, {tun_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A signal only interrupts the wait, so the loop polls again; any other error ends the
            // bridge.
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stopping comes before moving packets. The byte is never read, so the pipe would stay
            // readable on a further poll as well.
            if (fds[2].revents) return;
            if (fds[0].revents & POLLIN) {
                // Each read returns one whole packet, because the pair keeps message bounds;
                // synMss() relies on starting at an IP header.
                const ssize_t n = ::read(pair_[1], packet, sizeof packet);
                if (n > 0) {
                    const int mss = synMss(packet, n);
                    int none = -1;
                    // The exchange succeeds only while the value is still -1, so repeated SYNs and
                    // later connections leave the first MSS in place.
                    if (mss >= 0) synMss_.compare_exchange_strong(none, mss);
                    (void)!::write(tun_, packet, static_cast<std::size_t>(n));
                }
            } else if (fds[0].revents) {
                return;
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(tun_, packet, sizeof packet);
                if (n > 0) (void)!::write(pair_[1], packet, static_cast<std::size_t>(n));
            }
        }
    }

    // Declared first and so destroyed last, after the interface and the other members that work
    // with the namespace.
    netns::Namespace ns_;
    bool ok_ = false;
    int tun_ = -1;
    int pair_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    fs::path root_;
    std::thread bridge_;
    // Written by the bridge thread and read by the test, hence atomic; -1 means that no SYN with
    // an MSS has been seen.
    std::atomic<int> synMss_{-1};
    std::shared_ptr<KRVirtualNetworkInterface> interface_;
};

class VirtualNetworkRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no namespace is created without
        // root.
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    }
};

TEST_F(VirtualNetworkRoot, FetchesOverTheStackByAddressAndByName)
{
    Rig rig("get", 0);
    ASSERT_TRUE(rig.ok());
    // The name is looked up through the tunnel itself, from the dnsmasq on the far side.
    auto host = KRVirtualHost::virtualHostWithName("web.test");
    const auto address = host.address();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->address(), "10.77.0.1");
    auto socket = KRVirtualTCPSocket::socket();
    ASSERT_TRUE(socket->connectTo(address, 8080, 5));
    EXPECT_TRUE(socket->isOpen());
    EXPECT_EQ(socket->remoteIPAddress()->address(), "10.77.0.1");
    EXPECT_EQ(socket->remotePort(), 8080);
    // Setting the same mode twice must leave it set, not toggle it.
    socket->setBlocking(true);
    socket->setBlocking(true);
    EXPECT_TRUE(socket->getBlocking());
    socket->setBlocking(false);
    ASSERT_TRUE(socket->sendString("GET /five HTTP/1.0\r\nHost: web.test\r\n\r\n", 5));
    // The line is returned with its CRLF still attached.
    EXPECT_EQ(socket->readLineWithTimeout(5), "HTTP/1.0 200 OK\r\n");
    const auto rest = socket->readDataUntilCloseWithTimeout(5, 1 << 16);
    ASSERT_TRUE(rest);
    const auto text = rest->readString();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Content-Length: 5\r\n"), std::string::npos);
    // The last seven characters are the CRLF of the blank line and the five-byte body, so nothing
    // follows the body.
    EXPECT_EQ(text->substr(text->size() - 7), "\r\nhello");
    // Reading up to the far side's close also closes this end: the remote address and port are
    // cleared and a send reports -1.
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(socket->state(), 2);
    EXPECT_FALSE(socket->remoteIPAddress());
    EXPECT_EQ(socket->remotePort(), 0);
    EXPECT_EQ(socket->sendRawData("x", 1, true), -1);
    // An MSS of 0 means the default, 1500 - 40 = 1460.
    EXPECT_EQ(rig.firstSynMss(), 1460);
}

TEST_F(VirtualNetworkRoot, ATerminatorReadThatGivesUpKeepsWhatItReadForTheNextRead)
{
    Rig rig("keep", 0);
    ASSERT_TRUE(rig.ok());
    auto socket = KRVirtualTCPSocket::socket();
    ASSERT_TRUE(socket->connectTo(ip("10.77.0.1"), 8080, 5));
    // The far side sends "one\r\ntwo", and "\r\n\r\nrest" only after a line from here.
    ASSERT_TRUE(socket->sendString("GET /halves HTTP/1.0\r\n\r\n", 5));
    // Only "one\r\ntwo" has arrived, so the wait for a blank line runs out. The next read then
    // finds "one\r\n" among the bytes that were kept.
    EXPECT_EQ(socket->readDataTerminatedByString("\r\n\r\n", 1), nullptr);
    EXPECT_EQ(socket->readLineWithTimeout(1), "one\r\n");
    EXPECT_EQ(socket->readStringTerminatedBy("\r\n", 1), std::nullopt);
    ASSERT_TRUE(socket->sendString("go\n", 5));
    // The "two" held back by the failed read is joined with the bytes that "go" released.
    EXPECT_EQ(socket->readStringTerminatedBy("\r\n\r\n", 5), "two\r\n\r\n");
    EXPECT_EQ(socket->readLineWithTimeout(1), std::nullopt);
    ASSERT_TRUE(socket->sendString("go\n", 5));
    const auto rest = socket->readDataUntilCloseWithTimeout(5, 1 << 16);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->readString(), "rest");
    // A line longer than the read's buffer ends it at once, and its bytes stay readable too.
    auto longLine = KRVirtualTCPSocket::socket();
    ASSERT_TRUE(longLine->connectTo(ip("10.77.0.1"), 8080, 5));
    ASSERT_TRUE(longLine->sendString("GET /long HTTP/1.0\r\n\r\n", 5));
    // The timeout is no error that loses data: the read until close below must still return the
    // whole line.
    EXPECT_EQ(longLine->readLineWithTimeout(5), std::nullopt);
    const auto all = longLine->readDataUntilCloseWithTimeout(5, 1 << 17);
    ASSERT_TRUE(all);
    // The total includes what the failed line read had already taken in. The limit of 1 << 17 is
    // 131072, well above it.
    EXPECT_EQ(all->length(), 70001);
}

TEST_F(VirtualNetworkRoot, ASendWithNoRoomWaitsForItUntilTheDeadline)
{
    Rig rig("room", 0);
    ASSERT_TRUE(rig.ok());
    auto socket = KRVirtualTCPSocket::socket();
    ASSERT_TRUE(socket->connectTo(ip("10.77.0.1"), 8080, 5));
    // The far side stops reading after this request, so the stack's send buffer fills.
    ASSERT_TRUE(socket->sendString("GET /sink HTTP/1.0\r\n\r\n", 5));
    // 16 MiB is far more than the buffers on the way can hold, so the send cannot finish while the
    // far side is not reading.
    const std::vector<std::uint8_t> data(16 << 20, 'x');
    auto cpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    const auto cpuBefore = cpu();
    const auto start = std::chrono::steady_clock::now();
    // At the deadline the call returns the number of bytes it had accepted, not -1.
    const auto sent = socket->sendRawData(data.data(), static_cast<std::int32_t>(data.size()), true, 2);
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto used = cpu() - cpuBefore;
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<std::int64_t>(data.size()));
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 5s);
    // Retrying at once would keep a CPU busy for the whole wait.
    EXPECT_LT(used, 500ms);
}

TEST_F(VirtualNetworkRoot, LooksUpByFamilyAndFailsForUnknownNames)
{
    Rig rig("dns", 0);
    ASSERT_TRUE(rig.ok());
    auto v6only = KRVirtualHost::virtualHostWithName("v6only.test");
    // The name has no IPv4 address, so version 4 finds nothing, while version 0 takes either
    // family and returns the IPv6 one.
    EXPECT_FALSE(v6only.forcedLookupForIpVersion(4));
    const auto any = v6only.forcedLookupForIpVersion(0);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->address(), "fd00::99");
    EXPECT_EQ(KRVirtualHost::virtualHostWithName("web.test").forcedLookupForIpVersion(6), std::nullopt);
    EXPECT_EQ(KRVirtualHost::virtualHostWithName("10.9.8.7").forcedLookupForIpVersion(0)->address(), "10.9.8.7");
    EXPECT_FALSE(KRVirtualHost::virtualHostWithName("unknown.test").address());
}

TEST_F(VirtualNetworkRoot, ConnectFailsWhenRefusedBlackHoledOrIPv6)
{
    Rig rig("fail", 0);
    ASSERT_TRUE(rig.ok());
    auto socket = KRVirtualTCPSocket::socket();
    // Nothing listens on port 1, so this attempt is refused instead of timing out.
    EXPECT_FALSE(socket->connectTo(ip("10.77.0.1"), 1, 5));
    EXPECT_FALSE(socket->connectTo(ip("fd00::1"), 8080, 5));
    EXPECT_FALSE(socket->connectTo(std::nullopt, 8080, 5));
    EXPECT_FALSE(socket->connectTo(ip("10.77.0.1"), -1, 5));
    // Nothing answers for 10.77.0.3 on the far side.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket->connectTo(ip("10.77.0.3"), 8080, 2));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the connect really waited for an answer, and the upper one that
    // it kept to its two-second limit.
    EXPECT_GE(waited, 1500ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(socket->isOpen());
    // A failed connect leaves the object usable.
    EXPECT_TRUE(socket->connectTo(ip("10.77.0.1"), 8080, 5));
}

TEST_F(VirtualNetworkRoot, TheSynAnnouncesTheClampedMss)
{
    for (const auto& [mss, announced] : {std::pair{1200, 1200}, std::pair{1541, 1460}}) {
        SCOPED_TRACE(mss);
        // Each size gets a Rig of its own, because the MSS is fixed when the interface is created
        // and only the first SYN is recorded.
        Rig rig("mss" + std::to_string(mss), mss);
        ASSERT_TRUE(rig.ok());
        auto socket = KRVirtualTCPSocket::socket();
        EXPECT_TRUE(socket->connectTo(ip("10.77.0.1"), 8080, 5));
        EXPECT_EQ(rig.firstSynMss(), announced);
    }
}

TEST_F(VirtualNetworkRoot, ClosingTheFarEndEndsTheReader)
{
    Rig rig("eof", 0);
    ASSERT_TRUE(rig.ok());
    EXPECT_TRUE(rig.interface().isReading());
    // No close() is called on the interface here: end of file alone must stop the reader, set the
    // terminated state and release the descriptor.
    rig.closeFarEnd();
    EXPECT_TRUE(netns::waitFor([&] { return !rig.interface().isReading(); }, 5s));
    EXPECT_TRUE(rig.interface().terminate());
    EXPECT_EQ(rig.interface().vpnFd(), -1);
}

TEST_F(VirtualNetworkRoot, TakesAddressGatewayAndFramingFromAnExistingInterface)
{
    netns::Namespace ns("vtattach");
    // The path is a setting shared by the whole process. The guard object restores it even when an
    // assertion leaves the test early.
    corvantis::ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
    struct Reset {
        ~Reset() { corvantis::ToolPaths::set("/sbin/ifconfig", std::nullopt); }
    } reset;
    // The device exists only in this namespace, so both its setup and the attaching must run
    // inside it.
    ASSERT_TRUE(netns::runIn(ns, [&] {
        const int peered = platform::openTun("tun5");
        ASSERT_GE(peered, 0);
        ASSERT_EQ(ns.ip({"addr", "add", "10.8.0.6/24", "peer", "10.8.0.5", "dev", "tun5"}), 0);
        // This overload takes a device name and reads the addresses from that device; the peer
        // address becomes the gateway.
        const auto attached = KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(peered, "tun5", 0);
        ASSERT_NE(attached, nullptr);
        EXPECT_FALSE(attached->isTap());
        EXPECT_EQ(attached->ipv4Address()->address(), "10.8.0.6");
        EXPECT_EQ(attached->ipv4Gateway()->address(), "10.8.0.5");
        EXPECT_EQ(attached->mtu(), 1500);
        EXPECT_EQ(attached->mss(), 1460);
        // The descriptor is good but no device has this name, so there are no addresses to take
        // and creation fails.
        EXPECT_EQ(KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(peered, "tun7", 0), nullptr);
        ::close(peered);
        platform::removeTun("tun5");
    }));
}

// The body of a fresh session's GET, or nothing.
std::optional<std::string> get(const std::string& url, const KRVirtualHTTPSession::HostPredicate& allowHost = {},
                               std::shared_ptr<KRVirtualHTTPSession>* kept = nullptr)
{
    auto session = KRVirtualHTTPSession::httpSessionWithURL(*platform::URL::parse(url));
    // Handed out before the request runs, so the caller can look at the session even when the GET
    // fails.
    if (kept) *kept = session;
    const auto response = session->synchronousGETWithTimeout(10, allowHost);
    if (!response) return std::nullopt;
    auto bytes = response->data->rawData();
    return std::string(bytes->begin(), bytes->end());
}

TEST_F(VirtualNetworkRoot, GetsByAddressAndNameFollowsRedirectsAndChecksTheLength)
{
    Rig rig("http", 0);
    ASSERT_TRUE(rig.ok());
    std::shared_ptr<KRVirtualHTTPSession> session;
    EXPECT_EQ(get("http://10.77.0.1:8080/five", {}, &session), "hello");
    EXPECT_EQ(get("http://web.test:8080/hop", {}, &session), "hello");
    // After a redirect the session's URL is the one finally fetched, not the one it was created
    // with.
    EXPECT_EQ(session->url().string(), "http://web.test:8080/five");
    EXPECT_EQ(session->numberOfRedirects(), 1);
    EXPECT_EQ(get("http://web.test:8080/hop-lower"), "hello");  // field names in any case
    EXPECT_EQ(get("http://web.test:8080/chain/4"), "hello");  // five redirects
    EXPECT_EQ(get("http://web.test:8080/chain/5"), std::nullopt);  // the sixth fails
    EXPECT_EQ(get("http://web.test:8080/short"), std::nullopt);
    EXPECT_EQ(get("http://web.test:8080/empty"), std::nullopt);
    EXPECT_EQ(get("http://web.test:8080/noreason"), std::nullopt);
    const auto big = get("http://web.test:8080/big");
    ASSERT_TRUE(big);
    // One MiB takes over 700 segments of 1460 bytes, so this covers a body that arrives in many
    // pieces.
    EXPECT_EQ(big->size(), 1048576u);
    EXPECT_EQ(get("http://unknown.test:8080/five"), std::nullopt);
    EXPECT_EQ(get("ftp://web.test:8080/five"), std::nullopt);
    // The caller's host rule holds for redirect targets too.
    const auto onlyWeb = [](const std::string& host) { return host == "web.test"; };
    // The same URL succeeds without a rule, so the failure on the next line comes from the rule
    // and not from the server.
    EXPECT_EQ(get("http://web.test:8080/away"), "hello");
    EXPECT_EQ(get("http://web.test:8080/away", onlyWeb), std::nullopt);
    EXPECT_EQ(get("http://web.test:8080/hop", onlyWeb), "hello");
}

TEST_F(VirtualNetworkRoot, GetsOverTLSOnlyFromAServerTrustedForTheHost)
{
    Rig rig("tls", 0, true);
    ASSERT_TRUE(rig.ok());
    const char* old = std::getenv("SSL_CERT_FILE");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("SSL_CERT_FILE", rig.caFile().c_str(), 1);
    // An address URL is checked against the addresses the certificate names, not its host names.
    const auto byName = get("https://web.test:8443/five");
    const auto byAddress = get("https://10.77.0.1:8443/five");
    // other.test resolves to the same address as web.test, so only the name asked for differs from
    // the first request.
    const auto wrongHost = get("https://other.test:8443/five");
    const auto wrongAddress = get("https://10.77.0.4:8443/five");
    // The variable is put back before the first expectation, so later tests see the old value
    // whatever the results are.
    if (previous) ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(byName, "hello");
    EXPECT_EQ(byAddress, "hello");
    EXPECT_EQ(wrongHost, std::nullopt);
    EXPECT_EQ(wrongAddress, std::nullopt);
}

} // namespace
