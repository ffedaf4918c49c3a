// The interface's size corrections and creation rules, and the DNS stub's query and answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "helper-networking/Tunnel/KRVirtualDNS.hpp"
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"

using kr::KRIPAddress;
using kr::KRIPNetwork;
using kr::KRVirtualNetworkInterface;
namespace dns = kr::virtualdns;

namespace {

// Tests the tunnel interface on ordinary descriptors, and the DNS code on byte buffers built in
// memory, so neither root nor a server is needed. The interface tests cover how sizes are
// corrected, when creation is refused, and how close and the reader thread share one descriptor.
// The DNS tests patch a query from buildQuery into a reply, then hand it to parseAnswer. The
// address helper below dereferences its result unchecked and takes only valid address texts.
KRIPAddress ip(const std::string& text) { return *KRIPAddress::ipAddressWithAddress(text); }

// An interface on `fd` whose reader is running.
std::shared_ptr<KRVirtualNetworkInterface> startedInterface(int fd)
{
    auto interface = KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
        fd, KRIPNetwork::initWithAddress("10.78.0.2", 24), ip("10.78.0.1"), std::nullopt, std::nullopt,
        std::nullopt, 1500, 0, {});
    // A refused creation is passed on as null, which callers assert on before they use the
    // interface.
    if (interface) interface->start();
    return interface;
}

// Gives up silently after five seconds, so a caller has to check isReading() itself afterwards.
void waitUntilTheReaderLeaves(KRVirtualNetworkInterface& interface)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (interface.isReading() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(KRVirtualNetworkInterface, CorrectsMtuAndMssAndBoundsTheStacksSegments)
{
    // An MTU of 100 is raised to 576, but 9001 falls back to 1500, not to 9000. An MSS of zero or
    // less becomes the MTU minus 40. At MTU 1500 an explicit MSS is kept up to 1540, and 1541
    // becomes 1460.
    struct Case {
        std::int32_t mtu, mss, wantMtu, wantMss, wantStackMss;
    };
    // The stack announces min(1460, record MTU - 40).
    const Case cases[] = {
        {1500, 0, 1500, 1460, 1460},  {100, 0, 576, 536, 536},       {9001, 0, 1500, 1460, 1460},
        {9000, 0, 9000, 8960, 1460},  {1500, 1500, 1500, 1500, 1460}, {1500, 1541, 1500, 1460, 1460},
        {1500, 1540, 1500, 1540, 1460}, {1500, 1200, 1500, 1200, 1200}, {1500, 100, 1500, 100, 536},
        {576, -5, 576, 536, 536},     {1300, 0, 1300, 1260, 1260},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtu) + "/" + std::to_string(c.mss));
        const auto sizes = KRVirtualNetworkInterface::correctedSizes(c.mtu, c.mss);
        EXPECT_EQ(sizes.mtu, c.wantMtu);
        EXPECT_EQ(sizes.mss, c.wantMss);
        // An MSS of 1200 needs a stack MTU of 1240. An MSS of 100 still gets 576, hence the 536 in
        // its row.
        const auto stackMtu = KRVirtualNetworkInterface::stackMtu(sizes);
        EXPECT_LE(stackMtu, sizes.mtu);
        EXPECT_EQ(std::min(1460, stackMtu - 40), c.wantStackMss);
    }
}

TEST(KRVirtualNetworkInterface, NeedsADescriptorAnIPv4AddressAndAGateway)
{
    const auto address = KRIPNetwork::initWithAddress("10.8.0.6", 24);
    const auto gateway = ip("10.8.0.5");
    // The descriptor, the IPv4 address and the gateway are spoiled one at a time, so each refusal
    // has one cause. No interface in this test is started.
    EXPECT_EQ(KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(-1, address, gateway, std::nullopt,
                                                                                   std::nullopt, std::nullopt, 1500, 0),
              nullptr);
    EXPECT_EQ(KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(5, address, std::nullopt, std::nullopt,
                                                                                   std::nullopt, std::nullopt, 1500, 0),
              nullptr);
    EXPECT_EQ(KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
                  5, KRIPNetwork::initWithAddress("fd00::2", 64), gateway, std::nullopt, std::nullopt, std::nullopt, 1500, 0),
              nullptr);
    // The MTU of 100 passes through the same correction as above and ends as 576 with an MSS of
    // 536. The IPv6 address and gateway are accepted as arguments but not kept.
    const auto tun = KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
        5, address, gateway, KRIPNetwork::initWithAddress("fd00::2", 64), ip("fd00::1"), std::nullopt, 100, 0);
    ASSERT_NE(tun, nullptr);
    EXPECT_FALSE(tun->isTap());
    EXPECT_EQ(tun->ipv4Address()->address(), "10.8.0.6");
    EXPECT_EQ(tun->ipv4Gateway()->address(), "10.8.0.5");
    EXPECT_FALSE(tun->ipv6Address());
    EXPECT_FALSE(tun->ipv6Gateway());
    EXPECT_EQ(tun->mtu(), 576);
    EXPECT_EQ(tun->mss(), 536);
    // This reports a state: false on a fresh interface, true once it has been closed, as the next
    // test shows.
    EXPECT_FALSE(tun->terminate());
    const auto ether = kr::KREtherAddress::etherAddressWithAddress("02:00:00:00:00:01");
    // An Ethernet address is the only argument that turns the interface from tun into tap.
    const auto tap = KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
        5, address, gateway, std::nullopt, std::nullopt, ether, 1500, 0);
    ASSERT_NE(tap, nullptr);
    EXPECT_TRUE(tap->isTap());
    EXPECT_EQ(tap->etherAddress(), *ether);
}

TEST(KRVirtualNetworkInterface, CloseFromAnotherThreadWakesTheReaderAtOnce)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The interface takes over pair[0], so the test closes only pair[1] itself.
    auto interface = startedInterface(pair[0]);
    ASSERT_NE(interface, nullptr);
    ASSERT_TRUE(interface->isReading());
    // Nothing arrives and the far end stays open: the reader sits in a wait of up to a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interface->close();
    // The five seconds allowed here are far shorter than the reader's own wait, so passing means
    // that close woke it.
    waitUntilTheReaderLeaves(*interface);
    EXPECT_FALSE(interface->isReading());
    EXPECT_TRUE(interface->terminate());
    EXPECT_EQ(interface->vpnFd(), -1);
    ::close(pair[1]);
}

// A pipe cannot be woken by close: the reader keeps waiting on the number, which must not be
// handed out again underneath it until the reader has left.
TEST(KRVirtualNetworkInterface, CloseNeverFreesTheNumberUnderAWaitingReader)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    auto interface = startedInterface(pipeEnds[0]);
    ASSERT_NE(interface, nullptr);
    ASSERT_TRUE(interface->isReading());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interface->close();
    // open returns the lowest free number, so a number that close had already released would be
    // the likely one to come back here.
    const int fresh = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(fresh, pipeEnds[0]);
    ::close(fresh);
    // Something to read wakes the reader, which then lets the number go.
    ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
    waitUntilTheReaderLeaves(*interface);
    EXPECT_FALSE(interface->isReading());
    EXPECT_EQ(interface->vpnFd(), -1);
    // fcntl fails on a number that is not open, which shows that the descriptor itself was
    // released and not just forgotten by the interface.
    EXPECT_EQ(::fcntl(pipeEnds[0], F_GETFD), -1);
    ::close(pipeEnds[1]);
}

// A response to the query `id`/`name`/`type` with the given answer records (type, data).
std::vector<std::uint8_t> response(std::uint16_t id, const std::string& name, std::uint16_t type,
                                   const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& records,
                                   std::uint16_t flags = 0x8180)
{
    // Starting from the query gives the reply its id and question. The name must be one that
    // buildQuery accepts, since the result is dereferenced unchecked.
    auto bytes = *dns::buildQuery(id, name, type);
    // Bytes 2 and 3 hold the flags. The default 0x8180 marks a response with recursion desired and
    // available and a result code of 0.
    bytes[2] = static_cast<std::uint8_t>(flags >> 8);
    bytes[3] = static_cast<std::uint8_t>(flags);
    // Only the low byte of the answer count is written, so a reply can carry at most 255 records.
    bytes[7] = static_cast<std::uint8_t>(records.size());
    // Each record has twelve fixed bytes before its data: a pointer to offset 12, where the
    // question starts, then the type, class 1, a TTL of 60 and the data length. Only the low byte
    // of that length is filled, so data must stay under 256 bytes.
    for (const auto& [recordType, data] : records) {
        // The owner name points back at the question.
        bytes.insert(bytes.end(), {0xC0, 12, static_cast<std::uint8_t>(recordType >> 8), static_cast<std::uint8_t>(recordType),
                                   0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return bytes;
}

// Keeps two outcomes apart: nullopt for a reply that was rejected, and an empty list for a valid
// one without a usable address.
std::optional<std::vector<std::string>> parse(const std::vector<std::uint8_t>& bytes, std::uint16_t id,
                                              const std::string& name, std::uint16_t type)
{
    const auto found = dns::parseAnswer(bytes.data(), bytes.size(), id, name, type);
    if (!found) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& address : *found) texts.push_back(*address.address());
    return texts;
}

TEST(KRVirtualDNS, BuildsQueriesOnlyForNamesDNSCanCarry)
{
    // The trailing dot adds no label: the name ends in a single zero byte, followed by type 28 and
    // class 1.
    const auto query = dns::buildQuery(0x1234, "a.example.", dns::kTypeAAAA);
    ASSERT_TRUE(query);
    const std::vector<std::uint8_t> want = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm',
                                            'p',  'l',  'e', 0, 0, 28, 0, 1};
    EXPECT_EQ(*query, want);
    // A label may have at most 63 bytes, so 64 is one too many. An empty label cannot be written,
    // because a zero length ends the name.
    for (const std::string& bad : std::vector<std::string>{"", ".", "a..b", ".a", std::string(64, 'x') + ".com", std::string(254, 'a')})
        EXPECT_FALSE(dns::buildQuery(1, bad, dns::kTypeA)) << bad;
}

TEST(KRVirtualDNS, ReadsOnlyAnswersToTheQuery)
{
    const std::vector<std::uint8_t> one = {10, 0, 0, 1}, two = {10, 0, 0, 2};
    const std::vector<std::uint8_t> six = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    using Strings = std::vector<std::string>;
    // Duplicate addresses are dropped and the order of first appearance is kept.
    EXPECT_EQ(parse(response(7, "web.test", 1, {{1, one}, {1, two}, {1, one}}), 7, "web.test", 1), (Strings{"10.0.0.1", "10.0.0.2"}));
    // Names match regardless of case and of a trailing dot, and the CNAME record (type 5) before
    // the address is skipped.
    EXPECT_EQ(parse(response(7, "Web.Test", 1, {{5, {3, 'x', 'y', 'z', 0}}, {1, one}}), 7, "web.test.", 1), (Strings{"10.0.0.1"}));
    EXPECT_EQ(parse(response(7, "web.test", 28, {{28, six}}), 7, "web.test", 28), (Strings{"fd00::1"}));
    EXPECT_EQ(parse(response(7, "web.test", 1, {}), 7, "web.test", 1), Strings{});
    EXPECT_EQ(parse(response(7, "web.test", 1, {}, 0x8183), 7, "web.test", 1), Strings{});  // NXDOMAIN
    EXPECT_EQ(parse(response(7, "web.test", 1, {{1, {1, 2, 3}}}), 7, "web.test", 1), Strings{});  // wrong size
    // Each of these four replies differs from the query in one respect, and is rejected as a whole
    // instead of giving an empty list.
    EXPECT_FALSE(parse(response(8, "web.test", 1, {{1, one}}), 7, "web.test", 1));             // id
    EXPECT_FALSE(parse(response(7, "other.test", 1, {{1, one}}), 7, "web.test", 1));           // question
    EXPECT_FALSE(parse(response(7, "web.test", 28, {{1, one}}), 7, "web.test", 1));            // type
    EXPECT_FALSE(parse(response(7, "web.test", 1, {{1, one}}, 0x0100), 7, "web.test", 1));    // a query
    // 0x8182 carries result code 2, a server failure. It is reported through the flag, and the
    // address in the reply is ignored.
    const auto servfail = response(7, "web.test", 1, {{1, one}}, 0x8182);
    bool failed = false;
    EXPECT_FALSE(dns::parseAnswer(servfail.data(), servfail.size(), 7, "web.test", 1, &failed));
    EXPECT_TRUE(failed);
    // The flag is still true from the call above, so this also proves that parseAnswer clears it.
    const auto other = response(8, "web.test", 1, {{1, one}}, 0x8182);
    EXPECT_FALSE(dns::parseAnswer(other.data(), other.size(), 7, "web.test", 1, &failed));
    EXPECT_FALSE(failed);  // not this query's answer
    // The record still announces four bytes of data but only three are left.
    auto cut = response(7, "web.test", 1, {{1, one}});
    cut.pop_back();
    EXPECT_FALSE(parse(cut, 7, "web.test", 1));
    // A pointer to itself, and one pointing forward, never resolve.
    auto loop = response(7, "web.test", 1, {{1, one}});
    // The first answer's owner name follows the 12-byte header, the question name (3 web, 4 test
    // and the final zero make 10 bytes) and 4 bytes of type and class, so it starts at offset 26.
    const std::size_t owner = 12 + 10 + 4;
    loop[owner] = 0xC0;
    loop[owner + 1] = static_cast<std::uint8_t>(owner);
    EXPECT_FALSE(parse(loop, 7, "web.test", 1));
    // Offset 30 is this record's own class field, which lies after the pointer.
    loop[owner + 1] = static_cast<std::uint8_t>(owner + 4);
    EXPECT_FALSE(parse(loop, 7, "web.test", 1));
}

TEST(KRVirtualDNS, NumericNamesResolveToThemselvesWithoutAServer)
{
    // Literals are answered even though the server list is empty. Family 0 takes either kind,
    // while a literal of the wrong family fails.
    const auto v4 = dns::lookup("10.1.2.3", 0, {});
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->front().address(), "10.1.2.3");
    EXPECT_EQ(dns::lookup("fd00::5", 6, {})->front().address(), "fd00::5");
    EXPECT_FALSE(dns::lookup("fd00::5", 4, {}));
    EXPECT_FALSE(dns::lookup("10.1.2.3", 6, {}));
}

} // namespace
