#pragma once

// A small root child of the helper service that outlives it: once the service has ended, by
// its own exit or killed with SIGKILL, the guard puts back what the service changed (the DNS
// engine, the resolver file, the store's services, the recorded routes) and ends. Nothing a
// killed service leaves then waits for the service's next start.
//
// The guard's standard input is a pipe whose writer is the service (close-on-exec, so only a
// child between its fork and its exec holds it too): the pipe closes when the service ends
// however it ends. As the OpenVPN program does, the guard also watches its parent through a
// pidfd, which tells where a copy of the writer lives on.
//
//   auto guard = ServiceGuard::start(helperExecutable);  // the service, once it has swept
//   ...
//   guard->finish(10s);  // a service that exits: the sweep is done before it goes

#include <chrono>
#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace tamberlyn::helper {

class ServiceGuard {
public:
    // The launch switch of the guard's role.
    static constexpr const char* launchSwitch = "serviceGuard";

    // Runs `helperExecutable` in the guard role; nothing when it cannot be started.
    static std::unique_ptr<ServiceGuard> start(const std::filesystem::path& helperExecutable);
    ~ServiceGuard();
    ServiceGuard(const ServiceGuard&) = delete;
    ServiceGuard& operator=(const ServiceGuard&) = delete;

    // Lets the guard sweep now and waits up to `limit` for its end; true when it ended.
    bool finish(std::chrono::milliseconds limit);

private:
    ServiceGuard(pid_t pid, int writeEnd) : pid_(pid), writeEnd_(writeEnd) {}
    pid_t pid_;
    int writeEnd_;
    bool reaped_ = false;
};

// The guard's side: returns once the service `service` (the guard's parent) has ended: `input`
// readable or closed, or the process gone. False, at once, when `input` is not a pipe: a guard
// started by hand from a terminal must not sweep a running service's state when it closes.
bool waitForServiceEnd(int input, pid_t service);

} // namespace tamberlyn::helper
