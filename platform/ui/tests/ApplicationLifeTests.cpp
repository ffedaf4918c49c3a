/*
 * Follows an application from run() to its exit by comparing the calls a delegate recorded with
 * the expected list. The tests that call run() put their actions in onLaunch, which runs inside
 * did-finish, and check the list once run() has returned. Each of them must therefore reach a
 * termination, or run() would not come back. The delegate's exitProcess only records the status,
 * so the test process lives on to check it. The timer test needs no run and turns the main loop by
 * hand under the fixture's clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

using Reply = ApplicationDelegate::TerminateReply;

// Records every call; the launch runs `onLaunch`, the termination answers `reply`.
class RecordingDelegate : public ApplicationDelegate {
 public:
  void applicationWillFinishLaunching() override { calls.push_back("will-finish"); }
  void applicationDidFinishLaunching() override {
    calls.push_back("did-finish");
    // Calling an empty std::function throws, so a test may leave onLaunch unset.
    if (onLaunch) onLaunch();
  }
  Reply applicationShouldTerminate() override {
    calls.push_back("should-terminate");
    // Read afresh at each request, so a test can change the answer between two calls to
    // terminate().
    return reply;
  }
  void applicationWillTerminate() override { calls.push_back("will-terminate"); }
  void getUrl(const std::string& url) override { calls.push_back("url " + url); }
  bool openFile(const std::string& path) override {
    calls.push_back("file " + path);
    return true;
  }
  void exitProcess(int status) override { calls.push_back("exit " + std::to_string(status)); }

  std::vector<std::string> calls;
  std::function<void()> onLaunch;
  Reply reply = Reply::terminateNow;
};

using ApplicationLifeTest = WindowHostTest;

// terminate() is called from inside did-finish, so this also covers ending the loop from a
// callback that is running on it.
TEST_F(ApplicationLifeTest, RunLaunchesOnTheLoopAndATerminationAnsweredNowEndsIt) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->onLaunch = [&] {
    // did-finish runs from the loop, after run() has started it.
    EXPECT_GE(RunLoop::main().depth(), 1);
    Application::shared().terminate();
  };
  Application::shared().run(delegate);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"will-finish", "did-finish", "should-terminate", "will-terminate", "exit 0"}));
  EXPECT_TRUE(Application::shared().hasTerminated());
}

// The same shared application is run once per case, so each case must end terminated, and a later
// run() must work after an earlier termination.
TEST_F(ApplicationLifeTest, CancelKeepsRunningAndLaterWaitsForTheReply) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<bool> replies;  // what the delegate answers afterwards, in order
    bool terminated;
  };
  const std::vector<Case> cases = {
      {"cancel", Reply::terminateCancel, {}, false},
      {"later, then no", Reply::terminateLater, {false}, false},
      {"later, then yes", Reply::terminateLater, {true}, true},
      // A reply without a pending request changes nothing.
      {"cancel, then a stray yes", Reply::terminateCancel, {true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->reply = c.reply;
    delegate->onLaunch = [&] {
      auto& app = Application::shared();
      app.terminate();
      EXPECT_EQ(app.isTerminationPending(), c.reply == Reply::terminateLater);
      // A second request is asked again only when none is pending.
      app.terminate();
      for (bool answer : c.replies) app.replyToApplicationShouldTerminate(answer);
      EXPECT_EQ(app.hasTerminated(), c.terminated);
      // A case that left the application running is ended here with a plain yes; otherwise run()
      // below would not return.
      if (!app.hasTerminated()) {
        delegate->reply = Reply::terminateNow;
        app.terminate();
      }
    };
    Application::shared().run(delegate);
    const auto asked = std::count(delegate->calls.begin(), delegate->calls.end(), "should-terminate");
    // Twice for the case unless one was pending, once more to end the run unless the reply
    // ended it.
    const int forTheCase = c.reply == Reply::terminateLater ? 1 : 2;
    // Worked out per case: cancel gives 2 + 1 = 3, later then no gives 1 + 1 = 2, later then yes
    // gives 1 + 0 = 1, and cancel with a stray yes gives 2 + 1 = 3.
    EXPECT_EQ(asked, forTheCase + (c.terminated ? 0 : 1));
    EXPECT_EQ(std::count(delegate->calls.begin(), delegate->calls.end(), "exit 0"), 1);
  }
}

// The order is checked across both kinds of delivery and the main queue, since links, a file and
// the terminate block are all sent from one other thread.
TEST_F(ApplicationLifeTest, LinksAndFilesFromOtherThreadsArriveOnTheLoopInOrder) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->onLaunch = [&] {
    std::thread sender([] {
      Application::shared().deliverUrl("tamberlyn://connect/a");
      Application::shared().deliverFile("/tmp/b.ovpn");
      Application::shared().deliverUrl("tamberlyn://connect/c");
      DispatchQueue::main()->async([] { Application::shared().terminate(); });
    });
    // The loop's own thread waits here, so nothing sent can be handled until onLaunch returns. A
    // delivery that waited for the main thread would deadlock at this join.
    sender.join();
  };
  Application::shared().run(delegate);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"will-finish", "did-finish", "url tamberlyn://connect/a", "file /tmp/b.ovpn",
                                      "url tamberlyn://connect/c", "should-terminate", "will-terminate", "exit 0"}));
}

// A claimed scheme's links go to its oldest claim, once each, whatever their case; other
// links, and links after the claims are used up or released, go to the delegate.
TEST_F(ApplicationLifeTest, AClaimedSchemeTakesItsLinksOldestFirstOnceEach) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->onLaunch = [&] {
    auto& app = Application::shared();
    auto first = app.claimURLScheme("openvpn", [&](const std::string& url) { delegate->calls.push_back("first " + url); });
    auto second = app.claimURLScheme("OpenVPN", [&](const std::string& url) { delegate->calls.push_back("second " + url); });
    auto released = app.claimURLScheme("openvpn", [&](const std::string& url) { delegate->calls.push_back("released " + url); });
    // Released before any link arrives, so this claim gets none although its scheme matches.
    app.releaseURLClaim(released);
    for (const char* url : {"tamberlyn://a", "OPENVPN://b", "openvpnx://c", "openvpn://d", "openvpn://e", "openvpn"})
      app.deliverUrl(url);
    // Queued rather than called at once, so the links delivered above are handled before the
    // application ends.
    DispatchQueue::main()->async([] { Application::shared().terminate(); });
  };
  Application::shared().run(delegate);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"will-finish", "did-finish", "url tamberlyn://a", "first OPENVPN://b",
                                      "url openvpnx://c", "second openvpn://d", "url openvpn://e", "url openvpn",
                                      "should-terminate", "will-terminate", "exit 0"}));
}

TEST_F(ApplicationLifeTest, ScheduledTimerRepeatsOnTheMainLoopUntilCancelled) {
  int fired = 0;
  auto timer = Application::scheduledTimer(std::chrono::seconds(60), [&] { ++fired; });
  advance(59);
  // Runs whatever is due until the loop reports nothing more to do, without waiting in real time.
  while (RunLoop::main().runOnce()) {}
  EXPECT_EQ(fired, 0);
  // The clock reaches 119, 179 and 239 seconds, and each step makes one more firing due, so three
  // in total.
  for (int minute = 1; minute <= 3; ++minute) {
    advance(60);
    while (RunLoop::main().runOnce()) {}
  }
  EXPECT_EQ(fired, 3);
  timer->cancel();
  // Two full periods pass, so a timer that was still alive would have raised the count.
  advance(120);
  while (RunLoop::main().runOnce()) {}
  EXPECT_EQ(fired, 3);
}

}  // namespace
