#pragma once

// The helper's controller of the DNS engine child: starts it on the helper's own loopback
// address and the DNS port (HelperDNSAddress.hpp) with the primary and per-domain servers it is
// given, relays its output to the application as "dnsOutput", restarts it whenever it ends
// without being asked to (pausing 2 s once ten restarts fall within a minute), republishes a
// new port in the store, and rewrites a resolver file's "nameserver 127.0.0.1" to the servers
// while the engine runs.
//
// The interface registration uses it through DNSProxyControl:
//
//   auto task = DNSProxyTask::create();                // once, for the helper's lifetime
//   task->setIpcClient(connection); task->setLogLevel("info");
//   task->start(servers, domains, "tun0", perDomain);  // returns once the engine is launched
//   if (task->waitUntilListening(5s)) publish(task->listenIPs(), task->listenPort());
//   task->startResolvConfMonitor();
//   ...
//   task->stop(); task->setIpcClient({}); task->waitUntilStopped();

#include "CorvantisCore/Core/InteractiveProcess.hpp"
#include "CorvantisCore/IP/HelperDNSAddress.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyControl.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AtomicFile.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis {
class FileEventsMonitor;
}

namespace tamberlyn::helper {

struct DNSProxyTaskSettings {
    // The helper's own executable, run in engine mode; empty: the installed helper.
    std::filesystem::path engineExecutable;
    std::vector<std::string> engineArguments{"-dnsEngine", "YES"};
    // Where the engine listens; a port of 0 takes a free TCP port at each start.
    std::vector<corvantis::IPAddress> listenIPs{*corvantis::IPAddress::fromString(corvantis::helperDNSAddress)};
    std::uint16_t listenPort = corvantis::helperDNSPort;
    // The resolver file that is kept showing the VPN's servers; empty: none is watched.
    std::filesystem::path resolvConfURL = "/etc/resolv.conf";
    // Where a restarted engine's port is republished; empty: the system's store.
    HelperDynamicStoreFactory dynamicStore;
    std::chrono::milliseconds restartDelay{2000};
    int stopPolls = 50;
    std::chrono::milliseconds stopPollInterval{100};
    // Seconds between the engine's SIGTERM and its SIGKILL.
    int terminateTimeout = 20;
};

class DNSProxyTask : public DNSProxyControl, public std::enable_shared_from_this<DNSProxyTask> {
public:
    static constexpr const char* fullServiceId = "com.corvantis.Tamberlyn.primary";
    // Restarts remembered; when all of them fall within the window the next one waits.
    static constexpr std::size_t restartTimesKept = 10;
    // The resolver file is replaced whole; a link to it is followed, so the link stays, and
    // the file keeps its mode and owner.
    static constexpr platform::AtomicWriteOptions resolverFileWriting{
        .mode = 0644, .keepExistingModeAndOwner = true, .followSymbolicLinks = true};
    static constexpr std::chrono::seconds restartWindow{60};

    static std::shared_ptr<DNSProxyTask> create(DNSProxyTaskSettings settings = {});
    ~DNSProxyTask() override;

    void setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client) override;
    void setLogLevel(const std::string& level) override;
    // Makes sure an engine runs with these values; true when one runs on return.
    bool start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
               const std::string& dnsInterface, const DNSDomainServers& domainServers = {}) override;
    bool waitUntilListening(std::chrono::milliseconds limit) override;
    std::vector<corvantis::IPAddress> listenIPs() override;
    std::uint16_t listenPort() override;
    // Asks the engine to end; returns at once.
    void stop() override;
    // Returns when the engine's end has been handled, or after the polls run out.
    void waitUntilStopped() override;
    // Rewrites the resolver file now and whenever it changes, while the engine runs; nothing
    // without a resolver file in the settings.
    void startResolvConfMonitor() override;

    bool isRunning();
    std::vector<corvantis::IPAddress> dnsServers();
    std::vector<std::string> dnsDomains();
    DNSDomainServers domainServers();
    std::optional<std::string> dnsInterface();
    std::vector<std::chrono::system_clock::time_point> restartTimes();

    // The resolver file's text with each "nameserver 127.0.0.1" replaced by one nameserver line
    // per server; nothing when the text has no such line.
    static std::optional<std::string> resolverTextWithServers(std::string_view text,
                                                              const std::vector<corvantis::IPAddress>& servers);

protected:
    explicit DNSProxyTask(DNSProxyTaskSettings settings);
    // One line of engine output, trimmed; sent to the application without waiting.
    virtual void sendDNSOutput(const std::string& output);

private:
    bool start(bool restarting);
    void handleProcessEvent(const std::weak_ptr<corvantis::InteractiveProcess>& which,
                            corvantis::InteractiveProcess::Event event, const std::optional<std::string>& output);
    void handleProcessTermination(const std::shared_ptr<corvantis::InteractiveProcess>& ended);
    void recordStart(bool restarting);
    bool restartDelayNeeded();
    void republishPort(std::uint16_t port);
    void updateResolvConf();   // on queue_
    void restoreResolvConf();  // on queue_

    const DNSProxyTaskSettings settings_;
    const std::shared_ptr<platform::DispatchQueue> queue_;         // the state below
    const std::shared_ptr<platform::DispatchQueue> restartQueue_;  // restartTimes_
    std::vector<corvantis::IPAddress> dnsServers_;
    std::vector<std::string> dnsDomains_;
    DNSDomainServers domainServers_;
    std::optional<std::string> dnsInterface_;
    std::vector<corvantis::IPAddress> listenIPs_;
    std::uint16_t listenPort_ = 0;
    bool isRunning_ = false;
    bool manualShutdown_ = true;
    // The current engine has said "Listening on".
    bool listening_ = false;
    std::condition_variable listeningChanged_;
    std::mutex listeningMutex_;
    std::shared_ptr<corvantis::InteractiveProcess> process_;
    std::shared_ptr<corvantis::FileEventsMonitor> resolvConfMonitor_;
    std::weak_ptr<corvantis::TamberlynIPCConnection> ipcClient_;
    std::string logLevel_ = "info";
    // The resolver text as found before our last rewrite, and what we wrote, for the restore.
    std::optional<std::string> resolvConfBeforeRewrite_;
    std::optional<std::string> resolvConfWritten_;
    std::vector<std::chrono::system_clock::time_point> restartTimes_;
};

} // namespace tamberlyn::helper
