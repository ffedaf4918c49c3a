// Connection scripts as small shell scripts: what a before-connect script's output does, which
// files run at all, the folders' scripts before the connection's own, the environment and the
// time limit.

#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include <sys/stat.h>

namespace connectiontest {
namespace {

// Sets up one connection, "S1", with a folder of its own for scripts and a place in a menu tree
// three folders deep. Scripts leave files in `marks`, outside the connection's folder, so a test
// can tell which ones ran and where.
class ScriptTest : public ManagerTest {
protected:
    // The base set-up comes first because the temporary root and the manager are used right after
    // it. The configuration's fileURL is what ties the connection to its folder, where script
    // names are looked up; config.conf itself is not written. The leaf in the tree carries the uid
    // "S1", not the display name "Office VPN", and leads from the connection to its enclosing
    // folders.
    void SetUp() override
    {
        ManagerTest::SetUp();
        folder = root.path() / "library" / "S1";
        fs::create_directories(folder);
        marks = root.path() / "marks";
        fs::create_directories(marks);
        auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
        configuration->fileURL = folder / "config.conf";
        configuration->setMetaCommand("name", {"Office VPN"});
        connection = VPNGUIConnection::make<VPNGUIConnection>("S1", configuration,
                                                              std::weak_ptr<VPNGUIConnectionDelegate>(manager));
        // Outer > Middle > Inner > S1
        tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
        outer = folder_("Outer");
        middle = folder_("Middle");
        inner = folder_("Inner");
        tree->insertObject(outer, -1, true);
        outer->insertObject(middle, -1, true);
        middle->insertObject(inner, -1, true);
        inner->insertObject(std::make_shared<TestTreeNode>("S1", "openvpn", TestTreeNode::Options{}, false), -1, true);
        manager->menuStructure = tree;
    }
    static std::shared_ptr<TestTreeNode> folder_(const std::string& name)
    {
        return std::make_shared<TestTreeNode>(name, "folder", TestTreeNode::Options{}, false);
    }
    // A shell script: the body after the "#!" line.
    static std::string shell(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // mode is set and the script is run. Setting the mode each time also undoes a non-executable
    // one left on the same file by an earlier case.
    void writeFile(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_all)
    {
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, perms);
    }
    // The connection's own before-connect script.
    void ownScript(const std::string& text, fs::perms perms = fs::perms::owner_all, const std::string& name = "pre.sh")
    {
        // The setting holds the name relative to the connection's folder, so "sub/pre.sh" works
        // once the sub-folder exists.
        writeFile(folder / name, text, perms);
        connection->vpnConfiguration()->setMetaCommand("preconnectscript", {name});
    }
    static platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }
    // A folder script that leaves a mark named after the folder, then prints `output`.
    std::shared_ptr<TestTreeNode> withFolderScript(std::shared_ptr<TestTreeNode> node, const std::string& kind,
                                                   const std::string& output)
    {
        // Makes a new node with the same name instead of changing the given one. Children are not
        // carried over, so the caller has to build the tree again around it. The script is kept as
        // bytes in the node's options under its kind, and the `pwd` it records shows later where
        // it ran.
        auto replacement = std::make_shared<TestTreeNode>(
            node->name(), "folder",
            TestTreeNode::Options{{kind, bytes(shell("pwd > '" + (marks / node->name()).string() + "'\necho " + output))}},
            false);
        return replacement;
    }
    // Reads the first line only. A missing mark gives an empty string, the same as an empty one.
    std::string mark(const std::string& name) const
    {
        std::ifstream in(marks / name);
        std::string text;
        std::getline(in, text);
        return text;
    }
    // Shows an absent value as "-", so a username x alone reads "x|-|-" and cannot be confused
    // with an empty string.
    std::string prefilled() const
    {
        return connection->prefilledUsername.value_or("-") + "|" + connection->prefilledPassword.value_or("-") + "|" +
               connection->prefilledChallenge.value_or("-");
    }

    fs::path folder, marks;
    std::shared_ptr<VPNGUIConnection> connection;
    std::shared_ptr<TestTreeNode> tree, outer, middle, inner;
};

// The output is split into words with quotes respected: `userpass "a b" c` gives the username "a
// b" and the password "c". A known word with too few values, such as "userpass a", sets nothing
// and does not stop the attempt. The stop word is matched in any case and with blanks around it,
// but not within a comment line or on standard error.
TEST_F(ScriptTest, WhatABeforeConnectScriptPrintsDecidesTheAttempt)
{
    struct Case {
        const char* name;
        std::string body;
        bool goesOn;
        std::string prefilled;
    };
    const Case cases[] = {
        {"stop", "echo TamberlynNoConnect", false, "-|-|-"},
        {"stop in any case, padded", "echo '   tAMBERLYNnOcONNECT  '; echo; echo", false, "-|-|-"},
        {"username", "echo username x", true, "x|-|-"},
        {"challenge", "echo CHALLENGE y", true, "-|-|y"},
        {"userpass", "echo userpass a b", true, "a|b|-"},
        {"userpass with challenge", "echo userpass a b c", true, "a|b|c"},
        {"quoted words", "echo 'userpass \"a b\" c'", true, "a b|c|-"},
        {"userpass too short", "echo userpass a", true, "-|-|-"},
        {"username too short", "echo username", true, "-|-|-"},
        {"other words", "echo hello world", true, "-|-|-"},
        {"a comment", "echo '# TamberlynNoConnect'", true, "-|-|-"},
        {"nothing printed", "true", true, "-|-|-"},
        {"only standard error", "echo TamberlynNoConnect >&2", true, "-|-|-"},
    };
    for (const auto& c : cases) {
        // Each case has to begin without prefilled values. "challenge" follows "username" and
        // expects "-|-|y", so a leftover x would fail it.
        connection->resetConnectionState();
        ownScript(shell(c.body));
        EXPECT_EQ(connection->runBeforeConnectScript(), c.goesOn) << c.name;
        EXPECT_EQ(prefilled(), c.prefilled) << c.name;
    }
    // Only the before-connect kind reads the output.
    EXPECT_TRUE(manager->processScriptOutput("TamberlynNoConnect", "connectedscript", connection));
    EXPECT_TRUE(manager->processScriptOutput("TamberlynNoConnect", "disconnectedscript", connection));
}

// Every file that exists holds a script text asking to stop, so a return value of false proves
// that it ran and true that it did not. A refusal leaves one log line and lets the attempt go on;
// a missing file is passed over without a line.
TEST_F(ScriptTest, OnlyExecutableScriptsInsideTheConnectionsFolderRun)
{
    const std::string stop = shell("echo TamberlynNoConnect");
    writeFile(root.path() / "library" / "outside.sh", stop);
    // The link lies inside the folder but its target does not, so the check has to follow links
    // and not just compare the written path.
    fs::create_symlink(root.path() / "library" / "outside.sh", folder / "link.sh");
    fs::create_directories(folder / "sub");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool runs;
        const char* logged; // part of the one log line, or nothing
    };
    // The script without a "#!" line is executable, yet the system cannot start it directly; only
    // a shell would fall back to interpreting it. The absolute path is matched by the end of its
    // message alone because the temporary root differs from run to run.
    const Case cases[] = {
        {"in a sub-folder", [&] { ownScript(stop, fs::perms::owner_all, "sub/pre.sh"); }, true, nullptr},
        {"not executable", [&] { ownScript(stop, fs::perms::owner_read | fs::perms::owner_write); }, false,
         "\"pre.sh\" could not be run"},
        {"no #! line", [&] { ownScript("echo TamberlynNoConnect\n"); }, false, "\"pre.sh\" could not be run"},
        {"missing file", [&] { connection->vpnConfiguration()->setMetaCommand("preconnectscript", {"gone.sh"}); },
         false, nullptr},
        {"parent folder", [&] { connection->vpnConfiguration()->setMetaCommand("preconnectscript", {"../outside.sh"}); },
         false, "\"../outside.sh\" is outside the connection's folder"},
        {"absolute path",
         [&] {
             connection->vpnConfiguration()->setMetaCommand("preconnectscript",
                                                            {(root.path() / "library" / "outside.sh").string()});
         },
         false, "is outside the connection's folder"},
        {"link out of the folder", [&] { connection->vpnConfiguration()->setMetaCommand("preconnectscript", {"link.sh"}); },
         false, "\"link.sh\" is outside the connection's folder"},
    };
    for (const auto& c : cases) {
        // Clearing the log keeps the line of one case from being counted in the next.
        connection->clearLog();
        c.arrange();
        EXPECT_EQ(connection->runBeforeConnectScript(), !c.runs) << c.name;
        std::vector<std::string> lines;
        for (const auto& line : logMessages(*connection))
            if (line.find("script") != std::string::npos) lines.push_back(line);
        if (c.logged) {
            // This has to be an ASSERT, since lines[0] is read next and must exist.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

// The scripts run from Inner outwards to Outer, and Middle, which has none, is passed over. What
// Inner printed is kept even though Outer then stops the attempt, and the connection's own script
// is not reached.
TEST_F(ScriptTest, FolderScriptsRunFromTheNearestFolderOutAndAStopWinsBeforeTheOwnScript)
{
    ownScript(shell("touch '" + (marks / "own").string() + "'"));
    // Inner prints a username and goes on; Outer, two levels above it, stops.
    tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
    auto scriptedOuter = withFolderScript(outer, "preconnectscript", "TamberlynNoConnect");
    auto plainMiddle = folder_("Middle");
    auto scriptedInner = withFolderScript(inner, "preconnectscript", "username from-inner");
    tree->insertObject(scriptedOuter, -1, true);
    scriptedOuter->insertObject(plainMiddle, -1, true);
    plainMiddle->insertObject(scriptedInner, -1, true);
    scriptedInner->insertObject(std::make_shared<TestTreeNode>("S1", "openvpn", TestTreeNode::Options{}, false), -1,
                                true);
    // The scripted nodes are replacements for those of the set-up, so the manager has to be given
    // the rebuilt tree before the run.
    manager->menuStructure = tree;

    EXPECT_FALSE(connection->runBeforeConnectScript());
    EXPECT_EQ(connection->prefilledUsername, "from-inner");
    EXPECT_FALSE(fs::exists(marks / "own"));
    // Each folder's script ran in a private folder of its own, removed afterwards.
    for (const char* name : {"Inner", "Outer"}) {
        // The mark holds the working directory the script printed. Its last part has to begin with
        // "folderscript.", as rfind with position 0 matches at the start only.
        const fs::path ranIn = mark(name);
        EXPECT_NE(ranIn.filename().string().rfind("folderscript.", 0), std::string::npos) << ranIn;
        EXPECT_FALSE(fs::exists(ranIn)) << ranIn;
    }

    // A connected script's stop has no effect; the connection's own connected script runs last.
    ownScript(shell("echo TamberlynNoConnect"));
    connection->vpnConfiguration()->setMetaCommand("connectedscript", {"connected.sh"});
    writeFile(folder / "connected.sh", shell("touch '" + (marks / "connected").string() + "'"));
    // The mark is looked for without waiting, so the call has to return after the script has
    // finished. The folder scripts above are of the before-connect kind and take no part here.
    connection->runConnectedScript();
    EXPECT_TRUE(fs::exists(marks / "connected"));
}

// No IPv6 address is set and the connection is not connected, so the third and sixth fields are
// empty. With no external IPv4 address for the server, serverIPAddress takes the IPv6 one.
// Variables of this process are inherited, but the connection's own displayName replaces the
// inherited one.
TEST_F(ScriptTest, ScriptsSeeTheConnectionsFactsAndRunInItsFolder)
{
    connection->ipv4Address = corvantis::IPNetwork::fromStringWithMask("10.8.0.6/24");
    connection->serverExternalIPv6Address = corvantis::IPAddress::fromString("2001:db8::5");
    connection->networkInterface = corvantis::NetworkInterface::make(corvantis::NetworkInterface::OSILayer::layer3);
    connection->networkInterface->bsdAdapter = "tun7";
    ::setenv("TAMBERLYN_SCRIPT_TEST", "inherited", 1);
    ::setenv("displayName", "replaced", 1);
    // The script writes a single line because mark() reads just one. It goes to a file and not to
    // standard output, where it would be read as instructions for the attempt.
    ownScript(shell("printf '%s|%s|%s|%s|%s|%s|%s|%s' \"$displayName\" \"$ipv4Address\" \"$ipv6Address\" "
                    "\"$serverIPAddress\" \"$interface\" \"$username\" \"$TAMBERLYN_SCRIPT_TEST\" \"$(pwd)\" > '" +
                    (marks / "env").string() + "'"));
    EXPECT_TRUE(connection->runBeforeConnectScript());
    ::unsetenv("TAMBERLYN_SCRIPT_TEST");
    ::unsetenv("displayName");
    // canonical() resolves links in the temporary path, since the shell may report the resolved
    // directory.
    const std::string expected = "Office VPN|" + connection->ipv4Address->addressAndMask() + "||2001:db8::5|tun7||inherited|" +
                                 fs::canonical(folder).string();
    EXPECT_EQ(mark("env"), expected);
}

// The cached username reaches scripts only while the connection is connected.
class CachedUsernameConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::VPNGUIConnection;
    // Returns the name in every state, so the empty value before connecting has to come from
    // scriptEnvironment() itself.
    std::optional<std::string> scriptUsername() const override { return "alice"; }
};

// The configuration has no name setting, which is why displayName falls back to "Unnamed
// Connection".
TEST_F(ScriptTest, TheUsernameIsSeenOnlyWhileConnected)
{
    auto c = VPNGUIConnection::make<CachedUsernameConnection>("S2", std::make_shared<corvantis::OpenVPNConfiguration>(),
                                                              std::weak_ptr<VPNGUIConnectionDelegate>(manager));
    EXPECT_EQ(VPNConnectionManager::scriptEnvironment(*c)["username"], "");
    EXPECT_EQ(VPNConnectionManager::scriptEnvironment(*c)["displayName"], "Unnamed Connection");
    c->setStateWithReason({State::connecting, std::nullopt});
    EXPECT_EQ(VPNConnectionManager::scriptEnvironment(*c)["username"], "");
    c->setStateWithReason({State::connected, std::nullopt});
    EXPECT_EQ(VPNConnectionManager::scriptEnvironment(*c)["username"], "alice");
    c->resetConnectionState();
}

TEST_F(ScriptTest, AScriptPastTheTimeLimitIsEndedAndTheAttemptGoesOn)
{
    platform::Clock::setCurrent(nullptr); // the limit runs on the real clock
    // The limit of 1 lies far below the 30 seconds of sleep, so the stop word after it is never
    // printed and the attempt goes on.
    user.settings->connectionScriptTimeout.setWrappedValue(1);
    ownScript(shell("sleep 30\necho TamberlynNoConnect"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection->runBeforeConnectScript());
    // The bound leaves room for a slow machine but lies well under 30 seconds. The sleep is a
    // child of the shell and inherits its output, so ending the shell alone and then reading to
    // the end of the output would take the whole time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

} // namespace
} // namespace connectiontest
