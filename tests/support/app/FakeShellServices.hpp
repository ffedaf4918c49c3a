// Services for the helper steps with every outside effect recorded: the channels made, the
// sleeps, the alerts and the termination requests.
#pragma once

#include "Tamberlyn/Shell/Services.hpp"
#include "tests/support/app/FakeHelper.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shelltest {

// Starts from the standard services and replaces the helper channel, sleep, alert, exit and
// helper-job calls with lambdas that note their arguments in vectors, so a test can read
// afterwards what the shell code asked for. The lambdas hold this object's address, so it has to
// outlive every user of a copy of the services. They write under the mutex, while the vectors are
// read directly, so let calling threads finish before looking at them.
struct ShownAlert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

class FakeShellServices {
public:
    using FakeHelper = tamberlyn::testing::FakeHelper;

    // `channel` makes the n-th channel (0-based); by default one that answers "ping".
    FakeShellServices()
    {
        channel = [](int) {
            auto helper = FakeHelper::make();
            helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
            return helper;
        };
        services.helperChannel = [this](const std::string& name, auto, bool validate) {
            std::lock_guard lock(mutex);
            serviceNames.push_back(name);
            validated.push_back(validate);
            // The index is the number of channels made so far: 0 on the first call, 1 on the
            // second. The maker runs with the mutex held, so a replacement must not lock it or
            // call these services.
            auto made = channel(static_cast<int>(channels.size()));
            channels.push_back(made);
            return std::shared_ptr<corvantis::TamberlynIPCConnection>(made);
        };
        services.sleep = [this](std::chrono::nanoseconds duration) {
            std::lock_guard lock(mutex);
            sleeps.push_back(duration);
        };
        services.showAlert = [this](const std::string& title, const std::string& message,
                                    const std::vector<std::string>& buttons) {
            std::lock_guard lock(mutex);
            alerts.push_back({title, message, buttons});
            return alertAnswer;
        };
        services.exit = [this](int status) {
            std::lock_guard lock(mutex);
            // Only notes the status and returns, so the code under test runs on past its exit
            // call.
            exits.push_back(status);
        };
        services.startHelperJob = [this](const std::string& label) {
            std::lock_guard lock(mutex);
            startedJobs.push_back(label);
        };
    }

    std::chrono::nanoseconds slept() const
    {
        std::chrono::nanoseconds total{0};
        for (auto s : sleeps) total += s;
        return total;
    }

    tamberlyn::Services services = tamberlyn::Services::standard();
    std::function<std::shared_ptr<FakeHelper>(int)> channel;
    int alertAnswer = 0;

    std::mutex mutex;
    std::vector<std::shared_ptr<FakeHelper>> channels;
    std::vector<std::string> serviceNames;
    std::vector<bool> validated;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<ShownAlert> alerts;
    std::vector<int> exits;
    std::vector<std::string> startedJobs;
};

} // namespace shelltest
