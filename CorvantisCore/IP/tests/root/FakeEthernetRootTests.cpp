// Fake-Ethernet pairs (veth underneath) inside a namespace of our own.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <span>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/IP/NetworkInterfaceFeth.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/NetnsHarness.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kTestEtherType = 0x88b5;  // local experimental

bool exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger = std::make_shared<ClosureLogger>(
      LogLevel::debug,
      [this](LogLevel, const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      },
      [] {});
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A frame of our test type, from `source` to `destination`, with a counted payload.
std::vector<std::uint8_t> frame(const EtherAddress& destination, const std::string& source, std::size_t payload) {
  std::vector<std::uint8_t> bytes;
  auto put = [&](const std::string& text) {
    auto address = EtherAddress::fromAddress(text);
    auto b = address->address();
    unsigned v[6];
    std::sscanf(b.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (unsigned x : v) bytes.push_back(static_cast<std::uint8_t>(x));
  };
  put(destination.address());
  put(source);
  bytes.push_back(kTestEtherType >> 8);
  bytes.push_back(kTestEtherType & 0xff);
  for (std::size_t i = 0; i < payload; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

// Reads until a frame of our test type arrives (other traffic, such as IPv6 solicitations, is
// skipped); empty after the time limit.
std::vector<std::uint8_t> receiveTestFrame(int fd, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buffer(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 14 && buffer[12] == (kTestEtherType >> 8) && buffer[13] == (kTestEtherType & 0xff))
      return {buffer.begin(), buffer.begin() + n};
  }
  return {};
}

// Asked of the kernel, not of /sys, which shows the main namespace.
std::string hardwareAddress(const std::string& interface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (rc != 0) return {};
  auto address = EtherAddress::fromEtherAddr(
      std::span(reinterpret_cast<const std::uint8_t*>(request.ifr_hwaddr.sa_data), 6));
  return address ? address->address() : std::string();
}

int packetSocket(const std::string& interface) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FakeEthernetRootTest : public platform::testing::StoreFolders {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    StoreFolders::SetUp();
    ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
  }
  void TearDown() override {
    ToolPaths::set("/sbin/ifconfig", std::nullopt);
    StoreFolders::TearDown();
  }
  std::optional<platform::PropertyList> mark(const std::string& name) {
    return platform::DynamicStore::create("check")->copyValue("State:/Network/Interface/" + name + "/VPN");
  }
};

TEST_F(FakeEthernetRootTest, FramesCrossBothWaysAndClosingEndZeroRemovesThePair) {
  netns::Namespace ns("feth");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    Lines log;
    auto interface = NetworkInterface::make(NetworkInterface::OSILayer::layer2, log.logger);
    auto pair = NetworkInterfaceFeth::make();
    ASSERT_TRUE(pair->openFakeEthernet(*interface, -1));
    EXPECT_TRUE(log.has("Opening Fake Ethernet network interface..."));
    EXPECT_TRUE(log.has("Feth device feth20, Paired device feth1020"));
    EXPECT_EQ(interface->bsdAdapter, "feth20");
    EXPECT_EQ(interface->status, NetworkInterface::Status::open);
    EXPECT_EQ(interface->openedType, NetworkInterface::SupportedTypes::feth);
    ASSERT_TRUE(interface->fileDescriptor);
    EXPECT_EQ(NetworkInterface::readInterfaceMTU("feth20"), 1500u);
    EXPECT_EQ(NetworkInterface::readInterfaceMTU("feth1020"), 16370u);
    EXPECT_EQ(hardwareAddress("feth20"), interface->etherAddress->address());
    EXPECT_EQ(mark("feth20"), platform::PropertyList(platform::PropertyList::Dictionary{{"Owner", "Tamberlyn"}}));
    EXPECT_TRUE(mark("feth1020"));

    int system = packetSocket("feth20");
    ASSERT_GE(system, 0);
    const int end0 = *interface->fileDescriptor;

    // Into end 0, out of the system-side interface as a received frame.
    auto in = frame(*interface->etherAddress, "02:00:00:00:00:01", 200);
    ASSERT_EQ(::write(end0, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    EXPECT_EQ(receiveTestFrame(system), in);

    // Sent by the system-side interface, out of end 0 as one record of its length.
    auto out = frame(*EtherAddress::fromAddress("02:00:00:00:00:01"), interface->etherAddress->address(), 1000);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("feth20"));
    to.sll_halen = 6;
    ASSERT_EQ(sendto(system, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(out.size()));
    EXPECT_EQ(receiveTestFrame(end0), out);
    ::close(system);

    interface->closeFileDescriptor();
    EXPECT_TRUE(netns::waitFor([] { return !exists("feth20") && !exists("feth1020"); }, 5s));
    EXPECT_TRUE(netns::waitFor([&] { return !mark("feth20") && !mark("feth1020"); }, 2s));
    pair->closeFakeEthernet();  // nothing left to release
  }));
}

TEST_F(FakeEthernetRootTest, CloseWhileTheLoopRunsReleasesOnce) {
  netns::Namespace ns("fethc");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    auto interface = NetworkInterface::make(NetworkInterface::OSILayer::layer2);
    auto pair = NetworkInterfaceFeth::make();
    ASSERT_TRUE(pair->openFakeEthernet(*interface, 5));
    EXPECT_EQ(interface->bsdAdapter, "feth5");
    // Descriptors opened meanwhile must not be closed by a second teardown.
    std::thread other([&] { pair->closeFakeEthernet(); });
    pair->closeFakeEthernet();
    other.join();
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pair->closeFakeEthernet();
    EXPECT_NE(fcntl(probe, F_GETFD), -1) << "a later teardown closed someone else's descriptor";
    ::close(probe);
    EXPECT_FALSE(exists("feth5"));
    EXPECT_FALSE(exists("feth1005"));
    EXPECT_FALSE(pair->fethAdapterName());
    interface->closeFileDescriptor();

    // The unit asked for is taken.
    ASSERT_EQ(netns::run({"ip", "link", "add", "feth7", "type", "veth", "peer", "name", "x7"}), 0);
    Lines log;
    interface->logger = log.logger;
    EXPECT_FALSE(pair->openFakeEthernet(*interface, 7));
    EXPECT_TRUE(log.has("No available feth devices could be found"));
  }));
}

TEST_F(FakeEthernetRootTest, AnAddressInUseLeavesNoInterfaces) {
  netns::Namespace ns("fetha");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    ASSERT_EQ(netns::run({"ip", "link", "add", "d0", "address", "02:11:22:33:44:55", "type", "veth", "peer", "name", "d1"}), 0);
    Lines log;
    auto interface = NetworkInterface::make(NetworkInterface::OSILayer::layer2, log.logger);
    interface->etherAddress = EtherAddress::fromAddress("02:11:22:33:44:55");
    auto pair = NetworkInterfaceFeth::make();
    EXPECT_FALSE(pair->openFakeEthernet(*interface, -1));
    EXPECT_TRUE(log.has("Ethernet address 02:11:22:33:44:55 is already in use"));
    EXPECT_FALSE(exists("feth20"));
    EXPECT_FALSE(exists("feth1020"));
    EXPECT_FALSE(mark("feth20"));
    EXPECT_NE(interface->status, NetworkInterface::Status::open);
  }));
}

}  // namespace
}  // namespace corvantis
