/*
 * Holds the rules and cached lists that the filters consult, and runs the command channel that
 * clients connect to. create() reads the levels and starts the server, whose callbacks return
 * through a delegate holding the state weakly. A connecting client becomes the receiver of log
 * lines; on disconnect its rules are removed and the cached lists rebuilt. The rule map is
 * confined to vpnRulesQueue_, while the cached lists and the connection are guarded by mutex_.
 * Nested use runs in one direction: vpnRulesQueue_, then cachedRulesQueue_, then mutex_.
 */
#include "network-extension/Extension/TamberlynNetworkExtension.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/security/SystemLog.hpp"

#include <algorithm>
#include <atomic>

namespace tamberlyn::extension {

namespace {

// Lets sharedExists() answer from any thread without creating the state. It turns true only after
// create() has returned, so it still reads false while the first call is building.
std::atomic<bool> sharedMade{false};

template <class T>
void appendOnce(std::vector<T>& list, const T& value)
{
    // The linear search needs only equality and keeps the order of first appearance.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

} // namespace

std::string rawValue(ProtectionLevel level)
{
    switch (level) {
    case ProtectionLevel::full: return "full";
    case ProtectionLevel::standard: return "standard";
    case ProtectionLevel::dns: return "dns";
    case ProtectionLevel::off: return "off";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "off";
}

std::optional<ProtectionLevel> protectionLevelFromRawValue(std::string_view text)
{
    // Inverts rawValue by trying each level, so the spellings stand in one place. A new level has
    // to be added to this list as well as to the switch, or its text would give nullopt.
    for (auto level : {ProtectionLevel::full, ProtectionLevel::standard, ProtectionLevel::dns, ProtectionLevel::off})
        if (rawValue(level) == text) return level;
    return std::nullopt;
}

std::string rawValue(ActiveLevel level)
{
    switch (level) {
    case ActiveLevel::active: return "active";
    case ActiveLevel::standard: return "standard";
    case ActiveLevel::always: return "always";
    }
    return "standard";
}

std::optional<ActiveLevel> activeLevelFromRawValue(std::string_view text)
{
    for (auto level : {ActiveLevel::active, ActiveLevel::standard, ActiveLevel::always})
        if (rawValue(level) == text) return level;
    return std::nullopt;
}

ProtectionLevel protectionLevelFromSetting(std::string_view text)
{
    return protectionLevelFromRawValue(text).value_or(ProtectionLevel::off);
}

ActiveLevel activeLevelFromSetting(std::string_view text)
{
    if (text == "active") return ActiveLevel::active;
    if (text == "always") return ActiveLevel::always;
    // Takes both "standard" itself and any unknown text, so "Always" with a capital ends up here.
    return ActiveLevel::standard;
}

std::shared_ptr<corvantis::SettingsUserDefaults> Settings::userDefaults()
{
    static const auto backend = std::make_shared<corvantis::SettingsUserDefaults>();
    return backend;
}

TamberlynNESettings& TamberlynNESettings::shared()
{
    static TamberlynNESettings settings(Settings::userDefaults());
    return settings;
}

// "off" and "standard" are the same values that protectionLevelFromSetting and
// activeLevelFromSetting fall back to for unknown text; keep them in step.
TamberlynNESettings::TamberlynNESettings(std::shared_ptr<corvantis::SettingsBackend> backend)
    : protectionLevel_("off", "ProtectionLevel", backend), activeLevel_("standard", "ActiveLevel", backend)
{
}

const std::shared_ptr<TamberlynNetworkExtension>& TamberlynNetworkExtension::shared()
{
    // Other threads calling shared() wait until this initialiser ends. Nothing that create() runs
    // may call shared() on the same thread, because re-entering a static's initialisation is
    // undefined. If create() throws, the flag stays false and the next call tries again.
    static const std::shared_ptr<TamberlynNetworkExtension> instance = [] {
        auto made = create();
        sharedMade = true;
        return made;
    }();
    return instance;
}

bool TamberlynNetworkExtension::sharedExists() { return sharedMade.load(); }

// Public because make_shared has to call it; the private Passkey type steers callers to create().
TamberlynNetworkExtension::TamberlynNetworkExtension(Passkey) {}

namespace {

// The server's delegate: the state owns the server, so the server holds the state weakly.
class WeakExtensionDelegate : public corvantis::TamberlynIPCDelegate {
public:
    explicit WeakExtensionDelegate(std::weak_ptr<TamberlynNetworkExtension> state) : state_(std::move(state)) {}
    bool validateCommand(const std::string& command, const IPCDictionary& data) override
    {
        // lock() keeps the state alive for the length of the call. Once the state is gone,
        // commands are refused, replies are nullopt and connection events are ignored.
        auto state = state_.lock();
        return state && state->validateCommand(command, data);
    }
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender) override
    {
        auto state = state_.lock();
        return state ? state->processCommand(command, data, sender) : std::nullopt;
    }
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override
    {
        if (auto state = state_.lock()) state->clientConnected(connection);
    }
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override
    {
        if (auto state = state_.lock()) state->clientDisconnected(connection);
    }

private:
    const std::weak_ptr<TamberlynNetworkExtension> state_;
};

} // namespace

std::shared_ptr<TamberlynNetworkExtension> TamberlynNetworkExtension::create(TamberlynNESettings& settings)
{
    // The work is done here and not in the constructor because the delegate needs a weak pointer,
    // which exists only once a shared_ptr owns the state.
    auto state = std::make_shared<TamberlynNetworkExtension>(Passkey{});
    state->vpnRulesQueue_ = platform::DispatchQueue::create("com.corvantis.Tamberlyn.vpnRules.queue");
    state->allowedAppBundleIDs_ = {"com.tamberlynvpn.Tamberlyn", "com.corvantis.TamberlynHelper", "tamberlyn_openvpn"};
    state->cachedRulesQueue_ = platform::DispatchQueue::create("com.corvantis.Tamberlyn.cachedRules.queue");
    const auto name = machServiceName();
    state->protectionLevel_ = protectionLevelFromSetting(settings.protectionLevel());
    state->activeLevel_ = activeLevelFromSetting(settings.activeLevel());
    state->ipcServer_ = TamberlynIPCServer::create(nullptr, name.value_or(fallbackMachServiceName));
    // The delegate is set before the start, and the queues before both: a client may connect as
    // soon as the server runs, and its disconnect uses vpnRulesQueue_ at once.
    state->ipcServer_->setDelegate(std::make_shared<WeakExtensionDelegate>(state));
    state->ipcServer_->start(false);
    platform::systemLog("Server started");
    return state;
}

std::optional<std::string> TamberlynNetworkExtension::machServiceName()
{
    return machServiceName(TamberlynIPCServer::getSignatureInfoDict());
}

std::optional<std::string> TamberlynNetworkExtension::machServiceName(const std::optional<IPCDictionary>& signatureInfo)
{
    // A missing dictionary, a missing key or a value of the wrong type each give nullopt, and
    // create() then uses fallbackMachServiceName.
    if (!signatureInfo) return std::nullopt;
    auto extension = signatureInfo->find("NetworkExtension");
    if (extension == signatureInfo->end() || !extension->second.isDictionary()) return std::nullopt;
    const auto* name = extension->second.find("NEMachServiceName");
    if (!name || !name->isString()) return std::nullopt;
    return *name->asString();
}

std::shared_ptr<TamberlynIPCConnection> TamberlynNetworkExtension::ipcConnection() const
{
    std::lock_guard lock(mutex_);
    return ipcConnection_;
}

void TamberlynNetworkExtension::setIpcConnection(std::shared_ptr<TamberlynIPCConnection> connection)
{
    std::shared_ptr<TamberlynIPCConnection> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(ipcConnection_, std::move(connection));
    }
    // The earlier client is released outside the lock.
}

std::map<std::string, VPNConnectionRule> TamberlynNetworkExtension::vpnRules() const
{
    // Returns a copy made on the queue. Since the call waits for the queue, it must not be made
    // from a block already running there; the same holds for setVpnRules.
    return vpnRulesQueue_->syncResult([this] { return vpnRules_; });
}

void TamberlynNetworkExtension::setVpnRules(std::map<std::string, VPNConnectionRule> rules)
{
    vpnRulesQueue_->sync([&] { vpnRules_ = std::move(rules); });
}

std::vector<std::string> TamberlynNetworkExtension::vpnInterfaces() const
{
    std::lock_guard lock(mutex_);
    return vpnInterfaces_;
}

std::vector<IPNetwork> TamberlynNetworkExtension::vpnNetworks() const
{
    std::lock_guard lock(mutex_);
    return vpnNetworks_;
}

std::vector<IPNetwork> TamberlynNetworkExtension::allowedExternalNetworks() const
{
    std::lock_guard lock(mutex_);
    return allowedExternalNetworks_;
}

bool TamberlynNetworkExtension::validateCommand(const std::string&, const IPCDictionary&) { return true; }

std::optional<IPCDictionary> TamberlynNetworkExtension::processCommand(const std::string& command,
                                                                       const IPCDictionary&,
                                                                       const std::shared_ptr<TamberlynIPCConnection>&)
{
    if (command == "test") platform::systemLog("TEST COMMAND");
    return reply(command);
}

IPCDictionary TamberlynNetworkExtension::reply(const std::string& command)
{
    return IPCDictionary{{"status", platform::PropertyList(command == "test" ? "OK" : "INVALID")}};
}

void TamberlynNetworkExtension::clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    setIpcConnection(connection);
    platform::systemLog("Server: clientConnected");
}

void TamberlynNetworkExtension::clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    handleClientDisconnected(connection);
}

void TamberlynNetworkExtension::handleClientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    // Waits for the removal and the rebuild inside it, so the cached lists are already up to date
    // when the connection is cleared.
    vpnRulesQueue_->sync([&] { removeRules(connection); });
    setIpcConnection(nullptr);
    platform::systemLog("Server: clientDisconnected");
}

void TamberlynNetworkExtension::removeRules(const std::shared_ptr<TamberlynIPCConnection>& associatedWith)
{
    // The null check keeps rules without an owner even if associatedWith is null. With rules owned
    // by clients 1 and 2 and one unowned, client 1 leaving removes just its own rule.
    std::erase_if(vpnRules_, [&](const auto& entry) {
        const auto& owner = entry.second.associatedIPCConnection;
        return owner && owner == associatedWith;
    });
    // Blocks vpnRulesQueue_ until the rebuild ends. A block on cachedRulesQueue_ must therefore
    // never wait on vpnRulesQueue_, or each queue would wait for the other.
    cachedRulesQueue_->sync([this] { rebuildCachedRules(); });
}

void TamberlynNetworkExtension::rebuildCachedRules()
{
    // Read from vpnRulesQueue's block that dispatched here, so the rules cannot change meanwhile.
    std::vector<std::string> interfaces;
    std::vector<IPNetwork> networks;
    std::vector<IPNetwork> external;
    for (const auto& [key, rule] : vpnRules_) {
        appendOnce(interfaces, rule.networkInterface);
        for (const auto& network : rule.vpnNetworks) appendOnce(networks, network);
        for (const auto& network : rule.allowedExternalNetworks)
            if (std::find(networks.begin(), networks.end(), network) == networks.end()) appendOnce(external, network);
    }
    // The lists are built in locals and moved in under one lock, so filters wait only for the
    // moves and never see a half-built list. Each accessor locks separately, so two calls in a row
    // may fall on either side of a rebuild.
    std::lock_guard lock(mutex_);
    vpnInterfaces_ = std::move(interfaces);
    vpnNetworks_ = std::move(networks);
    allowedExternalNetworks_ = std::move(external);
}

void TamberlynNetworkExtension::relayLog(const std::string& line)
{
    // The local copy keeps the connection alive during the send, even if setIpcConnection replaces
    // it meanwhile.
    auto connection = ipcConnection();
    if (!connection) return;
    (void)connection->send("log", IPCDictionary{{"message", platform::PropertyList(line)}}, false, 0);
}

} // namespace tamberlyn::extension
