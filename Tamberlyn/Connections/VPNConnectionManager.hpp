// The one owner of every connection: the connection list and the map by uid, the root of the
// connection tree, the queues on which the library is read and changed, library loading and the
// tree changes, toggling, connect and disconnect all, automatic reconnection and the global log.
// It is the delegate of every connection.
//
//   auto manager = VPNConnectionManager::create(makers);
//   manager->loadConnections();
//   manager->menuStructure = root;            // the status menu builds the tree
//   manager->start();
//
// Locking. `connectionsQueue` guards `connectionList` and `idToConnection`: the operations that
// say "inside connectionsQueue" expect the caller to be in a connectionsQueue->sync block;
// everything else that reads the list takes a snapshot there (snapshot()). Where both are held,
// connectionsQueue comes first and a connection's connectQueue second; nothing waits on
// connectionsQueue from inside it.
#pragma once

#include "Tamberlyn/Connections/ConnectionPrompts.hpp"
#include "Tamberlyn/Connections/ConnectionTreeNode.hpp"
#include "Tamberlyn/Connections/NetworkChangeManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
class LimitedDispatchQueue;
class OpenVPNConfiguration;
class VPNConfiguration;
} // namespace corvantis

namespace platform {
class DispatchQueue;
class SystemSleepMonitor;
} // namespace platform

namespace tamberlyn {

// One connection of the AppleScript "connectionList": the connection and its place in the list.
struct AppleScriptConnection {
    std::weak_ptr<VPNGUIConnection> connection;
    std::int64_t index = 0;
};

// What a successful import made: the uid (also the folder's name), the display name written into
// the configuration, and the protocol ("openvpn").
struct ImportedConnection {
    std::string uid;
    std::string name;
    std::string protocolName;
    bool operator==(const ImportedConnection&) const = default;
};

class VPNConnectionManager : public VPNGUIConnectionDelegate,
                             public NetworkChangeManager,
                             public std::enable_shared_from_this<VPNConnectionManager> {
public:
    using Entry = platform::PropertyList::Dictionary;
    using Order = std::vector<Entry>;
    // Makes the connection object for a configuration; nothing when it refuses the configuration.
    using ConnectionFactory = std::function<std::shared_ptr<VPNGUIConnection>(
        const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
        std::weak_ptr<VPNGUIConnectionDelegate> delegate)>;
    // Registers the sleep and wake observers; what it returns is kept while the manager lives.
    using SleepObserver = std::function<std::shared_ptr<void>(std::function<void()> willSleep,
                                                              std::function<void()> didWake)>;

    // What the manager makes and reaches outside the connection code.
    struct Makers {
        ConnectionFactory connection;
        ConnectionTreeNodeFactory node;
        SleepObserver sleepObserver;
        // Hands the manager the network events and starts them (on the main thread).
        std::function<void(std::shared_ptr<NetworkEventsDelegate>)> startNetworkEvents;
        // The views that show the library; each is called on the main queue when set.
        std::function<void(std::int64_t connected, std::int64_t connecting)> updateMenuIcon;
        std::function<void()> updateConnectionsList;
        std::function<void(bool enabled)> setDetailsItemEnabled;
        std::function<void(const std::shared_ptr<VPNGUIConnection>&, const std::string& title)> setDetailsMenuItemTitle;
        // The login and acknowledgement prompts and the alerts; nothing is shown without them.
        std::shared_ptr<ConnectionPrompts> prompts;
        // The details window's refresh for a connection; called on the main queue when set.
        std::function<void(const std::shared_ptr<VPNGUIConnection>&)> updateDetails;
        // The details window's traffic reading (bytes per second in and out) and log refresh;
        // called on the connection's own thread when set.
        std::function<void(std::uint64_t in, std::uint64_t out, const std::shared_ptr<VPNGUIConnection>&)> updateTraffic;
        std::function<void(const std::shared_ptr<VPNGUIConnection>&)> updateLog;
        // The customer edition's status window: every state change (synchronously on the main
        // thread), and every OpenVPN state the connection reports (posted to the main queue).
        std::function<void(const std::shared_ptr<VPNGUIConnection>&, VPNGUIConnection::State)> statusWindowStateChanged;
        std::function<void(const std::shared_ptr<VPNGUIConnection>&, const std::string& state)> statusWindowUpdate;
        // The DNS watch's connected and disconnected calls, on the callback thread when set.
        std::function<void(const std::shared_ptr<VPNGUIConnection>&)> dnsConnectionConnected;
        std::function<void(const std::shared_ptr<VPNGUIConnection>&)> dnsConnectionDisconnected;
        // The pauses of the sleep and reset waits; the calling thread sleeps unless set.
        std::function<void(std::chrono::seconds)> pause;
        // Whether the user may read a file the import meets; access(2) unless set.
        std::function<bool(const std::filesystem::path&)> userCanRead;

        // The system sleep monitor, network events and DNS support, and no factories or views.
        static Makers standard();
    };

    // Seconds before each automatic reconnect, by throttle level.
    static constexpr std::int64_t reconnectThrottleDelays[] = {1, 5, 5, 10, 10, 30, 60, 300, 600};
    static constexpr std::int64_t maximumReconnectThrottleLevel = 8;
    static constexpr std::size_t globalLogLineLimit = 1000;
    static constexpr const char* demoServer = "demo.tamberlyn.invalid";

    static std::shared_ptr<VPNConnectionManager> create(Makers makers = Makers::standard());
    ~VPNConnectionManager() override;
    VPNConnectionManager(const VPNConnectionManager&) = delete;
    VPNConnectionManager& operator=(const VPNConnectionManager&) = delete;

    // --- fields -------------------------------------------------------------------------------
    std::vector<std::shared_ptr<VPNGUIConnection>> connectionList;                  // on connectionsQueue
    std::map<std::string, std::shared_ptr<VPNGUIConnection>> idToConnection;        // on connectionsQueue
    std::atomic<std::int64_t> activeConnections{0};
    std::shared_ptr<ConnectionTreeNode> menuStructure;
    std::atomic<bool> ipv6Blocked{false};
    std::atomic<bool> processingNetworkReset{false};
    const std::shared_ptr<platform::DispatchQueue> networkResetQueue;
    const std::shared_ptr<platform::DispatchQueue> connectionsQueue;
    std::atomic<bool> processingSleep{false};
    std::atomic<bool> appTerminating{false};
    // Built by loadConnections(); the status menu builds the tree from it.
    Order connectionOrder;

    // --- start and lookups ----------------------------------------------------------------------
    void start();
    // Inside connectionsQueue.
    std::shared_ptr<VPNGUIConnection> connection(const std::string& uid) const;
    std::shared_ptr<VPNGUIConnection> connectionNamed(const std::string& name) const;
    std::shared_ptr<VPNGUIConnection> connectionWithInterfaceName(const std::string& interfaceName) const;
    void insertConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    // The first connection that is not disconnected, else the last one that became active and
    // is still loaded, else none.
    std::shared_ptr<VPNGUIConnection> currentConnection() const;
    // Set when a connection starts connecting or connects.
    std::optional<std::string> lastActiveConnectionUid;
    void removeConnection(const std::string& uid);
    void countNotDisconnected(std::int64_t& count) const;
    // Takes its own snapshot of the list.
    std::shared_ptr<VPNGUIConnection> latestFullDNSConnection() override;

    // What the network-change handling and the DNS support read.
    bool isProcessingSleep() const override { return processingSleep; }
    bool isAppTerminating() const override { return appTerminating; }
    std::vector<std::shared_ptr<VPNGUIConnection>> connectionListSnapshot() override { return snapshot(); }
    bool connectionListContains(const std::shared_ptr<VPNGUIConnection>& connection) override;
    std::shared_ptr<VPNGUIConnection> connectedConnection(const std::string& interfaceName) override;
    // The list as it stands, copied inside connectionsQueue; not from inside it.
    std::vector<std::shared_ptr<VPNGUIConnection>> snapshot() const;

    void refreshViews(bool menu, bool preferences, bool detailsItem);
    void refreshMenuItems(const std::shared_ptr<VPNGUIConnection>& connection);
    std::vector<AppleScriptConnection> appleScriptConnections() const;

    // --- library ---------------------------------------------------------------------------------
    static std::filesystem::path libraryFolder();
    void loadConnections();
    // Reads one library entry; nothing when it is not a readable UTF-8 "config.conf".
    static std::shared_ptr<corvantis::OpenVPNConfiguration> readLibraryConfiguration(const std::filesystem::path& folder);
    // The configuration from the bytes of a "config.conf"; nothing when they are not UTF-8.
    static std::shared_ptr<corvantis::OpenVPNConfiguration> libraryConfiguration(const std::string& bytes,
                                                                                 const std::filesystem::path& file);
    // Removes, at every depth, connection entries whose uid has no connection.
    void pruneConnectionOrder(Order& order) const;
    static void pruneConnectionOrder(Order& order, const std::function<bool(const std::string&)>& loaded);
    static bool connectionOrderContains(const std::string& uid, const Order& order);
    void addConnection(const std::string& uid, const std::string& protocolName,
                       std::shared_ptr<ConnectionTreeNode> parent = nullptr, std::int64_t position = -1);
    void addFolder();
    void moveMenuObject(const std::string& uuid, std::shared_ptr<ConnectionTreeNode> target, std::int64_t position);
    bool connectionNameExists(const std::string& name) const;
    // The uid for a new connection (an import's or the editor's): free in the library map and
    // in the library folder.
    std::string newImportUid() const;

    // --- import (VPNConnectionManagerImport.cpp) --------------------------------------------------
    // Turns an OpenVPN configuration (the file, or `configurationText` when given) into a new
    // connection folder with its files and credentials; nothing when it fails (with an alert when
    // `showAlerts`). Any thread but connectionsQueue; its questions and alerts run on the main
    // thread. A text with several "<connection>" blocks makes one connection per block.
    std::optional<ImportedConnection> importConnection(const std::filesystem::path& fromFile, bool showAlerts = false,
                                                       const std::optional<std::vector<std::string>>& existingNames = std::nullopt,
                                                       bool autoUpdate = false, bool addToManager = false,
                                                       const std::optional<std::string>& configurationText = std::nullopt,
                                                       const std::optional<std::string>& name = std::nullopt,
                                                       const std::optional<std::string>& scriptsAction = std::nullopt);
    // The smallest positive number whose text names no entry of the library folder (hidden
    // entries aside); "1" when the folder cannot be listed.
    static std::string newConnectionFolderName();
    // A file the user cannot read, read by the helper after the user has been shown its path and
    // granted administrator rights; nothing without a helper, a reply within 10 seconds or "OK".
    std::optional<std::string> readFileWithAuthorization(const std::filesystem::path& url);

    // --- linked connections (VPNConnectionManagerLinked.cpp) -------------------------------------
    // What a link's parameters (name, device, servers, username, password, certificate, key,
    // TLS key[:direction], CA, further lines) make; nothing for fewer than three.
    struct LinkedConfiguration {
        std::string text;
        std::optional<std::string> username, password;
        // The configuration gives a file to a command that reads one: a link must carry its
        // files inline, never point at the user's.
        bool namesFile = false;
    };
    static std::optional<LinkedConfiguration> linkedConfiguration(const std::vector<std::string>& parameters);
    // Imports the link's connection as a one-time connection and starts it with the link's
    // credentials. Not from connectionsQueue.
    void importLinkedConnection(const std::vector<std::string>& parameters);

    // --- toggle and reconnection -----------------------------------------------------------------
    void toggleConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    // Inside connectionsQueue.
    void connectAll();
    void disconnectAll(const std::string& reason);
    bool shouldAutoReconnect(const std::shared_ptr<VPNGUIConnection>& connection) const;
    void scheduleReconnect(const std::shared_ptr<VPNGUIConnection>& connection);
    void performReconnect(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& token);

    // --- creation and the global log -------------------------------------------------------------
    // The connection for a library entry, made by the connection factory.
    std::shared_ptr<VPNGUIConnection> makeConnection(const std::string& uid,
                                                     std::shared_ptr<corvantis::VPNConfiguration> configuration);
    static std::filesystem::path globalLogFile();
    // The global log's text; nothing when it cannot be read as UTF-8.
    static std::optional<std::string> readGlobalLog();
    // The log text after appending `line` to `existing` (nothing: no readable UTF-8 file).
    static std::string appendedGlobalLog(const std::optional<std::string>& existing, const std::string& line);

    // --- logins (VPNConnectionManagerLogin.cpp) --------------------------------------------------
    // The saved login that applies to the connection: its own, else that of the nearest folder
    // above it that shares one ("sharedAuth"). Not from inside Keychain::queue().
    std::optional<std::pair<std::string, std::string>> keychainLogin(const std::string& uid) const;
    // Stores a login typed into the prompt: for the nearest sharing folder above the connection,
    // else for the connection itself. Nothing without a tree or a node for the connection.
    void saveKeychainLogin(const std::string& username, const std::string& password,
                           const std::shared_ptr<VPNGUIConnection>& connection);
    void showAcknowledgementPrompt(const std::string& type, const std::string& message,
                                   const std::shared_ptr<VPNGUIConnection>& connection);
    // The server refused the connection's credentials: an alert whose "Disconnect" disconnects.
    void handleAuthenticationFailure(const std::shared_ptr<VPNGUIConnection>& connection);

    // --- connection scripts (VPNConnectionManagerScripts.cpp) -----------------------------------
    // The kind is "preconnectscript", "connectedscript" or "disconnectedscript".
    bool runFolderScripts(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind) override;
    // Runs an executable file with a "#!" line, in `directory`, with the connection's facts in
    // its environment, for at most the "ConnectionScriptTimeout" seconds.
    std::optional<std::string> runScript(const std::filesystem::path& url, const std::filesystem::path& directory,
                                         const std::shared_ptr<VPNGUIConnection>& connection) override;
    bool processScriptOutput(const std::string& output, const std::string& kind,
                             const std::shared_ptr<VPNGUIConnection>& connection) override;
    // The variables a script of the connection gets on top of the application's environment.
    static std::map<std::string, std::string> scriptEnvironment(const VPNGUIConnection& connection);

    // --- sleep, wake and quit ----------------------------------------------------------------
    virtual void willSleepWithSender();
    virtual void didWakeFromSleepWithSender();
    // Inside connectionsQueue.
    void disconnectForSleep(bool& disconnected);
    void reconnectAfterWake(bool force);
    void scheduleWakeReconnect();
    // The delay of the wake step for a "ConnectOnWakeDelay" value.
    static std::chrono::seconds wakeDelay(std::uint64_t setting);
    enum class TerminateReply { now, later };
    TerminateReply applicationShouldTerminate();

    // --- IPv6 blocking and network reset ---------------------------------------------------------
    // Inside connectionsQueue.
    bool ipv6BlockingNeeded() const;
    void logToActiveConnections(VPNGUIConnection::LogLevel level, const std::string& message);
    void updateIPv6Blocking();
    void resetNetwork();

    // --- VPNGUIConnectionDelegate --------------------------------------------------------------
    void connectionStateChanged(VPNGUIConnection::State state, const std::shared_ptr<VPNGUIConnection>& connection) override;
    void requestLogin(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                      const std::string& username, const std::string& password) override;
    std::shared_ptr<platform::DispatchQueue> connectionCallbackQueue() const override;
    bool appendToGlobalLog() const override;
    void setAppendToGlobalLog(bool append);
    void writeGlobalLog(const std::string& line) override;
    void logChanged(const std::shared_ptr<VPNGUIConnection>& connection) override;
    void trafficRead(std::uint64_t in, std::uint64_t out, const std::shared_ptr<VPNGUIConnection>& connection) override;
    void managementStateReported(const std::string& state, const std::shared_ptr<VPNGUIConnection>& connection) override;

    // Use create() (or std::make_shared): connections hold the manager through a weak pointer.
    explicit VPNConnectionManager(Makers makers);

private:
    void startConnection(const std::shared_ptr<VPNGUIConnection>& connection);
    void loadConnectionFolders();
    void loadDemoConnections();
    std::pair<std::shared_ptr<VPNGUIConnection>, Entry> makeDemoConnection(const std::string& name, const std::string& uid);
    std::shared_ptr<ConnectionTreeNode> makeNode(const std::string& name, const std::string& type);
    std::weak_ptr<VPNGUIConnectionDelegate> weakDelegate();
    // The node of the connection in the tree, nothing without either.
    std::shared_ptr<ConnectionTreeNode> nodeOf(const std::string& uid) const;
    void showLoginPrompt(const std::shared_ptr<VPNGUIConnection>& connection, const std::string& kind,
                         const std::optional<std::string>& username, const std::optional<std::string>& password);
    // The import's failure alert, on the main thread; nothing without prompts.
    void showImportFailure(const std::string& message);
    // The alert for a file refused as unsafe, naming what was found; nothing without prompts.
    void showUnsafeImport(const std::string& command);

    Makers makers_;
    const std::shared_ptr<platform::DispatchQueue> callbackQueue_;
    std::atomic<bool> appendToGlobalLog_{false};
    std::shared_ptr<void> sleepObservers_;
    // Count and store of activeConnections as one step, so the last store is the freshest count.
    std::mutex recountMutex_;
    // One switch of the blocking routes at a time.
    std::mutex ipv6Mutex_;
    // The held quit is answered once, whichever callbacks find the count at 0.
    std::atomic<bool> terminateAnswered_{false};

    void recountActiveConnections();
    void pauseFor(std::chrono::seconds seconds) const;
    // Counts the connections not disconnected, pausing a second between counts, ten pauses at most.
    void waitForConnectionsDown() const;
};

// Whether the application runs in demo mode (the shared delegate's flag).
bool applicationDemoMode();

} // namespace tamberlyn
