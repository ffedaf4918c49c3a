// A temporary run folder (where the command-channel socket goes) and home, and a connection
// that records what is sent to it.
#pragma once

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace extensiontest {

// Gives each test a fresh folder tree, announced through environment variables, and a connection
// that records commands for later inspection. SetUp has to run before any code that reads those
// variables, so a derived fixture overriding it should call it first.
class TemporaryRoots : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tamberlyn-extension-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        // run and home exist before the test starts; system is only named in the environment, not
        // created.
        std::filesystem::create_directories(root / "run");
        std::filesystem::create_directories(root / "home");
        ::setenv("TAMBERLYN_RUN_DIR", (root / "run").c_str(), 1);
        ::setenv("TAMBERLYN_HOME", (root / "home").c_str(), 1);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed deletion from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // The suffix is appended to the text, so dots in the service name survive: "a.b" gives
    // run/a.b.socket.
    std::filesystem::path socketPath(const std::string& service) const { return root / "run" / (service + ".socket"); }

    std::filesystem::path root;
};

class RecordingConnection : public corvantis::TamberlynIPCConnection {
public:
    RecordingConnection() : TamberlynIPCConnection(Passkey{}) {}

    struct Sent {
        std::string command;
        std::optional<corvantis::IPCDictionary> data;
        bool wait;
        std::int64_t timeout;
    };

    // Answers nullopt at once whatever wait and timeout say; both are stored so that a test can
    // check them.
    std::optional<corvantis::IPCDictionary> send(const std::string& command, std::optional<corvantis::IPCDictionary> data,
                                                 bool wait, std::int64_t timeout) override
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({command, std::move(data), wait, timeout});
        return std::nullopt;
    }
    std::vector<Sent> sent() const
    {
        // The lock allows reading while another thread sends; the caller gets a copy.
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The "message" texts of the "log" commands, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        // Works on the copy from sent() and takes no lock itself, since mutex_ is not recursive.
        for (const auto& item : sent()) {
            if (item.command != "log" || !item.data) continue;
            auto it = item.data->find("message");
            if (it != item.data->end() && it->second.isString()) result.push_back(*it->second.asString());
        }
        return result;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

} // namespace extensiontest
