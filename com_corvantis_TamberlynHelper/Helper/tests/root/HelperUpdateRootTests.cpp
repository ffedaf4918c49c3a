#include "tests/support/helper/HelperToolsRootSupport.hpp"

#include "com_corvantis_TamberlynHelper/Helper/HelperUpdate.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"

#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace toolsroot;
using namespace tamberlyn::helper;
using namespace std::chrono_literals;

namespace {

class HelperUpdate : public ToolsRoot {
protected:
    void SetUp() override
    {
        ToolsRoot::SetUp();
        // A skip in the base class only returns from the base SetUp, so this one has to stop by
        // itself before it writes any files.
        if (IsSkipped()) return;
        installation = HelperInstallation::forIdentifier("com.corvantis.TamberlynHelper");
        // The lines below overwrite the executable and the job files, and the tests delete them,
        // so setup goes no further if this is a machine installation.
        ASSERT_FALSE(installation.machineInstallation);
        writeText(installation.executable, "installed helper");
        for (const auto& job : installation.jobFiles) writeText(job, "[Unit]\n");

        auto services = std::make_shared<HelperUpdateServices>();
        // Reads the member at the time of the call, so a test can still change the identifier
        // after the helper has been created.
        services->bundleIdentifier = [this] { return identifier; };
        services->installation = [](const std::string& id) { return HelperInstallation::forIdentifier(id); };
        // Unloads nothing but records what is on disk at that moment. "executable=0 jobs=1" means
        // the executable is already gone while both job files are still there; jobs is 0 as soon
        // as one of them is missing.
        services->unloadJob = [this](const HelperInstallation& unloaded) {
            record("unload executable=" + std::to_string(fs::exists(unloaded.executable)) +
                   " jobs=" + std::to_string(fs::exists(unloaded.jobFiles[0]) && fs::exists(unloaded.jobFiles[1])));
        };
        // Starts the program through the standard service and records the attempt whatever its
        // outcome, so a failed launch leaves a "launch" event but no child.
        services->launchUpdater = [this](const fs::path& executable, const std::vector<std::string>& arguments) {
            auto pid = HelperUpdateServices::standard().launchUpdater(executable, arguments);
            record("launch " + executable.string());
            if (pid) children.push_back(*pid);
            return pid;
        };
        services->signatureInfo = [this] { return helperInfo; };

        HelperServiceEnvironment environment;
        environment.captureCrashes = false;
        environment.makeServer = [](auto) { return nullptr; };
        environment.observeSleep = [](auto) { return nullptr; };
        environment.log = [this](const std::string& line) { record("log " + line); };
        environment.update = services;
        helper = TamberlynHelper::create(environment);
    }
    void TearDown() override
    {
        // The helper's callbacks capture this fixture, so it is released before the rest is torn
        // down.
        helper.reset();
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ToolsRoot::TearDown();
    }

    void record(const std::string& event)
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so a test can examine the events without holding it.
    std::vector<std::string> recorded()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // The script writes its arguments to a file, one per line, since printf repeats its format for
    // each of them. Naming an interpreter that does not exist yields a program that cannot be
    // started.
    std::string updaterScript(const std::string& interpreter = "/bin/sh")
    {
        return "#!" + interpreter + "\nprintf '%s\\n' \"$@\" > " + (root / "updater-arguments").string() + "\n";
    }
    // Compares all three states at once, in the order exiting, updating, uninstalling.
    bool flags(bool exiting, bool updating, bool uninstalling) const
    {
        return helper->exiting() == exiting && helper->updating() == updating && helper->uninstalling() == uninstalling;
    }
    bool stillInstalled() const
    {
        return fs::exists(installation.executable) && fs::exists(installation.jobFiles[0]) &&
               fs::exists(installation.jobFiles[1]);
    }

    HelperInstallation installation;
    std::optional<std::string> identifier = "com.corvantis.TamberlynHelper";
    std::shared_ptr<TamberlynHelper> helper;
    std::vector<pid_t> children;
    std::mutex mutex;
    std::vector<std::string> events;
};

} // namespace

TEST_F(HelperUpdate, StartsTheVerifiedCopyWithFourArgumentsThenUninstallsInOrder)
{
    BundleParts parts;
    parts.executable = updaterScript();
    // Differs from the name in Info.plist, so the path checked below shows which of the two the
    // copy is given.
    parts.name = "Downloaded.app";
    auto bundle = makeBundle("update", parts);

    EXPECT_EQ(helper->handleUpdateHelper(bundle.string()), (corvantis::IPCDictionary{{"status", PropertyList("OK")}}));
    ASSERT_EQ(children.size(), 1u);
    int status = -1;
    // Waiting for the script to end ensures that its output file is complete before it is read.
    ASSERT_EQ(::waitpid(children[0], &status, 0), children[0]);
    // The child has been reaped and its process id may be reused, so TearDown must not send it a
    // signal.
    children.clear();
    EXPECT_EQ(status, 0);
    // The process id is that of the test, because the handler runs in this process.
    EXPECT_EQ(readText(root / "updater-arguments"),
              "-automaticInstallHelperTool\nYES\n-helperPid\n" + std::to_string(::getpid()) + "\n");

    auto events = recorded();
    ASSERT_EQ(events.size(), 2u);
    const std::string launched = events[0].substr(std::string("launch ").size());
    EXPECT_TRUE(launched.starts_with((root / "tmp/update.").string())) << launched;
    EXPECT_TRUE(launched.ends_with("/Tamberlyn.app/Contents/MacOS/Tamberlyn")) << "renamed after CFBundleName";
    EXPECT_TRUE(fs::exists(launched)) << "the updater runs from the copy, which stays";
    // Comes second, so the updater is started before anything is removed. By then the executable
    // is gone, and the job files follow only after the unload.
    EXPECT_EQ(events[1], "unload executable=0 jobs=1");
    EXPECT_FALSE(fs::exists(installation.jobFiles[0]));
    EXPECT_FALSE(fs::exists(installation.jobFiles[1]));
    EXPECT_TRUE(flags(true, true, true));
}

TEST_F(HelperUpdate, RefusalsLogTheirTextAndLeaveTheHelperInstalled)
{
    struct Case {
        const char* name;
        std::function<fs::path()> bundle;
        std::string log;
    };
    const std::vector<Case> cases{
        {"a file, not a folder", [this] {
             writeText(root / "source/file.app", "x");
             return root / "source/file.app";
         }, "Invalid update bundle path"},
        {"bundle version 1743", [this] {
             BundleParts parts;
             parts.version = "1743";
             parts.executable = updaterScript();
             return makeBundle("old", parts);
         }, "Code signature on update bundle is invalid"},
        {"a link that leaves the bundle", [this] {
             auto app = makeBundle("link");
             fs::create_symlink("/etc", app / "Contents/etc");
             return app;
         }, "The bundle is not secure"},
        {"no CFBundleName", [this] {
             BundleParts parts;
             parts.bundleName = std::nullopt;
             return makeBundle("unnamed", parts);
         }, "Invalid update bundle path"},
    };
    for (const auto& c : cases) {
        events.clear();
        // The reply is OK even for a refused bundle; the reason appears in the log alone.
        EXPECT_EQ(helper->handleUpdateHelper(c.bundle().string()), (corvantis::IPCDictionary{{"status", PropertyList("OK")}}));
        // Comparing the whole list also rules out a launch or an unload.
        EXPECT_EQ(recorded(), std::vector<std::string>{"log " + c.log}) << c.name;
        EXPECT_TRUE(children.empty()) << c.name;
        EXPECT_TRUE(stillInstalled()) << c.name;
        EXPECT_TRUE(flags(false, false, false)) << c.name;
        EXPECT_TRUE(temporaryItems().empty()) << c.name;
    }
}

// The helper keeps running after a launch that failed, so it must be able to idle out again.
TEST_F(HelperUpdate, AFailedLaunchTakesItsFlagsBack)
{
    BundleParts parts;
    // The file exists and is part of a properly built bundle, so it gets as far as the launch,
    // where the system cannot find the interpreter.
    parts.executable = updaterScript("/nonexistent/interpreter");
    auto bundle = makeBundle("unlaunchable", parts);

    EXPECT_EQ(helper->handleUpdateHelper(bundle.string()), (corvantis::IPCDictionary{{"status", PropertyList("OK")}}));
    auto events = recorded();
    // The handler sees that no process was started and logs it. No unload event follows, so the
    // uninstallation does not begin without a running updater.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("launch "));
    EXPECT_EQ(events[1], "log Running the updater failed");
    EXPECT_TRUE(children.empty());
    EXPECT_TRUE(stillInstalled());
    EXPECT_TRUE(flags(false, false, false));
    helper->startIdleTimer();
    EXPECT_TRUE(helper->idleTimerRunning());
}

TEST_F(HelperUpdate, UninstallRemovesTheExecutableUnloadsThenRemovesTheJob)
{
    EXPECT_EQ(helper->handleUninstallHelper(), (corvantis::IPCDictionary{{"status", PropertyList("OK")}}));
    EXPECT_EQ(recorded(), std::vector<std::string>{"unload executable=0 jobs=1"});
    EXPECT_FALSE(fs::exists(installation.executable));
    EXPECT_FALSE(fs::exists(installation.jobFiles[0]));
    EXPECT_FALSE(fs::exists(installation.jobFiles[1]));
    // The updating flag stays false, which sets a plain uninstallation apart from one that follows
    // an update.
    EXPECT_TRUE(flags(true, false, true));
}

TEST_F(HelperUpdate, UninstallWithoutABundleIdentifierDoesNothing)
{
    identifier = std::nullopt;
    // Without an identifier there is no installation to look up; the handler still replies OK but
    // removes nothing and leaves the flags alone.
    EXPECT_EQ(helper->handleUninstallHelper(), (corvantis::IPCDictionary{{"status", PropertyList("OK")}}));
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(stillInstalled());
    EXPECT_TRUE(flags(false, false, false));
}
