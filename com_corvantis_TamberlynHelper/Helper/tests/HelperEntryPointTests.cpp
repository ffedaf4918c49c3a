#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"

#include "helper-networking/Platform/KRRandom.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tamberlyn::helper;

namespace {

struct Start {
    const char* name;
    std::optional<std::filesystem::path> executable;
    bool root = true;
    std::set<std::string> switches;
    bool userExists = false, groupExists = false;
    bool creationSucceeds = true;
    // What ran, the exit status and the output.
    std::string role;
    int status;
    std::string output;
};

const std::filesystem::path installed = "/usr/local/libexec/tamberlyn/com.corvantis.TamberlynHelper";

} // namespace

TEST(HelperEntryPoint, ChecksThenTheFirstTrueSwitchWins)
{
    const std::string wrongPlace = "Not running from expected location. Exiting.\n";
    const std::string notRoot = "Not running as the root user. Exiting.\n";
    const std::vector<Start> starts{
        {"service", installed, true, {}, false, false, true, "service", 0, ""},
        {"installed path spelled with dots", std::filesystem::path("/usr/local/libexec/tamberlyn/../tamberlyn/com.corvantis.TamberlynHelper"),
         true, {}, false, false, true, "service", 0, ""},
        {"copy elsewhere, even as root with a switch", std::filesystem::path("/tmp/com.corvantis.TamberlynHelper"), true,
         {"dnsEngine"}, false, false, true, "", 1, wrongPlace},
        {"unreadable executable path", std::nullopt, true, {}, false, false, true, "", 1, wrongPlace},
        {"not root", installed, false, {"dnsEngine"}, false, false, true, "", 1, notRoot},
        {"location is checked before root", std::filesystem::path("/tmp/x"), false, {}, false, false, true, "", 1,
         wrongPlace},
        {"dns engine", installed, true, {"dnsEngine"}, false, false, true, "dnsEngine", 0, ""},
        {"dns engine before web request", installed, true, {"dnsEngine", "webRequest"}, false, false, true, "dnsEngine",
         0, ""},
        {"web request", installed, true, {"webRequest"}, false, false, true, "webRequest", 0, ""},
        {"web request before daemon user", installed, true, {"webRequest", "createDaemonUser"}, false, false, true,
         "webRequest", 0, ""},
        {"user and group exist", installed, true, {"createDaemonUser"}, true, true, true, "", 0,
         "Daemon user not created: user already exists\n"},
        {"user without group is created", installed, true, {"createDaemonUser"}, true, false, true, "createDaemonUser", 0,
         "Daemon user was successfully created\n"},
        {"group without user is created", installed, true, {"createDaemonUser"}, false, true, true, "createDaemonUser", 0,
         "Daemon user was successfully created\n"},
        {"creation fails", installed, true, {"createDaemonUser"}, false, false, false, "createDaemonUser", 1,
         "Failed to create daemon user: no dscl here\n"},
        {"service guard", installed, true, {"serviceGuard"}, false, false, true, "serviceGuard", 0, ""},
        {"service guard only as root", installed, false, {"serviceGuard"}, false, false, true, "", 1, notRoot},
        {"service guard only from the installed path", std::filesystem::path("/tmp/com.corvantis.TamberlynHelper"), true,
         {"serviceGuard"}, false, false, true, "", 1, wrongPlace},
    };
    for (const auto& start : starts) {
        std::string ran;
        HelperLaunchEnvironment environment;
        environment.installedPath = installed;
        environment.executablePath = [&] { return start.executable; };
        environment.runsAsRoot = [&] { return start.root; };
        environment.launchSwitch = [&](const std::string& name) { return start.switches.count(name) > 0; };
        environment.userExists = [&](const std::string& name) { return name == "_tamberlyn" && start.userExists; };
        environment.groupExists = [&](const std::string& name) { return name == "_tamberlyn" && start.groupExists; };
        environment.dnsEngine = [&] { ran = "dnsEngine"; return 0; };
        environment.webRequest = [&] { ran = "webRequest"; return 0; };
        environment.createDaemonUser = [&] {
            ran = "createDaemonUser";
            return DaemonUserCreation{start.creationSucceeds, start.creationSucceeds ? "" : "no dscl here"};
        };
        environment.serviceGuard = [&] { ran = "serviceGuard"; return 0; };
        environment.service = [&] { ran = "service"; return 0; };

        testing::internal::CaptureStdout();
        int status = helperMain(environment);
        auto output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ran, start.role) << start.name;
        EXPECT_EQ(status, start.status) << start.name;
        EXPECT_EQ(output, start.output) << start.name;
    }
}

TEST(HelperEntryPoint, OnlyATestBuildFollowsThePathOverrides)
{
    ::setenv("TAMBERLYN_PREFIX", "/tmp/some-test-root/tools", 1);
    EXPECT_EQ(installedHelperPath(false), installed);
    EXPECT_EQ(installedHelperPath(true), "/tmp/some-test-root/tools/com.corvantis.TamberlynHelper");
    ::unsetenv("TAMBERLYN_PREFIX");
    EXPECT_EQ(installedHelperPath(true), installed);
}

TEST(HelperEntryPoint, ASecureRandomFailureEndsTheRoleWithItsFailureStatus)
{
    for (const std::string role : {"webRequest", "service"}) {
        HelperLaunchEnvironment environment;
        environment.installedPath = installed;
        environment.executablePath = [] { return std::optional<std::filesystem::path>(installed); };
        environment.runsAsRoot = [] { return true; };
        environment.launchSwitch = [&](const std::string& name) { return name == role; };
        environment.webRequest = []() -> int { throw kr::KRSecureRandomFailure(); };
        environment.service = []() -> int { throw kr::KRSecureRandomFailure(); };

        testing::internal::CaptureStdout();
        int status = helperMain(environment);
        auto output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 1) << role;
        EXPECT_EQ(output, "secureRandomBytes failed: secureRandomBytes failed due to SecRandomCopyBytes error\n") << role;
    }
}
