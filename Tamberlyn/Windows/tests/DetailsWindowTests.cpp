// The details window on the headless host: the pop-up's choice, the texts of a refresh, which
// updates count, the log view's following of the end, the window level and the saved log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/DetailsControls.hpp"
#include "Tamberlyn/Windows/DetailsWindowGraphView.hpp"
#include "Tamberlyn/Windows/tests/DetailsTestSupport.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
namespace fs = std::filesystem;

namespace {

corvantis::IPNetwork network(const std::string& text) { return *corvantis::IPNetwork::fromStringWithMask(text); }
corvantis::IPAddress address(const std::string& text) { return *corvantis::IPAddress::fromString(text); }

// Binary mode keeps the bytes as they are, so a log can be compared exactly. A file that cannot be
// opened reads as an empty string, not as an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text is on file before the next line runs. Folders are not created.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A folder whose entries cannot change: read-only for a user, immutable for root. Undone when
// the guard goes, on every path out of the test.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
    // For an ordinary user, taking away the write bit is enough to stop entries from being
    // created, renamed or removed. Root passes over permission bits, so it needs the immutable
    // flag below.
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      locked_ = true;
      return;
    }
    // The descriptor stays open for the guard's lifetime, because the destructor needs it to put
    // the flags back.
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    long flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      // The flags are kept as they were before the immutable bit is added, so that undoing
      // restores exactly them. If either ioctl fails, locked_ stays false and the folder is still
      // writable.
      flags_ = flags;
      flags |= FS_IMMUTABLE_FL;
      locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~UnwritableFolder() {
    // An open descriptor marks the root case; an ordinary user's guard leaves fd_ at -1 and is
    // undone by mode. The flags must be restored before the descriptor is closed.
    if (fd_ >= 0) {
      if (locked_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
      ::close(fd_);
    } else if (locked_) {
      // Sets full owner rights, not the mode the folder had before, so that the folder can be
      // cleaned up.
      fs::permissions(folder_, fs::perms::owner_all);
    }
  }
  // Must be asked before relying on the guard, since the constructor reports failure only here.
  bool locked() const { return locked_; }

 private:
  fs::path folder_;
  int fd_ = -1;
  long flags_ = 0;
  bool locked_ = false;
};

using DetailsWindowTest = DetailsTest;

// Fills in what the text fields show for a connected connection. It works on whichever connection
// it is given; one test below passes home as well. Traffic is left out, so rates stay at zero
// until a test adds some.
void connectOffice(DetailsConnection& c) {
  c.set(State::connected);
  c.ipv4Address = network("10.8.0.6/24");
  c.serverExternalIPv4Address = address("203.0.113.7");
  c.dnsServers = std::vector<corvantis::IPAddress>{address("10.8.0.1"), address("9.9.9.9")};
  c.cipher = VPNGUIConnection::Cipher{"AES-256-GCM", 256};
  c.controlCipher = VPNGUIConnection::ControlCipher{"TLS_AES_256_GCM_SHA384", 256, std::nullopt, std::nullopt};
}

TEST_F(DetailsWindowTest, ChoosingAConnectionInThePopUpShowsItsTexts) {
  connectOffice(*office);
  // 2048 bytes in must come out as "In: 2 KB/s" in the statistics and as the raw number 2048 in
  // the graph's samples.
  office->traffic(2048, 512);
  home->set(State::disconnected);

  choose("Office");
  EXPECT_EQ(details->currentConnection(), office);
  EXPECT_EQ(details->connDropDownMenu->titleOfSelectedItem(), "Office");
  EXPECT_EQ(details->statusField->stringValue(), "Connected");
  EXPECT_EQ(details->statusField->textColor(), platform::Color::rgba(74.0 / 255, 178.0 / 255, 213.0 / 255, 1.0));
  EXPECT_EQ(details->clientIPField->stringValue(), "10.8.0.6");
  EXPECT_EQ(details->serverIPField->stringValue(), "203.0.113.7");
  EXPECT_EQ(details->dnsTextField->stringValue(), "10.8.0.1, 9.9.9.9");
  EXPECT_EQ(details->cryptoTextField->stringValue(),
            "Data Channel: AES-256-GCM (256 bit key), Control Channel: TLS_AES_256_GCM_SHA384 (256 bit key)");
  EXPECT_EQ(details->dataRateInField->stringValue(), "In: 2 KB/s");
  // The newest sample is at the back of the list.
  EXPECT_EQ(details->graphView->trafficRatesInList.back(), 2048u);

  // Moving from a connected to a disconnected connection shows that the earlier texts are
  // replaced: a field that was merely skipped would still hold Office's value.
  choose("Home");
  EXPECT_EQ(details->currentConnection(), home);
  EXPECT_EQ(details->connDropDownMenu->titleOfSelectedItem(), "Home");
  EXPECT_EQ(details->statusField->stringValue(), "Disconnected");
  EXPECT_EQ(details->statusField->textColor(), platform::Color::whiteColor());
  for (auto* f : {details->clientIPField.get(), details->serverIPField.get(), details->dnsTextField.get(),
                  details->cryptoTextField.get(), details->connectedTimeField.get()})
    EXPECT_EQ(f->stringValue(), "N/A");
  // Home never had traffic, so its 60 samples are all zero. Office's 2048 must be gone, which
  // means the samples are swapped with the connection and not appended to.
  EXPECT_EQ(details->graphView->trafficRatesInList, std::vector<std::uint64_t>(60, 0));

  // A folder item, or an item without a node, changes nothing.
  auto stray = platform::MenuItem::create("Stray");
  // The handler is called directly, because choose() can only reach items that are in the details
  // menu.
  details->selectedConnectionChanged(*stray);
  EXPECT_EQ(details->currentConnection(), home);
}

// The legends under the curves name each series with its rate now, as the statistics do.
TEST_F(DetailsWindowTest, TheGraphsLegendsShowTheRatesOfTheShownConnection) {
  connectOffice(*office);
  office->traffic(2048, 512);
  home->set(State::disconnected);
  // The steps run in order on the same window and build on one another, so a row's expected rates
  // can be those left by the row before.
  struct Case {
    const char* name;
    std::function<void()> step;
    const char *in, *out;
  };
  // The third row sends 1 and 1 for Home while Office is shown, and must still read the 9 KB/s and
  // 7 KB/s of the second. The fourth shows that choosing a connection without traffic brings the
  // rates back to zero.
  const Case cases[] = {
      {"chosen", [&] { choose("Office"); }, "In: 2 KB/s", "Out: 512 bytes/s"},
      {"a reading", [&] { details->updateTraffic(9216, 7168, office); }, "In: 9 KB/s", "Out: 7 KB/s"},
      {"a reading of another connection", [&] { details->updateTraffic(1, 1, home); }, "In: 9 KB/s", "Out: 7 KB/s"},
      {"a disconnected one chosen", [&] { choose("Home"); }, "In: 0 bytes/s", "Out: 0 bytes/s"},
  };
  for (const auto& c : cases) {
    c.step();
    // Queued work has to run before the fields are read, or the texts of the previous step would
    // be compared.
    drain();
    EXPECT_EQ(details->inRateTextField->stringValue(), c.in) << c.name;
    EXPECT_EQ(details->outRateTextField->stringValue(), c.out) << c.name;
  }
}

// Takes a text dump of the window and a copy of the graph's samples, lets three workers send
// details, traffic and log updates for Home while Office is shown, and compares both afterwards.
TEST_F(DetailsWindowTest, UpdatesFromThreeThreadsForAConnectionNotShownChangeNothing) {
  connectOffice(*office);
  connectOffice(*home);
  details->show(office, false);
  drain();
  const std::string before = platform::HeadlessHost::dumpTree(*details->window()->contentView());
  const auto samplesBefore = details->graphView->trafficRatesInList;

  // Atomic because the workers raise it while the main thread reads it in its loop.
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) details->updateDetails(home);
    ++done;
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) details->updateTraffic(9000, 7000, home);
    ++done;
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      home->addLogEntry(VPNGUIConnection::LogLevel::info, "line " + std::to_string(i));
      details->updateLog(home);
    }
    ++done;
  });
  // The details refresh waits for the main thread; it keeps turning until the workers are done.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return done == 3; }, std::chrono::seconds(20)));
  for (auto& w : workers) w.join();
  // Updates that are still queued must land before the comparison, otherwise a wrong one could
  // arrive unseen.
  drain();
  EXPECT_EQ(platform::HeadlessHost::dumpTree(*details->window()->contentView()), before);
  EXPECT_EQ(details->graphView->trafficRatesInList, samplesBefore);
  EXPECT_EQ(details->currentConnection(), office);

  // The shown one's reading does count.
  details->updateTraffic(9000, 7000, office);
  drain();
  EXPECT_EQ(details->graphView->trafficRatesInList.back(), 9000u);
  EXPECT_EQ(details->graphAxisMax->stringValue(), "9 KB");
  EXPECT_EQ(details->graphAxisMin->stringValue(), "0");
}

// Calls detailTexts directly on one fresh connection per row, without showing it in the window.
// The IPv6 preference is an argument, so no user setting has to be changed.
TEST_F(DetailsWindowTest, RefreshTextsAndTheirNotAvailableRules) {
  struct Case {
    const char* name;
    State state;
    std::optional<std::string> v4, v6, serverV4, serverV6;
    std::vector<std::string> dns;
    bool cipher, controlCipher, preferIPv6;
    // The loop compares status, connected time, the two addresses, DNS and crypto with this. The
    // four strings left empty in each row are not compared; rates and totals are checked apart.
    DetailsWindowController::DetailTexts expected;
    // Seconds added to the current time to get the connected time: -90 means connected 90 seconds
    // ago and reads "1 minute, 30 seconds". With the default 0 even a connected row expects "N/A".
    std::int64_t connectedFor = 0;
  };
  // The rows fix these rules: disconnected hides values that are still set; an empty DNS list is
  // an empty text while not disconnected; the crypto text needs both ciphers, and either one alone
  // gives "N/A"; the address of the other family is used when the preferred one is absent.
  const Case cases[] = {
      {"disconnected", State::disconnected, "10.8.0.6/24", {}, "203.0.113.7", {}, {"10.8.0.1"}, true, true, false,
       {"Disconnected", "N/A", "N/A", "N/A", "", "", "", "", "N/A", "N/A"}},
      {"connected without DNS servers, control cipher unknown", State::connected, "10.8.0.6/24", {}, "203.0.113.7", {}, {},
       true, false, false, {"Connected", "N/A", "10.8.0.6", "203.0.113.7", "", "", "", "", "", "N/A"}},
      {"connecting: no connected time", State::connecting, {}, "fd00::6/64", {}, "2001:db8::7", {"10.8.0.1"}, true, true,
       false,
       {"Connecting", "N/A", "fd00::6", "2001:db8::7", "", "", "", "", "10.8.0.1",
        "Data Channel: AES-256-GCM (256 bit key), Control Channel: TLS (128 bit key)"}},
      {"ipv6 preferred, only IPv4", State::authenticating, "10.8.0.6/24", {}, {}, {}, {}, false, true, true,
       {"Authenticating", "N/A", "10.8.0.6", "N/A", "", "", "", "", "", "N/A"}},
      {"ipv6 preferred and present, connected 90 s", State::connected, "10.8.0.6/24", "fd00::6/64", {}, {}, {}, false,
       false, true, {"Connected", "1 minute, 30 seconds", "fd00::6", "N/A", "", "", "", "", "", "N/A"}, -90},
      {"ipv4 preferred, only IPv6; no addresses at all", State::connected, {}, "fd00::6/64", {}, {}, {}, false, false, false,
       {"Connected", "N/A", "fd00::6", "N/A", "", "", "", "", "", "N/A"}},
  };
  for (const auto& c : cases) {
    // The uid is built from the row's name, so each row adds its own connection to the manager and
    // inherits nothing from an earlier one.
    auto connection = add(std::string("t-") + c.name, "T");
    connection->set(c.state);
    // The clock is the application's own, in whole seconds since the epoch.
    connection->connectedTime = c.connectedFor + std::chrono::duration_cast<std::chrono::seconds>(
                                                     ApplicationContext::currentDate().time_since_epoch())
                                                     .count();
    if (c.v4) connection->ipv4Address = network(*c.v4);
    if (c.v6) connection->ipv6Address = network(*c.v6);
    if (c.serverV4) connection->serverExternalIPv4Address = address(*c.serverV4);
    if (c.serverV6) connection->serverExternalIPv6Address = address(*c.serverV6);
    std::vector<corvantis::IPAddress> dns;
    for (const auto& d : c.dns) dns.push_back(address(d));
    connection->dnsServers = dns;
    if (c.cipher) connection->cipher = VPNGUIConnection::Cipher{"AES-256-GCM", 256};
    if (c.controlCipher) connection->controlCipher = VPNGUIConnection::ControlCipher{"TLS", 128, std::nullopt, std::nullopt};
    const auto t = DetailsWindowController::detailTexts(*connection, c.preferIPv6);
    EXPECT_EQ(t.status, c.expected.status) << c.name;
    EXPECT_EQ(t.connectedTime, c.expected.connectedTime) << c.name;
    EXPECT_EQ(t.clientIP, c.expected.clientIP) << c.name;
    EXPECT_EQ(t.serverIP, c.expected.serverIP) << c.name;
    EXPECT_EQ(t.dns, c.expected.dns) << c.name;
    EXPECT_EQ(t.crypto, c.expected.crypto) << c.name;
    // Rates and totals read zero whatever the state when nothing flowed.
    EXPECT_EQ(t.rateIn, "In: " + corvantis::NetworkInterface::formattedBytesPerSecond(0)) << c.name;
    EXPECT_EQ(t.bytesOut, corvantis::NetworkInterface::formatted(0)) << c.name;
  }
}

TEST_F(DetailsWindowTest, TheLogFollowsItsEndOnlyFromTheTopOrTheBottom) {
  details->show(office, true);
  // Enough lines to make the log much taller than its view; without a range to scroll, top and
  // bottom would be the same position.
  for (int i = 0; i < 200; ++i) office->addLogEntry(VPNGUIConnection::LogLevel::info, "line " + std::to_string(i));
  details->updateLog(office);
  drain();
  ASSERT_EQ(details->viewArea->contentView(), details->logView);
  auto& scroll = *details->logTextScrollView;
  // Worked out anew on each call, because every added line makes the document taller.
  auto range = [&] { return scroll.documentView()->frame().height() - scroll.documentVisibleRect().height(); };
  ASSERT_GT(range(), 100);

  struct Case {
    const char* name;
    double scrolledTo;  // of the range
    bool follows;
  };
  // 0.98 shows that being close to the end does not count as being at it. The tolerance of 0.01
  // below still tells it from 1.0.
  for (const Case& c : {Case{"top", 0.0, true}, Case{"bottom", 1.0, true}, Case{"middle", 0.5, false},
                        Case{"near the bottom", 0.98, false}}) {
    // Taken before the new line is added. A view that does not follow must keep this offset in
    // points, even though its share of the range shrinks: 500 of 1000 points becomes less than
    // half once the log is longer.
    const double y = c.scrolledTo * range();
    scroll.contentView()->scrollToPoint({0, y});
    ASSERT_NEAR(details->logScrollerPosition(), c.scrolledTo, 0.01) << c.name;
    office->addLogEntry(VPNGUIConnection::LogLevel::info, "more");
    details->updateLog(office);
    drain();
    if (c.follows)
      EXPECT_EQ(details->logScrollerPosition(), 1.0) << c.name;
    else
      EXPECT_EQ(scroll.documentVisibleRect().y(), y) << c.name;
  }
  // After all the appends the view must hold the whole log, with nothing lost or doubled.
  EXPECT_EQ(details->logTextField->string(), office->logContents());

  // A one-character log is not scrolled.
  details->logTextField->setString("");
  office->clearLog();
  details->updateLog(office);
  drain();
  scroll.contentView()->scrollToPoint({0, 0});
  // Appends on the connection's log queue and leaves the log as exactly "x". The view is at its
  // top, a place from which a longer log would follow its end.
  office->logQueue->sync([&] { office->appendLogLine(VPNGUIConnection::LogLevel::info, "x"); });
  details->updateLog(office);
  drain();
  EXPECT_EQ(details->logTextField->string(), "x");
  EXPECT_EQ(scroll.documentVisibleRect().y(), 0);
}

TEST_F(DetailsWindowTest, WindowLevelFollowsDetailsOnTop) {
  // The setting goes on, off and on again, so the level must both drop and rise on a window that
  // is already visible. The setting is changed before showWindow(), after which the new level is
  // expected.
  for (auto [onTop, key] : {std::pair{true, 5}, std::pair{false, 4}, std::pair{true, 5}}) {
    UserSettings::shared()->detailsOnTop.setWrappedValue(onTop);
    details->showWindow();
    EXPECT_EQ(details->window()->level(), platform::windowLevelForKey(key)) << onTop;
    EXPECT_TRUE(details->window()->isVisible());
  }
}

TEST_F(DetailsWindowTest, PagesSwapInTheBoxAndTheOtherButtonsLookOn) {
  // The graph is the page in the box before any page has been asked for.
  EXPECT_EQ(details->viewArea->contentView(), details->graphView);
  details->showStats();
  EXPECT_EQ(details->viewArea->contentView(), details->statsView);
  EXPECT_EQ(details->graphButton->state(), platform::ControlState::on);
  EXPECT_EQ(details->logButton->state(), platform::ControlState::on);
  // The second argument picks the page: true the log, false the graph.
  details->show(office, true);
  EXPECT_EQ(details->viewArea->contentView(), details->logView);
  details->show(office, false);
  EXPECT_EQ(details->viewArea->contentView(), details->graphView);
  // The log buttons are at least 80 points wide and Clear keeps its right edge.
  EXPECT_GE(details->graphSaveLogButton->frame().width(), 80);
  EXPECT_EQ(details->graphClearLogButton->frame().maxX(), 460);
}

// --- saving ----------------------------------------------------------------------------------------

class DetailsSaveTest : public DetailsTest {
 protected:
  void SetUp() override {
    DetailsTest::SetUp();
    // Pointing HOME into the test's root keeps the user's real folders out of it; the save panel's
    // Desktop is expected below this path.
    root.setEnvironment("HOME", (root.path() / "user").string());
    folder = root.path() / "saved";
    fs::create_directories(folder);
    // Characters outside ASCII make a wrong encoding visible in the saved bytes.
    office->addLogEntry(VPNGUIConnection::LogLevel::info, "Zürich — connected ✓");
    office->addLogEntry(VPNGUIConnection::LogLevel::info, "second line");
    details->show(office, true);
    drain();
  }
  // Sets a default, so it answers every later save panel until another default replaces it.
  void answerSave(const fs::path& path) {
    host->setDefaultAnswer(platform::ModalRequest::Kind::savePanel, {platform::ModalResponse::ok, false, path, {}});
  }
  // Builds a minimal bundle in a folder named after the edition, with Info.plist beside Resources,
  // and makes it the main one. The edition is read from that plist, so this must run before the
  // save it should affect.
  void useEdition(const std::string& edition) {
    const fs::path resources = root.path() / ("bundle-" + edition) / "Resources";
    fs::create_directories(resources);
    writeFile(resources.parent_path() / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>KRTamberlynEdition</key>"
              "<string>" + edition + "</string></dict></plist>\n");
    bundleBefore = platform::Bundle::main().resourcePath();
    platform::Bundle::setMain(resources, resources.parent_path() / "Info.plist");
  }
  void TearDown() override {
    if (bundleBefore) platform::Bundle::setMain(*bundleBefore);
    DetailsTest::TearDown();
  }
  fs::path folder;
  std::optional<fs::path> bundleBefore;
};

TEST_F(DetailsSaveTest, ScriptedSaveWritesTheLogAsUTF8OverTheOldFile) {
  const fs::path target = folder / "Office Log.txt";
  writeFile(target, "an older log that is longer than the new one, so that leftovers would show");
  answerSave(target);
  details->saveLog();
  EXPECT_EQ(readFile(target), office->logContents());
  EXPECT_NE(readFile(target).find("Zürich — connected ✓"), std::string::npos);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  const auto& shown = host->modalRequests().back();
  EXPECT_EQ(shown.kind, platform::ModalRequest::Kind::savePanel);
  EXPECT_EQ(shown.nameFieldLabel, "Save As:");
  EXPECT_EQ(shown.nameFieldStringValue, "Office Log.txt");
  EXPECT_EQ(shown.directory, root.path() / "user" / "Desktop");

  // Cancelled: nothing is written.
  fs::remove(target);
  host->setDefaultAnswer(platform::ModalRequest::Kind::savePanel, {platform::ModalResponse::cancel, false, {}, {}});
  details->saveLog();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DetailsSaveTest, AFailedSaveKeepsTheEarlierFileAndSaysSo) {
  const fs::path target = folder / "Office Log.txt";
  writeFile(target, "the earlier log");
  // Locking comes after the earlier log is written. It stops new entries in the folder but not
  // writes into the existing file, so a save that wrote straight over that file would succeed and
  // be caught below.
  UnwritableFolder unwritable(folder);
  if (!unwritable.locked()) GTEST_SKIP() << "this file system cannot make a folder unwritable for root";
  answerSave(target);
  // The alert is answered by its title, and the answer has to be ready before saveLog() brings it
  // up.
  host->scriptAlert("The Log Could Not Be Saved", {platform::ModalResponse::alertFirstButtonReturn, false, {}, {}});
  const std::size_t modalsBefore = host->modalRequests().size();
  details->saveLog();
  EXPECT_EQ(readFile(target), "the earlier log");
  ASSERT_EQ(host->modalRequests().size(), modalsBefore + 2);  // the panel, then the alert
  EXPECT_EQ(host->modalRequests().back().title, "The Log Could Not Be Saved");
  EXPECT_NE(host->modalRequests().back().message.find(target.string()), std::string::npos);
}

TEST_F(DetailsSaveTest, OnlyTheCustomerEditionSavesTheGlobalLogWithIt) {
  // An output stream creates no folders, so the support folder is made before the global log is
  // written.
  fs::create_directories(Application::userSupportFolder());
  writeFile(VPNConnectionManager::globalLogFile(), "global one\nglobal two");
  const fs::path target = folder / "log.txt";
  answerSave(target);
  struct Case {
    const char* edition;
    bool globalReadable;
    std::string expected;
  };
  // Read once, because the connection's log does not change between the rows.
  const std::string own = office->logContents();
  // The first row has a readable global log that must still be left out. The second fixes the
  // exact blank lines around the section; the global text has no newline at its end, so those
  // before the closing line come from the save.
  const Case cases[] = {
      {"Standard", true, own},
      {Application::customerEditionName, true, own + "\n\nStatic Log:\nglobal one\nglobal two\n\nEnd Static Log\n"},
      // An unreadable global log only leaves the section out.
      {Application::customerEditionName, false, own},
  };
  for (const auto& c : cases) {
    useEdition(c.edition);
    // The byte 0xff cannot occur in UTF-8, so the file opens but does not decode. The length of 12
    // covers the two bad bytes and the ten characters after them. The file stays broken, so this
    // row comes last.
    if (!c.globalReadable) writeFile(VPNConnectionManager::globalLogFile(), std::string("\xff\xfe not UTF-8", 12));
    // Each row saves over the same target. The last result is shorter than the one before, so a
    // leftover section would show.
    details->saveLog();
    EXPECT_EQ(readFile(target), c.expected) << c.edition << " " << c.globalReadable;
  }
}

}  // namespace
