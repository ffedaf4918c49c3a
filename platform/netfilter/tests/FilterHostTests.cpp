#include "platform/netfilter/FilterConfiguration.hpp"
#include "platform/netfilter/NEProvider.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

class ScriptedProvider : public NEFilterDataProvider {
public:
    NEFilterNewFlowVerdict verdict;
    NEFilterDataVerdict dataVerdict;
    std::vector<Data> peeked;
    void startFilter(std::function<void(std::optional<NEFilterError>)> done) override { done(std::nullopt); }
    void stopFilter(NEProviderStopReason, std::function<void()> done) override { done(); }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override { return verdict; }
    NEFilterDataVerdict handleOutboundDataFromFlow(const std::shared_ptr<NEFilterFlow>&, std::size_t,
                                                   const Data& bytes) override
    {
        peeked.push_back(bytes);
        return dataVerdict;
    }
};

TEST(FilterHost, TurnsProviderVerdictsIntoPacketDecisions)
{
    using V = NEFilterNewFlowVerdict;
    struct Case {
        const char* name;
        V verdict;
        NEFilterDataVerdict data;
        bool accepted;
        std::vector<Data> peeked;
    };
    const Data payload = {0x16, 0x03, 0x01};
    const Case cases[] = {
        {"allow", V::allowVerdict(), NEFilterDataVerdict::dropVerdict(), true, {}},
        {"drop", V::dropVerdict(), NEFilterDataVerdict::allowVerdict(), false, {}},
        {"data, dropped", V::filterDataVerdict(false, 0, true, 1), NEFilterDataVerdict::dropVerdict(), false, {{0x16}}},
        {"data, allowed", V::filterDataVerdict(false, 0, true, 2), NEFilterDataVerdict::allowVerdict(), true, {{0x16, 0x03}}},
        {"peek beyond the payload", V::filterDataVerdict(false, 0, true, 64), NEFilterDataVerdict::allowVerdict(), true,
         {payload}},
        {"outbound not filtered", V::filterDataVerdict(true, 0, false, 0), NEFilterDataVerdict::dropVerdict(), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProvider provider;
        provider.verdict = c.verdict;
        provider.dataVerdict = c.data;
        EXPECT_EQ(FilterHost::decideFlow(provider, std::make_shared<NEFilterSocketFlow>(), payload), c.accepted);
        EXPECT_EQ(provider.peeked, c.peeked);
    }
}

TEST(FilterHost, AQueuedPacketBecomesAnOutboundSocketFlowWithItsEndpoints)
{
    PacketFlow packet;
    packet.family = AF_INET6;
    packet.protocol = IPPROTO_UDP;
    packet.localAddress = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    packet.remoteAddress = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    packet.localPort = 5353;
    packet.remotePort = 53;
    auto flow = FilterHost::makeFlow(packet, std::nullopt);
    EXPECT_EQ(flow->direction, NETrafficDirection::outbound);
    EXPECT_EQ(flow->socketType, SOCK_DGRAM);
    EXPECT_EQ(flow->socketFamily, AF_INET6);
    EXPECT_FALSE(flow->sourceAppAuditToken);
    auto local = std::dynamic_pointer_cast<NWHostEndpoint>(flow->localEndpoint);
    auto remote = std::dynamic_pointer_cast<NWHostEndpoint>(flow->remoteEndpoint);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(*local, NWHostEndpoint("2001:db8::5", "5353"));
    EXPECT_EQ(*remote, NWHostEndpoint("fe80::1", "53"));
}

TEST(FilterHost, RefusesSettingsItCannotExpressWithoutTouchingNetfilter)
{
    auto host = FilterHost::create({});
    NEFilterSettings none;
    EXPECT_TRUE(host->apply(none));
    NEFilterSettings inbound;
    inbound.rules.push_back({NENetworkRule{nullptr, 0, nullptr, 0, NENetworkRuleProtocol::any, NETrafficDirection::inbound},
                             NEFilterAction::filterData});
    EXPECT_TRUE(host->apply(inbound));
    NEFilterSettings dropByDefault;
    dropByDefault.rules.push_back(
        {NENetworkRule{nullptr, 0, nullptr, 0, NENetworkRuleProtocol::any, NETrafficDirection::outbound},
         NEFilterAction::filterData});
    dropByDefault.defaultAction = NEFilterAction::drop;
    EXPECT_TRUE(host->apply(dropByDefault));
    NEFilterSettings remote = dropByDefault;
    remote.defaultAction = NEFilterAction::allow;
    remote.rules[0].networkRule.remoteNetwork = NWHostEndpoint::endpointWithHostname("192.0.2.0", "0");
    remote.rules[0].networkRule.remotePrefix = 24;
    EXPECT_TRUE(host->apply(remote));
}

TEST(FilterHost, ADataProviderOutsideAHostCannotApplySettings)
{
    ScriptedProvider provider;
    std::optional<NEFilterError> reported;
    provider.applySettings({}, [&](std::optional<NEFilterError> error) { reported = error; });
    EXPECT_TRUE(reported);
}

class Configuration : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tamberlyn-filter-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ::setenv("TAMBERLYN_SYSTEM_DIR", root.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    void write(const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(FilterConfiguration::path()) << text;
        ::chmod(FilterConfiguration::path().c_str(), mode);
    }
    std::filesystem::path root;
};

struct Authority : AuthorizationAuthority {
    bool grant = false;
    std::vector<std::string> rights;
    bool checkAuthorization(const AuthorizationSubject&, const std::string& right, bool) override
    {
        rights.push_back(right);
        return grant;
    }
};

TEST_F(Configuration, SavesAndLoadsOnlyWhatRootWrote)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the configuration is root's";
    EXPECT_EQ(FilterConfiguration::load(), FilterConfiguration());
    EXPECT_FALSE(FilterConfiguration::isEnabled());

    FilterConfiguration stored{true, true, false, "Tamberlyn kill switch"};
    std::string error;
    ASSERT_TRUE(stored.save(&error)) << error;
    EXPECT_EQ(FilterConfiguration::load(), stored);
    EXPECT_TRUE(FilterConfiguration::isEnabled());
    struct stat info {};
    ASSERT_EQ(::stat(FilterConfiguration::path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Others may not write it, and no one but root may own it.
    ::chmod(FilterConfiguration::path().c_str(), 0666);
    EXPECT_FALSE(FilterConfiguration::isEnabled());
    ::chmod(FilterConfiguration::path().c_str(), 0644);
    ASSERT_EQ(::chown(FilterConfiguration::path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(FilterConfiguration::isEnabled());
}

TEST_F(Configuration, AnythingButTrueBooleansLeavesTheFilterOff)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the configuration is root's";
    const char* texts[] = {
        "not a property list",
        "<plist><array><true/></array></plist>",
        "<plist><dict><key>Enabled</key><string>YES</string></dict></plist>",
        "<plist><dict><key>Enabled</key><integer>1</integer></dict></plist>",
        "<plist><dict><key>enabled</key><true/></dict></plist>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        write(text);
        EXPECT_FALSE(FilterConfiguration::isEnabled());
    }
    write("<plist><dict><key>Enabled</key><true/><key>FilterPackets</key><true/></dict></plist>");
    auto loaded = FilterConfiguration::load();
    EXPECT_TRUE(loaded.enabled);
    EXPECT_TRUE(loaded.filterPackets);
    EXPECT_FALSE(loaded.filterSockets);
}

TEST_F(Configuration, SavingWithAnAuthorityNeedsTheAdministratorRight)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the configuration is root's";
    Authority authority;
    const AuthorizationSubject subject{::getpid(), ::getuid(), 1};
    FilterConfiguration enabled{true, true, true, "x"};
    std::string error;
    EXPECT_FALSE(enabled.save(authority, subject, &error));
    EXPECT_FALSE(std::filesystem::exists(FilterConfiguration::path()));
    EXPECT_EQ(authority.rights, std::vector<std::string>{FilterConfiguration::administratorRight});
    authority.grant = true;
    EXPECT_TRUE(enabled.save(authority, subject, &error)) << error;
    EXPECT_TRUE(FilterConfiguration::isEnabled());
}

} // namespace
} // namespace platform
