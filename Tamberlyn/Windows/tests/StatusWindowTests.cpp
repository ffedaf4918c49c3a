// The customer edition's status window: its texts, the state table, the manual disconnect, the
// failure alert and its "View Log", the window's life over an attempt, and a connection thread
// that is not held while the alert is up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Windows/StatusWindowController.hpp"
#include "Tamberlyn/Windows/tests/DetailsTestSupport.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;

namespace {

// The connection's name followed by the fixed wording. It serves both to script the answer to the
// alert and to count the alerts, so it must match the title exactly.
constexpr const char* kFailureTitle = "Office Couldn't Be Connected";

class StatusWindowTest : public DetailsTest {
 protected:
  // Makes a window that is prepared but not shown and not stored in office->statusWindow, so a
  // test can send it states directly without the connection's own handling.
  std::shared_ptr<StatusWindowController> prepared() {
    auto w = std::make_shared<StatusWindowController>();
    w->setUp(office, "Office", "vpn.example.com");
    return w;
  }
  // Counts the requests the host has recorded under this title, answered ones included. The
  // comparison adds 1 or 0 for each request.
  std::size_t alertsTitled(const std::string& title) const {
    std::size_t n = 0;
    for (const auto& m : host->modalRequests()) n += m.title == title;
    return n;
  }
};

TEST_F(StatusWindowTest, PreparedWindowSaysWhoConnectsWhere) {
  auto w = prepared();
  EXPECT_EQ(w->titleField->stringValue(), "Connecting to Office");
  EXPECT_EQ(w->descriptionField->stringValue(),
            "Tamberlyn is establishing a VPN connection with the remote server \"vpn.example.com\". Please wait.");
  EXPECT_EQ(w->statusField->stringValue(), "Status: Connecting...");
  EXPECT_TRUE(w->progressBar->isAnimating());
  EXPECT_FALSE(w->manualDisconnect);
  EXPECT_EQ(w->window()->level(), platform::windowLevelForKey(5));
}

TEST_F(StatusWindowTest, StateTextsChangeTheStatusLineExactly) {
  struct Case {
    const char* state;
    const char* line;  // nothing: unchanged
    bool animating;
  };
  // The match is exact and depends on case: "AUTH" changes the line and "auth" does not. A state
  // that isn't known leaves the line and the progress bar as they were, and of the states listed
  // here only "Connected" stops the bar.
  const Case cases[] = {
      {"Connecting", "Status: Connecting...", true},
      {"GET_CONFIG", "Status: Getting configuration...", true},
      {"AUTH", "Status: Authenticating...", true},
      {"ADD_ROUTES", "Status: Adding routes...", true},
      {"Authenticating", nullptr, true},
      {"Disconnecting", nullptr, true},
      {"auth", nullptr, true},
      {"WAIT", nullptr, true},
      {"Connected", "Status: Connected", false},
      {"ManualDisconnect", nullptr, true},
  };
  for (const auto& c : cases) {
    // Each case gets a new window, so a stopped bar or a manual disconnect does not carry over to
    // the next one.
    auto w = prepared();
    // A prepared window already reads "Status: Connecting...", so without this marker the
    // "Connecting" case would pass even if update did nothing.
    w->statusField->setStringValue("before");
    w->update(c.state);
    EXPECT_EQ(w->statusField->stringValue(), c.line ? c.line : "before") << c.state;
    EXPECT_EQ(w->progressBar->isAnimating(), c.animating) << c.state;
  }
  // Alerts come up through the main queue after update has returned. The queue has to be emptied
  // before counting, or a count of 0 would prove nothing.
  drain();
  EXPECT_EQ(alertsTitled(kFailureTitle), 0u);
}

TEST_F(StatusWindowTest, ManualDisconnectShowsNoAlertAndAnUnaskedOneOffersTheLog) {
  auto manual = prepared();
  // This state has to come before "Disconnected": it sets the flag that keeps the alert away when
  // the connection then goes down.
  manual->update("ManualDisconnect");
  EXPECT_TRUE(manual->manualDisconnect);
  manual->update("Disconnected");
  drain();
  EXPECT_EQ(manual->statusField->stringValue(), "Status: Disconnected");
  EXPECT_FALSE(manual->progressBar->isAnimating());
  EXPECT_EQ(alertsTitled(kFailureTitle), 0u);

  // Answered "View Log": the details window opens on the failed connection's log page.
  office->addLogEntry(VPNGUIConnection::LogLevel::error, "TLS handshake failed");
  // The answer is scripted before the queue is drained, because the alert runs, and looks for its
  // answer, during the drain. The second button is "View Log".
  host->scriptAlert(kFailureTitle, {platform::ModalResponse::alertSecondButtonReturn, false, {}, {}});
  auto failed = prepared();
  failed->update("Disconnected");
  drain();
  ASSERT_EQ(alertsTitled(kFailureTitle), 1u);
  const auto& alert = host->modalRequests().back();
  EXPECT_EQ(alert.message, "The connection \"Office\" couldn't be connected. The VPN server may be offline or an error "
                           "may have occured. More information is available in the log.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK", "View Log"}));
  EXPECT_TRUE(details->window()->isVisible());
  EXPECT_EQ(details->currentConnection(), office);
  EXPECT_EQ(details->viewArea->contentView(), details->logView);
  EXPECT_EQ(details->logTextField->string(), office->logContents());

  // "OK" leaves the details window alone; a one-time connection gets only "OK"; no name reads
  // "Unknown".
  details->close();
  host->scriptAlert(kFailureTitle, {platform::ModalResponse::alertFirstButtonReturn, false, {}, {}});
  prepared()->update("Disconnected");
  office->oneTimeConnection = true;
  prepared()->update("Disconnected");
  drain();
  EXPECT_FALSE(details->window()->isVisible());
  EXPECT_EQ(host->modalRequests().back().buttons, std::vector<std::string>{"OK"});
  // This window was never given a connection or a name, so update must also cope with a controller
  // on which setUp was not called.
  auto nameless = std::make_shared<StatusWindowController>();
  nameless->update("Disconnected");
  drain();
  EXPECT_EQ(host->modalRequests().back().title, "Unknown Couldn't Be Connected");
}

TEST_F(StatusWindowTest, TheConnectionsThreadIsNotHeldWhileTheAlertIsUp) {
  auto w = prepared();
  // Written by the connection's thread and read by the main thread while the alert is up, hence
  // atomic.
  std::atomic<bool> returned{false};
  // The alert is answered only once the thread that reported the state has gone on.
  host->scriptAlert(kFailureTitle, {platform::ModalResponse::alertFirstButtonReturn, false, {}, [&] { return returned.load(); }});
  std::thread connectionThread([&] {
    // syncOnMain holds the connection's thread until update returns. If update ran the alert
    // itself, the alert would wait for returned, and returned would wait for the alert; so update
    // may only queue it.
    corvantis::syncOnMain([&] { w->update("Disconnected"); });
    returned = true;
  });
  // Both conditions are needed: the alert has come up, and the thread has gone on. The limit of 10
  // seconds turns a thread that is held into a failed expectation.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return alertsTitled(kFailureTitle) == 1 && returned.load(); },
                                                 std::chrono::seconds(10)));
  // The thread uses w and returned by reference, so it has to end before they go out of scope.
  connectionThread.join();
  drain();
}

TEST_F(StatusWindowTest, OneWindowFollowsAnAttemptFromConnectingToItsEnd) {
  using S = VPNGUIConnection::State;
  StatusWindowController::followConnectionState(office, S::connecting);
  // This copy keeps the window alive after the connection has dropped its own reference, so that
  // its being hidden can still be checked.
  auto w = office->statusWindow;
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->window()->isVisible());
  EXPECT_EQ(w->titleField->stringValue(), "Connecting to Office");
  StatusWindowController::forwardManagementState(office, "AUTH");
  EXPECT_EQ(w->statusField->stringValue(), "Status: Authenticating...");
  StatusWindowController::followConnectionState(office, S::authenticating);
  // Going back to connecting within the same attempt must keep the window and not open a second
  // one.
  StatusWindowController::followConnectionState(office, S::connecting);
  EXPECT_EQ(office->statusWindow, w);
  StatusWindowController::followConnectionState(office, S::connected);
  EXPECT_FALSE(office->statusWindow);
  EXPECT_FALSE(w->window()->isVisible());
  // A state that arrives after the window went reaches none.
  StatusWindowController::forwardManagementState(office, "ADD_ROUTES");

  // Cancel disconnects manually; the manual disconnect then closes without an alert.
  StatusWindowController::followConnectionState(office, S::connecting);
  office->statusWindow->cancelButtonClicked();
  EXPECT_EQ(office->disconnects, std::vector<std::string>{"manual Status Window Cancel"});
  // The test's connection merely records the disconnect, so the flag is set by hand. It must be
  // set before the disconnected state is followed, because it decides whether the alert appears.
  office->manuallyDisconnected = true;
  StatusWindowController::followConnectionState(office, S::disconnected);
  drain();
  EXPECT_FALSE(office->statusWindow);
  EXPECT_EQ(alertsTitled(kFailureTitle), 0u);
}

}  // namespace
