// The application's trust panel and PIN prompt on the headless host with test commands: each
// waits for the test's "type" and "alert" as it would for a user, and answers as the user did.
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "tests/support/CertificateTestSupport.hpp"
#include "Tamberlyn/App/ControlSocket.hpp"
#include "Tamberlyn/App/ControlTestDriver.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "Tamberlyn/Windows/SystemPrompts.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tamberlyn;

// One request as the test program makes it; the reply's lines.
std::vector<std::string> ask(const std::string& line)
{
    // One connection serves one request. If connecting fails, the reply stays empty and the caller
    // gets an empty list, which the polling in whileShown reads as "not shown yet".
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // string::copy writes no terminator. The zeroed struct and the last byte held back by the size
    // limit supply it.
    controlSocketPath().string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string text = line + "\n";
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        char buffer[4096];
        // Pieces are gathered until the other side closes (recv gives 0), recv fails, or ten
        // seconds pass without data. A server that kept the connection open would therefore cost
        // those ten seconds before the reply is returned.
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    std::vector<std::string> lines;
    // Splits at line feeds: "OK\n" gives one entry, "OK", because a final line feed starts no new
    // line. Without a closing line feed, end is npos and substr takes the rest of the text.
    for (std::size_t at = 0; at < reply.size();) {
        const auto end = reply.find('\n', at);
        lines.push_back(reply.substr(at, end - at));
        at = end == std::string::npos ? reply.size() : end + 1;
    }
    return lines;
}

// True when some line holds the piece as a substring. An empty list gives false, so a request that
// got no reply counts as a miss.
bool contains(const std::vector<std::string>& lines, const std::string& piece)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(piece) != std::string::npos; });
}

// Joins the headless host, the test commands and a live control socket. The prompt blocks the main
// thread while a second thread plays the user through ask(), so both sides of the conversation run
// in one process.
class HeldPromptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the socket opens, so that a path taken from this variable lies in the test's
        // own folder and agrees between listen and ask().
        root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
        platform::Application::shared().setHost(host);
        installControlTestDriver();
        socket = ControlSocket::listen(true);
        ASSERT_TRUE(socket);
    }
    void TearDown() override
    {
        // The socket closes while the host is still set, the reverse of SetUp, so no request is
        // served after the host has been withdrawn.
        socket.reset();
        platform::Application::shared().setHost(nullptr);
    }
    // Runs `prompt` on the main thread while a worker, once the window of `title` shows, does
    // `user` through the socket.
    template <class Result>
    Result whileShown(const std::function<Result()>& prompt, const std::string& title,
                      const std::function<void()>& user)
    {
        // Polls up to 200 times with 20 ms between tries, about four seconds plus the time of the
        // requests. If the title never appears, user() still runs, and its own expectations report
        // the failure.
        std::thread worker([&] {
            for (int i = 0; i < 200 && !contains(ask("windows"), title); ++i) std::this_thread::sleep_for(20ms);
            user();
        });
        // The prompt must return before the join: the main thread has to go on serving the socket
        // for the worker's requests to be answered. The join then keeps the captured references
        // valid until the worker is done with them.
        Result result = prompt();
        worker.join();
        return result;
    }

    shelltest::TemporaryRoot root;
    // Shared with the Application, while the fixture keeps its own pointer to read the recorded
    // modal requests and activations.
    std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
    std::unique_ptr<ControlSocket> socket;
};

// Both rounds type the same PIN and differ just in the button: 0 must return "4711", 1 must return
// nullopt although text was entered.
TEST_F(HeldPromptTest, ThePINPromptGivesWhatWasTypedForOKAndNothingForCancel)
{
    const std::string title = "Enter the PIN for the token \"Lab Card\".";
    // The message doubles as the title by which the commands below find the window, so its exact
    // wording matters to them too.
    EXPECT_EQ(tokenPinPromptMessage("Lab Card"), title);
    struct Case {
        const char* name;
        int button;
        std::optional<std::string> pin;
    };
    for (const Case& c : {Case{"OK", 0, "4711"}, Case{"Cancel", 1, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tree;
        auto pin = whileShown<std::optional<std::string>>(
            [] { return presentTokenPinPrompt({"Lab Card"}); }, title, [&] {
                EXPECT_EQ(ask("type " + title + "\t4711"), std::vector<std::string>{"OK"});
                // The tree has to be read between typing and answering: the answer ends the
                // prompt, and the window goes with it.
                tree = ask("tree " + title);
                EXPECT_EQ(ask("alert " + title + "\t" + std::to_string(c.button)), std::vector<std::string>{"OK"});
            });
        EXPECT_EQ(pin, c.pin);
        // The length 4 is that of "4711", which shows that the typed text reached the secure field
        // without the tree revealing it.
        EXPECT_TRUE(contains(tree, "secure length=4")) << ::testing::PrintToString(tree);
        EXPECT_TRUE(contains(tree, "\"OK\"") && contains(tree, "\"Cancel\"")) << ::testing::PrintToString(tree);
        EXPECT_FALSE(contains(tree, "4711")) << "the PIN never shows in the tree";
    }
    // The window went; typing finds nothing now (asked while the main thread serves it).
    std::atomic<bool> done{false};
    std::vector<std::string> after;
    // ask() blocks until it is answered, and the main thread gives the answer from its run loop,
    // so the request needs a thread of its own. done is set after the reply is stored, which lets
    // the loop stop.
    std::thread worker([&] {
        after = ask("type " + title + "\t1");
        done = true;
    });
    platform::RunLoop::main().runUntil([&] { return done.load(); }, 10s);
    worker.join();
    EXPECT_EQ(after, std::vector<std::string>{"NONE"});
}

TEST_F(HeldPromptTest, TheTrustPanelShowsTheRequestAndContinuesOnlyForItsDefaultButton)
{
    corvantis::crypto::ServerTrustPanelRequest request;
    request.message = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", "192.0.2.1");
    request.informativeText = corvantis::crypto::serverTrustPanelInformativeText("192.0.2.1");
    request.defaultButtonTitle = "Continue";
    request.alternateButtonTitle = "Cancel";
    request.host = "192.0.2.1";
    const auto folder = root.path().string();
    // Makes a self-signed certificate whose subject name, lab-server, differs from the requested
    // host. The checks below can thus tell the certificate's name from the address in the message.
    ASSERT_EQ(corvantis::crypto::test::runCommand(
                  "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=lab-server"
                  " -keyout " + folder + "/server.key -out " + folder + "/server.crt 2>/dev/null")
                  .exitCode,
              0);
    auto certificate = corvantis::crypto::Certificate::fromContentsOf(root.path() / "server.crt");
    ASSERT_TRUE(certificate);
    request.certificates = {certificate};
    for (int button : {0, 1}) {
        SCOPED_TRACE(button);
        // The counter runs on across both rounds, so the test compares the difference: showing the
        // panel must activate the application exactly once.
        const int activationsBefore = host->activations();
        std::vector<std::string> tree, typed;
        const bool accepted = whileShown<bool>([&] { return presentServerTrustPanel(request); }, request.message, [&] {
            // The panel has no field for a secret, so the command answers NONE, and the panel must
            // stay open for the two requests that follow.
            typed = ask("type " + request.message + "\tx");
            tree = ask("tree " + request.message);
            ask("alert " + request.message + "\t" + std::to_string(button));
        });
        EXPECT_EQ(accepted, button == 0);
        EXPECT_EQ(typed, std::vector<std::string>{"NONE"}) << "no secret is asked";
        EXPECT_TRUE(contains(tree, "\"Continue\"") && contains(tree, "\"Cancel\"")) << ::testing::PrintToString(tree);
        EXPECT_TRUE(contains(tree, "trust.help")) << ::testing::PrintToString(tree);
        EXPECT_TRUE(contains(tree, "\"lab-server\"")) << ::testing::PrintToString(tree);
        EXPECT_EQ(host->modalRequests().back().certificates, std::vector<std::string>{"lab-server"});
        EXPECT_TRUE(contains(tree, "You might be connecting to a server that is pretending to be"))
            << ::testing::PrintToString(tree);
        EXPECT_EQ(host->activations(), activationsBefore + 1);
        const auto& shown = host->modalRequests().back();
        EXPECT_EQ(shown.kind, platform::ModalRequest::Kind::trustPanel);
        EXPECT_EQ(shown.title, request.message);
        // The host's names are shifted against the panel's: the request's message arrives as the
        // title, and its informative text as the message.
        EXPECT_EQ(shown.message, request.informativeText);
    }
}

// No worker answers here, so runModal would block if the test commands held this alert as they
// hold the trust panel and the PIN prompt.
TEST_F(HeldPromptTest, OtherAlertsTakeTheHostsAnswerAtOnce)
{
    platform::Alert alert;
    alert.setMessageText("Connection Imported");
    alert.addButtonWithTitle("OK");
    EXPECT_EQ(alert.runModal(), platform::ModalResponse::alertFirstButtonReturn);
}

} // namespace
