// The cipher and TLS advice: which alert a failure line raises, what a ticked box writes into the
// saved configuration, that the connection starts again (the TLS reports a second later), that
// "More Information" opens the article and writes nothing, and the legacy-cipher warning.
#include "OpenVPNConnectionFixture.hpp"

#include "platform/ui/Workspace.hpp"

#include <fstream>
#include <sstream>

using namespace openvpntest;
namespace fs = std::filesystem;

namespace {

// Both the file on disk and the connection in memory begin with these two lines, so a command
// found later beyond them and the case's own lines was written by the connection.
const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

// The stream's state is not checked: a path that cannot be opened gives an empty string, which is
// what the case with the missing folder reads.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The configuration as its file now reads.
std::shared_ptr<corvantis::OpenVPNConfiguration> reread(const fs::path& path)
{
    // Parsing what is on disk, not asking the connection, tells a saved change from one held in
    // memory alone.
    return corvantis::OpenVPNConfiguration::fromString(readFile(path), path);
}

// Compared with whole log lines once their time stamps are cut off, so any change in the wording
// makes the count zero.
const std::string unsavedLine =
    "Could not save the connection's configuration file; the change lasts only until the connection is loaded again.";

// Gives each test a temporary folder and takes over the opening of URLs, which is set through a
// static function and so outlives the test unless the destructor undoes it.
class AdviceTest : public OpenVPNConnectionTest {
protected:
    AdviceTest()
    {
        // mkdtemp replaces the X's in place and so needs a writable array. When it fails it
        // returns null and `folder` stays empty.
        char pattern[] = "/tmp/tbovpnadviceXXXXXX";
        if (::mkdtemp(pattern)) folder = pattern;
        platform::Workspace::setURLOpener([this](const std::string& url) {
            // The lock lets the opener run on another thread than the test that reads `opened`.
            std::lock_guard lock(mutex);
            opened.push_back(url);
            return true;
        });
    }
    ~AdviceTest() override
    {
        // The opener holds `this`, so it has to go before the members it writes to are destroyed.
        platform::Workspace::setURLOpener(nullptr);
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    // A connection saved at `file` (the folder's "connection.conf" unless given), advice on.
    std::shared_ptr<TestConnection> saved(const std::string& lines, std::optional<fs::path> file = std::nullopt)
    {
        const fs::path path = file.value_or(folder / "connection.conf");
        // Where the parent folder does not exist nothing is written, yet the connection still gets
        // the path; that is how a case obtains a configuration that cannot be saved. The temporary
        // stream closes at the end of the statement, so the text is on disk before the connection
        // is made.
        if (fs::exists(path.parent_path())) std::ofstream(path) << base + lines;
        auto connection = makeConnection(base + lines, path);
        // Without this the fixture records the advice steps and does not run them.
        connection->runAdviceSteps = true;
        return connection;
    }
    std::vector<std::string> openedURLs()
    {
        // Hands out a copy, so the caller compares it after the lock is released.
        std::lock_guard lock(mutex);
        return opened;
    }
    // A new attempt began and, unreachable, ended again.
    static bool restarted(TestConnection& connection)
    {
        // Being disconnected proves nothing alone, as it may be true before the attempt begins;
        // the recorded "state:Connecting" stays in the events after the state has moved on. No
        // host is marked reachable in these tests, so the attempt ends by itself.
        return waitUntil([&] {
            return !connection.events("state:Connecting").empty() &&
                   connection.stateWithReason().state == State::disconnected;
        });
    }

    // Empty when the folder could not be made.
    fs::path folder;
    // Guarded by the fixture's `mutex`.
    std::vector<std::string> opened;
};

// Each case feeds one log line straight to handleCipherNegotiationError and follows it through the
// alert, the scripted answer, the restart, the configuration in memory and on disk, and the opened
// article.
TEST_F(AdviceTest, CipherFailuresAskToLetTheServersCipherThroughAndStartAgain)
{
    using Answer = OpenVPNGUIConnection::AlertAnswer;
    const std::string disallowedTitle = "Error: Server Encryption Cipher Disallowed";
    const std::string unsupportedTitle = "Error: Server Cipher Negotiation Not Supported";
    // The cipher in the parentheses is added to the list the line calls current:
    // 'AES-256-GCM:AES-128-GCM' and BF-CBC give "AES-256-GCM:AES-128-GCM:BF-CBC". The
    // configuration of that case has no data-ciphers command, so the list can come from the line
    // alone.
    const std::string failedBF =
        "2024-05-01 10:00:00 OPTIONS ERROR: failed to negotiate cipher with server.  Add the server's cipher "
        "('BF-CBC') to --data-ciphers (currently 'AES-256-GCM:AES-128-GCM') if you want to connect to this server.";
    // The other wording puts the refused cipher before "not in" and the list after it, so the
    // saved value is "AES-256-GCM:AES-128-CBC".
    const std::string notAllowed = "2024-05-01 10:00:00 Error: negotiated cipher not allowed - AES-128-CBC not in AES-256-GCM";
    // This line names no cipher; the one offered comes from the configuration's "cipher" command,
    // and without that command there is no alert.
    const std::string noFallback =
        "2024-05-01 10:00:00 OPTIONS ERROR: failed to negotiate cipher with server. Configure "
        "--data-ciphers-fallback if you want to connect to this server.";
    struct Case {
        const char* name;
        std::string lines, error;
        // Button index, then whether the box is ticked: {0, true} is OK with the box on, {1, true}
        // is "More Information" with the box on.
        std::vector<Answer> answers;
        std::string title;                // empty: no alert
        // Left empty, these two are not checked.
        std::string message, checkBox;    // pieces of the alert's texts
        // An empty command means the file must read as it did before.
        std::string command, saved;       // the command written and its parameter, saved; empty: none
        std::string article;              // opened with "More Information"
        bool restart = false;
        bool unsaved = false;             // the file cannot be written
    };
    // A box alone changes nothing: it counts with OK, not with "More Information". Two cases show
    // when the question is pointless: the line's own list lacks BF-CBC but the configuration's
    // data-ciphers already has it, and a data-ciphers-fallback command is present even though it
    // has no parameter. The last case expects the restart although the save fails, since the new
    // value still holds in memory.
    const Case cases[] = {
        {"BF-CBC asked for, ticked", "#tamberlyn name Office VPN\n", failedBF, {{0, true}}, disallowedTitle,
         "\"Office VPN\" was not connected as the server is using an encryption cipher (BF-CBC) that is disallowed by "
         "this connection. This is an old cipher",
         "Always allow BF-CBC for this connection", "data-ciphers", "AES-256-GCM:AES-128-GCM:BF-CBC", "", true},
        {"a negotiated cipher not allowed, ticked", "", notAllowed, {{0, true}}, disallowedTitle,
         "\"Unnamed Connection\" was not connected as the server is using an encryption cipher (AES-128-CBC) that is "
         "disallowed by this connection. This may be due to a configuration mismatch",
         "Always allow AES-128-CBC for this connection", "data-ciphers", "AES-256-GCM:AES-128-CBC", "", true},
        {"OK without the box", "", notAllowed, {{0, false}}, disallowedTitle, "", "", "", "", "", false},
        {"More Information with the box ticked", "", failedBF, {{1, true}}, disallowedTitle, "", "", "", "",
         "https://tamberlynvpn.com/support/kb/article/error-server-encryption-cipher-disallowed/", false},
        {"the server's cipher allowed already", "data-ciphers AES-256-GCM:BF-CBC\n", failedBF, {{0, true}}, "", "", "",
         "", "", "", false},
        {"no fallback, a legacy cipher, ticked", "cipher AES-256-CBC\n", noFallback, {{0, true}}, unsupportedTitle,
         "does not support Cipher Negotiation and a fallback cipher has not been set. However, a legacy cipher setting "
         "of \"AES-256-CBC\" was found.",
         "Use cipher AES-256-CBC for this connection", "data-ciphers-fallback", "AES-256-CBC", "", true},
        {"no fallback, More Information", "cipher AES-256-CBC\n", noFallback, {{1, true}}, unsupportedTitle, "", "", "",
         "", "https://tamberlynvpn.com/support/kb/article/error-server-cipher-negotiation-not-supported/", false},
        {"no fallback, no legacy cipher", "", noFallback, {{0, true}}, "", "", "", "", "", "", false},
        {"no fallback, a fallback command there", "cipher AES-256-CBC\ndata-ciphers-fallback\n", noFallback, {{0, true}},
         "", "", "", "", "", "", false},
        {"a line of neither kind", "cipher AES-256-CBC\n", "2024-05-01 10:00:00 TLS Error: TLS handshake failed",
         {{0, true}}, "", "", "", "", "", "", false},
        {"ticked, the file cannot be saved", "", notAllowed, {{0, true}}, disallowedTitle, "", "", "data-ciphers",
         "AES-256-GCM:AES-128-CBC", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The list lasts for the whole test, while the connection and its events are new for
            // each case.
            std::lock_guard lock(mutex);
            opened.clear();
        }
        // "missing" is never created, so the save has no folder to go to.
        const fs::path file = c.unsaved ? folder / "missing" / "connection.conf" : folder / "connection.conf";
        auto connection = saved(c.lines, file);
        // Set before the failure is reported, because the alert takes its answer as soon as it is
        // shown.
        connection->alertAnswers = c.answers;
        const std::string before = readFile(file);
        connection->handleCipherNegotiationError(c.error);
        if (c.title.empty()) {
            // The prompts return at once when they have nothing to ask.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(connection->events("alert:").empty());
            EXPECT_EQ(readFile(file), before);
            continue;
        }
        // The alert need not be there when the call returns, so the main loop is pumped until it
        // is recorded.
        ASSERT_TRUE(waitUntil([&] { return !connection->events("alert:").empty(); }));
        const std::string alert = connection->events("alert:").front();
        EXPECT_TRUE(alert.starts_with("alert:" + c.title + "|")) << alert;
        // The fixture joins the button titles with "/", so this also fixes their order: index 0 is
        // OK and index 1 is "More Information".
        EXPECT_NE(alert.find("|OK/More Information|"), std::string::npos) << alert;
        if (!c.message.empty()) EXPECT_NE(alert.find(c.message), std::string::npos) << alert;
        // The check box text is the last field of the recorded alert, so the whole of it is
        // compared, while the message is matched by a piece.
        if (!c.checkBox.empty()) EXPECT_TRUE(alert.ends_with("|" + c.checkBox)) << alert;
        if (c.restart) {
            // The checks below read the file and the log, and rely on the change having been made
            // by the time the new attempt has ended.
            ASSERT_TRUE(restarted(*connection));
        } else {
            // Nothing announces that no restart will come, so a fixed time is allowed for one to
            // show.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_TRUE(connection->events("state:Connecting").empty());
        }
        if (!c.command.empty()) {
            // The list is a single parameter joined by colons, hence a vector of one. It is
            // checked in memory for the unsaved case too.
            EXPECT_EQ(connection->openVPNConfiguration->getCommand(c.command), std::vector<std::string>{c.saved});
            if (!c.unsaved) {
                EXPECT_EQ(reread(file)->getCommand(c.command), std::vector<std::string>{c.saved}) << readFile(file);
            } else {
                // The failed save is logged exactly once, and the connection goes on with the
                // value it holds.
                const auto errors = logLines(*connection, LogLevel::error);
                EXPECT_EQ(std::count(errors.begin(), errors.end(), unsavedLine), 1) << ::testing::PrintToString(errors);
            }
        } else {
            EXPECT_EQ(readFile(file), before);
        }
        // The whole list is compared, so a second opening or an unexpected article fails as well.
        EXPECT_EQ(openedURLs(), c.article.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.article});
    }
}

// Both reports share one course: an alert, then with OK and the box ticked "compat-mode 2.3.0" is
// saved and the connection starts again after a delay.
TEST_F(AdviceTest, TLSFailuresOfferCompatModeAndStartAgainASecondLater)
{
    using Answer = OpenVPNGUIConnection::AlertAnswer;
    struct Case {
        const char* name;
        // Chooses which of the two report methods is called.
        bool digest;  // else the TLS protocol
        std::string lines;
        Answer answer;
        std::string title, message, checkBox;
        std::string article;  // opened
        // True expects both the saved command and the restart; false expects neither.
        bool written = false;
    };
    // The first case also shows how the name is tidied: "Lab  Server" with two spaces in the
    // configuration reads "Lab Server" in the alert. A configuration without a name gives "Unnamed
    // Connection".
    const Case cases[] = {
        {"insecure digest, ticked", true, "#tamberlyn name Lab  Server\n", {0, true},
         "Error: Insecure Signature Digest Detected",
         "The VPN connection \"Lab Server\" was not connected as an insecure certificate signature digest algorithm "
         "has been used.\n\nAn insecure signature digest could potentially allow an attacker to compromise your VPN "
         "connection. If you wish to connect anyway please tick the Allow checkbox below.",
         "Allow insecure signature digests for this connection", "", true},
        {"unsupported protocol, ticked, unnamed", false, "", {0, true}, "Error: Unsupported TLS Protocol Detected",
         "The VPN connection \"Unnamed Connection\" was not connected as the server tried to use a deprecated or "
         "unsupported TLS protocol.\n\nThis may indicate that the server is using an old version of OpenVPN. "
         "Deprecated TLS protocols may be insecure and could potentially allow an attacker to compromise your VPN "
         "connection. If you wish to connect anyway please tick the Allow checkbox below.",
         "Allow deprecated TLS protocols for this connection", "", true},
        {"OK without the box", true, "", {0, false}, "Error: Insecure Signature Digest Detected", "", "", "", false},
        {"More Information with the box ticked", false, "", {1, true}, "Error: Unsupported TLS Protocol Detected", "",
         "", "https://tamberlynvpn.com/support/kb/article/error-unsupported-tls-protocol-detected/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            opened.clear();
        }
        auto connection = saved(c.lines);
        connection->alertAnswers = {c.answer};
        const std::string before = readFile(folder / "connection.conf");
        // Taken before the report, so the measured time covers the alert, the delay and the
        // attempt. The bound of 900 ms leaves some slack below the full second.
        const auto asked = std::chrono::steady_clock::now();
        if (c.digest)
            connection->reportInsecureSignatureDigest();
        else
            connection->reportUnsupportedTLSProtocol();
        ASSERT_TRUE(waitUntil([&] { return !connection->events("alert:").empty(); }));
        const std::string alert = connection->events("alert:").front();
        EXPECT_TRUE(alert.starts_with("alert:" + c.title + "|")) << alert;
        EXPECT_NE(alert.find("|OK/More Information|"), std::string::npos);
        // The bars on both sides make this a comparison of the entire message.
        if (!c.message.empty()) EXPECT_NE(alert.find("|" + c.message + "|"), std::string::npos) << alert;
        if (!c.checkBox.empty()) EXPECT_TRUE(alert.ends_with("|" + c.checkBox)) << alert;
        if (c.written) {
            ASSERT_TRUE(restarted(*connection));
            EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
            EXPECT_EQ(reread(folder / "connection.conf")->getCommand("compat-mode"), std::vector<std::string>{"2.3.0"});
        } else {
            // The condition is never true, so the loop is pumped for the full 1300 ms, longer than
            // the one-second delay; a restart that was scheduled by mistake would have begun by
            // then.
            platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(1300));
            EXPECT_TRUE(connection->events("state:Connecting").empty());
            EXPECT_EQ(readFile(folder / "connection.conf"), before);
        }
        EXPECT_EQ(openedURLs(), c.article.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.article});
    }
}

// Sends a reset through the ordinary log path in each state and looks for the warning in the
// connection's log.
TEST_F(AdviceTest, AResetWhileAuthenticatingWarnsOfALegacyCipherNoListOrFallbackCovers)
{
    const std::string warning =
        "Warning: A connection reset occurred with a legacy cipher command present. The likely cause of the "
        "connection failure is that the cipher BF-CBC is specified using the legacy \"cipher\" command rather than "
        "\"data-ciphers-fallback\".";
    struct Case {
        const char* name;
        std::string lines;
        State state;
        bool connectedBefore;
        bool warns;
    };
    // The warning needs all of these: authenticating, no earlier success in this session, and a
    // "cipher" that neither the list nor the fallback holds. With "cipher BF-CBC" a fallback of
    // BF-CBC covers it, while a fallback of AES-128-CBC does not and the warning stays.
    const Case cases[] = {
        {"BF-CBC, the default list", "cipher BF-CBC\n", State::authenticating, false, true},
        {"a cipher of the default list", "cipher AES-256-GCM\n", State::authenticating, false, false},
        {"connected this session already", "cipher BF-CBC\n", State::authenticating, true, false},
        {"still connecting", "cipher BF-CBC\n", State::connecting, false, false},
        {"in data-ciphers", "cipher BF-CBC\ndata-ciphers AES-256-GCM:BF-CBC\n", State::authenticating, false, false},
        {"the fallback", "cipher BF-CBC\ndata-ciphers-fallback BF-CBC\n", State::authenticating, false, false},
        {"another fallback", "cipher BF-CBC\ndata-ciphers-fallback AES-128-CBC\n", State::authenticating, false, true},
        {"no legacy cipher", "", State::authenticating, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No file is given, as this advice is a log line and saves nothing.
        auto connection = makeConnection(base + c.lines);
        connection->runAdviceSteps = true;
        connection->setStateWithReason({c.state, std::nullopt});
        // Written after the state, so that the value of the case stands whatever the state change
        // does.
        connection->hasConnectedThisSession = c.connectedBefore;
        // OpenVPN's text is cut at its comma.
        connection->processLogMessage({"1714555812", "I", "Connection reset", " restarting [0]"});
        // The step is reached in every case, even while connecting; the decision whether to warn
        // is made inside it.
        EXPECT_EQ(connection->events("warnLegacyCipherAfterReset").size(), 1u);
        const auto warnings = logLines(*connection, LogLevel::warning);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), c.warns ? 1 : 0);
    }
}

} // namespace
