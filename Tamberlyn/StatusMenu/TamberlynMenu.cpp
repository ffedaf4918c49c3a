/*
 * Runs a pop-up menu in a panel of its own, with its rows stacked from the top inside a scroll
 * view. Changes to the rows lead to a new stacking, which while the menu is open also resizes and
 * places the panel again. Opening installs event monitors, places the panel and starts a scroll
 * timer; closing undoes this and fades the panel out. Pointer and keys both act on one selected
 * row, and the panel ignores the mouse for a while after keyboard moves so that the two do not
 * fight. Menus are linked through the open submenu and the parent row, and closing, dragging and
 * pointer tests walk along these links.
 */
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/ui/Animation.hpp"
#include "platform/ui/Screen.hpp"

namespace tamberlyn {

using platform::Event;
using platform::Point;
using platform::Rect;
namespace Autoresizing = platform::Autoresizing;
using T = Event::Type;

namespace {

// A static inside the function is built on first use, so a setter called early in start-up still
// finds it. All menus share this one source.
std::function<bool()>& demoModeSource() {
  static std::function<bool()> source;
  return source;
}

// The empty function is tested first, because calling an empty std::function throws. The source is
// asked anew at each call, so its answer may change while a menu is open.
bool demoMode() { return demoModeSource() && demoModeSource()(); }

// Null when the row's menu is gone or is of another class, so callers test the result.
std::shared_ptr<TamberlynMenu> menuOf(const TamberlynMenuItem& row) {
  return std::dynamic_pointer_cast<TamberlynMenu>(row.superMenu.lock());
}

bool selectable(const TamberlynMenuItem& row) { return row.isVisible() && row.isEnabled(); }

// Whether a point in window coordinates lies on the row.
bool rowContains(const TamberlynMenuItem& row, Point inWindow) {
  return row.bounds().contains(row.convertPoint(inWindow, nullptr));
}

}  // namespace

void TamberlynMenu::setDemoModeSource(std::function<bool()> source) { demoModeSource() = std::move(source); }

// MARK: - Creation

TamberlynMenu::TamberlynMenu() = default;

// Repeats part of tearDown(); both steps skip what has already been removed, so it may run after
// it.
TamberlynMenu::~TamberlynMenu() {
  removeMonitors();
  if (scrollTimer) scrollTimer->cancel();
}

// The menu has two reference counts: the inner one made here, which shared_from_this() uses, and
// the keeper's, which the returned handles share. tearDown() runs when the last handle goes, even
// if something inside still holds the menu.
std::shared_ptr<TamberlynMenu> TamberlynMenu::create() {
  std::shared_ptr<TamberlynMenu> menu(new TamberlynMenu());
  menu->build();
  // The panel's tree holds the menu (it is the scroll view's document), and the menu holds its
  // panel. Handles share one keeper that cuts that loop when the last handle goes.
  struct Keeper {
    std::shared_ptr<TamberlynMenu> menu;
    ~Keeper() { menu->tearDown(); }
  };
  auto keeper = std::shared_ptr<Keeper>(new Keeper{menu});
  // The aliasing constructor points at the menu but counts for the keeper.
  return std::shared_ptr<TamberlynMenu>(keeper, menu.get());
}

// Holds the object itself but not the keeper, so it does not put off tearDown(). It cannot work
// inside the constructor, as no shared pointer owns the object yet; that is why build() is a
// separate step.
std::shared_ptr<TamberlynMenu> TamberlynMenu::self() {
  return std::static_pointer_cast<TamberlynMenu>(shared_from_this());
}

// The frame is provisional, since positionWindow() sets the real one. The order of addSubview()
// calls is the drawing order: effect at the back, then rows, border and, on top, the scroll
// indicators.
void TamberlynMenu::build() {
  const Rect f(0, 0, 400, 100);
  menuWindow.reset(new TamberlynMenuWindow(f, platform::WindowStyleMask::nonactivatingPanel));
  menuWindow->setOpaque(false);
  menuWindow->setBackgroundColor(platform::Color::clearColor());
  menuWindow->setHasShadow(true);
  menuWindow->setTitlebarAppearsTransparent(true);
  menuWindow->setTitleVisible(false);
  menuWindow->setLevel(platform::WindowLevel::mainMenu);
  menuWindow->setMovable(false);
  menuWindow->setHidesOnDeactivate(false);

  paddingView = std::make_shared<platform::View>(f);
  paddingView->setWantsLayer(true);
  paddingView->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  paddingView->layer().backgroundColor = platform::Color::clearColor();

  effectView = std::make_shared<platform::VisualEffectView>(f);
  effectView->setBlendingMode(platform::BlendingMode::behindWindow);
  effectView->setState(platform::VisualEffectState::active);
  effectView->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  paddingView->addSubview(effectView);
  menuWindow->setContentView(paddingView);

  topScrollIndicator = std::make_shared<TamberlynMenuScrollIndicator>(IndicatorLocation::top, f.width(), f.height());
  bottomScrollIndicator =
      std::make_shared<TamberlynMenuScrollIndicator>(IndicatorLocation::bottom, f.width(), f.height());

  // The margin left above and below is the same 2 * verticalMargin that positionWindow() adds to
  // the rows' height, so rows that fit need no scrolling.
  scrollView = std::make_shared<TamberlynMenuScrollView>(
      Rect(0, verticalMargin, f.width(), f.height() - 2 * verticalMargin));
  scrollView->setVerticalScrollElasticity(platform::ScrollElasticity::none);
  scrollView->setHorizontalScrollElasticity(platform::ScrollElasticity::none);
  scrollView->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  scrollView->setDrawsBackground(false);
  paddingView->addSubview(scrollView);

  borderView = std::make_shared<TamberlynMenuWindowBorderView>(f);
  // The border view is made even when it is not added, because updateWindowShape() and
  // updateAppearance() use it without a test.
  if (!isGlassMenu()) paddingView->addSubview(borderView);

  setFrame(Rect(0, 0, f.width(), f.height() - 2 * verticalMargin));
  setAutoresizingMask(Autoresizing::widthSizable);
  scrollView->setDocumentView(self());

  paddingView->addSubview(topScrollIndicator);
  paddingView->addSubview(bottomScrollIndicator);

  updateEffectView();
  // The system's increase-contrast option travels with the appearance here, so a change of it
  // reaches updateAppearance() through the appearance change of the views.
  menuWindow->tamberlynMenu = self();
}

// Takes the panel away at once, without the fade. Clearing the document view drops the scroll
// view's hold on this menu, which is what breaks the ownership loop.
void TamberlynMenu::tearDown() {
  removeMonitors();
  if (scrollTimer) scrollTimer->cancel();
  scrollTimer.reset();
  platform::Animation::cancelAll(menuWindow.get());
  menuWindow->orderOut();
  scrollView->setDocumentView(nullptr);
}

std::shared_ptr<TamberlynMenu> TamberlynMenu::openTamberlynSubMenu() const {
  return std::dynamic_pointer_cast<TamberlynMenu>(openSubMenu());
}

// MARK: - Rows and layout

void TamberlynMenu::insertItem(std::shared_ptr<TamberlynMenuItem> item, std::optional<long> index) {
  if (!item) return;
  // The sign is tested before the cast to an unsigned type, where a negative index would turn
  // huge. With three rows, index 1 inserts before the second row, while 3, -1 or no index appends.
  const bool appended = !(index && *index >= 0 && static_cast<std::size_t>(*index) < menuItems_.size());
  if (!appended)
    menuItems_.insert(menuItems_.begin() + *index, item);
  else
    menuItems_.push_back(item);
  item->setFrameSize({frame().width(), item->frame().height()});
  // A row that is not visible stays out of the view until it is shown, so that it is not
  // drawn at a stale place over the visible rows.
  if (item->isVisible()) addSubview(item);
  // Set for hidden rows too. The link is weak, so a row does not keep its menu alive.
  item->superMenu = self();
  if (!appended || !stackAppended()) restack();
}

// Shortcut that places just the last row, so that filling a closed menu does not walk all rows for
// each one added. False means that nothing was done and the caller must restack. With a stacked
// height of 44, a new row 22 high goes to y = 44 and the menu becomes 66 high.
bool TamberlynMenu::stackAppended() {
  // The rows above were placed by the last restack (a row's height or visibility changing
  // restacks), and the menu is as high as they are.
  if (menuVisible_ || !stackedHeight_ || frame().height() != *stackedHeight_) return false;
  TamberlynMenuItem& row = *menuItems_.back();
  // A hidden row takes no height, so the stacking already holds.
  if (!row.isVisible()) return true;
  const Rect f = row.frame();
  if (f.y() != *stackedHeight_) row.setFrameOrigin({f.x(), *stackedHeight_});
  stackedHeight_ = *stackedHeight_ + f.height();
  setFrameSize({frame().width(), *stackedHeight_});
  return true;
}

// Must run before a row leaves the view tree, so that neither the selection nor an open submenu
// stays behind with it.
void TamberlynMenu::detachRow(TamberlynMenuItem& item) {
  item.setSelected(false, true);
  auto open = openSubMenu();
  // Also true when there is no open submenu and the row has none, hence the second test of open.
  if (open == item.subMenu()) {
    if (open) open->close(false);
    openSubMenu_.reset();
  }
}

void TamberlynMenu::removeItem(const std::shared_ptr<TamberlynMenuItem>& item) {
  if (!item) return;
  // Keeps the menu alive to the end of the call, even if something called from here lets go of the
  // last outside handle. The other methods that start this way do it for the same reason.
  auto keep = self();
  detachRow(*item);
  item->removeFromSuperview();
  std::erase(menuItems_, item);
  restack();
}

// Brings the view tree in line with the row's visibility, then restacks. A hidden row stays in
// menuItems_, so it comes back at its old position.
void TamberlynMenu::updateLayout(TamberlynMenuItem& item) {
  auto keep = self();
  if (item.isVisible() && item.superview() != this) {
    // The menu's width may have changed while the row was out of the tree.
    item.setFrameSize({frame().width(), item.frame().height()});
    addSubview(item.shared_from_this());
  } else if (!item.isVisible() && item.superview() == this) {
    detachRow(item);
    item.removeFromSuperview();
  }
  restack();
}

// Places visible rows without gaps: heights 22, 22 (hidden) and 10 give y = 0 and 22 and a total
// of 32. While closed it sets only the height; while open it also fits the panel.
void TamberlynMenu::restack() {
  double y = 0, width = minimumWidth;
  for (auto& row : menuItems_) {
    if (!row->isVisible()) continue;
    Rect f = row->frame();
    if (f.y() != y) row->setFrameOrigin({f.x(), y});
    y += f.height();
    // A closed menu places no panel: its rows' widths wait until it opens.
    if (menuVisible_) width = std::max(width, row->minimumWidth());
  }
  // stackAppended() trusts this value, so it is recorded on both the closed and the open path.
  stackedHeight_ = y;
  if (!menuVisible_) {
    if (frame().height() != y) setFrameSize({frame().width(), y});
    return;
  }
  if (frame().height() == y && frame().width() == width) return;
  setFrameSize({frame().width(), y});
  // Screen y grows upwards, so maxY() is the panel's top edge; passing it lets the menu grow or
  // shrink at its bottom. A submenu is placed by its parent row instead. If no place is found, for
  // example because the last visible row went, the menu closes.
  Rect panel = menuWindow->frame();
  if (!positionWindow({panel.x(), panel.maxY()}, parentMenuItem(), parentStatusItem())) close(false);
}

// Works in two passes: find the widest symbol image, then give that width to each symbol icon.
// Images 14 and 18 wide both end up in icons 18 wide.
void TamberlynMenu::alignSymbolIconWidths() {
  // A row whose views wait to be made shows no symbol (a connection's state icon), and stays so.
  auto symbolIcon = [](const TamberlynMenuItem& row) -> TamberlynMenuItemIcon* {
    if (row.subviewsDeferred()) return nullptr;
    auto* icon = row.iconView().get();
    return icon && icon->isSFSymbol ? icon : nullptr;
  };
  double widest = 0;
  for (auto& row : menuItems_)
    if (auto* icon = symbolIcon(*row); icon && icon->normalImage)
      widest = std::max(widest, icon->normalImage->size().width);
  // Without a symbol image there is no width to share, and the icons keep theirs instead of
  // shrinking to zero.
  if (widest <= 0) return;
  for (auto& row : menuItems_)
    if (auto* icon = symbolIcon(*row)) icon->setFrameSize({widest, icon->frame().height()});
}

// MARK: - Placement

bool TamberlynMenu::positionWindow(Point at, const std::shared_ptr<TamberlynMenuItem>& parentItem,
                                   const std::shared_ptr<TamberlynMenuStatusItem>& statusItem) {
  // False means that the panel was not placed, and callers must then not leave the menu open.
  // Positions below are relative to the screen's origin, which is added back in setFrame().
  auto screen = platform::Screen::mainScreen();
  if (!screen) return false;
  const Rect s = screen->frame, v = screen->visibleFrame;
  double height = 0, width = minimumWidth;
  for (auto& row : menuItems_) {
    if (!row->isVisible()) continue;
    height += row->frame().height();
    width = std::max(width, row->minimumWidth());
  }
  // show() tests only for an empty list, so a menu whose rows are all hidden is turned down here.
  if (height == 0) return false;

  double x = 0, top = 0;
  if (!parentItem) {
    x = at.x - s.x();
    top = at.y - s.y();
    // Moves a menu that would pass the right edge. On a screen 1000 wide with its origin at 0, x =
    // 900 and width 300 give x = 600; with a status item ending at 950, right is 954 and x = 654.
    // If the result would not be positive, x stays.
    if (v.width() < x + width) {
      double right = x;
      if (statusItem)
        if (auto item = statusItem->statusWindowFrame()) right = item->maxX() + 4 - s.x();
      if (right - width > 0) x = right - width;
    }
  } else {
    platform::Window* parentWindow = parentItem->window();
    if (!parentWindow) return false;
    Rect r = parentWindow->convertRectToScreen(parentItem->convertRectTo(parentItem->bounds(), nullptr));
    // Both candidate positions overlap the parent row by submenuOverlap. For a row from 500 to 800
    // and a submenu 300 wide, they are 800 less the overlap on the right and 200 plus the overlap
    // on the left.
    double right = (r.x() - s.x()) + r.width() - submenuOverlap;
    double left = (r.x() - s.x()) - width + submenuOverlap;
    // The panel's first row starts verticalMargin below its top, so this puts it level with the
    // parent row.
    top = r.maxY() - s.y() + verticalMargin;
    auto parentMenu = menuOf(*parentItem);
    // A submenu keeps to the side its parent already opened to, so a chain does not swing back and
    // forth.
    bool rightFirst = !parentMenu || parentMenu->parentMenuOnLeft;
    if (right + width <= (v.x() - s.x()) + v.width() && rightFirst) {
      x = right;
    } else if (left > v.x() - s.x()) {
      x = left;
      // The flag is set on both levels because both read it: the parent to decide which arrow key
      // opens a submenu, and mouse tracking to know on which side this menu lies.
      parentMenuOnLeft = false;
      if (parentMenu) parentMenu->parentMenuOnLeft = false;
    } else {
      // Neither side has room, so the menu goes to the right and may run past the edge.
      x = right;
    }
  }

  double panelHeight = height + 2 * verticalMargin, y;
  // Rows that do not fit are scrolled: the panel fills the visible height except for screenMargin
  // at the bottom.
  if (panelHeight >= v.height() - screenMargin) {
    panelHeight = v.height() - screenMargin;
    y = v.y() + screenMargin - s.y();
  } else {
    // The panel hangs down from top. If it would pass the lower edge it is moved up to
    // screenMargin above it, which fits because taller panels took the other branch.
    y = top - panelHeight;
    if (y < v.y() - s.y()) y = v.y() + screenMargin - s.y();
  }
  menuWindow->setFrame({x + s.x(), y + s.y(), width, panelHeight}, true);
  updateWindowShape();

  // The old area goes first, or each new placement would leave one more behind. activeAlways is
  // needed because the panel can be open while the application is not active.
  if (trackingArea) removeTrackingArea(trackingArea.get());
  namespace Options = platform::TrackingAreaOptions;
  trackingArea = std::make_shared<platform::TrackingArea>(
      bounds(), Options::mouseEnteredAndExited | Options::mouseMoved | Options::activeAlways | Options::inVisibleRect,
      self());
  addTrackingArea(trackingArea);
  return true;
}

// MARK: - Opening and closing

void TamberlynMenu::show(Point at, std::shared_ptr<TamberlynMenuItem> parentItem,
                         std::shared_ptr<TamberlynMenuStatusItem> statusItem) {
  // Can return without opening, so callers that depend on it test menuVisible() afterwards. The
  // point counts only without a parent row.
  if (menuItems_.empty() || menuVisible_) return;
  auto keep = self();
  parentMenuItem_ = parentItem;
  // Unlike parentMenuItem_, this link survives close(), and forwardMouseDrag() uses it to find the
  // parent menu.
  if (parentItem) lastParentMenuItem_ = parentItem;
  parentStatusItem_ = statusItem;
  menuWindow->setIgnoresMouseEventsInChain(false);
  menuWindow->ignoresKeyboard = false;
  installMonitors();
  if (!positionWindow(at, parentItem, statusItem)) {
    // A menu that stays closed keeps no monitors: they would consume keys.
    removeMonitors();
    parentMenuItem_.reset();
    return;
  }
  // Reopened while fading: the fade's end must not order the panel out again.
  if (menuFadingClosed) {
    platform::Animation::cancelAll(menuWindow.get());
    // The completion of the running fade carries the old number, so it returns before ordering the
    // panel out.
    ++fadeGeneration_;
    menuWindow->setAlphaValue(1);
    menuFadingClosed = false;
  }
  // Makes the first move after opening count, even at the place where the last one ended.
  lastPointerMove_.reset();
  // Must come before updateScrollIndicators(), which reads the visible part of the rows.
  scrollView->contentView()->scrollToPoint({0, 0});
  updateScrollIndicators();
  startScrollTimer();
  // A submenu takes over its parent panel's appearance. If the parent has none set, this panel
  // keeps its own.
  if (!statusItem && parentItem)
    if (auto parentMenu = menuOf(*parentItem)) {
      const auto& wanted = parentMenu->menuWindow->appearance();
      if (wanted && menuWindow->appearance() != wanted) {
        menuWindow->setAppearance(wanted);
        updateAppearance();
      }
    }
  auto& app = platform::Application::shared();
  if (app.isHidden()) app.unhide();
  menuWindow->makeKeyAndOrderFront();
  // From here on restack() also places the panel, and the local monitor starts to act on events.
  menuVisible_ = true;
  if (statusItem) statusItem->startUpdateTimer();
}

// Closes this menu and its open submenus; with all set, its ancestors too. It does nothing in demo
// mode or when already closed, so a caller cannot take for granted that the menu is closed
// afterwards.
void TamberlynMenu::close(bool all) {
  if (demoMode()) return;
  if (!menuVisible_) return;
  auto keep = self();
  // Read now, because the link is cleared below while the row is still needed.
  auto parentRow = parentMenuItem();
  if (!parentRow) platform::Application::shared().resetPresentationOptions();
  if (auto selected = selectedItem()) selected->hideHighlight(false);
  selectedItem_.reset();
  if (auto open = openSubMenu()) open->close(false);
  openSubMenu_.reset();
  if (scrollTimer) scrollTimer->cancel();
  scrollTimer.reset();
  removeMonitors();
  if (trackingArea) removeTrackingArea(trackingArea.get());
  trackingArea.reset();
  fadeOut();
  if (parentRow) {
    auto parentMenu = parentRow->superMenu.lock();
    // Unlinked before the parent closes. Otherwise the parent's close() would come back to this
    // menu, which still counts as visible.
    if (parentMenu) parentMenu->setOpenSubMenu(nullptr);
    parentRow->setHighlightMode(false);
    if (all && parentMenu) parentMenu->close(true);
  }
  // parentStatusItem_ stays set, because the end of the fade still reads it.
  parentMenuItem_.reset();
  parentMenuOnLeft = true;
  menuVisible_ = false;
}

// The global monitor sees events that go to other applications, the local one those sent to this
// application, and only the local one can hold an event back. Both capture the menu weakly, so a
// monitor does not keep it alive.
void TamberlynMenu::installMonitors() {
  removeMonitors();
  auto& app = platform::Application::shared();
  std::weak_ptr<TamberlynMenu> weak = self();
  monitor = app.addGlobalMonitorForEvents(
      platform::eventMaskFor({T::leftMouseDown, T::leftMouseUp, T::rightMouseDown}), [weak](const Event&) {
        if (auto menu = weak.lock()) menu->handleGlobalEvent();
      });
  localMonitor = app.addLocalMonitorForEvents(
      platform::eventMaskFor({T::leftMouseDown, T::leftMouseUp, T::rightMouseDown, T::keyDown}),
      [weak](const Event& e) -> std::optional<Event> {
        auto menu = weak.lock();
        if (!menu) return e;
        return menu->handleLocalEvent(e);
      });
}

void TamberlynMenu::removeMonitors() {
  auto& app = platform::Application::shared();
  if (monitor) app.removeMonitor(monitor);
  monitor.reset();
  if (localMonitor) app.removeMonitor(localMonitor);
  localMonitor.reset();
}

// Measured from the panel's lower left corner, and also valid outside it: negative values or
// values beyond the size tell scrollTick() where the pointer went.
Point TamberlynMenu::pointerInPanel() const { return menuWindow->mouseLocationOutsideOfEventStream(); }

bool TamberlynMenu::pointerIsOverParentRow() const {
  auto row = parentMenuItem();
  if (!row) return false;
  auto parentMenu = menuOf(*row);
  if (!parentMenu) return false;
  // The point must come from the parent's panel, since the row converts from the coordinates of
  // its own window.
  return rowContains(*row, parentMenu->pointerInPanel());
}

// Decides whether a click leaves the menu open. The panel's own area counts only with testPanel,
// which the local handler sets and the global one does not.
bool TamberlynMenu::pointerKeepsMenuOpen(bool testPanel) const {
  if (testPanel) {
    Point p = pointerInPanel();
    Rect f = menuWindow->frame();
    if (p.x >= 0 && p.x <= f.width() && p.y >= 0 && p.y <= f.height()) return true;
  }
  if (mouseIsInsideOpenSubmenu()) return true;
  if (pointerIsOverParentRow()) return true;
  auto statusItem = parentStatusItem();
  return statusItem && statusItem->isMouseInside();
}

void TamberlynMenu::handleGlobalEvent() {
  if (!menuWindow->isVisible() || menuWindow->ignoresMouseEvents()) return;
  if (pointerKeepsMenuOpen(false)) return;
  close(false);
}

// Returns the event to pass it on, or nothing to swallow it. Mouse events are passed on; a key
// that reaches keyDown() is swallowed even if it has no meaning there.
std::optional<Event> TamberlynMenu::handleLocalEvent(const Event& e) {
  if (!menuVisible_ || !menuWindow->isVisible()) return e;
  auto keep = self();
  if (e.type == T::leftMouseUp && !menuWindow->ignoresMouseEvents()) {
    handleMouseUp();
  } else if (e.type == T::keyDown && !menuWindow->ignoresKeyboard) {
    // The deepest open level handles keys through its own monitor.
    if (auto open = openSubMenu(); open && open->menuVisible()) return e;
    keyDown(e);
    return std::nullopt;
  }
  // Tested again because the mouse-up above may have activated a row, which can close the menu or
  // make it ignore the mouse.
  if (menuWindow->ignoresMouseEvents() || !menuVisible_) return e;
  if (!pointerKeepsMenuOpen(true)) close(false);
  return e;
}

// Asks the open submenu and then that submenu's own, down to the deepest open level.
bool TamberlynMenu::mouseIsInsideOpenSubmenu() const {
  auto open = openTamberlynSubMenu();
  if (!open || !open->menuVisible()) return false;
  Point p = open->pointerInPanel();
  if (Rect({0, 0}, open->bounds().size).contains(p)) return true;
  return open->mouseIsInsideOpenSubmenu();
}

bool TamberlynMenu::scrollIndicatorIsActive() const {
  return topScrollIndicator->isActive || bottomScrollIndicator->isActive;
}

// MARK: - Chrome

void TamberlynMenu::updateWindowShape() {
  const double radius = isGlassMenu() ? 12 : 6;
  paddingView->setWantsLayer(true);
  paddingView->layer().masksToBounds = true;
  paddingView->layer().cornerRadius = radius;
  paddingView->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  borderView->borderLayer.frame = borderView->bounds();
  borderView->borderLayer.cornerRadius = radius;
  borderView->setNeedsDisplay();
  // The shadow follows the panel's outline, so it has to be computed again after a change of size
  // or corners.
  menuWindow->invalidateShadow();
}

void TamberlynMenu::updateEffectView() {
  // Our backgrounds are flat translucent fills; the newer look rounds its own corners.
  effectView->setMaterial(platform::Material::menu);
  effectView->setWantsLayer(true);
  effectView->layer().cornerRadius = isGlassMenu() ? 12 : 0;
  effectView->layer().masksToBounds = isGlassMenu();
}

void TamberlynMenu::updateAppearance() {
  updateEffectView();
  borderView->updateBorderAppearance();
  topScrollIndicator->updateAppearance();
  bottomScrollIndicator->updateAppearance();
  // Covers hidden rows as well, so that they have the right colours when shown later.
  for (auto& row : menuItems_) row->updateColors();
}

// Each fade takes a new number, and its completion acts only if that number is still current. If
// closing makes it 5 and reopening 6, the completion holding 5 does nothing.
void TamberlynMenu::fadeOut() {
  menuFadingClosed = true;
  const auto generation = ++fadeGeneration_;
  std::weak_ptr<TamberlynMenu> weak = self();
  platform::AnimationContext::runAnimationGroup(
      [this](platform::AnimationContext& c) {
        c.setDuration(0.2);
        menuWindow->animator().setAlphaValue(0);
      },
      [weak, generation] {
        auto menu = weak.lock();
        if (!menu || menu->fadeGeneration_ != generation) return;
        menu->menuWindow->orderOut();
        // Restored only after the panel is off screen, so that it does not flash up again.
        menu->menuWindow->setAlphaValue(1);
        if (auto statusItem = menu->parentStatusItem()) statusItem->menuDidClose();
        menu->menuFadingClosed = false;
      });
}

std::string TamberlynMenu::dumpAttributes() const {
  std::string s;
  if (menuVisible_) s += " open";
  // A menu that blinks a choice or fades takes no clicks yet.
  if (menuFadingClosed) s += " fading";
  if (menuWindow->ignoresMouseEvents()) s += " ignoresMouse";
  if (!parentMenuOnLeft) s += " opensLeft";
  if (menuVisible_ && frame().height() > scrollView->contentView()->frame().height()) {
    // Taller than its panel: the part of the rows in sight, and the part clear of the bands.
    const Rect visible = scrollView->documentVisibleRect();
    // The pairs differ in meaning: visible gives a start and a height, shows a start and an end.
    // For rows 44 to 244, visible is (44, 200), while shows is (44, 244) before any bands are
    // taken off.
    const auto [top, bottom] = shownRange();
    char buf[96];
    std::snprintf(buf, sizeof buf, " visible=(%g, %g) shows=(%g, %g)", visible.y(), visible.height(), top, bottom);
    s += buf;
  }
  return s;
}

// MARK: - Keyboard

std::shared_ptr<TamberlynMenuItem> TamberlynMenu::firstSelectableRow(bool last) const {
  if (last) {
    for (auto it = menuItems_.rbegin(); it != menuItems_.rend(); ++it)
      if (selectable(**it)) return *it;
  } else {
    for (auto& row : menuItems_)
      if (selectable(*row)) return row;
  }
  return nullptr;
}

// Accepts null, so the result of firstSelectableRow() can be passed straight in. Keyboard paths
// pass false as the second argument of setSelected() and pointer paths true.
void TamberlynMenu::selectRow(const std::shared_ptr<TamberlynMenuItem>& row) {
  if (!row) return;
  row->setSelected(true, false);
  scrollSelectedItemToVisible();
}

// The row must have a submenu; keyDown() checks this through canOpen.
void TamberlynMenu::openSubmenuFromKeyboard(const std::shared_ptr<TamberlynMenuItem>& row) {
  auto sub = row->subMenu();
  sub->show({0, 0}, row);
  // A submenu that could not open must not take this level's keys.
  if (!sub->menuVisible()) return;
  setOpenSubMenu(sub);
  // Nothing is selected in a newly opened menu, so a move by 1 lands on its first selectable row.
  if (auto menu = std::dynamic_pointer_cast<TamberlynMenu>(sub)) menu->moveSelection(1);
  row->setHighlightMode(true);
}

void TamberlynMenu::keyDown(const Event& e) {
  namespace Key = platform::KeyCode;
  auto keep = self();
  auto selected = selectedItem();
  const bool canOpen = selected && selected->subMenu() && !openSubMenu();
  switch (e.keyCode) {
    case Key::returnKey:
    case Key::space:
      if (canOpen) {
        openSubmenuFromKeyboard(selected);
      } else if (selected) {
        // While the panel ignores the mouse, as when a choice blinks, a further key press must not
        // activate the row again.
        if (menuWindow->ignoresMouseEvents()) return;
        if (selected->isEnabled() && !selected->subMenu()) selected->activate();
      } else {
        selectRow(firstSelectableRow(false));
      }
      return;
    case Key::escape: close(true); return;
    case Key::home: selectRow(firstSelectableRow(false)); return;
    case Key::end: selectRow(firstSelectableRow(true)); return;
    case Key::pageUp:
    case Key::pageDown: {
      // A page is the number of whole standard rows that fit, plus one: a height of 220 with rows
      // of 22 moves by 11.
      int n = static_cast<int>(scrollView->contentView()->frame().height() / standardRowHeight());
      moveSelection(e.keyCode == Key::pageUp ? -(n + 1) : n + 1);
      return;
    }
    case Key::upArrow: moveSelection(-1); return;
    case Key::downArrow: moveSelection(1); return;
    // The arrow towards the side where submenus open opens one; in other cases left and right
    // close this level. With parentMenuOnLeft set, right opens and left closes.
    case Key::leftArrow:
      if (canOpen && !parentMenuOnLeft) openSubmenuFromKeyboard(selected);
      else close(false);
      return;
    case Key::rightArrow:
      if (canOpen && parentMenuOnLeft) openSubmenuFromKeyboard(selected);
      else close(false);
      return;
    default: return;
  }
}

// Moves by selectable rows and stops at the last one in that direction, without wrapping. With
// rows A, B (disabled), C and D, a move of 2 from A lands on D, and so does a move of 5.
void TamberlynMenu::moveSelection(int by) {
  if (menuItems_.empty()) return;
  auto selected = selectedItem();
  auto current = selected ? std::find(menuItems_.begin(), menuItems_.end(), selected) : menuItems_.end();
  long index;
  int remaining = by;
  if (current == menuItems_.end()) {
    if (by == 0) return;
    auto start = firstSelectableRow(by < 0);
    if (!start) return;
    index = std::find(menuItems_.begin(), menuItems_.end(), start) - menuItems_.begin();
    // Landing on the starting row uses up one step: without a selection, 1 picks the first
    // selectable row and -1 the last.
    remaining = by > 0 ? by - 1 : by + 1;
  } else {
    index = current - menuItems_.begin();
  }
  const int step = remaining > 0 ? 1 : -1;
  // If no further row is found this stays at the start, and the same row is selected again.
  long candidate = index;
  for (long i = index + step; remaining != 0 && i >= 0 && i < static_cast<long>(menuItems_.size()); i += step) {
    if (!selectable(*menuItems_[i])) continue;
    candidate = i;
    remaining -= step;
  }
  selectRow(menuItems_[candidate]);
}

void TamberlynMenu::scrollSelectedItemToVisible() {
  auto selected = selectedItem();
  if (!selected || !selected->isVisible()) return;
  const double topInset = topScrollIndicator->scrollingAvailable ? TamberlynMenuScrollIndicator::band : 0;
  const double bottomInset = bottomScrollIndicator->scrollingAvailable ? TamberlynMenuScrollIndicator::band : 0;
  // Scrolling moves other rows under a resting pointer. Ignoring the mouse keeps
  // boundsChangedWithEvent() from giving the selection to one of them, until the delayed call
  // below lifts it.
  menuWindow->setIgnoresMouseEventsInChain(true);
  Rect visible = scrollView->documentVisibleRect();
  const double clipHeight = scrollView->contentView()->frame().height();
  Rect row = selected->frame();
  const double before = visible.y();
  // Scrolls just far enough to clear the edge and its indicator band. With 200 visible from 0 and
  // a row from 210 to 232, the new start is 32 plus the bottom inset.
  if (row.maxY() > visible.maxY() - bottomInset)
    scrollView->scrollTo(row.maxY() - clipHeight + bottomInset, false);
  else if (row.minY() < visible.minY() + topInset)
    scrollView->scrollTo(row.minY() - topInset, false);
  // Scrolling clears the selection; the row the keys moved to stays chosen.
  if (scrollView->documentVisibleRect().y() != before) selected->setSelected(true, false);
  std::weak_ptr<TamberlynMenu> weak = self();
  platform::DispatchQueue::main()->asyncAfter(keyboardMoveMouseDelay, [weak] {
    if (auto menu = weak.lock()) menu->menuWindow->setIgnoresMouseEventsInChain(false);
  });
}

// MARK: - Pointer

void TamberlynMenu::hoverAtPointer() {
  Point p = pointerInPanel();
  for (auto& row : menuItems_) {
    if (!selectable(*row) || row->superview() != this) continue;
    if (rowContains(*row, p)) {
      row->setSelected(true, true);
      return;
    }
  }
  if (auto selected = selectedItem()) selected->setSelected(false, true);
}

void TamberlynMenu::mouseMoved(const Event& e) {
  // On the way to an open submenu the pointer may cross other rows; selecting them would take the
  // selection from the row it belongs to.
  if (isMovingTowardOpenSubmenu(e) || menuWindow->ignoresMouseEvents()) return;
  // The live host reports the crossings a panel makes when it starts or stops ignoring the
  // pointer as moves; a move that went nowhere must not undo a keyboard selection.
  const Point at = platform::Application::shared().mouseLocation();
  if (lastPointerMove_ == at) return;
  lastPointerMove_ = at;
  auto keep = self();
  // The menu hears of the move before the indicators do; they must not lag behind it.
  for (auto* indicator : {topScrollIndicator.get(), bottomScrollIndicator.get()})
    if (indicator->trackingArea)
      indicator->isActive = indicator->bounds().contains(indicator->convertPoint(pointerInPanel(), nullptr));
  hoverAtPointer();
}

bool TamberlynMenu::isMovingTowardOpenSubmenu(const Event& e) const {
  if (!selectedItem()) return false;
  auto open = openTamberlynSubMenu();
  if (!open) return false;
  // The submenu's own flag tells its side. With the submenu on the right, a deltaX of 3 counts as
  // moving towards it, but 0.5 or -2 does not.
  return (e.deltaX >= 1 && open->parentMenuOnLeft) || (e.deltaX <= -1 && !open->parentMenuOnLeft);
}

void TamberlynMenu::mouseExited(const Event&) {
  if (menuWindow->ignoresMouseEvents()) return;
  auto keep = self();
  auto selected = selectedItem();
  // An exit reported while the pointer is still on the selected row, and not in a submenu, changes
  // nothing.
  if (selected && selected->isSelected() && !mouseIsInsideOpenSubmenu() && rowContains(*selected, pointerInPanel()))
    return;
  if (selected) selected->setSelected(false, true);
}

void TamberlynMenu::mouseDragged(const Event& e) { forwardMouseDrag(e, true, true); }

// Hands a drag to the menu under the pointer. The search goes down with searchParents off and up
// with searchSubmenus off, so two linked menus cannot pass the event back and forth forever.
bool TamberlynMenu::forwardMouseDrag(const Event& e, bool searchSubmenus, bool searchParents) {
  auto keep = self();
  if (menuWindow->isVisible() && bounds().contains(convertPoint(pointerInPanel(), nullptr))) {
    mouseMoved(e);
    return true;
  }
  if (searchSubmenus)
    if (auto open = openTamberlynSubMenu(); open && open->forwardMouseDrag(e, true, false)) return true;
  if (searchParents)
    if (auto row = lastParentMenuItem())
      if (auto parentMenu = menuOf(*row)) return parentMenu->forwardMouseDrag(e, false, true);
  return false;
}

// Activates a row on release, wherever the press began. The release must fall in the scroll view
// and on the selected row, and that row must be enabled and have no submenu.
void TamberlynMenu::handleMouseUp() {
  Point p = pointerInPanel();
  if (!scrollView->bounds().contains(scrollView->convertPoint(p, nullptr))) return;
  auto selected = selectedItem();
  if (!selected || !selected->isVisible() || !selected->isSelected() || !rowContains(*selected, p)) return;
  if (menuWindow->ignoresMouseEvents()) return;
  if (!selected->isEnabled() || selected->subMenu()) return;
  selected->activate();
}

// MARK: - Scrolling

void TamberlynMenu::boundsChangedWithEvent() {
  auto keep = self();
  if (!menuWindow->ignoresMouseEvents()) hoverAtPointer();
  updateScrollIndicators();
}

// An indicator shows only while there are rows beyond its edge. Of 500 with 200 visible, y = 0
// shows only the lower one and y = 300 only the upper one. Hiding one frees the row under its
// band, so the hover is worked out again.
void TamberlynMenu::updateScrollIndicators() {
  Rect visible = scrollView->documentVisibleRect();
  if (visible.y() == 0) {
    topScrollIndicator->hideScrolling(*scrollView);
    if (!menuWindow->ignoresMouseEvents()) hoverAtPointer();
  } else {
    topScrollIndicator->showScrolling(*scrollView);
  }
  if (visible.y() + visible.height() < frame().height()) {
    bottomScrollIndicator->showScrolling(*scrollView);
  } else {
    bottomScrollIndicator->hideScrolling(*scrollView);
    if (!menuWindow->ignoresMouseEvents()) hoverAtPointer();
  }
}

std::pair<double, double> TamberlynMenu::shownRange() const {
  const Rect visible = scrollView->documentVisibleRect();
  using Indicator = TamberlynMenuScrollIndicator;
  return {visible.minY() + (topScrollIndicator->scrollingAvailable ? Indicator::band : 0),
          visible.maxY() - (bottomScrollIndicator->scrollingAvailable ? Indicator::band : 0)};
}

// A row partly under an indicator's band does not count as whole; one that just touches the limit
// does.
bool TamberlynMenu::showsWholeRow(const TamberlynMenuItem& row) const {
  if (!menuVisible_ || row.superview() != this) return false;
  const auto [top, bottom] = shownRange();
  return row.frame().minY() >= top && row.frame().maxY() <= bottom;
}

// The first tick comes without delay. The handler holds the menu weakly, because the menu itself
// owns the timer.
void TamberlynMenu::startScrollTimer() {
  if (scrollTimer) scrollTimer->cancel();
  std::weak_ptr<TamberlynMenu> weak = self();
  scrollTimer = platform::DispatchTimer::create(platform::DispatchQueue::main(), [weak] {
    if (auto menu = weak.lock()) menu->scrollTick();
  });
  scrollAccelerationLevel = 0;
  scrollTimer->schedule(std::chrono::nanoseconds(0), scrollTimerPeriod);
}

void TamberlynMenu::scrollBy(double amount) {
  scrollView->scrollTo(scrollView->documentVisibleRect().y() + amount, false);
}

// Scrolls while the pointer is above or below the panel or near its upper or lower edge. Window y
// grows upwards, so a negative p.y lies below the panel and scrolls towards the last rows.
void TamberlynMenu::scrollTick() {
  if (!menuWindow) return;
  auto keep = self();
  const Point p = pointerInPanel();
  const Rect panel = menuWindow->frame();
  const double r = standardRowHeight();
  double step = r;
  // Outside the panel, ticks 1 to 11 move one row height, 12 to 21 two, and later ones four. The
  // level is cut to 20 and then raised to 21 again, so the top speed holds without the count
  // growing.
  if (scrollAccelerationLevel > 20) {
    step = 4 * r;
    scrollAccelerationLevel = 20;
  } else if (scrollAccelerationLevel > 10) {
    step = 2 * r;
  }
  if (p.x < 0 || p.x > panel.width()) {
    scrollAccelerationLevel = 0;
  } else if (p.y < 0) {
    scrollBy(step);
    ++scrollAccelerationLevel;
  } else if (p.y > panel.height()) {
    scrollBy(-step);
    ++scrollAccelerationLevel;
  } else if (p.y < edgeBand) {
    // Inside the edge band the speed stays at one row height per tick, and the acceleration starts
    // over.
    scrollBy(r);
    scrollAccelerationLevel = 0;
  } else if (p.y > panel.height() - edgeBand) {
    scrollBy(-r);
    scrollAccelerationLevel = 0;
  } else {
    scrollAccelerationLevel = 0;
  }
}

}  // namespace tamberlyn
