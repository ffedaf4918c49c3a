// The connection tree: building it from the stored order, inserting, removing, searching and
// sorting, saving it back, and deleting nodes with their connections' data.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Tamberlyn/Shell/Application.hpp"
#include "tests/support/app/statusmenu/TreeTestSupport.hpp"

namespace tamberlyn::testing {
namespace {

using platform::PropertyList;
namespace fs = std::filesystem;

// Adds a second, independent reader of the saved order to the tree fixture, so a save is checked
// by code that shares nothing with the code that wrote it.
class ConnectionTreeTest : public TreeTest {
 protected:
  // The stored order as python3's plistlib reads it from the defaults file, as JSON.
  std::string storedByPython() {
    // The script is written afresh on each call. Its stream is a temporary that closes at the end
    // of the statement, so the file is complete before python3 starts.
    const fs::path script = root.path() / "read.py";
    // Sorted keys give each dictionary one fixed text, so tests can compare whole strings. A
    // missing key prints null, which keeps "never saved" apart from a saved empty list, printed as
    // [].
    std::ofstream(script) << "import json, plistlib, sys\n"
                             "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                             "print(json.dumps(d.get('ConnectionOrder'), sort_keys=True))\n";
    const std::string command = "python3 " + script.string() + " " + (root.path() / "defaults.plist").string();
    std::string out;
    // Only standard output is read. If the pipe can't be opened or the script fails before
    // printing, the result is an empty string, which matches none of the expected texts.
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Ten entries go in and five come out as top-level nodes. An entry needs a textual type and a
// textual name to be kept; faults in its options or children cost it only those parts.
TEST_F(ConnectionTreeTest, BuildsFromStoredEntriesSkippingMalformedOnes) {
  for (auto uid : {"1", "2", "3", "4"}) connection(uid);
  // Options that aren't a dictionary don't drop the entry: node 4 stays, with empty options, and
  // is saved with {}.
  PropertyList::Dictionary badOptions = conn("4");
  badOptions["options"] = PropertyList(std::int64_t{5});
  // A connection can't hold children: node 3 is kept, but its child 2 is ignored, so 2 appears
  // only once in the outline, under Work.
  PropertyList::Dictionary connectionWithChildren = conn("3");
  connectionWithChildren["children"] = PropertyList::Array{PropertyList(conn("2"))};
  // A folder without a children key counts as an empty folder, and saving writes the key as [].
  PropertyList::Dictionary noChildren{{"type", "folder"}, {"name", "Empty"}};
  PropertyList::Dictionary folderOptions = folder("Shared", {});
  // One textual and one numeric option, to show that reading an option as text and storing it are
  // separate matters.
  folderOptions["options"] = PropertyList::Dictionary{{"sharedAuth", "true"}, {"count", std::int64_t{2}}};
  build({PropertyList(folder("Work", {PropertyList(conn("2")), PropertyList(folder("Deep", {PropertyList(conn("1"))}))})),
         PropertyList(PropertyList::Dictionary{}),                                    // empty: dropped
         PropertyList(PropertyList::Dictionary{{"type", "openvpn"}}),                 // no name
         PropertyList(PropertyList::Dictionary{{"type", "openvpn"}, {"name", std::int64_t{5}}}),  // name not text
         PropertyList(PropertyList::Dictionary{{"name", "untyped"}}),                 // no type
         PropertyList("not a dictionary"), PropertyList(connectionWithChildren), PropertyList(noChildren),
         PropertyList(badOptions), PropertyList(folderOptions)});

  // In the outline a folder shows brackets even when empty, and a connection shows none.
  EXPECT_EQ(outline(*tree), "Work[2 Deep[1]] 3 Empty[] 4 Shared[]");
  auto shared = tree->searchByName("Shared", false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->option("sharedAuth"), "true");
  EXPECT_EQ(shared->option("count"), std::nullopt);  // a number is no text
  EXPECT_EQ(shared->option("missing"), std::nullopt);
  EXPECT_TRUE(tree->searchByName("4", true)->options.empty());

  // The number in Shared's options must survive here although option() gave nothing for it: count
  // comes back as 2, not as text and not left out.
  tree->savePreferences();
  // The same structure back, every key written for every entry, through a second reader.
  EXPECT_EQ(storedByPython(),
            R"([{"children": [{"children": [], "name": "2", "options": {}, "type": "openvpn"}, )"
            R"({"children": [{"children": [], "name": "1", "options": {}, "type": "openvpn"}], "name": "Deep", "options": {}, "type": "folder"}], )"
            R"("name": "Work", "options": {}, "type": "folder"}, )"
            R"({"children": [], "name": "3", "options": {}, "type": "openvpn"}, )"
            R"({"children": [], "name": "Empty", "options": {}, "type": "folder"}, )"
            R"({"children": [], "name": "4", "options": {}, "type": "openvpn"}, )"
            R"({"children": [], "name": "Shared", "options": {"count": 2, "sharedAuth": "true"}, "type": "folder"}])");
}

// An empty tree is saved as an empty list, and demo mode suppresses the saving, not the change to
// the tree.
TEST_F(ConnectionTreeTest, EmptyTreesAndDemoMode) {
  build({});
  tree->savePreferences();
  EXPECT_EQ(storedByPython(), "[]");

  connection("1");
  app.context()->demoMode = true;
  // The node enters the tree even in demo mode. That is why the save after the flag is cleared
  // writes it without a second insert.
  tree->insertObject(MenuObject::create("1", "openvpn", {}, false), -1);
  tree->savePreferences();
  EXPECT_EQ(storedByPython(), "[]");  // a demo run stores nothing
  app.context()->demoMode = false;
  tree->savePreferences();
  EXPECT_EQ(storedByPython(), R"([{"children": [], "name": "1", "options": {}, "type": "openvpn"}])");
}

TEST_F(ConnectionTreeTest, NodesUuidsAndTheSharedRoot) {
  auto a = MenuObject::create("a", "folder", {}, false);
  auto b = MenuObject::create("b", "folder", {}, false);
  // 36 characters are 32 hexadecimal digits and four hyphens; the loop below also requires the
  // letters to be upper case.
  EXPECT_EQ(a->uuid().size(), 36u);
  EXPECT_NE(a->uuid(), b->uuid());
  for (char ch : a->uuid()) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << a->uuid();
  EXPECT_EQ(MenuObject::shared(), tree);
  // The last argument makes the node the shared root; the nodes above were created with false and
  // left the shared root alone.
  auto second = MenuObject::create("Tamberlyn", "folder", {}, true);
  EXPECT_EQ(MenuObject::shared(), second);  // the last root made wins
  // Points the fixture's tree at the new root, so that it and shared() name the same node again.
  tree = second;
}

TEST_F(ConnectionTreeTest, InsertRemoveAndSearches) {
  connection("c1", "One");
  connection("c2", "Two");
  // A folder titled like a connection's uid comes first in menu order.
  build({PropertyList(folder("Empty", {})), PropertyList(folder("c2", {PropertyList(conn("c1"))})), PropertyList(conn("c2"))});

  // The flag chooses what the name is matched against: true finds the connection c2 at index 2,
  // false the folder c2 at index 1, although the folder comes first.
  EXPECT_EQ(tree->searchByName("c2", true), tree->subObjects[2]);
  EXPECT_EQ(tree->searchByName("c2", false), tree->subObjects[1]);
  // The first object is the first connection, depth first: the empty folder is passed over, and
  // the folder c2 is entered rather than returned.
  EXPECT_EQ(tree->searchForFirstObject(), tree->subObjects[1]->subObjects[0]);
  EXPECT_EQ(tree->searchById(tree->subObjects[1]->subObjects[0]->uuid()), tree->subObjects[1]->subObjects[0]);
  EXPECT_EQ(tree->searchById("nothing"), nullptr);
  // The relation reaches through nested folders, but a node is never its own sub-object, as the
  // next two checks show.
  EXPECT_TRUE(tree->isSubObject(*tree->subObjects[1]->subObjects[0]));
  EXPECT_FALSE(tree->isSubObject(*tree));
  EXPECT_FALSE(tree->subObjects[0]->isSubObject(*tree->subObjects[0]));
  EXPECT_EQ(MenuObject::create("x", "folder", {}, false)->searchForFirstObject(), nullptr);

  // Positions past the end and negative ones append.
  for (std::int64_t position : {-1, 99}) {
    auto node = MenuObject::create("F" + std::to_string(position), "folder", {}, false);
    tree->insertObject(node, position);
    EXPECT_EQ(tree->subObjects.back(), node);
    EXPECT_EQ(node->parent(), tree);
  }
  // Rows are built by posted work, so the menus can be compared only after the queue has been
  // drained.
  drain();
  // In this text a folder row ends in > and a lone - is the separator. Appended nodes go in front
  // of the separator, which stays last.
  EXPECT_EQ(rows(*statusMenu), "Empty> c2> Two F-1> F99> -");

  // A detached node's removal changes nothing; a moved node keeps its rows.
  auto detached = MenuObject::create("d", "folder", {}, false);
  detached->removeWithNeedsLock(true);
  EXPECT_EQ(detached->parent(), nullptr);

  auto moved = tree->subObjects[1]->subObjects[0];
  // The row and the details item are kept from before the removal, so the checks below can tell a
  // reused one from a newly made one with the same title.
  auto row = moved->cocoaMenuItem;
  auto item = moved->detailsMenuItem;
  moved->removeWithNeedsLock(true);
  EXPECT_EQ(moved->parent(), nullptr);
  // Checked without a drain: the row has left the submenu by the time the removal returns.
  EXPECT_EQ(rows(*tree->subObjects[1]->cocoaSubMenu), "");
  // Position 1 counts among the root's children, so One lands between Empty and c2, in the tree
  // and in both menus.
  tree->insertObject(moved, 1);
  drain();
  EXPECT_EQ(moved->cocoaMenuItem, row);
  EXPECT_EQ(moved->detailsMenuItem, item);
  EXPECT_EQ(rows(*statusMenu), "Empty> One c2> Two F-1> F99> -");
  // The details menu writes a submenu as brackets and has no separator in its text.
  EXPECT_EQ(items(*detailsMenu), "Empty[] One c2[] Two F-1[] F99[]");
}

// A node moved before its posted row build has run gets one set of rows, where it is then.
TEST_F(ConnectionTreeTest, MoveBeforeTheRowsAreBuilt) {
  connection("c1", "One");
  build({PropertyList(folder("Work", {}))});
  auto node = MenuObject::create("c1", "openvpn", {}, false);
  tree->insertObject(node, -1);
  // There must be no drain between these calls. The insert into the root has posted its row build,
  // and the node changes parent before that work runs.
  node->removeWithNeedsLock(true);
  tree->subObjects[0]->insertObject(node, -1);
  drain();
  // The build posted for the root must leave nothing behind there; the only row is the one under
  // Work.
  EXPECT_EQ(rows(*statusMenu), "Work> -");
  EXPECT_EQ(rows(*tree->subObjects[0]->cocoaSubMenu), "One");
  EXPECT_EQ(items(*detailsMenu), "Work[One]");
}

TEST_F(ConnectionTreeTest, RenameRetitlesBothRows) {
  build({PropertyList(folder("Work", {}))});
  auto work = tree->subObjects[0];
  // Measured before the rename, because the row must grow with its title and not just show the new
  // text.
  const double before = work->cocoaMenuItem->minimumWidth();
  work->setName("A much longer folder title");
  EXPECT_EQ(work->name(), "A much longer folder title");
  EXPECT_EQ(work->cocoaMenuItem->titleField()->stringValue(), "A much longer folder title");
  EXPECT_GT(work->cocoaMenuItem->minimumWidth(), before);
  EXPECT_EQ(work->detailsMenuItem->title(), "A much longer folder title");
}

TEST_F(ConnectionTreeTest, DisplayNames) {
  connection("u1", "Office");
  connection("u2");
  // Four sources of a display name: the connection's title, a fixed text for a connection without
  // one, the node's own name when no connection has that uid, and a folder's name.
  build({PropertyList(conn("u1")), PropertyList(conn("u2")), PropertyList(conn("gone")), PropertyList(folder("F", {}))});
  std::vector<std::string> names;
  for (const auto& child : tree->subObjects) names.push_back(child->displayName());
  EXPECT_EQ(names, (std::vector<std::string>{"Office", "Unnamed Connection", "gone", "F"}));
}

TEST_F(ConnectionTreeTest, Sorting) {
  struct Case {
    const char* what;
    // A trailing slash marks a folder and isn't part of its title. Names must not be empty, since
    // the last character is read.
    std::vector<std::string> names;     // display names of the children, in order
    std::vector<int> selection;         // empty: all children
    std::vector<std::string> expected;  // display names afterwards
  };
  // For the selection {1, 3} of d c x a, the picked nodes c and a sort to a c and go in at c's
  // place: d a c x. For {3, 1} of q b r a, the anchor is a, listed first; q and r stand before it,
  // so the result is q r a b and not q a b r. The accented literals are split before a, because it
  // would otherwise be read as one more hexadecimal digit.
  const Case cases[] = {
      {"stable on equal lower-case keys", {"b", "A", "a"}, {}, {"A", "a", "b"}},
      {"stable the other way", {"b", "a", "A"}, {}, {"a", "A", "b"}},
      {"folders are not first", {"Zed/", "alpha", "Mid/"}, {}, {"alpha", "Mid/", "Zed/"}},
      {"composed and decomposed accents are equal", {"e\xCC\x81z", "\xC3\xA9" "a", "f"}, {}, {"f", "\xC3\xA9" "a", "e\xCC\x81z"}},
      {"accented after plain, by scalar value", {"\xC3\xA9", "z", "E"}, {}, {"E", "z", "\xC3\xA9"}},
      {"upper-case non-Latin letters fold", {"\xCE\x92", "\xCE\xB1"}, {}, {"\xCE\xB1", "\xCE\x92"}},
      {"a selection gathers at its first node", {"d", "c", "x", "a"}, {1, 3}, {"d", "a", "c", "x"}},
      {"an unsorted selection's first node by the caller's order", {"q", "b", "r", "a"}, {3, 1}, {"q", "r", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The parent isn't part of the shared tree, so these cases look at the order of children
    // alone, not at menu rows.
    auto parent = MenuObject::create("P", "folder", {}, false);
    int n = 0;
    for (const auto& name : c.names) {
      const bool isFolder = name.back() == '/';
      const std::string title = isFolder ? name.substr(0, name.size() - 1) : name;
      // Connection nodes by uid; their display names come from the manager.
      const std::string uid = "sort-" + std::to_string(n++);
      if (!isFolder) connection(uid, title);
      parent->insertObject(MenuObject::create(isFolder ? title : uid, isFolder ? "folder" : "openvpn", {}, false), -1);
    }
    // No value means "sort all children". The table writes that as an empty list, which is
    // translated here and never passed on as an empty selection.
    std::optional<std::vector<std::shared_ptr<MenuObject>>> selection;
    if (!c.selection.empty()) {
      selection.emplace();
      // Nodes are pushed in the order of the index list, not in tree order, since the first one
      // decides where the group goes.
      for (int i : c.selection) selection->push_back(parent->subObjects[i]);
    }
    parent->sortSubObjects(selection, false);
    std::vector<std::string> got;
    for (const auto& child : parent->subObjects) {
      got.push_back(child->displayName() + (child->isFolder() ? "/" : ""));
      EXPECT_EQ(child->parent(), parent);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Adds the slash to an expected folder written without one. An entry that already has it
      // stays as it is: "Mid/" looks for "Mid//" and finds nothing.
      const bool isFolder = std::find(c.names.begin(), c.names.end(), c.expected[i] + "/") != c.names.end();
      expected.push_back(c.expected[i] + (isFolder ? "/" : ""));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ConnectionTreeTest, RecursiveSortMovesRowsToo) {
  connection("b", "b");
  connection("a", "a");
  connection("z", "z");
  connection("y", "y");
  build({PropertyList(conn("z")), PropertyList(folder("M", {PropertyList(conn("b")), PropertyList(conn("a"))})),
         PropertyList(conn("y"))});
  // With true the sort also enters subfolders, so b and a inside M change places as well as the
  // three nodes at the top.
  tree->sortSubObjects(std::nullopt, true);
  drain();
  EXPECT_EQ(outline(*tree), "M[a b] y z");
  EXPECT_EQ(rows(*statusMenu), "M> y z -");
  EXPECT_EQ(rows(*tree->subObjects[0]->cocoaSubMenu), "a b");
  EXPECT_EQ(items(*detailsMenu), "M[a b] y z");
}

// The tree is searched from the main thread while a sort runs elsewhere: neither waits on the
// other for good.
TEST_F(ConnectionTreeTest, SortOnAWorkerWhileTheMainThreadSearches) {
  // Titles run against the stored order: w0 is "29" and w29 is "0". The last node therefore has to
  // travel to the front.
  for (int i = 0; i < 30; ++i) connection("w" + std::to_string(i), std::to_string(29 - i));
  PropertyList::Array order;
  for (int i = 0; i < 30; ++i) order.emplace_back(conn("w" + std::to_string(i)));
  build(order);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tree->sortSubObjects(std::nullopt, true);
    done = true;
  });
  // The main thread keeps searching and running its loop, so work that the sort posts there can
  // proceed. If the two blocked each other, this loop would hang instead of failing a check.
  while (!done) {
    tree->searchByName("w3", true);
    platform::RunLoop::main().runOnce();
  }
  // The worker uses tree and done by reference, so it is joined before the result is read and
  // before they go out of scope.
  worker.join();
  drain();
  EXPECT_EQ(tree->subObjects.front()->displayName(), "0");
  EXPECT_EQ(statusMenu->menuItems().front()->titleField()->stringValue(), "0");
}

// Replaces the keychain and the waiting with recorders, so deletions can be checked for what they
// removed, in which order, and how long they would have waited.
class DeletionTest : public ConnectionTreeTest {
 protected:
  void SetUp() override {
    ConnectionTreeTest::SetUp();
    // Both callbacks write to one list, which keeps the order between login and key deletions
    // visible.
    MenuObject::setKeychain({[this](const std::string& p, const std::string& uid) { deleted.push_back("login " + p + " " + uid); },
                             [this](const std::string& p, const std::string& ref, const std::string& uid) {
                               deleted.push_back(ref + " " + p + " " + uid);
                             }});
    // The hook adds up the requested time without sleeping, so a long wait passes at once.
    MenuObject::setDisconnectWait([this](std::chrono::milliseconds d) {
      waited += d;
      // No node lock is held while the deletion waits.
      for (auto* node : {tree.get(), work.get()})
        if (node) {
          EXPECT_TRUE(node->lock.try_lock());
          node->lock.unlock();
        }
    });
  }
  // The hooks are set on the class and capture this fixture, so they are cleared before it is
  // destroyed; a later test would otherwise call into a dead object.
  void TearDown() override {
    MenuObject::setKeychain({});
    MenuObject::setDisconnectWait(nullptr);
    ConnectionTreeTest::TearDown();
  }
  fs::path dataFolder(const std::string& uid) { return Application::userSupportFolder() / "OpenVPN" / uid; }
  // The inner directory makes the folder non-empty and nested, so removing it has to be recursive.
  void makeData(const std::string& uid) {
    fs::create_directories(dataFolder(uid) / "inner");
    std::ofstream(dataFolder(uid) / "config.conf") << "client\n";
  }
  // The lookup runs on the manager's queue and waits for its answer; only a bool comes back from
  // it.
  bool loaded(const std::string& uid) {
    return manager->connectionsQueue->syncResult([&] { return manager->connection(uid) != nullptr; });
  }

  std::vector<std::string> deleted;
  std::chrono::milliseconds waited{0};
  // Null until a test sets it; the wait hook skips it while it is null.
  std::shared_ptr<MenuObject> work;
};

TEST_F(DeletionTest, FolderWithTwoConnections) {
  auto one = connection("u1", "One");
  auto two = connection("u2", "Two");
  connection("u3", "Three");
  makeData("u1");
  makeData("u2");
  makeData("u3");
  build({PropertyList(folder("Work", {PropertyList(conn("u1")), PropertyList(conn("u2"))})), PropertyList(conn("u3"))});
  work = tree->subObjects[0];
  // Only u1 is connected, so only it may be asked to disconnect; u2 is deleted without that step.
  one->set(State::connected);
  tree->showActiveConnection(one);

  work->deleteSelf();
  drain();
  EXPECT_EQ(one->disconnectReasons, (std::vector<std::string>{"manual Connection Deleted"}));
  EXPECT_TRUE(two->disconnectReasons.empty());
  EXPECT_FALSE(fs::exists(dataFolder("u1")));
  EXPECT_FALSE(fs::exists(dataFolder("u2")));
  EXPECT_TRUE(fs::exists(dataFolder("u3")));
  // Children go last first.
  EXPECT_EQ(deleted, (std::vector<std::string>{"login openvpn u2", "Private Key openvpn u2", "login openvpn u1",
                                               "Private Key openvpn u1"}));
  EXPECT_FALSE(loaded("u1"));
  EXPECT_FALSE(loaded("u2"));
  EXPECT_TRUE(loaded("u3"));
  EXPECT_EQ(outline(*tree), "u3");
  // The fixture still holds the deleted folder, which shows that its children were detached as
  // well.
  EXPECT_TRUE(work->subObjects.empty());
  // One child and one active row: the tree hides the separator; the delegate's count of
  // active connections shows it again once the active row has gone.
  EXPECT_EQ(rows(*statusMenu), "*One - Three (-)");
  tree->showActiveConnection(one);  // as the manager does after the state change
  EXPECT_EQ(rows(*statusMenu), "Three (-)");
  EXPECT_EQ(items(*detailsMenu), "Three");
  tree->savePreferences();
  EXPECT_EQ(storedByPython(), R"([{"children": [], "name": "u3", "options": {}, "type": "openvpn"}])");
}

TEST_F(DeletionTest, AConnectionThatNeverDisconnectsIsDeletedAfterTheBound) {
  auto stuck = connection("u1", "Stuck");
  // The disconnect is requested but never completes, so the deletion has to give up waiting by
  // itself.
  stuck->disconnectsAtOnce = false;
  build({PropertyList(conn("u1"))});
  stuck->set(State::connected);
  ::testing::internal::CaptureStdout();
  tree->subObjects[0]->deleteSelf();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The requested waits add up to exactly 30 seconds, after which the connection is deleted
  // although its state is still disconnecting.
  EXPECT_EQ(waited, std::chrono::milliseconds(30000));
  EXPECT_EQ(stuck->stateWithReason().state, State::disconnecting);
  EXPECT_TRUE(tree->subObjects.empty());
  EXPECT_FALSE(loaded("u1"));
  // Its data folder was never there.
  EXPECT_EQ(out, "Warning: The connection data at \"file://" + dataFolder("u1").string() + "\" could not be deleted\n");
}

// A uid serves as a folder name, so one that is empty, is a dot name or contains a slash is
// refused: the empty one, for example, would resolve to the OpenVPN folder that holds all the
// data.
TEST_F(DeletionTest, UnusableFolderNamesDeleteNothing) {
  fs::create_directories(Application::userSupportFolder() / "OpenVPN" / "keep");
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "x";
  // The link's name is an ordinary one, so it passes the name check and tests something else:
  // removal must not follow it into its target.
  fs::create_directory_symlink(outside, dataFolder("link"));
  for (const std::string uid : {"", ".", "..", "../outside", "a/b", "link"}) {
    SCOPED_TRACE(uid);
    build({});
    auto node = MenuObject::create(uid, "openvpn", {}, false);
    tree->insertObject(node, -1);
    drain();
    ::testing::internal::CaptureStdout();
    node->deleteSelf();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The node leaves the tree in each round, even when the deletion of its data was refused.
    EXPECT_TRUE(tree->subObjects.empty());
    if (uid == "link")
      EXPECT_EQ(out, "");
    else
      EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(Application::userSupportFolder() / "OpenVPN" / "keep"));
    EXPECT_TRUE(fs::exists(outside / "file"));
    statusMenu->removeItem(separator);
  }
  // symlink_status looks at the link itself, whereas a plain status call would follow it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dataFolder("link"))));  // the link went, not its target
}

}  // namespace
}  // namespace tamberlyn::testing
