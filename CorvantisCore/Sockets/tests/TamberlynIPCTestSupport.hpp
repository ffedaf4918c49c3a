// Temporary run and system folders, a signing key whose anchor is installed there, signed
// copies of the peer program, and child processes that are always stopped by pid.
#pragma once

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ipctest {

inline std::filesystem::path peerProgram()
{
    return std::filesystem::path(TAMBERLYN_BINARY_DIR) / "CorvantisCore/Sockets/tamberlyn-ipc-peer";
}

class Child {
public:
    // With `listening` the child is started as the service manager starts a service: that
    // socket is its descriptor 3, named `socketName`.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {},
          int listening = -1, const std::string& socketName = {})
    {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            if (listening >= 0) {
                if (listening == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening, 3) != 3) ::_exit(126);
                ::setenv("LISTEN_FDS", "1", 1);
                ::setenv("LISTEN_FDNAMES", socketName.c_str(), 1);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~Child()
    {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void closeInput()
    {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // The next line of standard output, or nothing after the timeout or at its end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                auto line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            struct pollfd p {out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lines until the stream ends or goes quiet for `quiet`.
    std::vector<std::string> readAvailable(std::chrono::milliseconds quiet = std::chrono::milliseconds(500))
    {
        std::vector<std::string> lines;
        while (auto line = readLine(quiet)) lines.push_back(*line);
        return lines;
    }
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// A temporary tree with TAMBERLYN_RUN_DIR, TAMBERLYN_SYSTEM_DIR (and its anchors) and a bin folder.
class SigningSandbox {
public:
    SigningSandbox() : key_(platform::SigningKey::generate())
    {
        char pattern[] = "/tmp/tbipcXXXXXX";
        root_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "system/anchors");
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::permissions(root_ / "system/anchors", std::filesystem::perms(0755));
        std::ofstream(root_ / "system/anchors/test.pem") << key_.publicKeyPEM();
        std::filesystem::permissions(root_ / "system/anchors/test.pem", std::filesystem::perms(0644));
        ::setenv("TAMBERLYN_RUN_DIR", (root_ / "run").c_str(), 1);
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    }
    ~SigningSandbox()
    {
        ::unsetenv("TAMBERLYN_RUN_DIR");
        ::unsetenv("TAMBERLYN_SYSTEM_DIR");
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }

    const std::filesystem::path& root() const { return root_; }
    const platform::SigningKey& key() const { return key_; }
    std::map<std::string, std::string> environment() const
    {
        return {{"TAMBERLYN_RUN_DIR", (root_ / "run").string()}, {"TAMBERLYN_SYSTEM_DIR", (root_ / "system").string()}};
    }

    // A copy of `program` named `name`, signed with the sandbox key.
    std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& name,
                                     const std::string& identifier, const std::string& team,
                                     platform::PropertyList::Dictionary info = {},
                                     platform::PropertyList::Dictionary entitlements = {})
    {
        auto copy = root_ / "bin" / name;
        // A program that just ended may still hold its file busy; a new file sidesteps that.
        std::filesystem::remove(copy);
        std::filesystem::copy_file(program, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        platform::CodeSignature::sign(copy, key_, identifier, team, std::move(info), std::move(entitlements));
        return copy;
    }

private:
    std::filesystem::path root_;
    platform::SigningKey key_;
};

} // namespace ipctest
