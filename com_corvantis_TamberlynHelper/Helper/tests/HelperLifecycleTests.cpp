#include "HelperTestSupport.hpp"

#include "platform/crash/CrashReporter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace helpertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char pattern[] = "/tmp/helper-lifecycle.XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// TMPDIR pointed at a test folder for the test's duration.
struct TemporaryFolderOverride {
    explicit TemporaryFolderOverride(const fs::path& folder) { ::setenv("TMPDIR", folder.c_str(), 1); }
    ~TemporaryFolderOverride() { ::unsetenv("TMPDIR"); }
};

HelperServiceEnvironment fastIdle(std::shared_ptr<ExitRecorder> exits, int passes = 5)
{
    auto environment = quietEnvironment(std::move(exits));
    environment.idlePasses = passes;
    environment.idlePassInterval = 20ms;
    environment.shutdownWaitInterval = 10ms;
    return environment;
}

} // namespace

TEST(HelperIdleExit, ExitsWithStatusZeroAfterTheIdleTime)
{
    auto exits = std::make_shared<ExitRecorder>();
    auto helper = TamberlynHelper::create(fastIdle(exits));
    auto start = std::chrono::steady_clock::now();
    helper->startIdleTimer();
    ASSERT_TRUE(eventually([&] { return exits->count() == 1; }));
    EXPECT_EQ(exits->statuses[0], 0);
    EXPECT_GE(exits->times[0] - start, 100ms);
    EXPECT_TRUE(helper->exiting());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(exits->count(), 1u);
}

TEST(HelperIdleExit, AConnectStopsTheCountAndADisconnectStartsAFreshOne)
{
    auto exits = std::make_shared<ExitRecorder>();
    auto helper = TamberlynHelper::create(fastIdle(exits));
    auto client = std::make_shared<RecordingConnection>();
    helper->startIdleTimer();
    std::this_thread::sleep_for(60ms);
    helper->clientConnected(client);
    EXPECT_FALSE(helper->idleTimerRunning());
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(exits->count(), 0u) << "a connected client keeps the helper running";

    auto disconnected = std::chrono::steady_clock::now();
    helper->clientDisconnected(client);
    EXPECT_TRUE(helper->idleTimerRunning());
    ASSERT_TRUE(eventually([&] { return exits->count() == 1; }));
    EXPECT_GE(exits->times[0] - disconnected, 100ms);
}

// A connect reported while the last pass of the count runs wins over the exit.
TEST(HelperIdleExit, AConnectDuringTheLastPassKeepsTheHelper)
{
    for (int round = 0; round < 20; ++round) {
        auto exits = std::make_shared<ExitRecorder>();
        auto environment = fastIdle(exits, 1);
        environment.idlePassInterval = 5ms;
        auto helper = TamberlynHelper::create(environment);
        helper->startIdleTimer();
        std::this_thread::sleep_for(std::chrono::microseconds(4000 + 100 * round));
        helper->clientConnected(std::make_shared<RecordingConnection>());
        bool decided = helper->exiting();
        std::this_thread::sleep_for(30ms);
        // Either the exit was decided before the connect was reported, or it never comes.
        if (!decided) {
            EXPECT_EQ(exits->count(), 0u) << "round " << round;
        }
    }
}

TEST(HelperSignals, ShutdownOnceUnlessAnUpdateOrUninstallRuns)
{
    auto exits = std::make_shared<ExitRecorder>();
    auto helper = TamberlynHelper::create(fastIdle(exits, 1000));
    helper->handleSignal();
    EXPECT_EQ(exits->count(), 1u);
    EXPECT_EQ(exits->statuses[0], 0);
    helper->handleSignal();
    EXPECT_EQ(exits->count(), 1u) << "a second signal while shutting down is ignored";
    helper->setUpdating();
    helper->handleSignal();
    EXPECT_EQ(exits->count(), 2u);

    auto uninstalling = TamberlynHelper::create(fastIdle(exits, 1000));
    uninstalling->setExiting();
    uninstalling->handleSignal();
    EXPECT_EQ(exits->count(), 2u);
    uninstalling->setUninstalling();
    uninstalling->handleSignal();
    EXPECT_EQ(exits->count(), 3u);
}

TEST(HelperShutdown, TasksAreAskedToEndAndTheWaitIsBounded)
{
    struct Case {
        const char* name;
        bool taskLeavesWhenAsked;
        int waitPasses; // of 10 ms each
        std::chrono::milliseconds atLeast, atMost;
    };
    // A task that ends is not waited for to the bound; a long bound keeps that clear of a busy machine.
    for (const Case& c : {Case{"task that ends", true, 100, 0ms, 900ms}, Case{"task that stays", false, 4, 40ms, 400ms}}) {
        auto exits = std::make_shared<ExitRecorder>();
        auto environment = fastIdle(exits, 1000);
        environment.shutdownWaitPasses = c.waitPasses;
        auto helper = TamberlynHelper::create(environment);
        auto client = std::make_shared<RecordingConnection>();
        auto task = std::make_shared<RecordingTask>(client);
        std::weak_ptr<tamberlyn::helper::HelperTask> weakTask = task;
        if (c.taskLeavesWhenAsked) {
            task->onTerminate = [helper, client, weakTask] {
                std::thread([=] { helper->taskDidTerminate(client, std::nullopt, weakTask); }).detach();
            };
        }
        helper->addTask(task);
        auto start = std::chrono::steady_clock::now();
        helper->shutdown();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(task->terminationsSoFar(), (std::vector<std::optional<int>>{7})) << c.name;
        EXPECT_EQ(exits->count(), 1u) << c.name;
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LE(took, c.atMost) << c.name;
        eventually([&] { return helper->activeTaskCount() == 0 || !c.taskLeavesWhenAsked; });
    }
}

TEST(HelperTasks, TaskEndTellsTheClientCleansUpAndDisconnects)
{
    TempFolder folder;
    auto directory = folder.path / "connection.abc123";
    fs::create_directories(directory / "sub");
    std::ofstream(directory / "sub" / "config.conf") << "client\n";

    auto helper = TamberlynHelper::create(quietEnvironment());
    auto client = std::make_shared<RecordingConnection>();
    auto other = std::make_shared<RecordingConnection>();
    auto task = std::make_shared<RecordingTask>(client, directory);
    auto otherTask = std::make_shared<RecordingTask>(other);
    helper->addTask(task);
    helper->addTask(otherTask);
    bool obfuscationStopped = false;
    helper->taskDidTerminate(client, directory, task, [&] { obfuscationStopped = true; });

    auto sent = client->sentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, "taskTerminated");
    EXPECT_FALSE(sent[0].wait);
    EXPECT_TRUE(obfuscationStopped);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(helper->activeTaskCount(), 1u);
    EXPECT_EQ(client->disconnects, 1);
    EXPECT_EQ(other->disconnects, 0);

    // A task that is already gone: the client still hears of the end, but stays connected.
    std::weak_ptr<tamberlyn::helper::HelperTask> gone;
    {
        auto shortLived = std::make_shared<RecordingTask>(other);
        gone = shortLived;
    }
    helper->taskDidTerminate(other, std::nullopt, gone);
    EXPECT_EQ(other->sentMessages().size(), 1u);
    EXPECT_EQ(other->disconnects, 0);
}

TEST(HelperTasks, ADisconnectEndsOnlyThatClientsTasks)
{
    auto helper = TamberlynHelper::create(quietEnvironment());
    auto leaving = std::make_shared<RecordingConnection>();
    auto staying = std::make_shared<RecordingConnection>();
    auto a = std::make_shared<RecordingTask>(leaving);
    auto b = std::make_shared<RecordingTask>(staying);
    auto c = std::make_shared<RecordingTask>(leaving);
    for (auto& t : {a, b, c}) helper->addTask(t);
    helper->clientDisconnected(leaving);
    EXPECT_EQ(a->terminationsSoFar(), (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_TRUE(b->terminationsSoFar().empty());
    EXPECT_EQ(c->terminationsSoFar().size(), 1u);

    helper->processCommand("terminateTask", {}, staying);
    EXPECT_EQ(b->terminationsSoFar().size(), 1u);
}

TEST(HelperTasks, ConfigurationDirectoriesAreKeptFreshWhileTasksRun)
{
    TempFolder folder;
    auto directory = folder.path / "connection.keep";
    fs::create_directories(directory);
    std::ofstream(directory / "config.conf") << "client\n";
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(directory / "config.conf", old);
    fs::last_write_time(directory, old);

    auto environment = quietEnvironment();
    environment.directoryRefreshInterval = std::chrono::seconds(0);
    auto helper = TamberlynHelper::create(environment);
    auto task = std::make_shared<RecordingTask>(std::make_shared<RecordingConnection>(), directory);
    helper->addTask(task);
    helper->updateTempDirectoryManagement();
    EXPECT_TRUE(eventually([&] {
        return fs::last_write_time(directory / "config.conf") > old + std::chrono::hours(4) &&
               fs::last_write_time(directory) > old + std::chrono::hours(4);
    }));

    // Without tasks the keeper stops: a stale directory stays stale.
    helper->taskDidTerminate(nullptr, std::nullopt, task);
    fs::last_write_time(directory, old);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fs::last_write_time(directory), old);
}

TEST(HelperSleep, TheSleepNoticeIsHeldOnlyWhileTasksRun)
{
    auto environment = quietEnvironment();
    environment.sleepWaitPasses = 3;
    environment.sleepWaitInterval = 30ms;
    std::function<void()> willSleep;
    environment.observeSleep = [&](std::function<void()> handler) {
        willSleep = std::move(handler);
        return std::make_shared<int>(0);
    };
    auto helper = TamberlynHelper::create(environment);
    auto start = std::chrono::steady_clock::now();
    helper->deviceWillSleep();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30ms);

    helper->addTask(std::make_shared<RecordingTask>(std::make_shared<RecordingConnection>()));
    start = std::chrono::steady_clock::now();
    helper->deviceWillSleep();
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, 90ms);
    EXPECT_LT(held, 400ms);
}

TEST(HelperCrashCapture, ReportsFolderIsOursAndSearchable)
{
    TempFolder tmp;
    TemporaryFolderOverride override(tmp.path);
    TamberlynHelper::enableCrashCapture();
    auto folder = tmp.path / TamberlynHelper::reportsFolderName;
    ASSERT_EQ(TamberlynHelper::reportsFolderURL(), folder);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    auto reporter = TamberlynHelper::crashReporter();
    ASSERT_TRUE(reporter);
    EXPECT_TRUE(reporter->isEnabled());
    EXPECT_EQ(reporter->basePath(), folder);
}

TEST(HelperCrashCapture, AFolderSomebodyElsePlantedIsNotUsed)
{
    TempFolder tmp;
    TemporaryFolderOverride override(tmp.path);
    auto elsewhere = tmp.path / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, tmp.path / TamberlynHelper::reportsFolderName);
    testing::internal::CaptureStdout();
    TamberlynHelper::enableCrashCapture();
    auto output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("Warning: Could not enable crash reporter: ", 0), 0u) << output;
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::group_write, fs::perms::none);
}
