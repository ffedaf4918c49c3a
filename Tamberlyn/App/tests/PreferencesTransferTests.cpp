// The Connections pane's import (files, folders, server profiles), export (bundle folders and
// archives, read back by the application's file handler) and drag and drop, on the headless
// host over the real tree, manager and tools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "CorvantisCore/Core/Platform.hpp"
#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/Window.hpp"
#include "Tamberlyn/App/tests/PreferencesWindowTestSupport.hpp"

namespace tamberlyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace DragOperation = platform::DragOperation;
using platform::ModalRequest;
namespace ModalResponse = platform::ModalResponse;

// A file that cannot be opened reads as an empty string and raises nothing. Binary mode leaves the
// bytes as they are, so two files can be compared exactly.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the entry itself and not what it points to, so a symbolic link gives its own mode. The
// mask keeps the permission, set-id and sticky bits. 0xFFFF lies above 07777, so a path that is
// not there can never match an expected mode.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Imports block a worker until the main loop has answered their alert. The tests therefore never
// wait by blocking: they queue the work, then poll with until(), and read the result from the
// requests the host recorded.
class TransferTest : public PreferencesWindowTest {
 protected:
  // Imports run on a worker, not on the test clock: a longer wait, the clock left alone.
  TransferTest() { pace = {std::chrono::seconds(20), std::chrono::milliseconds(0), std::chrono::milliseconds(2)}; }
  // Temporary folders made during a test land under its own root, where leftInTmp() can list them.
  // Setting the variable does not create the directory, so that is done here.
  void prepare() override {
    root.setEnvironment("TMPDIR", (root.path() / "tmp").string());
    fs::create_directories(root.path() / "tmp");
  }
  void addParts(const LaunchParts& standard) override { useLoadingManager(standard); }
  void prepareDelegate(TamberlynAppDelegate& made) override { made.appHasLaunched = true; }
  void TearDown() override {
    // No import may still be running into the next test.
    std::atomic<bool> idle{false};
    // The queue runs its blocks in order, so this marker runs only after the imports queued before
    // it. The block writes to a local variable, which is one more reason to wait for it before
    // returning.
    PreferencesConnectionsView::importQueue()->async([&] { idle = true; });
    until([&] { return idle.load(); });
    // The base class takes down what a running import still uses, so this comes after the wait.
    PreferencesWindowTest::TearDown();
  }
  // Only the test with a second window sets this member; in the others it is null.
  void closeWindows() override {
    if (other) other->close();
    PreferencesWindowTest::closeWindows();
  }

  // Creates the file under "source" in the test's root, parent folders included, and replaces an
  // older one of the same name. The stream is a temporary that closes at the end of its statement,
  // so the text is on disk when the path is returned.
  fs::path write(const fs::path& relative, const std::string& text) {
    const fs::path path = root.path() / "source" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A small configuration that imports, with the host as its mark: good("b") holds the line
  // "remote b 1194".
  static std::string good(const std::string& host) { return "client\nremote " + host + " 1194\n"; }

  // The alerts since the test began, oldest first, as copies. The list only grows, so a test
  // counts from an earlier size or picks an alert by its position.
  std::vector<ModalRequest> alerts() const {
    std::vector<ModalRequest> out;
    for (const auto& request : host->modalRequests())
      if (request.kind == ModalRequest::Kind::alert) out.push_back(request);
    return out;
  }
  // Runs the pane's import of the items on a worker, as the panel and the drop do, and answers
  // its one summary alert.
  ModalRequest importThroughPane(const std::vector<fs::path>& items) {
    // Taken before the import is queued, as the check below is for exactly one more alert.
    const std::size_t before = alerts().size();
    std::atomic<bool> finished{false};
    // The block holds references to the items and the flag, so this method must not return while
    // it runs.
    PreferencesConnectionsView::importQueue()->async([&] {
      pane().importConnections(items);
      finished = true;
    });
    // The waiting also turns the main loop, which the summary alert needs. A plain join here would
    // leave both threads waiting for each other.
    EXPECT_TRUE(until([&] { return finished.load(); }));
    const auto shown = alerts();
    EXPECT_EQ(shown.size(), before + 1);
    // With no alert at all the caller gets an empty request, whose title then fails its
    // comparison; back() on an empty vector would be undefined.
    return shown.empty() ? ModalRequest{} : shown.back();
  }
  // The display names of the root's connections, in tree order.
  std::vector<std::string> rootNames() {
    std::vector<std::string> names;
    // Looks at the top level only and leaves out folders, so the result can be shorter than the
    // list of nodes. A connection that is not found, or has no display name, still takes its place
    // as "?".
    for (const auto& node : tree->subObjects) {
      if (node->isFolder()) continue;
      // The manager's connections are looked up on its own queue, as other threads may be changing
      // them.
      auto c = manager->connectionsQueue->syncResult([&] { return manager->connection(node->name()); });
      auto configuration = c ? c->vpnConfiguration() : nullptr;
      names.push_back(configuration && configuration->displayName() ? *configuration->displayName() : "?");
    }
    return names;
  }
  std::set<std::string> leftInTmp() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path() / "tmp")) names.insert(entry.path().filename().string());
    return names;
  }
  // Runs a tool in the test's root. Every output line gets its newline back, the last one
  // included, and the loop that splits an archive listing depends on that. A run without output
  // gives an empty string.
  std::string run(const std::string& program, const std::vector<std::string>& arguments) {
    auto result = corvantis::Platform::runProcess(program, arguments, root.path(), std::nullopt, std::nullopt, true);
    std::string out;
    if (result.output)
      for (const auto& line : *result.output) out += line + "\n";
    return out;
  }

  // A screen point at `offset` points below the top of a row.
  platform::Point at(int row, double offset, platform::OutlineView* outline = nullptr) {
    // Without an outline of its own, the point is taken in the pane's list.
    auto& o = outline ? *outline : list();
    const platform::Rect r = o.rectOfRow(row);
    // Two conversions: from the outline to its window, which is what the null view means, and from
    // the window to the screen. The point lies 40 from the row's left edge; the offset decides
    // whether a drop falls on the row or between two.
    return o.window()->convertPointToScreen(o.convertPointTo({r.x() + 40, r.y() + offset}, nullptr));
  }

  // Held by the fixture so that closeWindows() can close it even after a test has stopped early.
  std::shared_ptr<platform::Window> other;
};

// --- import of files and folders ----------------------------------------------------------------

TEST_F(TransferTest, SummaryWordingFollowsTheItemsGivenAndTheOutcome) {
  struct Case {
    std::size_t given, imported, failed;
    const char* title;
    const char* message;
  };
  // When nothing was imported, the wording follows the number of items given and not the number of
  // failures: {1, 0, 3} stays in the singular, while {0, 0, 0} is in the plural. As soon as
  // something was imported, a failure count of zero gives the plain success text, whatever the
  // number of items.
  const Case cases[] = {
      {1, 0, 0, "The Connection Could Not Be Imported", "The file selected is not a valid Tamberlyn connection."},
      {1, 0, 3, "The Connection Could Not Be Imported", "The file selected is not a valid Tamberlyn connection."},
      {0, 0, 0, "The Connections Could Not Be Imported", "The selected files are not valid Tamberlyn connections."},
      {2, 0, 1, "The Connections Could Not Be Imported", "The selected files are not valid Tamberlyn connections."},
      {1, 4, 0, "Connection/s Imported",
       "Tamberlyn has successfully imported the connection/s. It is now available in your connection list."},
      {1, 2, 1, "A Connection Could Not Be Imported",
       "A connection could not be imported. All other connections (if any) have been imported successfully."},
      {3, 1, 2, "Connections Could Not Be Imported",
       "One or more connections could not be imported. All other connections (if any) have been imported "
       "successfully."},
  };
  for (const auto& c : cases) {
    const auto summary = PreferencesConnectionsView::importSummary(c.given, c.imported, c.failed);
    EXPECT_EQ(summary.title, c.title) << c.given << " " << c.imported << " " << c.failed;
    EXPECT_EQ(summary.message, c.message) << c.given << " " << c.imported << " " << c.failed;
  }
}

TEST_F(TransferTest, CollectsByExactExtensionInFileURLOrderSkippingBundlesInsideFolders) {
  // The base of the folder that is walked. Most of its files are there to test one rule of the
  // walk each.
  const fs::path tree = root.path() / "source" / "walk";
  write("walk/z.ovpn", good("z"));
  write("walk/{.ovpn", good("brace"));  // "%7B" sorts before "z", though '{' comes after it
  write("walk/.hidden.conf", good("h"));
  write("walk/deep/er/d.tmbz", "");
  // The extension is matched by case, so this one must be missing from the result.
  write("walk/X.OVPN", good("x"));
  write("walk/notes.txt", "");
  // A bundle met during the walk is passed over whole, so this configuration must not appear,
  // although the same layout does when the bundle is chosen directly.
  write("walk/Inner.tmbc/config.conf", good("inner"));
  write("walk/folder.ovpn/in.conf", good("in"));  // a folder is walked whatever its name
  fs::create_directories(tree / "locked");
  // Written before the folder loses its permissions; afterwards an ordinary user could not create
  // it.
  write("walk/locked/l.conf", good("l"));
  ::chmod((tree / "locked").c_str(), 0);
  // The parent path is the bundle folder itself, which is what a user would choose.
  const fs::path bundle = write("Chosen.tmbc/config.conf", good("chosen")).parent_path();
  const fs::path single = write("One.cxvpn", "");
  const fs::path capitals = write("Two.OVPN", good("two"));

  // The missing path, the capitalised extension and the text file add nothing and stop nothing.
  // The bundle is given with a trailing slash and must still be recognised as one.
  const auto found = PreferencesConnectionsView::collectImportableFiles(
      {tree, root.path() / "missing.ovpn", capitals, single, fs::path(bundle.string() + "/"), write("x.txt", "")});
  ::chmod((tree / "locked").c_str(), 0755);
  std::vector<std::string> relative;
  // Made relative to the source folder, as the test's root has a different path on each run.
  for (const auto& path : found) relative.push_back(path.lexically_relative(root.path() / "source").string());
  // In the order of the URL text: "%7B" before ".hidden", though '{' comes after '.' and 'z'.
  // Root reads the locked folder anyway; a user would not, and the walk would go on past it.
  std::vector<std::string> expected = {"Chosen.tmbc/config.conf",  "One.cxvpn",          "walk/{.ovpn",
                                       "walk/.hidden.conf",        "walk/deep/er/d.tmbz", "walk/folder.ovpn/in.conf",
                                       "walk/locked/l.conf",       "walk/z.ovpn"};
  // Index 6 is "walk/locked/l.conf", counted from zero. A change to the list above must keep this
  // number in step.
  if (::geteuid() != 0) expected.erase(expected.begin() + 6);
  EXPECT_EQ(relative, expected);
}

TEST_F(TransferTest, ImportsThroughThePaneAndSumsUpInOneAlert) {
  open({});
  struct Case {
    const char* what;
    std::vector<fs::path> items;
    const char* title;
    std::vector<std::string> added;  // display names appended to the root, in order
  };
  // This folder is given whole in one case, and the bundle inside it is chosen by itself in
  // another.
  const fs::path folder = root.path() / "source" / "mixed";
  write("mixed/b.conf", good("b"));
  write("mixed/sub/a.ovpn", good("a"));
  write("mixed/.h.ovpn", good("h"));
  write("mixed/X.OVPN", good("x"));
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the file has a proper extension but cannot be
  // read as a configuration. It is collected and then counted as a failure.
  write("mixed/bad.ovpn", "\xff\xfe not text");
  write("mixed/Kept.tmbc/config.conf", good("kept"));
  fs::create_directories(root.path() / "source" / "empty");
  // All files are written while this table is built, before the first case runs. The folder case
  // expects ".h", "b", "a", which is the order of the paths ".h.ovpn", "b.conf" and "sub/a.ovpn".
  // X.OVPN is not collected at all, so the case has one failure and not two. A loose file is named
  // after its stem, a chosen bundle "Imported Connection".
  const Case cases[] = {
      {"one good file", {write("Office.ovpn", good("office"))}, "Connection/s Imported", {"Office"}},
      {"a folder at depth with a hidden, a capitalised and a bad file",
       {folder},
       "A Connection Could Not Be Imported",
       {".h", "b", "a"}},
      {"a bundle chosen itself", {folder / "Kept.tmbc"}, "Connection/s Imported", {"Imported Connection"}},
      {"an empty folder", {root.path() / "source" / "empty"}, "The Connection Could Not Be Imported", {}},
      {"the same file in capitals", {write("Caps.OVPN", good("c"))}, "The Connection Could Not Be Imported", {}},
      {"three files, two bad",
       {write("t1.conf", good("t")), write("t2.conf", "\xff"), write("t3.conf", "\xfe")},
       "Connections Could Not Be Imported",
       {"t1"}},
      {"three bad files", {write("u1.conf", "\xff"), write("u2.conf", "\xff"), write("u3.conf", "\xff")},
       "The Connections Could Not Be Imported",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one tree and each adds to what the earlier ones left, so every case compares
    // with the names found at its start.
    const auto before = rootNames();
    const ModalRequest alert = importThroughPane(c.items);
    EXPECT_EQ(alert.title, c.title);
    auto expected = before;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // The whole list is compared, which also shows that the failed files left no entry and the
    // earlier connections kept their places.
    EXPECT_EQ(rootNames(), expected);
    // The list catches up on a later turn of the main loop. With no folders in this tree, its rows
    // and the root's nodes are equal in number.
    EXPECT_TRUE(until([&] { return list().numberOfRows() == static_cast<int>(tree->subObjects.size()); }));
  }
  // One alert for each case, so index 1 belongs to the second case and index 3 to the fourth.
  EXPECT_EQ(alerts()[1].message,
            "A connection could not be imported. All other connections (if any) have been imported successfully.");
  EXPECT_EQ(alerts()[3].message, "The file selected is not a valid Tamberlyn connection.");
}

TEST_F(TransferTest, ThePanelChoosesFilesOrFoldersAndACancelImportsNothing) {
  open({});
  host->scriptOpenPanel("", {ModalResponse::cancel, {}});
  pane().importConnectionWithSender();
  // Lets the panel open and be cancelled; without a turn of the loop nothing would have been asked
  // yet.
  drain();
  ASSERT_FALSE(host->modalRequests().empty());
  EXPECT_EQ(host->modalRequests().back().kind, ModalRequest::Kind::openPanel);
  EXPECT_TRUE(alerts().empty());

  host->scriptOpenPanel("", {ModalResponse::ok, {write("Panel.ovpn", good("panel"))}});
  pane().importConnectionWithSender();
  // The panel opens on the next turn of the loop, not inside the action.
  const std::size_t requests = host->modalRequests().size();
  // Several turns are needed: the panel opens, the import goes to the worker, and the alert comes
  // back to the main loop.
  EXPECT_TRUE(until([&] { return !alerts().empty(); }));
  EXPECT_GT(host->modalRequests().size(), requests);
  EXPECT_EQ(alerts().back().title, "Connection/s Imported");
  EXPECT_EQ(rootNames(), std::vector<std::string>{"Panel"});
  EXPECT_TRUE(until([&] { return list().numberOfRows() == 1; }));
}

// --- import from a server -----------------------------------------------------------------------

TEST_F(TransferTest, AServerProfileBecomesAConnectionAndItsTemporaryFolderGoes) {
  open({});
  const std::string text = good("server.example");
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::vector<std::uint8_t> notText{0xff, 0xfe, 'x'};
  // The sheet is put up by hand so that the next call can be seen to take it down.
  window().beginSheet(*pane().importFromServerWin);
  pane().importConnection(bytes, false);
  EXPECT_EQ(window().attachedSheet(), nullptr);
  pane().importConnection(bytes, true);
  // Not UTF-8, as text (which reads as empty) or as a file: no configuration, nothing imported.
  pane().importConnection(notText, true);
  pane().importConnection(notText, false);
  // The identifiers are copied out on the manager's queue, and the files are read afterwards.
  const auto uids = manager->connectionsQueue->syncResult([&] {
    std::vector<std::string> out;
    for (const auto& [uid, c] : manager->idToConnection) out.push_back(uid);
    return out;
  });
  // Two good imports out of four calls. An assertion, since the checks below make sense only for
  // this number.
  ASSERT_EQ(uids.size(), 2u);
  // A set keeps equal texts only once, so a count of two servers below also shows that the two
  // stored files are not identical.
  std::set<std::string> configurations;
  for (const auto& uid : uids) configurations.insert(readAll(VPNConnectionManager::libraryFolder() / uid / "config.conf"));
  int servers = 0, empty = 0;
  for (const auto& configuration : configurations) {
    if (configuration.find("remote server.example 1194") != std::string::npos) ++servers;
    if (configuration.find("remote") == std::string::npos) ++empty;
  }
  EXPECT_EQ(servers, 2);
  EXPECT_EQ(empty, 0);
  // rfind() with position 0 tests for a prefix only: it gives 0 when the name begins with the text
  // and something else when it does not.
  for (const auto& name : leftInTmp()) EXPECT_NE(name.rfind("TamberlynImport", 0), 0u) << name;
  EXPECT_TRUE(until([&] { return list().numberOfRows() == 2; }));
}

TEST_F(TransferTest, TheServerSheetsActionsReachOnlyARunningImporter) {
  open({});
  // Without an importer the sheet's buttons do nothing.
  pane().importFromServerClickedWithSender();
  pane().cancelImportConnectionFromServerWithSender();
  EXPECT_FALSE(pane().importFromServer);
  // From here on an importer exists and its sheet is attached.
  pane().importConnectionFromServerWithSender();
  ASSERT_TRUE(pane().importFromServer);
  // Kept to show that the next opening makes a new importer instead of using this one again.
  auto first = pane().importFromServer;
  EXPECT_EQ(window().attachedSheet(), pane().importFromServerWin.get());
  // Buttons laid out right to left in the sheet.
  EXPECT_GT(pane().importFromServImportButton->frame().x(), pane().importFromServCancelButton->frame().x());
  // Goes through the button's own action, so the wiring of the button is tested along with the
  // cancelling.
  pane().importFromServCancelButton->performClick();
  EXPECT_EQ(window().attachedSheet(), nullptr);
  EXPECT_FALSE(pane().importFromServer);
  pane().importConnectionFromServerWithSender();
  EXPECT_NE(pane().importFromServer, first);
  // The other way out: an import that has finished also lets go of the importer.
  pane().importFromServerFinished();
  EXPECT_FALSE(pane().importFromServer);
}

// --- export -------------------------------------------------------------------------------------

class ExportTest : public TransferTest {
 protected:
  // One imported connection whose folder also holds a subfolder and a link.
  void SetUp() override {
    TransferTest::SetUp();
    open({});
    write("export/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    // The configuration names its certificate by a relative path, so ca.crt has to lie beside it
    // for the import to take it along.
    const fs::path file = write("export/Lab.ovpn", "client\nremote lab.example 1194\nca ca.crt\n");
    // Imported by the manager directly and not through the pane. No alert is recorded, so the
    // export tests can count theirs from zero.
    auto imported = manager->importConnection(file, false, std::nullopt, false, true);
    ASSERT_TRUE(imported);
    uid = imported->uid;
    folder = VPNConnectionManager::libraryFolder() / uid;
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "note.txt") << "kept\n";
    // A relative target, so the link still works wherever the folder is copied and does not point
    // back to the original.
    fs::create_symlink("ca.crt", folder / "ca-link.crt");
    // The list must show the new connection before its row can be selected, and the exports act on
    // the selected row.
    drain();
    ASSERT_EQ(list().numberOfRows(), 1);
    list().selectRowIndexes({0}, false);
    documents = root.path() / "Documents";
    fs::create_directories(documents);
    // Makes the Documents folder under the test's root the one the save panel proposes.
    root.setEnvironment("HOME", root.path().string());
  }
  // The answer stays in force for later save panels until it is set again, so a test calls this
  // before each export that goes to another place.
  void chooseInPanel(const fs::path& dest) {
    host->setDefaultAnswer(ModalRequest::Kind::savePanel, {ModalResponse::ok, false, dest, {}});
  }
  // Searches from the newest request backwards, as alerts may have followed the panel. Without any
  // panel there is no value.
  std::optional<ModalRequest> lastSavePanel() const {
    for (auto it = host->modalRequests().rbegin(); it != host->modalRequests().rend(); ++it)
      if (it->kind == ModalRequest::Kind::savePanel) return *it;
    return std::nullopt;
  }
  // Removes the connection, imports the export back and answers the new connection's folder.
  std::optional<fs::path> importBack(const fs::path& exported) {
    // The connection and its folder both go first, so whatever is found afterwards can only have
    // come from the export.
    manager->connectionsQueue->sync([&] { manager->removeConnection(uid); });
    fs::remove_all(folder);
    std::optional<bool> imported;
    // The file handler runs on a worker so that the main loop stays free to turn while this thread
    // polls. The thread uses locals of this method and is joined before any return.
    std::thread worker([&] { imported = delegate->importConnectionFile(exported.string(), false); });
    until([&] { return imported.has_value(); });
    worker.join();
    if (!imported || !*imported) return std::nullopt;
    auto uids = manager->connectionsQueue->syncResult([&] {
      std::vector<std::string> out;
      for (const auto& [id, c] : manager->idToConnection) out.push_back(id);
      return out;
    });
    // Exactly one connection must be left; with more, it would be unclear which folder to answer.
    if (uids.size() != 1) return std::nullopt;
    return VPNConnectionManager::libraryFolder() / uids.front();
  }

  std::string uid;
  fs::path folder, documents;
};

TEST_F(ExportTest, BundleRoundTripsPrivatelyAndReplacesAnOldOne) {
  // Read now, because importBack() deletes this folder.
  const std::string configuration = readAll(folder / "config.conf");
  const std::string certificate = readAll(folder / "ca.crt");
  const fs::path dest = documents / "Lab.tmbc";
  // An old bundle there: replaced entirely.
  fs::create_directories(dest);
  std::ofstream(dest / "stale.key") << "old";
  chooseInPanel(dest);
  // Through the other-actions button's menu.
  host->scriptMenuChoice("Other Actions", "Export Connection…");
  ASSERT_TRUE(pane().otherConnButton->isEnabled());
  // The menu choice has to be scripted before the click, as the menu is answered while the click
  // is handled.
  pane().otherConnButton->performClick();
  const auto panel = lastSavePanel();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->title, "Export Connection");
  // The proposed name is the display name, "Lab" from Lab.ovpn, with the bundle's extension.
  EXPECT_EQ(panel->nameFieldStringValue, "Lab.tmbc");
  EXPECT_EQ(panel->nameFieldLabel, "Export As:");
  EXPECT_EQ(panel->directory, documents);
  EXPECT_TRUE(alerts().empty());
  // The old bundle is replaced and not merged with, so a key left from an earlier export does not
  // survive.
  EXPECT_FALSE(fs::exists(dest / "stale.key"));
  // The folder is open to its owner alone.
  EXPECT_EQ(modeOf(dest), 0700u);
  EXPECT_EQ(readAll(dest / "config.conf"), configuration);
  EXPECT_EQ(readAll(dest / "sub" / "note.txt"), "kept\n");
  // The link is copied as a link; following it would leave a second copy of the certificate.
  EXPECT_TRUE(fs::is_symlink(dest / "ca-link.crt"));
  EXPECT_EQ(fs::read_symlink(dest / "ca-link.crt"), "ca.crt");
  EXPECT_EQ(modeOf(dest / "config.conf"), modeOf(folder / "config.conf"));
  // Nothing left beside it.
  std::set<std::string> beside;
  // The folder is listed after the export, so a working copy left next to the result would show up
  // here.
  for (const auto& entry : fs::directory_iterator(documents)) beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"Lab.tmbc"});

  const auto back = importBack(dest);
  ASSERT_TRUE(back);
  EXPECT_EQ(readAll(*back / "config.conf"), configuration);
  EXPECT_EQ(readAll(*back / "ca.crt"), certificate);
}

TEST_F(ExportTest, ArchiveListsTheConnectionFolderFirstRelativelyAndRoundTrips) {
  const std::string configuration = readAll(folder / "config.conf");
  const std::string certificate = readAll(folder / "ca.crt");
  const fs::path dest = documents / "Lab.tmbz";
  // A file already at the destination must give way to the new archive.
  std::ofstream(dest) << "an older archive";
  chooseInPanel(dest);
  host->scriptMenuChoice("Other Actions", "Export Connection as Archive…");
  pane().otherConnButton->performClick();
  ASSERT_TRUE(lastSavePanel());
  EXPECT_EQ(lastSavePanel()->nameFieldStringValue, "Lab.tmbz");
  EXPECT_TRUE(alerts().empty());
  // The archive can be read and written by its owner only.
  EXPECT_EQ(modeOf(dest), 0600u);
  // Two tools read the archive, so it does not depend on the habits of one. GNU tar is told of the
  // compression, while bsdtar finds it by itself. For the verbose listing a "v" goes in at index
  // 2: "-tzf" becomes "-tvzf" and "-tf" becomes "-tvf". The "f" has to stay last, because the
  // archive's path follows it.
  for (const auto& [tool, flags] : {std::pair{"/usr/bin/tar", "-tzf"}, std::pair{"/usr/bin/bsdtar", "-tf"}}) {
    SCOPED_TRACE(tool);
    const std::string listing = run(tool, {flags, dest.string()});
    ASSERT_FALSE(listing.empty());
    // The connection's folder is itself an entry and comes before its contents.
    EXPECT_EQ(listing.substr(0, listing.find('\n')), uid + "/");
    std::set<std::string> members;
    // Takes one line per round and stops when no newline is left. Nothing is lost at the end,
    // since run() closes the last line too.
    for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string member = listing.substr(start, end - start);
      // Absolute names would tie the archive to this machine's folders.
      EXPECT_NE(member.front(), '/') << member;
      members.insert(member);
    }
    for (const char* member : {"/config.conf", "/ca.crt", "/sub/note.txt", "/ca-link.crt"})
      EXPECT_TRUE(members.count(uid + member)) << member;
    // The verbose listings name the link as one.
    const std::string verbose = run(tool, {std::string(flags).insert(2, "v"), dest.string()});
    EXPECT_NE(verbose.find(uid + "/ca-link.crt -> ca.crt"), std::string::npos) << verbose;
  }
  const auto back = importBack(dest);
  ASSERT_TRUE(back);
  EXPECT_EQ(readAll(*back / "config.conf"), configuration);
  EXPECT_EQ(readAll(*back / "ca.crt"), certificate);
}

TEST_F(ExportTest, AFailedExportKeepsTheOldItemSaysWhyAndLeavesNothingBehind) {
  // A socket cannot be copied into a bundle.
  const fs::path socketPath = folder / "s";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Cleared to zero, and the copy below fills at most all but the last byte, so the path always
  // ends in a zero.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the connection's folder. Closing the descriptor
  // later does not remove it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path dest = documents / "Lab.tmbc";
  fs::create_directories(dest);
  std::ofstream(dest / "config.conf") << "the old export";
  chooseInPanel(dest);
  pane().exportConnectionWithSender();
  ::close(fd);
  // An assertion, as the next lines index into the list.
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0].title, "The Connection Could Not Be Exported");
  EXPECT_FALSE(alerts()[0].message.empty());
  // The old bundle is whole, so a failed export must not touch the destination before its own copy
  // is complete.
  EXPECT_EQ(readAll(dest / "config.conf"), "the old export");
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(documents)) beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"Lab.tmbc"});

  // An archive into a folder that is not there.
  chooseInPanel(documents / "gone" / "Lab.tmbz");
  // The parent folder is missing, so there is nowhere to write the archive; the export reports
  // this and does not create the folder.
  pane().exportZippedConnectionWithSender();
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1].title, "The Connection Could Not Be Exported");

  // A connection whose folder is gone: both forms say so and keep what the destination held.
  fs::remove(socketPath);
  const fs::path moved = root.path() / "moved";
  // Moved and not deleted, so that it can be put back at the end. The manager still knows the
  // connection, and only its files are missing.
  fs::rename(folder, moved);
  std::ofstream(documents / "Lab.tmbz") << "the old archive";
  chooseInPanel(dest);
  pane().exportConnectionWithSender();
  chooseInPanel(documents / "Lab.tmbz");
  pane().exportZippedConnectionWithSender();
  // The alerts add up over the whole test: one for the socket, one for the missing folder and two
  // here.
  ASSERT_EQ(alerts().size(), 4u);
  EXPECT_EQ(alerts()[2].title, "The Connection Could Not Be Exported");
  EXPECT_EQ(alerts()[3].title, "The Connection Could Not Be Exported");
  EXPECT_EQ(readAll(dest / "config.conf"), "the old export");
  EXPECT_EQ(readAll(documents / "Lab.tmbz"), "the old archive");
  beside.clear();
  for (const auto& entry : fs::directory_iterator(documents)) beside.insert(entry.path().filename().string());
  // The outer parentheses keep the comma between the braces from splitting the macro's arguments.
  EXPECT_EQ(beside, (std::set<std::string>{"Lab.tmbc", "Lab.tmbz"}));
  fs::rename(moved, folder);
}

TEST_F(ExportTest, ANamelessConnectionProposesUnnamedAndAFolderRowOpensNoPanel) {
  // Given no display name, which is the point of this test.
  connection("c9");
  tree->insertObject(MenuObject::create("c9", "openvpn", {}, false), -1);
  // The position -1 appends, so the rows are the imported connection at 0, c9 at 1 and the folder
  // at 2.
  tree->insertObject(MenuObject::create("Work", "folder", {}, false), -1);
  list().reloadData();
  ASSERT_EQ(list().numberOfRows(), 3);
  // Every panel is cancelled: the test looks only at what was proposed, and nothing is written.
  host->setDefaultAnswer(ModalRequest::Kind::savePanel, {ModalResponse::cancel, false, std::nullopt, {}});
  list().selectRowIndexes({1}, false);
  pane().exportConnectionWithSender();
  ASSERT_TRUE(lastSavePanel());
  EXPECT_EQ(lastSavePanel()->nameFieldStringValue, "Unnamed Connection.tmbc");
  pane().exportZippedConnectionWithSender();
  EXPECT_EQ(lastSavePanel()->nameFieldStringValue, "Unnamed Connection.tmbz");
  // Counts requests of all kinds, so the check at the end rules out an alert as well as a panel.
  const std::size_t requests = host->modalRequests().size();
  list().selectRowIndexes({2}, false);
  pane().exportConnectionWithSender();
  pane().exportZippedConnectionWithSender();
  // With nothing selected, an export does as little as on a folder row.
  list().deselectAll();
  pane().exportConnectionWithSender();
  EXPECT_EQ(host->modalRequests().size(), requests);
}

TEST_F(TransferTest, TheDocumentsFolderComesFromTheDesktopElseTheHomeFolder) {
  root.setEnvironment("HOME", (root.path() / "me").string());
  fs::create_directories(root.path() / "me" / ".config");
  root.setEnvironment("XDG_CONFIG_HOME", (root.path() / "me" / ".config").string());
  // Without a user-dirs.dirs file the answer is "Documents" in the home folder, even though no
  // such folder exists here.
  EXPECT_EQ(PreferencesConnectionsView::documentsFolder(), root.path() / "me" / "Documents");
  // The value uses $HOME, which has to be expanded. The second call sees the new file, so the
  // earlier answer is not kept.
  std::ofstream(root.path() / "me" / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(PreferencesConnectionsView::documentsFolder(), root.path() / "me" / "Papers");
}

// --- drag and drop ------------------------------------------------------------------------------

TEST_F(TransferTest, DraggedUuidsTravelAsAnArrayOfStringsAndNothingElseDecodes) {
  const auto data = PreferencesConnectionsView::draggedUuidsData({"A-1", "B-2"});
  EXPECT_EQ(PreferencesConnectionsView::draggedUuids(data), (std::vector<std::string>{"A-1", "B-2"}));
  const auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  // A single string, an array holding a number, a dictionary, text that is no list, and no data at
  // all. One wrong element refuses the whole array, so the good "A" beside the number is not
  // returned.
  for (const std::string& bad : {head + "<string>A</string></plist>", head + "<array><string>A</string><integer>1</integer></array></plist>",
                                 head + "<dict/></plist>", std::string("not a list"), std::string()})
    EXPECT_FALSE(PreferencesConnectionsView::draggedUuids(text(bad))) << bad;
  // An empty array is valid and gives an empty list, which differs from the missing value of the
  // cases above.
  EXPECT_EQ(PreferencesConnectionsView::draggedUuids(text(head + "<array/></plist>")), std::vector<std::string>{});
}

TEST_F(TransferTest, RowsMoveWhereTheyAreDroppedAndTheOrderIsSavedAtOnce) {
  for (const char* uid : {"a", "b", "c", "d"}) connection(uid, std::string("Conn ") + uid);
  open({folder("F", {conn("a"), conn("b"), conn("c")}), folder("G", {folder("H", {})}), conn("d")});
  // Each case starts from the same tree, so its row numbers hold whatever the case before it
  // moved.
  const auto reset = [&] {
    tree->subObjects.clear();
    tree->createObjectsFromPref(platform::PropertyList::Array{folder("F", {conn("a"), conn("b"), conn("c")}),
                                                              folder("G", {folder("H", {})}), conn("d")});
    list().reloadData();
    // The order matters: opening F puts a, b and c in rows 1 to 3, and only then is G in row 4.
    list().expandItem(list().itemAtRow(0));
    list().expandItem(list().itemAtRow(4));
    // Rows: F a b c G H d
  };
  struct Case {
    const char* what;
    std::set<int> dragged;
    int row;
    double offset;
    unsigned operation;
    const char* tree;
  };
  // Offset 2 aims above the row, 28 below it and 15 at the row itself. Two rows dropped at the top
  // of their own folder end as "b a c", as if a went to the top first and b then above it; below
  // the last row they keep their order, "c a b". A folder dropped onto itself or into its own
  // subfolder is answered as a move, yet the tree stays as it was.
  const Case cases[] = {
      {"a connection onto a connection", {6}, 1, 15, DragOperation::none, "F[a b c] G[H[]] d"},
      {"a folder onto itself", {4}, 4, 15, DragOperation::move, "F[a b c] G[H[]] d"},
      {"a folder onto its subfolder", {4}, 5, 15, DragOperation::move, "F[a b c] G[H[]] d"},
      {"two rows to the top of their folder", {1, 2}, 1, 2, DragOperation::move, "F[b a c] G[H[]] d"},
      {"two rows below the last of their folder", {1, 2}, 3, 28, DragOperation::move, "F[c a b] G[H[]] d"},
      {"a connection onto a folder", {6}, 0, 15, DragOperation::move, "F[a b c d] G[H[]]"},
      {"a connection to the top level between rows", {2}, 4, 2, DragOperation::move, "F[a c] b G[H[]] d"},
      {"two rows from another folder to the top of a folder", {1, 2}, 5, 15, DragOperation::move,
       "F[c] G[H[a b]] d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    host->advanceTime(1);
    list().selectRowIndexes(c.dragged, false);
    // The set is sorted, so this is the topmost dragged row. The others go along because they are
    // selected.
    const int from = *c.dragged.begin();
    EXPECT_EQ(host->dragFrom(at(from, 15), at(c.row, c.offset)), c.operation);
    drain();
    EXPECT_EQ(outline(*tree), c.tree);
    // A drop that was accepted clears the selection.
    if (c.operation != DragOperation::none) EXPECT_EQ(list().numberOfSelectedRows(), 0);
  }
  // The last move is in the stored order and the status menu at once.
  const auto stored = user.defaults->object("ConnectionOrder");
  ASSERT_TRUE(stored && stored->asArray());
  // The last case leaves F, G and d at the top level, so d is at index 2.
  ASSERT_EQ(stored->asArray()->size(), 3u);
  EXPECT_EQ(*stored->asArray()->at(2).asDictionary()->at("name").asString(), "d");
  // Ten characters are just enough for both folders and the start of "Conn d", the first
  // connection at the top level.
  EXPECT_EQ(rows(*statusMenu).substr(0, 10), "F> G> Conn");
}

TEST_F(TransferTest, DropsFromElsewhereAreFilesImportedAfterTheDropWasAnswered) {
  connection("a", "Conn a");
  open({conn("a")});
  const fs::path one = write("drop/One.ovpn", good("one"));
  const fs::path two = write("drop/Two.conf", good("two"));
  auto files = platform::Pasteboard::withName("transfer files");
  // Given in reverse, while One is expected before Two: the import sorts by URL and not by the
  // order of the drop.
  files->writeFileURLs({two, one});
  EXPECT_EQ(host->dropFromOutside(files, at(0, 15)), DragOperation::copy);
  // Answered before the import ran: its alert needs the main loop, which has not turned.
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(until([&] { return alerts().size() == 1; }));
  EXPECT_EQ(alerts()[0].title, "Connection/s Imported");
  EXPECT_EQ(rootNames(), (std::vector<std::string>{"Conn a", "One", "Two"}));

  // Text is refused; so are our own rows' data without files.
  auto text = platform::Pasteboard::withName("transfer text");
  text->declareTypes({platform::PasteboardType::string}, nullptr);
  text->setString("client\nremote x 1194\n");
  EXPECT_EQ(host->dropFromOutside(text, at(0, 15)), DragOperation::none);
  auto rowsOnly = platform::Pasteboard::withName("transfer rows");
  rowsOnly->declareTypes({pane().tableDragType}, nullptr);
  // The data names a real connection of this tree, so it is refused for where it comes from and
  // not for being unknown.
  rowsOnly->setData(PreferencesConnectionsView::draggedUuidsData({tree->subObjects[0]->uuid()}), pane().tableDragType);
  EXPECT_EQ(host->dropFromOutside(rowsOnly, at(0, 15), DragOperation::move | DragOperation::copy), DragOperation::none);
  // Gives an import started by mistake the chance to show its alert before the count is checked.
  drain();
  EXPECT_EQ(alerts().size(), 1u);

  // Two drops in a row run one after the other, each with its own connections.
  auto first = platform::Pasteboard::withName("transfer first");
  first->writeFileURLs({write("drop/Three.ovpn", good("three"))});
  auto second = platform::Pasteboard::withName("transfer second");
  second->writeFileURLs({write("drop/Four.ovpn", good("four"))});
  EXPECT_EQ(host->dropFromOutside(first, at(0, 15)), DragOperation::copy);
  EXPECT_EQ(host->dropFromOutside(second, at(0, 15)), DragOperation::copy);
  EXPECT_TRUE(until([&] { return alerts().size() == 3; }));
  // Sorted together, Four would come before Three. The order of the drops is kept because each
  // drop is an import of its own.
  EXPECT_EQ(rootNames(), (std::vector<std::string>{"Conn a", "One", "Two", "Three", "Four"}));
}

TEST_F(TransferTest, ADragFromAnotherWindowsOutlineCountsAsFiles) {
  connection("a", "Conn a");
  open({conn("a")});
  // Another outline of ours that offers the pane's row type and a file.
  other = std::make_shared<platform::Window>(platform::Rect{{900, 100}, {300, 200}}, platform::WindowStyleMask::titled);
  other->setTitle("Other");
  auto outline = std::make_shared<platform::OutlineView>(platform::Rect{{0, 0}, {300, 200}});
  outline->addTableColumn(std::make_shared<platform::TableColumn>("only", 280));
  other->contentView()->addSubview(outline);
  const fs::path file = write("other/Other.ovpn", good("other"));
  const std::string uuid = tree->subObjects[0]->uuid();
  const std::string type = pane().tableDragType;
  // The null item stands for the root, which has one child; the row itself has none.
  outline->dataSource().numberOfChildrenOfItem = [](platform::OutlineView&, const platform::OutlineItem& item) {
    return item ? 0 : 1;
  };
  // One shared object for every call, so that the outline gets the same item each time it asks.
  auto row = std::make_shared<std::string>("row");
  outline->dataSource().child = [row](platform::OutlineView&, int, const platform::OutlineItem&) {
    return platform::OutlineItem(row);
  };
  outline->dataSource().objectValueFor = [](platform::OutlineView&, platform::TableColumn*, const platform::OutlineItem&) {
    return std::any(std::string("row"));
  };
  // Writes the file first, to learn which types that gives, and then declares them again with the
  // row type in front. Declaring types clears the pasteboard, so the URL text is read before and
  // put back after. The pane thus meets its own row type ahead of the file.
  outline->dataSource().writeItems = [&](platform::OutlineView&, const std::vector<platform::OutlineItem>&,
                                         platform::Pasteboard& pasteboard) {
    pasteboard.writeFileURLs({file});
    std::vector<std::string> types = pasteboard.types();
    types.insert(types.begin(), type);
    const auto list = pasteboard.stringForType(platform::PasteboardType::fileURL);
    pasteboard.declareTypes(types, nullptr);
    pasteboard.setData(PreferencesConnectionsView::draggedUuidsData({uuid}), type);
    pasteboard.setString(*list, platform::PasteboardType::fileURL);
    return true;
  };
  outline->reloadData();
  other->makeKeyAndOrderFront();
  drain();
  // Copy and not move: the row type counts only when the drag began in the pane's own list, even
  // though the identifier here is a valid one.
  EXPECT_EQ(host->dragFrom(at(0, 10, outline.get()), at(0, 15)), DragOperation::copy);
  EXPECT_TRUE(until([&] { return alerts().size() == 1; }));
  // The existing connection stays in its place and the file's connection follows it.
  EXPECT_EQ(rootNames(), (std::vector<std::string>{"Conn a", "Other"}));
}

}  // namespace
}  // namespace tamberlyn::testing
