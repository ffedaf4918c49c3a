#pragma once

// The system's "will sleep" notice: logind's PrepareForSleep signal on the system bus, with a
// delay inhibitor held so that the handler can finish its work before the machine sleeps.
// The monitor runs its own thread and GLib context; handlers run there.

#include <functional>
#include <memory>

namespace platform {

class SystemSleepMonitor {
public:
    using Handler = std::function<void()>;

    // Nothing when there is no system bus (then there is no sleep notice). `willSleep` runs
    // before each sleep, and the sleep waits for it (up to logind's InhibitDelayMaxSec);
    // `didWake`, when given, after each wake.
    static std::shared_ptr<SystemSleepMonitor> create(Handler willSleep, Handler didWake = {});

    ~SystemSleepMonitor();
    SystemSleepMonitor(const SystemSleepMonitor&) = delete;
    SystemSleepMonitor& operator=(const SystemSleepMonitor&) = delete;

    struct State;

private:
    explicit SystemSleepMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace platform
