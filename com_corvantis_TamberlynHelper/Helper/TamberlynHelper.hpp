#pragma once

// The helper service: owns the command-channel server, the running OpenVPN tasks, the idle
// timer, the keeper of the tasks' configuration directories and the four serial queues the
// command handlers run on. One instance per service process.

#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperTask.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class CrashReporter;
class DispatchQueue;
} // namespace platform

namespace corvantis {
class TamberlynIPCServer;
}

namespace tamberlyn::helper {

struct HelperUpdateServices;
class DNSProxyControl;
class InterfaceRegistration;
class NetworkChores;
class ResolverApplier;
class ServiceGuard;
using corvantis::IPCDictionary;
using corvantis::TamberlynIPCConnection;

// The parts of the service's surroundings that tests replace.
struct HelperServiceEnvironment {
    // The idle exit: `idlePasses` sleeps of `idlePassInterval` after the last client left.
    int idlePasses = 120;
    std::chrono::milliseconds idlePassInterval{1000};
    // The shutdown's wait for tasks to leave the list.
    int shutdownWaitPasses = 16;
    std::chrono::milliseconds shutdownWaitInterval{500};
    // The will-sleep hold.
    int sleepWaitPasses = 20;
    std::chrono::milliseconds sleepWaitInterval{1000};
    std::chrono::seconds directoryRefreshInterval{3600};

    // Ends the process; the default flushes standard output and exits without running the
    // destructors of objects other threads still use.
    std::function<void(int status)> exitProcess;
    // The command-channel server; the default serves the service named by our signed
    // bundle identifier.
    std::function<std::shared_ptr<corvantis::TamberlynIPCServer>(std::shared_ptr<corvantis::TamberlynIPCDelegate>)>
        makeServer;
    // Starts watching for system sleep, calling the handler before each; the result keeps
    // the watch alive. The default is logind's notice (none without a system bus).
    std::function<std::shared_ptr<void>(std::function<void()> willSleep)> observeSleep;
    // The dynamic store (the program passes the system's); without one the clean-ups that
    // need it are skipped.
    HelperDynamicStoreFactory dynamicStore;
    // Removes network services that no set links any more (the program passes the system's).
    std::function<void()> cleanUpUnlinkedServices;
    // Lines for the system log.
    std::function<void(const std::string&)> log;
    // The account child roles and OpenVPN drop to.
    std::string daemonUserName = "_tamberlyn";
    // The helper's tools folder (the OpenVPN programs) and the helper's installed path, whose
    // processes the leftover clean-up recognises by executable.
    std::filesystem::path toolsDirectory;
    std::filesystem::path helperExecutable;
    bool captureCrashes = true;
    // What the update and uninstall touch (HelperUpdate.hpp); the machine's own when empty.
    std::shared_ptr<const HelperUpdateServices> update;
    // The DNS proxy the registrations start; none: a DNSProxyTask running this helper's
    // executable in its engine mode.
    std::shared_ptr<DNSProxyControl> dnsProxyTask;
    // Points the system resolver at the proxy (or the full-DNS servers); none: the system's,
    // which leaves the resolver alone when TAMBERLYN_APPLY_SYSTEM_DNS is 0.
    std::shared_ptr<ResolverApplier> resolverApplier;
    // A guard child (ServiceGuard.hpp) puts back what the service changed once it ends, however
    // it ends; the program's service has one, services made in a test's own process none.
    bool guarded = false;
};

class TamberlynHelper : public std::enable_shared_from_this<TamberlynHelper> {
public:
    static constexpr const char* fullServiceId = "com.corvantis.Tamberlyn.primary";
    static constexpr const char* reportsFolderName = "com.corvantis.Tamberlyn.helper.reports";

    static std::shared_ptr<TamberlynHelper> create(HelperServiceEnvironment environment = {});
    ~TamberlynHelper();
    TamberlynHelper(const TamberlynHelper&) = delete;
    TamberlynHelper& operator=(const TamberlynHelper&) = delete;

    // Cleans up leftovers, starts the idle timer, watches for sleep and serves the command
    // channel on the calling (main) thread until the server stops.
    void run();

    // --- the command channel's delegate --------------------------------------------------
    bool validateCommand(const std::string& command, const IPCDictionary& data);
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender);
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection);
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection);

    // --- life cycle ---------------------------------------------------------------------
    void startIdleTimer();
    // SIGTERM and SIGINT: shuts down when no client is connected (and no shutdown runs), or
    // while an update or uninstall runs; otherwise ignored.
    void handleSignal();
    void shutdown();
    void deviceWillSleep();
    void waitForTasksBeforeSleep();

    // --- leftovers of an earlier run -----------------------------------------------------
    void cleanUpLeftoverOpenVPNProcesses();
    void cleanUpLeftoverConnections();
    void cleanUpLeftoverFakeEthernetInterfaces();
    void cleanUpLeftoverHelperProcessesAndKeys();
    // The guard's sweep once its service has ended: the DNS engine, the resolver and the store's
    // services first (every name lookup of the machine waits on them), then the routes, the
    // connection folders and the fake Ethernet interfaces.
    void cleanUpAfterService();

    // --- tasks --------------------------------------------------------------------------
    void addTask(std::shared_ptr<HelperTask> task);
    void removeTask(const std::shared_ptr<HelperTask>& task);  // on activeTasksQueue
    std::size_t activeTaskCount();
    void updateTempDirectoryManagement();
    void touchConfigurationDirectories();  // on activeTasksQueue
    // Run when a task's process has ended.
    void taskDidTerminate(const std::shared_ptr<TamberlynIPCConnection>& client,
                          const std::optional<std::filesystem::path>& temporaryDirectory,
                          const std::weak_ptr<HelperTask>& task, const std::function<void()>& stopObfuscation = {});

    // --- pushes to the application, never waiting ----------------------------------------
    void pushTaskOutput(const std::string& line, const std::shared_ptr<TamberlynIPCConnection>& client);
    void pushObfsOutput(const std::string& line, const std::shared_ptr<TamberlynIPCConnection>& client);
    void pushWebResponse(const std::string& uid, const std::optional<IPCDictionary>& result,
                         const std::shared_ptr<TamberlynIPCConnection>& client);

    // --- command handlers (one per command the dispatcher does not answer itself) --------
    IPCDictionary handleStartOpenVPN(const std::string& configuration, const std::map<std::string, std::string>& fileData,
                                     const std::string& guiVersion, const std::shared_ptr<TamberlynIPCConnection>& sender);
    void handleRegisterInterface(IPCDictionary& reply, const std::string& interface, bool fullDNS,
                                 const std::string& domain, const std::vector<std::string>& searchDomains,
                                 const std::vector<std::string>& dnsServers, const std::vector<std::string>& winsServers,
                                 const std::string& ipv4Gateway, const IPCDictionary& proxies,
                                 const std::string& vpnServer, const std::shared_ptr<TamberlynIPCConnection>& sender,
                                 const std::string& dnsLogLevel);
    std::optional<IPCDictionary> handleUnregisterInterface(const std::string& interface);
    IPCDictionary handleCheckForCrashReport();
    IPCDictionary handleReadFile(const std::string& path, const std::string& authorization,
                                 const std::shared_ptr<TamberlynIPCConnection>& sender);
    IPCDictionary handleReadTunnelblickConnections(const std::string& authorization,
                                                   const std::shared_ptr<TamberlynIPCConnection>& sender);
    IPCDictionary handleGetSecureGlobalSetting(const std::string& setting);
    IPCDictionary handleSetSecureGlobalSetting(const std::string& setting, std::int64_t value,
                                               const std::string& authorization,
                                               const std::shared_ptr<TamberlynIPCConnection>& sender);
    std::optional<IPCDictionary> handleAddBlockIPv6Routes();
    std::optional<IPCDictionary> handleRemoveBlockIPv6Routes();
    IPCDictionary handleTimeMachine(const std::vector<std::string>& arguments);
    std::optional<IPCDictionary> handleResetNetwork();
    std::optional<IPCDictionary> handleSendManagementStringToTask(const std::string& data,
                                                                  const std::shared_ptr<TamberlynIPCConnection>& sender);
    std::optional<IPCDictionary> handleSendWebRequestToTask(const std::string& url, const std::string& uid,
                                                            const std::shared_ptr<TamberlynIPCConnection>& sender);
    std::optional<IPCDictionary> handleTerminateTask(const std::shared_ptr<TamberlynIPCConnection>& sender);
    // The command: only with the administrator's authorization (root clients need none).
    std::optional<IPCDictionary> handleUninstallHelper(const std::string& authorization,
                                                       const std::shared_ptr<TamberlynIPCConnection>& sender);
    std::optional<IPCDictionary> handleUninstallHelper();
    IPCDictionary handleInstallHelperTools(const std::string& appBundlePath);
    std::optional<IPCDictionary> handleUpdateHelper(const std::string& appBundlePath);
    void installUpdate(const std::string& appBundlePath);  // on updateQueue
    std::optional<IPCDictionary> handleEnableDHCPAndAutoIPv6(bool enableDHCP, bool enableAutoIPv6,
                                                             const std::string& interface);
    std::optional<IPCDictionary> handleDisableDHCPAndAutoIPv6(bool disableDHCP, bool disableAutoIPv6,
                                                              const IPCDictionary& ipSettings,
                                                              const std::string& interface);

    // The interface registration (on interfaceQueue) and the network chores.
    InterfaceRegistration& interfaceRegistration();
    NetworkChores& networkChores();
    // Puts back a resolver configuration an earlier run left changed.
    void restoreSystemResolver();

    // Crash-report capture into the temporary folder's reports folder.
    static void enableCrashCapture();
    static std::shared_ptr<platform::CrashReporter> crashReporter();
    static std::optional<std::filesystem::path> reportsFolderURL();

    // --- state ----------------------------------------------------------------------------
    const std::shared_ptr<corvantis::TamberlynIPCServer>& ipc() const { return ipc_; }
    const std::shared_ptr<platform::DispatchQueue>& interfaceQueue() const { return interfaceQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& activeTasksQueue() const { return activeTasksQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& timeoutQueue() const { return timeoutQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& updateQueue() const { return updateQueue_; }
    const HelperServiceEnvironment& environment() const { return environment_; }
    bool exiting() const { return exiting_.load(); }
    bool updating() const { return updating_.load(); }
    bool uninstalling() const { return uninstalling_.load(); }
    // Only ever from false to true (the update and uninstall set them).
    void setUpdating() { updating_ = true; }
    void setUninstalling() { uninstalling_ = true; }
    void setExiting() { exiting_ = true; }
    // The running idle-timer thread, if any (for tests of the timer's life).
    bool idleTimerRunning();

private:
    struct CancellableThread;
    explicit TamberlynHelper(HelperServiceEnvironment environment);
    void idleTimeoutThread(std::shared_ptr<CancellableThread> self);
    void directoryManagementThread(std::shared_ptr<CancellableThread> self);
    void updateTempDirectoryManagementBody();  // on activeTasksQueue
    void shutdownTasks();                      // on activeTasksQueue
    std::int64_t connectedClients() const;
    void log(const std::string& line) const;
    void killLeftoverProcesses(const std::function<bool(const struct LeftoverProcess&)>& matches,
                               const std::string& message);

    HelperServiceEnvironment environment_;
    std::shared_ptr<corvantis::TamberlynIPCServer> ipc_;
    std::vector<std::shared_ptr<HelperTask>> activeTasks_;  // on activeTasksQueue_
    std::shared_ptr<CancellableThread> timeoutThread_;      // on timeoutQueue_
    std::shared_ptr<CancellableThread> tempDirectoryManagementThread_;  // on activeTasksQueue_
    std::atomic<bool> exiting_{false};
    std::atomic<bool> updating_{false};
    std::atomic<bool> uninstalling_{false};
    std::shared_ptr<platform::DispatchQueue> interfaceQueue_;
    std::shared_ptr<platform::DispatchQueue> activeTasksQueue_;
    std::shared_ptr<platform::DispatchQueue> timeoutQueue_;
    std::shared_ptr<platform::DispatchQueue> updateQueue_;
    std::shared_ptr<void> sleepObservation_;
    std::once_flag networkOnce_;
    std::shared_ptr<ResolverApplier> resolverApplier_;
    std::shared_ptr<InterfaceRegistration> interfaceRegistration_;
    std::shared_ptr<NetworkChores> networkChores_;
    std::mutex guardMutex_;  // a signal's shutdown may come while run() starts the guard
    std::unique_ptr<ServiceGuard> guard_;
};

} // namespace tamberlyn::helper
