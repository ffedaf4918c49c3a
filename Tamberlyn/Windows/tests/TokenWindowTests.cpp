/*
 * Drives the token window against a connection whose identity search the test controls: what it
 * finds, how long it blocks and how often it runs. Checks run on the window's tokenQueue and post
 * their results to the main queue, which advances only when the test drains it, so a test triggers
 * an insertion and then calls settle() before reading the outcome. Tests about overlapping work
 * close the connection's gate before startWatching(), wait until `searching` is set, act, and then
 * open the gate. The last test swaps the quiet watcher for a fast polling one and a SoftHSM token.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "Tamberlyn/OpenVPN/SystemIdentityProvider.hpp"
#include "Tamberlyn/Windows/TokenWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/security/TokenWatcher.hpp"
#include "tests/support/SoftHSMTokens.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/ProgressIndicator.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using namespace std::chrono_literals;

namespace {

// Repeats until runOnce() reports nothing more, so work posted by work that has just run is also
// done on return.
void drainMainQueue() {
  while (platform::RunLoop::main().runOnce()) {
  }
}

// A connection with system identities: the search answers what `present` says, and waits while
// the gate is closed; every search, certificate and log line is counted.
class IdentityConnection : public RecordingConnection, public SystemIdentityProvider {
 public:
  using RecordingConnection::RecordingConnection;

  // Called on whichever thread runs the search, after the gate has been passed; a flag it captures
  // and the test changes meanwhile has to be atomic, as `inserted` is below.
  std::function<bool()> present = [] { return false; };
  std::atomic<int> searches{0}, certificatesSent{0};
  // True from the start of a search until it passes the gate, which tells a test that a check is
  // really held inside the search and not merely queued.
  std::atomic<bool> searching{false};

  void closeGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mutex_);
      gateOpen_ = true;
    }
    changed_.notify_all();
  }
  // A certificate sent before the call counts too, since the condition is tested before sleeping.
  // False means the limit passed without one.
  bool waitForCertificate(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return certificatesSent > 0; });
  }

  std::optional<corvantis::crypto::IdentityList> findSystemIdentity(const std::string& requirement) override {
    EXPECT_EQ(requirement, "subject:CN=Alice");
    ++searches;
    searching = true;
    {
      std::unique_lock lock(mutex_);
      // Waiting gives up the lock, so openGate() can take it; with the gate open this passes
      // straight through.
      changed_.wait(lock, [&] { return gateOpen_; });
    }
    searching = false;
    if (!present()) return corvantis::crypto::IdentityList{};
    // Null entries are enough for a found identity, because sendCertificate() below ignores its
    // argument.
    return corvantis::crypto::IdentityList{nullptr, nullptr};
  }
  void sendCertificate(const std::shared_ptr<corvantis::crypto::Identity>&) override {
    {
      // The counter is atomic, yet it is raised under the lock: otherwise the notification could
      // fall between waitForCertificate()'s test of the count and its sleep, and be missed.
      std::lock_guard lock(mutex_);
      ++certificatesSent;
    }
    changed_.notify_all();
  }
  // Goes into the same list as the recorded disconnect, so a test can compare the order of the
  // two.
  void addLogEntry(LogLevel level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    calls.push_back("addLogEntry(" + std::to_string(static_cast<int>(level)) + ", " + quoted(message) + ")");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gateOpen_ = true;
};

// Watches nothing real: its first poll is an hour away.
class QuietTokenWindow : public TokenWindowController {
 public:
  using TokenWindowController::TokenWindowController;

 protected:
  // With no poll during a test, each insertion is the test's own call and the search counts can be
  // exact.
  std::shared_ptr<platform::TokenWatcher> makeTokenWatcher() override {
    return std::make_shared<platform::TokenWatcher>(std::chrono::hours(1));
  }
};

class TokenWindowTest : public PromptTest {
 protected:
  // The "name" set here is what the window title shows: "Office" gives "Tamberlyn - Office".
  std::shared_ptr<IdentityConnection> identityConnection() {
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    configuration->setMetaCommand("name", {"Office"});
    auto c = std::make_shared<IdentityConnection>("conn-1", configuration);
    c->vpnProtocol = "openvpn";
    return c;
  }
  // Lets the queued checks run, then what they posted to the main queue.
  static void settle(TokenWindowController& window) {
    // The empty block returns once the checks queued before it are finished; draining first would
    // miss what they post. Never call this with the gate closed: the held check could not end and
    // the wait would hang.
    window.tokenQueue->sync([] {});
    drainMainQueue();
  }
  // Gives up after about ten seconds (2000 sleeps of 5 ms) and then tests the condition one last
  // time.
  static bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
    return condition();
  }
};

// No insertion is reported before the certificate goes out: startWatching() itself leads to the
// first search, which is the single one counted at the end.
TEST_F(TokenWindowTest, ATokenAlreadyInsertedAnswersAtOnceAndCloses) {
  auto conn = identityConnection();
  conn->present = [] { return true; };
  auto window = std::make_shared<QuietTokenWindow>(conn, "subject:CN=Alice");
  EXPECT_EQ(window->window()->title(), "Tamberlyn - Office");
  EXPECT_EQ(window->window()->level(), platform::WindowLevel::floating);
  EXPECT_TRUE(window->progressIndicator->isAnimating());
  EXPECT_EQ(window->tokenQueue->label(), "com.corvantis.Tamberlyn.tokenQueue");
  window->startWatching();
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 1);
  EXPECT_TRUE(window->isFinished());
  EXPECT_FALSE(window->isWatching());
  EXPECT_FALSE(window->window()->isVisible());
  // Nothing more once it is done.
  window->tokenInserted("pkcs11:token=late");
  EXPECT_EQ(conn->searches, 1);
  EXPECT_TRUE(conn->calls.empty());
}

// Insertions come from another thread, as a watcher's would. The start makes search 1 and the
// "other" token search 2, both finding nothing; only after `inserted` is set does the "card"
// insertion lead to the certificate.
TEST_F(TokenWindowTest, WaitsUntilAnInsertedTokenHoldsTheIdentity) {
  auto conn = identityConnection();
  std::atomic<bool> inserted{false};
  conn->present = [&] { return inserted.load(); };
  auto window = std::make_shared<QuietTokenWindow>(conn, "subject:CN=Alice");
  window->startWatching();
  settle(*window);
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_TRUE(window->isWatching());
  // A token without the identity changes nothing.
  std::thread([&] { window->tokenInserted("pkcs11:token=other"); }).join();
  settle(*window);
  EXPECT_EQ(conn->searches, 2);
  EXPECT_EQ(conn->certificatesSent, 0);
  EXPECT_TRUE(window->window()->isVisible());
  inserted = true;
  std::thread([&] { window->tokenInserted("pkcs11:token=card"); }).join();
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 1);
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_FALSE(window->isWatching());
}

TEST_F(TokenWindowTest, InsertionsCloseTogetherSendTheCertificateOnce) {
  auto conn = identityConnection();
  conn->present = [] { return true; };
  conn->closeGate();
  auto window = std::make_shared<QuietTokenWindow>(conn, "subject:CN=Alice");
  window->startWatching();
  ASSERT_TRUE(waitUntil([&] { return conn->searching.load(); }));
  std::vector<std::thread> insertions;
  for (int i = 0; i < 4; ++i) insertions.emplace_back([&] { window->tokenInserted("pkcs11:token=card"); });
  // Gives the four threads time to report while the first search is held. The expected counts
  // don't depend on it: a late insertion meets a finished window.
  std::this_thread::sleep_for(20ms);
  // Opened before the joins, so the test cannot hang even if an insertion were to wait for the
  // running search.
  conn->openGate();
  for (auto& t : insertions) t.join();
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 1);
  // The checks waited their turn and the later ones found the window finished.
  EXPECT_EQ(conn->searches, 1);
  EXPECT_FALSE(window->window()->isVisible());
}

// The held search would find the identity once released, so a count of zero shows that its result
// is dropped after the cancel.
TEST_F(TokenWindowTest, CancelDuringASearchSendsNoCertificate) {
  auto conn = identityConnection();
  conn->present = [] { return true; };
  conn->closeGate();
  auto window = std::make_shared<QuietTokenWindow>(conn, "subject:CN=Alice");
  window->startWatching();
  ASSERT_TRUE(waitUntil([&] { return conn->searching.load(); }));
  // Cancel on the main thread returns while the search still runs.
  window->cancelButton->performClick();
  // Compared while the gate is still closed, which proves that the click did not wait for the
  // search; the log line comes before the disconnect.
  EXPECT_EQ(conn->calls, (std::vector<std::string>{R"(addLogEntry(2, "System Identity Error: Token Cancelled"))",
                                                   R"(disconnect(true, "Token Identity Cancel"))"}));
  conn->openGate();
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 0);
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_FALSE(window->isWatching());
  // A token inserted afterwards has no effect.
  window->tokenInserted("pkcs11:token=card");
  EXPECT_EQ(conn->searches, 1);
  EXPECT_EQ(conn->certificatesSent, 0);
}

TEST_F(TokenWindowTest, StopFromAWorkerThreadClosesAndEndsTheWaiting) {
  auto conn = identityConnection();
  auto window = std::make_shared<QuietTokenWindow>(conn, "subject:CN=Alice");
  window->startWatching();
  settle(*window);
  ASSERT_TRUE(window->window()->isVisible());
  // stop() is called off the main thread, so the window closes only when the main queue is
  // drained.
  std::thread([&] { window->stop(); }).join();
  drainMainQueue();
  EXPECT_FALSE(window->window()->isVisible());
  EXPECT_FALSE(window->isWatching());
  // From here a search would succeed, so the unchanged counts mean that the insertion was ignored.
  conn->present = [] { return true; };
  window->tokenInserted("pkcs11:token=card");
  EXPECT_EQ(conn->searches, 1);
  EXPECT_EQ(conn->certificatesSent, 0);
  // Cancel after stop() has no connection to tell.
  window->cancelButtonClicked();
  EXPECT_TRUE(conn->calls.empty());
}

TEST_F(TokenWindowTest, OnlyAConnectionWithIdentitiesIsSearched) {
  // A connection without system identities: no search; Cancel still disconnects.
  auto plain = connection();
  auto window = std::make_shared<QuietTokenWindow>(plain, "subject:CN=Alice");
  window->startWatching();
  window->tokenInserted("pkcs11:token=card");
  settle(*window);
  EXPECT_TRUE(window->window()->isVisible());
  EXPECT_FALSE(window->isFinished());
  window->cancelButton->performClick();
  EXPECT_EQ(plain->calls, std::vector<std::string>{R"(disconnect(true, "Token Identity Cancel"))"});
  drainMainQueue();
  EXPECT_FALSE(window->window()->isVisible());

  // A connection that has gone: checks do nothing, Cancel only stops.
  auto gone = identityConnection();
  auto orphan = std::make_shared<QuietTokenWindow>(gone, "subject:CN=Alice");
  EXPECT_EQ(orphan->window()->title(), "Tamberlyn - Office");
  // Releases the test's only reference; the window does not keep the connection alive, so the
  // start below finds none and isWatching() stays false.
  gone.reset();
  orphan->startWatching();
  EXPECT_FALSE(orphan->isWatching());
  settle(*orphan);
  orphan->cancelButtonClicked();
  drainMainQueue();
  EXPECT_FALSE(orphan->window()->isVisible());
}

TEST_F(TokenWindowTest, ASoftHSMTokenInitialisedWhileWaitingBringsTheIdentity) {
  if (auto why = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *why;
  // Declared before the window, so the token setup is destroyed after it.
  platform::test::SoftHSMTokens tokens;
  class WatchingWindow : public TokenWindowController {
   public:
    using TokenWindowController::TokenWindowController;

   protected:
    std::shared_ptr<platform::TokenWatcher> makeTokenWatcher() override {
      // Polls every 20 ms, so the new token is noticed well within the ten seconds allowed below.
      return std::make_shared<platform::TokenWatcher>(20ms);
    }
  };
  auto conn = identityConnection();
  // The identity is there once the module, initialised afresh, lists the card.
  conn->present = [] {
    // Token URIs are percent-encoded, so the label "Alice Card" appears as "Alice%20Card".
    for (const auto& uri : platform::TokenWatcher::presentTokens())
      if (uri.find("token=Alice%20Card") != std::string::npos) return true;
    return false;
  };
  auto window = std::make_shared<WatchingWindow>(conn, "subject:CN=Alice");
  window->startWatching();
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 0);
  ASSERT_TRUE(tokens.initToken("Alice Card"));
  // Blocks without running the main queue. The certificate can be sent meanwhile, but the window
  // closes only in the settle() that follows.
  ASSERT_TRUE(conn->waitForCertificate(10s));
  settle(*window);
  EXPECT_EQ(conn->certificatesSent, 1);
  EXPECT_FALSE(window->window()->isVisible());
}

}  // namespace
