// The security-key window on the headless host with a fake dispatch clock and software keys: its
// texts, the answers it hands back, cancels and the time-out, and two windows at once.
#include "Tamberlyn/WebAuth/SecurityKey/U2FWindowController.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <mutex>
#include <thread>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Shell/Gzip.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/FIDOTestValues.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/RecordedFIDOCalls.hpp"
#include "Tamberlyn/WebAuth/FIDO/tests/softkey/SoftwareSecurityKey.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/TextField.hpp"
#include "tests/support/app/windows/PromptTestSupport.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using tamberlyn::test::appID;
using tamberlyn::test::encoded;
using tamberlyn::test::origin;
using tamberlyn::test::sha256;

// A connection that takes challenge answers; its log lines, disconnects and answers recorded
// from whichever thread they come.
class KeyConnection : public RecordingConnection, public ChallengeRequestDelegate {
public:
    using RecordingConnection::RecordingConnection;

    // Stores the level as its number in front of the text, so an error reads "2 FIDO
    // Authentication Error: ...".
    void addLogEntry(LogLevel level, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::to_string(static_cast<int>(level)) + " " + message);
    }
    // Shares events_ with the log lines, so a test checks the order of lines and disconnects in
    // one comparison. disconnect(true, "FIDO Cancel") becomes "disconnect manual FIDO Cancel".
    void disconnect(bool manual, std::optional<std::string> reason) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string("disconnect ") + (manual ? "manual " : "") + reason.value_or(""));
    }
    void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                           const std::string& reference) override
    {
        std::lock_guard lock(mutex_);
        answers_.push_back({username.value_or("<none>"), response, reference});
    }
    void staticChallengeAnswered(const std::optional<std::string>&, const std::optional<std::string>&,
                                 const std::string&, const std::string&) override {}
    void infoChallengeAnswered(const std::string&) override {}
    void stringRequestAnswered(const std::string&, const std::string&) override {}
    void stringRequestCancelled(const std::string&) override {}
    std::string name() const override { return VPNGUIConnection::name(); }

    std::vector<std::string> events() const
    {
        // Returns a copy made under the lock, as the attempts' thread may append while the test
        // compares.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::vector<std::string>> answers() const
    {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::vector<std::string>> answers_;
};

// The window with its status texts and raisings counted.
class CountingWindow : public U2FWindowController {
public:
    std::vector<std::string> statuses() const
    {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    int raised() const { return raised_; }
    void bringToFront() override
    {
        ++raised_;
        U2FWindowController::bringToFront();
    }

protected:
    void setStatus(const char* text) override
    {
        {
            // The inner block frees the mutex before the base call, which waits for the main
            // thread. Held across it, a test calling statuses() on the main thread would wait for
            // the mutex while this thread waits for the main thread.
            std::lock_guard lock(mutex_);
            statuses_.push_back(text);
        }
        U2FWindowController::setStatus(text);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::atomic<int> raised_{0};
};

const std::string cancelledLine = "2 FIDO Authentication Error: Cancelled";

class U2FWindowTest : public PromptTest {
protected:
    std::shared_ptr<KeyConnection> keyConnection()
    {
        auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
        configuration->setMetaCommand("name", {"Office"});
        return std::make_shared<KeyConnection>("conn-1", configuration);
    }
    void TearDown() override
    {
        // Every loop ends before the next test's keys and clock.
        for (const auto& w : windows) w->cancel();
        EXPECT_TRUE(keysFree());
        PromptTest::TearDown();
    }
    std::shared_ptr<CountingWindow> window(const std::shared_ptr<KeyConnection>& connection,
                                           std::shared_ptr<FIDORequest> request, bool registration)
    {
        auto w = std::make_shared<CountingWindow>();
        // Keeps each window for TearDown, so a test that stops at a failed assertion still has its
        // loop ended.
        windows.push_back(w);
        w->setDelegate(connection);
        w->reference = "state-1";
        w->username = "joe";
        w->origin = origin;
        w->request = std::move(request);
        w->registration = registration;
        return w;
    }
    // `app` becomes the request's appId while the origin stays the same; an address on another
    // host makes the facet check fail.
    static std::shared_ptr<FIDORequest> u2fRegistration(const std::string& app = appID)
    {
        return FIDORegistrationRequest::create(
            FIDOMode::u2f, encoded({{"version", "U2F_V2"}, {"challenge", "q83vEjRWeJA"}, {"appId", app}}), origin, "joe");
    }
    // Runs the main queue (the attempts wait for their texts there) until the condition holds.
    static bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        // Measured on the real clock, not the fake one, so a hung test ends after 10 seconds even
        // though the dispatch clock stands still.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Empties the main queue before the condition is tried again. The attempts' thread
            // blocks in setStatus and setTitle until its block has run here, so a plain sleep
            // would stop both sides.
            while (platform::RunLoop::main().runOnce()) {
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    static bool hasStatus(const CountingWindow& w, const std::string& text, std::size_t times = 1)
    {
        const auto all = w.statuses();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text)) >= times;
    }
    // The window's run has ended once the keys' instance can be taken again.
    static bool keysFree()
    {
        // The instance acquired for the check is a temporary and is released at once, so the check
        // does not keep the keys itself.
        return pumpUntil([] { return FIDOAuthentication::acquire({}) != nullptr; });
    }
    // Once the loop sleeps (its sleep and the time-out are scheduled), a second passes.
    void nextPass()
    {
        // Advancing too early would lose the second: a sleep scheduled afterwards would start from
        // the later time and still be pending. A failed ASSERT leaves only this helper, not the
        // test that called it.
        ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() >= 2; }));
        advance(1);
    }
    test::RecordedFIDOCalls calls;
    std::vector<std::shared_ptr<CountingWindow>> windows;
};

TEST_F(U2FWindowTest, RegistrationScansUntilAKeyComesAndAnswersGzippedJSON)
{
    auto connection = keyConnection();
    auto w = window(connection, u2fRegistration(), true);
    // With no key attached the first pass ends in a retry, so the loop is still running when the
    // key is added below.
    test::installSoftwareKeys({});
    w->showAndStart();
    ASSERT_TRUE(pumpUntil([&] { return hasStatus(*w, "Scanning for security key..."); }));
    test::SoftwareSecurityKey key({.name = "late"});
    test::installSoftwareKeys({&key});
    nextPass();
    ASSERT_TRUE(pumpUntil([&] { return !connection->answers().empty(); }));
    // The whole list is compared: one scan in the first pass, then the key found in the second,
    // with no further scan text.
    EXPECT_EQ(w->statuses(), (std::vector<std::string>{"Scanning for security key...", "Waiting for activation..."}));
    EXPECT_EQ(w->titleTextField->stringValue(), "FIDO Registration Requested");
    const auto answers = connection->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], "joe");
    EXPECT_EQ(answers[0][2], "state-1");
    const auto packed = platform::base64Decode(answers[0][1]);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 2u);
    // 0x1F 0x8B are the two bytes a gzip stream starts with, so the answer was packed before it
    // was base64 encoded.
    EXPECT_EQ((*packed)[0], 0x1F);
    EXPECT_EQ((*packed)[1], 0x8B);
    const auto inflated = gzipDecompress(*packed);
    ASSERT_TRUE(inflated);
    const auto reply = json::parse(std::string(inflated->begin(), inflated->end()), nullptr, false);
    EXPECT_TRUE(reply.contains("registrationData"));
    // The key is installed by address and is a local of the test, so the run has to be over before
    // the test returns.
    EXPECT_TRUE(keysFree());
    // The close is posted to the main queue, so the window goes only once that queue is pumped.
    EXPECT_TRUE(pumpUntil([&] { return !w->window()->isVisible(); }));
    // Raised at the first pass that held the keys, not again after the retry.
    EXPECT_EQ(w->raised(), 1);
    // A successful run ends through the quiet cancel(): no log line and no disconnect.
    EXPECT_TRUE(connection->events().empty());
}

TEST_F(U2FWindowTest, SignAnswersPlainBase64OfTheJSON)
{
    auto connection = keyConnection();
    test::SoftwareSecurityKey key({.name = "key", .cbor = false});
    // The credential is stored under the hash of the same appID the request names, and its handle
    // is listed in keyHandles, so the first search finds this key.
    const auto handle = key.addCredential(sha256(appID));
    test::installSoftwareKeys({&key});
    auto request = FIDOAuthenticationRequest::create(
        FIDOMode::u2f,
        encoded({{"version", "U2F_V2"}, {"challenge", "q83vEjRWeJA"}, {"appId", appID},
                 {"keyHandles", {corvantis::base64URLSafeEncodedString(handle)}}}),
        origin, "joe");
    ASSERT_TRUE(request);
    auto w = window(connection, request, false);
    w->showAndStart();
    ASSERT_TRUE(pumpUntil([&] { return !connection->answers().empty(); }));
    // Parsed as JSON straight after base64, with no decompression between, unlike a registration's
    // answer.
    const auto text = platform::base64Decode(connection->answers()[0][1]);
    ASSERT_TRUE(text);
    const auto reply = json::parse(std::string(text->begin(), text->end()), nullptr, false);
    EXPECT_TRUE(reply.contains("signatureData"));
    // No scan text comes first, because the key was attached before the first pass.
    EXPECT_EQ(w->statuses(), std::vector<std::string>{"Waiting for activation..."});
    EXPECT_EQ(w->titleTextField->stringValue(), "FIDO Authentication Requested");
    EXPECT_TRUE(keysFree());
}

TEST_F(U2FWindowTest, NoKeyFor120SecondsTimesOutAndCancels)
{
    auto connection = keyConnection();
    auto w = window(connection, u2fRegistration(), true);
    test::installSoftwareKeys({});
    w->showAndStart();
    ASSERT_TRUE(pumpUntil([&] { return hasStatus(*w, "Scanning for security key..."); }));
    // The first scan is at second 0, and each pass adds one: with `second` at 0 the count must
    // reach 2, with 118 it must reach 120. Waiting for each text keeps the clock from running
    // ahead of the loop.
    for (int second = 0; second < 119; ++second) {
        nextPass();
        ASSERT_TRUE(pumpUntil([&] { return hasStatus(*w, "Scanning for security key...", second + 2); }));
    }
    // 119 seconds have passed here, one short of timeoutSeconds, so nothing may have been
    // reported.
    EXPECT_TRUE(connection->events().empty());
    // Second 120 makes both the sleep and the time-out due. The test then waits for free keys, not
    // for another scan text, since the time-out may end the loop before one is shown.
    nextPass();
    EXPECT_TRUE(keysFree());
    EXPECT_EQ(connection->events(), (std::vector<std::string>{"2 FIDO Authentication Error: Authentication timeout",
                                                              cancelledLine, "disconnect manual FIDO Cancel"}));
}

TEST_F(U2FWindowTest, CancelDuringAKeyCallCancelsOnce)
{
    auto connection = keyConnection();
    // With no touch delay set the key is not touched, so the registration call stays open until it
    // is cancelled.
    test::SoftwareSecurityKey key({.name = "untouched", .touchDelay = std::nullopt});
    test::installSoftwareKeys({&key});
    auto w = window(connection, u2fRegistration(), true);
    w->showAndStart();
    ASSERT_TRUE(pumpUntil([&] { return calls.count("fido_dev_make_cred") == 1; }));
    w->cancelButtonClicked();
    EXPECT_TRUE(keysFree());
    // The interrupted call makes the attempt fail, yet no "Authentication failed" line follows:
    // cancel() dropped the delegate before it cancelled the devices.
    EXPECT_EQ(connection->events(), (std::vector<std::string>{cancelledLine, "disconnect manual FIDO Cancel"}));
    EXPECT_TRUE(connection->answers().empty());
    EXPECT_TRUE(pumpUntil([&] { return !w->window()->isVisible(); }));
}

TEST_F(U2FWindowTest, AFacetFailureWithAKeyAttachedFails)
{
    auto connection = keyConnection();
    test::SoftwareSecurityKey key({.name = "key"});
    test::installSoftwareKeys({&key});
    auto w = window(connection, u2fRegistration("http://elsewhere.example.net/app-id.json"), true);
    w->showAndStart();
    EXPECT_TRUE(pumpUntil([&] { return connection->events().size() == 3; }));
    // The order shows the path: answer() logs the cause, then run() logs the general failure and
    // disconnects. A failed facet check is final, so there is no retry although a key is attached.
    EXPECT_EQ(connection->events(), (std::vector<std::string>{"2 FIDO Authentication Error: FacetID validation failed for AppID",
                                                              "2 FIDO Authentication Error: Authentication failed",
                                                              "disconnect manual FIDO Error"}));
    // The request was refused before the key was asked to make a credential.
    EXPECT_EQ(calls.count("fido_dev_make_cred"), 0u);
    EXPECT_TRUE(keysFree());
}

TEST_F(U2FWindowTest, ASecondWindowWaitsAndRaisesTheFirst)
{
    auto firstConnection = keyConnection();
    auto secondConnection = keyConnection();
    test::SoftwareSecurityKey key({.name = "untouched", .touchDelay = std::nullopt});
    test::installSoftwareKeys({&key});
    auto first = window(firstConnection, u2fRegistration(), true);
    first->showAndStart();
    // Once the first window is inside its key call it surely holds the instance, so the second
    // cannot win it.
    ASSERT_TRUE(pumpUntil([&] { return calls.count("fido_dev_make_cred") == 1; }));

    auto second = window(secondConnection, u2fRegistration(), true);
    // The second window must be key before its loop starts, because a waiting window brings the
    // other forward only if it is the key window itself.
    second->showWindow();
    second->window()->makeKeyAndOrderFront();
    second->showAndStart();
    ASSERT_TRUE(pumpUntil([&] {
        return second->statusTextField->stringValue() == "Waiting for another FIDO session..." &&
               first->window()->isKeyWindow();
    }));
    // A pass without the instance goes round before the raise, so the waiting window has not been
    // brought to front.
    EXPECT_EQ(second->raised(), 0);

    // The first window done, the second takes the keys at its next pass.
    first->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !first->window()->isVisible(); }));
    // A second a time while the second window sleeps (its sleep and both time-outs scheduled).
    ASSERT_TRUE(pumpUntil([&] {
        // The clock moves only while the second loop sleeps. Unconditional steps could use up its
        // 120 seconds before it gets its turn at the keys.
        if (clock->pendingCount() >= 3) advance(1);
        // The first window made call one; the second call shows that the other window got the
        // instance and went on to its own registration.
        return calls.count("fido_dev_make_cred") == 2;
    }));
    EXPECT_EQ(second->raised(), 1);
    second->cancel();
    EXPECT_TRUE(keysFree());
    // Both windows ended by cancel() and not by userCancel(), so neither connection has a line or
    // a disconnect.
    EXPECT_TRUE(firstConnection->events().empty());
    EXPECT_TRUE(secondConnection->events().empty());
}

// The connection closed the window while it scanned: the loop ends at its next pass instead of
// taking the keys again for nobody.
TEST_F(U2FWindowTest, AfterTheConnectionsCancelTheLoopEnds)
{
    auto connection = keyConnection();
    auto w = window(connection, u2fRegistration(), true);
    test::installSoftwareKeys({});
    w->showAndStart();
    ASSERT_TRUE(pumpUntil([&] { return hasStatus(*w, "Scanning for security key..."); }));
    // Makes sure the loop is asleep, so the cancel below has to wake it and does not just meet it
    // between two steps.
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() >= 2; }));
    test::SoftwareSecurityKey key({.name = "late", .touchDelay = std::nullopt});
    // The key is there to tempt the loop: one more pass would find it, show "Waiting for
    // activation..." and call fido_dev_make_cred, which the checks below would catch.
    test::installSoftwareKeys({&key});
    w->cancel();
    // The fake clock is not advanced after the cancel, so the keys come free only if cancel()
    // itself ends the sleep.
    EXPECT_TRUE(keysFree());
    EXPECT_EQ(w->statuses(), std::vector<std::string>{"Scanning for security key..."});
    EXPECT_EQ(calls.count("fido_dev_make_cred"), 0u);
    EXPECT_TRUE(connection->events().empty());
}

} // namespace
