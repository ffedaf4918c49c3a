// The Connections pane's delete, sort, context menu and configuration sheet over the real tree,
// manager and settings window, headless.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Preferences/PreferencesAlertWindow.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Windows/DetailsWindowController.hpp"
#include "Tamberlyn/Windows/DetailsWindowGraphView.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "Tamberlyn/App/tests/PreferencesWindowTestSupport.hpp"

namespace tamberlyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Rect;

// Starts without a helper (the attempt is counted); its disconnect can wait for a hop through
// the main queue, as a real one's may.
class PaneConnection : public TreeConnection {
 public:
  using TreeConnection::TreeConnection;
  // Atomic because the manager may start the connection on another thread while the test polls the
  // count.
  std::atomic<int> attempts{0};
  bool disconnectsOnMainQueue = false;
  // Empty until the queued disconnect has run, so a test can tell "the folder was gone" from "the
  // disconnect never finished".
  std::optional<bool> folderPresentAtDisconnect;
  std::function<void()> atDisconnect;  // on the main queue, as the disconnect ends

  void connectionProcessing() override { ++attempts; }
  void disconnect(bool manual, std::optional<std::string> reason) override {
    if (!disconnectsOnMainQueue) return TreeConnection::disconnect(manual, reason);
    // Keeps the base class from reporting disconnected right away; the connection stays in its
    // disconnecting state until the block below ends it.
    disconnectsAtOnce = false;
    TreeConnection::disconnect(manual, reason);
    // The queued block must not keep the connection alive; if it has gone by then, the block does
    // nothing.
    std::weak_ptr<VPNGUIConnection> weak = shared_from_this();
    const fs::path folder = Application::userSupportFolder() / "OpenVPN" / uid;
    // The folder is looked at and the test's callback run before the state changes. The deletion
    // waits for the disconnected state and may remove the folder as soon as it sees it, so a later
    // look would prove nothing.
    platform::DispatchQueue::main()->async([this, weak, folder, reason] {
      if (!weak.lock()) return;
      folderPresentAtDisconnect = fs::exists(folder);
      if (atDisconnect) atDisconnect();
      setStateWithReason({State::disconnected, reason});
    });
  }
};

// Adds a details window to the preferences window fixture and supplies connections, row lookup and
// scripted right clicks. Tests insert their connections first, then call open() with the tree, and
// act on rows by display name.
class PaneItemsTest : public PreferencesWindowTest {
 protected:
  // Takes just the two details window parts from the standard launch, so the other parts stay as
  // the base fixture set them.
  void addParts(const LaunchParts& standard) override {
    parts->createDetailsWindow = standard.createDetailsWindow;
    parts->showDetailsWindow = standard.showDetailsWindow;
  }
  void prepareDelegate(TamberlynAppDelegate& made) override { made.detailsWindowMenu = detailsMenu; }
  // The details window has to exist before the pane is used, as tests reach for
  // delegate->detailsWindow without checking it.
  void beforeShowing() override { parts->createDetailsWindow(); }
  void closeWindows() override {
    PreferencesWindowTest::closeWindows();
    // Both checks are needed: a setup that stopped early may have no delegate, and a test may have
    // reset the window itself.
    if (delegate && delegate->detailsWindow) delegate->detailsWindow->close();
  }
  // The action is set on the class, not on one object, so it would otherwise outlive this test's
  // delegate and reach into the next test.
  void release() override { MenuObject::setDetailsItemAction({}); }

  // Without a name the configuration gets no "name" entry, and the row then reads "Unnamed
  // Connection".
  std::shared_ptr<PaneConnection> paneConnection(const std::string& uid, const std::string& name = {}) {
    auto configuration = std::make_shared<corvantis::OpenVPNConfiguration>();
    if (!name.empty()) configuration->setMetaCommand("name", {name});
    return insert(uid, configuration);
  }
  std::shared_ptr<PaneConnection> insert(const std::string& uid, std::shared_ptr<corvantis::OpenVPNConfiguration> c) {
    auto made = VPNGUIConnection::make<PaneConnection>(uid, c, std::weak_ptr<VPNGUIConnectionDelegate>());
    made->vpnProtocol = "openvpn";
    // The manager's connections are changed on its own queue. The sync returns once the connection
    // is in, so the caller can open the tree straight after.
    manager->connectionsQueue->sync([&] { manager->insertConnection(made); });
    return made;
  }

  // Searches the rows on show: a node inside a collapsed folder gives -1, and of two equal names
  // the upper row wins. A row whose connection has left the manager goes by its uid, which is why
  // tests look for "c6" or "c3".
  int rowOf(const std::string& name) {
    for (int row = 0; row < list().numberOfRows(); ++row)
      if (auto node = list().itemAtRow(row).get<MenuObject>(); node && node->displayName() == name) return row;
    return -1;
  }
  // A name that is not on show puts -1 into the set, so folders must be expanded before their
  // contents are asked for.
  std::set<int> rowsOf(const std::vector<std::string>& names) {
    std::set<int> rows;
    for (const auto& name : names) rows.insert(rowOf(name));
    return rows;
  }
  void expandAll() {
    // The row count is read again on each turn because expanding adds rows below the current one,
    // and the loop then reaches nested folders too. With Home, Mail[M1 M2 Sub[S1]] and Other, 3
    // rows become 6 at Mail and 7 at Sub.
    for (int row = 0; row < list().numberOfRows(); ++row) list().expandItem(list().itemAtRow(row));
  }
  platform::Point screenPointOfRow(int row) {
    const Rect r = list().rectOfRow(row);
    // Goes from list to window coordinates, for which the target view is null, and from there to
    // the screen, where the host expects its clicks.
    return window().convertPointToScreen(list().convertPointTo({r.x() + 40, r.midY()}, nullptr));
  }
  // Opens the context menu on a row, as a right click there does; no item is chosen unless
  // one was scripted.
  platform::Menu& rightClick(int row, bool option = false) {
    host->rightClickAt(screenPointOfRow(row), option ? platform::ModifierFlags::option : 0);
    return *pane().popupMenu;
  }
  void choose(int row, const std::string& title, bool option = false) {
    // The choice must be scripted before the click that opens the menu. Afterwards it is replaced
    // by a title that no item carries, so that a later plain right click picks nothing. Draining
    // then lets the queued work of the chosen action finish.
    host->scriptMenuChoice("", title);
    rightClick(row, option);
    host->scriptMenuChoice("", "\x01none");
    drain();
  }
  // The null check covers a sheet that has not been built yet.
  bool sheetUp(const std::shared_ptr<platform::Window>& sheet) { return sheet && window().attachedSheet() == sheet.get(); }

  // "Title" for an item, "(Title)" when disabled, "-" a separator, "Title[...]" with a submenu.
  static std::string describe(const platform::Menu& menu) {
    std::string out;
    for (const auto& item : menu.items()) {
      if (!out.empty()) out += " ";
      std::string text = item->isSeparatorItem() ? "-" : item->title();
      // The brackets go round the title before a submenu is added, so a disabled item with one
      // would read "(Sort)[...]". Separators are left plain whatever their enabled state.
      if (!item->isSeparatorItem() && !item->isEnabled()) text = "(" + text + ")";
      if (item->submenu()) text += "[" + describe(*item->submenu()) + "]";
      out += text;
    }
    return out;
  }
  // Looks at the top level alone, so a submenu has to be checked on its own. An empty menu passes.
  static bool allTargeted(const platform::Menu& menu) {
    for (const auto& item : menu.items())
      if (!item->isSeparatorItem() && !item->target()) return false;
    return true;
  }
  static bool noneTargeted(const platform::Menu& menu) {
    for (const auto& item : menu.items())
      if (!item->isSeparatorItem() && item->target()) return false;
    return true;
  }

  // Every name in the stored tree, depth first.
  std::vector<std::string> storedNames() {
    // Folders appear by their name and connections by their uid. An entry without a text name is
    // skipped but its children are still visited, and a missing or wrongly typed tree gives an
    // empty list.
    std::vector<std::string> out;
    std::function<void(const platform::PropertyList::Array&)> walk = [&](const platform::PropertyList::Array& list) {
      for (const auto& entry : list) {
        const auto* d = entry.asDictionary();
        if (!d) continue;
        if (auto n = d->find("name"); n != d->end() && n->second.asString()) out.push_back(*n->second.asString());
        if (auto c = d->find("children"); c != d->end() && c->second.asArray()) walk(*c->second.asArray());
      }
    };
    if (auto stored = user.defaults->object("ConnectionOrder"); stored && stored->asArray()) walk(*stored->asArray());
    return out;
  }
  fs::path dataFolder(const std::string& uid) { return Application::userSupportFolder() / "OpenVPN" / uid; }
  void writeDataFolder(const std::string& uid, const std::string& text = "client\n") {
    fs::create_directories(dataFolder(uid));
    std::ofstream(dataFolder(uid) / "config.conf") << text;
  }

};

// --- delete ----------------------------------------------------------------------------------------

TEST_F(PaneItemsTest, TheDeleteSheetTextsFollowWhatIsSelected) {
  // c2 is left nameless on purpose, to see the fallback name in the sheet's text.
  paneConnection("c1", "Office");
  paneConnection("c2");
  for (const char* uid : {"c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11"}) paneConnection(uid, uid);
  open({conn("c1"), conn("c2"),
        folder("Work", {conn("c3"), conn("c4"), folder("Deep", {conn("c5"), conn("c6"), conn("c7"), conn("c8"), conn("c9")})}),
        folder("Empty", {}), folder("Spare", {}), folder("Two", {conn("c10"), conn("c11")})});
  // Items are counted one level deep: Work holds c3, c4 and Deep, which makes 3, and the five
  // connections inside Deep do not count. Office, the unnamed connection, Work and Two give 3 + 2
  // = 5 items. Folders that hold nothing drop the clause about items.
  struct Case {
    std::vector<std::string> rows;
    const char* title;
    const char* message;
  } cases[] = {
      {{"Office"}, "Delete Connection", "Are you sure you want to delete the connection 'Office'?"},
      {{"Unnamed Connection"}, "Delete Connection", "Are you sure you want to delete the connection 'Unnamed Connection'?"},
      {{"Empty"}, "Delete Folder", "Are you sure you want to delete the folder 'Empty'?"},
      {{"Work"}, "Delete Folder", "Are you sure you want to delete the folder 'Work' and its 3 item/s?"},
      {{"Office", "Unnamed Connection"}, "Delete Connections", "Are you sure you want to delete the 2 selected connections?"},
      {{"Empty", "Spare"}, "Delete Folders", "Are you sure you want to delete the 2 selected folders?"},
      {{"Two", "Empty"}, "Delete Folders", "Are you sure you want to delete the 2 selected folders and their 2 item/s?"},
      {{"Office", "Empty"}, "Delete Items",
       "Are you sure you want to delete the 1 selected connection/s and the 1 selected folder/s?"},
      {{"Office", "Unnamed Connection", "Work", "Two"}, "Delete Items",
       "Are you sure you want to delete the 2 selected connection/s and the 2 selected folder/s (and their 5 item/s)?"},
  };
  // Taken once before the loop, so a Cancel that deleted something in any case shows up at the
  // end.
  const std::string before = TreeTest::outline(*tree);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    list().selectRowIndexes(rowsOf(c.rows), false);
    pane().removeConnButton->performClick();
    ASSERT_TRUE(sheetUp(pane().deleteConfirmWin));
    EXPECT_EQ(pane().deleteWinTitle->stringValue(), c.title);
    EXPECT_EQ(pane().deleteWinMessage->stringValue(), c.message);
    // Delete is the rightmost button.
    EXPECT_GT(pane().deleteWinButtonDelete->frame().x(), pane().deleteWinButtonCancel->frame().x());
    pane().deleteWinButtonCancel->performClick();
    EXPECT_FALSE(window().attachedSheet());
    EXPECT_EQ(list().selectedRowIndexes(), rowsOf(c.rows)) << "Cancel leaves the selection";
  }
  EXPECT_EQ(TreeTest::outline(*tree), before) << "Cancel deletes nothing";
  EXPECT_EQ(manager->snapshot().size(), 11u);
}

TEST_F(PaneItemsTest, NoSheetForNothingSelectedOrAConnectionThatIsGone) {
  paneConnection("c1", "Office");
  paneConnection("c2", "Gone");
  open({conn("c1"), conn("c2")});
  // Removing the connection from the manager leaves its row in the tree, which makes that row
  // stale.
  manager->connectionsQueue->sync([&] { manager->removeConnection("c2"); });
  // An empty list of items must be turned away here as well, not just by the disabled button.
  pane().confirmDelete({});
  EXPECT_FALSE(window().attachedSheet());
  list().selectRowIndexes({1}, false);
  pane().removeConnectionWithSender();
  EXPECT_FALSE(window().attachedSheet());
  // Two rows, one of them stale, still ask.
  list().selectRowIndexes({0, 1}, false);
  // The title counts the selected rows, so the stale one still makes it plural.
  pane().removeConnectionWithSender();
  EXPECT_TRUE(sheetUp(pane().deleteConfirmWin));
  EXPECT_EQ(pane().deleteWinTitle->stringValue(), "Delete Connections");
}

TEST_F(PaneItemsTest, DeletingAFolderRemovesEveryConnectionBelowItWithItsDataAndSavedSecrets) {
  if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
  // Has to stand before the first Keychain call, so that the secrets go to this test's session and
  // not to the user's keyring.
  platform::test::SecretServiceSession session(true);
  paneConnection("k1", "Keep");
  for (const char* uid : {"a1", "a2", "a3"}) {
    paneConnection(uid, std::string("Name ") + uid);
    writeDataFolder(uid);
    Keychain::perform([&] {
      Keychain::saveLogin("user", "pw", Keychain::service("openvpn", uid));
      Keychain::saveItem("key-pass", Keychain::service("openvpn", uid), "password:Private Key");
    });
  }
  // Proves that saving works at all; without it the empty logins expected after the deletion would
  // also pass if nothing had ever been stored.
  ASSERT_EQ(Keychain::login("openvpn", "a3"), (Keychain::Login{"user", "pw"}));
  // k1 gets a folder and a login of its own as the control: deleting its neighbours must leave
  // both.
  writeDataFolder("k1");
  Keychain::perform([] { Keychain::saveLogin("keeper", "pw", Keychain::service("openvpn", "k1")); });
  // Each of the three nested folders holds one connection. Work stays collapsed and is the sole
  // selected row, so the deletion must walk the tree itself and cannot rely on rows.
  open({conn("k1"), folder("Work", {conn("a1"), folder("Inner", {conn("a2"), folder("Deepest", {conn("a3")})})})});
  ASSERT_EQ(rowOf("Work"), 1);
  list().selectRowIndexes({1}, false);
  pane().removeConnButton->performClick();
  ASSERT_TRUE(sheetUp(pane().deleteConfirmWin));
  pane().deleteWinButtonDelete->performClick();
  // Lets the work queued by the deletion finish before the results are read.
  drain();

  EXPECT_FALSE(window().attachedSheet());
  EXPECT_EQ(TreeTest::outline(*tree), "k1");
  for (const char* uid : {"a1", "a2", "a3"}) {
    SCOPED_TRACE(uid);
    EXPECT_FALSE(fs::exists(dataFolder(uid)));
    EXPECT_EQ(Keychain::login("openvpn", uid), Keychain::Login{});
    EXPECT_EQ(Keychain::password("openvpn", "Private Key", uid), std::nullopt);
    EXPECT_FALSE(manager->connection(uid));
  }
  EXPECT_TRUE(fs::exists(dataFolder("k1") / "config.conf"));
  EXPECT_EQ(Keychain::login("openvpn", "k1"), (Keychain::Login{"keeper", "pw"}));
  EXPECT_EQ(storedNames(), std::vector<std::string>{"k1"});
  EXPECT_EQ(list().numberOfRows(), 1);
  EXPECT_TRUE(list().selectedRowIndexes().empty());
  // The selection went with the deleted rows, so the buttons that need one must be off again.
  EXPECT_FALSE(pane().removeConnButton->isEnabled());
  EXPECT_FALSE(pane().editConnButton->isEnabled());
  EXPECT_FALSE(pane().otherConnButton->isEnabled());
}

TEST_F(PaneItemsTest, ConnectionsGoBeforeFoldersAndTheDetailsWindowClosesWithTheLast) {
  auto office = paneConnection("c1", "Office");
  auto inner = paneConnection("c2", "Inner");
  office->set(State::connected);
  open({conn("c1"), folder("Work", {conn("c2")})});
  expandAll();
  delegate->detailsWindow->showWindow();
  // The folder and the connection inside it, selected together: the connection goes first.
  list().selectRowIndexes(rowsOf({"Work", "Inner"}), false);
  pane().removeConnectionWithSender();
  // Inner is counted twice, once as the selected connection and once as the folder's item, because
  // the text adds up the selection as it stands. The deletion must still cope with Inner being
  // gone when it comes to the folder.
  EXPECT_EQ(pane().deleteWinMessage->stringValue(),
            "Are you sure you want to delete the 1 selected connection/s and the 1 selected folder/s (and their 1 item/s)?");
  pane().deleteWinButtonDelete->performClick();
  drain();
  EXPECT_EQ(TreeTest::outline(*tree), "c1");
  EXPECT_TRUE(delegate->detailsWindow->window()->isVisible()) << "a connection is left";

  // A connected connection is disconnected for the deletion; the window closes with it.
  choose(rowOf("Office"), "Delete");
  ASSERT_TRUE(sheetUp(pane().deleteConfirmWin));
  pane().deleteWinButtonDelete->performClick();
  drain();
  // The recorded text is the word "manual" for a disconnect asked for by the user, followed by the
  // reason.
  EXPECT_EQ(office->disconnectReasons, std::vector<std::string>{"manual Connection Deleted"});
  EXPECT_EQ(TreeTest::outline(*tree), "");
  EXPECT_FALSE(delegate->detailsWindow->window()->isVisible());
}

TEST_F(PaneItemsTest, DeletingWaitsWithTheMainQueueRunningUntilTheConnectionHasDisconnected) {
  auto live = paneConnection("c1", "Live");
  // Must be set before the click: the disconnect then ends in a block on the main queue, which can
  // run only if the waiting deletion keeps serving that queue.
  live->disconnectsOnMainQueue = true;
  live->set(State::connected);
  writeDataFolder("c1");
  open({conn("c1")});
  list().selectRowIndexes({0}, false);
  pane().removeConnectionWithSender();
  // Both stay empty if the callback never runs, and an empty value equals neither true nor false,
  // so the checks below would fail.
  std::optional<bool> sheetUpMeanwhile, deleteEnabledMeanwhile;
  // Runs inside the click on Delete, while the deletion is still waiting, and records what the
  // user would see at that moment.
  live->atDisconnect = [&] {
    sheetUpMeanwhile = sheetUp(pane().deleteConfirmWin);
    deleteEnabledMeanwhile = pane().deleteWinButtonDelete->isEnabled();
  };
  // The click returns after the whole deletion. If the main queue stood still, the queued
  // disconnect could not run and the click would last until its wait gave up, which the limit of 5
  // seconds reveals.
  const auto started = std::chrono::steady_clock::now();
  pane().deleteWinButtonDelete->performClick();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait ran out instead";
  EXPECT_EQ(live->folderPresentAtDisconnect, true) << "the folder went while the connection was still up";
  EXPECT_EQ(live->stateWithReason().state, State::disconnected);
  EXPECT_FALSE(fs::exists(dataFolder("c1")));
  EXPECT_FALSE(manager->connection("c1"));
  EXPECT_EQ(sheetUpMeanwhile, true);
  EXPECT_EQ(deleteEnabledMeanwhile, false) << "a second Delete could start while the first waits";
  EXPECT_FALSE(window().attachedSheet());
  EXPECT_TRUE(pane().deleteWinButtonDelete->isEnabled()) << "ready for the next question";
}

TEST_F(PaneItemsTest, ADeleteFromTheContextMenuActsOnTheClickedRowAlone) {
  paneConnection("c1", "Office");
  paneConnection("c2", "Home");
  paneConnection("c3", "Lab");
  open({conn("c1"), conn("c2"), conn("c3")});
  // The rows on either side of the clicked one are selected, so a deletion that followed the
  // selection would take Office and Lab instead of Home.
  list().selectRowIndexes({0, 2}, false);
  choose(1, "Delete");
  EXPECT_EQ(list().selectedRowIndexes(), std::set<int>{1});
  ASSERT_TRUE(sheetUp(pane().deleteConfirmWin));
  EXPECT_EQ(pane().deleteWinMessage->stringValue(), "Are you sure you want to delete the connection 'Home'?");
  pane().deleteWinButtonDelete->performClick();
  drain();
  EXPECT_EQ(TreeTest::outline(*tree), "c1 c3");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"c1", "c3"}));
}

// Counts the refreshes that ask for no connection in particular.
class CountingDetails : public DetailsWindowController {
 public:
  int refreshesOfAny = 0;
  // A null connection means "refresh whatever is shown". Calls for one certain connection are
  // passed on uncounted.
  void updateDetails(const std::shared_ptr<VPNGUIConnection>& connection) override {
    if (!connection) ++refreshesOfAny;
    DetailsWindowController::updateDetails(connection);
  }
};

TEST_F(PaneItemsTest, RefreshingTheDetailsWindowClosesItOnlyWhenNoConnectionIsLeft) {
  paneConnection("c1", "Office");
  open({conn("c1")});
  auto details = std::make_shared<CountingDetails>();
  delegate->detailsWindow = details;
  details->showWindow();
  // Showing the window may refresh it as well, so the later counts are measured from here.
  const int shown = details->refreshesOfAny;
  delegate->refreshDetailsWindow();
  EXPECT_TRUE(details->window()->isVisible());
  EXPECT_EQ(details->refreshesOfAny, shown + 1);
  manager->connectionsQueue->sync([&] { manager->removeConnection("c1"); });
  delegate->refreshDetailsWindow();
  EXPECT_FALSE(details->window()->isVisible());
  // With no connection left the window closes without a refresh, so the count stays where it was.
  EXPECT_EQ(details->refreshesOfAny, shown + 1);
  delegate->detailsWindow.reset();
  delegate->refreshDetailsWindow();  // no window: nothing to do
}

// --- context menu ----------------------------------------------------------------------------------

class PaneMenuTest : public PaneItemsTest {
 protected:
  // Brings one connection into each state that the menu tells apart, and makes one row stale.
  // States are set after open(), on rows that already exist.
  void SetUp() override {
    PaneItemsTest::SetUp();
    idle = paneConnection("c1", "Idle");
    going = paneConnection("c2", "Going");
    starting = paneConnection("c3", "Starting");
    asking = paneConnection("c4", "Asking");
    up = paneConnection("c5", "Up");
    paneConnection("c6", "Stale");
    open({folder("Work", {}), conn("c1"), conn("c2"), conn("c3"), conn("c4"), conn("c5"), conn("c6")});
    // Done after open(), so that the row is already in the tree and outlives its connection.
    manager->connectionsQueue->sync([&] { manager->removeConnection("c6"); });
    // Must precede the disconnect; otherwise Going would be disconnected at once and its menu
    // would offer an enabled Connect.
    going->disconnectsAtOnce = false;
    going->set(State::connected);
    going->disconnect(false, std::string("test"));
    starting->set(State::connecting);
    asking->set(State::authenticating);
    up->set(State::connected);
  }
  std::shared_ptr<PaneConnection> idle, going, starting, asking, up;
};

// Each row is clicked without Option and then with it, and the next row starts without it again.
// An item added for Option must therefore also go away when the menu is opened anew.
TEST_F(PaneMenuTest, ItemsFollowTheClickedRowItsStateAndTheOptionKey) {
  const std::string tail = "- Edit Duplicate Delete - Details... Connection Log... - Sort[Sort All...]";
  const std::string optionTail =
      "- Edit Duplicate Delete View Configuration Data - Details... Connection Log... - Sort[Sort All...]";
  // The two texts are the menu with the Option key up and down. A folder has no configuration to
  // view, so Option changes nothing there; a stale row keeps the connection's items apart from
  // Connect or Disconnect.
  struct Case {
    const char* row;  // empty: below the last row
    std::string up, down;
  } cases[] = {
      {"Work", "Edit Delete - Sort[Sort All... Sort Folder...]", "Edit Delete - Sort[Sort All... Sort Folder...]"},
      {"Idle", "Connect " + tail, "Connect " + optionTail},
      {"Going", "(Connect) " + tail, "(Connect) " + optionTail},
      {"Starting", "Disconnect " + tail, "Disconnect " + optionTail},
      {"Asking", "Disconnect " + tail, "Disconnect " + optionTail},
      {"Up", "Disconnect " + tail, "Disconnect " + optionTail},
      {"c6", tail, optionTail},
      {"", "- Sort[Sort All...]", "- Sort[Sort All...]"},
  };
  for (const auto& c : cases) {
    for (const bool option : {false, true}) {
      SCOPED_TRACE(std::string(c.row) + (option ? " with Option" : ""));
      platform::Point at;
      if (*c.row) {
        at = screenPointOfRow(rowOf(c.row));
      } else {
        // A point 40 below the last row's lower edge hits the list but no row, and the clicked row
        // is then -1.
        const Rect last = list().rectOfRow(list().numberOfRows() - 1);
        at = window().convertPointToScreen(list().convertPointTo({last.x() + 40, last.maxY() + 40}, nullptr));
      }
      host->rightClickAt(at, option ? platform::ModifierFlags::option : 0);
      // The menu is built from the clicked row, so a miss here would make the comparisons below
      // meaningless.
      ASSERT_EQ(list().clickedRow(), *c.row ? rowOf(c.row) : -1);
      const platform::Menu& menu = *pane().popupMenu;
      EXPECT_EQ(describe(menu), option ? c.down : c.up);
      // Over a row the items act on it, the Sort item included. Below the rows the remaining
      // top-level items have no target, but the entries of the sort menu still do, since sorting
      // needs no row.
      EXPECT_TRUE(*c.row ? allTargeted(menu) : noneTargeted(menu));
      EXPECT_TRUE(allTargeted(*pane().sortMenu));
      for (const auto& item : menu.items()) EXPECT_EQ(item->keyEquivalent(), "");
    }
  }
  EXPECT_TRUE(list().selectedRowIndexes().empty()) << "a right click selects nothing";
}

TEST_F(PaneMenuTest, ConnectTogglesTheClickedConnectionThroughTheManager) {
  // Selects a different row from the one clicked next, so that acting on the selection would
  // disconnect Up and be noticed.
  list().selectRowIndexes({rowOf("Up")}, false);
  choose(rowOf("Idle"), "Connect");
  // The start may happen off the main thread, so draining is not enough: the count is polled, for
  // at most 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (idle->attempts == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(idle->attempts, 1);
  EXPECT_TRUE(up->disconnectReasons.empty()) << "the selection is not acted on";

  choose(rowOf("Up"), "Disconnect");
  // The first word marks the disconnect as asked for by the user; the second is the reason given,
  // which differs from that of a deletion.
  EXPECT_EQ(up->disconnectReasons, std::vector<std::string>{"manual Manual"});
  // A disconnecting connection's greyed Connect does nothing.
  choose(rowOf("Going"), "Connect");
  EXPECT_EQ(going->attempts, 0);
  EXPECT_EQ(going->stateWithReason().state, State::disconnecting);
}

TEST_F(PaneMenuTest, DetailsAndLogShowTheClickedConnectionOnTheirPage) {
  auto& details = *delegate->detailsWindow;
  // A stale row still lists the item, so the action has to find the connection missing and leave
  // the window closed.
  choose(rowOf("c6"), "Details...");
  EXPECT_FALSE(details.window()->isVisible()) << "a stale row shows nothing";

  choose(rowOf("Up"), "Details...");
  EXPECT_TRUE(details.window()->isVisible());
  EXPECT_EQ(details.currentConnection(), up);
  // The area's content tells which page is up: the graph for Details and, further down, the log
  // for Connection Log.
  EXPECT_EQ(details.viewArea->contentView().get(), static_cast<platform::View*>(details.graphView.get()));

  choose(rowOf("Idle"), "Connection Log...");
  EXPECT_EQ(details.currentConnection(), idle);
  EXPECT_EQ(details.viewArea->contentView(), details.logView);
}

TEST_F(PaneMenuTest, EditOnAFolderOpensTheFolderEditor) {
  choose(rowOf("Work"), "Edit");
  EXPECT_TRUE(sheetUp(pane().editFolderWin));
  // Closes the sheet again so that none is left attached when the fixture shuts its windows.
  pane().editFolderCancelWithSender();
}

// --- the configuration data sheet -----------------------------------------------------------------

TEST_F(PaneItemsTest, TheConfigurationSheetShowsTheGeneratedTextOfTheClickedConnection) {
  // The comments, the uneven spaces and the blank line do not come through when the text is
  // generated from the parsed configuration, so the sheet's text can be told apart from the
  // file's.
  const std::string stored = "# a comment\n  remote   vpn.example.com    1194\n\n;another\nclient\n";
  writeDataFolder("c1", stored);
  writeDataFolder("c2", "dev tun\nremote other.example.com 443\n");
  auto first = corvantis::OpenVPNConfiguration::fromReadURL(dataFolder("c1") / "config.conf");
  auto second = corvantis::OpenVPNConfiguration::fromReadURL(dataFolder("c2") / "config.conf");
  ASSERT_TRUE(first && second);
  first->setMetaCommand("name", {"First"});
  second->setMetaCommand("name", {"Second"});
  insert("c1", first);
  insert("c2", second);
  paneConnection("c3", "Stale");
  open({conn("c1"), conn("c2"), folder("Work", {}), conn("c3")});
  // Leaves the row of c3 stale for the last part of the test.
  manager->connectionsQueue->sync([&] { manager->removeConnection("c3"); });

  choose(rowOf("First"), "View Configuration Data", true);
  ASSERT_TRUE(sheetUp(pane().configurationDataWin));
  const std::string shown = pane().configurationDataTextView->string();
  // Equal to the generated text and different from the file: together these show that the sheet
  // does not simply load config.conf.
  EXPECT_EQ(shown, first->generateRawConfigurationData());
  EXPECT_NE(shown, stored);
  EXPECT_NE(shown.find("vpn.example.com"), std::string::npos);
  pane().configurationDataCloseButton->performClick();
  EXPECT_FALSE(window().attachedSheet());

  choose(rowOf("Second"), "View Configuration Data", true);
  ASSERT_TRUE(sheetUp(pane().configurationDataWin));
  EXPECT_EQ(pane().configurationDataTextView->string(), second->generateRawConfigurationData());
  // The same text view serves each opening, so the first connection's host must be gone from it.
  EXPECT_EQ(pane().configurationDataTextView->string().find("vpn.example.com"), std::string::npos);
  pane().closeConfigurationDataWithSender();

  // A folder or a stale row opens none, whatever the text view holds.
  for (const char* row : {"Work", "c3"}) {
    // The right click sets the clicked row. The action is then called directly, because a folder's
    // menu has no such item to choose, and it must check the row for itself.
    list().selectRowIndexes({}, false);
    host->rightClickAt(screenPointOfRow(rowOf(row)), platform::ModifierFlags::option);
    pane().popupMenu_viewConfiguration();
    EXPECT_FALSE(window().attachedSheet()) << row;
  }
}

// --- sort ------------------------------------------------------------------------------------------

class PaneSortTest : public PaneItemsTest {
 protected:
  using Availability = PreferencesConnectionsView::SortAvailability;

  // Display names by level: "Home Mail[M1 M2 Sub[S1]] Other".
  static std::string names(MenuObject& node) {
    // Reads the tree's nodes and not the list's rows, so collapsed folders are covered too.
    std::string out;
    for (const auto& child : node.subObjects) {
      if (!out.empty()) out += " ";
      out += child->displayName();
      if (child->isFolder()) out += "[" + names(*child) + "]";
    }
    return out;
  }
  // Every text field's text in the alert sheet, top to bottom as added.
  static void texts(const platform::View& view, std::vector<std::string>& out) {
    for (const auto& sub : view.subviews()) {
      if (auto field = std::dynamic_pointer_cast<platform::TextField>(sub)) out.push_back(field->stringValue());
      texts(*sub, out);
    }
  }
  static platform::Button* button(const platform::View& view, const std::string& title) {
    // Depth first, so the first button with this title wins; null when there is none.
    for (const auto& sub : view.subviews()) {
      auto b = std::dynamic_pointer_cast<platform::Button>(sub);
      if (b && b->title() == title) return b.get();
      if (auto* found = button(*sub, title)) return found;
    }
    return nullptr;
  }
  PreferencesAlertWindow& alert() { return *pane().sortAlertWindow; }
  bool alertShows(const std::string& title, const std::string& message) {
    // The sheet must be the alert's own window, as another sheet could be attached to the same
    // parent.
    if (!alert().window || window().attachedSheet() != alert().window.get()) return false;
    std::vector<std::string> shown;
    texts(*alert().window->contentView(), shown);
    return std::find(shown.begin(), shown.end(), title) != shown.end() &&
           std::find(shown.begin(), shown.end(), message) != shown.end();
  }
  void answer(const std::string& title) {
    // A failed ASSERT in a helper leaves just the helper, so the calling test goes on and fails at
    // its own checks.
    ASSERT_TRUE(alert().window);
    auto* b = button(*alert().window->contentView(), title);
    ASSERT_TRUE(b) << title;
    b->performClick();
    drain();
  }
  void clickBelowTheRows() {
    // Needs at least one row to measure from; the test of the empty list clicks at a fixed point
    // instead.
    const Rect last = list().rectOfRow(list().numberOfRows() - 1);
    host->rightClickAt(window().convertPointToScreen(list().convertPointTo({last.x() + 40, last.maxY() + 40}, nullptr)));
  }
};

TEST_F(PaneSortTest, WhatIsOfferedFollowsTheClickedRowAndTheSelection) {
  for (const auto& [uid, name] : std::vector<std::pair<const char*, const char*>>{
           {"h", "Home"}, {"m1", "M1"}, {"m2", "M2"}, {"s1", "S1"}, {"o", "Other"}})
    paneConnection(uid, name);
  open({conn("h"), folder("Mail", {conn("m1"), conn("m2"), folder("Sub", {conn("s1")})}), conn("o")});
  expandAll();
  ASSERT_EQ(list().numberOfRows(), 7);
  // The folder item is a separate offer on top of sorting all, and both stay without counts.
  const Availability onlyAll{.allOffered = true};
  const Availability folderSort{.allOffered = true, .folderOffered = true};
  // Two or more selected items can be sorted if they share a parent and the clicked row is among
  // them. The three numbers are the items in total, then connections and folders: Mail with Other
  // gives 2, 1, 1. A selection across levels, such as M1 with Other, takes away the folder sort as
  // well, while Home with Other leaves it for Mail.
  struct Case {
    const char* clicked;  // empty: below the rows
    std::vector<std::string> selected;
    Availability expected;
    const char* sortItems;
  } cases[] = {
      {"Home", {"Other"}, onlyAll, "Sort All..."},
      {"Home", {"Home"}, onlyAll, "Sort All..."},
      {"Mail", {}, folderSort, "Sort All... Sort Folder..."},
      {"Mail", {"Mail"}, folderSort, "Sort All... Sort Folder..."},
      {"Mail", {"Home", "Other"}, folderSort, "Sort All... Sort Folder..."},
      {"Mail", {"M1", "Other"}, onlyAll, "Sort All..."},
      {"M1", {"M1", "Other"}, onlyAll, "Sort All..."},
      {"M1", {"M1", "M2"}, {true, true, false, 2, 2, 0}, "Sort All... Sort 2 Items..."},
      {"Mail", {"Mail", "Other"}, {true, true, false, 2, 1, 1}, "Sort All... Sort 2 Items..."},
      {"Sub", {"M2", "Sub"}, {true, true, false, 2, 1, 1}, "Sort All... Sort 2 Items..."},
      {"", {"M1", "M2"}, onlyAll, "Sort All..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clicked) + " over " + std::to_string(c.selected.size()) + " selected");
    list().selectRowIndexes(rowsOf(c.selected), false);
    if (*c.clicked)
      rightClick(rowOf(c.clicked));
    else
      clickBelowTheRows();
    EXPECT_EQ(pane().sortAvailability(), c.expected);
    EXPECT_EQ(describe(*pane().sortMenu), c.sortItems);
  }
}

TEST_F(PaneSortTest, AnEmptyListOffersNothingAndListsSortAllDisabled) {
  open({});
  EXPECT_EQ(pane().sortAvailability(), Availability{});
  // A fixed point inside the list, as there is no row to take one from.
  host->rightClickAt(window().convertPointToScreen(list().convertPointTo({60, 40}, nullptr)));
  EXPECT_EQ(describe(*pane().popupMenu), "- Sort[(Sort All...)]");
  // Called past the disabled item, to show that the question itself checks what is offered.
  pane().confirmSort("all");
  EXPECT_FALSE(pane().pendingSort);
  EXPECT_FALSE(window().attachedSheet());
}

TEST_F(PaneSortTest, TheThreeQuestionsAndTheirCheckbox) {
  for (const auto& [uid, name] : std::vector<std::pair<const char*, const char*>>{
           {"h", "Home"}, {"m1", "M1"}, {"m2", "M2"}, {"s1", "S1"}, {"f1", "F1"}, {"o", "Other"}})
    paneConnection(uid, name);
  open({conn("h"), folder("Mail", {conn("m1"), conn("m2"), folder("Sub", {conn("s1")})}), folder("Flat", {conn("f1")}),
        conn("o")});
  expandAll();
  // The checkbox is on and enabled when a folder is among the items to be sorted, and off and
  // disabled otherwise. Mail has Sub inside and gets it; Flat holds one connection and does not.
  // The item count is one level deep: M1, M2 and Sub make 3.
  struct Case {
    const char* clicked;
    std::vector<std::string> selected;
    const char* choice;
    const char* title;
    const char* message;
    bool checkbox;
  } cases[] = {
      {"Home", {}, "Sort All...", "Sort All Items",
       "Are you sure you want to sort all items? All connections and folders will be sorted alphabetically.", true},
      {"Mail", {}, "Sort Folder...", "Sort Folder",
       "Are you sure you want to sort items in the folder 'Mail'? The folder contains 3 items which will be sorted "
       "alphabetically.",
       true},
      {"Flat", {}, "Sort Folder...", "Sort Folder",
       "Are you sure you want to sort items in the folder 'Flat'? The folder contains 1 items which will be sorted "
       "alphabetically.",
       false},
      {"M1", {"M1", "M2"}, "Sort 2 Items...", "Sort Selected Items",
       "Are you sure you want to sort the 2 selected items? The items will be sorted alphabetically.", false},
      {"Home", {"Home", "Mail", "Other"}, "Sort 3 Items...", "Sort Selected Items",
       "Are you sure you want to sort the 3 selected items? The items will be sorted alphabetically.", true},
  };
  // Compared after the loop, since Cancel must leave the order alone in each of the cases.
  const std::string before = names(*tree);
  // An empty stored tree: any save would fill it.
  user.defaults->set("ConnectionOrder", platform::PropertyList(platform::PropertyList::Array{}));
  ASSERT_TRUE(storedNames().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    list().selectRowIndexes(rowsOf(c.selected), false);
    choose(rowOf(c.clicked), c.choice);
    ASSERT_TRUE(alertShows(c.title, c.message));
    ASSERT_TRUE(alert().checkboxControl);
    EXPECT_EQ(alert().checkboxControl->title(), "Sort items in nested folders");
    EXPECT_EQ(alert().checkboxControl->state() == platform::ControlState::on, c.checkbox);
    EXPECT_EQ(alert().checkboxControl->isEnabled(), c.checkbox);
    // The pending sort keeps the row that was clicked with the question, and Cancel has to clear
    // it so that no later answer finds it.
    ASSERT_TRUE(pane().pendingSort);
    EXPECT_EQ(pane().pendingSort->second, rowOf(c.clicked));
    answer("Cancel");
    EXPECT_FALSE(window().attachedSheet());
    EXPECT_FALSE(pane().pendingSort);
  }
  EXPECT_EQ(names(*tree), before) << "Cancel sorts nothing";
  EXPECT_TRUE(storedNames().empty()) << "Cancel saves nothing";

  // A mode that is not offered asks nothing.
  list().selectRowIndexes({}, false);
  rightClick(rowOf("Home"));
  // Home is no folder, nothing is selected, and the third mode does not exist; each is refused
  // before a sheet is opened.
  pane().confirmSort("folder");
  pane().confirmSort("selected");
  pane().confirmSort("sideways");
  EXPECT_FALSE(window().attachedSheet());
  EXPECT_FALSE(pane().pendingSort);
}

TEST_F(PaneSortTest, SortingAllOrdersByNameWithoutNumbersOrGroupingAndKeepsEqualNamesInOrder) {
  for (const auto& [uid, name] : std::vector<std::pair<const char*, const char*>>{
           {"s9", "Server 9"}, {"s10", "Server 10"}, {"h", "Home"}, {"b", "beta"}, {"A", "Alpha"}, {"a", "alpha"},
           {"z", "Zed"}, {"a2", "alpha"}, {"A2", "Alpha"}})
    paneConnection(uid, name);
  // Names compare without regard to case and character by character, so "Server 10" comes before
  // "Server 9" because 1 is below 9. Mail takes its place among the connections by name. Alpha and
  // alpha tie and keep their present order: A before a at the top level, but a2 before A2 inside
  // Mail.
  open({conn("s9"), conn("s10"), folder("Mail", {conn("z"), conn("a2"), conn("A2")}), conn("h"), conn("b"), conn("A"),
        conn("a")});
  choose(rowOf("Home"), "Sort All...");
  ASSERT_TRUE(alert().checkboxControl);
  alert().checkboxControl->performClick();  // nesting off: Mail keeps its order
  ASSERT_EQ(alert().checkboxControl->state(), platform::ControlState::off);
  answer("Sort");
  EXPECT_EQ(names(*tree), "Alpha alpha beta Home Mail[Zed alpha Alpha] Server 10 Server 9");
  EXPECT_FALSE(pane().pendingSort);
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"A", "a", "b", "h", "Mail", "z", "a2", "A2", "s10", "s9"}));
  // The status menu's rows moved with the nodes.
  EXPECT_EQ(rows(*statusMenu).substr(0, 22), "Alpha alpha beta Home ");

  // With nesting on Mail is sorted too, its alpha staying above its Alpha.
  choose(rowOf("Home"), "Sort All...");
  // A new question starts with nesting on again, although it was turned off for the last one.
  EXPECT_EQ(alert().checkboxControl->state(), platform::ControlState::on);
  answer("Sort");
  EXPECT_EQ(names(*tree), "Alpha alpha beta Home Mail[alpha Alpha Zed] Server 10 Server 9");
}

TEST_F(PaneSortTest, SelectedItemsGatherAtTheFirstOnesPlaceAndAFolderSortsItsOwnChildren) {
  for (const auto& [uid, name] : std::vector<std::pair<const char*, const char*>>{
           {"n1", "E"}, {"n2", "D"}, {"n3", "C"}, {"n4", "B"}, {"n5", "A"}, {"d1", "Y"}, {"d2", "X"}})
    paneConnection(uid, name);
  open({folder("F", {conn("n1"), conn("n2"), conn("n3"), conn("n4"), conn("n5"), folder("Deep", {conn("d1"), conn("d2")})})});
  expandAll();
  // D and B stand at places 1 and 3 of E D C B A. Sorted, they become B D and are put together at
  // place 1, while the others close up behind them: E B D C A.
  list().selectRowIndexes(rowsOf({"D", "B"}), false);
  choose(rowOf("D"), "Sort 2 Items...");
  EXPECT_FALSE(alert().checkboxControl->isEnabled());
  answer("Sort");
  EXPECT_EQ(names(*tree), "F[E B D C A Deep[Y X]]");

  list().selectRowIndexes({}, false);
  choose(rowOf("F"), "Sort Folder...");
  EXPECT_EQ(alert().checkboxControl->state(), platform::ControlState::on);
  // Turns nesting off: Deep still moves between D and E by its own name, but its children keep the
  // order Y X. The second sort leaves nesting on and turns them into X Y.
  alert().checkboxControl->performClick();
  answer("Sort");
  EXPECT_EQ(names(*tree), "F[A B C D Deep[Y X] E]");
  choose(rowOf("F"), "Sort Folder...");
  answer("Sort");
  EXPECT_EQ(names(*tree), "F[A B C D Deep[X Y] E]");
  // Connections are stored by uid, so A to E read n5 to n1, and the new order must have been saved
  // down to Deep's children.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"F", "n5", "n4", "n3", "n2", "Deep", "d2", "d1", "n1"}));
}

TEST_F(PaneSortTest, TheAnswerIsJudgedAgainstTheRowTheQuestionWasAskedAbout) {
  for (const auto& [uid, name] : std::vector<std::pair<const char*, const char*>>{{"h", "Home"}, {"m1", "M2"}, {"m2", "M1"}})
    paneConnection(uid, name);
  open({conn("h"), folder("Mail", {conn("m1"), conn("m2")})});
  choose(rowOf("Mail"), "Sort Folder...");
  ASSERT_TRUE(pane().pendingSort);
  // Another right click while the sheet is up moves the clicked row, not the question's.
  rightClick(rowOf("Home"));
  EXPECT_TRUE(pane().sortAvailability().folderOffered);
  answer("Sort");
  EXPECT_EQ(names(*tree), "Home Mail[M1 M2]");
}

}  // namespace
}  // namespace tamberlyn::testing
