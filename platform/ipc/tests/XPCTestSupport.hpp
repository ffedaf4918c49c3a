#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace xpctest {

// A temporary TAMBERLYN_RUN_DIR for the test's services.
class RunDirectory {
public:
    RunDirectory()
    {
        char pattern[] = "/tmp/tbxpcXXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("TAMBERLYN_RUN_DIR", root_.c_str(), 1);
    }
    ~RunDirectory()
    {
        ::unsetenv("TAMBERLYN_RUN_DIR");
        // A listener ends on its own queue and may unlink its socket while the folder goes.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(root_, error);
            if (!std::filesystem::exists(root_, error)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path socket(const std::string& service) const { return root_ / (service + ".socket"); }

private:
    std::filesystem::path root_;
};

// Counts events from other threads and lets the test wait for a number of them.
class Events {
public:
    void add()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace xpctest
