/*
 * Checks which verdict a flow gets and which log lines go with it, using flows built by hand
 * instead of real sockets. The fixture creates one extension state, connects a recording client to
 * it and hands the state to a provider whose signature and interface lookups the test controls. A
 * flow goes through handleNewFlow, and a deferred one comes back through
 * handleOutboundDataFromFlow, while the log lines reach the client that connected last. The state
 * runs an IPC server, which is stopped before the temporary roots are taken down. The last tests
 * cover the start and stop of the filter and the real signature lookup.
 */
#include "network-extension/Extension/FilterDataProvider.hpp"
#include "network-extension/Extension/tests/ExtensionTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/syscall.h>
#include <unistd.h>

namespace tamberlyn::extension {
namespace {

using extensiontest::RecordingConnection;
using namespace platform;

// A provider whose source identifiers and interface addresses come from the test.
class TestProvider : public FilterDataProvider {
public:
    explicit TestProvider(std::shared_ptr<TamberlynNetworkExtension> state) : state_(std::move(state)) {}

    // Empty stands for a program without a signature.
    std::optional<std::string> identifier;
    std::map<std::string, std::string> interfaces; // address text -> interface
    // Counts the calls of state(), so a test can prove that a flow was decided before the state
    // was needed.
    int stateUses = 0;

    // The flow is ignored: whatever identifier was set last applies to the next one handled, so
    // tests set it before each call that depends on it.
    std::optional<std::string> signingIdentifier(const NEFilterSocketFlow&) override { return identifier; }

protected:
    std::shared_ptr<TamberlynNetworkExtension> state() override
    {
        ++stateUses;
        return state_;
    }
    std::optional<std::string> interfaceName(const corvantis::IPAddress& address) override
    {
        // The keys must be spelled as description() writes an address, for example "2001:db8::5".
        // An address that is not in the map counts as held by no interface.
        auto it = interfaces.find(address.description());
        if (it == interfaces.end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<TamberlynNetworkExtension> state_;
};

class FlowFilter : public extensiontest::TemporaryRoots {
protected:
    void SetUp() override
    {
        TemporaryRoots::SetUp();
        state = TamberlynNetworkExtension::create();
        client = std::make_shared<RecordingConnection>();
        // Log lines go to the connected client, so it has to be there before a flow is handled.
        state->clientConnected(client);
        provider = std::make_unique<TestProvider>(state);
        // One address of each kind the tests need: IPv4 and IPv6 on en0, which no test makes a VPN
        // interface, and one on utun4, which a VPN rule names later.
        provider->interfaces = {{"192.0.2.10", "en0"}, {"10.8.0.2", "utun4"}, {"2001:db8::5", "en0"}};
    }
    void TearDown() override
    {
        // The server was started in SetUp, after the base class had prepared its roots, so it goes
        // first here.
        state->ipcServer()->stop();
        TemporaryRoots::TearDown();
    }

    static std::shared_ptr<NEFilterSocketFlow> flow(std::optional<std::pair<std::string, std::string>> local,
                                                    NETrafficDirection direction = NETrafficDirection::outbound)
    {
        auto result = std::make_shared<NEFilterSocketFlow>();
        result->direction = direction;
        if (local) result->localEndpoint = NWHostEndpoint::endpointWithHostname(local->first, local->second);
        result->remoteEndpoint = NWHostEndpoint::endpointWithHostname("203.0.113.1", "443");
        return result;
    }

    std::shared_ptr<TamberlynNetworkExtension> state;
    std::shared_ptr<RecordingConnection> client;
    std::unique_ptr<TestProvider> provider;
};

using Kind = NEFilterNewFlowVerdict::Kind;

TEST_F(FlowFilter, NewFlowVerdictsAndTheirLines)
{
    // The lines are the whole expected output in order. They are compared for equality, so an
    // extra line fails a case just as a missing one does.
    struct Case {
        const char* name;
        std::optional<std::string> identifier;
        std::optional<std::pair<std::string, std::string>> local;
        Kind expected;
        std::vector<std::string> lines;
    };
    const std::string blocked = FilterDataProvider::blockedLine;
    const std::vector<Case> cases = {
        {"the OpenVPN program", "tamberlyn_openvpn", std::pair{"192.0.2.10", "5000"}, Kind::allow,
         {"New flow with bundle id tamberlyn_openvpn", "ALLOW: Bundle id tamberlyn_openvpn"}},
        {"the application", "com.tamberlynvpn.Tamberlyn", std::pair{"192.0.2.10", "5000"}, Kind::allow,
         {"New flow with bundle id com.tamberlynvpn.Tamberlyn", "ALLOW: Bundle id com.tamberlynvpn.Tamberlyn"}},
        {"the helper", "com.corvantis.TamberlynHelper", std::nullopt, Kind::allow,
         {"New flow with bundle id com.corvantis.TamberlynHelper", "ALLOW: Bundle id com.corvantis.TamberlynHelper"}},
        {"another signed application", "com.example.browser", std::pair{"192.0.2.10", "5000"}, Kind::drop,
         {"New flow with bundle id com.example.browser", "Flow with network interface: en0", blocked}},
        {"an identifier that differs in case", "Tamberlyn_OpenVPN", std::pair{"2001:db8::5", "5000"}, Kind::drop,
         {"New flow with bundle id Tamberlyn_OpenVPN", "Flow with network interface: en0", blocked}},
        {"no signature", std::nullopt, std::pair{"192.0.2.10", "5000"}, Kind::drop,
         {"Flow with network interface: en0", blocked}},
        {"an address no interface holds", std::nullopt, std::pair{"198.51.100.7", "5000"}, Kind::drop, {blocked}},
        {"a host name, not an address", std::nullopt, std::pair{"example.org", "5000"}, Kind::drop, {blocked}},
        {"the unspecified IPv4 endpoint", std::nullopt, std::pair{"0.0.0.0", "0"}, Kind::filterData, {}},
        {"the unspecified IPv6 endpoint", "com.example.browser", std::pair{"::", "0"}, Kind::filterData,
         {"New flow with bundle id com.example.browser"}},
        {"no local endpoint", std::nullopt, std::nullopt, Kind::filterData, {}},
        // Only the pair 0.0.0.0 port 0 is the default endpoint.
        {"an unspecified address with a port", std::nullopt, std::pair{"0.0.0.0", "80"}, Kind::drop, {blocked}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The newest client takes over the log, so a fresh recorder holds the lines of this case
        // alone.
        auto recorder = std::make_shared<RecordingConnection>();
        state->clientConnected(recorder);
        provider->identifier = c.identifier;
        const auto verdict = provider->handleNewFlow(flow(c.local));
        EXPECT_EQ(verdict.kind, c.expected);
        EXPECT_EQ(recorder->lines(), c.lines);
        // A deferred flow asks for no inbound data and for a single outbound byte, so the provider
        // is called again as soon as the program sends anything.
        if (c.expected == Kind::filterData) {
            EXPECT_FALSE(verdict.filterInbound);
            EXPECT_EQ(verdict.peekInboundBytes, 0u);
            EXPECT_TRUE(verdict.filterOutbound);
            EXPECT_EQ(verdict.peekOutboundBytes, 1u);
        }
    }
}

TEST_F(FlowFilter, InboundAndNonSocketFlowsPassWithoutTouchingTheState)
{
    provider->identifier = "com.example.browser";
    // The same program and address would be dropped if the flow went out, as the browser case of
    // the table shows. Here the direction alone lets it pass.
    EXPECT_EQ(provider->handleNewFlow(flow(std::pair{"192.0.2.10", "22"}, NETrafficDirection::inbound)).kind, Kind::allow);
    // A plain NEFilterFlow has no endpoints to judge by, so both entry points let it through.
    EXPECT_EQ(provider->handleNewFlow(std::make_shared<NEFilterFlow>()).kind, Kind::allow);
    EXPECT_EQ(provider->handleOutboundDataFromFlow(std::make_shared<NEFilterFlow>(), 0, {1}).kind,
              NEFilterDataVerdict::Kind::allow);
    // The verdicts alone would not show this: the provider must return before it asks for the
    // state, so such flows cannot bring the state into being.
    EXPECT_EQ(provider->stateUses, 0);
    EXPECT_TRUE(client->lines().empty());
}

TEST_F(FlowFilter, AFlowOnAVPNInterfacePasses)
{
    // Setting the rules does not refresh the interface list derived from them. The rule has no
    // owning connection, so the disconnection below does not remove it.
    state->setVpnRules({{"vpn", {"vpn", "utun4", {}, {}, nullptr}}});
    state->clientDisconnected(std::make_shared<RecordingConnection>()); // rebuilds the lists
    // The disconnection also cleared the log client, so the fixture's client has to connect again
    // to see the lines.
    state->clientConnected(client);
    provider->identifier = "com.example.browser";
    EXPECT_EQ(provider->handleNewFlow(flow(std::pair{"10.8.0.2", "5000"})).kind, Kind::allow);
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"New flow with bundle id com.example.browser",
                                                         "Flow with network interface: utun4",
                                                         "ALLOW: Flow with VPN network interface"}));
}

TEST_F(FlowFilter, DeferredFlowsAreDecidedAtTheirFirstOutboundData)
{
    auto deferred = flow(std::pair{"0.0.0.0", "0"});
    ASSERT_EQ(provider->handleNewFlow(deferred).kind, Kind::filterData);
    // The local endpoint is still unspecified when data arrives. There is no second deferral, so
    // the flow is dropped.
    EXPECT_EQ(provider->handleOutboundDataFromFlow(deferred, 0, {0x16}).kind, NEFilterDataVerdict::Kind::drop);
    EXPECT_EQ(client->lines(), std::vector<std::string>{"BLOCK: Flow with no local endpoint"});

    // Bound by now: decided by its interface, without the identifier being asked again.
    auto bound = flow(std::nullopt);
    ASSERT_EQ(provider->handleNewFlow(bound).kind, Kind::filterData);
    bound->localEndpoint = NWHostEndpoint::endpointWithHostname("192.0.2.10", "41000");
    // An identifier that would pass a new flow is set between the two calls. Were it looked up
    // again, the verdict below would be allow and not drop.
    provider->identifier = "tamberlyn_openvpn";
    // A new recorder keeps the line of the first flow out of the comparison.
    auto recorder = std::make_shared<RecordingConnection>();
    state->clientConnected(recorder);
    EXPECT_EQ(provider->handleOutboundDataFromFlow(bound, 0, {0x16}).kind, NEFilterDataVerdict::Kind::drop);
    EXPECT_EQ(recorder->lines(),
              (std::vector<std::string>{"Flow with network interface: en0", FilterDataProvider::blockedLine}));
}

TEST_F(FlowFilter, WithoutAClientTheVerdictsStayTheSame)
{
    // From here on no client receives log lines. The verdicts must depend on the flow alone, one
    // allowed by identifier and one dropped by interface.
    state->clientDisconnected(client);
    provider->identifier = "tamberlyn_openvpn";
    EXPECT_EQ(provider->handleNewFlow(flow(std::pair{"192.0.2.10", "1"})).kind, Kind::allow);
    provider->identifier.reset();
    EXPECT_EQ(provider->handleNewFlow(flow(std::pair{"192.0.2.10", "1"})).kind, Kind::drop);
    EXPECT_TRUE(client->lines().empty());
}

// Stands in for the system side of the filter settings: it keeps what it is given and answers with
// a result the test chooses. An empty result means success.
class RecordingSink : public NEFilterSettingsSink {
public:
    std::optional<NEFilterError> result;
    std::vector<NEFilterSettings> applied;
    std::optional<NEFilterError> apply(const NEFilterSettings& settings) override
    {
        applied.push_back(settings);
        return result;
    }
};

TEST_F(FlowFilter, StartAppliesTheOneOutboundRuleAndHandsBackTheApplyError)
{
    auto sink = std::make_shared<RecordingSink>();
    provider->setSettingsSink(sink);
    // Starts with an error in place, so an empty value afterwards proves that the callback ran and
    // reported success.
    std::optional<NEFilterError> reported{NEFilterError{99, "unset"}};
    provider->startFilter([&](std::optional<NEFilterError> error) { reported = error; });
    EXPECT_FALSE(reported);
    ASSERT_EQ(sink->applied.size(), 1u);
    const auto& settings = sink->applied.front();
    // Traffic that the one rule does not match falls to this default and passes. The rule covers
    // outbound flows of any protocol and, having no networks, any address.
    EXPECT_EQ(settings.defaultAction, NEFilterAction::allow);
    ASSERT_EQ(settings.rules.size(), 1u);
    EXPECT_EQ(settings.rules[0].action, NEFilterAction::filterData);
    EXPECT_EQ(settings.rules[0].networkRule.direction, NETrafficDirection::outbound);
    EXPECT_EQ(settings.rules[0].networkRule.protocol, NENetworkRuleProtocol::any);
    EXPECT_FALSE(settings.rules[0].networkRule.remoteNetwork);
    EXPECT_FALSE(settings.rules[0].networkRule.localNetwork);

    // The same provider is started a second time. The sink's error must come back with its code
    // and text unchanged.
    sink->result = NEFilterError{4, "The filter rules cannot be installed: Operation not permitted"};
    provider->startFilter([&](std::optional<NEFilterError> error) { reported = error; });
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->code, 4);
    EXPECT_EQ(reported->localizedDescription, sink->result->localizedDescription);

    bool stopped = false;
    // The flag is read right after the call, so the completion has to run before stopFilter
    // returns.
    provider->stopFilter(NEProviderStopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
}

TEST_F(FlowFilter, AProcessWithoutASignatureHasNoIdentifier)
{
    // The plain provider is used here because TestProvider replaces the very lookup under test. A
    // flow without an audit token already has no identifier.
    FilterDataProvider real;
    NEFilterSocketFlow own;
    EXPECT_EQ(real.signingIdentifier(own), std::nullopt);

    // This test program is not signed.
    AuditToken token;
    token.pid = ::getpid();
    token.euid = ::geteuid();
    token.egid = ::getegid();
    // A pidfd stays tied to one process even if its number is used again. It is opened by raw
    // system call, and without it the check below would prove nothing, hence the assertion.
    token.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(token.pidfd, 0);
    own.sourceAppAuditToken = token.data();
    own.ownerPidfd = token.pidfd;
    EXPECT_EQ(real.signingIdentifier(own), std::nullopt);

    NEFilterSocketFlow garbage;
    // Three bytes cannot hold the fields filled in above. Such a token gives no identifier, just
    // like a missing one.
    garbage.sourceAppAuditToken = Data{1, 2, 3};
    EXPECT_EQ(real.signingIdentifier(garbage), std::nullopt);
}

} // namespace
} // namespace tamberlyn::extension
