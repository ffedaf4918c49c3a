// The application's prompts against the lab, through the real helper on the headless host:
// the trust panel for a server the system's roots do not vouch for, the PIN prompt of a token
// that holds the client's key, and the login and acknowledgement prompts that close once they
// no longer apply. Every run leaves nothing behind.
#include "CorvantisCrypto/Certificates/ServerTrustPanel.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Windows/SystemPrompts.hpp"
#include "platform/security/SecItem.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "tests/support/SoftHSMTokens.hpp"
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::ConnectionReading;

// Names the lab's connection in the click, state and log requests below, and is the tail of prompt
// titles such as "Tamberlyn - " + name. The Case structs have a name of their own, which labels
// the case in a failure and plays no part in any request.
const std::string name = ApplicationRun::connectionName;
using tamberlynrun::test::contains;
using tamberlynrun::test::ok;

// Joins the lines for a failure message, each closed by a newline; an empty list gives an empty
// string, so a reply that did not come can be passed as an empty vector.
std::string text(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// The predicate holds its own copy of the title, so it may outlive the argument. It compares whole
// entries, not parts of them. The tests use it twice, as the condition to wait for and again on
// the reply they got, so that a reply without the window fails the test.
std::function<bool(const std::vector<std::string>&)> showing(const std::string& title)
{
    return [title](const std::vector<std::string>& titles) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };
}

// The opposite of showing(), used to wait for a prompt to close. An empty list satisfies it, which
// is why the callers also require that a reply came at all: silence from the application must not
// pass for a closed window.
std::function<bool(const std::vector<std::string>&)> notShowing(const std::string& title)
{
    return [title](const std::vector<std::string>& titles) {
        return std::find(titles.begin(), titles.end(), title) == titles.end();
    };
}

// Every item of the session's Secret Service, whatever its schema; SIZE_MAX when it cannot be asked.
std::size_t storedSecrets()
{
    // An empty attribute table sets no condition, and with the null schema below nothing narrows
    // the search.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search would return the first match alone and the count could
    // not rise above 1. The null service stands for the default one on the session bus.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        // A value that equals neither of the counts the tests expect, 0 and 1, so a service that
        // cannot be reached fails the check and does not look like an empty store.
        return SIZE_MAX;
    }
    // Counted before the list is freed; no match is a null list, whose length is 0.
    const std::size_t count = g_list_length(items);
    // The caller owns both the list and a reference to each item, so both are released here.
    g_list_free_full(items, g_object_unref);
    return count;
}

// Adds nothing to its base; it gives the tests of this group their own suite name.
class ApplicationPromptsE2E : public tamberlynrun::test::ApplicationRunTest {};

// The "Running on" line names the system from os-release, never macOS.
std::string osReleaseName()
{
    // A file that cannot be opened yields no lines and ends in the fallback below.
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("NAME=", 0) == 0) {
            // Searching from position 0 accepts the key at the start of the line alone, so
            // PRETTY_NAME= is passed over. "NAME=" has five characters, so NAME="Some Linux"
            // leaves "Some Linux" with its quotes.
            std::string value = line.substr(5);
            // os-release allows single or double quotes, or none. An opening quote is taken to
            // mean a closing one, and both ends are cut; the size check keeps a lone quote from
            // counting as a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
            return value;
        }
    // The default that os-release itself defines for a missing NAME.
    return "Linux";
}

// Connects twice to a server whose certificate the system does not vouch for, and answers the
// panel first with Cancel, then with Continue. Each answer is judged by the state the attempt
// reaches and by the refusals in the log; after Continue a ping through the tunnel shows that the
// connection carries traffic.
TEST_F(ApplicationPromptsE2E, TheTrustPanelAsksAboutTheServerAndItsAnswerDecidesTheAttempt)
{
    // Lives outside the block because the run and the private /etc are destroyed at the block's
    // end, while the list is checked after it.
    std::vector<std::string> leftovers;
    {
        // Declared before the run, so it is destroyed after it: the private /etc stays in place
        // for as long as the run exists.
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // The lab's CA is no system root: the driver's own check of the server fails, and the
        // user may overrule it.
        ApplicationRun run({.labName = labName("trust"), .connectionLines = {"management-verify-server"}});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();
        // Built by the function the panel takes its message from, with the lab's address. The same
        // string then finds the panel in the window list, in the tree request and in the alert
        // request, so it has to match exactly.
        const std::string panel = corvantis::crypto::serverTrustPanelMessage("Tamberlyn", lab.value("SERVER_ADDRESS"));

        struct Case {
            const char* name;
            // The button's index as the "alert" request takes it: 0 is Continue, 1 is Cancel.
            int button;
            std::string state;
        };
        // Cancel comes first because it ends disconnected, so the next click starts a new attempt.
        // Continue comes last because the checks after the loop need the connection up.
        for (const Case& c : {Case{"Cancel", 1, "Disconnected"}, Case{"Continue", 0, "Connected"}}) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(run.control("click " + name), ok);
            // "Disconnected" is also the state before the click. Waiting for the panel first shows
            // that the attempt is under way, so the later wait for that state cannot be met by the
            // old one.
            auto windows = run.waitForReply("windows", showing(panel), 30s);
            ASSERT_TRUE(windows && showing(panel)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
            auto tree = run.control("tree " + panel);
            ASSERT_TRUE(tree);
            // The tree writes texts in quotes and escapes the quotes inside them, hence the
            // backslashes in the text searched for.
            EXPECT_TRUE(contains(*tree, "pretending to be \\\"" + lab.value("SERVER_ADDRESS") + "\\\"")) << text(*tree);
            EXPECT_TRUE(contains(*tree, "\"lab-server\"")) << "the chain's one certificate\n" << text(*tree);
            EXPECT_TRUE(contains(*tree, "\"Continue\"") && contains(*tree, "\"Cancel\"")) << text(*tree);
            ASSERT_EQ(run.control("alert " + panel + "\t" + std::to_string(c.button)), ok);
            auto ended = run.waitForState(name, c.state, 30s);
            // A reading proves that the application answered, not that the state was reached, so
            // the state is compared separately and the log is printed if it differs.
            ASSERT_TRUE(ended);
            ASSERT_EQ(ended->value("state"), c.state) << text(ended->log);
            // Cancel is "verifyserver fail": OpenVPN refuses the server and the attempt ends;
            // Continue refuses nothing more.
            EXPECT_EQ(std::count_if(ended->log.begin(), ended->log.end(),
                                    [](const auto& line) {
                                        // The log covers both attempts: Cancel leaves one such
                                        // line, and Continue adds none, 1 + 0, so the expected
                                        // count is 1 in both cases.
                                        return line.find("VERIFY ERROR: the server certificate was not accepted") !=
                                               std::string::npos;
                                    }),
                      1)
                << text(ended->log);
        }
        auto connected = run.connection(name);
        ASSERT_TRUE(connected);
        // The space after the name makes sure that the whole name was logged, not a longer one
        // that begins with it.
        EXPECT_TRUE(contains(connected->log, "Running on " + osReleaseName() + " ")) << text(connected->log);
        EXPECT_FALSE(contains(connected->log, "macOS")) << text(connected->log);
        // Sends one packet from the client's side to the server's address inside the tunnel, and
        // ping exits with 0 only if the reply came. "Connected" alone would not show that packets
        // pass.
        EXPECT_EQ(lab.runInClient({"ping", "-c", "1", "-W", "2", lab.value("SERVER_TUNNEL_ADDRESS")}, 10s), 0);

        // The same request as for connecting: a click on a connection that is up takes it down.
        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// Moves the client's key and certificate from the configuration to a software token, so that
// OpenVPN needs a PIN to sign. Cancel and a wrong PIN must end the attempt and the right PIN must
// connect; afterwards neither the log nor the Secret Service may hold a PIN.
TEST_F(ApplicationPromptsE2E, TheTokensPINPromptNamesTheTokenAndOnlyTheRightPINConnects)
{
    // The reason a program or module is missing becomes the skip message, before any lab is built.
    if (auto why = platform::test::SoftHSMTokens::missing()) GTEST_SKIP() << *why;
    if (auto why = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *why;
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // Where the application would save a secret, were it to save one.
        platform::test::SecretServiceSession secrets(true);
        ASSERT_TRUE(secrets.ready()) << secrets.daemonLog();
        {
            // The count sees what is stored.
            platform::SecItem::Query probe;
            probe.service = "probe";
            probe.account = "probe";
            probe.valueData = platform::Data{'x'};
            ASSERT_EQ(platform::SecItem::add(probe), platform::errSecSuccess);
            EXPECT_EQ(storedSecrets(), 1u);
            ASSERT_EQ(platform::SecItem::remove(probe), platform::errSecSuccess);
            // The zero that the last check of this test is measured against. With the probe left
            // behind, that count would be 1 although the application had stored nothing.
            ASSERT_EQ(storedSecrets(), 0u);
        }
        // The application's token store; the application runs as root, its owner.
        platform::test::SoftHSMTokens tokens(false);
        // With "cert" and "key" dropped, the identity can come from the token alone, picked by its
        // subject. The environment points the application at this test's token store and at the
        // bus whose secrets are counted below.
        ApplicationRun run({.labName = labName("pin"),
                            .connectionLines = {"#tamberlyn system-identity subject:CN=lab-client"},
                            .droppedCommands = {"cert", "key"},
                            .applicationEnvironment = {{"SOFTHSM2_CONF", (tokens.folder() / "softhsm2.conf").string()},
                                                       {"TAMBERLYN_PKCS11_MODULE", platform::test::SoftHSMTokens::module},
                                                       {"DBUS_SESSION_BUS_ADDRESS", secrets.address()}}});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();
        // The token is filled after the start because its identity is the lab's own client key and
        // certificate, and before the first click because the prompt needs a token to name. 4711
        // becomes the PIN.
        ASSERT_TRUE(tokens.initToken("Lab Card", "4711"));
        ASSERT_TRUE(tokens.writeIdentity("Lab Card", lab.folder() / "client.key", lab.folder() / "client.crt"));
        // The prompt's wording comes from the application's own function, so the test checks that
        // this token is named without repeating the sentence.
        const std::string prompt = tamberlyn::tokenPinPromptMessage("Lab Card");

        struct Case {
            const char* name;
            std::optional<std::string> typed; // nothing: Cancel
            std::string state;
        };
        // The two attempts that fail come first, each leaving the connection down for the next
        // click. That the prompt has to show up again in each round also proves that the PIN of
        // the round before was not reused.
        for (const Case& c : {Case{"Cancel", std::nullopt, "Disconnected"}, Case{"a wrong PIN", "0000", "Disconnected"},
                              Case{"the right PIN", "4711", "Connected"}}) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(run.control("click " + name), ok);
            auto windows = run.waitForReply("windows", showing(prompt), 30s);
            ASSERT_TRUE(windows && showing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}))
                                                              << text(run.connection(name).value_or(ConnectionReading{}).log);
            // Typing fills the field and leaves the prompt open; the request below answers it,
            // with button 0 when a PIN was typed and button 1, Cancel, when not.
            if (c.typed) ASSERT_EQ(run.control("type " + prompt + "\t" + *c.typed), ok);
            ASSERT_EQ(run.control("alert " + prompt + "\t" + (c.typed ? "0" : "1")), ok);
            auto ended = run.waitForState(name, c.state, 30s);
            ASSERT_TRUE(ended);
            ASSERT_EQ(ended->value("state"), c.state) << text(ended->log);
            // The log is checked for both PINs in every round, so a wrong PIN may not be logged
            // either.
            EXPECT_FALSE(contains(ended->log, "4711") || contains(ended->log, "0000")) << "no PIN in the log";
        }
        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");

        // Asked after the successful attempt too, when an accepted PIN would have been worth
        // keeping.
        EXPECT_EQ(storedSecrets(), 0u) << "nothing was kept of any PIN";
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// Opens the login prompt by connecting without a saved login, then clicks the connection again
// instead of answering. The attempt must end and the prompt must close with it.
TEST_F(ApplicationPromptsE2E, TheLoginPromptGoesWithADisconnectFromTheMenu)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // "auth-user-pass" makes the client ask for a login, and the lab's client-auth mode has
        // the server check one.
        ApplicationRun run({.labName = labName("login"), .lab = {.mode = "client-auth"}, .connectionLines = {"auth-user-pass"}});
        ASSERT_TRUE(run.start()) << run.error();
        // The static challenge, the acknowledgement and the security-key window carry this same
        // title, so the tests also look at the contents to tell which of them is open.
        const std::string prompt = "Tamberlyn - " + name;
        ASSERT_EQ(run.control("click " + name), ok);
        auto windows = run.waitForReply("windows", showing(prompt), 30s);
        ASSERT_TRUE(windows && showing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
        auto tree = run.control("tree " + prompt);
        ASSERT_TRUE(tree);
        EXPECT_TRUE(contains(*tree, "SecureTextField")) << "the login prompt\n" << text(*tree);

        // The attempt is still waiting for the login, so this click disconnects; the prompt is
        // left unanswered on purpose.
        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected);
        ASSERT_EQ(disconnected->value("state"), "Disconnected") << text(disconnected->log);
        // The state and the window are read separately, so the window gets up to 5 s of its own to
        // close after the state has changed.
        windows = run.waitForReply("windows", notShowing(prompt), 5s);
        EXPECT_TRUE(windows && notShowing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// "static-challenge TEXT 1" asks for the response to be shown as it is typed, 0 for it to be
// hidden: the prompt's answer field is a plain or a secure field, and what is typed there goes
// to the server with the saved login.
TEST_F(ApplicationPromptsE2E, TheStaticChallengeShowsTheAnswerAsTypedOnlyWhenTheServerAsksForIt)
{
    if (auto why = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *why;
    struct Case {
        // The last argument of static-challenge; it also makes the lab names of the two rounds
        // differ, "sc1" and "sc0".
        const char* echo;
        const char* field;       // the answer's field in the prompt's view tree
        bool typedTextShown;
    };
    // The echo flag is part of the configuration imported at the start, so each round needs a run,
    // a secret store and a leftovers check of its own.
    for (const Case& c : {Case{"1", "TextField", true}, Case{"0", "SecureTextField", false}}) {
        SCOPED_TRACE(std::string("echo ") + c.echo);
        std::vector<std::string> leftovers;
        {
            helperroot::PrivateEtc etc;
            ASSERT_TRUE(etc.error().empty()) << etc.error();
            platform::test::SecretServiceSession secrets(true);
            ASSERT_TRUE(secrets.ready()) << secrets.daemonLog();
            ApplicationRun run({.labName = labName(std::string("sc") + c.echo),
                                .lab = {.mode = "client-auth"},
                                .connectionLines = {"auth-user-pass", std::string("static-challenge \"Enter the code\" ") + c.echo},
                                .applicationEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", secrets.address()}}});
            ASSERT_TRUE(run.start()) << run.error();
            // The imported connection is the library's first; its login is saved, as the
            // keychain keeps it.
            for (const auto& [account, value] : {std::pair<std::string, std::string>{"username", "kim"}, {"password", "pw"}}) {
                // Stored before the click, so that the prompt has just the answer to ask for.
                // Without the saved login it would need more fields, and the check for exactly one
                // field below would fail.
                platform::SecItem::Query item;
                item.service = tamberlyn::Keychain::service("openvpn", "1");
                item.account = account;
                item.valueData = platform::Data(value.begin(), value.end());
                ASSERT_EQ(platform::SecItem::add(item), platform::errSecSuccess) << account;
            }
            const std::string prompt = "Tamberlyn - " + name;

            ASSERT_EQ(run.control("click " + name), ok);
            std::optional<std::vector<std::string>> tree;
            // Up to 300 tries 100 ms apart, about 30 s. The wait is for the challenge's text and
            // not for the window, whose title does not tell what it asks.
            for (int i = 0; i < 300; ++i) {
                tree = run.control("tree " + prompt);
                if (tree && contains(*tree, "Enter the code")) break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(tree && contains(*tree, "Enter the code"))
                << text(tree.value_or(std::vector<std::string>{})) << text(run.connection(name).value_or(ConnectionReading{}).log);
            // Lists the kinds of the fields a user can type into. The first word of a line, after
            // its indentation, is the view's kind; a TextField counts only when its line says
            // "editable", since one that cannot be edited is no answer field, while a
            // SecureTextField counts as it is.
            const auto answerFields = [](const std::vector<std::string>& lines) {
                std::vector<std::string> kinds;
                for (const auto& line : lines) {
                    const auto start = line.find_first_not_of(' ');
                    if (start == std::string::npos) continue;
                    // When nothing follows the kind, find() returns npos; the length is then still
                    // larger than the line, and substr takes the rest of it.
                    const std::string kind = line.substr(start, line.find(' ', start) - start);
                    if ((kind == "TextField" && line.find("editable") != std::string::npos) || kind == "SecureTextField")
                        kinds.push_back(kind);
                }
                return kinds;
            };
            // Compares the whole list, so a second field fails the test just as the wrong kind
            // does.
            EXPECT_EQ(answerFields(*tree), std::vector<std::string>{c.field}) << text(*tree);
            ASSERT_EQ(run.control("type " + prompt + "\t4242"), ok);
            tree = run.control("tree " + prompt);
            ASSERT_TRUE(tree);
            // Read after typing and before OK, while the prompt is still open: with echo 1 the
            // tree holds "4242" in quotes, with echo 0 it must not.
            EXPECT_EQ(contains(*tree, "\"4242\""), c.typedTextShown) << text(*tree);
            ASSERT_EQ(run.control("press " + prompt + "\tOK"), ok);

            auto connected = run.waitForState(name, "Connected", 30s);
            ASSERT_TRUE(connected);
            EXPECT_EQ(connected->value("state"), "Connected") << text(connected->log) << run.lab().log();
            // The server's record of what it was sent. The saved password and the typed answer
            // travel together in the one password field, so a single match proves that both
            // arrived, and in the right order.
            const auto log = run.lab().authLog();
            // SCRV1:base64("pw"):base64("4242")
            EXPECT_TRUE(contains(log, "\"password\": \"SCRV1:cHc=:NDI0Mg==\"")) << text(log);
            EXPECT_FALSE(contains(connected->log, "4242")) << "no answer in the log";

            ASSERT_EQ(run.control("click " + name), ok);
            auto disconnected = run.waitForState(name, "Disconnected", 30s);
            ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
            run.finish();
            leftovers = run.leftovers();
        }
        EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    }
}

// Runs two attempts with a prompt that wants no credentials, just an acknowledgement, and never
// presses its button. The first is held by the server in authentication, where the prompt must
// stay until a click disconnects; the second is accepted, and the prompt must close by itself.
TEST_F(ApplicationPromptsE2E, TheAcknowledgementPromptGoesOnceConnectedAndWithADisconnect)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // The server asks its authentication driver about a client without credentials too,
        // so that the driver can hold the attempt in AUTH.
        char pattern[] = "/tmp/tmb-ack-XXXXXX";
        // mkdtemp writes the real name into the array, so the path and the guard below have to be
        // made after this call.
        ASSERT_TRUE(::mkdtemp(pattern));
        const fs::path extra = fs::path(pattern) / "server-extra.conf";
        // Deletes the folder on every way out of the block, also when an ASSERT returns early. It
        // is declared before the run and so destroyed after it, which keeps the server's extra
        // file in place while the lab runs. The error code keeps the destructor from throwing.
        struct Remove {
            fs::path folder;
            ~Remove()
            {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        } remove{pattern};
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the run reads it.
        std::ofstream(extra) << "auth-user-pass-optional\n";
        ApplicationRun run({.labName = labName("ack"),
                            .lab = {.serverExtra = extra, .mode = "client-auth"},
                            .connectionLines = {"#tamberlyn static-challenge-acknowledge \"Read the lab's terms\""}});
        ASSERT_TRUE(run.start()) << run.error();
        const auto& lab = run.lab();
        // The first attempt's authentication waits for the server, the second is accepted.
        lab.setAuthPlan(R"([{"action": "pending", "extra": "X-LAB:wait", "timeout": 60}])");
        const std::string prompt = "Tamberlyn - " + name;
        struct Case {
            const char* name;
            std::string state; // what the attempt comes to: the click's disconnect, or connected
        };
        // The order is tied to the plan above: its one entry holds the first attempt, and the
        // second finds the plan used up. Swapped, the case that expects "Connected" would be the
        // one held.
        for (const Case& c : {Case{"disconnected while it shows", "Disconnected"}, Case{"connected", "Connected"}}) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(run.control("click " + name), ok);
            // The prompt is examined in the held attempt alone, because an accepted one may
            // connect and close it before it could be read.
            if (c.state == "Disconnected") {
                auto windows = run.waitForReply("windows", showing(prompt), 30s);
                ASSERT_TRUE(windows && showing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
                auto tree = run.control("tree " + prompt);
                ASSERT_TRUE(tree);
                EXPECT_TRUE(contains(*tree, "Read the lab's terms")) << text(*tree);
                // The server holds the authentication; meanwhile the prompt stays.
                for (int i = 0; i < 100 && lab.authLog().empty(); ++i) std::this_thread::sleep_for(100ms);
                // The loop above gives the server up to 10 s to be asked. Exactly one entry means
                // that the attempt is now held in authentication and that no second request was
                // made.
                ASSERT_EQ(lab.authLog().size(), 1u) << lab.log();
                // Leaves the application time to close the prompt or to connect by mistake before
                // the two checks that follow.
                std::this_thread::sleep_for(500ms);
                auto waiting = run.connection(name);
                ASSERT_TRUE(waiting);
                EXPECT_NE(waiting->value("state"), "Connected") << text(waiting->log);
                // Asked once, without a wait: the prompt has to be there at this moment.
                windows = run.control("windows");
                EXPECT_TRUE(windows && showing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
                ASSERT_EQ(run.control("click " + name), ok);
            }
            auto ended = run.waitForState(name, c.state, 30s);
            ASSERT_TRUE(ended);
            ASSERT_EQ(ended->value("state"), c.state) << text(ended->log);
            // Shows that the attempt got as far as authentication, so that the prompt's closing is
            // not explained by an earlier failure.
            EXPECT_TRUE(contains(ended->log, "State changed to Authenticating")) << text(ended->log);
            // Holds for both cases, the click's disconnect and the connection that succeeded,
            // though the prompt was not answered in either.
            auto windows = run.waitForReply("windows", notShowing(prompt), 5s);
            EXPECT_TRUE(windows && notShowing(prompt)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
        }
        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// No security key on this host: a server's U2F registration request opens the security-key
// window, which scans for a key until its Cancel ends the attempt.
TEST_F(ApplicationPromptsE2E, TheSecurityKeyWindowScansForAKeyAndItsCancelDisconnects)
{
    if (auto why = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *why;
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        platform::test::SecretServiceSession secrets(true);
        ASSERT_TRUE(secrets.ready()) << secrets.daemonLog();
        ApplicationRun run({.labName = labName("u2f"),
                            .lab = {.mode = "client-auth"},
                            .connectionLines = {"auth-user-pass"},
                            .applicationEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", secrets.address()}}});
        ASSERT_TRUE(run.start()) << run.error();
        // With the login saved, the attempt reaches the server without a login prompt, and the
        // window that then opens under the shared title is the security key's.
        for (const auto& [account, value] : {std::pair<std::string, std::string>{"username", "joe"}, {"password", "pw"}}) {
            platform::SecItem::Query item;
            item.service = tamberlyn::Keychain::service("openvpn", "1");
            item.account = account;
            item.valueData = platform::Data(value.begin(), value.end());
            ASSERT_EQ(platform::SecItem::add(item), platform::errSecSuccess) << account;
        }
        // {"version":"U2F_V2","challenge":"q83vEjRWeJA","appId":"https://fido.example/app"}
        run.lab().setAuthPlan(
            R"([{"action": "deny", "reason": "challenge", "client_reason": "CRV1:U2F,R:st42:am9l:eyJ2ZXJzaW9uIjoiVTJGX1YyIiwiY2hhbGxlbmdlIjoicTgzdkVqUldlSkEiLCJhcHBJZCI6Imh0dHBzOi8vZmlkby5leGFtcGxlL2FwcCJ9"}])");
        const std::string window = "Tamberlyn - " + name;
        ASSERT_EQ(run.control("click " + name), ok);
        std::optional<std::vector<std::string>> tree;
        // Waits up to about 30 s for the scanning text, since the server first has to refuse the
        // login with its challenge before the window can open.
        for (int i = 0; i < 300; ++i) {
            tree = run.control("tree " + window);
            if (tree && contains(*tree, "Scanning for security key...")) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(tree && contains(*tree, "Scanning for security key..."))
            << text(tree.value_or(std::vector<std::string>{})) << text(run.connection(name).value_or(ConnectionReading{}).log);
        EXPECT_TRUE(contains(*tree, "FIDO Registration Requested")) << text(*tree);

        // The button is pressed by its label, within the window of this title; no key is there
        // that could end the scan in another way.
        ASSERT_EQ(run.control("press " + window + "\tCancel"), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected);
        EXPECT_EQ(disconnected->value("state"), "Disconnected") << text(disconnected->log);
        // The state alone would not tell a cancelled scan from another failure; these two log
        // lines tie the disconnect to the Cancel.
        EXPECT_TRUE(contains(disconnected->log, "FIDO Authentication Error: Cancelled")) << text(disconnected->log);
        EXPECT_TRUE(contains(disconnected->log, "FIDO Cancel")) << text(disconnected->log);
        auto windows = run.waitForReply("windows", notShowing(window), 5s);
        EXPECT_TRUE(windows && notShowing(window)(*windows)) << text(windows.value_or(std::vector<std::string>{}));
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
