// Reachability of the server, name resolution with a time limit, the choice of the next
// endpoint and the split of the pushed DNS servers.
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "CorvantisCore/Core/SecureRandom.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/IP/IPRoutingTable.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/UserDefaults.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamberlyn {

namespace {

constexpr std::int64_t defaultReachabilityCheckTimeout = 10;
// Seconds; resolveHost() turns them into 300 polls of 100 ms.
constexpr std::int64_t endpointResolutionTimeout = 30;

// The "ReachabilityCheckTimeout" user setting in seconds.
std::int64_t reachabilityCheckTimeout()
{
    auto value = platform::UserDefaults::standard().object("ReachabilityCheckTimeout");
    const auto seconds = value ? value->integerValue() : std::nullopt;
    // A missing, non-integer or negative setting falls back to the default. 0 is accepted and
    // makes the time-out fire without delay.
    return seconds && *seconds >= 0 ? *seconds : defaultReachabilityCheckTimeout;
}

// Where a reachability test and its time-out meet. The waiting caller may be gone when the
// test ends, so the box lives as long as whoever still holds it.
struct ReachabilityBox {
    std::mutex mutex;
    std::condition_variable condition;
    // Outranks result: once set, the waiting caller reports "not reachable" whatever the test
    // found.
    bool timedOut = false;
    bool result = false;
    // Set by whichever side ends first; the waiter checks it so that a spurious wake-up does not
    // end the wait.
    bool done = false;
};

// Needs no time-out flag, because resolveHost() counts the time itself. An answer that comes too
// late lands in a box nobody reads any more.
struct ResolutionBox {
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<corvantis::IPAddress> addresses;
    bool done = false;
};

bool isDisconnecting(VPNGUIConnection::State state)
{
    // The finished state counts too: a poll that comes late may no longer find the state
    // disconnecting.
    return state == VPNGUIConnection::State::disconnected || state == VPNGUIConnection::State::disconnecting;
}

std::string randomHostLabel()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string label;
    for (int i = 0; i < 12; ++i) {
        auto draw = corvantis::secureRandom(corvantis::ClosedRange<std::int64_t>{0, 15});
        // Without a secure draw there is no label worth sending.
        if (!draw) return {};
        label.push_back(digits[*draw]);
    }
    return label;
}

const char* text(bool value) { return value ? "true" : "false"; }

} // namespace

// --- reachability ----------------------------------------------------------------------------

bool VPNGUIConnection::checkReachability(const std::string& host, int family, bool allowVPNRoute)
{
    // Blocks the caller until the test or the timer sets done, so it must not run on a thread that
    // has to stay responsive.
    auto box = std::make_shared<ReachabilityBox>();
    auto queue = platform::DispatchQueue::global(platform::QoS::defaultQoS);
    // The timer is not cancelled when the test ends first. It holds only the box, so it does not
    // prolong the connection's life.
    queue->asyncAfter(std::chrono::seconds(reachabilityCheckTimeout()), [box] {
        std::lock_guard lock(box->mutex);
        box->timedOut = true;
        box->done = true;
        box->condition.notify_all();
    });

    // The worker may outlast the wait after a time-out, so it keeps the connection alive. This
    // requires that a shared_ptr already owns the connection.
    auto self = shared_from_this();
    queue->async([self, box, host, family, allowVPNRoute] {
        std::vector<corvantis::IPAddress> addresses;
        if (auto ipHost = corvantis::IPHost::make(host)) {
            // Here 4 and 6 name the address family and any other value asks for a general
            // resolution. lookUpHost() uses different codes, 0 and 1, so the two must not be
            // mixed.
            if (family == 4) {
                addresses = ipHost->ipv4Addresses().value_or(std::vector<corvantis::IPAddress>{});
            } else if (family == 6) {
                addresses = ipHost->ipv6Addresses().value_or(std::vector<corvantis::IPAddress>{});
            } else {
                // A failed resolution leaves the addresses empty, which testReachability() logs
                // and answers with false.
                try {
                    addresses = ipHost->resolve(corvantis::IPHost::ResolutionOptions{});
                } catch (const std::exception&) {
                }
            }
        }
        // Runs before the lock is taken; otherwise a slow test would keep the timer from reporting
        // the time-out.
        const bool result = self->testReachability(host, addresses, allowVPNRoute);
        std::lock_guard lock(box->mutex);
        box->result = result;
        box->done = true;
        box->condition.notify_all();
    });

    std::unique_lock lock(box->mutex);
    box->condition.wait(lock, [&] { return box->done; });
    return box->timedOut ? false : box->result;
}

// Goes by the routing table and the state of the interface: the first address with a route through
// an active interface outside the tunnel settles it. If no address passes, the answer is false and
// the log tells why for each one.
bool VPNGUIConnection::testReachability(const std::string& host, const std::vector<corvantis::IPAddress>& addresses,
                                        bool allowVPNRoute)
{
    if (addresses.empty()) {
        addLogEntry(LogLevel::info, "DNS resolution failed for " + host);
        return false;
    }
    std::optional<std::string> vpnInterface;
    if (networkInterface) vpnInterface = networkInterface->bsdAdapter;
    auto configuration = vpnConfiguration();
    const bool debug =
        configuration && configuration->getFirstParameterOfMetaCommand("debugreachability").value_or("") == "true";

    for (const auto& address : addresses) {
        const auto bound = locallyBoundIPAddress;
        // With a locally bound address the lookup is made for that source.
        const auto route = bound ? corvantis::IPRoutingTable::route(address, *bound)
                                 : corvantis::IPRoutingTable::route(address, false, true);
        std::vector<corvantis::IPRoute> considered;
        // Collected for the log only; the verdict rests on the single route above.
        if (debug) considered = corvantis::IPRoutingTable::routes(address, false, false);

        const std::string prefix = "Testing address: " + address.description();
        if (!route) {
            addLogEntry(LogLevel::info, prefix + " Not Reachable");
        } else {
            const std::string interface = route->interface().value_or("");
            const std::string routeLine = "Route: " + route->network().shortAddressAndMask() + " " + interface;
            if (corvantis::NetworkInterface::mediaIsActive(interface)) {
                // A route through the connection's own tunnel interface does not count unless the
                // caller allows it, since the server has to be reached from outside the tunnel.
                if (vpnInterface && interface == *vpnInterface && !allowVPNRoute) {
                    addLogEntry(LogLevel::info, prefix + " Route points into VPN network");
                    addLogEntry(LogLevel::info, routeLine);
                } else {
                    // Leaves before the debug block, so the considered routes are logged only for
                    // addresses that did not pass.
                    return true;
                }
            } else {
                addLogEntry(LogLevel::info, prefix + " Route points to inactive interface");
                addLogEntry(LogLevel::info, routeLine);
            }
        }
        if (debug) {
            addLogEntry(LogLevel::info, "Reachability: Locally bound IP address: " +
                                            (bound ? bound->description() : std::string("(null)")));
            addLogEntry(LogLevel::info, "Reachability: Considered routes:");
            for (const auto& each : considered) {
                addLogEntry(LogLevel::info,
                            "Route: " + each.description() + ", Scoped: " + text(each.isInterfaceScoped) +
                                ", Local: " + text(each.linkLocalGateway().has_value()) + ", Interface: " +
                                (each.interfaceAddress ? each.interfaceAddress->addressWithScope()
                                                       : std::string("(null)")));
            }
        }
    }
    return false;
}

// --- name resolution -------------------------------------------------------------------------

std::vector<corvantis::IPAddress> VPNGUIConnection::lookUpHost(const std::string& name, int family) const
{
    auto host = corvantis::IPHost::make(name);
    // A bad name, a lookup without result and a thrown error all come back as an empty list, so
    // nothing is thrown out of the worker block in resolveHost().
    if (!host) return {};
    // 1 asks for IPv6, 0 for IPv4 and anything else for a general resolution, matching the codes
    // selectEndpoint() derives from the transport.
    if (family == 1) return host->ipv6Addresses().value_or(std::vector<corvantis::IPAddress>{});
    if (family == 0) return host->ipv4Addresses().value_or(std::vector<corvantis::IPAddress>{});
    try {
        return host->resolve(corvantis::IPHost::ResolutionOptions{});
    } catch (const std::exception&) {
        return {};
    }
}

// No value means the wait was given up, through time-out or disconnect; an empty list means the
// lookup ended without an address. The lookup itself is not cancelled and may finish later.
std::optional<std::vector<corvantis::IPAddress>> VPNGUIConnection::resolveHost(const std::string& name, int family,
                                                                               std::int64_t timeout)
{
    auto box = std::make_shared<ResolutionBox>();
    auto self = shared_from_this();
    platform::DispatchQueue::global(platform::QoS::defaultQoS)->async([self, box, name, family] {
        // The lookup runs without the lock, so the waiter can wake every 100 ms to look at the
        // state.
        auto addresses = self->lookUpHost(name, family);
        std::lock_guard lock(box->mutex);
        box->addresses = std::move(addresses);
        box->done = true;
        box->condition.notify_all();
    });

    // The answer ends the wait at once; a disconnect is looked for every 100 ms.
    for (std::int64_t poll = 0; poll < timeout * 10; ++poll) {
        {
            // The inner scope releases the lock before the state check and the logging, leaving
            // the worker free to store its answer.
            std::unique_lock lock(box->mutex);
            if (box->condition.wait_for(lock, std::chrono::milliseconds(100), [&] { return box->done; }))
                return box->addresses;
        }
        if (isDisconnecting(stateWithReason().state)) {
            addLogEntry(LogLevel::info, "DNS resolution interrupted");
            return std::nullopt;
        }
    }
    addLogEntry(LogLevel::info, "DNS resolution timeout");
    return std::nullopt;
}

// --- endpoints -------------------------------------------------------------------------------

std::vector<std::shared_ptr<VPNGUIConnection::Endpoint>>
VPNGUIConnection::uniqueEndpoints(const std::vector<std::shared_ptr<Endpoint>>& endpoints)
{
    // Compares by value, keeps the first of equal endpoints and preserves their order. The kept
    // pointers are the original objects, so a tryCount raised on them stays with the cached
    // endpoints.
    std::vector<std::shared_ptr<Endpoint>> kept;
    for (const auto& each : endpoints) {
        bool seen = false;
        for (const auto& other : kept) seen = seen || *other == *each;
        if (!seen) kept.push_back(each);
    }
    return kept;
}

// Makes one pass over the candidates. An endpoint means success; without one, the flag tells
// nextEndpoint() whether another pass makes sense.
std::pair<std::shared_ptr<VPNGUIConnection::Endpoint>, bool> VPNGUIConnection::selectEndpoint()
{
    auto hasFailed = [this](const Endpoint& candidate) {
        for (const auto& failed : failedEndpoints)
            if (*failed == candidate) return true;
        return false;
    };

    // An endpoint that has not failed is reused without resolving it again and without counting a
    // try.
    if (endpoint && !hasFailed(*endpoint)) {
        addLogEntry(LogLevel::info, "Valid existing endpoint found... " + endpoint->description());
        return {endpoint, false};
    }
    // The configured endpoints are read once and kept, so their try counts carry over from pass to
    // pass.
    if (!cachedEndpoints) cachedEndpoints = configuredEndpoints();
    auto candidates = uniqueEndpoints(*cachedEndpoints);

    // The endpoint can only have failed to get here. With a persisting remote it becomes the sole
    // candidate, and the failures are forgotten so that it is not rejected again.
    if (endpoint && persistRemoteIP()) {
        addLogEntry(LogLevel::info, "Existing endpoint set to persist... " + endpoint->description());
        candidates = {endpoint};
        failedEndpoints.clear();
    }
    if (endpoint && candidates.size() >= 2) {
        // The endpoint in use holds a resolved address. Its original name is put back so that it
        // can match the configured entry it came from.
        if (endpoint->cachedDomain) endpoint->server = *endpoint->cachedDomain;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (*candidates[i] == *endpoint) {
                // Starts behind the endpoint just used and puts that one last: with A, B, C and B
                // in use, the order becomes C, A, B.
                std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i + 1),
                            candidates.end());
                break;
            }
        }
    }

    const std::int64_t retryMax = connectRetryMax();
    const auto proxy = configuredProxy();
    std::size_t exhausted = 0;
    for (const auto& candidate : candidates) {
        candidate->tryCount += 1;
        // 0 means no limit. With a maximum of 3 the first three tries pass and the fourth counts
        // as exhausted.
        if (retryMax != 0 && static_cast<std::uint64_t>(retryMax) < candidate->tryCount) {
            ++exhausted;
            continue;
        }
        // Behind a proxy the server name is not resolved here; the configured candidate is
        // returned as it stands.
        if (proxy) {
            if (hasFailed(*candidate)) continue;
            addLogEntry(LogLevel::info, "Valid endpoint with proxy found: " + candidate->description());
            return {candidate, false};
        }

        const auto literal = corvantis::IPAddress::fromString(candidate->server);
        std::optional<std::vector<corvantis::IPAddress>> addresses;
        if (literal) {
            addresses = std::vector<corvantis::IPAddress>{*literal};
        } else {
            std::string host = candidate->server;
            if (remoteRandomHostname()) host = randomHostLabel() + "." + host;
            addLogEntry(LogLevel::info, "Resolving address: " + host);
            const std::string& transport = candidate->transport;
            // The transport's suffix fixes the family: "udp6" gives 1, "tcp4" gives 0, and a plain
            // "udp" gives 2, which leaves the family open.
            const int family = (transport == "udp6" || transport == "tcp6")   ? 1
                               : (transport == "udp4" || transport == "tcp4") ? 0
                                                                              : 2;
            addresses = resolveHost(host, family, endpointResolutionTimeout);
        }
        // Must come before the check for missing addresses: an interrupted lookup has none either,
        // and would otherwise pass for a name that failed to resolve. The false flag keeps
        // nextEndpoint() from starting another pass.
        if (isDisconnecting(stateWithReason().state)) return {nullptr, false};
        // Nothing found is as much a failure to resolve as no answer in time.
        if (!addresses || addresses->empty()) {
            addLogEntry(LogLevel::info, "Address could not be resolved: " + candidate->server);
            continue;
        }
        for (const auto& address : *addresses) {
            auto found = std::make_shared<Endpoint>(address.description(), candidate->transport, candidate->port);
            // Remembers the configured name without the random label, so that a later pass can
            // restore it.
            if (!literal) found->cachedDomain = candidate->server;
            // Addresses that failed before are skipped, so a name with several addresses is worked
            // through one address per call.
            if (hasFailed(*found)) continue;
            addLogEntry(LogLevel::info, "Valid endpoint found: " + found->description());
            return {found, false};
        }
    }

    // Ends the search for good when there is nothing to try or every candidate has used up its
    // tries.
    if (candidates.empty() || exhausted == candidates.size()) return {nullptr, false};
    // At least one candidate still has tries left, so the failures are forgotten and the next pass
    // starts afresh in the configured order.
    failedEndpoints.clear();
    endpoint.reset();
    return {nullptr, true};
}

// Returns false as soon as a disconnect shows, which is noticed within about one slice rather than
// after the whole pause.
bool VPNGUIConnection::waitBeforeNextPass(std::chrono::milliseconds pause)
{
    constexpr auto slice = std::chrono::milliseconds(100);
    for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += slice) {
        if (isDisconnecting(stateWithReason().state)) return false;
        // The last slice is cut to what remains: a pause of 250 ms sleeps 100, 100 and 50 ms.
        std::this_thread::sleep_for(std::min(slice, pause - waited));
    }
    return !isDisconnecting(stateWithReason().state);
}

std::shared_ptr<VPNGUIConnection::Endpoint> VPNGUIConnection::nextEndpoint()
{
    for (;;) {
        // A pass that had no failed endpoint to forget ends where the next one would: every name
        // went unresolved. Without a pause a lookup that fails at once would spin here.
        const bool sameAgain = failedEndpoints.empty();
        auto [found, tryAgain] = selectEndpoint();
        if (found) return found;
        if (!tryAgain) break;
        // A pass that did forget failures is followed by the next one at once, since those
        // endpoints can now be chosen again.
        if (sameAgain && !waitBeforeNextPass(endpointPassPause)) break;
    }
    addLogEntry(LogLevel::info, "No valid endpoints available.");
    return nullptr;
}

// --- DNS servers -----------------------------------------------------------------------------

std::pair<std::vector<corvantis::IPAddress>, std::vector<corvantis::IPAddress>>
VPNGUIConnection::partitionDNSServers(bool all) const
{
    // A link-local address counts as none: the tunnel then has no usable address of that family.
    const bool ipv4Lacking = !ipv4Address || ipv4Address->isLinkLocal();
    const bool ipv6Lacking = !ipv6Address || ipv6Address->isLinkLocal();
    std::vector<corvantis::IPAddress> usable, ignored;
    if (!dnsServers) return {usable, ignored};
    for (const auto& server : *dnsServers) {
        bool use = corvantis::reachableStatus(server, std::nullopt, false).isReachable;
        // With `all` set, reachability alone decides. Otherwise a server also needs a tunnel
        // address of its own family, so an IPv6 server is ignored when the tunnel has only IPv4.
        if (use && !all)
            use = server.family() == corvantis::IPAddress::Family::IPv4 ? !ipv4Lacking : !ipv6Lacking;
        (use ? usable : ignored).push_back(server);
    }
    return {usable, ignored};
}

} // namespace tamberlyn
