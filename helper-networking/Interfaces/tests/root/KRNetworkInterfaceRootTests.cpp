// Interfaces, packets, registration, routes and Ethernet devices in namespaces of this test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Interfaces/KRNetworkInterface.hpp"
#include "helper-networking/Interfaces/KRRoute.hpp"
#include "platform/net/Netlink.hpp"
#include "platform/net/Tun.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/NetnsHarness.hpp"

using kr::KRIPAddress;
using kr::KRIPNetwork;
using kr::KRNetworkInterface;
using kr::KRRoute;
using kr::KRRoutingTable;
using platform::PropertyList;
namespace fs = std::filesystem;

namespace {

// Dereferences the result unchecked, so callers pass text that parses.
KRIPNetwork net4(const std::string& address, const std::string& mask) { return *KRIPNetwork::initWithAddress(address, mask); }
KRIPAddress ip(const std::string& text) { return *KRIPAddress::ipAddressWithAddress(text); }

// Collects log lines while it lives. The sink holds this, so the object must stay in place until
// the destructor puts the earlier sink back.
class LogLines {
public:
    LogLines() { previous_ = kr::setKRLogSink([this](const std::string& line) { lines.push_back(line); }); }
    ~LogLines() { kr::setKRLogSink(previous_); }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<std::string> lines;

private:
    std::function<void(const std::string&)> previous_;
};

// Sets an environment variable for one scope and then restores the old value, or removes the
// variable if it was not set before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv, which may make the pointer from getenv invalid.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The shims from the build tree, a store and preferences of the test's own, no DNS cache flush.
class RootInterfaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once, so root_ and both variables stay empty, and
        // TearDown, which still runs, has to cope with that.
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        std::string pattern = (fs::temp_directory_path() / "kr-interface-root-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        run_.emplace("TAMBERLYN_RUN_DIR", (root_ / "run").string());
        system_.emplace("TAMBERLYN_SYSTEM_DIR", (root_ / "system").string());
        // These shims act on real devices and routes, so each test does its work inside a network
        // namespace.
        corvantis::ToolPaths::set("/sbin/route", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-route");
        corvantis::ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
        corvantis::ToolPaths::set("/usr/bin/resolvectl", "/bin/true");
    }
    void TearDown() override
    {
        for (const char* tool : {"/sbin/route", "/sbin/ifconfig", "/usr/bin/resolvectl"}) corvantis::ToolPaths::set(tool, std::nullopt);
        run_.reset();
        system_.reset();
        std::error_code ec;
        // After a skip there is no folder to remove.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    // The keys this system writes: our services and the VPN marks (the computed keys about the
    // system itself have neither form).
    static std::set<std::string> writtenKeys()
    {
        auto store = platform::DynamicStore::create("reader");
        auto keys = store->copyKeyList("(Setup|State):/Network/(Service/com\\.corvantis\\..*|Interface/.*/VPN)");
        return {keys.begin(), keys.end()};
    }

    fs::path root_;
    std::optional<ScopedEnv> run_, system_;
};

// Seventeen characters and the closing zero make 18. An address that is not six bytes long gives
// an empty string, which then fails the comparison with a real address.
std::string etherText(const std::vector<std::uint8_t>& bytes)
{
    char text[18] = {};
    if (bytes.size() == 6)
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    return text;
}

// A timeout or an error counts as not readable, so loops that ask this first end instead of
// blocking in a read.
bool readable(int fd, int milliseconds)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1;
}

// The Internet checksum: the sum of big-endian 16-bit words with the carries folded back in, then
// inverted. For the words 0xf000 and 0x2000 the sum is 0x11000, which folds to 0x1001 and gives
// 0xeffe.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2) sum += data[length - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP packet without a UDP checksum.
std::vector<std::uint8_t> udpPacket(const char* from, std::uint16_t fromPort, const char* to, std::uint16_t toPort,
                                    const std::string& payload)
{
    // 20 bytes of IPv4 header and 8 of UDP come before the payload, so "hello" makes 33 bytes.
    std::vector<std::uint8_t> packet(28 + payload.size(), 0);
    // Version 4 and a header of five 32-bit words, which is 20 bytes.
    packet[0] = 0x45;
    const auto total = static_cast<std::uint16_t>(packet.size());
    packet[2] = total >> 8;
    packet[3] = total & 0xff;
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    inet_pton(AF_INET, from, &packet[12]);
    inet_pton(AF_INET, to, &packet[16]);
    // Taken while bytes 10 and 11 are still zero, as the checksum must not include itself, and
    // after the other header fields are filled in.
    const auto sum = checksum(packet.data(), 20);
    packet[10] = sum >> 8;
    packet[11] = sum & 0xff;
    packet[20] = fromPort >> 8;
    packet[21] = fromPort & 0xff;
    packet[22] = toPort >> 8;
    packet[23] = toPort & 0xff;
    // The UDP length counts its own 8-byte header: 13 for "hello".
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    packet[24] = udpLength >> 8;
    packet[25] = udpLength & 0xff;
    std::memcpy(&packet[28], payload.data(), payload.size());
    return packet;
}

// An IPv6 UDP packet; IPv6 wants the UDP checksum.
std::vector<std::uint8_t> udp6Packet(const char* from, std::uint16_t fromPort, const char* to, std::uint16_t toPort,
                                     const std::string& payload)
{
    const std::size_t udpLength = 8 + payload.size();
    std::vector<std::uint8_t> packet(40 + udpLength, 0);
    packet[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte IPv6 header and so equals the UDP length,
    // unlike the IPv4 total length.
    packet[4] = static_cast<std::uint8_t>(udpLength >> 8);
    packet[5] = static_cast<std::uint8_t>(udpLength & 0xff);
    packet[6] = IPPROTO_UDP;
    packet[7] = 64;
    inet_pton(AF_INET6, from, &packet[8]);
    inet_pton(AF_INET6, to, &packet[24]);
    std::uint8_t* udp = &packet[40];
    udp[0] = fromPort >> 8;
    udp[1] = fromPort & 0xff;
    udp[2] = toPort >> 8;
    udp[3] = toPort & 0xff;
    udp[4] = static_cast<std::uint8_t>(udpLength >> 8);
    udp[5] = static_cast<std::uint8_t>(udpLength & 0xff);
    std::memcpy(udp + 8, payload.data(), payload.size());
    // Pseudo-header: both addresses, the length and the next header, then the datagram.
    std::vector<std::uint8_t> summed(packet.begin() + 8, packet.begin() + 40);
    // Eight bytes follow the two addresses: the length in four bytes, three zeros and the next
    // header. The length is written into the lower two bytes, which is enough for a datagram whose
    // length fits in 16 bits.
    summed.insert(summed.end(), {0, 0, static_cast<std::uint8_t>(udpLength >> 8), static_cast<std::uint8_t>(udpLength & 0xff), 0, 0, 0,
                                 IPPROTO_UDP});
    summed.insert(summed.end(), packet.begin() + 40, packet.end());
    // The checksum field inside the copied datagram is still zero here, so the result is written
    // after the sum is taken.
    const auto sum = checksum(summed.data(), summed.size());
    udp[6] = sum >> 8;
    udp[7] = sum & 0xff;
    return packet;
}

// Follows one interface through its whole life. The order matters: the configuration comes before
// createInterface, the packet checks need the open descriptor, and the removal at the end is what
// clears the keys and the device.
TEST_F(RootInterfaces, CreatedUtunCarriesPacketsIsRegisteredAndGoesAway)
{
    netns::Namespace ns("krutun");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        LogLines log;
        KRNetworkInterface interface;
        // Layer 3 needs the peer address here; the same peer plays the remote end in the packet
        // checks below.
        interface.addIPv4AddressAndMask(net4("10.8.0.2", "255.255.255.0"), ip("10.8.0.1"));
        interface.addIPv6AddressAndMask(KRIPNetwork::initWithAddress("fd00::2", 64));
        interface.setMTU(1400);
        interface.addDNSServer(ip("10.8.0.1"));
        interface.createInterface();
        // Status 1 is an interface that this object created, as against 3 for one it attached to.
        ASSERT_EQ(interface.getStatus(), 1);
        // The namespace is new, so the first unit is free; the key names and messages below rely
        // on this name.
        ASSERT_EQ(interface.getInterfaceName(), "utun10");
        EXPECT_TRUE(log.has("Opened utun10"));
        EXPECT_TRUE(log.has("utun10 network interface opened"));
        auto link = platform::linkByName("utun10");
        ASSERT_TRUE(link);
        EXPECT_EQ(link->mtu, 1400u);
        EXPECT_TRUE(link->flags & IFF_UP);

        // What the query prints is what was configured.
        bool sawInet = false, sawInet6 = false;
        for (const auto& entry : KRNetworkInterface::getIfconfigData("utun10")) {
            if (entry.kind == "inet") {
                sawInet = true;
                EXPECT_EQ(entry.network->address(), "10.8.0.2");
                EXPECT_EQ(entry.network->mask(), "255.255.255.0");
                EXPECT_EQ(entry.destination->address(), "10.8.0.1");
            }
            // The device may also have a link-local address, so other inet6 entries are passed
            // over.
            if (entry.kind == "inet6" && entry.network->address() == "fd00::2") sawInet6 = entry.network->prefix() == 64;
            if (entry.kind == "mtu") EXPECT_EQ(entry.mtu, 1400);
        }
        EXPECT_TRUE(sawInet);
        EXPECT_TRUE(sawInet6);

        const std::string service = "com.corvantis.Tamberlyn.utun10";
        // The full set is compared, so a surplus key fails too. The IPv6 address configured above
        // adds no IPv6 key here.
        EXPECT_EQ(writtenKeys(), (std::set<std::string>{"Setup:/Network/Service/" + service,
                                                        "Setup:/Network/Service/" + service + "/Interface",
                                                        "Setup:/Network/Service/" + service + "/IPv4",
                                                        "Setup:/Network/Service/" + service + "/DNS",
                                                        "State:/Network/Service/" + service + "/IPv4",
                                                        "State:/Network/Service/" + service + "/DNS"}));
        // Manual mode copies what the system publishes for the interface.
        auto store = platform::DynamicStore::create("reader");
        auto setup = store->copyValue("Setup:/Network/Service/" + service + "/IPv4");
        ASSERT_TRUE(setup && setup->find("Addresses"));
        EXPECT_EQ(*setup->find("Addresses")->asArray(), (PropertyList::Array{"10.8.0.2"}));

        // Into the device: the kernel receives the packet.
        const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5555);
        inet_pton(AF_INET, "10.8.0.2", &local.sin_addr);
        ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        // Built as if the peer had sent it, with this end as the destination; a wrong header
        // checksum would make the kernel drop it.
        const auto packet = udpPacket("10.8.0.1", 4444, "10.8.0.2", 5555, "hello");
        auto out = kr::KRBuffer::make(2048);
        out->writeRawData(packet.data(), static_cast<std::int64_t>(packet.size()));
        // The count is that of the packet alone, without the header that the device takes in front
        // of it.
        EXPECT_EQ(interface.write(*out, 1000), static_cast<std::int64_t>(packet.size()));
        // A write uses up the buffer's content.
        EXPECT_EQ(out->length(), 0);
        ASSERT_TRUE(readable(receiver, 3000));
        char text[16] = {};
        EXPECT_EQ(::recv(receiver, text, sizeof text, 0), 5);
        EXPECT_STREQ(text, "hello");

        // Out of the device: each packet read comes after 14 zero bytes, without its header.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(4444);
        inet_pton(AF_INET, "10.8.0.1", &peer.sin_addr);
        // The peer's address is routed to the utun device, so the datagram comes out on the
        // interface's descriptor.
        ASSERT_EQ(::sendto(receiver, "world", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
        bool found = false;
        // The kernel may send packets of its own through the device first, so up to 20 are looked
        // at until the UDP one turns up.
        for (int attempt = 0; attempt < 20 && !found && readable(interface.fileDescriptor(), 3000); ++attempt) {
            auto in = kr::KRBuffer::make(4096);
            const auto count = interface.readToBuffer(*in, 14);
            ASSERT_GT(count, 0);
            // The return value counts the packet, while the buffer's length includes the 14 bytes
            // asked for in front of it.
            ASSERT_EQ(in->length(), count + 14);
            auto bytes = *in->rawData();
            EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 14), std::vector<std::uint8_t>(14, 0));
            // Version 4 with a plain 20-byte header, and the protocol field at byte 9 of the
            // packet, both moved on by the 14 leading bytes.
            if (bytes[14] == 0x45 && bytes[14 + 9] == IPPROTO_UDP) {
                found = true;
                // 20 bytes of IPv4 header, 8 of UDP and 5 of payload.
                EXPECT_EQ(count, 33);
                EXPECT_EQ(std::string(bytes.begin() + 14 + 28, bytes.end()), "world");
            }
        }
        EXPECT_TRUE(found);

        // A packet of the whole MTU comes out whole, though the device's header comes with it.
        const std::string filling = std::string(1400 - 28 - 1, 'm') + "!";
        ASSERT_EQ(::sendto(receiver, filling.data(), filling.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
                  static_cast<ssize_t>(filling.size()));
        std::vector<std::uint8_t> whole;
        for (int attempt = 0; attempt < 20 && whole.empty() && readable(interface.fileDescriptor(), 3000); ++attempt) {
            // This form makes its own buffer and puts nothing in front, so the packet starts at
            // byte 0.
            const auto in = interface.read();
            ASSERT_TRUE(in && in->length() > 0);
            const auto bytes = *in->rawData();
            if (bytes[0] == 0x45 && bytes[9] == IPPROTO_UDP) whole = bytes;
        }
        ASSERT_EQ(whole.size(), 1400u);
        EXPECT_EQ(std::string(whole.begin() + 28, whole.end()), filling);
        ::close(receiver);

        // IPv6 both ways: the header the device wants is chosen from the packet, and stripped on
        // the way out. (A point-to-point device without ARP does no duplicate address detection.)
        const int receiver6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 local6{};
        local6.sin6_family = AF_INET6;
        local6.sin6_port = htons(5556);
        inet_pton(AF_INET6, "fd00::2", &local6.sin6_addr);
        ASSERT_EQ(::bind(receiver6, reinterpret_cast<sockaddr*>(&local6), sizeof local6), 0);
        const auto packet6 = udp6Packet("fd00::1", 4445, "fd00::2", 5556, "hello6");
        auto out6 = kr::KRBuffer::make(2048);
        out6->writeRawData(packet6.data(), static_cast<std::int64_t>(packet6.size()));
        // 40 bytes of IPv6 header, 8 of UDP and 6 of payload: 54 again without the device's
        // header.
        EXPECT_EQ(interface.write(*out6), static_cast<std::int64_t>(packet6.size()));
        ASSERT_TRUE(readable(receiver6, 3000));
        char text6[16] = {};
        EXPECT_EQ(::recv(receiver6, text6, sizeof text6, 0), 6);
        EXPECT_STREQ(text6, "hello6");
        // Copied to keep the family and the cleared fields; the port and the address are then
        // replaced by the peer's.
        sockaddr_in6 peer6 = local6;
        peer6.sin6_port = htons(4445);
        inet_pton(AF_INET6, "fd00::1", &peer6.sin6_addr);
        ASSERT_EQ(::sendto(receiver6, "world6", 6, 0, reinterpret_cast<sockaddr*>(&peer6), sizeof peer6), 6);
        found = false;
        for (int attempt = 0; attempt < 20 && !found && readable(interface.fileDescriptor(), 3000); ++attempt) {
            auto in = kr::KRBuffer::make(4096);
            const auto count = interface.readToBuffer(*in);
            ASSERT_GT(count, 0);
            auto bytes = *in->rawData();
            // The upper half of the first byte is the version, and byte 6 the next header. This
            // passes over the kernel's own IPv6 traffic, such as ICMPv6.
            if ((bytes[0] >> 4) == 6 && bytes[6] == IPPROTO_UDP) {
                found = true;
                EXPECT_EQ(count, 40 + 8 + 6);
                EXPECT_EQ(std::string(bytes.begin() + 48, bytes.end()), "world6");
            }
        }
        EXPECT_TRUE(found);
        ::close(receiver6);
        const auto [received, sent] = interface.getTraffic();
        // Lower bounds, because more than these two packets went through the interface.
        EXPECT_GE(received, packet.size());
        EXPECT_GE(sent, 33u);

        // A write that takes only part of the packet reports what went, and the packet is gone.
        // A nearly full pipe stands in for a device that takes less than it is given: a write
        // above PIPE_BUF whose last page fits the 100 bytes left is taken that far.
        int pipe[2];
        // Non-blocking, so that a write which does not fit returns what it placed instead of
        // waiting for a reader.
        ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
        const int pipeSize = ::fcntl(pipe[1], F_GETPIPE_SZ);
        // Leaves 100 free bytes in the last page of the pipe.
        std::vector<std::uint8_t> filler(static_cast<std::size_t>(pipeSize) - 100, 0);
        ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
        const int device = interface.fileDescriptor();
        // The device's descriptor is kept in a local variable, as the object now writes to the
        // pipe instead.
        interface.setFileDescriptor(pipe[1]);
        // 28 bytes of headers and 4164 of payload make 4192, and the device's 4-byte header brings
        // the write to 4196: one page of 4096 and a rest of 100. That rest fits the free space, so
        // 100 bytes are taken, of which 96 belong to the packet.
        const auto large = udpPacket("10.8.0.1", 4444, "10.8.0.2", 5555, std::string(4164, 'x'));
        auto big = kr::KRBuffer::make(8192);
        ASSERT_TRUE(big->writeRawData(large.data(), static_cast<std::int64_t>(large.size())));
        log.lines.clear();
        EXPECT_EQ(interface.write(*big), 96);
        // The rest of the packet is not kept for another try.
        EXPECT_EQ(big->length(), 0);
        EXPECT_EQ(log.lines, std::vector<std::string>{
                                 "Packet written to utun10 interface was destructively truncated (packet=4192,written=96"});
        // Put back before the pipe is closed, so that the removal below acts on the device and not
        // on a pipe end that the test closes itself.
        interface.setFileDescriptor(device);
        ::close(pipe[0]);
        ::close(pipe[1]);

        interface.removeInterface();
        EXPECT_EQ(interface.getStatus(), 0);
        EXPECT_FALSE(interface.isOpen());
        // Closing once more after the removal is part of the test; the device and the keys must be
        // gone all the same.
        interface.close();
        EXPECT_FALSE(KRNetworkInterface::doesInterfaceExist("utun10"));
        EXPECT_TRUE(writtenKeys().empty());
    }));
}

TEST_F(RootInterfaces, AttachReadsBothTopologiesAsTheShimConfiguredThem)
{
    netns::Namespace ns("krattach");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        // Opened to create the device and closed at once; the device outlasts its descriptor,
        // which is what gives the test something to attach to.
        for (const char* name : {"tun5", "tun6"}) {
            const int fd = platform::openTun(name);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        using A = KRNetworkInterface::Argument;
        // Here the peer has an address of its own, as on a point-to-point link.
        EXPECT_EQ(KRNetworkInterface::ifconfig({A("tun5"), A("10.8.0.2"), A("10.8.0.1"), A("netmask"), A("255.255.255.0"), A("add")}), 0);
        // Here the interface's own address is given as the destination, the other way a layer 3
        // device is set up; attaching must read it back unchanged.
        EXPECT_EQ(KRNetworkInterface::ifconfig({A("tun6"), A("10.9.0.2"), A("10.9.0.2"), A("netmask"), A("255.255.255.0"), A("add")}), 0);
        EXPECT_EQ(KRNetworkInterface::ifconfig({A("tun6"), A("mtu"), std::int64_t{1380}}), 0);
        struct Case {
            const char* name;
            const char* destination;
            std::int64_t mtu;
        };
        // tun5 keeps the MTU of 1500 it was made with, while tun6 must show the 1380 set by the
        // shim.
        for (const Case& c : {Case{"tun5", "10.8.0.1", 1500}, Case{"tun6", "10.9.0.2", 1380}}) {
            SCOPED_TRACE(c.name);
            KRNetworkInterface interface;
            interface.attachToExistingInterface(c.name, false);
            EXPECT_EQ(interface.getStatus(), 3);
            EXPECT_EQ(interface.bsdAdapterClass(), 1);
            EXPECT_EQ(interface.mtu(), c.mtu);
            ASSERT_EQ(interface.ipv4Addresses().size(), 1u);
            EXPECT_EQ(interface.ipv4Addresses()[0].network.mask(), "255.255.255.0");
            EXPECT_EQ(interface.ipv4Addresses()[0].destination->address(), c.destination);
            EXPECT_FALSE(interface.getEthernetAddress());
            // Attaching reads the configuration and takes no descriptor.
            EXPECT_FALSE(interface.isOpen());
        }
        LogLines log;
        KRNetworkInterface missing;
        missing.attachToExistingInterface("tun7", false);
        EXPECT_TRUE(log.has("Failed to attach to interface: interface does not exist"));
        EXPECT_TRUE(writtenKeys().empty());
        // These devices stay when their descriptors close, so they are removed by name.
        platform::removeTun("tun5");
        platform::removeTun("tun6");
    }));
}

// "dev X" and "via G" of `ip route get`.
std::pair<std::string, std::string> kernelChoice(const std::string& address)
{
    const auto output = netns::capture({"ip", "route", "get", address});
    auto word = [&](const std::string& key) {
        auto at = output.find(key + " ");
        // An on-link route prints no "via", and the empty string stands for that in the
        // comparisons.
        if (at == std::string::npos) return std::string();
        at += key.size() + 1;
        // The word ends at the next space or line end; if neither follows, the rest of the text is
        // taken.
        return output.substr(at, output.find_first_of(" \n", at) - at);
    };
    return {word("dev"), word("via")};
}

TEST_F(RootInterfaces, RoutesAddedByTheToolAreReadAndPickedAsTheKernelPicks)
{
    netns::Namespace ns("krroutes");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        // A veth end has a carrier only when its peer is up too, so both are set up. With nodad
        // the IPv6 address can be used at once, without waiting for duplicate address detection.
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"link", "add", "va", "type", "veth", "peer", "name", "vb"},
              {"addr", "add", "10.50.0.2/24", "dev", "va"}, {"addr", "add", "fd50::2/64", "dev", "va", "nodad"},
              {"link", "set", "va", "up"}, {"link", "set", "vb", "up"}})
            ASSERT_EQ(netns::run([&] {
                          // Each row holds what follows "ip"; the lambda puts the command's name
                          // in front.
                          std::vector<std::string> argv{"ip"};
                          argv.insert(argv.end(), command.begin(), command.end());
                          return argv;
                      }()),
                      0);
        const auto gateway = ip("10.50.0.1");
        std::vector<KRRoute> added = {
            KRRoute::initWithNetwork(net4("10.0.0.0", "255.0.0.0"), gateway, std::string("va")),
            KRRoute::initWithNetwork(net4("10.1.0.0", "255.255.0.0"), gateway, std::string("va")),
            KRRoute::initWithNetwork(net4("0.0.0.0", "0.0.0.0"), gateway, std::string("va")),
            KRRoute::initWithNetwork(net4("172.16.0.0", "255.240.0.0"), std::string("link#0"), std::string("va")),
        };
        for (const auto& route : added) EXPECT_TRUE(KRRoutingTable::addRoute(route, false)) << route.description();
        // A link-local gateway goes in without a zone, and the route's interface says which link
        // is meant.
        auto v6 = KRRoute::initWithNetwork(KRIPNetwork::initWithAddress("fd60::", 64), ip("fe80::1"), std::string("va"));
        EXPECT_TRUE(KRRoutingTable::addRoute(v6));
        auto v6OnLink = KRRoute::initWithNetwork(KRIPNetwork::initWithAddress("fd70::", 64), std::string("link#0"), std::string("va"));
        EXPECT_TRUE(KRRoutingTable::addRoute(v6OnLink));

        auto table = KRRoutingTable::ipv4Table();
        ASSERT_TRUE(table);
        // Routes are compared by their description, which covers the network, the gateway and the
        // interface.
        auto present = [&](const std::vector<KRRoute>& routes, const std::string& description) {
            return std::any_of(routes.begin(), routes.end(), [&](const KRRoute& r) { return r.description() == description; });
        };
        EXPECT_TRUE(present(*table, "10.0.0.0/255.0.0.0, 10.50.0.1, va"));
        EXPECT_TRUE(present(*table, "10.1.0.0/255.255.0.0, 10.50.0.1, va"));
        EXPECT_TRUE(present(*table, "0.0.0.0/0.0.0.0, 10.50.0.1, va"));
        // An on-link route read from the kernel has no gateway address, hence the "(null)".
        EXPECT_TRUE(present(*table, "172.16.0.0/255.240.0.0, (null), va"));
        auto table6 = KRRoutingTable::ipv6Table();
        ASSERT_TRUE(table6);
        EXPECT_TRUE(present(*table6, "fd60::/64, fe80::1, va"));
        EXPECT_TRUE(present(*table6, "fd70::/64, (null), va"));

        for (const char* address : {"10.1.2.3", "10.2.0.1", "8.8.8.8", "10.50.0.7", "172.20.1.1", "fd60::5", "fd70::5", "fd50::9"}) {
            SCOPED_TRACE(address);
            auto best = KRRoutingTable::getRouteForAddress(ip(address));
            ASSERT_TRUE(best);
            const auto [dev, via] = kernelChoice(address);
            EXPECT_EQ(best->interface().value_or(""), dev);
            EXPECT_EQ(best->getGateway() ? best->getGateway()->address().value_or("") : "", via);
            EXPECT_EQ(KRRoutingTable::addressIsLinkLocal(ip(address)), via.empty());
        }
        auto fallback = KRRoutingTable::getDefaultRouteForIPVersion(4, std::nullopt);
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->description(), "0.0.0.0/0.0.0.0, 10.50.0.1, va");
        // Naming an interface narrows the search: va has the default route, vb has none. No IPv6
        // default was added either.
        EXPECT_TRUE(KRRoutingTable::getDefaultRouteForIPVersion(4, std::string("va")));
        EXPECT_FALSE(KRRoutingTable::getDefaultRouteForIPVersion(4, std::string("vb")));
        EXPECT_FALSE(KRRoutingTable::getDefaultRouteForIPVersion(6, std::nullopt));

        for (const auto& route : added) EXPECT_TRUE(KRRoutingTable::removeRoute(route)) << route.description();
        EXPECT_TRUE(KRRoutingTable::removeRoute(v6));
        EXPECT_TRUE(KRRoutingTable::removeRoute(v6OnLink));
        EXPECT_FALSE(KRRoutingTable::removeRoute(v6));  // gone: the tool fails
        // The table read earlier is a snapshot, so it is fetched again to see the removals.
        table = KRRoutingTable::ipv4Table();
        ASSERT_TRUE(table);
        for (const auto& route : added) EXPECT_FALSE(present(*table, route.description())) << route.description();
        EXPECT_FALSE(present(*KRRoutingTable::ipv6Table(), "fd60::/64, fe80::1, va"));
    }));
}

// The size must be at least 14, the length of an Ethernet header. The fill byte reaches the
// payload and tells the two directions apart: 1 for frames sent out of the visible end, 2 for
// those written to the descriptor.
std::vector<std::uint8_t> frame(std::size_t size, std::uint8_t fill)
{
    std::vector<std::uint8_t> bytes(size, fill);
    std::memset(bytes.data(), 0xff, 6);  // broadcast
    bytes[12] = 0x88;                    // local experimental EtherType
    bytes[13] = 0xb5;
    return bytes;
}

// The size is tested first, so a failed receive, which gives -1, does not look at old bytes in the
// buffer.
bool isTestFrame(const std::uint8_t* bytes, ssize_t size) { return size >= 14 && bytes[12] == 0x88 && bytes[13] == 0xb5; }

TEST_F(RootInterfaces, FakeEthernetPairRelaysWholeFramesBothWays)
{
    netns::Namespace ns("krfeth");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        LogLines log;
        KRNetworkInterface interface;
        // -1 leaves the choice of the unit to the class, which starts at 20 here; the paired
        // device has the same unit plus 1000.
        const auto fd = interface.openFeth(-1);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(interface.fethAdapterName(), "feth20");
        EXPECT_EQ(interface.fethPairedAdapterName(), "feth1020");
        EXPECT_EQ(interface.getInterfaceName(), "feth20");
        EXPECT_TRUE(log.has("Feth device feth20, Paired device feth1020"));
        // The visible end has the usual Ethernet MTU, while the paired end, which the relay
        // serves, is given a far larger one.
        EXPECT_EQ(platform::linkByName("feth20")->mtu, 1500u);
        EXPECT_EQ(platform::linkByName("feth1020")->mtu, 65535u);
        ASSERT_TRUE(interface.getEthernetAddress());
        // The address the object reports has to be the one the kernel has for the visible device.
        EXPECT_EQ(etherText(platform::linkByName("feth20")->hardwareAddress), interface.getEthernetAddress()->address());
        // Opening the pair marks both devices and writes no service keys, since nothing has been
        // registered.
        EXPECT_EQ(writtenKeys(), (std::set<std::string>{"State:/Network/Interface/feth20/VPN", "State:/Network/Interface/feth1020/VPN"}));

        const int visible = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        ASSERT_GE(visible, 0);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        // Binding to the index limits the socket to feth20; without it, frames of the paired
        // device would arrive as well.
        address.sll_ifindex = static_cast<int>(if_nametoindex("feth20"));
        ASSERT_EQ(::bind(visible, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        // Sent out of the visible end: one datagram per frame on the descriptor.
        for (std::size_t size : {60u, 1514u}) ASSERT_EQ(::send(visible, frame(size, 1).data(), size, 0), static_cast<ssize_t>(size));
        // 60 bytes is the smallest Ethernet frame without its checksum, and 1514 is a full MTU of
        // 1500 with the 14-byte header. Two sizes in a fixed order show that frames are neither
        // joined, cut nor swapped.
        std::vector<ssize_t> sizes;
        std::vector<std::uint8_t> bytes(65536);
        while (sizes.size() < 2 && readable(static_cast<int>(fd), 3000)) {
            const ssize_t n = ::recv(static_cast<int>(fd), bytes.data(), bytes.size(), 0);
            // The kernel may send frames of its own on the device; those lack the test's EtherType
            // and are not counted.
            if (isTestFrame(bytes.data(), n)) sizes.push_back(n);
        }
        EXPECT_EQ(sizes, (std::vector<ssize_t>{60, 1514}));

        // Written to the descriptor: received on the visible end.
        for (std::size_t size : {60u, 1514u}) ASSERT_EQ(::send(static_cast<int>(fd), frame(size, 2).data(), size, 0), static_cast<ssize_t>(size));
        sizes.clear();
        while (sizes.size() < 2 && readable(visible, 3000)) {
            sockaddr_ll from{};
            // recvfrom overwrites the length, so it is set again for each frame.
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(visible, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A packet socket also sees what leaves its own device, marked as outgoing. Those
            // frames are passed over, and the first payload byte of 2 rules out the ones sent by
            // the first half of the test.
            if (from.sll_pkttype != PACKET_OUTGOING && isTestFrame(bytes.data(), n) && bytes[14] == 2) sizes.push_back(n);
        }
        EXPECT_EQ(sizes, (std::vector<ssize_t>{60, 1514}));
        ::close(visible);

        // The next pair skips units that exist; a given unit that exists gives none.
        KRNetworkInterface second;
        // Unit 20 is in use, so the search moves on to 21 and its partner 1021.
        EXPECT_GE(second.openFeth(-1), 0);
        EXPECT_EQ(second.fethAdapterName(), "feth21");
        EXPECT_EQ(second.fethPairedAdapterName(), "feth1021");
        KRNetworkInterface third;
        log.lines.clear();
        // A unit given by number is not replaced by the next free one, so the call fails with a
        // single message.
        EXPECT_EQ(third.openFeth(21), -1);
        EXPECT_EQ(log.lines, std::vector<std::string>{"No available feth devices could be found"});

        // The descriptor let go: the relay ends and takes its pair down itself.
        second.closeFileDescriptor();
        // The relay sees the closed descriptor in its own time, so the device's end is waited for
        // and not checked at once.
        EXPECT_TRUE(netns::waitFor([] { return !KRNetworkInterface::doesInterfaceExist("feth21"); }, std::chrono::seconds(3)));
        interface.close();
        // feth21 has already gone at this point, and closing the object still has to clear the
        // marks that the last check looks for.
        second.close();
        for (const char* name : {"feth20", "feth1020", "feth21", "feth1021"}) EXPECT_FALSE(KRNetworkInterface::doesInterfaceExist(name)) << name;
        EXPECT_TRUE(writtenKeys().empty());
        EXPECT_FALSE(interface.fethAdapterName());
    }));
}

// The descriptors this process has open, without the one that lists them.
std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    // A folder that cannot be opened gives an empty set.
    if (!dir) return fds;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    // The listing needs a descriptor of its own, which has to be taken out while the folder is
    // still open and dirfd can name it.
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

// Lowers the limit on descriptors to make openFeth fail early, then raises it by one per pass.
// After each failure the set of open descriptors must equal the one from before, and no feth20 may
// be left, which would also block the next pass.
TEST_F(RootInterfaces, AFakeEthernetPairThatFailsToSetUpLeavesNoDescriptorOrDevice)
{
    netns::Namespace ns("krfethfail");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        LogLines log;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        // A failed assertion leaves the function early, and this still puts the limit back for the
        // tests that follow.
        struct Restore {
            const rlimit& limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{saved};
        const auto before = openDescriptors();
        // The limit is one more than the highest number a new descriptor may have. With 0 to 4
        // open the first free number is 5: a limit of 5 allows no new descriptor, and a limit of 6
        // allows one.
        rlim_t firstFree = 0;
        while (before.count(static_cast<int>(firstFree))) ++firstFree;
        // Each pass lets the setup make one descriptor more, so it fails at each step in turn
        // until it goes through.
        bool opened = false;
        // The bound of 64 ends the loop if the setup does not succeed at all; the check after the
        // loop then fails.
        for (rlim_t limit = firstFree; limit < firstFree + 64 && !opened; ++limit) {
            KRNetworkInterface interface;
            // Starts from the saved values, so the hard limit stays as it was and the soft one can
            // be raised again.
            rlimit tight = saved;
            tight.rlim_cur = limit;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
            const auto fd = interface.openFeth(20);
            // Raised before anything is checked, as listing the descriptors and looking up a
            // device need descriptors themselves.
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
            if (fd >= 0) {
                opened = true;
                interface.close();
                continue;
            }
            EXPECT_EQ(openDescriptors(), before) << "limit " << limit;
            EXPECT_FALSE(KRNetworkInterface::doesInterfaceExist("feth20")) << "limit " << limit;
        }
        EXPECT_TRUE(opened);
        // At least one of the passes must have failed at the sockets and said so.
        EXPECT_TRUE(log.has("Failed to create sockets for feth20 feth1020"));
    }));
}

TEST_F(RootInterfaces, VirtualEthernetDevicesAreNumberedAndTheirServicesRemoved)
{
    if (!KRNetworkInterface::virtualEthernetSupportAvailable()) GTEST_SKIP() << "no /dev/net/tun";
    netns::Namespace ns("krveth");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        ASSERT_EQ(KRNetworkInterface::virtualEthernetCount(), 0);
        KRNetworkInterface first, second;
        // The count starts at zero in the new namespace and each open adds one; the aliases below
        // take their numbers from that order.
        ASSERT_GE(first.openUserEthernet(-1), 0);
        ASSERT_GE(second.openUserEthernet(-1), 0);
        EXPECT_EQ(KRNetworkInterface::virtualEthernetCount(), 2);
        int number = 1;
        for (auto* interface : {&first, &second}) {
            const auto name = interface->getInterfaceName();
            ASSERT_TRUE(name);
            // The number goes up once per device, so the first must have 1 at the end of its alias
            // and the second 2.
            EXPECT_NE(netns::capture({"ip", "link", "show", *name}).find("alias Tamberlyn Virtual Ethernet " + std::to_string(number++)),
                      std::string::npos);
            // The system's automatic service is gone at once.
            EXPECT_FALSE(KRNetworkInterface::getServiceForBSDInterface(*name));
            // The object has a service identifier of its own although no service is found for the
            // device.
            EXPECT_TRUE(interface->serviceId());
        }
        // Taken before closing, as the names are needed afterwards to look for the devices.
        const auto firstName = *first.getInterfaceName(), secondName = *second.getInterfaceName();
        first.close();
        second.close();
        // The count drops at once, while the devices themselves may take a moment to go and are
        // waited for.
        EXPECT_EQ(KRNetworkInterface::virtualEthernetCount(), 0);
        EXPECT_TRUE(netns::waitFor([&] { return !KRNetworkInterface::doesInterfaceExist(firstName) &&
                                                !KRNetworkInterface::doesInterfaceExist(secondName); },
                                   std::chrono::seconds(3)));
    }));
}

} // namespace

namespace {

TEST_F(RootInterfaces, CreatedTapTakesItsEthernetAddressOrReportsTheOneItGot)
{
    netns::Namespace ns("krvtap");
    ASSERT_TRUE(netns::runIn(ns, [&] {
        const auto chosen = *kr::KREtherAddress::etherAddressWithAddress(std::string("02:00:5e:10:00:01"));
        KRNetworkInterface given;
        // The class comes first: on layer 3 the Ethernet address would be refused, and so would an
        // IPv4 address without a destination.
        given.setInterfaceClass("vtap");
        given.setEthernetAddress(chosen);
        given.addIPv4AddressAndMask(net4("10.9.0.2", "255.255.255.0"));
        // Mode 2 is the automatic one. The address given above is still put on the device, as the
        // tool's output shows.
        given.setIPv4Mode(2);
        given.createInterface();
        ASSERT_EQ(given.getStatus(), 1);
        ASSERT_EQ(given.getInterfaceName(), "vtap0");
        EXPECT_EQ(etherText(platform::linkByName("vtap0")->hardwareAddress), "02:00:5e:10:00:01");
        bool sawInet = false;
        for (const auto& entry : KRNetworkInterface::getIfconfigData("vtap0")) {
            if (entry.kind != "inet") continue;
            sawInet = true;
            EXPECT_EQ(entry.network->address(), "10.9.0.2");
            // A layer 2 device has a subnet and no peer.
            EXPECT_FALSE(entry.destination);
        }
        EXPECT_TRUE(sawInet);
        // Automatic IPv4 on layer 2 asks for DHCP.
        auto ipv4 = platform::DynamicStore::create("reader")->copyValue("Setup:/Network/Service/com.corvantis.Tamberlyn.vtap0/IPv4");
        ASSERT_TRUE(ipv4 && ipv4->find("ConfigMethod"));
        EXPECT_EQ(*ipv4->find("ConfigMethod")->asString(), "DHCP");

        KRNetworkInterface drawn;
        // Setting the layer alone is enough to get a TAP device, and with vtap0 in use it becomes
        // vtap1.
        drawn.setOSILayer(2);
        drawn.createInterface();
        ASSERT_EQ(drawn.getInterfaceName(), "vtap1");
        ASSERT_TRUE(drawn.getEthernetAddress());
        // No address was given, so the object must report the one that the device came with.
        EXPECT_EQ(drawn.getEthernetAddress()->address(), etherText(platform::linkByName("vtap1")->hardwareAddress));

        given.removeInterface();
        drawn.removeInterface();
        EXPECT_FALSE(KRNetworkInterface::doesInterfaceExist("vtap0"));
        EXPECT_FALSE(KRNetworkInterface::doesInterfaceExist("vtap1"));
        EXPECT_TRUE(writtenKeys().empty());
    }));
}

} // namespace
