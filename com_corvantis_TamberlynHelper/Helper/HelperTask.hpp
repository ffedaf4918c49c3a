#pragma once

// What the helper service needs of one running OpenVPN task: the OpenVPN task type derives
// from this, and the service keeps its tasks through it.

#include <filesystem>
#include <memory>
#include <optional>

namespace corvantis {
class TamberlynIPCConnection;
}

namespace tamberlyn::helper {

class HelperTask {
public:
    virtual ~HelperTask() = default;
    // The command-channel connection that started the task.
    virtual std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient() const = 0;
    // Asks the task's process to end now and kills it `timeout` seconds later if it still
    // runs (below 1: at once; none: the request only).
    virtual void terminateProcess(std::optional<int> timeout) = 0;
    // The task's configuration directory, kept fresh while the task runs.
    virtual std::optional<std::filesystem::path> configurationDirectory() const = 0;
};

} // namespace tamberlyn::helper
