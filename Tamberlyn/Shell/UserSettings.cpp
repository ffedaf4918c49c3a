/*
 * Builds the per-user settings over one backend and writes preconfigured property-list values into
 * it. Readers go through UserSettings::shared(), which hands out the settings a ScopedUserSettings
 * installed, or else a lazily made set over the standard user defaults; a mutex guards the
 * installed pointer. Preconfigured values take another path: each one runs through an ordered
 * chain of exact conversions, and the first that loses nothing decides the type it is stored with.
 */
#include "Tamberlyn/Shell/UserSettings.hpp"

#include "CorvantisCore/Core/SettingsUserDefaults.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tamberlyn {

using platform::PropertyList;

// The function-local static is initialised once even when threads race, so shared() and the
// one-argument convertPropertyListValues work on the same backend object.
std::shared_ptr<corvantis::SettingsBackend> Settings::userDefaultsBackend()
{
    static const auto backend = std::make_shared<corvantis::SettingsUserDefaults>();
    return backend;
}

// Members are initialised in the order the header declares them, whatever the order of this list,
// so moving a setting there changes when its default is registered. Each setting gets its own copy
// of the pointer to the same backend.
UserSettings::UserSettings(std::shared_ptr<corvantis::SettingsBackend> b)
    : firstRun(true, "FirstRun", b),
      displayWelcome(false, "DisplayWelcome", b),
      detailsOnTop(true, "DetailsOnTop", b),
      menuBarIcons("Default", "MenuBarIcons", b),
      disableTimeMachine(false, "DisableTimeMachine", b),
      reconnectOnWake(true, "ReconnectOnWake", b),
      resetNetOnDisconnect(false, "ResetNetOnDisconnect", b),
      connectionOrder({}, "ConnectionOrder", b),
      keyChainSupport(true, "KeyChainSupport", b),
      idleTime(10, "IdleTime", b),
      disconnectOnIdle(false, "DisconnectOnIdle", b),
      rememberUsername(false, "RememberUsername", b),
      lastUsername("", "LastUsername", b),
      reachabilityCheckTimeout(10, "ReachabilityCheckTimeout", b),
      autoDisableDHCP(true, "AutoDisableDHCP", b),
      connectOnWakeDelay(4, "ConnectOnWakeDelay", b),
      openVPNVer("Automatic", "OpenVPNVer", b),
      offeredToImportApps(false, "OfferedToImportApps", b),
      menuDisplayIPAddress("ipv4", "MenuDisplayIPAddress", b),
      menuDisplayTraffic("totals", "MenuDisplayTraffic", b),
      blockIPv6(false, "BlockIPv6", b),
      importConnectionWithScripts("ask", "ImportConnectionWithScripts", b),
      connectionScriptTimeout(60, "ConnectionScriptTimeout", b),
      menuGraphStyle("bar", "MenuGraphStyle", b),
      lastManagedBundleTime(0, "LastManagedBundleTime", b),
      tapDriver("automatic", "TapDriver", b),
      confirmOnQuit(true, "ConfirmOnQuit", b),
      allowURLControl(false, "AllowURLControl", b),
      enableBetaUpdates(false, "EnableBetaUpdates", b),
      automaticallyChecksForUpdates(true, automaticUpdateChecksKey, b),
      undeletedPreconfigureSource({}, "UndeletedPreconfigureSource", b),
      backend_(b)
{
}

namespace {

std::mutex sharedMutex;
std::shared_ptr<UserSettings> installed; // guarded by sharedMutex

} // namespace

std::shared_ptr<UserSettings> UserSettings::shared()
{
    {
        std::lock_guard lock(sharedMutex);
        // The returned copy shares ownership, so a caller can go on using these settings after the
        // scope that installed them has ended.
        if (installed) return installed;
    }
    // Reached only when nothing is installed: a test that installs its settings first does not
    // cause the ones over the real user defaults to be made here.
    static const auto settings = std::make_shared<UserSettings>(Settings::userDefaultsBackend());
    return settings;
}

ScopedUserSettings::ScopedUserSettings(std::shared_ptr<UserSettings> settings)
{
    std::lock_guard lock(sharedMutex);
    // The settings installed before are kept for the destructor, so scopes can nest, but they must
    // end in reverse order, as each puts back what it found. Installing null makes shared() fall
    // back to the default settings.
    previous_ = std::exchange(installed, std::move(settings));
}

ScopedUserSettings::~ScopedUserSettings()
{
    std::lock_guard lock(sharedMutex);
    installed = std::move(previous_);
}

// --- preconfigured preferences -----------------------------------------------------------------

namespace {

// Exact conversions of one property-list value, as a number bridges to each type.
std::optional<std::string> asString(const PropertyList& v)
{
    if (const auto* s = v.asString()) return *s;
    return std::nullopt;
}

// Only 0 and 1 count as booleans among numbers. As this is tried before the integers, a plain
// integer 1 is stored as true, while 2 is refused here and goes on to asInt.
std::optional<bool> asBool(const PropertyList& v)
{
    if (v.isBool()) return v.asBool();
    if (v.isInteger()) {
        if (const auto i = v.asInt64(); i && (*i == 0 || *i == 1)) return *i == 1;
        return std::nullopt;
    }
    if (const auto d = v.asReal(); d && v.isReal() && (*d == 0.0 || *d == 1.0)) return *d == 1.0;
    return std::nullopt;
}

// A real passes only when it is whole and in range: 3.0 gives 3, while 2.5, NaN and infinity give
// nothing. The range check must come before the cast, which is undefined for a value that does not
// fit.
std::optional<std::int64_t> asInt(const PropertyList& v)
{
    if (v.isBool()) return *v.asBool() ? 1 : 0;
    if (v.isInteger()) return v.asInt64();
    if (v.isReal()) {
        const double d = *v.asReal();
        // 2^63 is exact as a double and is the first value out of range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -std::ldexp(1.0, 63) && d < std::ldexp(1.0, 63))
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Matters for what asInt has refused: a real of 2^63 is too large there but fits here, where the
// limit is 2^64.
std::optional<std::uint64_t> asUInt(const PropertyList& v)
{
    if (v.isBool()) return *v.asBool() ? 1u : 0u;
    if (v.isInteger()) return v.asUInt64();
    if (v.isReal()) {
        const double d = *v.asReal();
        if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < std::ldexp(1.0, 64))
            return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const PropertyList& v)
{
    if (v.isBool()) return *v.asBool() ? 1.0 : 0.0;
    if (v.isReal()) return v.asReal();
    if (v.isInteger()) {
        // Only integers a double holds exactly.
        if (const auto i = v.asInt64()) {
            const double d = static_cast<double>(*i);
            // The largest int64, 2^63 - 1, rounds up to 2^63 as a double, and casting that back
            // would be undefined, so the bound is tested first. The round trip then finds lost
            // digits: 2^53 + 1 comes back as 2^53 and is refused.
            if (d < std::ldexp(1.0, 63) && static_cast<std::int64_t>(d) == *i) return d;
            return std::nullopt;
        }
        if (const auto u = v.asUInt64()) {
            const double d = static_cast<double>(*u);
            if (d < std::ldexp(1.0, 64) && static_cast<std::uint64_t>(d) == *u) return d;
        }
    }
    return std::nullopt;
}

std::optional<float> asFloat(const PropertyList& v)
{
    const auto d = asDouble(v);
    if (!d) return std::nullopt;
    // NaN differs from itself, so the comparison below would refuse it; it is passed on here
    // instead.
    if (std::isnan(*d)) return std::numeric_limits<float>::quiet_NaN();
    const float f = static_cast<float>(*d);
    // 0.5 survives the trip through float and is stored as one; 0.1 does not, and is left for
    // asDouble.
    if (static_cast<double>(f) != *d) return std::nullopt;
    return f;
}

std::optional<platform::Data> asData(const PropertyList& v)
{
    if (const auto* d = v.asData()) return *d;
    return std::nullopt;
}

std::optional<platform::Date> asDate(const PropertyList& v)
{
    if (v.isDate()) return v.asDate();
    return std::nullopt;
}

std::optional<PropertyList::Dictionary> asDictionary(const PropertyList& v)
{
    if (const auto* d = v.asDictionary()) return *d;
    return std::nullopt;
}

// All or nothing: one element that does not convert rejects the whole list for this type. An empty
// list converts to whatever type is asked for first.
template <class T, class Convert>
std::optional<std::vector<T>> asList(const PropertyList::Array& array, Convert convert)
{
    std::vector<T> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        auto converted = convert(element);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
    }
    return out;
}

// Tries each conversion in turn and writes the first that succeeds; false when none does.
template <class Convert, class... More>
bool writeFirst(corvantis::SettingsBackend& backend, const std::string& key, Convert convert, More... more)
{
    // The conversions are closures so that later ones run only when the earlier ones have failed.
    // The type of the value found selects the overload of set.
    if (auto value = convert()) {
        backend.set(key, *value);
        return true;
    }
    if constexpr (sizeof...(More) > 0)
        return writeFirst(backend, key, more...);
    else
        return false;
}

void convertOne(corvantis::SettingsBackend& backend, const std::string& key, const PropertyList& value)
{
    if (const auto* array = value.asArray()) {
        const auto& a = *array;
        // The order decides the stored type: [0, 1] becomes a list of booleans, [1, 2] a list of
        // integers, and an empty list a list of strings. A mixed list such as ["a", 1] fits none
        // and is not written.
        writeFirst(
            backend, key, [&] { return asList<std::string>(a, asString); }, [&] { return asList<bool>(a, asBool); },
            [&] { return asList<std::int64_t>(a, asInt); }, [&] { return asList<std::uint64_t>(a, asUInt); },
            [&] { return asList<float>(a, asFloat); }, [&] { return asList<double>(a, asDouble); },
            [&] { return asList<platform::Data>(a, asData); }, [&] { return asList<platform::Date>(a, asDate); },
            [&]() -> std::optional<corvantis::SettingsDictionaryAnyArrayType> {
                auto dictionaries = asList<PropertyList::Dictionary>(a, asDictionary);
                if (!dictionaries) return std::nullopt;
                return corvantis::SettingsDictionaryAnyArrayType{std::move(*dictionaries)};
            });
        return;
    }
    // Same order as for lists, so the narrower type wins: 5 is stored as an integer, 2.5 as a
    // float, 0.1 as a double.
    writeFirst(
        backend, key, [&] { return asString(value); }, [&] { return asBool(value); }, [&] { return asInt(value); },
        [&] { return asUInt(value); }, [&] { return asFloat(value); }, [&] { return asDouble(value); },
        [&] { return asData(value); }, [&] { return asDate(value); },
        [&]() -> std::optional<corvantis::SettingsDictionaryAnyType> {
            auto dictionary = asDictionary(value);
            if (!dictionary) return std::nullopt;
            return corvantis::SettingsDictionaryAnyType{std::move(*dictionary)};
        });
}

} // namespace

void convertPropertyListValues(const PropertyList::Dictionary& values, corvantis::SettingsBackend& backend)
{
    for (const auto& [key, value] : values) convertOne(backend, key, value);
}

void convertPropertyListValues(const PropertyList::Dictionary& values)
{
    // This goes to the standard user defaults even while a ScopedUserSettings is installed; to
    // write elsewhere, pass the backend to the other overload.
    convertPropertyListValues(values, *Settings::userDefaultsBackend());
}

} // namespace tamberlyn
