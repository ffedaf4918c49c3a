// Clean-up of what an earlier run of the helper left behind, before the server starts.

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/Helper/LeftoverProcesses.hpp"
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"

#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace {

// Store patterns are regular expressions over whole keys; literal text must not be read as one.
std::string escapedForPattern(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

} // namespace

void TamberlynHelper::killLeftoverProcesses(const std::function<bool(const LeftoverProcess&)>& matches,
                                            const std::string& message)
{
    auto processes = readProcessTable();
    if (!processes) return;
    for (const auto& process : *processes) {
        if (process.pid == ::getpid() || !matches(process)) continue;
        if (killProcessRunning(process.pid, process.executable)) log(message + std::to_string(process.pid));
    }
}

void TamberlynHelper::cleanUpLeftoverOpenVPNProcesses()
{
    // OpenVPN starts run the adapters from the installed tools folder; the helper's own folder
    // is the other place a copy of them may have run from.
    std::set<std::filesystem::path> adapters;
    for (const auto& folder : {TamberlynHelperTools::toolsFolder(), environment_.toolsDirectory})
        for (const char* name : {"tamberlyn_openvpn", "tamberlyn_openvpn_aws"})
            if (!folder.empty()) adapters.insert(folder / name);
    auto processes = readProcessTable();
    if (!processes) return;
    std::set<pid_t> adapterPids;
    for (const auto& p : *processes)
        if (adapters.count(p.executable)) adapterPids.insert(p.pid);
    // Ours are the adapter programs from the tools folder and the openvpn they run, both as
    // the daemon user; a program that merely carries one of the names is not.
    const std::string& daemon = environment_.daemonUserName;
    killLeftoverProcesses(
        [&](const LeftoverProcess& p) {
            if (p.userName != daemon || p.executable.empty()) return false;
            return adapters.count(p.executable) > 0 || adapterPids.count(p.parentPid) > 0;
        },
        "Leftover Tamberlyn OpenVPN process cleaned up: pid ");
}

void TamberlynHelper::cleanUpLeftoverConnections()
{
    // Their programs are gone by now; the routes they added through an earlier run stay
    // until taken away here.
    RouteRecord::removeAllLeftRoutes(RouteRecord::runRouteTool);
    // Connection folders hold the profile, keys included. Ours are "connection.XXXXXX" in the
    // temporary folder, real folders of root or of the daemon user they were handed to.
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::optional<uid_t> daemon;
    if (const passwd* user = ::getpwnam(environment_.daemonUserName.c_str())) daemon = user->pw_uid;
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(temporary, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != std::string("connection.XXXXXX").size() || name.rfind("connection.", 0) != 0) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid != 0 && (!daemon || st.st_uid != *daemon)) continue;
        leftovers.push_back(entry.path());
    }
    for (const auto& folder : leftovers) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        log("Leftover Tamberlyn connection folder cleaned up: " + folder.string());
    }
}

void TamberlynHelper::cleanUpLeftoverFakeEthernetInterfaces()
{
    if (!environment_.dynamicStore) return;
    auto store = environment_.dynamicStore("Tamberlyn");
    if (!store) return;
    auto entries = store->copyMultiple({"State:/Network/Interface/feth.*/VPN"}).value_or(
        std::map<std::string, platform::PropertyList>{});
    for (const auto& [key, value] : entries) {
        const auto* dictionary = value.asDictionary();
        if (!dictionary || dictionary->empty()) continue;
        const auto* owner = value.find("Owner");
        if (!owner || !owner->isString() || *owner->asString() != "Tamberlyn") continue;
        std::vector<std::string> components;
        for (std::size_t start = 0;;) {
            auto slash = key.find('/', start);
            components.push_back(key.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (components.size() <= 3) continue;
        const std::string& name = components[3];
        corvantis::Platform::runProcess("/sbin/ifconfig", std::vector<std::string>{name, "destroy"}, std::nullopt,
                                        std::nullopt, std::nullopt, true);
        store->removeValue(key);
        log("Leftover Tamberlyn Fake Ethernet interface cleaned up: " + name);
    }
}

void TamberlynHelper::cleanUpLeftoverHelperProcessesAndKeys()
{
    // Child roles of an earlier run that had dropped to the daemon user; this service runs as
    // root and is never among them.
    const std::string& daemon = environment_.daemonUserName;
    const auto& helper = environment_.helperExecutable;
    killLeftoverProcesses([&](const LeftoverProcess& p) { return p.userName == daemon && p.executable == helper; },
                          "Leftover TamberlynHelper process cleaned up: pid ");
    restoreSystemResolver();

    if (!environment_.dynamicStore) return;
    auto store = environment_.dynamicStore("Tamberlyn");
    if (!store) return;
    // Our service ids are the prefix and a non-empty rest; the service key itself goes too.
    auto keys = store->copyKeyList("(Setup|State)" + escapedForPattern(":/Network/Service/com.corvantis.Tamberlyn.") +
                                   "[^/]+(/.*)?");
    if (!keys || keys->empty()) return;
    store->setMultiple({}, *keys, {});
    corvantis::Platform::flushSystemDNS();
    log("Leftover Tamberlyn DNS settings cleaned up");
}

void TamberlynHelper::cleanUpAfterService()
{
    cleanUpLeftoverHelperProcessesAndKeys();
    cleanUpLeftoverConnections();
    cleanUpLeftoverFakeEthernetInterfaces();
}

} // namespace tamberlyn::helper
