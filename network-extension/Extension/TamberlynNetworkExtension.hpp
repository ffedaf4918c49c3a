#pragma once

// The extension state that the filter providers consult: the VPN rules and the lists derived
// from them, the identifiers whose traffic always passes, the levels read from the settings,
// and the command-channel server with the client that receives log lines. One instance,
// created at the first flow or packet that needs it, never at start.

#include "CorvantisCore/Core/SettingsUserDefaults.hpp"
#include "CorvantisCore/Core/WrappedSetting.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class DispatchQueue;
}

namespace tamberlyn::extension {

using corvantis::IPCDictionary;
using corvantis::IPNetwork;
using corvantis::TamberlynIPCConnection;
using corvantis::TamberlynIPCServer;

inline constexpr const char* fallbackMachServiceName = "Q5HN2WK8ZT.com.corvantis.app-group.TamberlynNetworkExtension";

enum class ProtectionLevel { full, standard, dns, off };
std::string rawValue(ProtectionLevel level);
std::optional<ProtectionLevel> protectionLevelFromRawValue(std::string_view text);

enum class ActiveLevel { active, standard, always };
std::string rawValue(ActiveLevel level);
std::optional<ActiveLevel> activeLevelFromRawValue(std::string_view text);

// How the state reads the stored texts: exact, case-sensitive; no case gives off and standard.
ProtectionLevel protectionLevelFromSetting(std::string_view text);
ActiveLevel activeLevelFromSetting(std::string_view text);

struct VPNConnectionRule {
    std::string uid;
    std::string networkInterface;
    std::vector<IPNetwork> vpnNetworks;
    std::vector<IPNetwork> allowedExternalNetworks;
    std::shared_ptr<TamberlynIPCConnection> associatedIPCConnection;
};

class Settings {
public:
    // The extension's one settings backend, over the program's standard user defaults.
    static std::shared_ptr<corvantis::SettingsUserDefaults> userDefaults();
};

class TamberlynNESettings {
public:
    static TamberlynNESettings& shared();
    // Over another backend (tests); shared() uses Settings::userDefaults().
    explicit TamberlynNESettings(std::shared_ptr<corvantis::SettingsBackend> backend);

    std::string protectionLevel() const { return protectionLevel_.wrappedValue(); }
    void setProtectionLevel(const std::string& value) { protectionLevel_.setWrappedValue(value); }
    std::string activeLevel() const { return activeLevel_.wrappedValue(); }
    void setActiveLevel(const std::string& value) { activeLevel_.setWrappedValue(value); }

private:
    corvantis::WrappedSetting<std::string> protectionLevel_;
    corvantis::WrappedSetting<std::string> activeLevel_;
};

class TamberlynNetworkExtension : public corvantis::TamberlynIPCDelegate,
                                  public std::enable_shared_from_this<TamberlynNetworkExtension> {
    struct Passkey {};

public:
    // Created at the first call, from any thread, under a one-time initialiser.
    static const std::shared_ptr<TamberlynNetworkExtension>& shared();
    // Whether shared() has made the state yet.
    static bool sharedExists();
    // A state of its own: reads the settings, starts its server. shared() is one of these.
    static std::shared_ptr<TamberlynNetworkExtension> create(TamberlynNESettings& settings = TamberlynNESettings::shared());
    explicit TamberlynNetworkExtension(Passkey);

    // "NetworkExtension" → "NEMachServiceName" of the program's signed information.
    static std::optional<std::string> machServiceName();
    static std::optional<std::string> machServiceName(const std::optional<IPCDictionary>& signatureInfo);

    const std::shared_ptr<TamberlynIPCServer>& ipcServer() const { return ipcServer_; }
    std::shared_ptr<TamberlynIPCConnection> ipcConnection() const;
    void setIpcConnection(std::shared_ptr<TamberlynIPCConnection> connection);
    ProtectionLevel protectionLevel() const { return protectionLevel_; }
    ActiveLevel activeLevel() const { return activeLevel_; }
    // vpnRules lives on vpnRulesQueue: the accessors run there.
    std::map<std::string, VPNConnectionRule> vpnRules() const;
    void setVpnRules(std::map<std::string, VPNConnectionRule> rules);
    std::vector<std::string> vpnInterfaces() const;
    std::vector<IPNetwork> vpnNetworks() const;
    std::vector<IPNetwork> allowedExternalNetworks() const;
    const std::vector<std::string>& allowedAppBundleIDs() const { return allowedAppBundleIDs_; }
    const std::shared_ptr<platform::DispatchQueue>& vpnRulesQueue() const { return vpnRulesQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& cachedRulesQueue() const { return cachedRulesQueue_; }

    // The answer to a command: OK for "test" alone.
    static IPCDictionary reply(const std::string& command);

    bool validateCommand(const std::string& command, const IPCDictionary& data) override;
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender) override;
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override;
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override;

    void handleClientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection);
    // On vpnRulesQueue only.
    void removeRules(const std::shared_ptr<TamberlynIPCConnection>& associatedWith);
    // On cachedRulesQueue only.
    void rebuildCachedRules();
    // Sends the line to the latest client without waiting; nothing without a client.
    void relayLog(const std::string& line);

private:
    std::shared_ptr<TamberlynIPCServer> ipcServer_;
    ProtectionLevel protectionLevel_ = ProtectionLevel::off;
    ActiveLevel activeLevel_ = ActiveLevel::standard;
    std::map<std::string, VPNConnectionRule> vpnRules_; // on vpnRulesQueue_
    std::shared_ptr<platform::DispatchQueue> vpnRulesQueue_;
    std::vector<std::string> allowedAppBundleIDs_;
    std::shared_ptr<platform::DispatchQueue> cachedRulesQueue_;

    // The filters read these from their own threads while the command channel writes them,
    // so they are guarded; the lock is never held across a send.
    mutable std::mutex mutex_;
    std::shared_ptr<TamberlynIPCConnection> ipcConnection_;
    std::vector<std::string> vpnInterfaces_;
    std::vector<IPNetwork> vpnNetworks_;
    std::vector<IPNetwork> allowedExternalNetworks_;
};

} // namespace tamberlyn::extension
