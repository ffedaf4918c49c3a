// What a user sees when a connection cannot work, through the real application and helper
// against the lab: an import that cannot work fails and names the file or block at fault, and
// a connection that OpenVPN gives up on before it reaches the server shows the failure
// alert with OpenVPN's reason. Every run leaves nothing behind.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace {

using namespace tamberlynrun::test;

// The lab's client configuration without the lines of `dropped` commands, with `more` after it.
std::string labConfiguration(const e2e::Lab& lab, const std::vector<std::string>& dropped, const std::string& more)
{
    std::string configuration;
    std::ifstream in(lab.folder() / "client.conf");
    for (std::string line; std::getline(in, line);)
        if (std::find(dropped.begin(), dropped.end(), line.substr(0, line.find(' '))) == dropped.end())
            configuration += line + "\n";
    return configuration + more;
}

class ApplicationFailuresE2E : public ApplicationRunTest {
protected:

    // A file beside the imported one, for the application's user to read.
    static fs::path give(ApplicationRun& run, const std::string& name, const std::string& content)
    {
        const fs::path path = run.root() / "import" / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        fs::permissions(path, fs::perms(0644));
        return path;
    }
    // Hands a file to the running application as a second start would; the alerts shown since.
    static std::vector<std::string> open(ApplicationRun& run, const fs::path& file, const std::string& title)
    {
        const auto before = alertsNow(run).size();
        EXPECT_EQ(run.control("open " + file.string()), ok);
        auto alerts = run.waitForReply(
            "alerts", [&](const auto& lines) { return lines.size() > before && contains(lines, title + "\t"); }, 20s);
        auto all = alerts.value_or(std::vector<std::string>{});
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }
};

// Each import that could never make a working connection is refused at once, naming the file
// or block: a file taken from outside, one that is not there, a text with no option (also a
// root-only file the administrator let be read, through a link), a block that cannot be loaded.
TEST_F(ApplicationFailuresE2E, AnImportThatCannotWorkFailsAndNamesTheFileOrBlock)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("take"),
                            .user = tamberlynrun::User{helperroot::nobody, helperroot::nobody, "nobody"},
                            .helperEnvironment = {{"TAMBERLYN_TEST_GRANT_RIGHTS", "1"}}});
        ASSERT_TRUE(run.start()) << run.error();
        const fs::path import = run.root() / "import";
        for (const char* file : {"ca.crt", "client.crt", "client.key"}) {
            std::error_code ignored;
            fs::copy_file(run.lab().folder() / file, import / file, fs::copy_options::skip_existing, ignored);
        }
        fs::create_symlink("/etc/shadow", import / "linked.crt");
        const fs::path rootOnly = run.root() / "held-passwords";
        std::ofstream(rootOnly) << "alice\nhunter2\n";
        fs::permissions(rootOnly, fs::perms(0600));
        fs::create_symlink(rootOnly, import / "held.conf");
        const std::string noOption = " holds no OpenVPN option";
        struct Case {
            const char* name;
            std::string text;  // none: the file is there already
            std::string named;
        };
        const Case cases[] = {
            {"absolute", labConfiguration(run.lab(), {"ca"}, "ca /etc/shadow\n"), "\"/etc/shadow\""},
            {"linked", labConfiguration(run.lab(), {"ca"}, "ca linked.crt\n"), "\"" + (import / "linked.crt").string() + "\""},
            {"missing", labConfiguration(run.lab(), {"ca"}, "ca gone.crt\n"), "\"" + (import / "gone.crt").string() + "\""},
            {"notes", "Meeting at ten.\nBring the laptop.\n", "\"" + (import / "notes.conf").string() + "\"" + noOption},
            {"held", "", "\"" + (import / "held.conf").string() + "\"" + noOption},
            {"garbageca", labConfiguration(run.lab(), {"ca"}, "<ca>\nnot a certificate\n</ca>\n"), "<ca> block"},
            {"garbagecert", labConfiguration(run.lab(), {"cert"}, "<cert>\nCERT\n</cert>\n"), "<cert> block"},
            {"garbagekey", labConfiguration(run.lab(), {"key"}, "<key>\nKEY\n</key>\n"), "<key> block"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path file = c.text.empty() ? import / (std::string(c.name) + ".conf")
                                                 : give(run, std::string(c.name) + ".conf", c.text);
            const auto shown = open(run, file, "The Connection Could Not Be Imported");
            ASSERT_TRUE(contains(shown, "The Connection Could Not Be Imported\t")) << text(shown);
            EXPECT_TRUE(contains(shown, c.named)) << text(shown);
            EXPECT_FALSE(contains(shown, "Connection Imported\t")) << "no success is claimed\n" << text(shown);
            if (c.text.empty()) EXPECT_TRUE(contains(shown, "Administrator Rights Needed\t")) << text(shown);
            auto rows = run.control("rows");
            ASSERT_TRUE(rows);
            EXPECT_EQ(std::count(rows->begin(), rows->end(), c.name), 0) << text(*rows);
        }
        std::error_code ignored;
        EXPECT_EQ(std::distance(fs::directory_iterator(run.root() / "home/OpenVPN", ignored), fs::directory_iterator()), 1)
            << "the lab's connection alone";
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

TEST_F(ApplicationFailuresE2E, AConnectionOpenVPNGivesUpOnBeforeTheServerShowsWhyInItsFailureAlert)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("why"),
                            .user = tamberlynrun::User{helperroot::nobody, helperroot::nobody, "nobody"}});
        ASSERT_TRUE(run.start()) << run.error();
        struct Case {
            const char* name;
            std::vector<std::string> dropped;
            std::string more;
            std::string reason;    // a piece of OpenVPN's own words
            bool keyGone = false;  // the connection's key is unreadable once imported
        };
        const Case cases[] = {
            {"unknown", {}, "frobnicate 1\n", "Unrecognized option or missing or extra parameter(s) in config.conf:"},
            {"nokey", {}, "", "--cert or --key", true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            for (const char* file : {"ca.crt", "client.crt", "client.key"}) {
                std::error_code ignored;
                fs::copy_file(run.lab().folder() / file, run.root() / "import" / file, fs::copy_options::skip_existing, ignored);
            }
            const fs::path file = give(run, std::string(c.name) + ".conf", labConfiguration(run.lab(), c.dropped, c.more));
            const auto imported = open(run, file, "Connection Imported");
            ASSERT_TRUE(contains(imported, "Connection Imported\t")) << text(imported);
            if (c.keyGone) {
                // The library folder whose configuration carries the name.
                for (const auto& folder : fs::directory_iterator(run.root() / "home/OpenVPN")) {
                    std::ifstream in(folder.path() / "config.conf");
                    const std::string configuration((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                    if (configuration.find(std::string("name ") + c.name + "\n") != std::string::npos)
                        fs::permissions(folder.path() / "key.key", fs::perms::none);
                }
            }

            const auto before = alertsNow(run).size();
            ASSERT_EQ(run.control("click " + std::string(c.name)), ok);
            // The attempt has begun and ended.
            std::optional<tamberlynrun::ConnectionReading> ended;
            for (int i = 0; i < 300; ++i) {
                ended = run.connection(c.name);
                if (ended && ended->value("state") == "Disconnected" && contains(ended->log, "State changed to Connecting"))
                    break;
                std::this_thread::sleep_for(100ms);
            }
            ASSERT_TRUE(ended);
            ASSERT_EQ(ended->value("state"), "Disconnected") << text(ended->log);
            const std::string title = std::string(c.name) + " Couldn't Be Connected";
            auto alerts = waitForAlert(run, title, 10s);
            ASSERT_TRUE(alerts);
            const std::vector<std::string> shown(alerts->begin() + static_cast<long>(std::min(before, alerts->size())),
                                                 alerts->end());
            ASSERT_EQ(std::count_if(shown.begin(), shown.end(), [&](const auto& l) { return l.starts_with(title + "\t"); }), 1)
                << text(*alerts) << text(ended->log);
            EXPECT_TRUE(contains(shown, c.reason)) << text(shown) << text(ended->log);
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace

