// The moved-bundle watcher on a real folder moved with rename(2), as `mv` does.
#include "Tamberlyn/App/ApplicationMoved.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace tamberlyn;
using platform::ModalResponse::alertFirstButtonReturn;
using platform::ModalResponse::alertSecondButtonReturn;

// Gives each test its own temporary folder holding a Tamberlyn.app, a delegate whose exit calls
// are recorded in exits, and a headless host that keeps the alerts asked for. A test creates the
// watcher on the bundle, changes the folder on disk and turns the main run loop until the effect
// shows. The watcher has a dispatch queue of its own, so a check first waits for that queue or for
// a recorded result.
class ApplicationMovedTest : public ::testing::Test {
protected:
    ApplicationMovedTest()
    {
        platform::Application::shared().setHost(host);
        platform::Bundle::setMain(fs::path(TAMBERLYN_SOURCE_DIR) / "resources/Tamberlyn");
        auto services = Services::standard();
        // Recorded rather than carried out, so Quit can be checked without ending the test
        // program.
        services.exit = [this](int status) { exits.push_back(status); };
        installed = std::make_unique<ScopedAppDelegate>(std::make_shared<TamberlynAppDelegate>(services));
        fs::create_directories(bundle / "Contents");
    }
    ~ApplicationMovedTest() override
    {
        // The watcher goes first, while the delegate and the host its alerts need are still in
        // place.
        watcher.reset();
        installed.reset();
        platform::Application::shared().setHost(nullptr);
    }
    bool pumpUntil(const std::function<bool()>& done)
    {
        return platform::RunLoop::main().runUntil(done, std::chrono::seconds(10));
    }

    const std::string title = "Tamberlyn was moved or renamed while running which can cause problems.";
    // Stays above bundle and moved: members are initialised in order of declaration, and both
    // paths are built from it.
    shelltest::TemporaryRoot root;
    fs::path bundle = root.path() / "Tamberlyn.app";
    fs::path moved = root.path() / "Renamed.app";
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    std::vector<int> exits;
    std::unique_ptr<ScopedAppDelegate> installed;
    std::shared_ptr<ApplicationMoved> watcher;
};

TEST_F(ApplicationMovedTest, ChangesInsideTheBundleShowNothing)
{
    watcher = ApplicationMoved::create(bundle);
    ASSERT_TRUE(watcher);
    std::ofstream(bundle / "Contents/new-file") << "x";
    fs::permissions(bundle, fs::perms(0700));
    // The watcher's queue has seen the events once a block queued after them has run.
    pumpUntil([&] { return watcher->queue->syncResult([] { return true; }); });
    // The condition never holds, so the main loop runs for the full 200 ms and a wrongly posted
    // alert has time to appear.
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(host->modalRequests().empty());
}

TEST_F(ApplicationMovedTest, MovedAwayShowsTheAlertAndContinueEndsOnceItIsBack)
{
    watcher = ApplicationMoved::create(bundle);
    ASSERT_TRUE(watcher);
    // The first "Continue" comes while the bundle is still away, the second once it is back.
    int answered = 0;
    host->scriptAlert(title, {.response = alertSecondButtonReturn, .when = [&] {
        // The bundle is back before the second answer is given, so the check after that answer
        // finds it and no third alert follows.
        if (++answered == 2) fs::rename(moved, bundle);
        return true;
    }});
    fs::rename(bundle, moved);
    ASSERT_TRUE(pumpUntil([&] { return host->modalRequests().size() == 2; }));
    watcher->queue->sync([] {});
    EXPECT_EQ(host->modalRequests()[0].buttons, (std::vector<std::string>{"Quit", "Continue"}));
    EXPECT_EQ(host->modalRequests()[0].message,
              "Please quit and relaunch Tamberlyn, or move the application back to its original location before "
              "continuing.");
    platform::RunLoop::main().runOnce();
    EXPECT_TRUE(exits.empty());
}

TEST_F(ApplicationMovedTest, QuitAsksTheApplicationToTerminate)
{
    watcher = ApplicationMoved::create(bundle);
    ASSERT_TRUE(watcher);
    host->scriptAlert(title, {.response = alertFirstButtonReturn});
    // Deletion takes the bundle from its path as a move does, so the same alert is expected.
    fs::remove_all(bundle);
    ASSERT_TRUE(pumpUntil([&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(host->modalRequests().size(), 1u);
}

} // namespace
