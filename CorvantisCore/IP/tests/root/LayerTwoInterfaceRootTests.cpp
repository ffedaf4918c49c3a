// Layer-2 interfaces opened and closed through NetworkInterface itself, each kind inside a
// namespace of our own, with the store and preferences in a temporary tree.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/IP/NetworkInterfaceVirtualEthernet.hpp"
#include "platform/sysconfig/NetworkPreferences.hpp"
#include "tests/support/StoreTestSupport.hpp"
#include "tests/support/NetnsHarness.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using Type = NetworkInterface::SupportedTypes;

bool exists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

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

struct Case {
  const char* label;
  std::optional<std::int64_t> index;
  std::optional<Type> forcedType;
  Type opened;
  // Empty for the virtual Ethernet device, whose unit the kernel picks.
  std::string adapter;
  std::string peer;
  const char* openingLine;
  bool releaseInsteadOfClose;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Case kCases[] = {
    {"default", std::nullopt, std::nullopt, Type::feth, "feth20", "feth1020",
     "Opening Fake Ethernet network interface...", false},
    {"utun", std::nullopt, Type::utun, Type::feth, "feth20", "feth1020", "Opening Fake Ethernet network interface...",
     false},
    {"feth", 7, Type::feth, Type::feth, "feth7", "feth1007", "Opening Fake Ethernet network interface...", false},
    {"fethReleased", std::nullopt, Type::feth, Type::feth, "feth20", "feth1020",
     "Opening Fake Ethernet network interface...", true},
    {"en", std::nullopt, Type::en, Type::en, "", "", "Opening Virtual Ethernet network interface...", false},
    {"enReleased", 3, Type::en, Type::en, "", "", "Opening Virtual Ethernet network interface...", true},
};

class LayerTwoInterfaceRootTest : public platform::testing::StoreFolders, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    StoreFolders::SetUp();
    platform::DynamicStore::setSystemKeysSource(nullptr);
    ToolPaths::set("/sbin/ifconfig", TAMBERLYN_BINARY_DIR "/platform/net/tamberlyn-ifconfig");
  }
  void TearDown() override {
    ToolPaths::set("/sbin/ifconfig", std::nullopt);
    StoreFolders::TearDown();
  }
};

TEST_P(LayerTwoInterfaceRootTest, OpenMakesTheDeviceAndCloseRemovesIt) {
  const Case& c = GetParam();
  netns::Namespace ns(std::string("l2") + c.label);
  ASSERT_TRUE(netns::runIn(ns, [&] {
    Lines log;
    auto interface = NetworkInterface::make(NetworkInterface::OSILayer::layer2, log.logger);
    ASSERT_TRUE(interface->open(c.index, c.forcedType));
    EXPECT_TRUE(log.has(c.openingLine));
    EXPECT_EQ(interface->status, NetworkInterface::Status::open);
    EXPECT_EQ(interface->openedType, c.opened);
    ASSERT_TRUE(interface->bsdAdapter);
    const std::string adapter = *interface->bsdAdapter;
    if (c.adapter.empty()) {
      EXPECT_TRUE(adapter.starts_with("en")) << adapter;
      EXPECT_EQ(NetworkInterfaceVirtualEthernet::virtualEthernetCount(), 1);
    } else {
      EXPECT_EQ(adapter, c.adapter);
    }
    EXPECT_TRUE(exists(adapter));
    if (!c.peer.empty()) {
      EXPECT_TRUE(exists(c.peer));
    }
    ASSERT_TRUE(interface->fileDescriptor);
    const int fd = *interface->fileDescriptor;
    EXPECT_TRUE(descriptorOpen(fd));

    // Opening again changes nothing.
    EXPECT_TRUE(interface->open(c.index, c.forcedType));
    EXPECT_EQ(interface->bsdAdapter, adapter);
    EXPECT_EQ(interface->fileDescriptor, fd);

    if (c.releaseInsteadOfClose) {
      interface.reset();
    } else {
      interface->close();
      EXPECT_EQ(interface->status, NetworkInterface::Status::closed);
      EXPECT_FALSE(interface->openedType);
      EXPECT_FALSE(interface->fileDescriptor);
    }
    EXPECT_FALSE(descriptorOpen(fd));
    EXPECT_TRUE(netns::waitFor([&] { return !exists(adapter); }, 5s)) << adapter << " is still there";
    if (!c.peer.empty()) {
      EXPECT_TRUE(netns::waitFor([&] { return !exists(c.peer); }, 5s)) << c.peer;
    }
    EXPECT_EQ(NetworkInterfaceVirtualEthernet::virtualEthernetCount(), 0);
    if (interface) {
      interface->close();  // nothing left to release
      EXPECT_EQ(interface->status, NetworkInterface::Status::closed);
    }
  }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayerTwoInterfaceRootTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

class LayerTwoReopenRootTest : public LayerTwoInterfaceRootTest {};

// One instance through both kinds in turn, and a descriptor handed away before close().
TEST_F(LayerTwoReopenRootTest, OneInstanceReopensAfterCloseAndClosesNoDescriptorTwice) {
  netns::Namespace ns("l2again");
  ASSERT_TRUE(netns::runIn(ns, [&] {
    auto interface = NetworkInterface::make(NetworkInterface::OSILayer::layer2);
    for (auto type : {Type::feth, Type::en, Type::feth}) {
      SCOPED_TRACE(NetworkInterface::rawValue(type));
      ASSERT_TRUE(interface->open(std::nullopt, type));
      EXPECT_EQ(interface->openedType, type);
      const std::string adapter = *interface->bsdAdapter;
      EXPECT_TRUE(exists(adapter));
      interface->closeFileDescriptor();
      int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      interface->close();
      EXPECT_TRUE(descriptorOpen(probe)) << "close() closed someone else's descriptor";
      ::close(probe);
      EXPECT_EQ(interface->status, NetworkInterface::Status::closed);
      EXPECT_TRUE(netns::waitFor([&] { return !exists(adapter); }, 5s)) << adapter;
    }
  }));
}

}  // namespace
}  // namespace corvantis
