// A test root for the helper (tools, run, system with an anchor, temporary folder), signed
// copies of programs, and child processes (tests/support/Child.hpp).
#pragma once

#include "platform/foundation/PropertyListJSON.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SigningKey.hpp"
#include "tests/support/Child.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace helperroot {

namespace fs = std::filesystem;
constexpr uid_t nobody = 65534;
constexpr const char* team = "T4MB3RLYN0";

inline fs::path buildProgram(const char* name)
{
    return fs::path(TAMBERLYN_BINARY_DIR) / "com_corvantis_TamberlynHelper/Helper" / name;
}

using testsupport::Child;
using testsupport::Identity;

class HelperRoot {
public:
    HelperRoot() : key_(platform::SigningKey::generate())
    {
        char pattern[] = "/tmp/tbhelperXXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* folder : {"tools", "run", "system/anchors", "tmp", "bin", "elsewhere"})
            fs::create_directories(root_ / folder);
        for (const char* folder : {"", "tools", "system", "system/anchors", "bin", "elsewhere"})
            fs::permissions(root_ / folder, fs::perms(0755));
        fs::permissions(root_ / "tmp", fs::perms(01777));
        std::ofstream(root_ / "system/anchors/test.pem") << key_.publicKeyPEM();
        fs::permissions(root_ / "system/anchors/test.pem", fs::perms(0644));
    }
    ~HelperRoot()
    {
        killProgramsRunFromRoot();
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // Whatever still runs from a program in this root (a helper the test had to abandon, and the
    // DNS engine or adapter it started) is ended by its pid; the root's path is unique to us.
    void killProgramsRunFromRoot() const
    {
        const std::string prefix = root_.string() + "/";
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code unreadable;
            const auto exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
            if (!unreadable && exe.rfind(prefix, 0) == 0) found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        for (pid_t pid : found) ::kill(pid, SIGKILL);
        for (pid_t pid : found)
            for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const fs::path& root() const { return root_; }
    fs::path helperPath() const { return root_ / "tools/com.corvantis.TamberlynHelper"; }
    fs::path socketPath() const { return root_ / "run/com.corvantis.TamberlynHelper.socket"; }

    std::map<std::string, std::string> environment(int idleSeconds = 60) const
    {
        return {{"TAMBERLYN_PREFIX", (root_ / "tools").string()},
                {"TAMBERLYN_RUN_DIR", (root_ / "run").string()},
                {"TAMBERLYN_SYSTEM_DIR", (root_ / "system").string()},
                {"TAMBERLYN_HOME", (root_ / "home").string()},
                {"TMPDIR", (root_ / "tmp").string()},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
                {"TAMBERLYN_HELPER_IDLE_SECONDS", std::to_string(idleSeconds)}};
    }

    fs::path copy(const fs::path& program, const fs::path& to, fs::perms perms = fs::perms(0755)) const
    {
        fs::create_directories(to.parent_path());
        fs::copy_file(program, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, perms);
        return to;
    }
    fs::path signedCopy(const fs::path& program, const fs::path& to, const std::string& identifier,
                        const std::string& signingTeam, platform::PropertyList::Dictionary info) const
    {
        copy(program, to);
        platform::CodeSignature::sign(to, key_, identifier, signingTeam, std::move(info));
        fs::permissions(platform::CodeSignature::pathFor(to), fs::perms(0644));
        return to;
    }
    // The helper built for tests, installed in the root with the shipped bundle information.
    fs::path installHelper(const fs::path& at) const
    {
        auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                                  "resources/TamberlynHelper/Info.plist");
        return signedCopy(buildProgram("TamberlynHelperForTests"), at, "com.corvantis.TamberlynHelper", team,
                          *info.asDictionary());
    }
    fs::path client(const std::string& name, const std::string& version, const std::string& signingTeam = team,
                    const std::string& identifier = "com.tamberlynvpn.Tamberlyn") const
    {
        return signedCopy(buildProgram("helper-test-client"), root_ / "bin" / name, identifier, signingTeam,
                          {{"CFBundleVersion", platform::PropertyList(version)}});
    }

    bool waitForSocket(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::error_code ec;
        while (!fs::exists(socketPath(), ec)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    fs::path root_;
    platform::SigningKey key_;
};

inline platform::PropertyList parseJSON(const std::string& text)
{
    return platform::propertyListFromJSONData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace helperroot
