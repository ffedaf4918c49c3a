// The browser login with the desktop's own opener (xdg-open with a private XDG tree whose https
// handler is a test browser), in a network namespace of this test program's own for the SAML
// listener's fixed port: what each mode logs and reports, the AWS response's way to the
// connection, what another local account's posts change (nothing), the descriptors the browser
// gets, and the completion handlers called as the browser session would.
#include "Tamberlyn/WebAuth/Login/WebAuthenticationBrowserController.hpp"
#include "Tamberlyn/WebAuth/Login/tests/WebLoginTestSupport.hpp"
#include "Tamberlyn/WebAuth/Login/tests/root/ListenerPort.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/DesktopTree.hpp"
#include "tests/support/PrivateLoopback.hpp"

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Workspace.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace weblogintest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Mode = WebAuthenticationMode;
using Error = WebAuthenticationBrowserController::Error;
namespace fs = std::filesystem;

// Builds browser logins against a connection that journals what it is told, and compares the whole
// journal, in order, with the expected strings. The fixture registers a shell script as the
// desktop's https handler; the script logs its URL and, going by words in that URL, posts a SAML
// response to the listener or lists its own descriptors. Work queued for the main thread runs
// while a test runs the main loop, so waits go through runMainUntil and drainMainQueue. The
// listener's port is a fixed number, so a test that opens it counts on the one before having let
// go of it.
const bool privateLoopback = [] {
    // With the signal ignored, a write to a child or socket whose other end has closed comes back
    // as an error instead of ending the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Runs during static initialisation, before any test starts a thread or a child, because those
    // started later inherit the network namespace of the thread that starts them. The result
    // decides in SetUp whether the tests run or are skipped.
    return testsupport::enterPrivateLoopback();
}();

// Journal entries begin with their kind, such as log:info: or failed:, and are compared as whole
// strings, so a changed wording in the controller needs the same change here.
const std::string started = "log:info:Web authentication browser started...";
const std::string browserFail = "failed:Web Auth Browser Fail";

using tamberlyn::test::portIsFree;
using tamberlyn::test::samlResponse;

// The inodes of the sockets on the listener's port (listening and accepted).
std::set<std::string> listenerSockets()
{
    // The inode is what ties a row of the kernel's table to a descriptor: the link of a socket
    // under /proc/PID/fd reads socket:[inode] with the same number.
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line of the table holds the column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // The columns are split at white space. The two queue sizes are joined by a colon and so
        // are the timer's two parts, so each pair reads as one word and the inode is the tenth.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == "0100007F:88B9" && inode != "0") inodes.insert(inode);
    }
    return inodes;
}

// A program's output lines as they come, read on a thread of their own so that the main
// thread can run meanwhile.
class LineReader {
public:
    // Keeps a reference to the child, so the child has to outlive the reader; the tests declare
    // the child first, which destroys the reader before it.
    explicit LineReader(testsupport::Child& child)
        : thread_([this, &child] {
              // Ends at the first call that yields no line, so done() tells that reading is over,
              // not how the program ended.
              while (auto line = child.readLine(30s)) {
                  // Taken after the blocking read has returned, so lines() does not wait for the
                  // program's next output.
                  std::lock_guard hold(mutex_);
                  lines_.push_back(*line);
              }
              // Set after the last line is stored, so whoever sees done() true gets the complete
              // output from lines().
              done_ = true;
          })
    {
    }
    // Waits for the reading loop to end, so a program that keeps its output open holds up the end
    // of the test until a read gives up.
    ~LineReader() { thread_.join(); }
    Strings lines()
    {
        // Hands out a copy made under the lock, since the thread may be adding lines at the same
        // moment.
        std::lock_guard hold(mutex_);
        return lines_;
    }
    bool done() const { return done_; }

private:
    std::mutex mutex_;
    Strings lines_;
    std::atomic<bool> done_{false};
    // Declared last because members are initialised in this order and the thread uses the mutex,
    // the lines and the flag as soon as it starts.
    std::thread thread_;
};

// Waits by running the main loop, so blocks queued for the main thread are carried out meanwhile;
// a plain sleep would hold them back. The limit is a ceiling for failing runs, as the wait ends
// once the condition holds.
bool runMainUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    return platform::RunLoop::main().runUntil(condition, limit);
}

class BrowserLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!privateLoopback) GTEST_SKIP() << "needs root for a network namespace of its own";
        platform::Application::shared().setHost(host);
        // xdg-open hands a link to its handler only with a display named; nothing draws here.
        const char* display = std::getenv("DISPLAY");
        // Copied into a string because the pointer from getenv may no longer be valid after the
        // setenv that follows.
        savedDisplay = display ? std::optional<std::string>(display) : std::nullopt;
        setenv("DISPLAY", ":tamberlyn-test-none", 1);
        // Done before a test creates a controller, since creating one can open the browser at
        // once.
        ASSERT_TRUE(desktop.makeDefault("browser.desktop", browser, "x-scheme-handler/https"));
    }
    void TearDown() override
    {
        // Runs the blocks a test has left on the main queue while the fixture's host, desktop and
        // requesters still exist.
        drainMainQueue();
        if (savedDisplay)
            setenv("DISPLAY", savedDisplay->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

    std::shared_ptr<RecordingConnection> connection(State state = State::connecting)
    {
        // The journal adds the text of windowState to its hand-over entries, which is how a test
        // sees the thread of the call: an expected "aws:late (main thread)" would read "(other
        // thread)" if the connection were called from the listener's side. The log and failure
        // entries carry no such suffix.
        auto made = requesters.connection(state);
        made->journal->windowState = [] {
            return std::string(platform::DispatchQueue::isMainThread() ? " (main thread)" : " (other thread)");
        };
        return made;
    }
    // What the test browser was given, one URL a line.
    std::string browserLog() { return desktop.log(browser); }

    // Stands before browser because that member's initialiser already writes below desktop.root().
    platform::webtest::DesktopTree desktop;
    // The test browser: records its URL, then posts a SAML response to the listener as an
    // identity provider's page would and records the answer, or lists its descriptors.
    fs::path browser = [this] {
        const fs::path program = desktop.root() / "bin/saml-browser";
        // The python program sits inside single quotes with the response in double quotes, which
        // works because Base64 has neither. Its answer goes to the same log as the URL, so a
        // finished post reads as the URL, then OK. For list-fds, ${1##*=} keeps what follows the
        // last "=": run=2 gives a file ending in .fds.2. The list is written under a name with the
        // process number and then renamed, so a file with the final name is complete.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n"
                                  "case \"$1\" in *post-saml*) exec python3 -c '\n"
                                  "import urllib.parse, urllib.request\n"
                                  "body = urllib.parse.urlencode({\"RelayState\": \"r\", \"SAMLResponse\": \""
                               << samlResponse() << "\"})\n"
                                  "print(urllib.request.urlopen(\"http://127.0.0.1:35001/\", body.encode()).read().decode())\n"
                                  "' >> \"$0.log\" 2>&1;;\n"
                                  // Its descriptors, as the links they are, to a file named by the run.
                                  "*list-fds*) for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0.fds-$$\"\n"
                                  "  mv \"$0.fds-$$\" \"$0.fds.${1##*=}\";;\n"
                                  "esac\n";
        // The temporary stream above is closed at the end of its statement, so the script is fully
        // written, and no longer open for writing, before it can be executed.
        fs::permissions(program, fs::perms(0755));
        return program;
    }();
    std::optional<std::string> savedDisplay;
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    Requesters requesters;
};

// Covers a login from the opened browser to the callback link, then a second one ended by its
// owner. For openvpn the link reaches the session through the application's URL delivery.
TEST_F(BrowserLoginTest, OpenVPNOpensTheBrowserAndItsCallbackLinkCompletesTheLogin)
{
    const std::string login = "https://vpn.example.com/auth?session=1";
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(requester, *platform::URL::parse(login), true,
                                                                 Mode::openvpn, std::nullopt);
    // Compared without running the main loop, so the start has to be logged by the time create
    // returns.
    EXPECT_EQ(requester->journal->events(), Strings{started});
    ASSERT_TRUE(controller->authSession);
    EXPECT_TRUE(controller->authSession->prefersEphemeralWebBrowserSession);
    ASSERT_TRUE(controller->presentationAnchorWindow);
    EXPECT_FALSE(controller->presentationAnchorWindow->isVisible());
    EXPECT_EQ(controller->presentationAnchor(), controller->presentationAnchorWindow);
    EXPECT_TRUE(runMainUntil([&] { return browserLog() == login + "\n"; }, 10s)) << browserLog();

    // Plays the desktop handing the callback link to the application. The journal gets its second
    // entry when the main loop has carried the completion through.
    platform::Application::shared().deliverUrl("openvpn://done?state=1");
    EXPECT_TRUE(runMainUntil([&] { return requester->journal->events().size() == 2; }));
    EXPECT_EQ(requester->journal->events(),
              (Strings{started, "log:info:Web authentication browser completed successfully."}));

    // Ended by its owner while it runs: nothing is reported, the cancel neither.
    auto endedRequester = connection();
    auto ended = WebAuthenticationBrowserController::create(endedRequester, *platform::URL::parse(login), false,
                                                            Mode::openvpn, std::nullopt);
    // The first drain lets the cancel arrive while the controller still exists, the second runs
    // what is left once it is gone; neither may add an entry.
    ended->end();
    drainMainQueue();
    ended.reset();
    drainMainQueue();
    EXPECT_EQ(endedRequester->journal->events(), Strings{started});
}

TEST_F(BrowserLoginTest, AWSWithThePortTakenFailsWithoutABrowser)
{
    testsupport::Child socat({"socat", "TCP-LISTEN:35001,reuseaddr,bind=127.0.0.1", "-"});
    // The child needs a moment to bind, so the port is polled for up to 100 times 20 ms, about 2
    // s.
    for (int i = 0; i < 100 && portIsFree(); ++i) std::this_thread::sleep_for(20ms);
    // Stops here if the port is still free, because the controller would then get it and the test
    // would follow the successful path.
    ASSERT_FALSE(portIsFree());
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/post-saml"), true, Mode::aws, std::nullopt);
    EXPECT_EQ(requester->journal->events(),
              (Strings{std::string("log:error:") + WebAuthenticationBrowserController::listenerFailedMessage, browserFail}));
    EXPECT_FALSE(controller->authSession);
    // The listener object stays on the controller after the failed start, so callers have to ask
    // isListening() and not go by the pointer.
    ASSERT_TRUE(controller->awsSAMLResponseListener);
    EXPECT_FALSE(controller->awsSAMLResponseListener->isListening());
    // Gives a browser opened by mistake time to write its URL; without the pause the empty log
    // would prove little.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserLog(), "");
}

// Follows one login all the way: the script posts, the listener answers OK, the connection gets
// the value on the main thread and the port is released.
TEST_F(BrowserLoginTest, AWSHandsThePostedResponseToTheConnectionOnTheMainThreadAndFreesThePort)
{
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/post-saml?app=1"), false, Mode::aws, std::nullopt);
    // The port is bound by the time create returns, so the browser's post cannot come too early.
    EXPECT_FALSE(portIsFree());
    const std::string handedOver = "aws:" + samlResponse() + " (main thread)";
    // Waits for two or more entries, not exactly two, so that a surplus entry shows up in the
    // comparison below instead of as a timeout.
    EXPECT_TRUE(runMainUntil([&] { return requester->journal->events().size() >= 2; }));
    EXPECT_EQ(requester->journal->events(), (Strings{started, handedOver}));
    EXPECT_TRUE(controller->endSession);
    // The release is not complete the moment the entry appears, so it is polled while the main
    // loop keeps running.
    EXPECT_TRUE(runMainUntil([] { return portIsFree(); }, 10s));
    // The browser still has to get its answer although the login is over by then; the script logs
    // OK when the reply has been read in full.
    EXPECT_TRUE(runMainUntil([&] { return browserLog().find("\nOK\n") != std::string::npos; }, 10s)) << browserLog();
    EXPECT_EQ(browserLog(), "https://idp.example.com/post-saml?app=1\nOK\n");
    // The cancelled browser session that follows reports nothing.
    drainMainQueue();
    // Leaves other threads time to queue a late report, which the second drain then delivers
    // before the last comparison.
    std::this_thread::sleep_for(200ms);
    drainMainQueue();
    EXPECT_EQ(requester->journal->events(), (Strings{started, handedOver}));
}

// The posts fail for different reasons: junk is no XML, the second is XML with another root, the
// third is a proper response under the wrong content type. The bind then asks for SO_REUSEADDR, as
// portIsFree does, and tries 20 times at 50 ms, about 1 s; "port held" comes from the else of the
// python loop, which runs when no try succeeded.
TEST_F(BrowserLoginTest, AWSPostsFromAnotherAccountChangeNothingAndTheBrowsersAnswerStillArrives)
{
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/login"), true, Mode::aws, std::nullopt);
    ASSERT_EQ(requester->journal->events(), Strings{started});

    // Another local account posts what it can, then tries to take the port for the browser's
    // real post.
    testsupport::Child attacker({"python3", "-c", R"(
import base64, socket, sys, time, urllib.parse, urllib.request
def post(fields, type="application/x-www-form-urlencoded"):
    request = urllib.request.Request("http://127.0.0.1:35001/", urllib.parse.urlencode(fields).encode(),
                                     {"Content-Type": type})
    try:
        return urllib.request.urlopen(request, timeout=5).read().decode()
    except OSError as error:
        return "failed"
print(post({"SAMLResponse": "junk"}), flush=True)
print(post({"SAMLResponse": base64.b64encode(b"<html><body>x</body></html>").decode()}), flush=True)
print(post({"SAMLResponse": sys.argv[1]}, "text/plain"), flush=True)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(20):
    try:
        s.bind(("127.0.0.1", 35001))
        s.listen(1)
        break
    except OSError:
        time.sleep(0.05)
else:
    print("port held", flush=True)
    sys.exit()
print("port taken", flush=True)
s.settimeout(15)
c, _ = s.accept()
print("got", c.recv(65536).decode().splitlines()[-1], flush=True)
)", samlResponse("_other")},
                                {}, testsupport::Identity{65534, 65534});
    // Reading on another thread leaves the main loop running during the posts, so a value passed
    // on by mistake would reach the journal.
    LineReader attacks(attacker);
    EXPECT_TRUE(runMainUntil([&] { return attacks.lines().size() >= 4; }));
    const std::string notFound = "Error: No SAML Response was found.";
    EXPECT_EQ(attacks.lines(), (Strings{notFound, notFound, notFound, "port held"}));
    // Refused posts leave the login open, so the browser's own answer can still complete it.
    EXPECT_FALSE(controller->endSession);
    EXPECT_FALSE(portIsFree());

    // The browser's post, as the identity provider's page makes it.
    testsupport::Child browserPost({"curl", "-s", "-w", "\\n", "--data-urlencode", "SAMLResponse=" + samlResponse(),
                                    "http://127.0.0.1:35001/"});
    LineReader answer(browserPost);
    // The reply to the client and the hand-over on the main thread are independent of each other,
    // so the wait is for both.
    EXPECT_TRUE(runMainUntil([&] { return answer.done() && requester->journal->events().size() >= 2; }));
    EXPECT_EQ(answer.lines(), Strings{"OK"});
    EXPECT_EQ(requester->journal->events(), (Strings{started, "aws:" + samlResponse() + " (main thread)"}));
    EXPECT_TRUE(runMainUntil([&] { return attacks.done(); }));
    // A program that had got the port would have printed "port taken" and possibly the post it
    // received; four lines at its end mean neither happened later.
    EXPECT_EQ(attacks.lines().size(), 4u);
}

// Separates the two steps of a cancel: the failure is reported first, and the port is given up
// when the owner calls end().
TEST_F(BrowserLoginTest, AWSLoginEndsOnTheUsersCancelAndThePortGoesWithTheSession)
{
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/login"), true, Mode::aws, std::nullopt);
    ASSERT_TRUE(controller->authSession);
    controller->authSession->cancel();
    const Strings cancelled = {started, "log:info:Web authentication browser error occured: Cancelled",
                               "failed:Web Auth User Cancel"};
    // The cancel is reported through the main loop, so the journal is complete after running it
    // and not when cancel() returns.
    EXPECT_TRUE(runMainUntil([&] { return requester->journal->events().size() >= 3; }));
    EXPECT_EQ(requester->journal->events(), cancelled);
    // The connection ends the session on that failure.
    EXPECT_FALSE(portIsFree());
    controller->end();
    EXPECT_TRUE(runMainUntil([] { return portIsFree(); }, 10s));
    // end() adds nothing to the journal, so the owner does not get a second failure for the same
    // login.
    EXPECT_EQ(requester->journal->events(), cancelled);
}

// A listener socket inherited by a browser would keep the port bound for as long as that browser
// runs. The first browser starts with the listening socket open, the second with an accepted one
// as well.
TEST_F(BrowserLoginTest, TheBrowserGetsNoDescriptorOfTheListener)
{
    auto requester = connection();
    auto controller = WebAuthenticationBrowserController::create(
        requester, *platform::URL::parse("https://idp.example.com/list-fds?run=1"), true, Mode::aws, std::nullopt);
    ASSERT_EQ(requester->journal->events(), Strings{started});
    // A second browser while a connection to the listener is open: its socket too.
    testsupport::Child held({"socat", "-", "TCP:127.0.0.1:35001"});
    // A whole request is sent and one line of the answer read because the reply shows that the
    // listener has accepted the connection; before that its socket has no inode in the table.
    ASSERT_TRUE(held.writeBytes("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(held.readLine(10s));
    ASSERT_TRUE(platform::Workspace::openURL("https://idp.example.com/list-fds?run=2"));
    // Read while both sockets are open, as a closed one would be missing from the set and the
    // check below would pass without testing it.
    const auto sockets = listenerSockets();
    // The client's end of the connection has the listener's port as its remote one, so it is not
    // counted.
    EXPECT_EQ(sockets.size(), 2u); // listening and accepted
    for (const char* run : {"1", "2"}) {
        // Has to match the name the script builds from the text after the last "=" in the URL.
        const fs::path listing = browser.string() + ".fds." + run;
        EXPECT_TRUE(runMainUntil([&] { return fs::exists(listing); }, 10s)) << run;
        std::ifstream in(listing);
        int descriptors = 0;
        // For socket:[12345], 14 characters long, substr(8, 5) cuts out 12345, the form in which
        // listenerSockets keeps its inodes.
        for (std::string line; std::getline(in, line); ++descriptors)
            if (line.starts_with("socket:[")) EXPECT_FALSE(sockets.contains(line.substr(8, line.size() - 9))) << run << " " << line;
        // An empty or cut-off listing would pass the loop above, so at least the three standard
        // descriptors must be there.
        EXPECT_GE(descriptors, 3) << run;
    }
    controller->end();
    // Nothing of the browsers holds the port after the login.
    EXPECT_TRUE(runMainUntil([] { return portIsFree(); }, 10s));
}

TEST_F(BrowserLoginTest, WatchGuardFailsAtOnceWithoutABrowser)
{
    // With and without a callback host the outcome has to be the same, journaled before create
    // returns.
    for (const auto& callbackHost : {std::optional<std::string>(), std::optional<std::string>("wg.example.com")}) {
        auto requester = connection();
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, callbackHost);
        EXPECT_EQ(requester->journal->events(),
                  (Strings{std::string("log:info:") + WebAuthenticationBrowserController::watchguardUnsupportedMessage,
                           browserFail}));
        EXPECT_FALSE(controller->authSession);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(browserLog(), "");
}

TEST_F(BrowserLoginTest, TheCompletionHandlersReportByStateAndNothingOnceEnded)
{
    // The two errors differ in code and text. The code canceledLogin leads to the cancel entries,
    // while the text of the other one is repeated in its log entry.
    const Error cancelled{Error::canceledLogin, "The login was cancelled."};
    const Error broken{2, "The browser went away."};
    const std::string success = "https://wg.example.com/sslvpn_success.shtml?id=7";
    enum class Requester { connecting, connected, ended, plain };
    enum class Call { openvpnCancel, watchguardCancel, openvpnError, watchguardError, openvpnDone, watchguardDone,
                      watchguardNoURL };
    struct Case {
        Requester requester;
        Call call;
        Strings journal;
    };
    const Strings userCancel = {"log:info:Web authentication browser error occured: Cancelled", "failed:Web Auth User Cancel"};
    const Strings browserError = {"log:info:Web authentication browser error occured: The browser went away.",
                                  "failed:Web Auth Browser Error"};
    const Strings manuallyClosed = {"log:info:Web Auth manually closed, session allowed to continue."};
    const Strings wgFail = {"log:info:Web authentication browser failed", browserFail};
    // The WatchGuard handler logs the error's own text and then reports like the openvpn one, so
    // its entries are the same two with one put before them.
    Strings wgCancel = {"log:info:Web authentication browser error: The login was cancelled."};
    wgCancel.insert(wgCancel.end(), userCancel.begin(), userCancel.end());
    // While connecting, a cancel fails the login; once connected, it is logged and the session
    // goes on, but another error is still reported as a failure. After end() the cancels and
    // errors leave no entry. A requester that is no connection has its WatchGuard success reported
    // as a failure.
    const std::vector<Case> cases = {
        {Requester::connecting, Call::openvpnCancel, userCancel},
        {Requester::connecting, Call::watchguardCancel, wgCancel},
        {Requester::connecting, Call::openvpnError, browserError},
        {Requester::connecting, Call::watchguardError, browserError},
        {Requester::connecting, Call::openvpnDone, {"log:info:Web authentication browser completed successfully."}},
        {Requester::connecting, Call::watchguardDone, {"watchguard:" + success + "|<none> (main thread)"}},
        {Requester::connecting, Call::watchguardNoURL, wgFail},
        {Requester::connected, Call::openvpnCancel, manuallyClosed},
        {Requester::connected, Call::watchguardCancel, manuallyClosed},
        {Requester::connected, Call::openvpnError, browserError},
        {Requester::connected, Call::watchguardError, browserError},
        {Requester::ended, Call::openvpnCancel, {}},
        {Requester::ended, Call::watchguardCancel, {}},
        {Requester::ended, Call::openvpnError, {}},
        {Requester::ended, Call::watchguardError, {}},
        {Requester::plain, Call::watchguardDone, wgFail},
        {Requester::plain, Call::openvpnCancel, userCancel},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::shared_ptr<WebAuthenticationDelegate> requester;
        // Kept apart from the requester, which is held by its base type from here on.
        std::shared_ptr<Journal> journal;
        if (c.requester == Requester::plain) {
            auto plain = std::make_shared<RecordingRequester>();
            journal = plain->journal;
            requester = plain;
        } else {
            auto made = connection(c.requester == Requester::connected ? State::connected : State::connecting);
            journal = made->journal;
            requester = made;
        }
        // WatchGuard fails at creation and opens no browser: what follows is the handlers' alone.
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, std::nullopt);
        // Removes what the failed creation has just journaled, so the entries compared below come
        // from the handler alone.
        journal->clear();
        if (c.requester == Requester::ended) controller->end();
        // The handlers are called on the main thread and compared without running the loop, so
        // they have to report before they return.
        switch (c.call) {
        case Call::openvpnCancel: controller->sessionCompleted(std::nullopt, cancelled); break;
        case Call::watchguardCancel: controller->watchguardSessionCompleted(std::nullopt, cancelled); break;
        case Call::openvpnError: controller->sessionCompleted(std::nullopt, broken); break;
        case Call::watchguardError: controller->watchguardSessionCompleted(std::nullopt, broken); break;
        case Call::openvpnDone: controller->sessionCompleted("openvpn://done", std::nullopt); break;
        case Call::watchguardDone: controller->watchguardSessionCompleted(success, std::nullopt); break;
        case Call::watchguardNoURL: controller->watchguardSessionCompleted(std::nullopt, std::nullopt); break;
        }
        EXPECT_EQ(journal->events(), c.journal) << "case " << i;
    }
}

TEST_F(BrowserLoginTest, AResponseAfterTheEndIsDropped)
{
    // The same call is made on a live controller and on an ended one; the live round shows that
    // the value would arrive, so the empty journal of the other is due to end().
    for (bool ended : {false, true}) {
        auto requester = connection();
        auto controller = WebAuthenticationBrowserController::create(
            requester, *platform::URL::parse("https://wg.example.com/saml"), true, Mode::watchguard, std::nullopt);
        requester->journal->clear();
        if (ended) controller->end();
        std::atomic<bool> done{false};
        // Takes the place of the listener's queue, so that the call comes from a thread other than
        // the main one.
        std::thread listenerQueue([&] {
            controller->samlResponseReceived("late");
            done = true;
        });
        // The main loop runs before the join, because the hand-over needs the main thread. The
        // journal is compared without a further drain, so the hand-over has to be finished when
        // samlResponseReceived returns.
        EXPECT_TRUE(runMainUntil([&] { return done.load(); }));
        listenerQueue.join();
        EXPECT_EQ(requester->journal->events(), ended ? Strings{} : Strings{"aws:late (main thread)"}) << ended;
        // True in both rounds: a response that is taken ends the session just as end() does.
        EXPECT_TRUE(controller->endSession);
    }
}

} // namespace
