#include "com_corvantis_TamberlynHelper/Helper/PendingDNSProxyTask.hpp"

namespace tamberlyn::helper {

void PendingDNSProxyTask::setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client)
{
    std::lock_guard lock(mutex_);
    ipcClient_ = std::move(client);
}

void PendingDNSProxyTask::setLogLevel(const std::string& level)
{
    std::lock_guard lock(mutex_);
    logLevel_ = level;
}

bool PendingDNSProxyTask::start(const std::vector<corvantis::IPAddress>& dnsServers,
                                const std::vector<std::string>& dnsDomains, const std::string& dnsInterface)
{
    std::lock_guard lock(mutex_);
    startRequests_.push_back({dnsServers, dnsDomains, dnsInterface, logLevel_});
    return false;
}

void PendingDNSProxyTask::stop()
{
    std::lock_guard lock(mutex_);
    ++stopCount_;
}

std::vector<PendingDNSProxyTask::StartRequest> PendingDNSProxyTask::startRequests() const
{
    std::lock_guard lock(mutex_);
    return startRequests_;
}

int PendingDNSProxyTask::stopCount() const
{
    std::lock_guard lock(mutex_);
    return stopCount_;
}

std::shared_ptr<corvantis::TamberlynIPCConnection> PendingDNSProxyTask::ipcClient() const
{
    std::lock_guard lock(mutex_);
    return ipcClient_.lock();
}

} // namespace tamberlyn::helper
