#pragma once

#include "platform/foundation/PropertyList.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvantis {

class TamberlynIPCConnection;

using IPCDictionary = platform::PropertyList::Dictionary;

// The one-method interface both ends of a command-channel connection export.
class TamberlynIPCXPCProtocol {
public:
    virtual ~TamberlynIPCXPCProtocol() = default;
    virtual void message(std::optional<platform::PropertyList> message, std::function<void(IPCDictionary)> reply) = 0;
};

// Receives a connection's (or server's) incoming commands and events.
class TamberlynIPCDelegate {
public:
    virtual ~TamberlynIPCDelegate() = default;
    // False refuses the command with the "INVALID" reply.
    virtual bool validateCommand(const std::string& command, const IPCDictionary& data) = 0;
    // The reply; nothing makes it {"status": "OK"}.
    virtual std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                        const std::shared_ptr<TamberlynIPCConnection>& sender) = 0;
    virtual void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) = 0;
    // Once per connection, when it is invalidated.
    virtual void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection) = 0;
};

} // namespace corvantis
