#pragma once

// One running OpenVPN process of one application client. The task is the client of the
// process's Unix management socket: it relays every line to the application ("m:" lines
// through outputHandler), writes the application's lines, and answers the OpenVPN program's
// control requests on the same socket (">EXECUTE:", "EXECUTE-ENV:", ">OPENTUN:",
// ">CLOSETUN:", ">OPENSF:", ">CLOSESF:") with "control-response" lines, some carrying a
// descriptor.
//
// Threads: the management thread connects and reads; messageQueue handles each line, the
// output and the end check in order; writeQueue carries every write to the socket and the
// connect loop; networkInterfaceQueue closes the tunnel interface.
//
// The management socket lies in a folder the daemon user owns, so the peer is checked with
// SO_PEERCRED before anything it says is trusted. Requests count only as whole lines that
// begin with a request form, and never inside a multi-line reply to a command the
// application sent.

#include "CorvantisCore/Core/InteractiveProcess.hpp"
#include "CorvantisCore/Core/Logger.hpp"
#include "CorvantisCore/IP/EtherAddress.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ManagementStream.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettingsSource.hpp"
#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"
#include "platform/foundation/URL.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kr {
class KRBSDSocket;
}
namespace platform {
class DispatchQueue;
}

namespace tamberlyn::helper {

// What the task asks of its surroundings; tests replace parts.
struct OpenVPNTaskSettings {
    // Left empty, both switches read as off.
    std::shared_ptr<const SecureSettingsSource> secureSettings;
    // The folder connection scripts must lie in; empty means the system directory's "scripts".
    std::filesystem::path scriptsFolder;
    // Opens a new tunnel interface; the default is NetworkInterface::open.
    std::function<bool(corvantis::NetworkInterface&, std::optional<std::int64_t> index,
                       std::optional<corvantis::NetworkInterface::SupportedTypes> forcedType)>
        openInterface;
    // Whether a management peer may be trusted; the default takes a peer of our own uid.
    std::function<bool(pid_t pid, uid_t uid)> trustPeer;
    // How long the OpenVPN program's management socket may take to appear and take us; the
    // interval between tries only where the folder cannot be watched.
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds connectInterval{100};
    // Tunnelled web requests: the hosts they may ask for (empty: the build's maker domain),
    // the child that runs them, and how it is started (the program: the installed helper).
    std::string makerDomain;
    std::function<std::optional<corvantis::IPCDictionary>(const std::string& url, const std::string& interfaceName,
                                                          std::int32_t mss, std::int32_t fileDescriptor)>
        runWebRequestChild;
    WebRequestChildLauncher webRequestChild;
};

class OpenVPNTask : public HelperTask, public corvantis::Logger, public std::enable_shared_from_this<OpenVPNTask> {
public:
    using Settings = OpenVPNTaskSettings;

    // The caller data the start handler keeps with the task.
    struct Reference {
        std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient;
        std::optional<std::filesystem::path> configurationDir;
    };

    // Nothing when the process object cannot be made. Without `environment` the program gets
    // the helper's own, with TMPDIR set to the working directory and IV_HWADDR to the primary
    // Ethernet address. The process is not launched.
    static std::shared_ptr<OpenVPNTask> create(const std::filesystem::path& executableURL,
                                               const std::vector<std::string>& arguments,
                                               const std::optional<std::filesystem::path>& workingDirectory,
                                               const std::filesystem::path& managementURL,
                                               std::optional<std::map<std::string, std::string>> environment = std::nullopt,
                                               Settings settings = {});
    ~OpenVPNTask() override;
    OpenVPNTask(const OpenVPNTask&) = delete;
    OpenVPNTask& operator=(const OpenVPNTask&) = delete;

    // --- set by the start handler before the launch ----------------------------------------
    std::string tapMode = "automatic";
    std::optional<corvantis::EtherAddress> ethernetAddress;
    std::int32_t customMss = 0;
    std::optional<Reference> reference;
    void setOutputHandler(std::function<void(const std::string&)> handler);
    void setTerminationHandler(std::function<void()> handler);
    // Hears each tunnelled web request's uid and response (none when it failed).
    void setWebResponseHandler(
        std::function<void(const std::string& uid, const std::optional<corvantis::IPCDictionary>& response)> handler);

    const std::shared_ptr<corvantis::InteractiveProcess>& process() const { return process_; }
    const std::filesystem::path& managementURL() const { return managementURL_; }

    // Synchronously on writeQueue; false without a management socket.
    bool writeManagementString(const std::string& string, std::optional<std::int32_t> fileDescriptor = std::nullopt);
    // A line of the application, written unchanged; notes the multi-line replies it asks for.
    bool sendApplicationString(const std::string& string);
    void startManagementThread();

    // On messageQueue. `line` is trimmed; `requestForm` says whether it may be a request at all.
    // True when the line was a request and is consumed.
    bool handleControlLine(const std::string& line, bool requestForm = true);
    // `finished` hears the program's exit status before the response goes out.
    void executeCommand(const std::string& path, const std::vector<std::string>& arguments,
                        const std::optional<std::map<std::string, std::string>>& environment,
                        std::function<void(std::int32_t status)> finished = nullptr);
    void relayManagementLine(const std::string& line);

    // --- tunnelled web requests, all on writeQueue ---------------------------------------
    // True when accepted: no request under way and a host below the maker domain.
    bool sendWebRequest(const std::string& url, const std::string& uid);
    void performPendingWebRequest();
    void schedulePendingWebRequest();
    void enableSocketFilter();
    void disableSocketFilter();
    void deliverWebResponse(const std::string& uid, const std::optional<corvantis::IPCDictionary>& response);
    // On messageQueue: an "ERROR: socket filter: " answer to the filter's enable.
    void handleSocketFilterRefusal(const std::string& line);
    bool processingWebRequest() const { return processingWebRequest_.load(); }

    void processDidTerminate();
    void checkFinished();

    // --- HelperTask ----------------------------------------------------------------------
    std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient() const override;
    void terminateProcess(std::optional<int> timeout) override;
    std::optional<std::filesystem::path> configurationDirectory() const override;

    // --- Logger: "HELPERLOG:" lines ------------------------------------------------------
    void log(corvantis::LogLevel level, const std::string& line) override;
    void clearLog() override {}

    // State, for the service and for tests.
    bool managementExited() const { return managementExited_.load(); }
    bool processExited() const { return processExited_.load(); }
    std::map<std::string, std::string> executeEnvironment() const;
    std::shared_ptr<corvantis::NetworkInterface> networkInterface() const;
    std::int32_t socketFilterFd() const { return socketFilterFd_.load(); }
    const std::shared_ptr<platform::DispatchQueue>& messageQueue() const { return messageQueue_; }
    const std::shared_ptr<platform::DispatchQueue>& writeQueue() const { return writeQueue_; }

    // Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no descriptor the
    // task passes (only 1 and up travel) can be 0.
    static void keepStandardDescriptorsOpen();

private:
    struct Passkey {};

public:
    OpenVPNTask(Passkey, std::filesystem::path managementURL, Settings settings);

private:
    void managementThreadMain();
    void post(const std::string& text);  // to outputHandler on messageQueue
    void writeResponse(const std::string& line, std::optional<std::int32_t> fileDescriptor = std::nullopt);
    bool connectManagementSocket();      // on writeQueue
    bool scriptMayRun(const std::string& path) const;
    void handleExecute(const std::vector<std::string>& commandWords);
    void handleOpenTunnel(const std::string& name);
    void handleOpenSocketFilter();
    void handleCloseSocketFilter();
    void closeInterface(bool drop);
    void sendOnWriteQueue(const std::string& line);  // already on writeQueue

    std::shared_ptr<corvantis::InteractiveProcess> process_;
    const std::filesystem::path managementURL_;
    Settings settings_;
    std::shared_ptr<kr::KRBSDSocket> managementSocket_;  // set on writeQueue, then kept
    std::shared_ptr<platform::DispatchQueue> messageQueue_;
    std::shared_ptr<platform::DispatchQueue> writeQueue_;
    std::shared_ptr<platform::DispatchQueue> networkInterfaceQueue_;

    std::atomic<bool> shouldExit_{false};
    // Changes in the management socket's folder while the task connects, and the end of the process.
    std::mutex connectMutex_;
    std::condition_variable connectChanged_;
    std::uint64_t folderChanges_ = 0;
    std::atomic<bool> managementExited_{false};
    std::atomic<bool> processExited_{false};
    std::atomic<bool> terminationReported_{false};
    std::atomic<bool> threadStarted_{false};
    std::atomic<std::int32_t> socketFilterFd_{-1};
    std::atomic<bool> processingWebRequest_{false};
    ManagementStream managementStream_;  // read on messageQueue

    mutable std::mutex mutex_;  // guards the members below; never held across a call out
    std::map<std::string, std::string> executeEnvironment_;
    std::shared_ptr<corvantis::NetworkInterface> networkInterface_;
    std::function<void(const std::string&)> outputHandler_;
    std::function<void()> terminationHandler_;
    std::function<void(const std::string&, const std::optional<corvantis::IPCDictionary>&)> webResponseHandler_;
    std::optional<platform::URL> pendingWebRequest_;
    std::optional<std::string> pendingWebRequestUid_;
    std::set<std::shared_ptr<corvantis::InteractiveProcess>> runningPrograms_;
};

} // namespace tamberlyn::helper
