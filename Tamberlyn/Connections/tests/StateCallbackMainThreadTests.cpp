/*
 * Drops a one-time connection on a second thread while the main thread sits in an alert, and
 * checks that its menu node is still removed.
 */
#include "tests/support/app/connections/StateReactionTestFixture.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <thread>

namespace connectiontest {
namespace {

// The callback's synchronous main-thread work (the one-time removal) reaches the main thread
// while an alert holds it in its modal loop, instead of both waiting for ever.
TEST_F(StateReactionTest, MainThreadWorkOfTheCallbackRunsWhileAnAlertIsUp)
{
    auto host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    auto tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
    manager->menuStructure = tree;
    auto once = add("once");
    once->oneTimeConnection = true;
    auto node = std::make_shared<TestTreeNode>("once", "openvpn", TestTreeNode::Options{}, false);
    tree->insertObject(node, -1, true);
    once->set(State::connecting);

    std::atomic<bool> dropped{false};
    std::thread connectionThread;
    const std::string title = "Time Machine Backups Could Not Be Disabled";
    // The alert closes once dropped is set, which happens after the state callback has returned.
    // If the modal loop did not run the callback's main-thread work, neither side could finish.
    host->scriptAlert(title, {platform::ModalResponse::alertSecondButtonReturn, false, {}, [&] { return dropped.load(); }});
    // Queued and not started directly, so the thread begins when the alert's loop serves the main
    // queue.
    platform::DispatchQueue::main()->async([&] {
        connectionThread = std::thread([&] {
            once->set(State::disconnected);
            dropped = true;
        });
    });
    const int chosen = Services::standard().showAlert(title, "message", {"Open System Settings", "Close", "Help"});
    connectionThread.join();
    // Buttons count from 0, so the second one, "Close", is 1.
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(node->deletions, 1);
    // The application object is shared by the whole process, so the host must not stay behind for
    // other tests.
    platform::Application::shared().setHost(nullptr);
}

} // namespace
} // namespace connectiontest
