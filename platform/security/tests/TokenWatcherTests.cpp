// The token watcher against SoftHSM tokens made by softhsm2-util while it watches.

#include "platform/security/TokenWatcher.hpp"
#include "tests/support/SoftHSMTokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::TokenWatcher;
using platform::test::SoftHSMTokens;

class TokenWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SoftHSMTokens::missing()) GTEST_SKIP() << *why;
    tokens = std::make_unique<SoftHSMTokens>();
  }
  void TearDown() override {
    ::unsetenv("TAMBERLYN_PKCS11_MODULE");
    tokens.reset();
  }

  // Records the handler's calls and lets the test wait for them.
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ids;
    void add(const std::string& id) {
      std::lock_guard lock(mutex);
      ids.push_back(id);
      changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return ids.size() >= count; });
    }
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return ids;
    }
  };

  std::unique_ptr<SoftHSMTokens> tokens;
};

TEST_F(TokenWatcherTest, ATokenInitialisedWhileWatchingFiresOnceWithItsURI) {
  for (bool extraModule : {false, true}) {
    SCOPED_TRACE(extraModule ? "module also named by TAMBERLYN_PKCS11_MODULE" : "registered modules");
    if (extraModule) ::setenv("TAMBERLYN_PKCS11_MODULE", SoftHSMTokens::module, 1);
    const std::string label = extraModule ? "Second Card" : "Late Card";
    ASSERT_TRUE(tokens->initToken(extraModule ? "Present Card B" : "Present Card"));
    Calls calls;
    {
      TokenWatcher watcher(20ms);
      watcher.setInsertionHandler([&](const std::string& id) { calls.add(id); });
      ASSERT_TRUE(tokens->initToken(label));
      ASSERT_TRUE(calls.waitFor(1, 10s));
      // Several more polls see the same token.
      std::this_thread::sleep_for(200ms);
    }
    auto ids = calls.snapshot();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.front().rfind("pkcs11:", 0), 0u) << ids.front();
    EXPECT_NE(ids.front().find("model=SoftHSM%20v2"), std::string::npos) << ids.front();
    EXPECT_NE(ids.front().find("token=" + label.substr(0, label.find(' ')) + "%20Card"), std::string::npos)
        << ids.front();
  }
}

TEST_F(TokenWatcherTest, PresentTokensAreTheInitialisedOnes) {
  EXPECT_EQ(TokenWatcher::presentTokens().count("x"), 0u);
  for (const auto& uri : TokenWatcher::presentTokens()) EXPECT_EQ(uri.find("SoftHSM"), std::string::npos) << uri;
  ASSERT_TRUE(tokens->initToken("Only Card"));
  int softhsm = 0;
  for (const auto& uri : TokenWatcher::presentTokens()) softhsm += uri.find("SoftHSM") != std::string::npos;
  // The free slot SoftHSM always offers holds no initialised token.
  EXPECT_EQ(softhsm, 1);
}

TEST_F(TokenWatcherTest, DestroyingStopsPollingAndWaitsForTheHandler) {
  // A watcher that polls all the time: destroyed at once, and destroyed while a handler runs.
  Calls calls;
  std::atomic<bool> inHandler{false}, handlerDone{false};
  {
    TokenWatcher busy(0ms);
    busy.setInsertionHandler([](const std::string&) {});
    std::this_thread::sleep_for(50ms);
  }
  {
    TokenWatcher watcher(5ms);
    watcher.setInsertionHandler([&](const std::string& id) {
      inHandler = true;
      std::this_thread::sleep_for(300ms);
      calls.add(id);
      handlerDone = true;
    });
    ASSERT_TRUE(tokens->initToken("Slow Card"));
    while (!inHandler) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(handlerDone);
  // Nothing runs after destruction.
  ASSERT_TRUE(tokens->initToken("Unseen Card"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.snapshot().size(), 1u);
}

TEST_F(TokenWatcherTest, AHandlerMayEndItsOwnWatcher) {
  auto watcher = std::make_shared<TokenWatcher>(10ms);
  std::mutex mutex;
  std::shared_ptr<TokenWatcher> holder = watcher;
  std::atomic<bool> ended{false};
  watcher->setInsertionHandler([&](const std::string&) {
    std::shared_ptr<TokenWatcher> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(holder);
    }
    last.reset();
    ended = true;
  });
  watcher.reset();
  ASSERT_TRUE(tokens->initToken("Ending Card"));
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended);
}

}  // namespace
