#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTaskStart.hpp"

#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStart.hpp"
#include "com_corvantis_TamberlynHelper/Helper/SecureSettings.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

namespace tamberlyn::helper {

IPCDictionary runOpenVPNTask(TamberlynHelper& helper, OpenVPNLaunch& launch, IPCDictionary reply,
                             const std::shared_ptr<corvantis::TamberlynIPCConnection>& sender,
                             OpenVPNTask::Settings settings)
{
    // The web-request child is this very helper, from where it is installed.
    if (settings.webRequestChild.program.empty()) settings.webRequestChild.program = helper.environment().helperExecutable;
    auto task = OpenVPNTask::create(launch.programURL, launch.arguments, launch.configurationDirectory,
                                    launch.managementURL, launch.environment, std::move(settings));
    if (!task) return launch.fail();

    if (launch.tapMode) task->tapMode = *launch.tapMode;
    if (launch.ethernetAddress) task->ethernetAddress = launch.ethernetAddress;
    if (launch.customMss) task->customMss = *launch.customMss;
    const auto directory = launch.configurationDirectory;
    task->reference = OpenVPNTask::Reference{sender, directory};

    // The handlers hold the service weakly: it outlives its tasks, and a task must not keep it.
    std::weak_ptr<TamberlynHelper> weakHelper = helper.shared_from_this();
    std::weak_ptr<corvantis::TamberlynIPCConnection> weakSender = sender;
    task->setOutputHandler([weakHelper, weakSender](const std::string& text) {
        auto service = weakHelper.lock();
        auto client = weakSender.lock();
        if (service && client) service->pushTaskOutput(text, client);
    });
    task->setWebResponseHandler([weakHelper, weakSender](const std::string& uid,
                                                         const std::optional<IPCDictionary>& response) {
        auto service = weakHelper.lock();
        auto client = weakSender.lock();
        if (service && client) service->pushWebResponse(uid, response, client);
    });
    std::weak_ptr<HelperTask> weakTask = task;
    auto obfuscation = launch.obfuscationService;
    task->setTerminationHandler([weakHelper, weakSender, directory, weakTask, obfuscation] {
        auto service = weakHelper.lock();
        if (!service) return;
        service->taskDidTerminate(weakSender.lock(), directory, weakTask,
                                  [obfuscation] { obfuscation->stop("VPN Exit"); });
    });
    launch.handOver();

    helper.addTask(task);
    task->process()->launch();
    task->startManagementThread();
    helper.updateTempDirectoryManagement();
    return reply;
}

OpenVPNStartServices helperStartServices()
{
    auto services = OpenVPNStartServices::standard();
    // The programs run from the very folder whose tools were checked.
    services.installedToolsValid = [] { return TamberlynHelperTools::installedToolsValid(); };
    services.toolsFolder = [] { return TamberlynHelperTools::toolsFolder(); };
    services.createDaemonUserAndGroup = [] { return createDaemonUserAndGroup().success; };
    services.secureSettings = SecureSettings::sharedSource();
    return services;
}

IPCDictionary TamberlynHelper::handleStartOpenVPN(const std::string& configuration,
                                                  const std::map<std::string, std::string>& fileData,
                                                  const std::string& guiVersion,
                                                  const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    const auto services = helperStartServices();
    OpenVPNTask::Settings settings;
    settings.secureSettings = services.secureSettings;
    std::weak_ptr<TamberlynHelper> weakHelper = shared_from_this();
    std::weak_ptr<TamberlynIPCConnection> weakSender = sender;
    auto result = OpenVPNStart(services).handleStartOpenVPN(
        configuration, fileData, guiVersion, [weakHelper, weakSender](const std::string& line) {
            auto service = weakHelper.lock();
            auto client = weakSender.lock();
            if (service && client) service->pushObfsOutput(line, client);
        });
    if (!result.launch) return result.reply;
    return runOpenVPNTask(*this, *result.launch, result.reply, sender, std::move(settings));
}

} // namespace tamberlyn::helper
