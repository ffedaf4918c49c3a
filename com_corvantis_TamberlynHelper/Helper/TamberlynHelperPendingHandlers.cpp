// Handlers whose work this helper build cannot do yet. Each answers with its command's
// failure reply, or {"status": "ERROR"} where the command has none, so that no client ever
// takes an unserved command for a done one. A handler moves out of this file when its work
// is built.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

namespace tamberlyn::helper {

namespace {
const IPCDictionary errorReply{{"status", "ERROR"}};
}

void TamberlynHelper::handleRegisterInterface(IPCDictionary& reply, const std::string&, bool, const std::string&,
                                              const std::vector<std::string>&, const std::vector<std::string>&,
                                              const std::vector<std::string>&, const std::string&, const IPCDictionary&,
                                              const std::string&, const std::shared_ptr<TamberlynIPCConnection>&,
                                              const std::string&)
{
    reply["status"] = "FAIL";
}

std::optional<IPCDictionary> TamberlynHelper::handleUnregisterInterface(const std::string&) { return errorReply; }

std::optional<IPCDictionary> TamberlynHelper::handleAddBlockIPv6Routes() { return errorReply; }
std::optional<IPCDictionary> TamberlynHelper::handleRemoveBlockIPv6Routes() { return errorReply; }
std::optional<IPCDictionary> TamberlynHelper::handleResetNetwork() { return errorReply; }

// The application waits for the "webResponse" of its request: tell it the request failed.
std::optional<IPCDictionary> TamberlynHelper::handleSendWebRequestToTask(
    const std::string&, const std::string& uid, const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    pushWebResponse(uid, std::nullopt, sender);
    return errorReply;
}

std::optional<IPCDictionary> TamberlynHelper::handleEnableDHCPAndAutoIPv6(bool, bool, const std::string&)
{
    return errorReply;
}

std::optional<IPCDictionary> TamberlynHelper::handleDisableDHCPAndAutoIPv6(bool, bool, const IPCDictionary&,
                                                                           const std::string&)
{
    return errorReply;
}

} // namespace tamberlyn::helper
