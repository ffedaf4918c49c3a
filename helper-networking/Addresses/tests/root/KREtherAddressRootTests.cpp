#include "helper-networking/Addresses/KREtherAddress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using kr::KREtherAddress;

namespace {

std::string shell(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return output;
    char block[4096];
    while (std::size_t n = fread(block, 1, sizeof block, pipe.get())) output.append(block, n);
    return output;
}

// A namespace of our own, entered by this test thread only and removed on every path out.
class OwnNamespace {
public:
    OwnNamespace() : name_("kreth" + std::to_string(getpid()))
    {
        std::signal(SIGPIPE, SIG_IGN);
        shell("ip netns add " + name_ + " 2>&1");
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~OwnNamespace()
    {
        if (original_ >= 0) {
            setns(original_, CLONE_NEWNET);
            close(original_);
        }
        shell("ip netns delete " + name_ + " 2>&1");
    }
    bool entered() const { return entered_; }
    std::string run(const std::string& command) const { return shell("ip netns exec " + name_ + " " + command); }

private:
    std::string name_;
    int original_ = -1;
    bool entered_ = false;
};

} // namespace

TEST(KREtherAddressRoot, VethPairAddressesMatchTheLinkList)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // setns changes only this thread; run the whole check on a thread of its own.
    std::thread([] {
        OwnNamespace ns;
        ASSERT_TRUE(ns.entered());
        ns.run("ip link add kra0 address 02:11:22:33:44:55 type veth peer name krb0 address 06:aa:bb:cc:dd:ee");
        ns.run("ip tuntap add dev krtun0 mode tun");

        EXPECT_EQ(KREtherAddress::etherAddressForInterface("kra0")->address(), "02:11:22:33:44:55");
        EXPECT_EQ(KREtherAddress::etherAddressForInterface("krb0")->address(), "06:aa:bb:cc:dd:ee");
        EXPECT_FALSE(KREtherAddress::etherAddressForInterface("krtun0"));
        EXPECT_FALSE(KREtherAddress::etherAddressForInterface("lo"));

        // Every 6-byte, non-zero link address the link list shows, in its order.
        std::vector<std::string> expected;
        for (const auto& link : nlohmann::json::parse(ns.run("ip -j link"))) {
            const std::string address = link.value("address", "");
            if (link.value("link_type", "") == "ether" && address.size() == 17 && address != "00:00:00:00:00:00")
                expected.push_back(address);
        }
        std::vector<std::string> found;
        for (const auto& address : KREtherAddress::systemEtherAddresses()) found.push_back(address.address());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(found.size(), 2u);
        ASSERT_TRUE(KREtherAddress::etherAddressWithFirstInterface());
        EXPECT_EQ(KREtherAddress::etherAddressWithFirstInterface()->address(), expected.front());
    }).join();
}
