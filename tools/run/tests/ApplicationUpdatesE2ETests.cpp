// Update checks in the build's application on the headless host, against a feed served on the
// loopback of the lab's client namespace, where the application runs: the scheduled check at
// launch finds a newer release and posts its banner; a click on the banner shows the release
// and where to get it; "Check Now" in the General pane then says the application is up to date,
// that the feed could not be read, and that it could not be reached.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "tests/support/HTTPTestServer.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

using namespace tamberlynrun::test;
using platform::PropertyList;

const std::string name = ApplicationRun::connectionName;

std::string feed(const std::string& version, const std::string& display)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
           "<title>Tamberlyn</title><item><title>Tamberlyn " + display + "</title>"
           "<link>https://updates.tamberlyn-lab.test/releases/" + display + "</link>"
           "<sparkle:version>" + version + "</sparkle:version>"
           "<sparkle:shortVersionString>" + display + "</sparkle:shortVersionString>"
           "<enclosure url=\"https://updates.tamberlyn-lab.test/tamberlyn_" + display + ".deb\" length=\"1\"/>"
           "</item></channel></rss>";
}

// The alerts of that title shown so far, as "title\tmessage".
std::vector<std::string> alertsTitled(const ApplicationRun& run, const std::string& title)
{
    std::vector<std::string> found;
    for (const auto& line : alertsNow(run))
        if (line.rfind(title + "\t", 0) == 0) found.push_back(line);
    return found;
}

// Waits until `count` alerts of that title were shown; the last one's message, empty when too few came.
std::string waitForAlertNumber(const ApplicationRun& run, const std::string& title, std::size_t count)
{
    std::vector<std::string> found;
    netns::waitFor([&] { return (found = alertsTitled(run, title)).size() >= count; }, 20s);
    return found.size() >= count ? found[count - 1].substr(title.size() + 1) : std::string();
}

class ApplicationUpdatesE2E : public ApplicationRunTest {};

TEST_F(ApplicationUpdatesE2E, TheScheduledCheckPostsABannerAndCheckNowTellsWhatTheFeedSays)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        TemporaryFolder folder("tmb-updates");
        ASSERT_FALSE(folder.path().empty());
        std::unique_ptr<platform::test::HTTPTestServer> server;
        std::string feedURL;
        const e2e::Lab* lab = nullptr;
        // The feed's text, put to the server as the next checks read it; false when it was not taken.
        const auto serve = [&](const std::string& text) {
            const fs::path file = folder.path() / "appcast.xml";
            std::ofstream(file) << text;
            std::string answer;
            return lab && lab->runInClient({"curl", "-sf", "-X", "PUT", "--data-binary", "@" + file.string(), feedURL},
                                           10s, &answer) == 0;
        };

        tamberlynrun::Settings settings{.labName = labName("updates")};
        // No desktop's notification server: the banners stay in the application, for the test to read.
        settings.applicationEnvironment["DBUS_SESSION_BUS_ADDRESS"] = "";
        settings.bundleInformation = [&](const e2e::Lab& up) {
            lab = &up;
            netns::runIn("/run/netns/" + up.clientNetns(),
                         [&] { server = std::make_unique<platform::test::HTTPTestServer>(); });
            if (!server || !server->started()) return PropertyList::Dictionary{};
            feedURL = server->url("/feed").string();
            if (!serve(feed("999999", "99.1"))) return PropertyList::Dictionary{};
            return PropertyList::Dictionary{{"SUFeedURL", PropertyList(feedURL)}, {"SUBetaFeedURL", PropertyList(feedURL)}};
        };
        ApplicationRun run(settings);
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_TRUE(server && server->started()) << "no feed server in the client namespace";

        // The scheduled check at launch: a banner, and no alert of its own.
        const auto banner = run.waitForReply(
            "notifications", [](const auto& lines) { return contains(lines, "UpdateAvailable\t"); }, 30s);
        ASSERT_TRUE(banner && contains(*banner, "UpdateAvailable\tA new update is available\tVersion 99.1 is now available"))
            << (banner ? text(*banner) : "no answer");
        const std::string found = "A new version of Tamberlyn is available!";
        EXPECT_TRUE(alertsTitled(run, found).empty());

        // Its click: the release, where to get it, and the banner gone.
        ASSERT_EQ(run.control("notification UpdateAvailable"), ok);
        const std::string release = waitForAlertNumber(run, found, 1);
        EXPECT_NE(release.find("Tamberlyn 99.1 is now available"), std::string::npos) << release;
        EXPECT_NE(release.find("package manager"), std::string::npos) << release;
        EXPECT_NE(release.find("https://updates.tamberlyn-lab.test/tamberlyn_99.1.deb"), std::string::npos) << release;
        const auto after = run.control("notifications");
        ASSERT_TRUE(after);
        EXPECT_FALSE(contains(*after, "UpdateAvailable\t")) << text(*after);

        // Check Now in the General pane, for each feed in turn. The bundle's build, as the
        // application reports it ("Tamberlyn (<edition>) 1.0 (<build>)"), is the same release.
        const auto info = run.control("install-check");
        ASSERT_TRUE(info && !info->empty());
        const auto open = info->front().rfind('('), close = info->front().rfind(')');
        ASSERT_TRUE(open != std::string::npos && close > open) << info->front();
        const std::string build = info->front().substr(open + 1, close - open - 1);
        ASSERT_TRUE(openSettings(run, "\"" + name + "\""));
        ASSERT_EQ(run.control("press Settings\tGeneral"), ok);
        struct Case {
            const char* name;
            std::optional<std::string> feedText;  // nothing: the server is gone
            std::string title;
            std::size_t number;  // of the alerts of that title
            const char* says;
        };
        const Case cases[] = {
            {"the same", feed(build, "1.0"), "You're up to date!", 1, "is currently the newest version available"},
            {"older", feed("0." + build, "0.9"), "You're up to date!", 2, "is currently the newest version available"},
            {"newer", feed("999999", "99.2"), found, 2, "Tamberlyn 99.2 is now available"},
            {"malformed", std::string("<rss><channel><item><sparkle:version>"), "Update Error!", 1,
             "the update feed could not be read"},
            {"unreachable", std::nullopt, "Update Error!", 2, "the update feed could not be reached"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.feedText)
                ASSERT_TRUE(serve(*c.feedText));
            else
                server.reset();
            ASSERT_EQ(run.control("press Settings\tCheck Now"), ok);
            const std::string said = waitForAlertNumber(run, c.title, c.number);
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << text(leftovers);
}

} // namespace
