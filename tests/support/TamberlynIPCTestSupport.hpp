// Temporary run and system folders, a signing key whose anchor is installed there, signed
// copies of the IPC peer program, and child processes (tests/support/Child.hpp).
#pragma once

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"
#include "tests/support/Child.hpp"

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

using testsupport::Child;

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
