// A start with every outside service replaced: a temporary root for its folders and the
// scripts folder, fixed machine facts, and switchable secure settings.
#pragma once

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNStart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace starttest {

using namespace tamberlyn::helper;
namespace fs = std::filesystem;

class SwitchableSettings : public SecureSettingsSource {
public:
    std::atomic<bool> unsafe{false};
    std::atomic<bool> scripts{false};
    // When set, the scripts switch reads as this from its second read on.
    std::optional<bool> scriptsLater;
    mutable std::atomic<int> scriptReads{0};

    bool allowUnsafeCommands() const override { return unsafe; }
    bool allowOpenVPNScripts() const override
    {
        const int read = scriptReads++;
        if (read > 0 && scriptsLater) return *scriptsLater;
        return scripts;
    }
};

inline std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StartFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tamberlyn-start-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "system");
        if (const char* old = std::getenv("TAMBERLYN_SYSTEM_DIR")) oldSystemDir = old;
        setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);

        settings = std::make_shared<SwitchableSettings>();
        services = OpenVPNStartServices::standard();
        services.installedToolsValid = [] { return true; };
        services.createDaemonUserAndGroup = [this] {
            ++creations;
            return creationSucceeds;
        };
        services.daemonUserExists = [this] { return userExists; };
        services.daemonGroupExists = [] { return true; };
        services.daemonAccount = [] { return DaemonAccount{4242, 4243}; };
        services.secureSettings = settings;
        services.makeTemporaryDirectory = [this]() -> std::optional<fs::path> {
            std::string folder = (root / "tmp" / "connection.XXXXXX").string();
            if (!mkdtemp(folder.data())) return std::nullopt;
            made = folder;
            if (prepare) prepare(*made);
            return made;
        };
        services.setAttributesRecursively = [this](const corvantis::FileAttributes& attributes, const fs::path& location) {
            handedOver = attributes;
            handedOverFolder = location;
            return true;
        };
        services.toolsFolder = [] { return fs::path("/usr/local/libexec/tamberlyn"); };
        services.systemUUID = [] { return std::optional<std::string>("4C4C4544-0031-3210-8057-B4C04F4D3232"); };
        services.operatingSystemVersion = [] { return std::string("13.1"); };
        services.systemKernelVersion = [] { return std::string("6.12.57"); };
        services.primaryEthernetAddress = [] { return corvantis::EtherAddress::fromAddress("52:54:00:12:34:56"); };
        services.processEnvironment = [] {
            return std::map<std::string, std::string>{{"LANG", "C.UTF-8"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        };
    }

    void TearDown() override
    {
        if (oldSystemDir) {
            setenv("TAMBERLYN_SYSTEM_DIR", oldSystemDir->c_str(), 1);
        } else {
            unsetenv("TAMBERLYN_SYSTEM_DIR");
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

public:
    OpenVPNStart start() const { return OpenVPNStart(services); }

    bool temporaryFolderIsEmpty() const { return fs::is_empty(root / "tmp"); }

    fs::path root;
    std::optional<std::string> oldSystemDir;
    std::shared_ptr<SwitchableSettings> settings;
    OpenVPNStartServices services;
    bool userExists = true;
    bool creationSucceeds = true;
    int creations = 0;
    std::function<void(const fs::path&)> prepare;
    std::optional<fs::path> made;
    std::optional<corvantis::FileAttributes> handedOver;
    std::optional<fs::path> handedOverFolder;
};

} // namespace starttest
