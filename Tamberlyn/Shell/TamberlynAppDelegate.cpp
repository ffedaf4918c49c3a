#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"

#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/dispatch/DispatchTimer.hpp"

#include <atomic>
#include <cstdlib>

namespace tamberlyn {

namespace {

std::atomic<std::shared_ptr<TamberlynAppDelegate>>& sharedDelegate()
{
    static std::atomic<std::shared_ptr<TamberlynAppDelegate>> delegate;
    return delegate;
}

} // namespace

Services Services::standard()
{
    Services services;
    services.helperChannel = [](const std::string& serviceName,
                                std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate, bool validateRequirement) {
        return corvantis::TamberlynIPCConnection::fromServiceName(serviceName, std::move(delegate),
                                                                  validateRequirement);
    };
    services.now = [] { return std::chrono::system_clock::now(); };
    services.runProcess = [](const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments,
                             const std::optional<std::filesystem::path>& workingDirectory,
                             const std::optional<std::map<std::string, std::string>>& environment,
                             std::optional<int> timeout, bool includeStdErrOutput, bool disclaimResponsibility) {
        return corvantis::Platform::runProcessReturnString(url, arguments, workingDirectory, environment, timeout,
                                                           includeStdErrOutput, disclaimResponsibility);
    };
    services.exit = [](int status) { std::exit(status); };
    return services;
}

TamberlynAppDelegate::TamberlynAppDelegate(Services services) : services_(std::move(services)) {}

TamberlynAppDelegate::~TamberlynAppDelegate() = default;

std::shared_ptr<TamberlynAppDelegate> TamberlynAppDelegate::shared()
{
    return sharedDelegate().load();
}

void TamberlynAppDelegate::setShared(std::shared_ptr<TamberlynAppDelegate> delegate)
{
    sharedDelegate().store(std::move(delegate));
}

platform::Date TamberlynAppDelegate::currentDate()
{
    auto delegate = shared();
    if (delegate && delegate->services_.now) return delegate->services_.now();
    return std::chrono::system_clock::now();
}

ScopedAppDelegate::ScopedAppDelegate(std::shared_ptr<TamberlynAppDelegate> delegate)
    : delegate_(std::move(delegate)), previous_(sharedDelegate().exchange(delegate_))
{
}

ScopedAppDelegate::~ScopedAppDelegate()
{
    sharedDelegate().store(std::move(previous_));
}

} // namespace tamberlyn
