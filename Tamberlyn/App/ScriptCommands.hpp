// What outside programs ask of the running application through the control socket
// (tamberlynctl): connect and disconnect by name or all at once, the global log, whether the
// helper is installed, and the connections as objects with their properties and handlers.
// An unknown name or a refused moment (sleep, termination, a network reset) does nothing; the
// actions by name say only whether the name was found. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tamberlyn {

class VPNConnectionManager;
class VPNGUIConnection;

// The edition named in the install check when the bundle names none.
inline constexpr const char* standardEditionName = "Standard";

// One entry of the connection list as scripts see it; empty texts once its connection is gone.
class ScriptableConnection {
public:
    ScriptableConnection(std::weak_ptr<VPNGUIConnection> connection, std::int64_t index,
                         std::weak_ptr<VPNConnectionManager> manager)
        : connection_(std::move(connection)), index_(index), manager_(std::move(manager))
    {
    }
    std::int64_t index() const { return index_; }
    // The twelve properties, by their script names, in order.
    std::vector<std::pair<std::string, std::string>> properties() const;
    void connect() const;
    void disconnect() const;

private:
    std::weak_ptr<VPNGUIConnection> connection_;
    std::int64_t index_;
    std::weak_ptr<VPNConnectionManager> manager_;
};

namespace script {

// Sleep, termination and a network reset refuse every connect and disconnect.
bool actionsAllowed(const VPNConnectionManager& manager);
// False when no connection has that name.
bool connect(VPNConnectionManager& manager, const std::string& name);
bool disconnect(VPNConnectionManager& manager, const std::string& name);
void connectAll(VPNConnectionManager& manager);
void disconnectAll(VPNConnectionManager& manager);
// "Static Log:\n<the log>\nEnd Static Log\n\n"; empty when the log cannot be read.
std::string globalLog();
// "Tamberlyn (<edition>) <version> (<build>)\n" and "OK" or the helper warning.
std::string installCheck();
std::vector<ScriptableConnection> connectionList(const std::shared_ptr<VPNConnectionManager>& manager);
// The list as a JSON array of objects keyed by the property names.
std::string listJSON(const std::shared_ptr<VPNConnectionManager>& manager);

} // namespace script

} // namespace tamberlyn
