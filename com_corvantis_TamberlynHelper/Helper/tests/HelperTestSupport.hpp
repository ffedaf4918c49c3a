// A helper service with nothing around it (no server, no sleep notice, no crash capture), a
// client connection that records what is pushed to it, and tasks that record their ends.
#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace helpertest {

using corvantis::IPCDictionary;
using tamberlyn::helper::HelperServiceEnvironment;
using tamberlyn::helper::TamberlynHelper;

class RecordingConnection : public corvantis::TamberlynIPCConnection {
public:
    struct Sent {
        std::string command;
        std::optional<IPCDictionary> data;
        bool wait;
        std::int64_t timeout;
    };

    explicit RecordingConnection(bool limited = false) : TamberlynIPCConnection(Passkey{}) { setShouldLimitAccess(limited); }

    std::optional<IPCDictionary> send(const std::string& command, std::optional<IPCDictionary> data, bool wait,
                                      std::int64_t timeout) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({command, std::move(data), wait, timeout});
        return std::nullopt;
    }
    void disconnect() override { disconnects++; }

    std::vector<Sent> sentMessages()
    {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::vector<Sent> sent;
    std::atomic<int> disconnects{0};
};

class RecordingTask : public tamberlyn::helper::HelperTask {
public:
    explicit RecordingTask(std::shared_ptr<corvantis::TamberlynIPCConnection> client,
                           std::optional<std::filesystem::path> directory = {})
        : client_(std::move(client)), directory_(std::move(directory))
    {
    }
    std::shared_ptr<corvantis::TamberlynIPCConnection> ipcClient() const override { return client_; }
    void terminateProcess(std::optional<int> timeout) override
    {
        std::lock_guard lock(mutex);
        terminations.push_back(timeout);
        if (onTerminate) onTerminate();
    }
    std::optional<std::filesystem::path> configurationDirectory() const override { return directory_; }

    std::vector<std::optional<int>> terminationsSoFar()
    {
        std::lock_guard lock(mutex);
        return terminations;
    }

    std::mutex mutex;
    std::vector<std::optional<int>> terminations;
    std::function<void()> onTerminate;

private:
    std::shared_ptr<corvantis::TamberlynIPCConnection> client_;
    std::optional<std::filesystem::path> directory_;
};

struct ExitRecorder {
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<std::chrono::steady_clock::time_point> times;
    void record(int status)
    {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
        times.push_back(std::chrono::steady_clock::now());
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return statuses.size();
    }
};

inline HelperServiceEnvironment quietEnvironment(std::shared_ptr<ExitRecorder> exits = nullptr,
                                                 std::shared_ptr<std::vector<std::string>> logLines = nullptr)
{
    HelperServiceEnvironment environment;
    environment.captureCrashes = false;
    environment.makeServer = [](auto) { return nullptr; };
    environment.observeSleep = [](auto) { return nullptr; };
    auto logMutex = std::make_shared<std::mutex>();
    environment.log = [logLines, logMutex](const std::string& line) {
        std::lock_guard lock(*logMutex);
        if (logLines) logLines->push_back(line);
    };
    environment.exitProcess = [exits](int status) {
        if (exits) exits->record(status);
    };
    return environment;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace helpertest
