/*
 * Turns requests from scripts into calls on the connection manager and its connections, and turns
 * their state into text. Requests by name look the connection up on the manager's queue, then
 * check actionsAllowed, then act. ScriptableConnection does the same for one list entry, but holds
 * the manager and the connection weakly, so an entry kept too long does nothing. The JSON list is
 * built from the same properties a single entry gives.
 */
#include "Tamberlyn/App/ScriptCommands.hpp"

#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Bundle.hpp"

#include <nlohmann/json.hpp>

namespace tamberlyn {

namespace {

// Shared by the disconnect of one entry, by name and of all, so the three give the same reason.
constexpr const char* disconnectReason = "AppleScript Disconnect";

// Runs the start on the connection's own queue and waits for it, which is why capturing by
// reference is enough. The callers check actionsAllowed first; nothing here does.
void start(VPNGUIConnection& connection)
{
    connection.connectQueue->sync([&] { connection.startProcessingThread(std::nullopt, std::nullopt); });
}

// The lookup runs on the queue that connectAll and disconnectAll also use. The returned pointer
// keeps the connection alive for the caller after the queue has moved on; null means no such name.
std::shared_ptr<VPNGUIConnection> named(VPNConnectionManager& manager, const std::string& name)
{
    return manager.connectionsQueue->syncResult([&] { return manager.connectionNamed(name); });
}

} // namespace

std::vector<std::pair<std::string, std::string>> ScriptableConnection::properties() const
{
    // The order here must match the order of the put calls below, because values are paired with
    // names by position alone. A new property needs its name and its put at the same place.
    static const char* const names[] = {"name",        "state",          "timeConnected",     "IPv4Address",
                                        "IPv6Address", "serverIPv4Address", "serverIPv6Address", "serverAddress",
                                        "networkInterface", "trafficInTotal", "trafficOutTotal", "configuration"};
    std::vector<std::pair<std::string, std::string>> values;
    // All names are entered before anything is read, so a lost connection still yields the full
    // set of keys with empty texts. It also means the vector no longer grows while the iterator
    // below walks it.
    for (const char* name : names) values.emplace_back(name, std::string());
    auto connection = connection_.lock();
    if (!connection) return values;
    auto at = values.begin();
    // Fills the next value and steps on. There is no bounds check, so one put more than there are
    // names would write past the end.
    auto put = [&](std::string value) { (at++)->second = std::move(value); };
    put(connection->name());
    put(VPNGUIConnection::rawValue(connection->stateWithReason().state));
    put(connection->connectedTimeDescription());
    put(connection->ipv4Address ? connection->ipv4Address->address() : std::string());
    put(connection->ipv6Address ? connection->ipv6Address->address() : std::string());
    put(connection->serverIPv4Address ? connection->serverIPv4Address->description() : std::string());
    put(connection->serverIPv6Address ? connection->serverIPv6Address->description() : std::string());
    put(connection->configuredServer().value_or(std::string()));
    put(connection->networkInterface ? connection->networkInterface->bsdAdapter.value_or(std::string()) : std::string());
    // Both totals come from one call, so they belong to the same reading.
    const auto traffic = connection->trafficTotalStrings();
    put(traffic.first);
    put(traffic.second);
    auto configuration = connection->vpnConfiguration();
    put(configuration ? configuration->generateRawConfigurationData() : std::string());
    return values;
}

void ScriptableConnection::connect() const
{
    auto manager = manager_.lock();
    auto connection = connection_.lock();
    // Both pointers are locked for the whole call, so neither object can go away between the check
    // and the start.
    if (manager && connection && script::actionsAllowed(*manager)) start(*connection);
}

void ScriptableConnection::disconnect() const
{
    auto manager = manager_.lock();
    auto connection = connection_.lock();
    if (manager && connection && script::actionsAllowed(*manager)) connection->disconnect(true, disconnectReason);
}

namespace script {

bool actionsAllowed(const VPNConnectionManager& manager)
{
    return !manager.processingSleep && !manager.appTerminating && !manager.processingNetworkReset;
}

// A refused moment still returns true when the name exists: during sleep, a known name gives true
// and nothing starts.
bool connect(VPNConnectionManager& manager, const std::string& name)
{
    auto connection = named(manager, name);
    if (connection && actionsAllowed(manager)) start(*connection);
    return connection != nullptr;
}

bool disconnect(VPNConnectionManager& manager, const std::string& name)
{
    auto connection = named(manager, name);
    if (connection && actionsAllowed(manager)) connection->disconnect(true, disconnectReason);
    return connection != nullptr;
}

void connectAll(VPNConnectionManager& manager)
{
    if (actionsAllowed(manager)) manager.connectionsQueue->sync([&] { manager.connectAll(); });
}

void disconnectAll(VPNConnectionManager& manager)
{
    if (actionsAllowed(manager)) manager.connectionsQueue->sync([&] { manager.disconnectAll(disconnectReason); });
}

std::string globalLog()
{
    auto text = VPNConnectionManager::readGlobalLog();
    if (!text) return {};
    // The frame is added around an empty log too, so a caller can tell an empty log from an
    // unreadable one, which gives an empty string.
    return "Static Log:\n" + *text + "\nEnd Static Log\n\n";
}

std::string installCheck()
{
    std::string edition = standardEditionName;
    // The bundle's entry replaces the default only when it is a string; an entry of another type
    // is passed over.
    if (const auto* value = platform::Bundle::main().objectForInfoDictionaryKey("KRTamberlynEdition"); value && value->isString())
        edition = *value->asString();
    BlessTamberlynHelper helper;
    // Only needsInstall brings the warning; every other status is reported as OK.
    const bool missing = helper.helperStatus() == HelperStatus::needsInstall;
    return "Tamberlyn (" + edition + ") " + Application::shortVersion() + " (" + Application::bundleVersion() + ")\n" +
           (missing ? "WARNING: Helper Tool Not Installed" : "OK");
}

std::vector<ScriptableConnection> connectionList(const std::shared_ptr<VPNConnectionManager>& manager)
{
    std::vector<ScriptableConnection> list;
    // With no manager the list is empty, and listJSON then writes "[]".
    if (!manager) return list;
    for (const auto& entry : manager->appleScriptConnections()) list.emplace_back(entry.connection, entry.index, manager);
    return list;
}

std::string listJSON(const std::shared_ptr<VPNConnectionManager>& manager)
{
    // The ordered JSON type keeps keys in insertion order, so each object lists its properties in
    // the order properties() gives; the plain type would sort them by name.
    auto array = nlohmann::ordered_json::array();
    for (const auto& connection : connectionList(manager)) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : connection.properties()) object[key] = value;
        array.push_back(std::move(object));
    }
    // Texts that are no UTF-8 (a configuration's bytes) are written with replacement characters.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace script

} // namespace tamberlyn
