#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextLayout.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/StatusItem.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

using MenuTest = WindowHostTest;

// The details pop-up's menu: connections at the top, a folder with its own.
struct ConnectionMenu {
  std::shared_ptr<Menu> root = Menu::create("Tamberlyn");
  std::shared_ptr<Menu> folder = Menu::create("Work");
  std::vector<std::string> chosen;

  ConnectionMenu() {
    for (auto name : {"Home", "Travel"}) root->addItem(item(name));
    auto folderItem = MenuItem::create("Work");
    folderItem->setSubmenu(folder);
    folderItem->setImage(Image::systemSymbolNamed("gear"));
    root->addItem(folderItem);
    folder->addItem(item("Office"));
  }
  std::shared_ptr<MenuItem> item(const std::string& name) {
    auto i = MenuItem::create(name, [this](MenuItem& it) { chosen.push_back(std::any_cast<std::string>(it.representedObject())); });
    i->setRepresentedObject(std::string("uid-") + name);
    return i;
  }
};

TEST_F(MenuTest, InsertRemoveAndIndexes) {
  ConnectionMenu m;
  EXPECT_EQ(m.root->numberOfItems(), 3);
  auto first = MenuItem::create("First");
  m.root->insertItem(first, 0);
  m.root->insertItem(MenuItem::create("Last"), 99);
  m.root->insertItem(MenuItem::create("Also last"), -1);
  EXPECT_EQ(m.root->itemAtIndex(0), first.get());
  EXPECT_EQ(m.root->itemAtIndex(4)->title(), "Last");
  EXPECT_EQ(m.root->itemAtIndex(5)->title(), "Also last");
  EXPECT_EQ(first->menu(), m.root.get());
  m.root->removeItem(first.get());
  EXPECT_EQ(first->menu(), nullptr);
  EXPECT_EQ(m.root->indexOfItem(first.get()), -1);
  EXPECT_EQ(m.root->itemAtIndex(99), nullptr);
  // An item moves between menus rather than sitting in two.
  auto travel = m.root->items()[1];
  m.folder->addItem(travel);
  EXPECT_EQ(m.root->itemWithTitle("Travel"), nullptr);
  EXPECT_EQ(travel->menu(), m.folder.get());
  EXPECT_EQ(m.folder->supermenu(), m.root.get());
  EXPECT_EQ(m.folder->parentItem()->title(), "Work");
}

TEST_F(MenuTest, AMenuCannotBecomeItsOwnSubmenu) {
  ConnectionMenu m;
  auto loop = MenuItem::create("Loop");
  loop->setSubmenu(m.root);
  m.folder->addItem(loop);
  EXPECT_EQ(m.folder->indexOfItem(loop.get()), -1);
}

TEST_F(MenuTest, ChoosingFromAPopUpRunsTheItemsActionAfterTracking) {
  ConnectionMenu m;
  std::vector<std::string> delegateCalls;
  m.root->delegate().menuWillOpen = [&](Menu& menu) { delegateCalls.push_back("open:" + menu.title()); };
  m.root->delegate().menuDidClose = [&](Menu& menu) {
    delegateCalls.push_back(m.chosen.empty() ? "closed before action" : "closed after action");
    (void)menu;
  };
  host->scriptMenuChoice("Tamberlyn", "Office");
  EXPECT_TRUE(m.root->popUpMenuPositioningItem(nullptr, {100, 100}));
  EXPECT_EQ(m.chosen, std::vector<std::string>{"uid-Office"});
  EXPECT_EQ(delegateCalls, (std::vector<std::string>{"open:Tamberlyn", "closed before action"}));
  EXPECT_EQ(host->poppedUpMenus(), std::vector<std::string>{"Tamberlyn"});
}

TEST_F(MenuTest, DisabledHiddenAndTargetlessItemsDoNothing) {
  ConnectionMenu m;
  auto home = m.root->itemWithTitle("Home");
  home->setEnabled(false);
  EXPECT_FALSE(home->performAction());
  home->setEnabled(true);
  home->setHidden(true);
  EXPECT_FALSE(home->performAction());
  home->setHidden(false);
  auto target = std::make_shared<int>(0);
  home->setTarget(target);
  EXPECT_TRUE(home->performAction());
  target.reset();
  EXPECT_FALSE(home->performAction());
  EXPECT_FALSE(MenuItem::separatorItem()->performAction());
  EXPECT_EQ(m.chosen.size(), 1u);
}

TEST_F(MenuTest, CancellingInMenuWillOpenShowsNothing) {
  ConnectionMenu m;
  m.root->delegate().menuWillOpen = [](Menu& menu) { menu.cancelTrackingWithoutAnimation(); };
  host->scriptMenuChoice("", "Home");
  EXPECT_FALSE(m.root->popUpMenuPositioningItem(nullptr, {0, 0}));
  EXPECT_TRUE(host->poppedUpMenus().empty());
  EXPECT_TRUE(m.chosen.empty());
  EXPECT_FALSE(m.root->isTracking());
}

// Our view laid over the button takes the clicks, as the status item's overlay does.
class Overlay : public View {
 public:
  using View::View;
  std::vector<std::string> events;
  void mouseDown(const Event& e) override {
    events.push_back("down");
    inWindowOnDown = e.locationInWindow;
  }
  void mouseUp(const Event&) override { events.push_back("up"); }
  void rightMouseDown(const Event&) override { events.push_back("right down"); }
  Point inWindowOnDown;
};

TEST_F(MenuTest, StatusItemStandsInTheBarAndItsOverlayTakesClicks) {
  auto item = StatusBar::system().statusItemWithLength(26);
  EXPECT_EQ(item->length(), 26);
  EXPECT_EQ(item->button()->frame(), Rect(0, 0, 26, StatusBar::system().thickness()));
  Rect f = item->window()->frame();
  Rect screen = Screen::mainScreen()->frame;
  EXPECT_EQ(f.maxY(), screen.maxY());
  EXPECT_EQ(f.width(), 26);

  auto overlay = std::make_shared<Overlay>(item->button()->bounds());
  item->button()->addSubview(overlay);
  auto image = Image::systemImageNamed("NSStopProgressTemplate");
  ASSERT_TRUE(image);
  image->setTemplate(true);
  item->button()->setImage(image);
  host->clickStatusItem(*item);
  host->rightClickAt({f.midX(), f.midY()});
  EXPECT_EQ(overlay->events, (std::vector<std::string>{"down", "up", "right down"}));
  EXPECT_EQ(overlay->inWindowOnDown, Point(13, 11));
  EXPECT_EQ(overlay->window(), item->window().get());

  item->button()->highlight(true);
  EXPECT_TRUE(item->button()->isHighlightedLook());
  auto lit = HeadlessWindowHost::renderWindow(*item->window());
  item->button()->highlight(false);
  auto plain = HeadlessWindowHost::renderWindow(*item->window());
  EXPECT_NE(lit->pixel(2, 11).alpha, plain->pixel(2, 11).alpha);  // the highlight shows
  EXPECT_GT(plain->pixel(13, 11).alpha, 0);                       // the template image draws
}

TEST_F(MenuTest, StatusItemsLineUpFromTheRightAndCloseUpWhenOneGoes) {
  auto a = StatusBar::system().statusItemWithLength(26);
  auto b = StatusBar::system().statusItemWithLength(40);
  EXPECT_LT(b->window()->frame().maxX(), a->window()->frame().minX());
  double aX = a->window()->frame().x();
  a.reset();
  EXPECT_EQ(b->window()->frame().x() + 40, aX + 26);
  EXPECT_EQ(StatusBar::system().items().size(), 1u);
}

}  // namespace

namespace {

TEST_F(MenuTest, PopUpButtonWithItsOwnMenuLeavesTheDisplayedItemToItsOwner) {
  ConnectionMenu m;
  auto window = std::make_shared<Window>(Rect(200, 200, 300, 60), WindowStyleMask::titled);
  auto popUp = std::make_shared<PopUpButton>(Rect(20, 16, 200, 25));
  window->contentView()->addSubview(popUp);
  window->makeKeyAndOrderFront();
  popUp->setMenu(m.root);
  popUp->setUsesItemFromMenu(false);
  popUp->setMenuItem(m.root->itemWithTitle("Home"));
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Home");
  host->scriptMenuChoice("Tamberlyn", "Office");
  host->click(*window, {100, 28});
  EXPECT_EQ(m.chosen, std::vector<std::string>{"uid-Office"});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Home");  // the owner decides what shows
  popUp->setMenuItem(m.folder->itemWithTitle("Office"));
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Office");
  EXPECT_GE(popUp->intrinsicContentSize().width, TextLayout::measure("Office", popUp->font()).width);

  popUp->setUsesItemFromMenu(true);
  host->scriptMenuChoice("Tamberlyn", "Travel");
  host->click(*window, {100, 28});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Travel");
  EXPECT_EQ(popUp->selectedMenuItem(), m.root->itemWithTitle("Travel"));
}

TEST_F(MenuTest, ClickingAFlatPopUpChoosesFromItsListAsAMenu) {
  auto window = std::make_shared<Window>(Rect(0, 0, 300, 60), WindowStyleMask::titled);
  auto popUp = std::make_shared<PopUpButton>(Rect(20, 16, 200, 25));
  popUp->addItemsWithTitles({"Info", "Debug", "Hidden"});
  popUp->itemAtIndex(2)->hidden = true;
  int actions = 0;
  popUp->setAction([&](Control&) { ++actions; });
  window->contentView()->addSubview(popUp);
  window->makeKeyAndOrderFront();
  host->scriptMenuChoice("", "Debug");
  host->click(*window, {100, 28});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Debug");
  host->scriptMenuChoice("", "Hidden");
  host->click(*window, {100, 28});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Debug");
  EXPECT_EQ(actions, 1);
}

}  // namespace
