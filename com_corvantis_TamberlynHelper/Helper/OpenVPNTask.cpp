#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"

#include "com_corvantis_TamberlynHelper/Helper/OpenVPNControlRequest.hpp"
#include "CorvantisCore/Core/FileMonitor.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"
#include "helper-networking/Sockets/KRBSDSocket.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/openvpn/ScriptEnvironment.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tamberlyn::helper {

using corvantis::InteractiveProcess;
using corvantis::NetworkInterface;
using platform::DispatchQueue;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::map<std::string, std::string> helperEnvironment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return environment;
}

} // namespace

void OpenVPNTask::keepStandardDescriptorsOpen()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is this one.
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != descriptor) ::close(opened);
        }
    }
}

OpenVPNTask::OpenVPNTask(Passkey, std::filesystem::path managementURL, Settings settings)
    : managementURL_(std::move(managementURL)),
      settings_(std::move(settings)),
      messageQueue_(DispatchQueue::create("com.corvantis.Tamberlyn.openvpnTaskQueue")),
      writeQueue_(DispatchQueue::create("com.corvantis.Tamberlyn.openvpnTaskWriteQueue")),
      networkInterfaceQueue_(DispatchQueue::create("com.corvantis.Tamberlyn.networkInterfaceQueue"))
{
    if (settings_.scriptsFolder.empty()) settings_.scriptsFolder = platform::Paths::systemDirectory() / "scripts";
    if (!settings_.trustPeer) settings_.trustPeer = [](pid_t, uid_t uid) { return uid == ::geteuid(); };
    if (settings_.makerDomain.empty()) settings_.makerDomain = makerDomain();
    if (settings_.webRequestChild.program.empty())
        settings_.webRequestChild.program = platform::Paths::helperToolsDirectory() / "com.corvantis.TamberlynHelper";
    if (!settings_.runWebRequestChild) {
        settings_.runWebRequestChild = [launcher = settings_.webRequestChild](const std::string& url,
                                                                              const std::string& interfaceName,
                                                                              std::int32_t mss, std::int32_t fd) {
            return tamberlyn::helper::runWebRequestChild(url, interfaceName, mss, fd, launcher);
        };
    }
    if (!settings_.openInterface) {
        settings_.openInterface = [](NetworkInterface& interface, std::optional<std::int64_t> index,
                                     std::optional<NetworkInterface::SupportedTypes> forcedType) {
            return interface.open(index, forcedType);
        };
    }
}

std::shared_ptr<OpenVPNTask> OpenVPNTask::create(const std::filesystem::path& executableURL,
                                                 const std::vector<std::string>& arguments,
                                                 const std::optional<std::filesystem::path>& workingDirectory,
                                                 const std::filesystem::path& managementURL,
                                                 std::optional<std::map<std::string, std::string>> environment,
                                                 Settings settings)
{
    keepStandardDescriptorsOpen();
    auto task = std::make_shared<OpenVPNTask>(Passkey{}, managementURL, std::move(settings));
    if (!environment) {
        environment = helperEnvironment();
        if (workingDirectory) (*environment)["TMPDIR"] = workingDirectory->string();
        if (auto address = corvantis::EtherAddress::defaultInterface()) (*environment)["IV_HWADDR"] = address->address();
    }
    task->process_ = InteractiveProcess::create(executableURL, arguments, environment, workingDirectory);
    if (!task->process_) return nullptr;
    task->process_->setQualityOfService(platform::QoS::userInitiated);
    std::weak_ptr<OpenVPNTask> weak = task;
    task->process_->setEventHandler([weak](InteractiveProcess::Event event, std::optional<std::string> text) {
        auto self = weak.lock();
        if (!self) return;
        if (event == InteractiveProcess::Event::standardOutput && text) {
            self->post(*text);
        } else if (event == InteractiveProcess::Event::processTerminated) {
            self->processDidTerminate();
        }
    });
    return task;
}

OpenVPNTask::~OpenVPNTask()
{
    if (managementSocket_) managementSocket_->close();
    const int filter = socketFilterFd_.exchange(-1);
    if (filter >= 0) ::close(filter);
}

void OpenVPNTask::setOutputHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(mutex_);
    outputHandler_ = std::move(handler);
}

void OpenVPNTask::setTerminationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    terminationHandler_ = std::move(handler);
}

void OpenVPNTask::setWebResponseHandler(
    std::function<void(const std::string&, const std::optional<corvantis::IPCDictionary>&)> handler)
{
    std::lock_guard lock(mutex_);
    webResponseHandler_ = std::move(handler);
}

void OpenVPNTask::post(const std::string& text)
{
    messageQueue_->async([self = shared_from_this(), text] {
        std::function<void(const std::string&)> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->outputHandler_;
        }
        if (handler) handler(text);
    });
}

void OpenVPNTask::log(corvantis::LogLevel, const std::string& line) { post("HELPERLOG:" + line); }

std::shared_ptr<corvantis::TamberlynIPCConnection> OpenVPNTask::ipcClient() const
{
    return reference ? reference->ipcClient : nullptr;
}

std::optional<std::filesystem::path> OpenVPNTask::configurationDirectory() const
{
    return reference ? reference->configurationDir : std::nullopt;
}

void OpenVPNTask::terminateProcess(std::optional<int> timeout) { process_->terminate(timeout); }

std::map<std::string, std::string> OpenVPNTask::executeEnvironment() const
{
    std::lock_guard lock(mutex_);
    return executeEnvironment_;
}

std::shared_ptr<NetworkInterface> OpenVPNTask::networkInterface() const
{
    std::lock_guard lock(mutex_);
    return networkInterface_;
}

// --- writes -------------------------------------------------------------------------------

bool OpenVPNTask::writeManagementString(const std::string& string, std::optional<std::int32_t> fileDescriptor)
{
    return writeQueue_->syncResult([&] {
        std::shared_ptr<kr::KRBSDSocket> socket;
        {
            std::lock_guard lock(mutex_);
            socket = managementSocket_;
        }
        if (!socket) return false;
        return fileDescriptor ? socket->sendString(string, *fileDescriptor) : socket->sendString(string);
    });
}

bool OpenVPNTask::sendApplicationString(const std::string& string)
{
    managementStream_.applicationWrote(string);
    return writeManagementString(string);
}

void OpenVPNTask::writeResponse(const std::string& line, std::optional<std::int32_t> fileDescriptor)
{
    writeManagementString(line, fileDescriptor);
}

// --- the management thread ------------------------------------------------------------------

void OpenVPNTask::startManagementThread()
{
    if (threadStarted_.exchange(true)) return;
    std::weak_ptr<OpenVPNTask> weak = shared_from_this();
    std::thread([weak] {
        if (auto self = weak.lock()) self->managementThreadMain();
    }).detach();
}

bool OpenVPNTask::connectManagementSocket()
{
    std::shared_ptr<kr::KRBSDSocket> socket;
    {
        std::lock_guard lock(mutex_);
        socket = managementSocket_;
    }
    // The OpenVPN program puts its socket in place only once it listens, so a change in the
    // folder is the moment to connect; the watch is set before the first try, which nothing may
    // then slip past.
    auto monitor = corvantis::FileMonitor::create(managementURL_.parent_path().string(),
                                                  DispatchQueue::create("com.corvantis.Tamberlyn.openvpnTaskSocketWatch"));
    if (monitor) {
        monitor->start([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->connectMutex_);
                ++self->folderChanges_;
                self->connectChanged_.notify_all();
            }
        });
    }
    struct StopMonitor {
        std::shared_ptr<corvantis::FileMonitor> monitor;
        ~StopMonitor()
        {
            if (monitor) monitor->stop();
        }
    } stopMonitor{monitor};
    const auto deadline = std::chrono::steady_clock::now() + settings_.connectTimeout;
    bool refusedPeerReported = false;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(connectMutex_);
            seen = folderChanges_;
        }
        if (shouldExit_) return false;
        if (socket->connect()) {
            const auto peer = socket->peerCredentials();
            if (peer && settings_.trustPeer(peer->pid, peer->uid)) return true;
            socket->close();
            if (!refusedPeerReported) {
                refusedPeerReported = true;
                log(corvantis::LogLevel::error,
                    "Refused the management socket: its peer (uid " + (peer ? std::to_string(peer->uid) : "?") +
                        ") is not the OpenVPN program");
            }
        }
        std::unique_lock lock(connectMutex_);
        // Without a watch (no inotify instance to be had), a try every connectInterval.
        const auto until = monitor ? deadline : std::min(deadline, std::chrono::steady_clock::now() + settings_.connectInterval);
        connectChanged_.wait_until(lock, until, [&] { return folderChanges_ != seen || shouldExit_; });
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void OpenVPNTask::managementThreadMain()
{
    auto socket = kr::KRBSDSocket::socketWithSocketPath(managementURL_.string());
    {
        std::lock_guard lock(mutex_);
        managementSocket_ = socket;
    }
    post("Connecting to management interface...");
    const bool connected = writeQueue_->syncResult([this] { return connectManagementSocket(); });
    if (!connected) {
        messageQueue_->async([self = shared_from_this()] {
            std::function<void(const std::string&)> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->outputHandler_;
            }
            if (handler) handler("The OpenVPN subsystem could not be started.");
            self->managementExited_ = true;
            self->checkFinished();
        });
        return;
    }
    post("Connected to management interface.");
    while (!shouldExit_) {
        auto raw = socket->readLineWithTimeout(-1);
        if (!raw) break;
        auto line = ManagementStream::lineAsRead(*raw);
        if (!line) continue;
        messageQueue_->async([self = shared_from_this(), line = std::move(*line)] {
            const bool requestForm = self->managementStream_.mayBeRequest(line);
            if (!self->handleControlLine(line.text, requestForm)) {
                self->handleSocketFilterRefusal(line.text);
                self->relayManagementLine(line.text);
            }
        });
    }
    managementExited_ = true;
    checkFinished();
}

void OpenVPNTask::relayManagementLine(const std::string& line) { post("m:" + line + "\n"); }

// --- control requests -------------------------------------------------------------------------

bool OpenVPNTask::handleControlLine(const std::string& line, bool requestForm)
{
    if (!requestForm) return false;
    const auto request = OpenVPNControlRequest::parse(line);
    if (!request) return false;
    switch (request->kind) {
    case OpenVPNControlRequest::Kind::execute:
        handleExecute(request->command);
        return true;
    case OpenVPNControlRequest::Kind::executeEnvironment:
        if (request->variable) {
            std::lock_guard lock(mutex_);
            executeEnvironment_[request->variable->first] = request->variable->second;
        }
        return true;
    case OpenVPNControlRequest::Kind::openTunnel:
        handleOpenTunnel(request->deviceName);
        return true;
    case OpenVPNControlRequest::Kind::closeTunnel:
        networkInterfaceQueue_->sync([this] { closeInterface(false); });
        writeResponse("control-response 0\n");
        return false;
    case OpenVPNControlRequest::Kind::openSocketFilter:
        handleOpenSocketFilter();
        return false;
    case OpenVPNControlRequest::Kind::closeSocketFilter:
        handleCloseSocketFilter();
        return false;
    }
    return false;
}

bool OpenVPNTask::scriptMayRun(const std::string& path) const
{
    const bool allowUnsafe = settings_.secureSettings && settings_.secureSettings->allowUnsafeCommands();
    if (allowUnsafe) return true;
    const bool allowScripts = settings_.secureSettings && settings_.secureSettings->allowOpenVPNScripts();
    if (!allowScripts || path.empty() || path[0] != '/') return false;
    std::error_code error;
    const auto standardized = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    auto folder = std::filesystem::weakly_canonical(settings_.scriptsFolder, error);
    if (error) return false;
    const std::string prefix = folder.string() + "/";
    return startsWith(standardized.string(), prefix) && standardized.string().size() > prefix.size();
}

void OpenVPNTask::handleExecute(const std::vector<std::string>& commandWords)
{
    if (commandWords.empty()) return;
    const std::string& path = commandWords.front();
    const std::vector<std::string> arguments(commandWords.begin() + 1, commandWords.end());
    if (path == "/sbin/route" && arguments.size() > 1 && configurationDirectory()) {
        // What the program adds is recorded for whoever outlives it (RouteRecord.hpp).
        const auto record = RouteRecord::forConnection(*configurationDirectory());
        const RouteWords route(arguments.begin() + 1, arguments.end());
        std::function<void(std::int32_t)> finished;
        if (arguments.front() == "add") record.willAdd(route);
        if (arguments.front() == "delete")
            finished = [record, route](std::int32_t status) {
                if (status == 0) record.deleted(route);
            };
        executeCommand(path, arguments, std::nullopt, std::move(finished));
    } else if (path == "/sbin/route" || path == "/sbin/ifconfig") {
        executeCommand(path, arguments, std::nullopt);
    } else if (scriptMayRun(path)) {
        // It runs as root: openvpn's script variables only, and a PATH of ours.
        executeCommand(path, arguments, platform::rootScriptEnvironment(executeEnvironment()));
    } else {
        writeResponse("control-response -1\n");
        post("Unsafe command blocked: " + path);
    }
    std::lock_guard lock(mutex_);
    executeEnvironment_.clear();
}

void OpenVPNTask::executeCommand(const std::string& path, const std::vector<std::string>& arguments,
                                 const std::optional<std::map<std::string, std::string>>& environment,
                                 std::function<void(std::int32_t status)> finished)
{
    auto program = InteractiveProcess::create(corvantis::ToolPaths::resolve(path), arguments, environment);
    if (!program) {
        writeResponse("control-response -1\n");
        return;
    }
    std::weak_ptr<OpenVPNTask> weakTask = shared_from_this();
    std::weak_ptr<InteractiveProcess> weakProgram = program;
    program->setEventHandler([weakTask, weakProgram, finished](InteractiveProcess::Event event, std::optional<std::string>) {
        if (event != InteractiveProcess::Event::processTerminated) return;
        auto self = weakTask.lock();
        auto ended = weakProgram.lock();
        if (!self || !ended) return;
        const std::int32_t status = ended->terminationStatus();
        if (finished) finished(status);
        self->writeManagementString("control-response " + std::to_string(status) + "\n");
        self->post("Sent control-response " + std::to_string(status));
        std::lock_guard lock(self->mutex_);
        self->runningPrograms_.erase(ended);
    });
    {
        std::lock_guard lock(mutex_);
        runningPrograms_.insert(program);
    }
    // A launch that fails ends the program at once with status -1, answered as above.
    program->launch();
}

void OpenVPNTask::closeInterface(bool drop)
{
    std::shared_ptr<NetworkInterface> interface;
    {
        std::lock_guard lock(mutex_);
        interface = networkInterface_;
        if (drop) networkInterface_.reset();
    }
    if (interface) interface->close();
}

void OpenVPNTask::handleOpenTunnel(const std::string& name)
{
    const auto components = NetworkInterface::splitName(name);
    std::optional<std::int64_t> index;
    if (components && components->index && *components->index >= 0 && *components->index <= 99)
        index = components->index;

    networkInterfaceQueue_->sync([this] { closeInterface(false); });

    const auto layer = NetworkInterface::osiLayerForName(components ? components->type : name);
    if (!layer) {
        writeResponse("control-response \"\"\n");
        return;
    }
    auto interface = NetworkInterface::make(*layer, shared_from_this());
    std::optional<NetworkInterface::SupportedTypes> forcedType;
    if (*layer == NetworkInterface::OSILayer::layer2) {
        interface->etherAddress = ethernetAddress;
        if (tapMode == "virtualethernet") forcedType = NetworkInterface::SupportedTypes::en;
        if (tapMode == "fakeethernet") forcedType = NetworkInterface::SupportedTypes::feth;
    }
    settings_.openInterface(*interface, index, forcedType);
    if (interface->status == NetworkInterface::Status::open && interface->fileDescriptor) {
        {
            std::lock_guard lock(mutex_);
            networkInterface_ = interface;
        }
        writeResponse("control-response " + interface->bsdAdapter.value_or("") + "\n", *interface->fileDescriptor);
        // Only OpenVPN keeps the device's descriptor, except for the virtual Ethernet device.
        if (interface->openedType != NetworkInterface::SupportedTypes::en) interface->closeFileDescriptor();
    } else {
        log(corvantis::LogLevel::error, "Opening network interface failed");
        writeResponse("control-response \"\"\n");
    }
}

void OpenVPNTask::handleOpenSocketFilter()
{
    int ends[2] = {-1, -1};
    if (networkInterface() && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) == 0) {
        const int previous = socketFilterFd_.exchange(ends[0]);
        if (previous >= 0) ::close(previous);
        writeResponse("control-response \"1\"\n", ends[1]);
        ::close(ends[1]);
        schedulePendingWebRequest();
    } else {
        writeResponse("control-response \"\"\n");
    }
}

void OpenVPNTask::handleCloseSocketFilter()
{
    const int filter = socketFilterFd_.exchange(-1);
    if (filter >= 0) ::close(filter);
    writeResponse("control-response 0\n");
    processingWebRequest_ = false;
}

// --- tunnelled web requests -------------------------------------------------------------------

void OpenVPNTask::sendOnWriteQueue(const std::string& line)
{
    std::shared_ptr<kr::KRBSDSocket> socket;
    {
        std::lock_guard lock(mutex_);
        socket = managementSocket_;
    }
    if (socket) socket->sendString(line);
}

void OpenVPNTask::enableSocketFilter() { sendOnWriteQueue("socket-filter enable\n"); }

void OpenVPNTask::disableSocketFilter() { sendOnWriteQueue("socket-filter disable\n"); }

bool OpenVPNTask::sendWebRequest(const std::string& url, const std::string& uid)
{
    if (processingWebRequest_) return false;
    auto parsed = platform::URL::parse(url);
    if (!parsed) return false;
    const auto host = parsed->host();
    if (!host || host->empty() || !hostInDomain(*host, settings_.makerDomain)) return false;
    processingWebRequest_ = true;
    {
        std::lock_guard lock(mutex_);
        pendingWebRequest_ = std::move(parsed);
        pendingWebRequestUid_ = uid;
    }
    if (socketFilterFd_ < 0) {
        writeQueue_->async([self = shared_from_this()] { self->enableSocketFilter(); });
    } else {
        schedulePendingWebRequest();
    }
    return true;
}

void OpenVPNTask::handleSocketFilterRefusal(const std::string& line)
{
    // The program's answer when it will not open a filter (a TAP device, one it cannot open):
    // the waiting request ends without a response, and the task takes the next one.
    static const std::string refused = "ERROR: socket filter: ";
    if (!line.starts_with(refused) || line == refused + "not enabled") return;
    std::optional<std::string> uid;
    {
        std::lock_guard lock(mutex_);
        if (!pendingWebRequest_ || socketFilterFd_ >= 0) return;
        uid = pendingWebRequestUid_;
        pendingWebRequest_.reset();
    }
    processingWebRequest_ = false;
    if (uid) deliverWebResponse(*uid, std::nullopt);
}

void OpenVPNTask::schedulePendingWebRequest()
{
    writeQueue_->async([self = shared_from_this()] { self->performPendingWebRequest(); });
}

void OpenVPNTask::performPendingWebRequest()
{
    std::optional<platform::URL> url;
    std::optional<std::string> uid;
    std::shared_ptr<NetworkInterface> interface;
    {
        std::lock_guard lock(mutex_);
        url = pendingWebRequest_;
        uid = pendingWebRequestUid_;
        interface = networkInterface_;
    }
    const auto name = interface ? interface->bsdAdapter : std::nullopt;
    if (!url || !uid || !interface || !name) {
        processingWebRequest_ = false;
        return;
    }
    auto ending = [this] { return process_->terminating() || managementExited_ || processExited_; };
    if (ending()) {
        deliverWebResponse(*uid, std::nullopt);
        return;
    }
    // Blocks writeQueue until the child has ended (or was stopped at its time limit).
    const auto response = settings_.runWebRequestChild(url->string(), *name, customMss, socketFilterFd_);
    {
        std::lock_guard lock(mutex_);
        pendingWebRequest_.reset();
    }
    if (!ending()) writeQueue_->async([self = shared_from_this()] { self->disableSocketFilter(); });
    deliverWebResponse(*uid, response);
}

void OpenVPNTask::deliverWebResponse(const std::string& uid, const std::optional<corvantis::IPCDictionary>& response)
{
    messageQueue_->async([self = shared_from_this(), uid, response] {
        std::function<void(const std::string&, const std::optional<corvantis::IPCDictionary>&)> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->webResponseHandler_;
        }
        if (handler) handler(uid, response);
    });
}

// --- the end ---------------------------------------------------------------------------------

void OpenVPNTask::processDidTerminate()
{
    {
        std::lock_guard lock(connectMutex_);
        shouldExit_ = true;
        connectChanged_.notify_all();
    }
    std::shared_ptr<kr::KRBSDSocket> socket;
    {
        std::lock_guard lock(mutex_);
        socket = managementSocket_;
    }
    if (socket) socket->close();
    const int filter = socketFilterFd_.exchange(-1);
    if (filter >= 0) ::close(filter);
    networkInterfaceQueue_->sync([this] { closeInterface(true); });
    processExited_ = true;
    checkFinished();
}

void OpenVPNTask::checkFinished()
{
    messageQueue_->async([self = shared_from_this()] {
        if (self->managementExited_ && !self->processExited_) {
            if (self->process_->isRunning() && !self->process_->terminating()) self->process_->terminate(20);
            return;
        }
        if (self->managementExited_ && self->processExited_ && !self->terminationReported_.exchange(true)) {
            std::function<void()> handler;
            {
                std::lock_guard lock(self->mutex_);
                handler = self->terminationHandler_;
            }
            if (handler) handler();
        }
    });
}

} // namespace tamberlyn::helper
