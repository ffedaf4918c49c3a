// The base class of one VPN connection: identity and configuration, the state with its reason
// and the work that follows every state change, the connection log, addresses, endpoints, DNS
// settings, ciphers, traffic counters, flags, the processing thread and three serial queues.
// The OpenVPN connection derives from it.
//
// Make connections with VPNGUIConnection::make<T>(...): it runs resetConnectionState() once
// the object is complete, so that a subclass's reset runs as well.
//
// Threads. State writes come from the processing thread, the subclass's queues and the main
// thread. The state setter guards `stateWithReason` and `previousState` with a lock that is
// never held across the state-change work or the delegate call; that work runs on the writing
// thread. `log` is touched only on `logQueue`; the traffic histories, counters and rates only on
// `trafficQueue` (the accessors below go there). `hasStarted` and `connectionProcessingThread`
// are touched only on `connectQueue`. The other fields are written by the subclass while an
// attempt runs, as their comments say.
#pragma once

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <deque>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace platform {
class DispatchQueue;
class DispatchTimer;
} // namespace platform

namespace tamberlyn {

class AcknowledgementWindowController;
class StatusWindowController;
class UsernamePasswordWindowController;
class VPNGUIConnectionDelegate;

// The tokens of the automatic reconnects that may still run. Written on the callback queue and
// by the connection, read on timer threads: every access takes the lock.
class ReconnectTokens {
public:
    ReconnectTokens() = default;
    ReconnectTokens(std::initializer_list<std::string> tokens) : tokens_(tokens) {}
    ReconnectTokens& operator=(std::initializer_list<std::string> tokens)
    {
        std::lock_guard lock(mutex_);
        tokens_ = tokens;
        return *this;
    }
    // Leaves `token` as the only one.
    void replace(std::string token)
    {
        std::lock_guard lock(mutex_);
        tokens_.assign(1, std::move(token));
    }
    bool contains(const std::string& token) const
    {
        std::lock_guard lock(mutex_);
        return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        tokens_.clear();
    }
    std::vector<std::string> tokens() const
    {
        std::lock_guard lock(mutex_);
        return tokens_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> tokens_;
};

class VPNGUIConnection : public std::enable_shared_from_this<VPNGUIConnection> {
public:
    enum class State { connected, connecting, disconnected, disconnecting, authenticating };
    static std::string rawValue(State state);
    static std::optional<State> stateFromRawValue(std::string_view rawValue);
    // "Tamberlyn Linux <version> (<build>)" and "Running on <system's name> <version>": the log's
    // lines naming the program and the system, in every attempt's banner and in the
    // demonstration log.
    static std::string programLine();
    static std::string runningOnLine();

    struct StateWithReason {
        State state = State::disconnected;
        std::optional<std::string> reason;
        bool operator==(const StateWithReason&) const = default;
        // The localised state, with " (<localised reason>)" when there is a reason.
        std::string description() const;
    };

    enum class LogLevel { info = 0, warning = 1, error = 2, guiinfo = 3, guirequest = 4, state = 5, debug = 6, clear = 7 };
    static std::optional<LogLevel> logLevelFromRawValue(std::int64_t rawValue);

    enum class DNSMode { full, split, off };
    static std::string rawValue(DNSMode mode);
    static std::optional<DNSMode> dnsModeFromRawValue(std::string_view rawValue);

    // One remote server to try. Equal when server, transport and port are.
    class Endpoint {
    public:
        Endpoint(std::string server, std::string transport, std::uint64_t port)
            : server(std::move(server)), transport(std::move(transport)), port(port) {}
        std::string server;
        std::string transport;
        std::uint64_t port = 0;
        std::optional<std::string> cachedDomain;
        std::optional<std::vector<corvantis::IPAddress>> cachedIPs;
        std::uint64_t tryCount = 0;
        bool operator==(const Endpoint& other) const
        {
            return server == other.server && transport == other.transport && port == other.port;
        }
        // server:port:transport
        std::string description() const;
    };

    struct LogEntry {
        LogLevel level;
        std::string line;
    };
    struct Cipher {
        std::string name;
        std::int64_t keySize = 0;
    };
    struct ControlCipher {
        std::string name;
        std::int64_t keySize = 0;
        std::optional<std::string> keyType;
        std::optional<std::string> extra;
    };
    // (in, out)
    using TextPair = std::pair<std::string, std::string>;
    using Traffic = std::pair<std::uint64_t, std::uint64_t>;

    static constexpr std::size_t maximumLogEntries = 1000;
    static constexpr std::size_t trafficHistoryLength = 60;

    // Makes the connection and resets it, so that the subclass's reset runs too.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args)
    {
        auto connection = std::make_shared<T>(std::forward<Args>(args)...);
        connection->resetConnectionState();
        return connection;
    }

    VPNGUIConnection(std::string uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                     std::weak_ptr<VPNGUIConnectionDelegate> delegate);
    virtual ~VPNGUIConnection();
    VPNGUIConnection(const VPNGUIConnection&) = delete;
    VPNGUIConnection& operator=(const VPNGUIConnection&) = delete;

    // --- state ------------------------------------------------------------------------------
    StateWithReason stateWithReason() const;
    // Stores the value; when its state differs from the one before, runs stateChanged on this
    // thread before returning. A new reason with the same state is only stored.
    virtual void setStateWithReason(StateWithReason value);
    StateWithReason previousState() const;

    // --- overridable operations -------------------------------------------------------------
    virtual std::shared_ptr<corvantis::VPNConfiguration> vpnConfiguration() const;
    // The configuration's display name, else the localised "Unnamed Connection".
    virtual std::string name() const;
    virtual std::int64_t connectedDuration() const;
    virtual std::string connectedTimeDescription() const;
    virtual std::string connectedTimeShortDescription() const;
    virtual std::string logContents() const;
    virtual std::optional<std::string> configuredServer() const { return std::nullopt; }
    virtual std::optional<std::vector<std::string>> configuredServers() const { return std::nullopt; }
    virtual std::optional<std::string> configuredProxy() const { return std::nullopt; }
    virtual std::vector<std::shared_ptr<Endpoint>> configuredEndpoints() const { return {}; }
    virtual std::int64_t connectRetryMax() const { return 0; }
    virtual bool persistRemoteIP() const { return false; }
    virtual bool remoteRandomHostname() const { return false; }
    virtual std::optional<std::string> cipherDescription() const;
    virtual std::optional<std::string> controlCipherDescription() const;
    virtual TextPair trafficRateStrings() const;
    virtual TextPair trafficTotalStrings() const;
    virtual TextPair menuTrafficTotalStrings() const;
    virtual void resetConnectionState();
    virtual void connect(std::optional<std::string> username = std::nullopt,
                         std::optional<std::string> password = std::nullopt);
    virtual void disconnect(bool manual, std::optional<std::string> reason);
    virtual void stateChanged(State to, const std::optional<std::string>& reason);
    virtual void requestLogin(const std::string& kind, const std::optional<std::string>& username,
                              const std::optional<std::string>& password);
    virtual void addLogEntry(LogLevel level, const std::string& message);
    virtual void interfaceUp();
    // Interface registration with the helper. registerInterface() answers the helper's reply,
    // nothing when nothing was sent (DNS off, no interface name, no channel); it blocks until
    // the helper answers. refreshInterfaceRegistration() registers again and notes a
    // "service-mismatch" reply in delayPrimaryServiceCheck. unregisterInterface() withdraws the
    // registration over the application's own channel only; it answers nothing.
    virtual std::optional<corvantis::IPCDictionary> refreshInterfaceRegistration();
    virtual std::optional<corvantis::IPCDictionary> registerInterface();
    virtual std::optional<corvantis::IPCDictionary> unregisterInterface();
    virtual bool isReachable() { return false; }

    // --- reachability and endpoints -----------------------------------------------------------
    // Whether the host has an address whose route leaves through an active interface (family 4
    // or 6 restricts the addresses, anything else takes all). A route into this connection's
    // own interface counts only with allowVPNRoute. Gives up with false after the
    // "ReachabilityCheckTimeout" setting's seconds; a late answer is dropped.
    virtual bool checkReachability(const std::string& host, int family, bool allowVPNRoute);
    // Family 0 IPv4, 1 IPv6, 2 all. Nothing on time-out or when the connection is being
    // disconnected meanwhile; possibly empty when resolution found nothing.
    virtual std::optional<std::vector<corvantis::IPAddress>> resolveHost(const std::string& name, int family,
                                                                         std::int64_t timeout);
    // The endpoint to try next and whether a further pass over the candidates may find one.
    std::pair<std::shared_ptr<Endpoint>, bool> selectEndpoint();
    // selectEndpoint() until it gives an endpoint or no further pass; nothing then.
    std::shared_ptr<Endpoint> nextEndpoint();
    // Between two passes over names that all went unresolved; false when the connection began
    // disconnecting meanwhile.
    virtual bool waitBeforeNextPass(std::chrono::milliseconds pause);
    static constexpr std::chrono::milliseconds endpointPassPause{5000};
    // Without repeats (server, transport and port), first occurrences in order.
    static std::vector<std::shared_ptr<Endpoint>> uniqueEndpoints(const std::vector<std::shared_ptr<Endpoint>>& endpoints);
    // (usable, ignored) of dnsServers in order: unroutable servers are ignored, and unless `all`
    // so are servers of a family the tunnel has no (non-link-local) address of.
    std::pair<std::vector<corvantis::IPAddress>, std::vector<corvantis::IPAddress>> partitionDNSServers(bool all) const;
    virtual Traffic readTrafficRates();
    virtual void trackTrafficRates();
    // Connection scripts (VPNGUIConnectionScripts.cpp): the folders' scripts of the kind, from the
    // nearest folder outwards, then the connection's own. False: a before-connect script
    // stopped the attempt.
    virtual bool runBeforeConnectScript();
    virtual void runConnectedScript();
    virtual void runDisconnectedScript();
    // The username the scripts see while connected; the OpenVPN connection's cached one.
    virtual std::optional<std::string> scriptUsername() const { return std::nullopt; }
    // Answers to the management interface's credential, NEED-STR and NEED-OK requests; the
    // OpenVPN connection answers them.
    virtual void sendUsername(const std::string& username, const std::string& password, const std::string& reference);
    virtual void sendPassword(const std::string& password, const std::string& reference);
    virtual void sendNeedString(const std::string& value, const std::string& reference);
    virtual void sendNeedOK(bool ok, const std::string& reference);

    // --- other operations -------------------------------------------------------------------
    // Starts an attempt: nothing unless disconnected, not started and without a processing
    // thread. Goes onto connectQueue unless already there.
    void startProcessingThread(std::optional<std::string> username, std::optional<std::string> password);
    // The body of an attempt, on its own thread; the subclass performs the attempt.
    virtual void connectionProcessing() {}

    // --- demonstration ----------------------------------------------------------------------
    // Shows the connection as connected with sample addresses, traffic, ciphers and log,
    // without any attempt. startDemo() returns at once and runs runDemoSession() on the global
    // queue.
    void startDemo();
    void runDemoSession();

    // --- log and traffic --------------------------------------------------------------------
    void appendLogLine(LogLevel level, std::string line);
    void publishLogLine(const std::optional<std::string>& line);
    void clearLog();
    // A copy of the log, read on logQueue.
    std::vector<LogEntry> log() const;
    // Both on trafficQueue.
    void appendTrafficRates(std::uint64_t in, std::uint64_t out);
    void resetTrafficHistories();
    // The traffic fields, each read on trafficQueue (not from a block already on it).
    std::optional<std::vector<std::uint64_t>> trafficInRates() const;
    std::optional<std::vector<std::uint64_t>> trafficOutRates() const;
    std::optional<std::uint64_t> lastTrafficIn() const;
    std::optional<std::uint64_t> lastTrafficOut() const;
    std::optional<std::uint64_t> priorTotalTrafficIn() const;
    std::optional<std::uint64_t> priorTotalTrafficOut() const;
    std::optional<std::uint64_t> currentTrafficRateIn() const;
    std::optional<std::uint64_t> currentTrafficRateOut() const;
    std::optional<bool> firstTrafficRateRead() const;
    // The one-second traffic timer while connected; kept (cancelled) after a disconnect until reset.
    std::shared_ptr<platform::DispatchTimer> trackTrafficRatesTimer() const;

    // --- fields -----------------------------------------------------------------------------
    const std::string uid;
    std::string vpnProtocol = "generic";
    std::string vpnProtocolDisplayName = "Generic Protocol";
    std::weak_ptr<VPNGUIConnectionDelegate> delegate;
    std::shared_ptr<corvantis::TamberlynIPCConnection> connectionIPC;
    std::optional<std::int64_t> connectedTime = 0;
    std::optional<corvantis::IPNetwork> ipv4Address, ipv6Address;
    std::optional<corvantis::IPAddress> serverIPv4Address, serverIPv6Address;
    std::optional<corvantis::IPAddress> serverExternalIPv4Address, serverExternalIPv6Address;
    std::shared_ptr<Endpoint> endpoint;
    std::optional<std::vector<std::shared_ptr<Endpoint>>> cachedEndpoints;
    std::vector<std::shared_ptr<Endpoint>> failedEndpoints;
    std::uint64_t endpointRetries = 0;
    std::optional<corvantis::IPAddress> locallyBoundIPAddress;
    std::optional<corvantis::IPAddress> ipv4GatewayAddress, ipv6GatewayAddress;
    // Set before the state becomes connected; the traffic timer reads it on trafficQueue.
    std::shared_ptr<corvantis::NetworkInterface> networkInterface;
    bool interfaceRegistered = false;
    std::optional<std::string> interfaceRegisteredName;
    bool allowIPv4DefaultRouteOverride = false, allowIPv6DefaultRouteOverride = false;
    std::optional<DNSMode> dnsMode = DNSMode::off;
    std::optional<std::vector<corvantis::IPAddress>> dnsServers = std::vector<corvantis::IPAddress>{};
    std::optional<std::vector<corvantis::IPAddress>> winsServers = std::vector<corvantis::IPAddress>{};
    std::optional<std::vector<std::string>> dnsSearchDomains = std::vector<std::string>{};
    std::optional<Cipher> cipher;
    std::optional<ControlCipher> controlCipher;
    std::optional<platform::PropertyList::Dictionary> proxyServers = platform::PropertyList::Dictionary{};
    bool manuallyDisconnected = false;
    std::condition_variable waitForEventCondition;
    bool waitingForEvent = false;
    // Written by the login requests on the connection's threads and read by the prompts.
    std::atomic<bool> loginDetailsInKeychain{false};
    std::atomic<bool> failedKeychainLogin{false};
    bool sleepFlag = false;
    bool reconnectOnChange = false;
    // Written by the connection and the manager's callback, read on timer threads.
    std::atomic<std::int64_t> reconnectThrottleLevel{0};
    ReconnectTokens pendingReconnects;
    bool hasConnected = false;
    bool hasConnectedThisSession = false;
    bool reachabilityFailDisconnected = false;
    std::vector<std::shared_ptr<std::condition_variable>> reachabilityConditionList;
    bool allIPv4Traffic = false, allIPv6Traffic = false;
    bool delayPrimaryServiceCheck = false;
    std::optional<bool> forceDisconnect = false;
    std::optional<std::string> prefilledUsername, prefilledPassword, prefilledChallenge;
    bool oneTimeConnection = false;
    // The connection's prompts, made by the window code on first use and kept; main thread only.
    std::shared_ptr<UsernamePasswordWindowController> usernamePasswordWindow;
    std::shared_ptr<AcknowledgementWindowController> acknowledgementWindow;
    // The customer edition's status window of the current attempt.
    std::shared_ptr<StatusWindowController> statusWindow;

    const std::shared_ptr<platform::DispatchQueue> connectQueue;
    const std::shared_ptr<platform::DispatchQueue> logQueue;
    const std::shared_ptr<platform::DispatchQueue> trafficQueue;

    // On connectQueue.
    bool hasStarted = false;
    std::optional<std::thread::id> connectionProcessingThread;

protected:
    // Runs `work` on connectQueue, inline when the caller already runs there.
    void onConnectQueue(const std::function<void()>& work);
    // The network interface's counters; nothing when there is no interface or they are unknown.
    virtual std::optional<corvantis::NetworkInterface::TrafficTotals> interfaceTrafficTotals() const;
    // The addresses of a name for resolveHost (family 0 IPv4, 1 IPv6, 2 all), empty on failure;
    // runs on a worker thread and may block.
    virtual std::vector<corvantis::IPAddress> lookUpHost(const std::string& name, int family) const;

private:
    // The reachability test proper, over the host's addresses.
    bool testReachability(const std::string& host, const std::vector<corvantis::IPAddress>& addresses,
                          bool allowVPNRoute);
    void startTrafficTimer();
    void cancelTrafficTimer(bool clear);
    template <class T>
    T onTrafficQueue(T VPNGUIConnection::*field) const;
    // priorTotal + last per direction, read on trafficQueue.
    Traffic totals() const;

    std::shared_ptr<corvantis::VPNConfiguration> vpnConfiguration_;

    mutable std::mutex stateMutex_; // guards the two states
    StateWithReason stateWithReason_;
    StateWithReason previousState_;

    std::deque<LogEntry> log_; // on logQueue

    // On trafficQueue.
    std::optional<std::vector<std::uint64_t>> trafficInRates_, trafficOutRates_;
    std::optional<std::uint64_t> lastTrafficIn_ = 0, lastTrafficOut_ = 0;
    std::optional<std::uint64_t> priorTotalTrafficIn_ = 0, priorTotalTrafficOut_ = 0;
    std::optional<std::uint64_t> currentTrafficRateIn_ = 0, currentTrafficRateOut_ = 0;
    std::optional<bool> firstTrafficRateRead_ = true;

    mutable std::mutex timerMutex_;
    std::shared_ptr<platform::DispatchTimer> trackTrafficRatesTimer_;
};

// What a connection asks of its owner, the connection manager.
class VPNGUIConnectionDelegate {
public:
    virtual ~VPNGUIConnectionDelegate() = default;
    // Every state change, called synchronously on connectionCallbackQueue().
    virtual void connectionStateChanged(VPNGUIConnection::State state,
                                        const std::shared_ptr<VPNGUIConnection>& connection) = 0;
    virtual void requestLogin(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                              const std::string& username, const std::string& password) = 0;
    virtual std::shared_ptr<platform::DispatchQueue> connectionCallbackQueue() const = 0;
    // The global log: whether lines go there, and writing one.
    virtual bool appendToGlobalLog() const = 0;
    virtual void writeGlobalLog(const std::string& line) = 0;
    // The views that follow a connection: a new log line or a cleared log, a traffic reading
    // (bytes per second), an OpenVPN state the management interface reported. On the
    // connection's thread; nothing is shown without an owner that shows it.
    virtual void logChanged(const std::shared_ptr<VPNGUIConnection>&) {}
    virtual void trafficRead(std::uint64_t, std::uint64_t, const std::shared_ptr<VPNGUIConnection>&) {}
    virtual void managementStateReported(const std::string&, const std::shared_ptr<VPNGUIConnection>&) {}
    // Connection scripts: the folder walk (false: stop the attempt), running one script file
    // (its trimmed output, nothing when it could not run) and reading a script's output
    // (false: stop). Without an owner that runs them, no script runs.
    virtual bool runFolderScripts(const std::shared_ptr<VPNGUIConnection>&, const std::string&) { return true; }
    virtual std::optional<std::string> runScript(const std::filesystem::path&, const std::filesystem::path&,
                                                 const std::shared_ptr<VPNGUIConnection>&)
    {
        return std::nullopt;
    }
    virtual bool processScriptOutput(const std::string&, const std::string&, const std::shared_ptr<VPNGUIConnection>&)
    {
        return true;
    }
};

} // namespace tamberlyn
