// The dispatcher: the limited-access rule, the content keys of each command and the queue
// each handler runs on.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperCommandTable.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn::helper {

namespace {

// Turns a command name and its dictionary into a call of the matching handler, and answers INVALID
// when a check fails. processCommand looks at the sender's access, finds the command's row, lets
// extractContent check and extract the data, and only then reaches the chain of branches. The
// small readers look nothing up twice and test nothing, so they may only be given the extracted
// dictionary and keys that the command's row guarantees. Interface registration and the tools
// install are run on their queues from here; the other handlers are called directly on the calling
// thread.
const std::string& text(const IPCDictionary& values, const char* key)
{
    return *values.find(key)->second.asString();
}

bool flag(const IPCDictionary& values, const char* key)
{
    return *values.find(key)->second.asBool();
}

std::int64_t integer(const IPCDictionary& values, const char* key)
{
    const auto& value = values.find(key)->second;
    if (auto i = value.asInt64()) return *i;
    return static_cast<std::int64_t>(*value.asReal());
}

// Copies the elements in their order, duplicates included; an empty array gives an empty list.
// Each element has to be a string already, since the result of asString is dereferenced untested.
std::vector<std::string> strings(const IPCDictionary& values, const char* key)
{
    std::vector<std::string> list;
    for (const auto& element : *values.find(key)->second.asArray()) list.push_back(*element.asString());
    return list;
}

std::map<std::string, std::string> stringMap(const IPCDictionary& values, const char* key)
{
    std::map<std::string, std::string> map;
    for (const auto& [k, v] : *values.find(key)->second.asDictionary()) map.emplace(k, *v.asString());
    return map;
}

// Hands out a reference into the caller's dictionary, not a copy, so it is valid only as long as
// that dictionary lives.
const IPCDictionary& valueMap(const IPCDictionary& values, const char* key)
{
    return *values.find(key)->second.asDictionary();
}

} // namespace

std::optional<IPCDictionary> TamberlynHelper::processCommand(const std::string& command, const IPCDictionary& data,
                                                             const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    const IPCDictionary invalidReply{{"status", "INVALID"}};
    // Coming before the lookup, this gives a limited client the same INVALID for an unknown
    // command as for one it may not use. A null sender skips this test and the later recheck.
    if (sender && sender->shouldLimitAccess() && !isLimitedAccessCommand(command)) return invalidReply;
    const CommandRow* row = findCommand(command);
    if (!row) return invalidReply;
    // Owns the extracted values until processCommand returns. The handlers get references into it,
    // so work that outlives the call needs its own copies.
    auto values = extractContent(*row, data);
    if (!values) return invalidReply;
    // What a full-access command does is done for the code that runs in the peer now.
    if (sender && ipc_ && !isLimitedAccessCommand(command) && !ipc_->recheckFullAccess(sender)) return invalidReply;
    const IPCDictionary& v = *values;

    // Even the fixed replies sit below the checks, so a ping that fails one of them gets INVALID
    // and not pong.
    if (command == "ping") return IPCDictionary{{"status", "OK"}, {"output", "pong"}};
    if (command == "startOpenVPN")
        return handleStartOpenVPN(text(v, "configuration"), stringMap(v, "fileData"), text(v, "guiVersion"), sender);
    if (command == "registerInterface") {
        IPCDictionary reply{{"status", "OK"}};
        // The block captures reply, v and sender by reference. That works because sync returns
        // only after the block has run, by when the handler has had its chance to change the
        // initial OK.
        interfaceQueue_->sync([&] {
            handleRegisterInterface(reply, text(v, "interface"), flag(v, "fullDNS"), text(v, "domain"),
                                    strings(v, "searchDomains"), strings(v, "dnsServers"), strings(v, "winsServers"),
                                    text(v, "ipv4Gateway"), valueMap(v, "proxies"), text(v, "vpnServer"), sender,
                                    text(v, "dnsLogLevel"));
        });
        return reply;
    }
    if (command == "unregisterInterface") return handleUnregisterInterface(text(v, "interface"));
    if (command == "checkForCrashReport") return handleCheckForCrashReport();
    if (command == "readFile") return handleReadFile(text(v, "path"), text(v, "authorization"), sender);
    if (command == "readTunnelblickConnections") return handleReadTunnelblickConnections(text(v, "authorization"), sender);
    if (command == "getSecureGlobalSetting") return handleGetSecureGlobalSetting(text(v, "setting"));
    if (command == "setSecureGlobalSetting")
        return handleSetSecureGlobalSetting(text(v, "setting"), integer(v, "value"), text(v, "authorization"), sender);
    if (command == "addBlockIPv6Routes") return handleAddBlockIPv6Routes();
    if (command == "removeBlockIPv6Routes") return handleRemoveBlockIPv6Routes();
    if (command == "killTimeMachine") return handleTimeMachine({"disable"});
    if (command == "startTimeMachine") return handleTimeMachine({"enable"});
    if (command == "resetNetwork") return handleResetNetwork();
    if (command == "sendManagementStringToTask") return handleSendManagementStringToTask(text(v, "data"), sender);
    if (command == "sendWebRequestToTask") return handleSendWebRequestToTask(text(v, "url"), text(v, "uid"), sender);
    if (command == "terminateTask") return handleTerminateTask(sender);
    if (command == "automaticUpdateSupport") return IPCDictionary{{"status", "OK"}, {"updateSupport", true}};
    if (command == "uninstallHelper") return handleUninstallHelper(text(v, "authorization"), sender);
    if (command == "installHelperTools") {
        // Takes its turn on updateQueue_ and waits there for the handler's reply, which keeps the
        // captured references valid.
        return updateQueue_->syncResult([&] { return handleInstallHelperTools(text(v, "appBundlePath")); });
    }
    if (command == "updateHelper") return handleUpdateHelper(text(v, "appBundlePath"));
    if (command == "enableDHCPAndAutoIPv6")
        return handleEnableDHCPAndAutoIPv6(flag(v, "enableDHCP"), flag(v, "enableAutoIPv6"), text(v, "interface"));
    if (command == "disableDHCPAndAutoIPv6")
        return handleDisableDHCPAndAutoIPv6(flag(v, "disableDHCP"), flag(v, "disableAutoIPv6"),
                                            valueMap(v, "ipSettings"), text(v, "interface"));
    // Reached when a command has a row in the table but no branch above, so a new command needs
    // both.
    return invalidReply;
}

// Part of the task bookkeeping the disconnect of a client needs: the tasks this client
// started are asked to end.
std::optional<IPCDictionary> TamberlynHelper::handleTerminateTask(const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    // activeTasks_ belongs to this queue. A task is chosen by its connection object, so tasks of
    // other connections keep running. The loop walks the list itself, so terminateProcess must not
    // remove entries from it during the call.
    activeTasksQueue_->sync([&] {
        for (const auto& task : activeTasks_)
            if (task->ipcClient() == sender) task->terminateProcess(std::nullopt);
    });
    return std::nullopt;
}

} // namespace tamberlyn::helper
