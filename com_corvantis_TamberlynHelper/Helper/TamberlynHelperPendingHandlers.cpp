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

// The application waits for the "webResponse" of its request: tell it the request failed.
std::optional<IPCDictionary> TamberlynHelper::handleSendWebRequestToTask(
    const std::string&, const std::string& uid, const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    pushWebResponse(uid, std::nullopt, sender);
    return errorReply;
}

} // namespace tamberlyn::helper
