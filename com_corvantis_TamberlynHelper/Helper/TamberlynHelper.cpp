#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperCommandTable.hpp"
#include "com_corvantis_TamberlynHelper/Helper/LeftoverProcesses.hpp"
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"
#include "com_corvantis_TamberlynHelper/Helper/ServiceGuard.hpp"
#include "platform/crash/CrashReporter.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/launch/SocketActivation.hpp"
#include "platform/security/Authorization.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/launch/SystemSleepMonitor.hpp"
#include "platform/security/SystemLog.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamberlyn::helper {

namespace {

// The server keeps its delegate strongly; this keeps the service weakly, so that the service
// and its server do not keep each other.
class ServerDelegate : public corvantis::TamberlynIPCDelegate {
public:
    explicit ServerDelegate(std::weak_ptr<TamberlynHelper> helper) : helper_(std::move(helper)) {}
    bool validateCommand(const std::string& command, const IPCDictionary& data) override
    {
        auto helper = helper_.lock();
        return helper && helper->validateCommand(command, data);
    }
    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender) override
    {
        auto helper = helper_.lock();
        if (!helper) return IPCDictionary{{"status", "INVALID"}};
        return helper->processCommand(command, data, sender);
    }
    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override
    {
        if (auto helper = helper_.lock()) helper->clientConnected(connection);
    }
    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override
    {
        if (auto helper = helper_.lock()) helper->clientDisconnected(connection);
    }

private:
    std::weak_ptr<TamberlynHelper> helper_;
};

std::mutex crashMutex;
std::shared_ptr<platform::CrashReporter> crashReporterObject;
std::optional<std::filesystem::path> reportsFolder;

} // namespace

// A thread that sleeps in slices and notices cancellation (and an early wake) at once.
struct TamberlynHelper::CancellableThread {
    std::mutex mutex;
    std::condition_variable condition;
    bool cancelled = false;
    bool signalled = false;

    void cancel()
    {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        condition.notify_all();
    }
    void signal()
    {
        {
            std::lock_guard lock(mutex);
            signalled = true;
        }
        condition.notify_all();
    }
    bool isCancelled()
    {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    // False when cancelled before or during the wait.
    bool sleepFor(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex);
        condition.wait_for(lock, duration, [this] { return cancelled; });
        return !cancelled;
    }
    // Waits for a signal or the timeout; false when cancelled.
    bool waitForSignal(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        condition.wait_for(lock, timeout, [this] { return cancelled || signalled; });
        signalled = false;
        return !cancelled;
    }
};

std::shared_ptr<TamberlynHelper> TamberlynHelper::create(HelperServiceEnvironment environment)
{
    std::shared_ptr<TamberlynHelper> helper(new TamberlynHelper(std::move(environment)));
    auto delegate = std::make_shared<ServerDelegate>(helper);
    helper->ipc_ = helper->environment_.makeServer(delegate);
    if (helper->ipc_) helper->ipc_->setAllowLimitedAccessConnections(true);
    return helper;
}

TamberlynHelper::TamberlynHelper(HelperServiceEnvironment environment) : environment_(std::move(environment))
{
    if (!environment_.exitProcess) {
        environment_.exitProcess = [](int status) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(status);
        };
    }
    if (!environment_.makeServer) {
        environment_.makeServer = [](std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate) {
            return corvantis::TamberlynIPCServer::create(std::move(delegate));
        };
    }
    if (!environment_.observeSleep) {
        environment_.observeSleep = [](std::function<void()> willSleep) -> std::shared_ptr<void> {
            return platform::SystemSleepMonitor::create(std::move(willSleep));
        };
    }
    if (!environment_.log) environment_.log = [](const std::string& line) { platform::systemLog(line); };
    if (environment_.toolsDirectory.empty()) environment_.toolsDirectory = platform::Paths::helperToolsDirectory();
    if (environment_.helperExecutable.empty())
        environment_.helperExecutable = environment_.toolsDirectory / "com.corvantis.TamberlynHelper";

    using platform::DispatchQueue;
    interfaceQueue_ = DispatchQueue::create("com.corvantis.TamberlynHelper.interfaceQueue");
    activeTasksQueue_ = DispatchQueue::create("com.corvantis.TamberlynHelper.activeTasksQueue");
    timeoutQueue_ = DispatchQueue::create("com.corvantis.TamberlynHelper.timeoutQueue");
    updateQueue_ = DispatchQueue::create("com.corvantis.TamberlynHelper.updateQueue");
    if (environment_.captureCrashes) enableCrashCapture();
}

TamberlynHelper::~TamberlynHelper()
{
    if (timeoutThread_) timeoutThread_->cancel();
    if (tempDirectoryManagementThread_) tempDirectoryManagementThread_->cancel();
}

void TamberlynHelper::log(const std::string& line) const
{
    environment_.log(line);
}

std::int64_t TamberlynHelper::connectedClients() const
{
    return ipc_ ? ipc_->connectionCount() : 0;
}

// --- run ------------------------------------------------------------------------------------

void TamberlynHelper::run()
{
    // Linux has no automatic termination of idle processes to turn off.
    cleanUpLeftoverOpenVPNProcesses();
    cleanUpLeftoverConnections();
    cleanUpLeftoverFakeEthernetInterfaces();
    if (environment_.cleanUpUnlinkedServices) environment_.cleanUpUnlinkedServices();
    cleanUpLeftoverHelperProcessesAndKeys();
    if (environment_.guarded) {
        std::lock_guard lock(guardMutex_);
        if (!exiting_ && !(guard_ = ServiceGuard::start(environment_.helperExecutable)))
            log("The service guard could not be started: a killed helper's DNS stays until its next start");
    }
    startIdleTimer();
    std::weak_ptr<TamberlynHelper> weak = weak_from_this();
    auto observation = environment_.observeSleep([weak] {
        if (auto self = weak.lock()) self->deviceWillSleep();
    });
    timeoutQueue_->sync([&] { sleepObservation_ = std::move(observation); });
    // Clients get their administrator authorizations from us while we serve. Under a service
    // manager its socket is passed as the command channel's is, so that asking for an
    // authorization starts an idle helper too.
    std::shared_ptr<platform::AuthorizationServer> authorizationService;
    if (ipc_) {
        auto passed = platform::SocketActivation::takeListeningUnixSocket(platform::AuthorizationServer::serviceName, true);
        authorizationService =
            passed ? platform::AuthorizationServer::fromListeningSocket(*passed) : platform::AuthorizationServer::start();
    }
    if (ipc_) ipc_->start(true);
}

// --- the command channel's delegate ---------------------------------------------------------

bool TamberlynHelper::validateCommand(const std::string& command, const IPCDictionary&)
{
    return findCommand(command) != nullptr;
}

void TamberlynHelper::clientConnected(const std::shared_ptr<TamberlynIPCConnection>&)
{
    timeoutQueue_->sync([this] {
        if (timeoutThread_) timeoutThread_->cancel();
        timeoutThread_.reset();
    });
}

void TamberlynHelper::clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>& connection)
{
    handleTerminateTask(connection);
    startIdleTimer();
}

// --- idle exit, signals, shutdown -----------------------------------------------------------

void TamberlynHelper::startIdleTimer()
{
    if (connectedClients() != 0 || exiting_) return;
    timeoutQueue_->sync([this] {
        if (timeoutThread_) timeoutThread_->cancel();
        auto thread = std::make_shared<CancellableThread>();
        timeoutThread_ = thread;
        std::weak_ptr<TamberlynHelper> weak = weak_from_this();
        std::thread([weak, thread] {
            ::pthread_setname_np(::pthread_self(), "helper.idle");
            if (auto self = weak.lock()) self->idleTimeoutThread(thread);
        }).detach();
    });
}

bool TamberlynHelper::idleTimerRunning()
{
    return timeoutQueue_->syncResult([this] { return timeoutThread_ != nullptr && !timeoutThread_->isCancelled(); });
}

void TamberlynHelper::idleTimeoutThread(std::shared_ptr<CancellableThread> self)
{
    for (int pass = 0; pass < environment_.idlePasses; ++pass)
        if (!self->sleepFor(environment_.idlePassInterval)) return;
    // A client that connected while the last pass ran cancels this thread only once its
    // connect is reported, and the decision has to see that.
    bool proceed = timeoutQueue_->syncResult([&] {
        if (self->isCancelled() || timeoutThread_ != self || exiting_) return false;
        if (connectedClients() != 0) return false;
        timeoutThread_.reset();
        exiting_ = true;
        return true;
    });
    if (proceed) shutdown();
}

void TamberlynHelper::handleSignal()
{
    if (!updating_ && !uninstalling_) {
        if (connectedClients() != 0) return;
        bool expected = false;
        if (!exiting_.compare_exchange_strong(expected, true)) return;
    }
    shutdown();
}

void TamberlynHelper::shutdown()
{
    exiting_ = true;
    std::shared_ptr<void> observation;
    timeoutQueue_->sync([&] { observation.swap(sleepObservation_); });
    observation.reset();
    activeTasksQueue_->sync([this] { shutdownTasks(); });
    for (int pass = 0; pass < environment_.shutdownWaitPasses; ++pass) {
        if (activeTaskCount() == 0) break;
        std::this_thread::sleep_for(environment_.shutdownWaitInterval);
    }
    // The guard sweeps before we go, so that the next start never meets a sweep still running;
    // before the server stops, since run() then returns and the process ends.
    {
        std::lock_guard lock(guardMutex_);
        if (guard_ && !guard_->finish(std::chrono::seconds(10))) log("The service guard did not end");
    }
    if (ipc_) ipc_->stop();
    environment_.exitProcess(0);
}

void TamberlynHelper::shutdownTasks()
{
    for (const auto& task : activeTasks_) task->terminateProcess(7);
}

void TamberlynHelper::deviceWillSleep()
{
    waitForTasksBeforeSleep();
}

void TamberlynHelper::waitForTasksBeforeSleep()
{
    for (int pass = 0; pass < environment_.sleepWaitPasses; ++pass) {
        if (activeTaskCount() == 0) break;
        std::this_thread::sleep_for(environment_.sleepWaitInterval);
    }
}

// --- tasks ----------------------------------------------------------------------------------

void TamberlynHelper::addTask(std::shared_ptr<HelperTask> task)
{
    activeTasksQueue_->sync([&] { activeTasks_.push_back(std::move(task)); });
}

void TamberlynHelper::removeTask(const std::shared_ptr<HelperTask>& task)
{
    std::erase(activeTasks_, task);
}

std::size_t TamberlynHelper::activeTaskCount()
{
    return activeTasksQueue_->syncResult([this] { return activeTasks_.size(); });
}

void TamberlynHelper::updateTempDirectoryManagement()
{
    activeTasksQueue_->sync([this] { updateTempDirectoryManagementBody(); });
}

void TamberlynHelper::updateTempDirectoryManagementBody()
{
    if (activeTasks_.empty() && tempDirectoryManagementThread_) {
        tempDirectoryManagementThread_->cancel();
        tempDirectoryManagementThread_.reset();
        return;
    }
    if (activeTasks_.empty() || tempDirectoryManagementThread_ || exiting_) return;
    auto thread = std::make_shared<CancellableThread>();
    tempDirectoryManagementThread_ = thread;
    std::weak_ptr<TamberlynHelper> weak = weak_from_this();
    std::thread([weak, thread] {
        ::pthread_setname_np(::pthread_self(), "helper.tempdirs");
        if (auto self = weak.lock()) self->directoryManagementThread(thread);
    }).detach();
}

void TamberlynHelper::directoryManagementThread(std::shared_ptr<CancellableThread> self)
{
    while (!self->isCancelled()) {
        if (!self->waitForSignal(environment_.directoryRefreshInterval)) return;
        activeTasksQueue_->sync([this] { touchConfigurationDirectories(); });
    }
}

void TamberlynHelper::touchConfigurationDirectories()
{
    corvantis::FileAttributes attributes{
        {corvantis::FileAttributeKey::modificationDate, platform::PropertyList(std::chrono::system_clock::now())}};
    for (const auto& task : activeTasks_)
        if (auto directory = task->configurationDirectory())
            corvantis::Platform::recursivelySetAttributes(attributes, *directory);
}

void TamberlynHelper::taskDidTerminate(const std::shared_ptr<TamberlynIPCConnection>& client,
                                       const std::optional<std::filesystem::path>& temporaryDirectory,
                                       const std::weak_ptr<HelperTask>& task,
                                       const std::function<void()>& stopObfuscation)
{
    // The program is gone: what it added and did not take away goes before the client hears
    // of the end and starts anew.
    if (temporaryDirectory) RouteRecord::forConnection(*temporaryDirectory).removeRoutes(RouteRecord::runRouteTool);
    if (client) client->send("taskTerminated", std::nullopt, false, 0);
    if (stopObfuscation) stopObfuscation();
    if (temporaryDirectory) {
        std::error_code ignored;
        std::filesystem::remove_all(*temporaryDirectory, ignored);
    }
    if (auto strong = task.lock()) {
        activeTasksQueue_->sync([&] { removeTask(strong); });
        activeTasksQueue_->sync([this] { updateTempDirectoryManagementBody(); });
        if (client) client->disconnect();
    }
}

// --- pushes ---------------------------------------------------------------------------------

void TamberlynHelper::pushTaskOutput(const std::string& line, const std::shared_ptr<TamberlynIPCConnection>& client)
{
    if (client) client->send("taskOutput", IPCDictionary{{"output", line}}, false, 0);
}

void TamberlynHelper::pushObfsOutput(const std::string& line, const std::shared_ptr<TamberlynIPCConnection>& client)
{
    if (client) client->send("obfsOutput", IPCDictionary{{"output", line}}, false, 0);
}

void TamberlynHelper::pushWebResponse(const std::string& uid, const std::optional<IPCDictionary>& result,
                                      const std::shared_ptr<TamberlynIPCConnection>& client)
{
    if (!client) return;
    if (!result) {
        client->send("webResponse", IPCDictionary{{"status", "FAIL"}, {"uid", uid}}, false, 0);
        return;
    }
    auto url = result->find("url");
    auto statusCode = result->find("statusCode");
    auto headers = result->find("headers");
    if (result->empty() || url == result->end() || !url->second.isString() || statusCode == result->end() ||
        !hasContentType(statusCode->second, ContentType::integer) || headers == result->end() ||
        !hasContentType(headers->second, ContentType::stringMap))
        return;
    auto data = result->find("data");
    IPCDictionary content{{"status", "OK"},
                          {"uid", uid},
                          {"url", url->second},
                          {"statusCode", statusCode->second},
                          {"headers", headers->second},
                          {"data", data != result->end() && data->second.isString() ? data->second
                                                                                    : platform::PropertyList("")}};
    client->send("webResponse", content, false, 0);
}

// --- crash capture ----------------------------------------------------------------------------

namespace {

// Our build as the signature beside our executable names it. Only a label for the reports, so
// the signature is read, not checked: checking hashes the whole executable, and the DNS
// engine, started on the way to every connection, would wait for that.
std::string signedBuildVersion()
{
    try {
        auto signature =
            platform::CodeSignature::readFile(platform::CodeSignature::pathFor(platform::Bundle::executablePath()));
        auto found = signature.info.find("CFBundleVersion");
        if (found != signature.info.end() && found->second.asString()) return *found->second.asString();
    } catch (const platform::CodeSignatureError&) {
    }
    return {};
}

} // namespace

void TamberlynHelper::enableCrashCapture()
{
    const auto folder = platform::Paths::temporaryDirectory() / reportsFolderName;
    {
        std::lock_guard lock(crashMutex);
        reportsFolder = folder;
    }
    // The temporary folder is shared with every user: take the folder only when it is a real
    // directory of ours, never one somebody else put there (or a link to elsewhere).
    ::mkdir(folder.c_str(), 0770);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        std::printf("Warning: Could not enable crash reporter: %s is not a folder of this user\n", folder.c_str());
        std::fflush(stdout);
        return;
    }
    // The report names our build, by which the application tells an old helper's crash.
    auto reporter = platform::CrashReporter::create({folder, false, signedBuildVersion()});
    {
        std::lock_guard lock(crashMutex);
        crashReporterObject = reporter;
    }
    if (reporter) {
        std::string error;
        if (!reporter->enable(&error)) {
            std::printf("Warning: Could not enable crash reporter: %s\n", error.c_str());
            std::fflush(stdout);
            return;
        }
    }
    // Root's, readable and writable by the daemon user's group (the DNS engine drops to it),
    // searchable as a folder.
    using corvantis::FileAttributeKey;
    corvantis::Platform::recursivelySetAttributes(
        {{FileAttributeKey::ownerAccountID, platform::PropertyList(0)},
         {FileAttributeKey::groupOwnerAccountName, platform::PropertyList("_tamberlyn")}},
        folder);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
            struct stat file {};
            if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) ::fchmod(fd, 0660);
            ::close(fd);
        }
    ::chmod(folder.c_str(), 0770);
}

std::shared_ptr<platform::CrashReporter> TamberlynHelper::crashReporter()
{
    std::lock_guard lock(crashMutex);
    return crashReporterObject;
}

std::optional<std::filesystem::path> TamberlynHelper::reportsFolderURL()
{
    std::lock_guard lock(crashMutex);
    return reportsFolder;
}

} // namespace tamberlyn::helper
