#include "com_corvantis_TamberlynHelper/Helper/HelperCommandTable.hpp"

#include <cmath>
#include <limits>

namespace tamberlyn::helper {

namespace {
using T = ContentType;
}

const std::vector<CommandRow>& helperCommandTable()
{
    static const std::vector<CommandRow> table{
        {"ping", {}},
        {"startOpenVPN",
         {{"configuration", T::string}, {"configDir", T::string}, {"fileData", T::stringMap}, {"version", T::string},
          {"guiVersion", T::string}}},
        {"registerInterface",
         {{"interface", T::string},
          {"dnsServers", T::stringList},
          {"winsServers", T::stringList},
          {"domain", T::string},
          {"searchDomains", T::stringList},
          {"fullDNS", T::boolean},
          {"proxies", T::valueMap},
          {"ipv4Gateway", T::string},
          {"ipv6Gateway", T::string},
          {"allowIPv4DefaultRouteOverride", T::boolean},
          {"allowIPv6DefaultRouteOverride", T::boolean},
          {"vpnServer", T::string},
          {"isRepair", T::boolean},
          {"dnsLogLevel", T::string}}},
        {"unregisterInterface", {{"interface", T::string}}},
        {"checkForCrashReport", {}},
        {"readFile", {{"path", T::string}, {"authorization", T::string}}},
        {"readTunnelblickConnections", {{"authorization", T::string}}},
        {"getSecureGlobalSetting", {{"setting", T::string}}},
        {"setSecureGlobalSetting", {{"setting", T::string}, {"value", T::integer}, {"authorization", T::string}}},
        {"addBlockIPv6Routes", {}},
        {"removeBlockIPv6Routes", {}},
        {"killTimeMachine", {}},
        {"startTimeMachine", {}},
        {"resetNetwork", {}},
        {"sendManagementStringToTask", {{"data", T::string}}},
        {"sendWebRequestToTask", {{"url", T::string}, {"uid", T::string}}},
        {"terminateTask", {}},
        {"automaticUpdateSupport", {}},
        {"uninstallHelper", {{"authorization", T::string}}},
        {"installHelperTools", {{"appBundlePath", T::string}}},
        {"updateHelper", {{"appBundlePath", T::string}}},
        {"enableDHCPAndAutoIPv6", {{"enableDHCP", T::boolean}, {"enableAutoIPv6", T::boolean}, {"interface", T::string}}},
        {"disableDHCPAndAutoIPv6",
         {{"disableDHCP", T::boolean}, {"disableAutoIPv6", T::boolean}, {"ipSettings", T::valueMap},
          {"interface", T::string}}},
    };
    return table;
}

const CommandRow* findCommand(std::string_view command)
{
    for (const auto& row : helperCommandTable())
        if (row.command == command) return &row;
    return nullptr;
}

bool isLimitedAccessCommand(std::string_view command)
{
    return command == "ping" || command == "uninstallHelper";
}

bool hasContentType(const platform::PropertyList& value, ContentType type)
{
    switch (type) {
    case T::string:
        return value.isString();
    case T::integer:
        if (value.isInteger()) return value.asInt64().has_value();
        // A whole real converts as the number bridging does; a fraction or an out-of-range
        // value does not.
        if (auto real = value.asReal()) {
            return std::isfinite(*real) && std::trunc(*real) == *real && *real >= -9223372036854775808.0 &&
                   *real < 9223372036854775808.0;
        }
        return false;
    case T::boolean:
        return value.isBool();
    case T::stringList: {
        const auto* array = value.asArray();
        if (!array) return false;
        for (const auto& element : *array)
            if (!element.isString()) return false;
        return true;
    }
    case T::stringMap: {
        const auto* dictionary = value.asDictionary();
        if (!dictionary) return false;
        for (const auto& [key, element] : *dictionary)
            if (!element.isString()) return false;
        return true;
    }
    case T::valueMap:
        return value.isDictionary();
    }
    return false;
}

std::optional<IPCDictionary> extractContent(const CommandRow& row, const IPCDictionary& content)
{
    IPCDictionary values;
    for (const auto& key : row.keys) {
        auto it = content.find(key.name);
        if (it == content.end() || !hasContentType(it->second, key.type)) return std::nullopt;
        values.emplace(std::string(key.name), it->second);
    }
    return values;
}

} // namespace tamberlyn::helper
