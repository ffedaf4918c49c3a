// The per-user settings of the application and the writer of preconfigured preferences.
//
// Every setting is a WrappedSetting over the one user-defaults backend; making UserSettings
// registers each default, in declaration order, so every reader sees a value. Nothing is
// cached here: each read asks the backend and each write goes to the user defaults.
//
//   if (tamberlyn::UserSettings::shared()->reconnectOnWake.wrappedValue()) ...
//
// Tests put settings over a private user-defaults file in place with ScopedUserSettings.
#pragma once

#include "CorvantisCore/Core/SettingsBackend.hpp"
#include "CorvantisCore/Core/WrappedSetting.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tamberlyn {

class Settings {
public:
    Settings() = delete;
    // The one SettingsUserDefaults backend over the standard user defaults, made on first use.
    static std::shared_ptr<corvantis::SettingsBackend> userDefaultsBackend();
};

// The secure settings are the helper's; the application makes no GlobalSettings object.
class GlobalSettings {
public:
    GlobalSettings() = delete;
};

class UserSettings {
public:
    // The software-update framework reads this key itself; registering it turns automatic
    // update checks on by default.
    static constexpr const char* automaticUpdateChecksKey = "SUEnableAutomaticChecks";

    explicit UserSettings(std::shared_ptr<corvantis::SettingsBackend> backend);
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    // The shared settings over Settings::userDefaultsBackend(), made once and kept; the one a
    // ScopedUserSettings installed while it lives.
    static std::shared_ptr<UserSettings> shared();

    template <class T>
    using Setting = corvantis::WrappedSetting<T>;

    // In the order their defaults are registered.
    Setting<bool> firstRun;
    Setting<bool> displayWelcome;
    Setting<bool> detailsOnTop;
    Setting<std::string> menuBarIcons;
    Setting<bool> disableTimeMachine;
    Setting<bool> reconnectOnWake;
    Setting<bool> resetNetOnDisconnect;
    Setting<corvantis::SettingsDictionaryAnyArrayType> connectionOrder;
    Setting<bool> keyChainSupport;
    Setting<std::uint64_t> idleTime;
    Setting<bool> disconnectOnIdle;
    Setting<bool> rememberUsername;
    Setting<std::string> lastUsername;
    Setting<std::uint64_t> reachabilityCheckTimeout;
    Setting<bool> autoDisableDHCP;
    Setting<std::uint64_t> connectOnWakeDelay;
    Setting<std::string> openVPNVer;
    Setting<bool> offeredToImportApps;
    Setting<std::string> menuDisplayIPAddress;
    Setting<std::string> menuDisplayTraffic;
    Setting<bool> blockIPv6;
    Setting<std::string> importConnectionWithScripts;
    Setting<std::uint64_t> connectionScriptTimeout;
    Setting<std::string> menuGraphStyle;
    Setting<std::uint64_t> lastManagedBundleTime;
    Setting<std::string> tapDriver;
    Setting<bool> confirmOnQuit;
    Setting<bool> allowURLControl;
    Setting<bool> enableBetaUpdates;
    Setting<bool> automaticallyChecksForUpdates;
    // A one-time "Preconfigure" folder that could not be deleted: its "path" and "created" time.
    Setting<corvantis::SettingsDictionaryAnyType> undeletedPreconfigureSource;

    // What these settings read and write: where keys of no setting of their own are written too.
    corvantis::SettingsBackend& backend() const { return *backend_; }

private:
    std::shared_ptr<corvantis::SettingsBackend> backend_;
};

// Installs settings as UserSettings::shared() for its lifetime, restoring the ones before.
class ScopedUserSettings {
public:
    explicit ScopedUserSettings(std::shared_ptr<UserSettings> settings);
    ~ScopedUserSettings();
    ScopedUserSettings(const ScopedUserSettings&) = delete;
    ScopedUserSettings& operator=(const ScopedUserSettings&) = delete;

private:
    std::shared_ptr<UserSettings> previous_;
};

// Writes each entry with the first type it converts to exactly: String, Bool, Int, UInt,
// Float, Double, bytes, date, the lists of those in the same order, a dictionary, a list of
// dictionaries. Values of no such type are skipped. Nothing is converted recursively.
void convertPropertyListValues(const platform::PropertyList::Dictionary& values);
void convertPropertyListValues(const platform::PropertyList::Dictionary& values, corvantis::SettingsBackend& backend);

} // namespace tamberlyn
