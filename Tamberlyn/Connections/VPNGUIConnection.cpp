/*
 * Carries one VPN connection through its life: starting, changing state, disconnecting and being
 * reset for the next attempt. connect leads to startProcessingThread, which starts a detached
 * worker from connectQueue. State changes go through setStateWithReason; a real change runs
 * stateChanged, which does that state's work, logs it and reports to the delegate. disconnect only
 * moves to disconnecting, and resetConnectionState makes the final change to disconnected before
 * it wipes the session's data. stateMutex_ guards the states, timerMutex_ the timer pointer, and
 * connectQueue orders starts against resets.
 */
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/foundation/LocalizedString.hpp"

#include <array>
#include <chrono>

namespace tamberlyn {

namespace {

// Read in both directions, by rawValue and stateFromRawValue, so names must stay unique. They are
// also the keys that description() localizes.
constexpr std::array<std::pair<VPNGUIConnection::State, const char*>, 5> stateNames{{
    {VPNGUIConnection::State::connected, "Connected"},
    {VPNGUIConnection::State::connecting, "Connecting"},
    {VPNGUIConnection::State::disconnected, "Disconnected"},
    {VPNGUIConnection::State::disconnecting, "Disconnecting"},
    {VPNGUIConnection::State::authenticating, "Authenticating"},
}};

// Serves both conversions in the same way as stateNames.
constexpr std::array<std::pair<VPNGUIConnection::DNSMode, const char*>, 3> dnsModeNames{{
    {VPNGUIConnection::DNSMode::full, "Full"},
    {VPNGUIConnection::DNSMode::split, "Split"},
    {VPNGUIConnection::DNSMode::off, "Off"},
}};

} // namespace

std::string VPNGUIConnection::programLine()
{
    return "Tamberlyn Linux " + Application::shortVersion() + " (" + Application::bundleVersion() + ")";
}

std::string VPNGUIConnection::runningOnLine()
{
    return "Running on " + corvantis::Platform::operatingSystemName() + " " +
           corvantis::Platform::operatingSystemVersion();
}

std::string VPNGUIConnection::rawValue(State state)
{
    for (const auto& [value, name] : stateNames)
        if (value == state) return name;
    // Reached only for a value outside the table, such as a state added to the enum but not to
    // stateNames.
    return {};
}

std::optional<VPNGUIConnection::State> VPNGUIConnection::stateFromRawValue(std::string_view rawValue)
{
    // The match is exact, including case: "Connected" is found, "connected" is not.
    for (const auto& [value, name] : stateNames)
        if (rawValue == name) return value;
    return std::nullopt;
}

std::string VPNGUIConnection::rawValue(DNSMode mode)
{
    for (const auto& [value, name] : dnsModeNames)
        if (value == mode) return name;
    return {};
}

std::optional<VPNGUIConnection::DNSMode> VPNGUIConnection::dnsModeFromRawValue(std::string_view rawValue)
{
    for (const auto& [value, name] : dnsModeNames)
        if (rawValue == name) return value;
    return std::nullopt;
}

std::optional<VPNGUIConnection::LogLevel> VPNGUIConnection::logLevelFromRawValue(std::int64_t rawValue)
{
    // Checked before the cast, so only 0 to 7 become a level; -1 and 8 give nothing.
    if (rawValue < 0 || rawValue > 7) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

// Puts the reason in brackets after the state: disconnecting with the reason "Manual" reads
// "Disconnecting (Manual)" before translation.
std::string VPNGUIConnection::StateWithReason::description() const
{
    const std::string text = platform::localizedString(rawValue(state));
    if (!reason) return text;
    // This pairing is shown as it stands.
    const bool literal = state == State::disconnecting && *reason == "Before-Connect Script";
    return text + " (" + (literal ? *reason : platform::localizedString(*reason)) + ")";
}

// Joins the parts with colons, so "host", 1194 and "udp" give "host:1194:udp".
std::string VPNGUIConnection::Endpoint::description() const
{
    return server + ":" + std::to_string(port) + ":" + transport;
}

// The object has to be owned by a shared_ptr, since starting and reporting use shared_from_this.
// Both rate histories begin as trafficHistoryLength zeros, so they have their full length before
// the first measurement.
VPNGUIConnection::VPNGUIConnection(std::string uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                                   std::weak_ptr<VPNGUIConnectionDelegate> delegate)
    : uid(std::move(uid)),
      delegate(std::move(delegate)),
      connectQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.VPNGUIConnection.connectQueue")),
      logQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.VPNGUIConnection.logQueue")),
      trafficQueue(platform::DispatchQueue::create("com.corvantis.Tamberlyn.VPNGUIConnection.trafficQueue")),
      vpnConfiguration_(std::move(configuration)),
      trafficInRates_(std::vector<std::uint64_t>(trafficHistoryLength, 0)),
      trafficOutRates_(std::vector<std::uint64_t>(trafficHistoryLength, 0))
{
}

VPNGUIConnection::~VPNGUIConnection()
{
    // The timer's block holds only a weak pointer, so the connection can be destroyed while the
    // timer runs; it has to be stopped here.
    cancelTrafficTimer(true);
}

// --- state ----------------------------------------------------------------------------------

VPNGUIConnection::StateWithReason VPNGUIConnection::stateWithReason() const
{
    // Returns a copy made under the lock, so state and reason belong to the same change.
    std::lock_guard lock(stateMutex_);
    return stateWithReason_;
}

VPNGUIConnection::StateWithReason VPNGUIConnection::previousState() const
{
    std::lock_guard lock(stateMutex_);
    return previousState_;
}

// Stores the new value together with the one before it. Setting the same state again, perhaps with
// another reason, updates both fields but triggers no work and no report.
void VPNGUIConnection::setStateWithReason(StateWithReason value)
{
    State before;
    {
        std::lock_guard lock(stateMutex_);
        previousState_ = stateWithReason_;
        stateWithReason_ = value;
        before = previousState_.state;
    }
    // Called after the lock is released, because the work and the delegate read the state again
    // and would block on stateMutex_.
    if (value.state != before) stateChanged(value.state, value.reason);
}

// Runs on the thread that set the state, in the order state work, log line, delegate. The delegate
// therefore finds the fields this method sets already up to date.
void VPNGUIConnection::stateChanged(State to, const std::optional<std::string>& reason)
{
    switch (to) {
    case State::connected:
        connectedTime = std::chrono::duration_cast<std::chrono::seconds>(
                            ApplicationContext::currentDate().time_since_epoch())
                            .count();
        startTrafficTimer();
        interfaceUp();
        runConnectedScript();
        // Success ends the throttling, and performReconnect reads 0 as a sign that an older retry
        // is no longer wanted.
        reconnectThrottleLevel = 0;
        hasConnected = true;
        hasConnectedThisSession = true;
        // Endpoints that failed in earlier attempts may be tried again after a success.
        failedEndpoints.clear();
        break;
    case State::disconnected:
        // Stops the ticks but keeps the pointer; resetConnectionState drops it later.
        cancelTrafficTimer(false);
        unregisterInterface();
        runDisconnectedScript();
        // A manual end forgets the throttle and the endpoint choice, so the next start begins
        // afresh. After other ends they are kept for the retry.
        if (manuallyDisconnected) {
            reconnectThrottleLevel = 0;
            failedEndpoints.clear();
            cachedEndpoints.reset();
            endpoint.reset();
        } else if (!hasConnectedThisSession && endpoint) {
            failedEndpoints.push_back(endpoint);
        }
        break;
    case State::connecting:
        addLogEntry(LogLevel::info, programLine());
        addLogEntry(LogLevel::info, "Tamberlyn " + vpnProtocolDisplayName + " Engine Started");
        addLogEntry(LogLevel::info, runningOnLine());
        addLogEntry(LogLevel::info, "---------");
        // A new attempt cancels what was pending: the wait for a network change here and, with the
        // cleared tokens, delayed reconnects.
        reachabilityFailDisconnected = false;
        reconnectOnChange = false;
        pendingReconnects.clear();
        if (!runBeforeConnectScript()) {
            addLogEntry(LogLevel::info, "Before Connect script terminated connection attempt");
            // That disconnect makes its own state change, log line and delegate call.
            disconnect(true, "Before-Connect Script");
            // Leaves out the log line and report for connecting. The nested disconnect has already
            // reported disconnecting, and the delegate would otherwise hear the two in the wrong
            // order.
            return;
        }
        break;
    case State::disconnecting:
    case State::authenticating:
        break;
    }

    addLogEntry(LogLevel::state, platform::format(platform::localizedString("State changed to %@"),
                                                  StateWithReason{to, reason}.description()));

    // If the owner is gone, the change is simply not reported.
    if (auto owner = delegate.lock()) {
        auto self = shared_from_this();
        auto report = [&] { owner->connectionStateChanged(to, self); };
        // The queue is used synchronously, so report may capture locals by reference and the owner
        // has finished before the session's data is cleared.
        if (auto queue = owner->connectionCallbackQueue())
            queue->sync(report);
        else
            report();
    }

    // Cleared last, because the delegate uses it to decide on a network reset.
    if (to == State::disconnected) hasConnectedThisSession = false;
}

// --- start, disconnect, login, reset ---------------------------------------------------------

void VPNGUIConnection::onConnectQueue(const std::function<void()>& work)
{
    // Waiting on the serial queue one is already running on would never end, so nested calls run
    // the work directly.
    if (platform::DispatchQueue::current() == connectQueue)
        work();
    else
        connectQueue->sync(work);
}

// Returns once the start has been accepted or refused, not when the connection is up.
void VPNGUIConnection::connect(std::optional<std::string> username, std::optional<std::string> password)
{
    onConnectQueue([&] { startProcessingThread(username, password); });
}

void VPNGUIConnection::startProcessingThread(std::optional<std::string> username, std::optional<std::string> password)
{
    onConnectQueue([&] {
        // The state alone is not enough: the new thread may not have reached connecting yet, and
        // after disconnected the reset may still be running. hasStarted and the thread id cover
        // both gaps.
        if (stateWithReason().state != State::disconnected || hasStarted || connectionProcessingThread) return;
        // Credentials are taken only as a pair; a username without a password leaves the prefilled
        // values as they are.
        if (username && password) {
            prefilledUsername = std::move(username);
            prefilledPassword = std::move(password);
        }
        hasStarted = true;
        // The thread holds a shared pointer, so the connection lives at least until its processing
        // ends.
        std::thread processing([self = shared_from_this()] { self->connectionProcessing(); });
        // Read before detach, which would leave the thread object with an empty id. A reset from
        // the new thread has to wait for this block on connectQueue, so it cannot clear the id
        // before it is stored.
        connectionProcessingThread = processing.get_id();
        // The attempt ends with a reset, usually from this very thread; nobody joins it.
        processing.detach();
    });
}

// Asks for the end of a connection; disconnected follows later through resetConnectionState. A
// repeated call changes nothing, so a manual disconnect stays manual even if a network change asks
// for one as well.
void VPNGUIConnection::disconnect(bool manual, std::optional<std::string> reason)
{
    const State state = stateWithReason().state;
    if (state == State::disconnected || state == State::disconnecting) return;
    // Set before the state change, so that whatever the change triggers sees the right value.
    manuallyDisconnected = manual;
    setStateWithReason({State::disconnecting, std::move(reason)});
}

void VPNGUIConnection::requestLogin(const std::string& kind, const std::optional<std::string>& username,
                                    const std::optional<std::string>& password)
{
    auto owner = delegate.lock();
    if (!owner) return;
    // A password is passed on only together with a username; on its own it becomes an empty
    // string.
    owner->requestLogin(shared_from_this(), kind, username.value_or(""), username ? password.value_or("") : "");
}

// Ends an attempt and prepares the next. The throttle level, sleepFlag, reconnectOnChange and the
// endpoint lists are left alone, because reconnecting depends on them between attempts.
void VPNGUIConnection::resetConnectionState()
{
    // The disconnected work runs now, while the interface, addresses and timer are still set.
    setStateWithReason({State::disconnected, std::nullopt});
    connectedTime = 0;
    ipv4Address.reset();
    ipv6Address.reset();
    serverIPv4Address.reset();
    serverIPv6Address.reset();
    serverExternalIPv4Address.reset();
    serverExternalIPv6Address.reset();
    locallyBoundIPAddress.reset();
    ipv4GatewayAddress.reset();
    ipv6GatewayAddress.reset();
    interfaceRegistered = false;
    allowIPv4DefaultRouteOverride = false;
    allowIPv6DefaultRouteOverride = false;
    dnsMode = DNSMode::off;
    dnsServers = std::vector<corvantis::IPAddress>{};
    winsServers = std::vector<corvantis::IPAddress>{};
    dnsSearchDomains = std::vector<std::string>{};
    cipher.reset();
    controlCipher.reset();
    proxyServers = platform::PropertyList::Dictionary{};
    // Stops the ticks and drops the timer before the counters are cleared.
    cancelTrafficTimer(true);
    // The interface and the counters go together on trafficQueue, out of a late tick's way.
    trafficQueue->sync([&] {
        networkInterface.reset();
        resetTrafficHistories();
        lastTrafficIn_ = 0;
        lastTrafficOut_ = 0;
        currentTrafficRateIn_ = 0;
        currentTrafficRateOut_ = 0;
        priorTotalTrafficIn_ = 0;
        priorTotalTrafficOut_ = 0;
        firstTrafficRateRead_ = true;
    });
    loginDetailsInKeychain = false;
    onConnectQueue([&] {
        // From here startProcessingThread no longer refuses on account of hasStarted, and
        // performReconnect stops waiting for it.
        hasStarted = false;
        connectionProcessingThread.reset();
    });
    // Not cleared earlier, because stateChanged and scheduleReconnect read it during the
    // disconnected change above.
    manuallyDisconnected = false;
    hasConnected = false;
    allIPv4Traffic = false;
    allIPv6Traffic = false;
    delayPrimaryServiceCheck = false;
    forceDisconnect = false;
    // Prefilled login details serve one attempt; a before-connect script sets them anew for the
    // next.
    prefilledUsername.reset();
    prefilledPassword.reset();
    prefilledChallenge.reset();
}

// --- simple overridables -------------------------------------------------------------------

std::shared_ptr<corvantis::VPNConfiguration> VPNGUIConnection::vpnConfiguration() const
{
    return vpnConfiguration_;
}

std::string VPNGUIConnection::name() const
{
    // Asks vpnConfiguration() and falls back to a localized placeholder when there is no
    // configuration or no display name.
    if (auto configuration = vpnConfiguration())
        if (auto name = configuration->displayName()) return *name;
    return platform::localizedString("Unnamed Connection");
}

// stateChanged calls this before the connected script, so the interface is registered by the time
// the script runs.
void VPNGUIConnection::interfaceUp()
{
    registerInterface();
}

// These four ignore the answers in the base class; an override has to pass them on.
void VPNGUIConnection::sendUsername(const std::string&, const std::string&, const std::string&) {}
void VPNGUIConnection::sendPassword(const std::string&, const std::string&) {}
void VPNGUIConnection::sendNeedString(const std::string&, const std::string&) {}
void VPNGUIConnection::sendNeedOK(bool, const std::string&) {}

// --- traffic timer ---------------------------------------------------------------------------

void VPNGUIConnection::startTrafficTimer()
{
    // Weak, because the connection owns the timer and a strong pointer in its block would keep
    // both alive for ever.
    std::weak_ptr<VPNGUIConnection> weak = weak_from_this();
    auto timer = platform::DispatchTimer::create(platform::DispatchQueue::global(platform::QoS::defaultQoS), [weak] {
        if (auto self = weak.lock()) self->trackTrafficRates();
    });
    // The first tick comes at once, then one every second.
    timer->schedule(std::chrono::seconds(0), std::chrono::seconds(1));
    std::shared_ptr<platform::DispatchTimer> replaced;
    {
        std::lock_guard lock(timerMutex_);
        // The new timer is put in place under the lock and the old one is cancelled outside it, so
        // two timers do not go on measuring the same connection.
        replaced = std::exchange(trackTrafficRatesTimer_, timer);
    }
    if (replaced) replaced->cancel();
}

// With clear set the pointer is dropped as well; otherwise trackTrafficRatesTimer() goes on
// returning the cancelled timer. Calling it without a timer does nothing.
void VPNGUIConnection::cancelTrafficTimer(bool clear)
{
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard lock(timerMutex_);
        timer = clear ? std::exchange(trackTrafficRatesTimer_, nullptr) : trackTrafficRatesTimer_;
    }
    if (timer) timer->cancel();
}

std::shared_ptr<platform::DispatchTimer> VPNGUIConnection::trackTrafficRatesTimer() const
{
    std::lock_guard lock(timerMutex_);
    return trackTrafficRatesTimer_;
}

} // namespace tamberlyn
