// Update checks: the version order, the feed's reading, and checks against a loopback feed
// (newer, the same, unreachable, malformed, refused addresses) with what each shows the user,
// for the user's checks and the scheduled ones.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Workspace.hpp"
#include "platform/update/Updater.hpp"
#include "tests/support/FoundationTestSupport.hpp"
#include "tests/support/HTTPTestServer.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::Appcast;
using platform::AppcastItem;
using platform::compareVersions;

// Each pair is compared both ways round, which catches a rule that favours one side, such as a
// wrong sign for the longer version.
TEST(UpdateVersions, CompareByPartsNumbersByValueAndPreReleasesBeforeTheirRelease) {
  struct Case {
    const char *a, *b;
    int order;
  };
  // Some cases rest on a single rule. "1.0rc1" beats "1.0b9" because "rc" sorts after "b" before
  // the numbers are reached. The runs of nines are ordered by their count of digits, with no
  // conversion to an integer. "3.2 (5100)" splits into 3, 2, "(", 5100 and ")", so 5100 against
  // 5099 decides.
  const Case cases[] = {
      {"1744", "1744", 0},       {"1745", "1744", 1},     {"1.10", "1.9", 1},       {"2.0", "10.0", -1},
      {"1.0", "1.0.0", 0},       {"1.0.1", "1.0", 1},     {"1.0", "1.0b1", 1},      {"1.0b2", "1.0b1", 1},
      {"1.0.1", "1.0b1", 1},     {"1.0rc1", "1.0b9", 1},  {"01.002", "1.2", 0},     {"1-2", "1.2", 0},
      {"99999999999999999999999", "99999999999999999998", 1},
      {"", "", 0},               {"", "1", -1},           {"1.0.0b1", "1.0", -1},   {"3.2 (5100)", "3.2 (5099)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.order);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << "the order is symmetric";
  }
}

// Binds the prefix on the root element, where the parser looks for it, and wraps the items in a
// channel.
std::string feed(const std::string& items, const std::string& prefix = "sparkle") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:" + prefix +
         "=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><title>Tamberlyn</title>" + items +
         "</channel></rss>";
}

// Reads one feed that mixes both ways of naming a version with items to be skipped, then picks
// releases from what is left.
TEST(UpdateFeed, ItemsNameTheirVersionsAsElementsOrEnclosureAttributes) {
  // Three of the six items are kept. The last one is dropped because its prefix is bound on the
  // child itself, and to another namespace, so it is not among the feed's prefixes.
  const std::string text = feed(
      "<item><title>Version 3.2</title><link> https://example.org/3.2 </link>"
      "<sparkle:version>5100</sparkle:version><sparkle:shortVersionString>3.2</sparkle:shortVersionString>"
      "<enclosure url=\"https://example.org/t_3.2.deb\" length=\"1\"/></item>"
      "<item><title>Version 3.1</title><enclosure url=\"https://example.org/t_3.1.deb\" sparkle:version=\"5000\" "
      "sparkle:shortVersionString=\"3.1\"/></item>"
      "<item><title>no version: skipped</title><enclosure url=\"https://example.org/x.deb\"/></item>"
      "<item><title>only separators: skipped</title><sparkle:version> . - </sparkle:version></item>"
      "<item><title>links that are no web addresses</title><link>javascript:alert(1)</link>"
      "<sparkle:version>4000</sparkle:version><enclosure url=\"file:///etc/passwd\"/></item>"
      "<item><other:version xmlns:other=\"urn:x\">9999</other:version></item>");
  auto appcast = Appcast::parse(text);
  ASSERT_TRUE(appcast);
  // Stops here on a wrong count, as the lines below index the items.
  ASSERT_EQ(appcast->items.size(), 3u);
  const auto& a = appcast->items[0];
  EXPECT_EQ(a.title, "Version 3.2");
  EXPECT_EQ(a.version, "5100");
  EXPECT_EQ(a.displayVersion, "3.2");
  // The blanks around the link in the feed are gone.
  EXPECT_EQ(a.infoURL.value_or(""), "https://example.org/3.2");
  EXPECT_EQ(a.downloadURL.value_or(""), "https://example.org/t_3.2.deb");
  const auto& b = appcast->items[1];
  EXPECT_EQ(b.version, "5000");
  EXPECT_EQ(b.displayVersion, "3.1");
  // An item without a link element has no page, though its enclosure still gives a version.
  EXPECT_FALSE(b.infoURL);
  const auto& c = appcast->items[2];
  EXPECT_EQ(c.displayVersion, "4000") << "the build version when there is no display version";
  // A link with another scheme costs the item its address, not its place in the list: the release
  // can still be announced.
  EXPECT_FALSE(c.infoURL);
  EXPECT_FALSE(c.downloadURL);

  struct Pick {
    const char* current;
    std::optional<std::string> newest;
  };
  // The order is strict. From 5099 the pick is 5100, but 5100 itself gets nothing, and neither
  // does 6000, which is ahead of the feed.
  for (const auto& p : {Pick{"1744", "5100"}, Pick{"5099", "5100"}, Pick{"5100", std::nullopt}, Pick{"6000", std::nullopt}}) {
    SCOPED_TRACE(p.current);
    auto newest = appcast->newestNewerThan(p.current);
    EXPECT_EQ(newest ? std::optional(newest->version) : std::nullopt, p.newest);
  }

  // The prefix is whatever the feed binds to the namespace.
  auto other = Appcast::parse(feed("<item><x:version>7</x:version></item>", "x"));
  // Here "x" is the one prefix accepted; "sparkle" is assumed only when the root binds no prefix
  // to the namespace.
  ASSERT_TRUE(other);
  ASSERT_EQ(other->items.size(), 1u);
  EXPECT_EQ(other->items[0].version, "7");
  // A channel without items is a feed with no release.
  auto empty = Appcast::parse(feed(""));
  // Success with an empty list, unlike a refusal, so a check reports "up to date" and not an
  // error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

// Each case must fail at its own step, so the reason is compared along with the refusal.
TEST(UpdateFeed, BytesThatAreNoRSSChannelAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // The cut at 120 bytes falls inside the root's opening tag. The last feed is well formed, but
  // its padding alone fills the limit and the markup around it goes over, so just the size check
  // can refuse it.
  const Case cases[] = {
      {"empty", "", "not XML"},
      {"text", "404 page not found", "not XML"},
      {"cut off", feed("<item><sparkle:version>5100</sparkle:version></item>").substr(0, 120), "not XML"},
      {"html", "<html><body>hello</body></html>", "not an RSS channel"},
      {"rss without a channel", "<rss version=\"2.0\"><item/></rss>", "not an RSS channel"},
      {"too large", feed(std::string(Appcast::maximumSize, ' ')), "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Appcast::parse(c.bytes, &error));
    // A part of the reason is enough, since the parser's own description follows it for malformed
    // input.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// What a check showed the user, and what it told the delegate.
struct Seen {
  std::vector<std::string> shown;  // "up to date 1.0", "found 3.2 (1.0)", "error <reason>"
  std::vector<std::string> told;   // "will show 3.2 user|scheduled", "attention 3.2"
};

// Stands in for the alerts, so a check runs to its end without waiting for an answer. Each call
// becomes one line of text that the tests compare.
class RecordingDriver : public platform::UpdateUserDriver {
 public:
  // Keeps a reference, so the Seen must outlive the driver and any updater that shares it.
  explicit RecordingDriver(Seen& seen) : seen_(seen) {}
  void showUpToDate(const std::string& name, const std::string& version) override {
    seen_.shown.push_back("up to date " + name + " " + version);
  }
  void showUpdateFound(const std::string&, const AppcastItem& item, const std::string& current) override {
    seen_.shown.push_back("found " + item.displayVersion + " (" + current + ")");
  }
  void showUpdaterError(const std::string&, const std::string& reason) override { seen_.shown.push_back("error " + reason); }

 private:
  Seen& seen_;
};

// Its answers are plain fields that a test can change between checks, because the updater asks for
// them anew each time.
class RecordingDelegate : public platform::UpdaterDelegate {
 public:
  explicit RecordingDelegate(Seen& seen) : seen_(seen) {}
  std::optional<std::string> feedURLString() override { return feed; }
  bool supportsGentleScheduledUpdateReminders() override { return gentle; }
  void willHandleShowingUpdate(const AppcastItem& item, bool user) override {
    // The words after the version show whether the updater passed on the check as the user's or as
    // a scheduled one.
    seen_.told.push_back("will show " + item.displayVersion + (user ? " user" : " scheduled"));
  }
  void didReceiveUserAttentionForUpdate(const AppcastItem& item) override {
    seen_.told.push_back("attention " + item.displayVersion);
  }
  // Left empty, it hands the choice to the bundle's feed.
  std::optional<std::string> feed;
  // On by default, so a scheduled find appears in told and not in shown unless a test switches it
  // off.
  bool gentle = true;

 private:
  Seen& seen_;
};

// Gives each test a bundle at version 1744 (shown as 1.0), defaults in a temporary folder, a
// loopback server and an updater whose driver and delegate both record into seen.
class UpdaterTest : public ::testing::Test {
 protected:
  // Also called directly by tests that change bundleExtra, to write the bundle's information again
  // and load it.
  void SetUp() override {
    // Without this, writing to a connection the other side has closed would end the test process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(server.started());
    platform::PropertyList::Dictionary info{{"CFBundleIdentifier", platform::PropertyList("com.tamberlynvpn.Tamberlyn")},
                                            {"CFBundleName", platform::PropertyList("Tamberlyn")},
                                            {"CFBundleShortVersionString", platform::PropertyList("1.0")},
                                            {"CFBundleVersion", platform::PropertyList("1744")}};
    // Goes in last, so a test's entry replaces a standard one with the same key.
    for (const auto& [key, value] : bundleExtra) info[key] = value;
    const fs::path plist = folder.path() / "Info.plist";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before setMain is given its path.
    std::ofstream(plist) << platform::PropertyListSerialization::xmlString(platform::PropertyList(info));
    platform::Bundle::setMain(folder.path(), plist);
  }
  void TearDown() override {
    // The updater goes first, so that blocks still waiting on the main queue find their weak
    // pointer empty. The loop then runs them out while the fixture's members still exist.
    updater.reset();
    while (platform::RunLoop::main().runOnce()) {}
    // The main bundle is shared by the whole process; later tests must not be left with one in a
    // deleted folder.
    platform::Bundle::setMain(fs::path(TAMBERLYN_SOURCE_DIR) / "resources/Tamberlyn");
  }
  // The loopback feed that answers with `body`.
  std::string served(const std::string& body) const { return server.url("/html?b=" + platform::percentEncode(body)).string(); }
  // Runs one check and waits until it has ended.
  void check(bool user) {
    user ? updater->checkForUpdates() : updater->checkForUpdatesInBackground();
    // A refused check has not set the flag, so the wait ends at once. Otherwise the main loop must
    // run here, because the answer arrives through the main queue.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !updater->sessionInProgress(); }, 20s));
  }

  // The order of these members matters: defaults takes its path from folder, and delegate and
  // updater refer to seen and defaults. Destruction runs in reverse, so what is referred to goes
  // last.
  platform::test::TemporaryFolder folder;
  platform::test::HTTPTestServer server;
  platform::PropertyList::Dictionary bundleExtra;
  platform::UserDefaults defaults{"com.tamberlynvpn.Tamberlyn", folder.path() / "defaults.plist"};
  Seen seen;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(seen);
  // Built before SetUp has set the bundle. That works because the bundle's information is read
  // during a check and not in the constructor.
  std::shared_ptr<platform::Updater> updater =
      std::make_shared<platform::Updater>(delegate, std::make_shared<RecordingDriver>(seen), &defaults);
};

// Its build version 5100 is ahead of the bundle's 1744, while the item below equals it and so
// counts as no update.
const std::string newer = "<item><sparkle:version>5100</sparkle:version>"
                          "<sparkle:shortVersionString>3.2</sparkle:shortVersionString></item>";
const std::string same = "<item><sparkle:version>1744</sparkle:version>"
                         "<sparkle:shortVersionString>1.0</sparkle:shortVersionString></item>";

// Runs the same outcomes for both kinds of check: the user's puts one line in shown each time, a
// scheduled one none, even for errors.
TEST_F(UpdaterTest, EachOutcomeOfTheUsersCheckIsShownAndOfAScheduledOneOnlyANewerRelease) {
  int refusedPort = 0;
  {
    // The listener is destroyed at the end of the block. Its port number remains as an address for
    // the unreachable cases.
    platform::test::SilentListener gone;
    refusedPort = gone.port();
  }
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(refusedPort) + "/appcast.xml";
  struct Case {
    const char* name;
    std::string feedURL;
    bool user;
    std::vector<std::string> shown, told;
  };
  // Newer and same appear in both orders, so the pick can't depend on the feed listing its newest
  // release first.
  const Case cases[] = {
      {"newer, the user's", served(feed(newer + same)), true, {"found 3.2 (1.0)"}, {"will show 3.2 user", "attention 3.2"}},
      {"newer, scheduled: the reminder only", served(feed(same + newer)), false, {}, {"will show 3.2 scheduled"}},
      {"the same, the user's", served(feed(same)), true, {"up to date Tamberlyn 1.0"}, {}},
      {"the same, scheduled", served(feed(same)), false, {}, {}},
      {"unreachable, the user's", unreachable, true, {"error the update feed could not be reached"}, {}},
      {"unreachable, scheduled", unreachable, false, {}, {}},
      {"malformed, the user's", served("<rss><channel><item>"), true, {"error the update feed could not be read"}, {}},
      {"malformed, scheduled", served("<html/>"), false, {}, {}},
      {"not found", server.url("/missing.xml").string(), true, {"error the update feed answered with HTTP status 404"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, because the driver and the delegate hold references to this very object.
    seen = {};
    delegate->feed = c.feedURL;
    check(c.user);
    ASSERT_EQ(seen.shown.size(), c.shown.size());
    // Compared by their beginnings, since an error goes on with details from the connection or the
    // parser. The size was asserted above, so the index is in range for both lists.
    for (std::size_t i = 0; i < c.shown.size(); ++i)
      EXPECT_TRUE(seen.shown[i].starts_with(c.shown[i])) << seen.shown[i];
    EXPECT_EQ(seen.told, c.told);
    EXPECT_GT(defaults.doubleForKey(platform::Updater::lastCheckTimeKey), 0) << "the check is recorded";
  }

  // Without the reminder a scheduled check shows the release as the user's would.
  delegate->gentle = false;
  seen = {};
  delegate->feed = served(feed(newer));
  // With the reminder off, the same scheduled find passes through the whole sequence: the
  // announcement, the user's attention, then the driver.
  check(false);
  EXPECT_EQ(seen.shown, std::vector<std::string>{"found 3.2 (1.0)"});
  EXPECT_EQ(seen.told, (std::vector<std::string>{"will show 3.2 scheduled", "attention 3.2"}));
}

// Starts a scheduled check and makes the user's while it waits. The feed holds nothing newer, so
// the scheduled check alone would have shown nothing.
TEST_F(UpdaterTest, TheUsersCheckDuringAScheduledOneJoinsItAndShowsItsOutcomeOnce) {
  delegate->feed = served(feed(same));
  updater->checkForUpdatesInBackground();
  // Without a check under way, the next call would start one of its own and the test would prove
  // nothing about joining.
  ASSERT_TRUE(updater->sessionInProgress());
  check(true);
  // One line, not two: the second call turned on userInitiated_ and sent no request of its own.
  EXPECT_EQ(seen.shown, std::vector<std::string>{"up to date Tamberlyn 1.0"});
  // The next scheduled check is quiet again.
  seen = {};
  // finishCheck cleared the mark the user's check had left, so this one is scheduled again in
  // every respect.
  check(false);
  EXPECT_TRUE(seen.shown.empty());
}

// Covers both sources of an address, the delegate and the bundle, and makes each refused check
// once as the user's and once as scheduled.
TEST_F(UpdaterTest, AFeedInTheClearOffTheLoopbackOrNoneAtAllIsRefusedWithoutARequest) {
  struct Case {
    const char* name;
    std::optional<std::string> delegateFeed;
    std::optional<std::string> bundleFeed;
    const char* shown;
  };
  // "appcast.xml" is refused for lack of a host, while the http and ftp addresses have one and
  // fail the rule for web addresses.
  const Case cases[] = {
      {"plain http elsewhere", "http://updates.example.org/appcast.xml", std::nullopt, "error the update feed's address"},
      {"not an address", "appcast.xml", std::nullopt, "error the update feed's address"},
      {"another scheme", "ftp://updates.example.org/appcast.xml", std::nullopt, "error the update feed's address"},
      {"none", std::nullopt, std::nullopt, "error this copy names no update feed"},
      {"the bundle's in the clear", std::nullopt, "http://updates.example.org/appcast.xml", "error the update feed's address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied first, so that a feed set by an earlier case does not answer for the delegate in
    // this one.
    bundleExtra.clear();
    if (c.bundleFeed) bundleExtra[platform::Updater::feedURLKey] = platform::PropertyList(*c.bundleFeed);
    // Writes the information file again with this case's entries and makes it the main bundle's.
    SetUp();
    seen = {};
    delegate->feed = c.delegateFeed;
    updater->checkForUpdates();
    // A refusal is reported before checkForUpdates returns, so the main loop need not run.
    EXPECT_FALSE(updater->sessionInProgress()) << "nothing was asked";
    ASSERT_EQ(seen.shown.size(), 1u);
    EXPECT_TRUE(seen.shown[0].starts_with(c.shown)) << seen.shown[0];
    seen = {};
    updater->checkForUpdatesInBackground();
    EXPECT_TRUE(seen.shown.empty()) << "a scheduled check stays quiet";
  }
  // The bundle's feed serves when the delegate names none.
  bundleExtra = {{platform::Updater::feedURLKey, platform::PropertyList(served(feed(newer)))}};
  SetUp();
  // A feed left over from the cases above would win over the bundle's.
  delegate->feed.reset();
  seen = {};
  // The served address is plain http and still passes, being on the loopback.
  check(true);
  EXPECT_EQ(seen.shown, std::vector<std::string>{"found 3.2 (1.0)"});
}

// Lets the timer make the checks, with the settings and the last check time prepared for each
// case.
TEST_F(UpdaterTest, TheScheduleChecksOnlyWhenAutomaticChecksAreOnAndTheIntervalHasPassed) {
  delegate->feed = served(feed(newer));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::optional<bool> automatic;
    std::optional<double> lastCheck;
    bool checks;
  };
  // The interval is the default of 86400 seconds: 60 seconds ago is too soon and 172800 is long
  // enough. A time in the future must not hold checks back until the clock reaches it.
  const Case cases[] = {
      {"never checked, on by default", std::nullopt, std::nullopt, true},
      {"switched off", false, std::nullopt, false},
      {"checked a minute ago", true, now - 60, false},
      {"checked two days ago", true, now - 2 * 86400, true},
      {"a last check in the future", true, now + 86400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = {};
    // Both keys are cleared for each case, as a check that ran in the case before has written its
    // own last check time.
    defaults.removeObject(platform::Updater::automaticChecksKey);
    defaults.removeObject(platform::Updater::lastCheckTimeKey);
    if (c.automatic) defaults.set(platform::Updater::automaticChecksKey, platform::PropertyList(*c.automatic));
    if (c.lastCheck) defaults.set(platform::Updater::lastCheckTimeKey, platform::PropertyList(*c.lastCheck));
    // A new updater replaces the last one, whose destructor cancels its timer, so no earlier
    // schedule can start a check in this case.
    updater = std::make_shared<platform::Updater>(delegate, std::make_shared<RecordingDriver>(seen), &defaults);
    updater->startUpdater(0ms);
    if (c.checks) {
      // Waits on told, not on shown: with the reminder on, a scheduled find reaches the delegate
      // alone.
      EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !seen.told.empty(); }, 20s));
      EXPECT_EQ(seen.told, std::vector<std::string>{"will show 3.2 scheduled"});
    } else {
      // The first look is at once: by the time the main queue has drained twice it is past.
      for (int i = 0; i < 2; ++i) platform::RunLoop::main().runUntil([] { return false; }, 100ms);
      // Both are needed. The first shows that no request is waiting, the second that none has
      // already come back with the release.
      EXPECT_FALSE(updater->sessionInProgress());
      EXPECT_TRUE(seen.told.empty());
    }
  }
}

// Stores each value under the interval's key and reads the result straight from the updater, with
// no check made.
TEST_F(UpdaterTest, TheIntervalIsADayUnlessSetAndAnHourAtLeast) {
  struct Case {
    std::optional<platform::PropertyList> value;
    std::chrono::seconds interval;
  };
  // A number written as text counts, so "10800" is three hours. 1.0 is positive and is raised to
  // the hour, while -5.0 and "often" give no positive number and fall back to the day.
  const Case cases[] = {{std::nullopt, 24h},
                        {platform::PropertyList(7200.0), 2h},
                        {platform::PropertyList("10800"), 3h},
                        {platform::PropertyList(1.0), 1h},
                        {platform::PropertyList(-5.0), 24h},
                        {platform::PropertyList("often"), 24h}};
  for (const auto& c : cases) {
    if (c.value)
      defaults.set(platform::Updater::checkIntervalKey, *c.value);
    else
      defaults.removeObject(platform::Updater::checkIntervalKey);
    // Nothing is cached, so one updater serves all the cases.
    EXPECT_EQ(updater->updateCheckInterval(), c.interval);
  }
  defaults.set(platform::Updater::feedURLKey, platform::PropertyList("https://stored.example.org/"));
  updater->clearFeedURLFromUserDefaults();
  EXPECT_FALSE(defaults.object(platform::Updater::feedURLKey));
}

// Runs the real alerts on a headless host with scripted answers, and records the addresses that
// would have opened.
TEST(StandardUserDriver, TheReleaseAlertSaysWhereToGetItAndMoreInfoOpensItsPage) {
  auto host = std::make_shared<platform::HeadlessWindowHost>();
  platform::Application::shared().setHost(host);
  std::vector<std::string> opened;
  // Catches the address in place of a browser. The lambda refers to a local variable, so it must
  // be taken out before the test returns.
  platform::Workspace::setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  const std::string title = "A new version of Tamberlyn is available!";
  struct Case {
    const char* name;
    std::optional<std::string> info, download;
    long answer;
    std::vector<std::string> buttons, opened;
    bool namesDownload;
  };
  // Between them the cases cover a page, a download, both and neither. The second shows the
  // download standing in for the page, and the third that "OK" opens nothing even with a link at
  // hand.
  const Case cases[] = {
      {"page and download, More Info", "https://example.org/3.2", "https://example.org/t.deb",
       platform::ModalResponse::alertSecondButtonReturn, {"OK", "More Info"}, {"https://example.org/3.2"}, true},
      {"download only, More Info", std::nullopt, "https://example.org/t.deb", platform::ModalResponse::alertSecondButtonReturn,
       {"OK", "More Info"}, {"https://example.org/t.deb"}, true},
      {"page only, OK", "https://example.org/3.2", std::nullopt, platform::ModalResponse::alertFirstButtonReturn,
       {"OK", "More Info"}, {}, false},
      {"neither", std::nullopt, std::nullopt, platform::ModalResponse::alertFirstButtonReturn, {"OK"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened.clear();
    // The answer has to be in place before the alert is shown, because showUpdateFound does not
    // return without one.
    host->scriptAlert(title, {c.answer, false, {}, {}});
    // The item's own title is empty: the alert takes its title from the application's name and its
    // text from the display version, so 5100 is not needed there.
    AppcastItem item{"", "5100", "3.2", c.info, c.download};
    platform::StandardUserDriver().showUpdateFound("Tamberlyn", item, "1.0");
    // The host gathers the requests of all cases, so the latest one belongs to this case.
    const auto& shown = host->modalRequests().back();
    EXPECT_EQ(shown.title, title);
    EXPECT_EQ(shown.buttons, c.buttons);
    EXPECT_NE(shown.message.find("Tamberlyn 3.2 is now available; you have 1.0."), std::string::npos) << shown.message;
    EXPECT_NE(shown.message.find("package manager"), std::string::npos) << shown.message;
    // The download address must appear in the text exactly when the item has one, whether or not a
    // page takes the button.
    EXPECT_EQ(shown.message.find("https://example.org/t.deb") != std::string::npos, c.namesDownload) << shown.message;
    EXPECT_EQ(opened, c.opened);
  }
  // Both settings belong to the process. The opener refers to variables of this test, so leaving
  // it in place would hand later tests dangling references.
  platform::Workspace::setURLOpener(nullptr);
  platform::Application::shared().setHost(nullptr);
}

}  // namespace
