// The Access Server's scripts: what the echo entries decode to, and a script's run as the
// remembered answer or the user decides, in folders whose names a shell would expand, over a
// link at the script's path, with a configuration file that cannot be saved.
#include "OpenVPNConnectionFixture.hpp"

#include "platform/foundation/Base64.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace openvpntest;
namespace fs = std::filesystem;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

// A file that can't be opened reads as empty text, not as an error.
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
    return corvantis::OpenVPNConfiguration::fromString(readFile(path), path);
}

std::string b64(std::string_view text)
{
    return platform::base64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One echo entry as the server sends it: name and value in Base64 with a dot between.
std::string entry(std::string_view name, std::string_view value) { return b64(name) + "." + b64(value); }

class AccessServerTest : public OpenVPNConnectionTest {
protected:
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. If
    // it fails, top stays empty.
    AccessServerTest()
    {
        char pattern[] = "/tmp/tbovpnasXXXXXX";
        if (::mkdtemp(pattern)) top = pattern;
    }
    ~AccessServerTest() override
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!top.empty()) fs::remove_all(top, ignored);
    }
    fs::path top;
};

TEST_F(AccessServerTest, EchoEntriesGiveTheScriptsAndVariablesAndUnreadableOnesAreSkipped)
{
    using Variables = std::map<std::string, std::string>;
    // Neither byte can occur in UTF-8, so this text is invalid from its first byte.
    const std::string notUTF8 = "\xff\xfe";
    struct Case {
        const char* name;
        // The map orders its entries by key, which makes entry "2" the later value of GREETING in
        // the second case.
        std::map<std::string, std::string> echo;
        std::optional<std::string> connect, disconnect;
        Variables variables;
    };
    // The failing entries differ in where they break: the missing dot, a character outside the
    // alphabet, the URL-safe form, missing padding, or a name that can't be used. A name holding
    // "=" is refused because environment entries have the form NAME=value, where "PATH=/tmp:"
    // would set PATH. The last case shows that a broken entry leaves the next one standing.
    const Case cases[] = {
        {"both scripts and a variable",
         {{"1", entry("script.mac.user.connect", "echo up\n")},
          {"2", entry("script.mac.user.disconnect", "echo down\n")},
          {"3", entry("script_env.mac.GREETING", "hello world")}},
         "echo up\n", "echo down\n", {{"GREETING", "hello world"}}},
        {"a later non-UTF-8 value removes the variable",
         {{"1", entry("script_env.mac.GREETING", "hello")}, {"2", entry("script_env.mac.GREETING", notUTF8)}},
         std::nullopt, std::nullopt, {}},
        {"the name after the last dot", {{"1", entry("script_env.mac.a.b.NAME", "v")}}, std::nullopt, std::nullopt,
         {{"NAME", "v"}}},
        {"a non-UTF-8 script is absent", {{"1", entry("script.mac.user.connect", notUTF8)}}, std::nullopt, std::nullopt, {}},
        {"no dot", {{"1", b64("script.mac.user.connect") + b64("echo up")}}, std::nullopt, std::nullopt, {}},
        {"outside the alphabet", {{"1", "c2Nya#B0.ZWNobw=="}}, std::nullopt, std::nullopt, {}},
        {"URL-safe Base64", {{"1", b64("script_env.mac.Y") + ".Pz8-"}}, std::nullopt, std::nullopt, {}},
        {"unpadded", {{"1", b64("script_env.mac.X") + ".dg"}}, std::nullopt, std::nullopt, {}},
        {"a non-UTF-8 name", {{"1", entry("script_env.mac.\xff", "v")}}, std::nullopt, std::nullopt, {}},
        {"an empty variable name", {{"1", entry("script_env.mac.", "v")}}, std::nullopt, std::nullopt, {}},
        {"a variable name with =", {{"1", entry("script_env.mac.PATH=/tmp:", "v")}}, std::nullopt, std::nullopt, {}},
        {"other names", {{"1", entry("script.win.user.connect", "x")}, {"2", entry("other", "y")}}, std::nullopt,
         std::nullopt, {}},
        {"the others still count", {{"1", "broken"}, {"2", entry("script_env.mac.OK", "yes")}}, std::nullopt,
         std::nullopt, {{"OK", "yes"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = makeConnection(base);
        connection->runAdviceSteps = true;
        connection->openvpnASEchoPullData = c.echo;
        connection->processAccessServerEchoData();
        EXPECT_EQ(connection->openvpnASConnectScript, c.connect);
        EXPECT_EQ(connection->openvpnASDisconnectScript, c.disconnect);
        // No map and an empty map both count as no variables.
        EXPECT_EQ(connection->openvpnASEnvVariables.value_or(Variables{}), c.variables);
    }
}

TEST_F(AccessServerTest, AScriptRunsAsTheAnswerSaysInItsFolderWithThePushedVariables)
{
    using Answer = OpenVPNGUIConnection::AlertAnswer;
    // Writes what it saw beside itself, then exits with the status it was given.
    const std::string script = "printf '%s|%s|%s' \"$GREETING\" \"$N_RECONNECTS\" \"$(pwd)\" > marker\nexit $STATUS\n";
    const std::string title = "Allow OpenVPN-AS Script To Run?";
    struct Case {
        const char* name;
        std::string folder;   // under the test's own
        std::string meta;     // "#tamberlyn runopenvpnasscript" line, empty: none
        // The index of the button, 0 for Allow and 1 for Deny, then whether the box is ticked.
        std::vector<Answer> answers;
        std::string status = "0";
        bool asks = false, runs = false;
        std::string remembered;  // what the file then says; empty: the file is unchanged
        bool configurationIsAFolder = false;  // it cannot be saved
        bool linkAtScript = false;
    };
    // A stored allow or deny decides without an alert, and an unknown word such as "maybe" refuses
    // without one. The alert appears for "ask" or when the line is absent, and its answer reaches
    // the file when the box is ticked.
    const Case cases[] = {
        {"allow", "plain", "allow", {}, "0", false, true},
        {"deny", "plain", "deny", {}, "0", false, false},
        {"anything else", "plain", "maybe", {}, "0", false, false},
        {"ask, Allow with the box", "plain", "ask", {{0, true}}, "0", true, true, "allow"},
        {"no answer, Allow", "plain", "", {{0, false}}, "0", true, true},
        {"no answer, Deny", "plain", "", {{1, false}}, "0", true, false},
        {"no answer, Deny with the box", "plain", "", {{1, true}}, "0", true, false, "deny"},
        {"a folder name a shell would expand", "q\"uote $(touch pwned) `touch pwned` back\\slash $HOME", "allow", {},
         "0", false, true},
        {"exit status 3", "plain", "allow", {}, "3", false, true},
        {"Allow with the box, not saved", "plain", "", {{0, true}}, "0", true, true, "", true},
        {"a link at the script's path", "plain", "allow", {}, "0", false, true, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index gives it a folder of its own, such as top/0/plain, so a marker from one
        // case can't pass for another's. The subtraction needs c to be a reference into cases, not
        // a copy.
        const fs::path folder = top / (std::to_string(&c - cases)) / c.folder;
        fs::create_directories(folder);
        const fs::path file = folder / "connection.conf";
        const std::string lines = base + (c.meta.empty() ? "" : "#tamberlyn runopenvpnasscript " + c.meta + "\n");
        // A directory in the file's place makes saving fail whatever rights the test runs with.
        if (c.configurationIsAFolder)
            fs::create_directories(file / "inside");
        else
            std::ofstream(file) << lines;
        const fs::path linked = top / (std::to_string(&c - cases) + "-linked");
        const fs::path scriptFile = folder / "openvpnas-mac-user-connect.script";
        // The script has to replace this link; writing through it would change the linked file,
        // which is compared with "untouched" below.
        if (c.linkAtScript) {
            std::ofstream(linked) << "untouched";
            fs::create_symlink(linked, scriptFile);
        }
        // The configuration comes from the text, not from the file, so this works even where the
        // path is a directory.
        auto connection = makeConnection(lines, file);
        connection->runAdviceSteps = true;
        connection->alertAnswers = c.answers;
        connection->openvpnASConnectScript = script;
        // STATUS becomes the script's exit status, and GREETING shows up in the marker.
        connection->openvpnASEnvVariables = std::map<std::string, std::string>{{"GREETING", "hi there"}, {"STATUS", c.status}};

        connection->runAccessServerScript("connect");

        const auto alerts = connection->events("alert:");
        // Has to be an ASSERT: alerts[0] below must not be read when no alert was recorded.
        ASSERT_EQ(alerts.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_TRUE(alerts[0].starts_with("alert:" + title + "|The OpenVPN-AS server you have connected to"));
            EXPECT_TRUE(alerts[0].ends_with("|Allow/Deny|Always perform this action for this connection")) << alerts[0];
        }
        // The marker is looked for as soon as the call returns, so the script must have finished
        // by then.
        EXPECT_EQ(fs::exists(folder / "marker"), c.runs);
        if (c.runs) {
            // The three pieces are GREETING, N_RECONNECTS, which is 0 here, and the working
            // directory, which must be the configuration's folder with its odd characters intact.
            EXPECT_EQ(readFile(folder / "marker"), "hi there|0|" + folder.string());
            EXPECT_EQ(readFile(scriptFile), script);
            struct stat info {};
            // lstat describes the path itself, where stat would follow a link and report its
            // target as a regular file.
            ASSERT_EQ(::lstat(scriptFile.c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode));
            // The mask keeps the set-id and sticky bits too, so they must be clear for the mode to
            // equal 0755.
            EXPECT_EQ(info.st_mode & 07777, 0755u);
        } else {
            // A refused script is not even written to the folder.
            EXPECT_FALSE(fs::exists(scriptFile));
        }
        // A shell expanding the folder's name would run its touch commands and leave this file in
        // the script's folder or in the test's working directory.
        EXPECT_FALSE(fs::exists(folder / "pwned"));
        EXPECT_FALSE(fs::exists("pwned"));
        if (c.linkAtScript) EXPECT_EQ(readFile(linked), "untouched");
        if (!c.configurationIsAFolder) {
            // An answer given without the box leaves the file the same byte for byte. A remembered
            // one is checked by parsing the file again, so its layout may change.
            if (c.remembered.empty())
                EXPECT_EQ(readFile(file), lines);
            else
                EXPECT_EQ(reread(file)->getFirstParameterOfMetaCommand(
                              "runopenvpnasscript"),
                          c.remembered);
        } else {
            // The answer holds in memory although the save failed, and the script still ran.
            EXPECT_EQ(connection->openVPNConfiguration->getFirstParameterOfMetaCommand("runopenvpnasscript"), "allow");
            EXPECT_EQ(logLines(*connection, LogLevel::error),
                      std::vector<std::string>{"Could not save the connection's configuration file; the change lasts "
                                               "only until the connection is loaded again."});
        }
        const auto info = logLines(*connection, LogLevel::info);
        const std::string failed = "The OpenVPN-AS script connect terminated with an exit status of 3";
        // Status 3 is reported exactly once; status 0 gives no such line.
        EXPECT_EQ(std::count(info.begin(), info.end(), failed), c.status == "3" ? 1 : 0);
    }
}

TEST_F(AccessServerTest, NoScriptOrNoFolderRunsNothing)
{
    auto noScript = makeConnection(base + "#tamberlyn runopenvpnasscript allow\n", top / "connection.conf");
    noScript->runAdviceSteps = true;
    // There is a connect script but the disconnect one is run, so the call must not fall back to
    // the script it has.
    noScript->openvpnASConnectScript = "touch ran\n";
    noScript->runAccessServerScript("disconnect");
    EXPECT_TRUE(noScript->events("alert:").empty());
    EXPECT_FALSE(fs::exists(top / "openvpnas-mac-user-disconnect.script"));

    // Without a file path the connection has no folder for the script, so even an allowed script
    // ends in the error below.
    auto unsaved = makeConnection(base + "#tamberlyn runopenvpnasscript allow\n");
    unsaved->runAdviceSteps = true;
    unsaved->openvpnASDisconnectScript = "touch ran\n";
    unsaved->runAccessServerScript("disconnect");
    EXPECT_EQ(logLines(*unsaved, LogLevel::error), std::vector<std::string>{"Profile error saving OpenVPN-AS script"});
}

} // namespace
