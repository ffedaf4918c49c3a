// The settings window and its Connections pane over the real tree and manager, headless.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <thread>

#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/Editor/OpenVPNEditor.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Appearance.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"
#include "Tamberlyn/App/tests/PreferencesWindowTestSupport.hpp"
#include "tests/support/GoldenImage.hpp"

namespace tamberlyn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Button;
using platform::Rect;

class PreferencesTest : public PreferencesWindowTest {
 protected:
  void addParts(const LaunchParts& standard) override { useLoadingManager(standard); }

  // "name|status" for each row, nested rows after their folder as shown.
  std::string shownRows() {
    std::string out;
    auto text = [&](const char* column, int row) {
      auto value = pane().objectValue(list().tableColumnWithIdentifier(column), list().itemAtRow(row));
      auto* s = std::any_cast<std::string>(&value);
      return s ? *s : std::string(value.has_value() ? "?" : "");
    };
    for (int row = 0; row < list().numberOfRows(); ++row) {
      if (!out.empty()) out += ", ";
      out += text(PreferencesConnectionsView::nameColumn, row) + "|" + text(PreferencesConnectionsView::statusColumn, row);
    }
    return out;
  }
  int rowOfName(const std::string& name) {
    for (int row = 0; row < list().numberOfRows(); ++row)
      if (auto node = list().itemAtRow(row).get<MenuObject>(); node && node->displayName() == name) return row;
    return -1;
  }
  // A point in the window at the middle of a row's name cell.
  platform::Point pointOfRow(int row) {
    const Rect r = list().rectOfRow(row);
    return list().convertPointTo({r.x() + 40, r.midY()}, nullptr);
  }
  void doubleClickRow(int row) {
    const platform::Point p = pointOfRow(row);
    host->click(window(), p);
    host->click(window(), p);  // within the double-click interval of the host's clock
  }
  fs::path writeConfiguration(const std::string& name) {
    const fs::path path = root.path() / "source" / (name + ".ovpn");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "client\nremote vpn.example.com 1194\n";
    return path;
  }
};

TEST_F(PreferencesTest, OpensOnConnectionsAtItsHeightAndReusesItsPartsWhenOpenedAgain) {
  connection("c1", "Office");
  open({conn("c1")});
  ASSERT_TRUE(delegate->preferencesWindow);
  auto* first = delegate->preferencesWindow.get();
  auto* firstPane = controller().connectionsView.get();
  ASSERT_TRUE(firstPane);
  EXPECT_EQ(window().title(), "Settings");
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(controller().defaultHeight, static_cast<int>(window().frame().height()));
  EXPECT_EQ(controller().toolbar->selectedItemIdentifier(), PreferencesWindowController::connectionsItemIdentifier);
  EXPECT_EQ(controller().prefsView->contentView(), pane().view);
  // Resizable and zoomable on this pane.
  EXPECT_TRUE(controller().allowResize);
  EXPECT_TRUE(window().showsResizeIndicator());
  EXPECT_EQ(window().delegate().windowWillResize(window(), {900, 700}), (platform::Size{900, 700}));
  EXPECT_TRUE(window().delegate().windowShouldZoom(window(), {{0, 0}, {900, 700}}));
  EXPECT_EQ(controller().toolbarSelectableItemIdentifiers(*controller().toolbar),
            (std::vector<std::string>{PreferencesWindowController::connectionsItemIdentifier,
                                      PreferencesWindowController::generalItemIdentifier,
                                      PreferencesWindowController::appearanceItemIdentifier,
                                      PreferencesWindowController::advancedItemIdentifier,
                                      PreferencesWindowController::aboutItemIdentifier}));

  // A taller window comes back to the default height, top edge kept, and closing only hides.
  const Rect opened = window().frame();
  window().setFrame({{opened.x(), opened.y() - 100}, {opened.width(), opened.height() + 100}});
  window().close();
  EXPECT_FALSE(window().isVisible());
  delegate->showPreferences();
  drain();
  EXPECT_EQ(delegate->preferencesWindow.get(), first);
  EXPECT_EQ(controller().connectionsView.get(), firstPane);
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(window().frame().height(), controller().defaultHeight);
  EXPECT_EQ(window().frame().maxY(), opened.maxY());

  // Without allowResize a resize keeps the size and zoom is refused.
  controller().allowResize = false;
  window().setShowsResizeIndicator(false);
  EXPECT_EQ(window().delegate().windowWillResize(window(), {900, 700}), window().frame().size);
  EXPECT_FALSE(window().delegate().windowShouldZoom(window(), {{0, 0}, {900, 700}}));
}

TEST_F(PreferencesTest, SpaceItemsOfTheToolbarNeverShow) {
  platform::WindowController::registerWindowResource(
      PreferencesWindowController::windowResourceName, [](platform::WindowController& owner) {
        auto window = PreferencesWindowController::makeWindow(owner);
        window->toolbar()->insertItem(std::make_shared<platform::ToolbarItem>(platform::ToolbarItem::spaceItemIdentifier()), 0);
        window->toolbar()->addItem(std::make_shared<platform::ToolbarItem>(platform::ToolbarItem::flexibleSpaceItemIdentifier()));
        return window;
      });
  open({});
  platform::WindowController::registerWindowResource(PreferencesWindowController::windowResourceName,
                                                     PreferencesWindowController::makeWindow);
  ASSERT_EQ(controller().toolbar->items().size(), 5u);
  EXPECT_EQ(controller().toolbar->items()[0]->identifier(), PreferencesWindowController::connectionsItemIdentifier);
  EXPECT_EQ(controller().toolbar->items()[4]->identifier(), PreferencesWindowController::aboutItemIdentifier);
}

TEST_F(PreferencesTest, ListChangesFromWorkersReachTheOpenList) {
  open({});
  EXPECT_EQ(list().numberOfRows(), 0);
  // An import on a worker: the manager's refresh reaches the pane through the window.
  const fs::path file = writeConfiguration("Office");
  std::optional<ImportedConnection> imported;
  std::atomic<bool> finished{false};
  // The import puts the rows in place on the main thread and waits for it: keep it running.
  std::thread worker([&] {
    imported = manager->importConnection(file, false, std::nullopt, false, true);
    finished = true;
  });
  until([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(imported);
  EXPECT_TRUE(until([&] { return list().numberOfRows() == 1; }));
  EXPECT_EQ(shownRows(), "Office|Disconnected");

  // A reload asked from a worker returns at once and happens on the main thread.
  tree->insertObject(MenuObject::create("Later", "folder", {}, false), -1);
  auto started = std::chrono::steady_clock::now();
  std::thread([&] { pane().reloadConnectionList(); }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(list().numberOfRows(), 1);
  drain();
  EXPECT_EQ(list().numberOfRows(), 2);
}

TEST_F(PreferencesTest, RowsShowFoldersAndConnectionsFromTheLiveTree) {
  auto office = connection("c1", "Office");
  auto home = connection("c2", "Home");
  auto lab = connection("c3", "Lab");
  auto plain = connection("c4");
  auto gone = connection("c5", "Gone");
  open({conn("c1"), folder("Work", {conn("c2"), folder("Deep", {conn("c3")})}), folder("Empty", {}), conn("c4"),
        conn("c5")});
  manager->connectionsQueue->sync([&] { manager->removeConnection("c5"); });
  home->set(State::connected);
  lab->set(State::connecting);
  plain->set(State::authenticating);
  list().expandItem(list().itemAtRow(1));
  list().expandItem(list().itemAtRow(3));
  list().expandItem(list().itemAtRow(rowOfName("Empty")));
  EXPECT_EQ(shownRows(),
            "Office|Disconnected, Work|2 Items, Home|Connected, Deep|1 Items, Lab|Connecting, Empty|0 Items, "
            "Unnamed Connection|Authenticating, |");
  EXPECT_TRUE(list().isExpandable(list().itemAtRow(rowOfName("Empty"))));
  EXPECT_FALSE(list().isExpandable(list().itemAtRow(0)));
  office->set(State::disconnecting);
  EXPECT_EQ(shownRows().substr(0, 20), "Office|Disconnecting");

  // Out-of-range children give nothing; no row is ever edited in place.
  EXPECT_FALSE(pane().child(-1, {}));
  EXPECT_FALSE(pane().child(5, {}));
  EXPECT_FALSE(pane().shouldEditTableColumn());
  doubleClickRow(0);
  EXPECT_FALSE(list().isEditing());
}

TEST_F(PreferencesTest, GeometryOfRowsButtonsAndColumns) {
  open({});
  EXPECT_EQ(list().rowHeight(), 30);
  const Rect edit = pane().editConnButton->frame();
  const Rect other = pane().otherConnButton->frame();
  EXPECT_GE(edit.width(), 70);
  EXPECT_EQ(edit.height(), 22);
  EXPECT_EQ(pane().view->frame().width() - edit.maxX(), 23);
  EXPECT_EQ(other.maxX() - edit.x(), 3);

  const auto& columns = list().tableColumns();
  ASSERT_EQ(columns.size(), 3u);
  auto balanced = [&] {
    return list().frame().width() - (columns[0]->width() + columns[2]->width()) - 25;
  };
  EXPECT_EQ(columns[1]->width(), balanced());
  list().resizeColumn(*columns[0], columns[0]->width() - 40);
  EXPECT_EQ(columns[1]->width(), balanced());
  const double second = columns[1]->width(), first = columns[0]->width();
  list().resizeColumn(*columns[1], second - 30);
  EXPECT_EQ(columns[0]->width(), first);
  EXPECT_EQ(columns[1]->width(), second - 30);
}

TEST_F(PreferencesTest, ButtonsFollowTheSelection) {
  connection("c1", "Office");
  connection("c2", "Home");
  open({conn("c1"), folder("Work", {}), conn("c2"), conn("missing")});
  struct Case {
    std::set<int> rows;
    bool remove, edit, other;
  };
  const Case cases[] = {
      {{}, false, false, false},      {{1}, true, true, false},   {{0}, true, true, true},
      {{3}, true, true, true},        {{0, 2}, true, false, false}, {{0, 1}, true, false, false},
  };
  for (const auto& c : cases) {
    list().selectRowIndexes({0}, false);
    list().selectRowIndexes(c.rows, false);
    if (c.rows.empty()) list().deselectAll();
    EXPECT_EQ(pane().removeConnButton->isEnabled(), c.remove) << c.rows.size();
    EXPECT_EQ(pane().editConnButton->isEnabled(), c.edit) << c.rows.size();
    EXPECT_EQ(pane().otherConnButton->isEnabled(), c.other) << c.rows.size();
  }
}

// The button bar's menus open with their top-left corner at their button's bottom-left corner,
// wherever the window stands.
TEST_F(PreferencesTest, TheButtonBarsMenusOpenAtTheirButtons) {
  connection("c1", "Office");
  open({conn("c1")});
  list().selectRowIndexes({0}, false);
  ASSERT_TRUE(pane().otherConnButton->isEnabled());
  Button* add = nullptr;
  for (const auto& v : pane().view->subviews())
    if (auto* b = dynamic_cast<Button*>(v.get()); b && b->title() == "+") add = b;
  ASSERT_TRUE(add);
  for (platform::Point at : {platform::Point{0, 0}, platform::Point{140, 260}}) {
    window().setFrameOrigin(at);
    for (Button* button : {pane().otherConnButton.get(), add}) {
      const size_t before = host->poppedUpLocations().size();
      button->performClick();
      ASSERT_EQ(host->poppedUpLocations().size(), before + 1) << button->title();
      const Rect onScreen = window().convertRectToScreen(button->convertRectTo(button->bounds(), nullptr));
      EXPECT_EQ(host->poppedUpLocations().back(), onScreen.origin)
          << button->title() << " in a window at " << at.x << "," << at.y;
      EXPECT_GT(onScreen.y(), at.y) << button->title();
    }
  }
}

// The window with its toolbar, the Connections item selected, over the pane with a folder and a
// connection.
TEST_F(PreferencesTest, TheConnectionsPaneMatchesItsPicture) {
  connection("c1", "Office");
  open({conn("c1"), folder("Work", {})});
  list().selectRowIndexes({0}, false);
  drain();
  // Every item shows its image, the selected one too.
  for (const auto& item : window().toolbar()->items())
    EXPECT_TRUE(item->isSpace() || item->image()) << item->identifier();
  platform::View* frame = window().contentView()->superview();
  ASSERT_TRUE(frame);
  platform::testing::expectMatchesGolden(*platform::HeadlessHost::renderView(*frame, 1), "settings-connections", 1);
}

// The pane's button bar is made of the flat square buttons, drawn with the bezel of the current
// appearance, and the list's text columns of the aligned text cells.
TEST_F(PreferencesTest, CompactButtonsAndListTextAreThePreferenceCellsInBothAppearances) {
  connection("c1", "Office");
  open({conn("c1")});
  list().selectRowIndexes({0}, false);
  std::map<std::string, Button*> bar;
  for (const auto& view : pane().view->subviews())
    if (auto* button = dynamic_cast<Button*>(view.get())) bar[button->title()] = button;
  for (const std::string& title : std::vector<std::string>{"+", "\u2212", "\u2026", platform::localizedString("Edit")}) {
    ASSERT_TRUE(bar.count(title)) << title;
    EXPECT_EQ(bar[title]->className(), "SmallSquareButtonCell") << title;
  }
  for (const char* id : {PreferencesConnectionsView::nameColumn, PreferencesConnectionsView::statusColumn})
    EXPECT_EQ(list().tableColumnWithIdentifier(id)->makeCell()->className(), "AlignedTextCell") << id;
  bool shown = false;
  for (const auto& cell : list().subviews())
    if (auto* text = dynamic_cast<platform::TextField*>(cell.get()); text && text->stringValue() == "Office")
      shown = text->className() == "AlignedTextCell";
  EXPECT_TRUE(shown);

  // The left edge of the enabled Edit button's frame line, in the frame colour of each look that
  // the pane shows.
  Button& edit = *pane().editConnButton;
  ASSERT_TRUE(edit.isEnabled());
  const double scale = 2;
  const int x = 2, y = static_cast<int>(edit.frame().height() / 2 * scale);
  for (auto [appearance, grey] : {std::pair{platform::Appearance::aqua(), 0.6}, std::pair{platform::Appearance::darkAqua(), 0.4}}) {
    pane().view->setAppearance(appearance);
    const auto drawn = platform::HeadlessHost::renderView(edit, scale);
    const platform::RGBA at = drawn->pixel(x, y, scale);
    EXPECT_NEAR(at.red, grey, 0.06) << grey;
    EXPECT_NEAR(at.green, grey, 0.06) << grey;
    EXPECT_NEAR(at.blue, grey, 0.06) << grey;
  }
}

TEST_F(PreferencesTest, NewFolderAppendsMyFolderAndADoubleClickOpensItsEditor) {
  connection("c1", "Office");
  open({conn("c1")});
  // New Folder from the add menu.
  host->scriptMenuChoice(pane().addConnectionMenu->title(), "New Folder");
  pane().addConnectionMenu->itemWithTitle("New Folder")->performAction();
  drain();
  ASSERT_EQ(list().numberOfRows(), 2);
  EXPECT_EQ(shownRows(), "Office|Disconnected, My Folder|0 Items");
  EXPECT_EQ(TreeTest::outline(*tree), "c1 My Folder[]");
  // A double click on the folder's row opens its sheet on the window.
  list().selectRowIndexes({1}, false);
  doubleClickRow(1);
  EXPECT_EQ(window().attachedSheet(), pane().editFolderWin.get());
  EXPECT_EQ(pane().editFolderNameField->stringValue(), "My Folder");
  EXPECT_TRUE(pane().editFolderNameField->isEditable());
  pane().editFolderCancelWithSender();
  EXPECT_EQ(window().attachedSheet(), nullptr);
  // A connection that is no OpenVPN connection opens no editor.
  list().selectRowIndexes({0}, false);
  doubleClickRow(0);
  EXPECT_EQ(window().attachedSheet(), nullptr);
}

TEST_F(PreferencesTest, NewConnectionOpensTheEditorOnTheWindowAndItsSaveReachesTheList) {
  connection("c1", "Office");
  open({conn("c1")});
  auto& editor = *pane().openvpnEditor;
  host->scriptMenuChoice(pane().addConnectionMenu->title(), "New Connection…");
  pane().addConnectionMenu->itemWithTitle("New Connection…")->performAction();
  drain();
  ASSERT_EQ(window().attachedSheet(), editor.editorWindow.get());
  EXPECT_EQ(editor.connectionManager.lock(), manager);
  EXPECT_TRUE(editor.newConnectionFlag);
  // Saved into the manager the pane reads: the list grows by the new connection.
  editor.csNameField.lock()->setStringValue("Lab One");
  editor.csAddressField.lock()->setStringValue("vpn.example.com");
  editor.saveEditor();
  drain();
  EXPECT_EQ(window().attachedSheet(), nullptr);
  EXPECT_NE(manager->connectionNamed("Lab One"), nullptr);
  EXPECT_TRUE(until([&] { return rowOfName("Lab One") >= 0; })) << shownRows();
  // Without its window the pane opens nothing.
  auto held = pane().openvpnEditor;
  pane().parentWindow.reset();
  pane().newConnectionWithSender();
  EXPECT_FALSE(held->editorWindow->isSheet());
}

TEST_F(PreferencesTest, DuplicatingNamesTheCopyByCounterAndSelectsItAtTheBottom) {
  open({});
  for (const char* name : {"Office", "Office 1"})
    ASSERT_TRUE(manager->importConnection(writeConfiguration(name), false, std::nullopt, false, true));
  drain();
  auto officeNode = std::dynamic_pointer_cast<MenuObject>(tree->searchByName(tree->subObjects[0]->name(), true));
  ASSERT_TRUE(officeNode);
  // Move Office into a folder first: the copy still lands at the bottom of the root.
  auto work = MenuObject::create("Work", "folder", {}, false);
  tree->insertObject(work, 0);
  manager->moveMenuObject(officeNode->uuid(), work, 0);
  drain();
  list().expandItem(list().itemAtRow(0));
  ASSERT_EQ(shownRows(), "Work|1 Items, Office|Disconnected, Office 1|Disconnected");
  list().selectRowIndexes({1}, false);
  pane().duplicateConnectionWithSender();
  drain();
  EXPECT_EQ(shownRows(), "Work|1 Items, Office|Disconnected, Office 1|Disconnected, Office 2|Disconnected");
  EXPECT_EQ(list().selectedRowIndexes(), std::set<int>{3});
  EXPECT_TRUE(pane().otherConnButton->isEnabled());
  // A folder or a missing connection duplicates nothing.
  list().selectRowIndexes({0}, false);
  pane().duplicateConnectionWithSender();
  drain();
  EXPECT_EQ(list().numberOfRows(), 4);
}

class FolderEditorTest : public PreferencesTest {
 protected:
  void openOn(MenuObject::Options options, const std::string& name = "Work") {
    connection("c1", "Office");
    auto entry = folder(name, {conn("c1")});
    entry["options"] = std::move(options);
    open({entry});
    folderNode = tree->subObjects.at(0);
    pane().editFolder(*folderNode);
  }
  static platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }
  fs::path writeScript(const std::string& name, const std::string& text) {
    const fs::path path = root.path() / "scripts" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void check(platform::Button& box, bool on) {
    box.setState(on ? platform::ControlState::on : platform::ControlState::off);
  }
  // The first folder's before-connect script as python3's plistlib reads the defaults file.
  std::string storedScript() {
    const std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "sys.stdout.buffer.write(d['ConnectionOrder'][0]['options'].get('preconnectscript', b''))\" '" +
                                user.defaults->file().string() + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }
  std::shared_ptr<MenuObject> folderNode;
};

TEST_F(FolderEditorTest, NameAndOptions) {
  openOn({});
  EXPECT_EQ(window().attachedSheet(), pane().editFolderWin.get());
  EXPECT_EQ(pane().editFolderSharedAuthOption->state(), platform::ControlState::off);
  pane().editFolderNameField->setStringValue("");
  check(*pane().editFolderSharedReconnectOption, true);
  pane().editFolderSaveWithSender();
  drain();
  EXPECT_EQ(window().attachedSheet(), nullptr);
  EXPECT_EQ(folderNode->name(), "My Folder");
  EXPECT_EQ(folderNode->option("sharedReconnect"), "true");
  EXPECT_EQ(folderNode->option("sharedAuth"), "false");
  const auto uuid = folderNode->option("uuid");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_EQ(uuid->find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(rows(*statusMenu).substr(0, 10), "My Folder>");

  // Both off later keeps the uuid; the sheet opens with the stored state.
  pane().editFolder(*folderNode);
  EXPECT_EQ(pane().editFolderSharedReconnectOption->state(), platform::ControlState::on);
  check(*pane().editFolderSharedReconnectOption, false);
  pane().editFolderSaveWithSender();
  EXPECT_EQ(folderNode->option("uuid"), uuid);
  EXPECT_EQ(folderNode->option("sharedReconnect"), "false");

  // Both off on a folder without a uuid makes none.
  auto other = MenuObject::create("Other", "folder", {}, false);
  tree->insertObject(other, -1);
  pane().editFolder(*other);
  pane().editFolderSaveWithSender();
  EXPECT_FALSE(other->option("uuid"));
}

TEST_F(FolderEditorTest, ScriptsSurviveSaveAndRenameAndAChosenOneIsStoredWithItsBytes) {
  openOn({{"connectedscript", bytes("echo up")}, {"connectedscriptname", std::string("up.sh")}});
  EXPECT_EQ(pane().editFolderConnectedScriptField->url(),
            Application::userSupportFolder() / "Work" / "up.sh");
  EXPECT_EQ(pane().editFolderConnectedScriptButton->title(), "Clear");
  EXPECT_EQ(pane().editFolderBeforeConnectScriptButton->title(), "Select ...");
  // Rename, untouched scripts.
  pane().editFolderNameField->setStringValue("Renamed");
  pane().editFolderSaveWithSender();
  EXPECT_EQ(folderNode->optionData("connectedscript"), bytes("echo up"));
  EXPECT_EQ(folderNode->option("connectedscriptname"), "up.sh");
  EXPECT_FALSE(fs::exists(Application::userSupportFolder() / "Renamed"));

  // A chosen script with a NUL byte goes through the stored order and back.
  const std::string text("#!/bin/sh\n\0tail", 15);
  const fs::path chosen = writeScript("pre.sh", text);
  pane().editFolder(*folderNode);
  EXPECT_EQ(pane().editFolderConnectedScriptField->url(), Application::userSupportFolder() / "Renamed" / "up.sh");
  host->scriptOpenPanel("Choose a Script", {platform::ModalResponse::ok, {chosen}});
  pane().editFolderBeforeConnectScriptButton->performClick();
  EXPECT_EQ(pane().editFolderBeforeConnectScriptField->url(), chosen);
  EXPECT_EQ(pane().editFolderBeforeConnectScriptButton->title(), "Clear");
  pane().editFolderSaveWithSender();
  fs::remove(chosen);
  EXPECT_EQ(folderNode->optionData("preconnectscript"), bytes(text));
  EXPECT_EQ(folderNode->option("preconnectscriptname"), "pre.sh");
  const auto stored = user.defaults->object("ConnectionOrder");
  ASSERT_TRUE(stored && stored->asArray() && !stored->asArray()->empty());
  const auto* options = stored->asArray()->at(0).asDictionary()->at("options").asDictionary();
  EXPECT_EQ(*options->at("preconnectscript").asData(), bytes(text));
  // The file as another reader sees it, once written.
  EXPECT_TRUE(until([&] { return storedScript() == text; })) << storedScript();

  // Clear removes both keys; a cancelled panel changes nothing.
  pane().editFolder(*folderNode);
  host->scriptOpenPanel("Choose a Script", {platform::ModalResponse::cancel, {}});
  pane().editFolderDisonnectedScriptButton->performClick();
  EXPECT_FALSE(pane().editFolderDisonnectedScriptField->url());
  pane().editFolderConnectedScriptButton->performClick();
  EXPECT_FALSE(pane().editFolderConnectedScriptField->url());
  EXPECT_EQ(pane().editFolderConnectedScriptButton->title(), "Select ...");
  pane().editFolderSaveWithSender();
  EXPECT_FALSE(folderNode->optionData("connectedscript"));
  EXPECT_FALSE(folderNode->option("connectedscriptname"));
  EXPECT_EQ(folderNode->optionData("preconnectscript"), bytes(text));
}

TEST_F(FolderEditorTest, AnUnreadableScriptKeepsTheStoredOneAndCancelChangesNothing) {
  openOn({{"disconnectedscript", bytes("echo down")}, {"disconnectedscriptname", std::string("down.sh")}});
  host->scriptOpenPanel("Choose a Script", {platform::ModalResponse::ok, {root.path() / "nowhere.sh"}});
  pane().editFolderDisonnectedScriptButton->performClick();  // Clear
  pane().editFolderDisonnectedScriptButton->performClick();  // choose the missing file
  EXPECT_EQ(pane().editFolderDisonnectedScriptField->url(), root.path() / "nowhere.sh");
  pane().editFolderSaveWithSender();
  EXPECT_EQ(folderNode->optionData("disconnectedscript"), bytes("echo down"));
  EXPECT_EQ(folderNode->option("disconnectedscriptname"), "down.sh");

  const auto saved = folderNode->options;
  pane().editFolder(*folderNode);
  pane().editFolderNameField->setStringValue("Changed");
  check(*pane().editFolderSharedAuthOption, true);
  pane().editFolderDisonnectedScriptButton->performClick();
  pane().editFolderCancelWithSender();
  EXPECT_EQ(window().attachedSheet(), nullptr);
  EXPECT_EQ(folderNode->name(), "Work");
  EXPECT_EQ(folderNode->options, saved);
}

TEST_F(FolderEditorTest, SavesRaceCleanlyWithReadersOnOtherThreads) {
  openOn({{"connectedscript", bytes("echo up")}, {"connectedscriptname", std::string("up.sh")}});
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // What a connection reads of its folder on its own thread, and a save of the tree from a worker.
  std::thread reader([&] {
    while (!stop) {
      (void)folderNode->option("sharedAuth");
      (void)folderNode->option("uuid");
      (void)folderNode->optionData("connectedscript");
      (void)folderNode->name();
      (void)tree->preferenceArray();
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    pane().editFolder(*folderNode);
    pane().editFolderNameField->setStringValue("Work " + std::to_string(i));
    check(*pane().editFolderSharedAuthOption, i % 2 == 0);
    pane().editFolderSaveWithSender();
  }
  until([&] { return reads.load() > 0; });
  stop = true;
  reader.join();
  EXPECT_EQ(folderNode->name(), "Work 39");
  EXPECT_EQ(folderNode->option("sharedAuth"), "false");
  EXPECT_EQ(folderNode->optionData("connectedscript"), bytes("echo up"));
}

TEST_F(FolderEditorTest, SheetHeightsFollowTheTabsWithTheTopEdgeKept) {
  openOn({});
  auto& sheet = *pane().editFolderWin;
  EXPECT_EQ(sheet.frame().height(), 255);
  const double top = sheet.frame().maxY();
  pane().editFolderTabControl->selectTabViewItemAtIndex(1);
  EXPECT_TRUE(until([&] { return sheet.frame().height() == 292; }));
  EXPECT_EQ(sheet.frame().maxY(), top);
  pane().editFolderTabControl->selectTabViewItemAtIndex(0);
  EXPECT_TRUE(until([&] { return sheet.frame().height() == 245; }));
  EXPECT_EQ(sheet.frame().maxY(), top);
  pane().editFolderCancelWithSender();
}

}  // namespace
}  // namespace tamberlyn::testing
