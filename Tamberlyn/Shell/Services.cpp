/*
 * Builds the Services value that binds each hook to its real implementation: the command channel,
 * system clock, process runner, exit, sleep, alert, job starter and address opener. The hooks
 * capture nothing from this function, so the returned value can be copied and single hooks
 * replaced freely. Alerts are routed to the main thread and hold up the caller, while opening an
 * address is queued in the background and returns at once.
 */
#include "Tamberlyn/Shell/Services.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/launch/ServiceManagement.hpp"
#include "platform/ui/Alert.hpp"

#include <cstdlib>
#include <thread>

namespace tamberlyn {

Services Services::standard()
{
    Services services;
    services.helperChannel = [](const std::string& serviceName,
                                std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate, bool validateRequirement) {
        return corvantis::TamberlynIPCConnection::fromServiceName(serviceName, std::move(delegate),
                                                                  validateRequirement);
    };
    // The cast converts the system clock's tick to the one platform::Date uses; a coarser tick
    // drops the remainder.
    services.now = [] { return std::chrono::time_point_cast<platform::Date::duration>(std::chrono::system_clock::now()); };
    services.runProcess = [](const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
                             const std::optional<std::filesystem::path>& workingDirectory,
                             const std::optional<std::map<std::string, std::string>>& environment,
                             std::optional<int> timeout, bool includeStdErrOutput, bool disclaimResponsibility) {
        return corvantis::Platform::runProcessReturnString(url, arguments, workingDirectory, environment, timeout,
                                                           includeStdErrOutput, disclaimResponsibility);
    };
    // std::exit runs static destructors and atexit handlers but does not unwind the callers'
    // stacks, so their locals are not destroyed.
    services.exit = [](int status) { std::exit(status); };
    services.sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); };
    services.showAlert = [](const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons) {
        int chosen = 0;
        // The block borrows the arguments and `chosen` by reference, which relies on syncOnMain
        // returning only after the block has run.
        corvantis::syncOnMain([&] {
            platform::Alert alert;
            alert.setMessageText(title);
            alert.setInformativeText(message);
            for (const auto& button : buttons) alert.addButtonWithTitle(button);
            // 1000, 1001 and 1002 for the buttons in order; anything else counts as the first.
            const long response = alert.runModal();
            // With three buttons, 1002 gives 2 and 1003 gives 0. With no buttons the range is
            // empty, so the result is 0.
            chosen = response >= 1000 && response < 1000 + static_cast<long>(buttons.size()) ? int(response - 1000) : 0;
        });
        return chosen;
    };
    services.startHelperJob = [](const std::string& label) { platform::startInstalledJob(label); };
    services.openURL = [](const std::string& url) {
        // xdg-open may wait for the handler; the caller does not.
        platform::DispatchQueue::global()->async([url] {
            corvantis::Platform::runProcessReturnString("/usr/bin/xdg-open", std::vector<std::string>{url},
                                                        std::nullopt, std::nullopt, 30, true, false);
        });
    };
    return services;
}

} // namespace tamberlyn
