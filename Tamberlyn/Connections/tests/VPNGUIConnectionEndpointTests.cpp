// Reachability of a host over a routing table the test chooses, name resolution with its time
// limit and interruption, endpoint selection over a series of failed attempts, and the split of
// the pushed DNS servers.
#include "tests/support/app/connections/ConnectionTestFixture.hpp"

#include "CorvantisCore/IP/IPRoutingTable.hpp"

#include <future>
#include <map>
#include <regex>
#include <set>

namespace connectiontest {
namespace {

using corvantis::IPAddress;
using corvantis::IPRoute;
using Endpoint = VPNGUIConnection::Endpoint;

// The parse result is dereferenced without a check, so the text must be a valid address literal.
IPAddress address(const std::string& text) { return *IPAddress::fromString(text); }

// The configuration queries of a connection and the answers of its name lookups.
class EndpointConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;

    std::vector<std::shared_ptr<Endpoint>> configured;
    std::optional<std::string> proxy;
    // Zero sets no limit: with it the rotation case below goes round the remotes again, and
    // unresolvable names are tried until the connection is told to disconnect.
    std::int64_t retryMax = 0;
    bool persist = false;
    bool randomHost = false;
    // Names and their addresses; a name of the form "*.<suffix>" answers every label before it.
    std::map<std::string, std::vector<IPAddress>> names;
    // Runs inside each lookup, on the lookup's thread.
    std::function<void()> duringLookup;

    std::vector<std::shared_ptr<Endpoint>> configuredEndpoints() const override { return configured; }
    std::optional<std::string> configuredProxy() const override { return proxy; }
    std::int64_t connectRetryMax() const override { return retryMax; }
    bool persistRemoteIP() const override { return persist; }
    bool remoteRandomHostname() const override { return randomHost; }

    // Pauses between passes; `onPause` may end the wait early by returning false.
    int pauses = 0;
    // When empty, every pause lets the selection go on.
    std::function<bool()> onPause;
    // Returns at once instead of sleeping, so the passes cost no real time. The count is raised
    // before `onPause` runs, so the callback sees the number of the pause it is in, starting at 1.
    bool waitBeforeNextPass(std::chrono::milliseconds) override
    {
        ++pauses;
        return onPause ? onPause() : true;
    }

    // Gives a copy taken under the lock, because a lookup on its own thread may be adding a name
    // at the same moment.
    std::vector<std::string> lookedUp() const
    {
        std::lock_guard lock(lookupMutex_);
        return lookedUp_;
    }

protected:
    // Records the name, then runs `duringLookup`, then answers: an exact name goes before a
    // pattern, and an unknown name gives an empty list. `names` is read without the lock, so a
    // test must fill it before a lookup starts.
    std::vector<IPAddress> lookUpHost(const std::string& name, int) const override
    {
        {
            // The lock is held only for this entry. If it were kept while `duringLookup` blocks,
            // `lookedUp()` would block with it.
            std::lock_guard lock(lookupMutex_);
            lookedUp_.push_back(name);
        }
        if (duringLookup) duringLookup();
        if (auto found = names.find(name); found != names.end()) return found->second;
        for (const auto& [pattern, addresses] : names) {
            if (pattern.rfind("*.", 0) != 0) continue;
            // Only the star is cut off, the dot stays: "*.vpn.test" gives ".vpn.test". So
            // "ab.vpn.test" matches, while "vpn.test" is too short and "myvpn.test" lacks the dot.
            const std::string suffix = pattern.substr(1);
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return addresses;
        }
        return {};
    }

private:
    // Both are mutable because the lookup and its reader are const methods that must lock, and the
    // lookup also records.
    mutable std::mutex lookupMutex_;
    mutable std::vector<std::string> lookedUp_;
};

std::shared_ptr<Endpoint> endpointOf(const std::string& server, std::uint64_t port = 1194,
                                     const std::string& transport = "udp")
{
    return std::make_shared<Endpoint>(server, transport, port);
}

class EndpointTest : public ConnectionTest {
protected:
    std::shared_ptr<EndpointConnection> connecting()
    {
        auto connection = makeConnection<EndpointConnection>();
        connection->setStateWithReason({State::connecting, std::nullopt});
        return connection;
    }
    // Compares whole message texts, without their timestamp. A line that merely contains the text
    // does not count.
    static bool logged(const VPNGUIConnection& connection, const std::string& line)
    {
        auto lines = messages(connection);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// --- endpoint selection ----------------------------------------------------------------------

struct SelectionCase {
    std::string name;
    std::vector<std::string> configured; // "server" or "server:port:transport"
    std::map<std::string, std::vector<std::string>> names;
    std::optional<std::string> proxy;
    std::int64_t retryMax = 0;
    bool persist = false;
    std::optional<std::string> current; // the endpoint of the attempt before, as description
    // When false, `current` is kept out of the failed endpoints and the case ends after one
    // selection, so `expected` then holds a single entry.
    bool currentFailed = true;
    // What each nextEndpoint() gives ("none" for nothing); every endpoint given then fails.
    std::vector<std::string> expected;
    // Each line only has to be present; order, repeats and further lines are not checked.
    std::vector<std::string> expectedLines;
    // Compared as a whole and in order, so leaving it empty demands that nothing was looked up.
    std::vector<std::string> expectedLookups;
    // Only between passes over names that all went unresolved.
    int expectedPauses = 0;
};

// Takes a bare server or all three parts. For "vpn.test:443:tcp4" the colons are at 8 and 12, so
// the port is the 3 characters from 9 and the transport starts at 13. An IPv6 literal does not
// fit, since its own colons would be taken as separators.
std::shared_ptr<Endpoint> parseEndpoint(const std::string& text)
{
    const auto first = text.find(':');
    if (first == std::string::npos) return endpointOf(text);
    const auto second = text.find(':', first + 1);
    return endpointOf(text.substr(0, first), std::stoull(text.substr(first + 1, second - first - 1)),
                      text.substr(second + 1));
}

TEST_F(EndpointTest, SelectionOverASeriesOfFailedAttempts)
{
    // Fields a case does not name keep the defaults of SelectionCase. In the case of a name with
    // two addresses, three selections cost four lookups, so a single selection may resolve the
    // same name more than once.
    const std::vector<SelectionCase> cases = {
        {.name = "an endpoint that did not fail is reused",
         .configured = {"192.0.2.1", "192.0.2.2"},
         .current = "192.0.2.2:1194:udp",
         .currentFailed = false,
         .expected = {"192.0.2.2:1194:udp"},
         .expectedLines = {"Valid existing endpoint found... 192.0.2.2:1194:udp"}},
        {.name = "two remotes rotate, the failed one last; repeats count once",
         .configured = {"192.0.2.1", "192.0.2.2", "192.0.2.1"},
         .expected = {"192.0.2.1:1194:udp", "192.0.2.2:1194:udp", "192.0.2.1:1194:udp", "192.0.2.2:1194:udp"},
         .expectedLines = {"Valid endpoint found: 192.0.2.1:1194:udp", "Valid endpoint found: 192.0.2.2:1194:udp"}},
        {.name = "a name's addresses are taken in turn",
         .configured = {"vpn.test:443:tcp4"},
         .names = {{"vpn.test", {"192.0.2.10", "192.0.2.11"}}},
         .expected = {"192.0.2.10:443:tcp4", "192.0.2.11:443:tcp4", "192.0.2.10:443:tcp4"},
         .expectedLines = {"Resolving address: vpn.test"},
         .expectedLookups = {"vpn.test", "vpn.test", "vpn.test", "vpn.test"}},
        {.name = "connect-retry-max 2 takes each remote at most twice",
         .configured = {"192.0.2.1", "192.0.2.2"},
         .retryMax = 2,
         .expected = {"192.0.2.1:1194:udp", "192.0.2.2:1194:udp", "none"},
         .expectedLines = {"No valid endpoints available."}},
        {.name = "persist-remote-ip keeps the failed endpoint",
         .configured = {"192.0.2.1", "192.0.2.2"},
         .persist = true,
         .current = "192.0.2.1:1194:udp",
         .expected = {"192.0.2.1:1194:udp", "192.0.2.1:1194:udp"},
         .expectedLines = {"Existing endpoint set to persist... 192.0.2.1:1194:udp"}},
        {.name = "with a proxy nothing is resolved",
         .configured = {"vpn.test:443:tcp", "other.test:443:tcp"},
         .proxy = "proxy.test",
         .expected = {"vpn.test:443:tcp", "other.test:443:tcp", "vpn.test:443:tcp"},
         .expectedLines = {"Valid endpoint with proxy found: vpn.test:443:tcp"}},
        {.name = "a name that does not resolve is passed over until the limit",
         .configured = {"nowhere.test"},
         .retryMax = 1,
         .expected = {"none"},
         .expectedLines = {"Resolving address: nowhere.test", "Address could not be resolved: nowhere.test",
                           "No valid endpoints available."},
         .expectedLookups = {"nowhere.test"},
         .expectedPauses = 1},
        {.name = "no configured remote", .expected = {"none"}, .expectedLines = {"No valid endpoints available."}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case keeps log, lookups, pauses and cached remotes from
        // carrying over into the next one.
        auto connection = connecting();
        for (const auto& each : c.configured) connection->configured.push_back(parseEndpoint(each));
        for (const auto& [name, texts] : c.names)
            for (const auto& text : texts) connection->names[name].push_back(address(text));
        connection->proxy = c.proxy;
        connection->retryMax = c.retryMax;
        connection->persist = c.persist;
        if (c.current) {
            connection->endpoint = parseEndpoint(*c.current);
            // The very object that is the current endpoint goes into the list, not an equal copy,
            // as it does after each failed attempt in the loop below.
            if (c.currentFailed) connection->failedEndpoints.push_back(connection->endpoint);
        }

        std::vector<std::string> given;
        // The number of selections follows from `expected`. The loop stops at the first "none", so
        // that can only be the last entry of a case.
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            auto chosen = connection->nextEndpoint();
            given.push_back(chosen ? chosen->description() : "none");
            if (!chosen) break;
            if (c.current && !c.currentFailed) {
                // Shared pointers compare by identity, so an equal but newly made endpoint would
                // not pass.
                EXPECT_EQ(chosen, connection->endpoint) << "reused as it is";
                break;
            }
            // The attempt with it fails.
            connection->endpoint = chosen;
            // Marking the endpoint as failed is what moves the series on; an endpoint that is
            // current but not failed would be given again, as the first case shows.
            connection->failedEndpoints.push_back(chosen);
        }
        EXPECT_EQ(given, c.expected);
        for (const auto& line : c.expectedLines) EXPECT_TRUE(logged(*connection, line)) << line;
        // Because this compares the full list, the proxy case also proves that neither of its two
        // names was looked up.
        EXPECT_EQ(connection->lookedUp(), c.expectedLookups);
        EXPECT_EQ(connection->pauses, c.expectedPauses);
    }
}

TEST_F(EndpointTest, UnresolvableNamesWithoutALimitArePassedOverWithAPauseUntilTheDisconnect)
{
    auto connection = connecting();
    connection->configured = {endpointOf("nowhere.test"), endpointOf("gone.test")};
    // Pauses 1 and 2 return true and allow another pass. Pause 3 disconnects and returns false,
    // which ends a loop that has no limit of its own because `retryMax` stays 0.
    connection->onPause = [&] {
        if (connection->pauses == 3) connection->disconnect(false, "Network Change");
        return connection->pauses < 3;
    };

    EXPECT_FALSE(connection->nextEndpoint());
    EXPECT_EQ(connection->pauses, 3);
    EXPECT_EQ(connection->lookedUp().size(), 6u) << "both names in each of three passes";
    EXPECT_TRUE(logged(*connection, "No valid endpoints available."));
}

TEST_F(EndpointTest, EndpointFromANameRemembersTheNameAndRotatesBackToIt)
{
    auto connection = connecting();
    connection->configured = {endpointOf("vpn.test"), endpointOf("192.0.2.2")};
    connection->names["vpn.test"] = {address("192.0.2.10")};

    auto first = connection->nextEndpoint();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->server, "192.0.2.10");
    // The address replaces the name in `server`, so the name has to be kept here for the endpoint
    // to be recognised later as coming from that remote.
    EXPECT_EQ(first->cachedDomain, "vpn.test");
    EXPECT_EQ(first->tryCount, 0u);

    connection->endpoint = first;
    // The next selection has to see this endpoint as failed, or it would reuse it and never reach
    // the second remote.
    connection->failedEndpoints.push_back(first);
    auto second = connection->nextEndpoint();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->description(), "192.0.2.2:1194:udp");
    // The second remote was configured as an address, so there is no name to remember.
    EXPECT_FALSE(second->cachedDomain);
    // The failed endpoint went back to its name, so the rotation found it among the remotes.
    EXPECT_EQ(first->server, "vpn.test");
    // Try counts live on the cached remotes and span the series.
    EXPECT_EQ((*connection->cachedEndpoints)[0]->tryCount, 1u);
    // One selection from each of two remotes leaves both counts at 1, so the checks hold whichever
    // of them the rotation has put first.
    EXPECT_EQ((*connection->cachedEndpoints)[1]->tryCount, 1u);
}

TEST_F(EndpointTest, RandomHostnamePutsTwelveHexCharactersBeforeTheName)
{
    auto connection = connecting();
    connection->randomHost = true;
    connection->configured = {endpointOf("vpn.test")};
    // The label is made up during the selection and cannot be known here, so a pattern answers for
    // it.
    connection->names["*.vpn.test"] = {address("192.0.2.20")};

    std::set<std::string> labels;
    for (int i = 0; i < 3; ++i) {
        // With neither a current nor a failed endpoint, each round selects as if it were the
        // first, which forces a new resolution instead of a reuse.
        connection->endpoint.reset();
        connection->failedEndpoints.clear();
        auto chosen = connection->nextEndpoint();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->server, "192.0.2.20");
        // The remembered name is the configured one without the label, so the next resolution can
        // put a different label before it.
        EXPECT_EQ(chosen->cachedDomain, "vpn.test");
    }
    const std::regex form("[0-9a-f]{12}\\.vpn\\.test");
    // regex_match must cover the whole name, so a longer label or a second one before the name
    // fails too.
    for (const auto& name : connection->lookedUp()) {
        EXPECT_TRUE(std::regex_match(name, form)) << name;
        labels.insert(name);
        EXPECT_TRUE(logged(*connection, "Resolving address: " + name));
    }
    // The set folds equal names together, so a label reused in a later round would bring the size
    // below 3.
    EXPECT_EQ(labels.size(), 3u) << "a fresh label for every resolution";
}

TEST_F(EndpointTest, DisconnectDuringResolutionEndsTheSelectionWithoutRetry)
{
    auto connection = connecting();
    connection->configured = {endpointOf("vpn.test"), endpointOf("192.0.2.2")};
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied into the callback, which std::function requires; a plain
    // future cannot.
    auto released = release.get_future().share();
    connection->duringLookup = [&entered, released] {
        // A promise can be set only once and throws the second time, so this test allows for a
        // single lookup.
        entered.set_value();
        released.wait();
    };

    // The selection runs on another thread because it blocks in the lookup while this thread
    // disconnects.
    auto selection = std::async(std::launch::async, [&] { return connection->selectEndpoint(); });
    // Without this wait the disconnect could come before the lookup had begun, and the test would
    // not cover an interruption.
    entered.get_future().wait();
    connection->disconnect(false, "Network Change");
    // The lookup is still blocked at this point, so the selection has to end without it. If it
    // waited for the lookup to return, the test would hang here.
    const auto [chosen, tryAgain] = selection.get();
    // Lets the blocked lookup run to its end; this must come after the result has been taken, or
    // the lookup could answer in time.
    release.set_value();

    EXPECT_FALSE(chosen);
    EXPECT_FALSE(tryAgain);
    EXPECT_TRUE(logged(*connection, "DNS resolution interrupted"));
    // An interrupted lookup says nothing about the name, so it must not be logged as one that
    // failed to resolve.
    EXPECT_FALSE(logged(*connection, "Address could not be resolved: vpn.test"));
}

TEST_F(EndpointTest, ResolutionGivesUpAfterItsTimeLimitAndDropsTheLateAnswer)
{
    auto connection = connecting();
    connection->names["slow.test"] = {address("192.0.2.30")};
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The future is captured by value, so a lookup that outlasts this test still holds the state
    // it waits on.
    connection->duringLookup = [released] { released.wait(); };

    const auto start = std::chrono::steady_clock::now();
    // No value means that the time ran out. A lookup that finished without finding anything gives
    // an empty list instead, as the next test shows.
    EXPECT_EQ(connection->resolveHost("slow.test", 2, 1), std::nullopt);
    // The limit is one second; 900 milliseconds leaves some room for clock and timer inaccuracy
    // while still ruling out an early return.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(logged(*connection, "DNS resolution timeout"));
    // The worker still holds what it writes into; answering now must not touch the caller.
    release->set_value();

}

TEST_F(EndpointTest, ResolutionAnswersWhatTheLookupFound)
{
    auto connection = connecting();
    connection->names["quick.test"] = {address("192.0.2.31"), address("2001:db8::31")};
    // Both address families come back, in the order in which the lookup gave them.
    EXPECT_EQ(connection->resolveHost("quick.test", 2, 1),
              (std::vector<IPAddress>{address("192.0.2.31"), address("2001:db8::31")}));
    EXPECT_EQ(connection->resolveHost("unknown.test", 2, 1), std::vector<IPAddress>{}) << "found nothing";
}

TEST_F(EndpointTest, SystemResolutionOfNamesAndInvalidText)
{
    // EndpointConnection is left out on purpose of the test, so its prepared names do not answer.
    auto connection = makeConnection<HookRecordingConnection>();
    connection->setStateWithReason({State::connecting, std::nullopt});
    EXPECT_EQ(connection->resolveHost("localhost", 0, 5), (std::vector<IPAddress>{address("127.0.0.1")}));
    // Text that cannot be a host counts as a lookup that found nothing, not as one that timed out.
    EXPECT_EQ(connection->resolveHost("bad host", 2, 5), std::vector<IPAddress>{});
}

TEST(UniqueEndpoints, KeepsFirstOccurrencesInOrder)
{
    auto a = endpointOf("192.0.2.1");
    auto b = endpointOf("192.0.2.1", 1194, "tcp");
    auto c = endpointOf("192.0.2.1", 443);
    auto aAgain = endpointOf("192.0.2.1");
    // The remembered name differs from that of `a`, but server, port and transport are the same,
    // so it still counts as a repeat.
    aAgain->cachedDomain = "vpn.test";
    const auto kept = VPNGUIConnection::uniqueEndpoints({a, b, aAgain, c, b});
    // The elements compare by identity, so `a` itself has to survive and not `aAgain`. Of the five
    // entries `aAgain` and the second `b` are dropped; `b` and `c` stay because they differ from
    // `a` in transport and port.
    EXPECT_EQ(kept, (std::vector<std::shared_ptr<Endpoint>>{a, b, c}));
}

// --- reachability ----------------------------------------------------------------------------

class ReachabilityTest : public EndpointTest {
protected:
    void SetUp() override
    {
        EndpointTest::SetUp();
        // Every table lookup now answers from `routes`. It counts itself as started, waits while
        // `hold` is set, counts itself as finished and then copies the routes of the wanted
        // family. The function captures the fixture, so it must be removed before the fixture goes
        // away.
        corvantis::IPRoutingTable::setTableSource([this](IPAddress::Family family, bool) {
            std::unique_lock lock(routesMutex);
            ++lookups;
            routesChanged.notify_all();
            // Waiting gives up the mutex, which lets a test read the counts and clear `hold` while
            // the lookup hangs.
            routesChanged.wait(lock, [&] { return !hold; });
            ++finished;
            routesChanged.notify_all();
            std::vector<IPRoute> out;
            for (const auto& route : routes)
                if ((route.network().address().find(':') != std::string::npos) == (family == IPAddress::Family::IPv6))
                    out.push_back(route);
            return out;
        });
    }
    void TearDown() override
    {
        {
            // Frees any lookup still hanging before the source is removed, for instance after a
            // test that stopped at a failed assertion.
            std::lock_guard lock(routesMutex);
            hold = false;
            routesChanged.notify_all();
        }
        corvantis::IPRoutingTable::setTableSource(nullptr);
        EndpointTest::TearDown();
    }

    // Guards the fields below against lookups on other threads. `lookups` counts those that began
    // and `finished` those that got past `hold`, so the two are equal when none is hanging.
    std::mutex routesMutex;
    std::condition_variable routesChanged;
    std::vector<IPRoute> routes;
    bool hold = false;
    int lookups = 0;
    int finished = 0;
};

struct ReachabilityCase {
    std::string name;
    std::vector<IPRoute> routes;
    std::string host;
    // 4 and 6 admit only addresses of that family, 0 admits both.
    int family = 0;
    std::optional<std::string> vpnInterface;
    bool allowVPNRoute = false;
    bool debug = false;
    bool expected = false;
    std::vector<std::string> expectedLines;
};

TEST_F(ReachabilityTest, RoutesDecide)
{
    const IPRoute defaultViaLoopback = *IPRoute::withInterface("0.0.0.0", 0, "lo");
    // No interface of this name is expected on the machine, so its state cannot be read, and the
    // route has to count all the same.
    const IPRoute defaultViaMissing = *IPRoute::withInterface("0.0.0.0", 0, "tbmissing0");
    const IPRoute v6ViaLoopback = *IPRoute::withInterface("::", 0, "lo");
    // The two family cases each have a route that would carry the address, so only the family can
    // make them fail. The two cases with the VPN's interface and no dump differ in `allowVPNRoute`
    // alone, which turns the same route from refused to accepted.
    const std::vector<ReachabilityCase> cases = {
        {.name = "a route through an active interface",
         .routes = {defaultViaLoopback},
         .host = "192.0.2.1",
         .expected = true},
        {.name = "an interface whose state cannot be read counts as active",
         .routes = {defaultViaMissing},
         .host = "192.0.2.1",
         .expected = true},
        {.name = "no route",
         .host = "192.0.2.1",
         .expectedLines = {"Testing address: 192.0.2.1 Not Reachable"}},
        {.name = "a route only into the VPN's interface",
         .routes = {defaultViaLoopback},
         .host = "192.0.2.1",
         .vpnInterface = "lo",
         .expectedLines = {"Testing address: 192.0.2.1 Route points into VPN network", "Route: 0.0.0.0/0 lo"}},
        {.name = "the VPN's route when allowed",
         .routes = {defaultViaLoopback},
         .host = "192.0.2.1",
         .vpnInterface = "lo",
         .allowVPNRoute = true,
         .expected = true},
        {.name = "family 6 takes only IPv6 addresses", .routes = {defaultViaLoopback}, .host = "192.0.2.1", .family = 6,
         .expectedLines = {"DNS resolution failed for 192.0.2.1"}},
        {.name = "family 4 takes only IPv4 addresses", .routes = {v6ViaLoopback}, .host = "2001:db8::1", .family = 4,
         .expectedLines = {"DNS resolution failed for 2001:db8::1"}},
        {.name = "any family", .routes = {v6ViaLoopback}, .host = "2001:db8::1", .family = 0, .expected = true},
        {.name = "a host text that is no host",
         .routes = {defaultViaLoopback},
         .host = "bad host",
         .expectedLines = {"DNS resolution failed for bad host"}},
        {.name = "the route dump",
         .routes = {defaultViaLoopback},
         .host = "192.0.2.1",
         .vpnInterface = "lo",
         .debug = true,
         .expectedLines = {"Reachability: Locally bound IP address: (null)", "Reachability: Considered routes:",
                           "Route: " + defaultViaLoopback.description() +
                               ", Scoped: false, Local: false, Interface: (null)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the check, since the table source reads it during the lookup.
        routes = c.routes;
        auto connection = connecting();
        if (c.debug) connection->vpnConfiguration()->parse("#tamberlyn debugreachability true\n");
        if (c.vpnInterface) {
            // The adapter name is a field of the interface object, so one has to be made first;
            // cases without a VPN interface leave the connection as it is.
            connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
            connection->networkInterface->bsdAdapter = c.vpnInterface;
        }
        EXPECT_EQ(connection->checkReachability(c.host, c.family, c.allowVPNRoute), c.expected);
        for (const auto& line : c.expectedLines) EXPECT_TRUE(logged(*connection, line)) << line;
        if (c.expected) EXPECT_FALSE(logged(*connection, "Reachability: Considered routes:"));
    }
}

TEST_F(ReachabilityTest, AHangingLookupFailsAfterTheTimeout)
{
    routes = {*IPRoute::withInterface("0.0.0.0", 0, "lo")};
    // Set before the check starts, so that its first table lookup is certain to hang.
    hold = true;
    auto connection = connecting();
    auto check = std::async(std::launch::async, [&] { return connection->checkReachability("192.0.2.1", 4, false); });
    {
        std::unique_lock lock(routesMutex);
        // Time may move only once the lookup is under way. The ten seconds here are real time and
        // just keep a broken test from hanging.
        ASSERT_TRUE(routesChanged.wait_for(lock, std::chrono::seconds(10), [&] { return lookups > 0; }));
    }
    // Nine of the ten seconds pass on the dispatch clock. The check then gets 200 real
    // milliseconds in which it must not finish; the next advance completes the limit.
    dispatchClock->advance(std::chrono::seconds(9));
    EXPECT_EQ(check.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "not before 10 seconds";
    dispatchClock->advance(std::chrono::seconds(1));
    ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(check.get());
    // The late result of the test finds the box still there.
    std::unique_lock lock(routesMutex);
    // The wait below gives up the mutex so that the lookup can go on. The lookup keeps the mutex
    // until it has copied the routes, so once the wait succeeds it no longer uses the fixture's
    // fields.
    hold = false;
    routesChanged.notify_all();
    EXPECT_TRUE(routesChanged.wait_for(lock, std::chrono::seconds(10), [&] { return finished == lookups; }));
}

// --- DNS servers -----------------------------------------------------------------------------

TEST_F(ReachabilityTest, DNSServersSplitByRouteAndTunnelFamilies)
{
    // IPv4 has a default route, but IPv6 reaches only 2001:db8::/32. So 2001:db9::53 has no route
    // and is ignored in every case.
    routes = {*IPRoute::withInterface("0.0.0.0", 0, "lo"), *IPRoute::withInterface("2001:db8::", 32, "lo")};
    struct Case {
        std::string name;
        // The tunnel's own addresses with their prefix length; an unset one means that the tunnel
        // lacks that family.
        std::optional<std::string> ipv4, ipv6;
        bool all;
        std::vector<std::string> usable, ignored;
    };
    const std::vector<Case> cases = {
        {"full DNS uses a reachable IPv6 server on an IPv4 tunnel", "10.8.0.2/24", std::nullopt, true,
         {"10.8.0.1", "2001:db8::53"}, {"2001:db9::53"}},
        {"split DNS leaves it out", "10.8.0.2/24", std::nullopt, false, {"10.8.0.1"}, {"2001:db8::53", "2001:db9::53"}},
        {"a link-local address counts as none", "169.254.3.4/16", "2001:db8::2/64", false, {"2001:db8::53"},
         {"10.8.0.1", "2001:db9::53"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = makeConnection<HookRecordingConnection>();
        connection->dnsServers = std::vector<IPAddress>{address("10.8.0.1"), address("2001:db8::53"),
                                                        address("2001:db9::53")};
        if (c.ipv4) connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask(*c.ipv4);
        if (c.ipv6) connection->ipv6Address = corvantis::IPNetwork::fromStringWithMask(*c.ipv6);
        const auto [usable, ignored] = connection->partitionDNSServers(c.all);
        std::vector<std::string> usableTexts, ignoredTexts;
        for (const auto& each : usable) usableTexts.push_back(each.description());
        for (const auto& each : ignored) ignoredTexts.push_back(each.description());
        // Both lists keep the order in which the servers were pushed, so they are compared without
        // sorting.
        EXPECT_EQ(usableTexts, c.usable);
        EXPECT_EQ(ignoredTexts, c.ignored);
    }
}

} // namespace
} // namespace connectiontest
