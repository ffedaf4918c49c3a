#include <gtest/gtest.h>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/OutlineView.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

// A route list as the editor's route table shows it: five rows of three columns.
struct RouteTable {
  std::vector<std::vector<std::string>> rows{{"10.0.0.0", "255.0.0.0", "Default"},
                                             {"10.1.0.0", "255.255.0.0", "10.1.0.1"},
                                             {"172.16.0.0", "255.240.0.0", "Default"},
                                             {"192.168.0.0", "255.255.0.0", "192.168.0.1"},
                                             {"192.168.9.0", "255.255.255.0", "Default"}};
  struct Stored {
    std::string value, column;
    int row;
  };
  std::vector<Stored> stored;
  int selectionChanges = 0, doubleClicks = 0;
  std::vector<std::string> resized;

  std::shared_ptr<View> root = std::make_shared<View>(Rect(0, 0, 400, 200));
  std::shared_ptr<TableView> table = std::make_shared<TableView>(Rect(0, 0, 400, 200));
  HeadlessHost host{root};

  RouteTable() {
    root->addSubview(table);
    for (auto id : {"routecolumn", "maskcolumn", "gatewaycolumn"}) table->addTableColumn(std::make_shared<TableColumn>(id, 120));
    table->dataSource().numberOfRows = [this](TableView&) { return static_cast<int>(rows.size()); };
    table->dataSource().objectValueFor = [this](TableView& t, TableColumn* c, int row) -> std::any {
      return rows[static_cast<size_t>(row)][static_cast<size_t>(t.columnWithIdentifier(c->identifier()))];
    };
    table->dataSource().setObjectValue = [this](TableView&, const std::any& v, TableColumn* c, int row) {
      stored.push_back({std::any_cast<std::string>(v), c->identifier(), row});
    };
    table->delegate().selectionDidChange = [this](TableView&) { ++selectionChanges; };
    table->delegate().columnDidResize = [this](TableView&, TableColumn& c) { resized.push_back(c.identifier()); };
    table->setDoubleAction([this](Control&) { ++doubleClicks; });
    table->reloadData();
  }
  // The middle of a cell, in window coordinates.
  Point at(int column, int row) const {
    Rect c = table->rectOfColumn(column);
    return table->convertPointTo({c.midX(), table->rowHeight() * (row + 0.5)}, nullptr);
  }
  TextField* cell(int column, int row) const { return dynamic_cast<TextField*>(table->viewAtColumn(column, row)); }
  // Clicks far enough apart not to make a double click.
  void click(Point p, std::uint32_t modifiers = 0) {
    host.advanceTime(1);
    host.click(p, modifiers);
  }
};

}  // namespace

TEST(TableView, DumpsEveryCellInItsColumnAndRow) {
  RouteTable t;
  EXPECT_EQ(t.host.dumpTree(),
            "View (0, 0, 400, 200)\n"
            "  TableView (0, 0, 400, 200) flipped rows=5 columns=[routecolumn:120, maskcolumn:120, gatewaycolumn:120]\n"
            "    TextField (0, 0, 120, 17) text=\"10.0.0.0\"\n"
            "    TextField (120, 0, 120, 17) text=\"255.0.0.0\"\n"
            "    TextField (240, 0, 120, 17) text=\"Default\"\n"
            "    TextField (0, 17, 120, 17) text=\"10.1.0.0\"\n"
            "    TextField (120, 17, 120, 17) text=\"255.255.0.0\"\n"
            "    TextField (240, 17, 120, 17) text=\"10.1.0.1\"\n"
            "    TextField (0, 34, 120, 17) text=\"172.16.0.0\"\n"
            "    TextField (120, 34, 120, 17) text=\"255.240.0.0\"\n"
            "    TextField (240, 34, 120, 17) text=\"Default\"\n"
            "    TextField (0, 51, 120, 17) text=\"192.168.0.0\"\n"
            "    TextField (120, 51, 120, 17) text=\"255.255.0.0\"\n"
            "    TextField (240, 51, 120, 17) text=\"192.168.0.1\"\n"
            "    TextField (0, 68, 120, 17) text=\"192.168.9.0\"\n"
            "    TextField (120, 68, 120, 17) text=\"255.255.255.0\"\n"
            "    TextField (240, 68, 120, 17) text=\"Default\"\n");
  EXPECT_EQ(t.table->numberOfRows(), 5);
  EXPECT_EQ(t.table->rowAtPoint({10, 5 * 17 + 1}), -1);  // below the rows
}

TEST(TableView, ImageAndNumberCellsShowTheirValues) {
  auto table = std::make_shared<TableView>(Rect(0, 0, 200, 100));
  auto icon = std::make_shared<TableColumn>("statusimagecolumn", 20);
  icon->setCellType(TableCellType::image);
  table->addTableColumn(icon);
  table->addTableColumn(std::make_shared<TableColumn>("count", 60));
  auto image = Image::systemImageNamed("NSAddTemplate");
  table->dataSource().numberOfRows = [](TableView&) { return 2; };
  table->dataSource().objectValueFor = [&](TableView&, TableColumn* c, int row) -> std::any {
    if (c->identifier() == "count") return row == 0 ? std::any(42) : std::any();
    return row == 0 ? std::any(image) : std::any();
  };
  table->reloadData();
  auto* shown = dynamic_cast<ImageView*>(table->viewAtColumn(0, 0));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->image(), image);
  EXPECT_EQ(dynamic_cast<ImageView*>(table->viewAtColumn(0, 1))->image(), nullptr);
  EXPECT_EQ(dynamic_cast<TextField*>(table->viewAtColumn(1, 0))->stringValue(), "42");
  EXPECT_EQ(dynamic_cast<TextField*>(table->viewAtColumn(1, 1))->stringValue(), "");
  // Image cells are never edited.
  table->selectRowIndexes({0}, false);
  table->editColumn(0, 0);
  EXPECT_FALSE(table->isEditing());
}

TEST(TableView, EditingACellByClickingAndTypingStoresTheText) {
  RouteTable t;
  t.click(t.at(1, 2));  // selects the row
  EXPECT_FALSE(t.table->isEditing());
  t.click(t.at(1, 2));  // a click on the selected row edits the cell under it
  ASSERT_TRUE(t.table->isEditing());
  EXPECT_EQ(t.table->fieldEditor()->frame(), t.cell(1, 2)->frame());
  EXPECT_EQ(t.table->fieldEditor()->stringValue(), "255.240.0.0");
  for (size_t i = 0; i < std::string("255.240.0.0").size(); ++i) t.host.keyDown(KeyCode::deleteBackward);
  t.host.typeText("255.255.255.0");
  t.host.pressReturn();
  ASSERT_EQ(t.stored.size(), 1u);
  EXPECT_EQ(t.stored[0].value, "255.255.255.0");
  EXPECT_EQ(t.stored[0].column, "maskcolumn");
  EXPECT_EQ(t.stored[0].row, 2);
  EXPECT_FALSE(t.table->isEditing());
  EXPECT_EQ(t.cell(1, 2)->stringValue(), "255.255.255.0");  // shown without a reload
  EXPECT_EQ(t.table->fieldEditor(), nullptr);

  // Escape drops the edit and shows the old text again.
  t.click(t.at(0, 2));
  t.host.typeText("x");
  t.host.pressEscape();
  EXPECT_EQ(t.stored.size(), 1u);
  EXPECT_EQ(t.cell(0, 2)->stringValue(), "172.16.0.0");

  // Focus moving to another view ends the edit and keeps the text.
  auto other = TextField::textFieldWithString("");
  other->setFrame({0, 150, 100, 22});
  t.root->addSubview(other);
  t.click(t.at(2, 2));
  t.host.typeText("x");
  t.click(t.root->convertPointTo({10, 160}, nullptr));
  EXPECT_FALSE(t.table->isEditing());
  EXPECT_EQ(t.root->firstResponder(), other.get());
  ASSERT_EQ(t.stored.size(), 2u);
  EXPECT_EQ(t.stored[1].value, "Defaultx");
  EXPECT_EQ(t.cell(2, 2)->stringValue(), "Defaultx");

  // A delegate that says no keeps the cell from editing.
  t.table->delegate().shouldEditTableColumn = [](TableView&, TableColumn*, int) { return false; };
  t.click(t.at(0, 2));
  EXPECT_FALSE(t.table->isEditing());
}

TEST(TableView, DoubleClickRunsTheDoubleActionAndEditsNothing) {
  RouteTable t;
  for (int row : {3, 3}) {  // on an unselected row, then on the row it selected
    t.host.advanceTime(1);
    t.host.doubleClick(t.at(0, row));
    EXPECT_FALSE(t.table->isEditing());
    EXPECT_EQ(t.table->clickedRow(), row);
    EXPECT_EQ(t.table->selectedRow(), 3);
  }
  EXPECT_EQ(t.doubleClicks, 2);
  EXPECT_TRUE(t.stored.empty());
  EXPECT_EQ(t.cell(0, 3)->stringValue(), "192.168.0.0");
}

TEST(TableView, SelectingRowsWithAndWithoutExtending) {
  RouteTable t;
  t.table->setAllowsMultipleSelection(true);
  t.table->selectRowIndexes({1}, false);
  t.table->selectRowIndexes({3, 4}, true);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{1, 3, 4}));
  t.table->selectRowIndexes({2}, false);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{2}));
  t.table->selectRowIndexes({2}, false);  // no change, no notice
  t.table->selectRowIndexes({7, -1}, false);  // out of range: nothing selected
  EXPECT_EQ(t.table->selectedRow(), -1);
  EXPECT_EQ(t.selectionChanges, 4);

  // Clicks: Command toggles a row, Shift extends to it, a plain click selects only it.
  t.click(t.at(0, 0));
  t.click(t.at(0, 2), ModifierFlags::command);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{0, 2}));
  t.click(t.at(0, 4), ModifierFlags::shift);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{0, 2, 3, 4}));
  t.click(t.at(0, 2), ModifierFlags::command);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{0, 3, 4}));
  t.click(t.at(0, 1));
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{1}));
  EXPECT_EQ(t.cell(0, 1)->textColor(), Color::whiteColor());
  EXPECT_EQ(t.cell(0, 0)->textColor(), Color::labelColor());
  t.table->deselectAll();
  EXPECT_TRUE(t.table->selectedRowIndexes().empty());

  // One row at a time unless told otherwise.
  t.table->setAllowsMultipleSelection(false);
  t.table->selectRowIndexes({1, 2}, false);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{2}));
  t.table->selectRowIndexes({4}, true);
  EXPECT_EQ(t.table->selectedRowIndexes(), (std::set<int>{4}));

  // A reload with fewer rows drops the selection past the end.
  t.rows.resize(3);
  int before = t.selectionChanges;
  t.table->reloadData();
  EXPECT_TRUE(t.table->selectedRowIndexes().empty());
  EXPECT_EQ(t.selectionChanges, before + 1);
}

TEST(TableView, ColumnResizeByDragAndByCodeTellsTheDelegate) {
  RouteTable t;
  Point edge = t.table->convertPointTo({120, 30}, nullptr);
  t.host.mouseDown(edge);
  t.host.mouseDragged({edge.x + 30, edge.y});
  t.host.mouseUp({edge.x + 30, edge.y});
  EXPECT_EQ(t.table->tableColumns()[0]->width(), 150);
  EXPECT_EQ(t.cell(1, 0)->frame().x(), 150);  // the cells move with the edge
  t.table->tableColumns()[2]->setWidth(80);
  t.table->tableColumns()[2]->setWidth(80);  // unchanged: no notice
  t.table->tableColumns()[1]->setResizable(false);
  Point fixedEdge = t.table->convertPointTo({270, 30}, nullptr);
  t.host.mouseDown(fixedEdge);
  t.host.mouseDragged({fixedEdge.x + 30, fixedEdge.y});
  t.host.mouseUp({fixedEdge.x + 30, fixedEdge.y});
  EXPECT_EQ(t.table->tableColumns()[1]->width(), 120);
  EXPECT_EQ(t.resized, (std::vector<std::string>{"routecolumn", "gatewaycolumn"}));
}

TEST(TableView, ScrollsARowIntoViewInsideAScrollView) {
  RouteTable t;
  auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 400, 40));
  t.table->removeFromSuperview();
  scroll->setDocumentView(t.table);
  t.table->tile();
  EXPECT_EQ(t.table->frame().height(), 85);
  t.table->scrollRowToVisible(4);
  EXPECT_EQ(scroll->documentVisibleRect().maxY(), 85);
  t.table->scrollRowToVisible(0);
  EXPECT_EQ(scroll->documentVisibleRect().minY(), 0);
}

namespace {

struct Node {
  std::string name;
  std::vector<std::shared_ptr<Node>> children;
  bool folder = false;
};

std::shared_ptr<Node> folder(std::string name, std::vector<std::shared_ptr<Node>> children) {
  return std::make_shared<Node>(Node{std::move(name), std::move(children), true});
}
std::shared_ptr<Node> leaf(std::string name) { return std::make_shared<Node>(Node{std::move(name), {}, false}); }

// A connection library: folders with connections and a nested folder.
struct Library {
  std::shared_ptr<Node> office = folder("Office", {leaf("Berlin")}), work = folder("Work", {leaf("VPN"), office});
  std::shared_ptr<Node> empty = folder("Empty", {}), travel = folder("Travel", {leaf("Hotel")});
  std::shared_ptr<Node> tree = folder("", {work, empty, travel, leaf("Home")});
  int childQueries = 0;

  void attach(OutlineView& o) {
    o.addTableColumn(std::make_shared<TableColumn>("name", 200));
    o.addTableColumn(std::make_shared<TableColumn>("statuscolumn", 100));
    auto node = [this](const OutlineItem& item) { return item ? item.get<Node>() : tree; };
    o.dataSource().numberOfChildrenOfItem = [node](OutlineView&, const OutlineItem& item) {
      auto n = node(item);
      return n ? static_cast<int>(n->children.size()) : 0;
    };
    o.dataSource().child = [this, node](OutlineView&, int i, const OutlineItem& item) -> OutlineItem {
      ++childQueries;
      auto n = node(item);
      if (!n || i < 0 || i >= static_cast<int>(n->children.size())) return {};
      return n->children[static_cast<size_t>(i)];
    };
    o.dataSource().isItemExpandable = [](OutlineView&, const OutlineItem& item) {
      auto n = item.get<Node>();
      return n && n->folder;
    };
    o.dataSource().objectValueFor = [](OutlineView&, TableColumn* c, const OutlineItem& item) -> std::any {
      auto n = item.get<Node>();
      if (!n) return {};
      if (c->identifier() == "statuscolumn") return n->folder ? std::to_string(n->children.size()) + " Items" : std::string("Disconnected");
      return n->name;
    };
  }
};

struct OutlineFixture {
  Library lib;
  std::shared_ptr<View> root = std::make_shared<View>(Rect(0, 0, 300, 300));
  std::shared_ptr<OutlineView> outline = std::make_shared<OutlineView>(Rect(0, 0, 300, 300));
  HeadlessHost host{root};

  OutlineFixture() {
    root->addSubview(outline);
    outline->setRowHeight(30);
    lib.attach(*outline);
    outline->reloadData();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int r = 0; r < outline->numberOfRows(); ++r)
      out.push_back(std::string(outline->levelForRow(r), ' ') + outline->itemAtRow(r).get<Node>()->name);
    return out;
  }
  Point triangle(int row) const {
    Rect r = outline->frameOfOutlineCellAtRow(row);
    return outline->convertPointTo({r.midX(), r.midY()}, nullptr);
  }
  Point rowPoint(int row) const { return outline->convertPointTo({250, 30 * row + 15.0}, nullptr); }
};

using Names = std::vector<std::string>;

}  // namespace

TEST(OutlineView, ExpandsCollapsesAndReloadsOneItemKeepingAnothersExpansion) {
  OutlineFixture f;
  EXPECT_EQ(f.names(), (Names{"Work", "Empty", "Travel", "Home"}));
  EXPECT_EQ(f.outline->rowForItem(f.lib.travel), 2);
  EXPECT_TRUE(f.outline->isExpandable(f.lib.empty));  // a folder without children still expands
  EXPECT_FALSE(f.outline->isExpandable(f.outline->itemAtRow(3)));

  f.host.click(f.triangle(0));  // Work
  f.host.advanceTime(1);
  f.host.click(f.triangle(4));  // Travel, now below Work's two children
  f.outline->expandItem(f.lib.office);
  EXPECT_EQ(f.names(), (Names{"Work", " VPN", " Office", "  Berlin", "Empty", "Travel", " Hotel", "Home"}));
  EXPECT_EQ(f.outline->parentForItem(f.outline->itemAtRow(3)), OutlineItem(f.lib.office));

  // Reloading Work with its children picks up a new one; Office and Travel stay open.
  f.lib.work->children.insert(f.lib.work->children.begin(), leaf("Lab"));
  f.outline->reloadItem(f.lib.work, true);
  EXPECT_EQ(f.names(), (Names{"Work", " Lab", " VPN", " Office", "  Berlin", "Empty", "Travel", " Hotel", "Home"}));
  EXPECT_EQ(f.outline->viewAtColumn(1, 0)->dumpAttributes(), " text=\"3 Items\"");

  // Reloading a row alone leaves its children as they were asked.
  f.lib.work->children.pop_back();
  f.outline->reloadItem(f.lib.work);
  EXPECT_EQ(f.outline->numberOfRows(), 9);
  EXPECT_EQ(f.outline->viewAtColumn(1, 0)->dumpAttributes(), " text=\"2 Items\"");

  f.host.advanceTime(1);
  f.host.click(f.triangle(0));  // collapse Work
  EXPECT_EQ(f.names(), (Names{"Work", "Empty", "Travel", " Hotel", "Home"}));
  f.outline->reloadData();
  EXPECT_EQ(f.names(), (Names{"Work", "Empty", "Travel", " Hotel", "Home"}));
  EXPECT_TRUE(f.outline->isItemExpanded(f.lib.travel));
  f.outline->collapseItem(f.lib.travel);
  f.outline->expandItem(f.lib.travel);
  EXPECT_EQ(f.names(), (Names{"Work", "Empty", "Travel", " Hotel", "Home"}));
}

TEST(OutlineView, SelectionFollowsItsItemAcrossReloadsAndIsDroppedWithIt) {
  OutlineFixture f;
  int changes = 0;
  f.outline->delegate().selectionDidChange = [&](OutlineView&) { ++changes; };
  f.outline->expandItem(f.lib.travel);
  f.outline->selectRowIndexes({f.outline->rowForItem(f.outline->itemAtRow(3))}, false);  // Hotel
  f.outline->expandItem(f.lib.work);
  EXPECT_EQ(f.outline->itemAtRow(f.outline->selectedRow()).get<Node>()->name, "Hotel");
  f.lib.travel->children.clear();
  f.outline->reloadItem(f.lib.travel, true);
  EXPECT_EQ(f.outline->selectedRow(), -1);
  EXPECT_EQ(changes, 3);  // selected, moved down, dropped
}

TEST(OutlineView, RightClickOnAnUnselectedRowSetsTheClickedRowOnly) {
  OutlineFixture f;
  f.outline->selectRowIndexes({0}, false);
  f.host.rightClick(f.rowPoint(2));
  EXPECT_EQ(f.outline->clickedRow(), 2);
  EXPECT_EQ(f.outline->selectedRowIndexes(), (std::set<int>{0}));
  f.host.rightClick(f.rowPoint(7));  // below the rows
  EXPECT_EQ(f.outline->clickedRow(), -1);
}

TEST(OutlineView, DoubleClickNeverEditsAndColumnResizeReachesTheDelegate) {
  OutlineFixture f;
  int doubles = 0;
  std::vector<std::string> resized;
  f.outline->setDoubleAction([&](Control& c) { doubles += static_cast<OutlineView&>(c).clickedRow() == 1; });
  f.outline->delegate().shouldEditTableColumn = [](OutlineView&, TableColumn*, const OutlineItem&) { return false; };
  f.outline->delegate().columnDidResize = [&](OutlineView&, TableColumn& c) { resized.push_back(c.identifier()); };
  f.host.doubleClick(f.rowPoint(1));
  f.host.advanceTime(1);
  f.host.doubleClick(f.rowPoint(1));
  EXPECT_EQ(doubles, 2);
  EXPECT_FALSE(f.outline->isEditing());
  f.outline->tableColumns()[0]->setWidth(150);
  EXPECT_EQ(resized, (std::vector<std::string>{"name"}));
}

using OutlineMenuTest = WindowHostTest;

TEST_F(OutlineMenuTest, ContextMenuIsBuiltForTheClickedRowWithTheOptionKey) {
  OutlineFixture f;
  f.root->removeFromSuperview();
  auto window = std::make_shared<Window>(Rect(100, 100, 300, 300), WindowStyleMask::titled);
  window->setContentView(f.root);
  window->makeKeyAndOrderFront();
  auto menu = Menu::create("context");
  menu->setAutoenablesItems(false);
  std::vector<std::string> chosen;
  menu->delegate().menuNeedsUpdate = [&](Menu& m) {
    m.removeAllItems();
    auto node = f.outline->itemAtRow(f.outline->clickedRow()).get<Node>();
    const Event* e = Application::shared().currentEvent();
    bool option = e && (e->modifierFlags & ModifierFlags::option);
    if (node) m.addItemWithTitle("Edit", [&, node](MenuItem&) { chosen.push_back("edit " + node->name); });
    if (node && option) m.addItemWithTitle("View Configuration Data");
    m.addItemWithTitle("Sort All...");
  };
  f.outline->setContextMenu(menu);
  host->scriptMenuChoice("context", "Edit");
  auto screen = [&](int row) { return window->convertPointToScreen(f.rowPoint(row)); };

  host->rightClickAt(screen(2));
  EXPECT_EQ(chosen, (std::vector<std::string>{"edit Travel"}));
  EXPECT_EQ(menu->numberOfItems(), 2);
  host->advanceTime(1);
  host->clickAt(screen(3), ModifierFlags::control | ModifierFlags::option);  // Control-click with Option
  EXPECT_EQ(chosen.back(), "edit Home");
  EXPECT_NE(menu->itemWithTitle("View Configuration Data"), nullptr);
  EXPECT_TRUE(f.outline->selectedRowIndexes().empty());
  host->rightClickAt(screen(8));  // below the rows: only the sort part
  EXPECT_EQ(menu->numberOfItems(), 1);
  EXPECT_EQ(host->poppedUpMenus().size(), 3u);
  window->orderOut();
}

namespace {

using OutlineDragTest = WindowHostTest;

const std::string kRowType = "tamberlynprefsconnection";

// The outline of a window, wired for drags the way the connections list uses them: rows go out
// as their names under a private type, rows of this outline move onto folders or the top
// level, and file URLs from anywhere else are copied in.
struct DragFixture {
  OutlineFixture f;
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect(100, 100, 300, 300), WindowStyleMask::titled);
  std::vector<std::string> written;
  struct Accepted {
    std::string parent;
    int index;
    std::string rows;
    std::vector<std::filesystem::path> files;
  };
  std::vector<Accepted> accepted;

  DragFixture() {
    f.root->removeFromSuperview();
    window->setContentView(f.root);
    window->makeKeyAndOrderFront();
    f.outline->setAllowsMultipleSelection(true);
    f.outline->registerForDraggedTypes({kRowType, PasteboardType::fileURL});
    auto& ds = f.outline->dataSource();
    ds.writeItems = [this](OutlineView&, const std::vector<OutlineItem>& items, Pasteboard& pb) {
      std::string names;
      for (auto& i : items) names += (names.empty() ? "" : ",") + i.get<Node>()->name;
      written.push_back(names);
      pb.declareTypes({kRowType}, this);
      return pb.setString(names, kRowType);
    };
    ds.validateDrop = [this](OutlineView&, const DraggingInfo& info, const OutlineItem& item, int) -> unsigned {
      if (info.draggingSource == f.outline.get()) {
        auto node = item.get<Node>();
        return !item || (node && node->folder) ? DragOperation::move : DragOperation::none;
      }
      return info.draggingPasteboard->canReadFileURLs() ? DragOperation::copy : DragOperation::none;
    };
    ds.acceptDrop = [this](OutlineView&, const DraggingInfo& info, const OutlineItem& item, int index) {
      auto node = item.get<Node>();
      bool internal = info.draggingSource == f.outline.get();
      accepted.push_back({node ? node->name : "-", index,
                          internal ? info.draggingPasteboard->stringForType(kRowType).value_or("?") : "",
                          internal ? std::vector<std::filesystem::path>{} : info.draggingPasteboard->readFileURLs()});
      return true;
    };
  }
  // A point of the outline in screen coordinates: `offset` points below the top of `row`.
  Point at(int row, double offset) const {
    return window->convertPointToScreen(f.outline->convertPointTo({250, 30.0 * row + offset}, nullptr));
  }
};

TEST_F(OutlineDragTest, InternalDragOfTwoRowsProposesParentAndChildIndex) {
  DragFixture d;
  d.f.outline->expandItem(d.f.lib.work);
  ASSERT_EQ(d.f.names(), (Names{"Work", " VPN", " Office", "Empty", "Travel", "Home"}));
  struct Case {
    const char* where;
    int row;
    double offset;
    unsigned operation;
    std::string parent;
    int index;
  };
  const Case cases[] = {
      {"above a top-level row", 3, 3, DragOperation::move, "-", 1},
      {"onto a folder", 4, 15, DragOperation::move, "Travel", -1},
      {"onto a connection", 5, 15, DragOperation::none, "", 0},
      {"between a folder's children", 2, 2, DragOperation::move, "Work", 1},
      {"below an open folder's row", 0, 28, DragOperation::move, "Work", 0},
      {"below a closed folder's row", 4, 28, DragOperation::move, "-", 3},
      {"below every row", 8, 15, DragOperation::move, "-", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    d.accepted.clear();
    host->advanceTime(1);  // each drag a press of its own, not a double click
    d.f.outline->selectRowIndexes({1, 2}, false);
    // The press on one of the selected rows keeps both for the drag.
    EXPECT_EQ(host->dragFrom(d.at(1, 15), d.at(c.row, c.offset)), c.operation);
    EXPECT_EQ(d.written.back(), "VPN,Office");
    if (c.operation == DragOperation::none) {
      EXPECT_TRUE(d.accepted.empty());
      continue;
    }
    ASSERT_EQ(d.accepted.size(), 1u);
    EXPECT_EQ(d.accepted[0].parent, c.parent);
    EXPECT_EQ(d.accepted[0].index, c.index);
    EXPECT_EQ(d.accepted[0].rows, "VPN,Office");
  }
  // A press on an unselected row drags that row alone; a plain click on one of several
  // selected rows selects it on release.
  host->advanceTime(1);
  d.f.outline->selectRowIndexes({1, 2}, false);
  host->dragFrom(d.at(5, 15), d.at(8, 15));
  EXPECT_EQ(d.written.back(), "Home");
  host->advanceTime(1);
  d.f.outline->selectRowIndexes({1, 2}, false);
  host->clickAt(d.at(2, 15));
  EXPECT_EQ(d.f.outline->selectedRowIndexes(), std::set<int>{2});
}

TEST_F(OutlineDragTest, DropFromOutsideOffersCopyAndHandsOverOnlyFileURLs) {
  DragFixture d;
  auto files = Pasteboard::withName("outside files");
  files->declareTypes({PasteboardType::fileURL}, nullptr);
  files->setString("# from a file manager\r\nfile:///home/u/Office%20VPN.ovpn\r\nhttps://example.com/x.ovpn\r\n"
                   "file://otherhost/etc/a.ovpn\r\nfile://localhost/home/u/b.conf\r\n",
                   PasteboardType::fileURL);
  EXPECT_EQ(host->dropFromOutside(files, d.at(8, 15)), DragOperation::copy);
  ASSERT_EQ(d.accepted.size(), 1u);
  EXPECT_EQ(d.accepted[0].files,
            (std::vector<std::filesystem::path>{"/home/u/Office VPN.ovpn", "/home/u/b.conf"}));

  // Text, web links only, or our own rows from someone else: refused, nothing accepted.
  auto text = Pasteboard::withName("outside text");
  text->declareTypes({PasteboardType::string}, nullptr);
  text->setString("hello");
  auto links = Pasteboard::withName("outside links");
  links->declareTypes({PasteboardType::fileURL}, nullptr);
  links->setString("https://example.com/a.ovpn\r\n", PasteboardType::fileURL);
  auto rows = Pasteboard::withName("outside rows");
  rows->declareTypes({kRowType}, nullptr);
  rows->setString("VPN", kRowType);
  for (auto& pb : {text, links, rows}) EXPECT_EQ(host->dropFromOutside(pb, d.at(8, 15)), DragOperation::none);
  // A source that allows only moves gets no copy.
  EXPECT_EQ(host->dropFromOutside(files, d.at(8, 15), DragOperation::move), DragOperation::none);
  // A window with a sheet up takes no drops.
  auto sheet = std::make_shared<Window>(Rect(0, 0, 100, 50), WindowStyleMask::titled);
  d.window->beginSheet(*sheet);
  EXPECT_EQ(host->dropFromOutside(files, d.at(5, 15)), DragOperation::none);
  EXPECT_EQ(d.accepted.size(), 1u);
}

}  // namespace
