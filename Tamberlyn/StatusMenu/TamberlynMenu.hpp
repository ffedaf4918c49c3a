// The status menu and every submenu below it: an ordered list of rows stacked from the top in a
// flipped view, shown in its own panel under the status item or beside the row that opened it.
// While open it takes its input through event monitors: keys, pointer, wheel, edge scrolling
// and the clicks that close it. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuRowOwner.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuStatusItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuWindow.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/VisualEffectView.hpp"

namespace platform {
class DispatchTimer;
}

namespace tamberlyn {

class TamberlynMenu : public platform::View, public TamberlynMenuRowOwner {
 public:
  // Measures of the layout.
  static constexpr double minimumWidth = 100;
  static constexpr double verticalMargin = 5;  // above and below the rows
  static constexpr double screenMargin = 5;
  static constexpr double submenuOverlap = 5;
  // The bands at the panel's top and bottom edge where a resting pointer scrolls.
  static constexpr double edgeBand = 22;
  static constexpr std::chrono::milliseconds scrollTimerPeriod{50};
  static constexpr std::chrono::milliseconds keyboardMoveMouseDelay{100};

  // The menu lives as long as the last handle to it; then its panel goes with it.
  static std::shared_ptr<TamberlynMenu> create();
  ~TamberlynMenu() override;

  // Closing is refused while this says so: the application's demo mode. Until the
  // application delegate provides it, nothing refuses (null restores that).
  static void setDemoModeSource(std::function<bool()> source);

  std::string className() const override { return "TamberlynMenu"; }
  bool isFlipped() const override { return true; }

  // The chrome.
  std::shared_ptr<TamberlynMenuWindow> menuWindow;
  std::shared_ptr<platform::View> paddingView;
  std::shared_ptr<TamberlynMenuScrollView> scrollView;
  std::shared_ptr<TamberlynMenuScrollIndicator> topScrollIndicator;
  std::shared_ptr<TamberlynMenuScrollIndicator> bottomScrollIndicator;
  std::shared_ptr<TamberlynMenuWindowBorderView> borderView;
  std::shared_ptr<platform::VisualEffectView> effectView;
  bool menuFadingClosed = false;

  // While open.
  platform::EventMonitorHandle monitor;
  platform::EventMonitorHandle localMonitor;
  std::shared_ptr<platform::DispatchTimer> scrollTimer;
  int scrollAccelerationLevel = 0;
  std::shared_ptr<platform::TrackingArea> trackingArea;
  // On a submenu: its parent lies to its left. A menu whose submenu had to open to the left
  // turns it off too, so its later submenus try the left first. Back on after closing.
  bool parentMenuOnLeft = true;

  const std::vector<std::shared_ptr<TamberlynMenuItem>>& menuItems() const { return menuItems_; }
  std::shared_ptr<TamberlynMenuItem> lastParentMenuItem() const { return lastParentMenuItem_.lock(); }
  std::shared_ptr<TamberlynMenuStatusItem> parentStatusItem() const { return parentStatusItem_.lock(); }
  // The open submenu as a menu of this kind.
  std::shared_ptr<TamberlynMenu> openTamberlynSubMenu() const;

  // Rows. An index that is absent, negative or past the end appends.
  void insertItem(std::shared_ptr<TamberlynMenuItem> item, std::optional<long> index = std::nullopt);
  void removeItem(const std::shared_ptr<TamberlynMenuItem>& item);

  // Opening and closing. The top menu opens at a point under the status item; submenus
  // beside their parent row (the point is then not used).
  void show(platform::Point at, std::shared_ptr<TamberlynMenuItem> parentItem,
            std::shared_ptr<TamberlynMenuStatusItem> statusItem);
  void close(bool all) override;
  bool positionWindow(platform::Point at, const std::shared_ptr<TamberlynMenuItem>& parentItem,
                      const std::shared_ptr<TamberlynMenuStatusItem>& statusItem);

  // Chrome.
  void updateWindowShape();
  void updateAppearance();
  void updateEffectView();
  void fadeOut();

  // Input.
  void moveSelection(int by);
  void scrollSelectedItemToVisible();
  void handleMouseUp();
  bool forwardMouseDrag(const platform::Event& event, bool searchSubmenus, bool searchParents);
  bool isMovingTowardOpenSubmenu(const platform::Event& event) const;
  void updateScrollIndicators();
  // Whether all of the row shows in the open menu: not scrolled away, not under a scroll
  // indicator's band. Only such a row takes a click.
  bool showsWholeRow(const TamberlynMenuItem& row) const;
  void startScrollTimer();
  // After the content scrolled.
  void boundsChangedWithEvent();

  void keyDown(const platform::Event& e) override;
  void mouseMoved(const platform::Event& e) override;
  void mouseExited(const platform::Event& e) override;
  void mouseDragged(const platform::Event& e) override;
  void viewDidChangeEffectiveAppearance() override { updateEffectView(); }
  std::string dumpAttributes() const override;

  // What the rows reach.
  std::size_t menuItemCount() const override { return menuItems_.size(); }
  bool menuVisible() const override { return menuVisible_; }
  void updateLayout(TamberlynMenuItem& item) override;
  void alignSymbolIconWidths() override;
  std::shared_ptr<TamberlynMenuItem> selectedItem() const override { return selectedItem_.lock(); }
  void setSelectedItem(std::shared_ptr<TamberlynMenuItem> item) override { selectedItem_ = item; }
  std::shared_ptr<TamberlynMenuRowOwner> openSubMenu() const override { return openSubMenu_.lock(); }
  void setOpenSubMenu(std::shared_ptr<TamberlynMenuRowOwner> menu) override { openSubMenu_ = menu; }
  std::shared_ptr<TamberlynMenuItem> parentMenuItem() const override { return parentMenuItem_.lock(); }
  bool mouseIsInsideOpenSubmenu() const override;
  bool scrollIndicatorIsActive() const override;
  void show(platform::Point at, std::shared_ptr<TamberlynMenuItem> parentItem) override {
    show(at, std::move(parentItem), nullptr);
  }
  void setIgnoresMouseEventsInChain(bool ignores) override { menuWindow->setIgnoresMouseEventsInChain(ignores); }
  void setIgnoresKeyboard(bool ignores) override { menuWindow->ignoresKeyboard = ignores; }

 private:
  TamberlynMenu();
  void build();
  // Drops what keeps the menu alive through its own panel.
  void tearDown();
  std::shared_ptr<TamberlynMenu> self();

  void restack();
  // A row appended to a closed menu placed below the others, not every row placed again (a
  // menu built a row at a time would place them at the square of their number); false when
  // the menu must restack.
  bool stackAppended();
  void installMonitors();
  void removeMonitors();
  std::optional<platform::Event> handleLocalEvent(const platform::Event& event);
  void handleGlobalEvent();
  // Whether a click at the pointer leaves this level open: over its panel, an open submenu,
  // its parent row or the status item.
  bool pointerKeepsMenuOpen(bool testPanel) const;
  bool pointerIsOverParentRow() const;
  // Deselects a row leaving the list and closes the submenu it opened.
  void detachRow(TamberlynMenuItem& item);
  void openSubmenuFromKeyboard(const std::shared_ptr<TamberlynMenuItem>& row);
  void selectRow(const std::shared_ptr<TamberlynMenuItem>& row);
  // The first (or last) visible enabled row.
  std::shared_ptr<TamberlynMenuItem> firstSelectableRow(bool last) const;
  // The selection rule the pointer drives.
  void hoverAtPointer();
  void scrollTick();
  void scrollBy(double amount);
  // The rows' part of the document in sight and clear of the indicators' bands: top, bottom.
  std::pair<double, double> shownRange() const;
  platform::Point pointerInPanel() const;

  std::vector<std::shared_ptr<TamberlynMenuItem>> menuItems_;
  bool menuVisible_ = false;
  std::optional<double> stackedHeight_;  // of the rows, as the last restack placed them
  // Tells a fade's end that the menu has opened again since.
  unsigned fadeGeneration_ = 0;
  // Where the pointer was at the last move the menu acted on.
  std::optional<platform::Point> lastPointerMove_;
  std::weak_ptr<TamberlynMenuRowOwner> openSubMenu_;
  std::weak_ptr<TamberlynMenuItem> parentMenuItem_;
  std::weak_ptr<TamberlynMenuItem> lastParentMenuItem_;
  std::weak_ptr<TamberlynMenuItem> selectedItem_;
  std::weak_ptr<TamberlynMenuStatusItem> parentStatusItem_;
};

}  // namespace tamberlyn
