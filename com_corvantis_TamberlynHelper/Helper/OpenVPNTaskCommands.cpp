// The helper service's "sendManagementStringToTask" and "sendWebRequestToTask".
//
// The sender's tasks are picked on the active-tasks queue, but the writes happen after it is
// left: a task whose write queue is busy (still connecting, say) then holds up only its own
// client, not every other client and the task list.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn::helper {

namespace {

// The active tasks started by `sender` (the very connection object); a task without a
// client matches only when there is no sender.
std::vector<std::shared_ptr<HelperTask>> tasksOf(const std::vector<std::shared_ptr<HelperTask>>& tasks,
                                                 const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    std::vector<std::shared_ptr<HelperTask>> matching;
    for (const auto& task : tasks)
        if (task->ipcClient() == sender) matching.push_back(task);
    return matching;
}

} // namespace

std::optional<IPCDictionary> TamberlynHelper::handleSendManagementStringToTask(
    const std::string& data, const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    const auto tasks = activeTasksQueue_->syncResult([&] { return tasksOf(activeTasks_, sender); });
    // Each write returns once the line is on the socket; the result is not reported.
    for (const auto& task : tasks)
        if (auto openvpn = std::dynamic_pointer_cast<OpenVPNTask>(task)) openvpn->sendApplicationString(data);
    return std::nullopt;
}

// Each request is decided on the task's writeQueue, after the active-tasks queue is left (a
// running request holds its writeQueue until its child ends). A task already busy with one
// refuses at once rather than keep the command waiting for that child. A refused request is
// dropped without a push; an accepted one's outcome arrives later as "webResponse".
std::optional<IPCDictionary> TamberlynHelper::handleSendWebRequestToTask(
    const std::string& url, const std::string& uid, const std::shared_ptr<TamberlynIPCConnection>& sender)
{
    const auto tasks = activeTasksQueue_->syncResult([&] { return tasksOf(activeTasks_, sender); });
    for (const auto& task : tasks) {
        auto openvpn = std::dynamic_pointer_cast<OpenVPNTask>(task);
        if (!openvpn || openvpn->processingWebRequest()) continue;
        openvpn->writeQueue()->sync([&] { openvpn->sendWebRequest(url, uid); });
    }
    return std::nullopt;
}

} // namespace tamberlyn::helper
