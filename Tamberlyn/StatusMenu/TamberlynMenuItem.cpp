/*
 * Builds one row of a menu and runs it from pointing to choosing. create makes the row and its
 * views; setIcon and setSubMenu then shift the title and recompute the minimum width, which the
 * owning menu is told about. setSelected settles the highlight together with the menu's selected
 * row and open submenu, and opens this row's submenu after a delay. activate blinks the row by a
 * timer, closes the menu and runs the action. The menu is held weakly, so a row outside a menu
 * skips the steps that need one.
 */
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"

#include <algorithm>
#include <cstdio>

#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"

namespace tamberlyn {

using platform::Autoresizing::heightSizable;
using platform::Autoresizing::maxXMargin;
using platform::Autoresizing::maxYMargin;
using platform::Autoresizing::minXMargin;
using platform::Autoresizing::minYMargin;
using platform::Autoresizing::widthSizable;
using platform::Color;
using platform::Rect;
using Mode = TamberlynMenuHighlightView::Mode;

// Space the arrow takes from the title.
static constexpr double arrowTitleSpace = 35;

TamberlynMenuItem::TamberlynMenuItem() : View(Rect(0, 0, 400, standardRowHeight())) {}

TamberlynMenuItem::~TamberlynMenuItem() = default;

std::shared_ptr<TamberlynMenuItem> TamberlynMenuItem::create(const std::string& title,
                                                             std::shared_ptr<platform::Image> image, Action action) {
  // A shared pointer owns the row before initialise runs, so self() works from there on; inside
  // the constructor shared_from_this would throw.
  std::shared_ptr<TamberlynMenuItem> row(new TamberlynMenuItem());
  row->initialise(title, std::move(image), std::move(action));
  return row;
}

std::shared_ptr<TamberlynMenuItem> TamberlynMenuItem::self() {
  return std::static_pointer_cast<TamberlynMenuItem>(shared_from_this());
}

void TamberlynMenuItem::initialise(const std::string& title, std::shared_ptr<platform::Image> image, Action a) {
  setUpRow();
  makeViews(title, std::move(image));
  action = std::move(a);
}

void TamberlynMenuItem::setUpRow() {
  setFrame(Rect(0, 0, 400, standardRowHeight()));
  setAutoresizingMask(widthSizable);
  // The highlight shows as a rounded rectangle inset 5 points at both sides.
  setWantsLayer(true);
  // At the starting width of 400 the mask runs from 5 to 395, and it is set to stretch with the
  // row.
  layer().mask = platform::LayerMask{Rect(5, 0, frame().width() - 10, frame().height()),
                                     menuRowMetrics().maskCornerRadius, widthSizable | heightSizable};
  // A menu redraws all its rows in sight for any change; a row keeps its pixels until it changes.
  layer().shouldRasterize = true;
}

void TamberlynMenuItem::makeViews(const std::string& title, std::shared_ptr<platform::Image> image) {
  const MenuRowMetrics& m = menuRowMetrics();
  // Added first, so the highlight lies behind the title and the icon.
  highlightView_ = std::make_shared<TamberlynMenuHighlightView>(bounds());
  addSubview(highlightView_);
  titleField_ = makeMenuLabel("", Rect(m.titleStart, verticalPaddingBottom, frame().width() - m.titleWidthReduction,
                                      21 - verticalPaddingTop));
  titleField_->setAutoresizingMask(widthSizable | maxYMargin);
  addSubview(titleField_);
  updateColors();
  titleField_->setStringValue(title);
  updateMinimumWidth();
  setIcon(std::move(image), nullptr, false);
}

void TamberlynMenuItem::setIcon(const std::string& systemSymbolName, const std::string& accessibilityDescription) {
  auto image = platform::Image::systemSymbolNamed(systemSymbolName, accessibilityDescription, 13);
  // When no image comes back, the present icon stays as it is.
  if (!image) return;
  image->setTemplate(true);
  setIcon(std::move(image), nullptr, true);
}

void TamberlynMenuItem::setIcon(std::shared_ptr<platform::Image> image, std::shared_ptr<platform::Image> darkImage,
                                bool isSymbol) {
  if (image) {
    if (!iconView()) {
      // An 18-point image still gets a 20-point view; the title then moves right by 22 and loses
      // 20 of its width. A later image goes into the same view, whose width is not set again here.
      double width = std::max(20.0, image->size().width);
      iconView_ = std::make_shared<TamberlynMenuItemIcon>(
          nullptr, nullptr,
          Rect(menuRowMetrics().horizontalInset, verticalPaddingBottom, width,
               standardRowHeight() - verticalPaddingBottom - verticalPaddingTop));
      iconView()->setAutoresizingMask(maxXMargin | minYMargin);
      addSubview(iconView_);
      Rect t = titleField()->frame();
      titleField()->setFrame(Rect(t.x() + width + 2, t.y(), t.width() - width, t.height()));
    }
    iconView()->normalImage = image;
    iconView()->setImage(image);
    iconView()->darkImage = std::move(darkImage);
    iconView()->isSFSymbol = isSymbol;
    iconView()->setImageAlignment(isSymbol ? platform::ImageAlignment::center : platform::ImageAlignment::left);
    iconView()->setNeedsDisplay();
    if (isSymbol)
      if (auto menu = superMenu.lock()) menu->alignSymbolIconWidths();
  } else if (iconView()) {
    // Read before the view is dropped: this width is what the title gets back.
    double width = iconView()->frame().width();
    iconView()->removeFromSuperview();
    iconView_.reset();
    // Back to where the title stood before the icon came, the 2-point gap included.
    Rect t = titleField()->frame();
    titleField()->setFrame(Rect(t.x() - width - 2, t.y(), t.width() + width, t.height()));
  }
  updateMinimumWidth();
}

void TamberlynMenuItem::updateMinimumWidth() {
  // A 7-point arrow asks for 33 points at the right, against 8 without one. A title at 20 that
  // needs 100 thus gives 153 or 128, plus the horizontal inset.
  double right = subMenuView ? subMenuView->frame().width() + 26 : 8;
  double width = menuRowMetrics().horizontalInset + right + titleField()->frame().x() + titleField()->fittingSize().width;
  // The menu hears of changed widths only, which spares it a layout when a new icon or title makes
  // no difference.
  if (width == minimumWidth_) return;
  minimumWidth_ = width;
  if (auto menu = superMenu.lock()) menu->updateLayout(*this);
}

void TamberlynMenuItem::setSubMenu(std::shared_ptr<TamberlynMenuRowOwner> menu) {
  // The first submenu: the title gives up 35 points and the arrow appears. updateMinimumWidth
  // comes last because it reads the arrow's frame.
  if (menu && !subMenu_) {
    subMenu_ = std::move(menu);
    Rect t = titleField()->frame();
    titleField()->setFrameSize({t.width() - arrowTitleSpace, t.height()});
    double h = menuRowMetrics().horizontalInset;
    subMenuView = std::make_shared<TamberlynMenuArrow>(
        ArrowDirection::right, Color::labelColor(),
        Rect(frame().width() - 7 - h, frame().height() * 0.5 - 5, 7, 10));
    subMenuView->setAutoresizingMask(minXMargin | minYMargin);
    addSubview(subMenuView);
    updateColors();
    updateMinimumWidth();
  } else if (menu) {
    if (menu == subMenu_) return;
    // Swapping one submenu for another leaves the arrow and the title alone; the old one is closed
    // before the row lets go of it.
    subMenu_->close(false);
    subMenu_ = std::move(menu);
  } else if (subMenu_) {
    // Only a row that had a submenu gives the arrow's room back.
    subMenu_.reset();
    Rect t = titleField()->frame();
    titleField()->setFrameSize({t.width() + arrowTitleSpace, t.height()});
    if (subMenuView) subMenuView->removeFromSuperview();
    // Cleared before the measuring, so that the right side counts 8 points again.
    subMenuView.reset();
    updateMinimumWidth();
  }
}

void TamberlynMenuItem::setEnabled(bool enabled) {
  isEnabled_ = enabled;
  // Turning a row on deselects it just as turning it off does. A row whose open submenu holds the
  // pointer keeps its selection through this call.
  setSelected(false, true);
  if (subMenuView) {
    subMenuView->setEnabled(enabled);
    subMenuView->setNeedsDisplay();
  }
  if (iconView()) iconView()->setEnabled(enabled);
  updateColors();
  if (!enabled && subMenu_) subMenu_->close(false);
}

void TamberlynMenuItem::setHighlightMode(bool forOpenSubmenu) {
  auto menu = superMenu.lock();
  // The paler look needs a submenu open in the menu; without one the strong look is used, whatever
  // was asked.
  bool open = forOpenSubmenu && menu && menu->openSubMenu();
  highlightView()->setMode(open ? Mode::selection : Mode::highlight);
}

// Works in a fixed order: first the open submenu is settled, then the row's own flags, then the
// menu's record of the selected row. The early returns leave the later parts untouched.
// openSubmenu matters only when selecting.
void TamberlynMenuItem::setSelected(bool selected, bool openSubmenu) {
  auto menu = superMenu.lock();
  auto open = menu ? menu->openSubMenu() : nullptr;
  bool openedHere = open && open->parentMenuItem().get() == this;

  if (selected) {
    // Moving back onto a row while its submenu is open gives the strong look again.
    if (open) highlightView()->setMode(Mode::highlight);
    if (isSelected_) return;
    // Comes before the enabled check, so pointing at a disabled row still closes the submenu
    // another row opened. hideHighlight(false) clears just that other row's flags; its submenu is
    // dealt with here.
    if (open && !openedHere) {
      if (auto other = open->parentMenuItem()) other->hideHighlight(false);
      open->close(false);
      menu->setOpenSubMenu(nullptr);
    }
    // While a scroll indicator is active, the row under the pointer is not selected.
    if (menu && menu->scrollIndicatorIsActive()) return;
  } else {
    if (!isSelected_) return;
    if (openedHere) {
      if (menu->mouseIsInsideOpenSubmenu()) {
        // The pointer went into the submenu: the row stays selected, in the paler look.
        highlightView()->setMode(Mode::selection);
        return;
      }
      open->close(false);
      menu->setOpenSubMenu(nullptr);
    }
  }

  // A disabled row never becomes selected.
  if (selected && !isEnabled_) return;
  isSelected_ = selected;
  if (shouldHighlight != selected) {
    shouldHighlight = selected;
    applyHighlight(selected);
  }
  if (!menu) return;
  if (selected) {
    auto current = menu->selectedItem();
    // The old row is cleared before the menu's record moves on, since afterwards the menu no
    // longer leads to it.
    if (current && current.get() != this && current->isSelected()) current->hideHighlight(false);
    auto row = self();
    menu->setSelectedItem(row);
    if (openSubmenu && subMenu_ && subMenu_->menuItemCount() >= 1) {
      auto sub = subMenu_;
      // A pointer that sweeps over the row and leaves before submenuDelay has passed opens
      // nothing, as the row is then no longer selected. The handler keeps the row and the submenu
      // alive until it runs.
      platform::DispatchQueue::main()->asyncAfter(submenuDelay, [row, sub] {
        if (!row->isSelected_) return;
        sub->show({0, 0}, row);
        if (auto m = row->superMenu.lock()) m->setOpenSubMenu(sub);
      });
    }
  } else {
    auto current = menu->selectedItem();
    // When another row has already been selected, the menu's record names that row and must stay.
    if (current && !current->isSelected()) menu->setSelectedItem(nullptr);
  }
}

// Callers set shouldHighlight first, since updateColors reads it to choose the text colour.
void TamberlynMenuItem::applyHighlight(bool on) {
  highlightView()->setHidden(!on);
  if (iconView()) iconView()->setHighlighted(on);
  updateColors();
  setNeedsDisplay();
}

// Sets the row's flags without the menu taking part: no submenu opens and no other row is
// deselected.
void TamberlynMenuItem::showHighlight() {
  isSelected_ = true;
  if (shouldHighlight) return;
  shouldHighlight = true;
  applyHighlight(true);
}

// With false this touches the row alone, as the blink needs; with true it also empties the menu's
// selection and closes whichever submenu is open.
void TamberlynMenuItem::hideHighlight(bool clearSelection) {
  isSelected_ = false;
  if (shouldHighlight) {
    shouldHighlight = false;
    applyHighlight(false);
  }
  if (!clearSelection) return;
  auto menu = superMenu.lock();
  if (!menu) return;
  menu->setSelectedItem(nullptr);
  if (auto open = menu->openSubMenu()) {
    open->close(false);
    menu->setOpenSubMenu(nullptr);
  }
}

void TamberlynMenuItem::activate() {
  // A row is chosen at most once per blink.
  if (selectionAnimateTimer_) return;
  auto row = self();
  // The timer's handler holds the row and the row holds the timer, so the row stays alive through
  // the blink. blinkTick breaks this ring by resetting the timer, which also lets the row be
  // chosen again.
  selectionAnimateTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main(), [row] { row->blinkTick(); });
  selectionAnimateStep = 0;
  if (auto menu = superMenu.lock()) {
    // Keeps clicks and keys out while the row blinks; the last tick turns both back on.
    menu->setIgnoresMouseEventsInChain(true);
    menu->setIgnoresKeyboard(true);
  }
  selectionAnimateTimer_->schedule(std::chrono::nanoseconds(0), blinkPeriod);
  if (actsAtChoice) runAction();
}

void TamberlynMenuItem::runAction() {
  if (!action) return;
  // The action may replace the row's own.
  Action copy = action;
  copy(*this);
}

// Tick 0 takes the highlight off, tick 1 puts it back, and tick 2 ends the blink and closes the
// menu.
void TamberlynMenuItem::blinkTick() {
  if (selectionAnimateStep == 0) {
    hideHighlight(false);
  } else if (selectionAnimateStep == 1) {
    showHighlight();
  } else if (selectionAnimateTimer_) {
    selectionAnimateTimer_->cancel();
    selectionAnimateTimer_.reset();
    auto menu = superMenu.lock();
    if (menu) menu->close(true);
    // Drawn highlighted while the panels fade.
    setSelected(true, true);
    auto row = self();
    // The action waits for actionDelay, so the menu has been told to close by the time it runs.
    // The handler keeps the row alive until then.
    platform::DispatchQueue::main()->asyncAfter(actionDelay, [row] {
      // Opened again meanwhile, the menu's selection is the pointer's.
      auto owner = row->superMenu.lock();
      if (!owner || !owner->menuVisible()) row->setSelected(false, true);
      if (!row->actsAtChoice) row->runAction();
    });
    if (menu) {
      menu->setIgnoresMouseEventsInChain(false);
      menu->setIgnoresKeyboard(false);
    }
  }
  ++selectionAnimateStep;
}

bool TamberlynMenuItem::isDarkAppearance() const {
  using platform::AppearanceName;
  return effectiveAppearance().bestMatch({AppearanceName::aqua, AppearanceName::darkAqua}) == AppearanceName::darkAqua;
}

void TamberlynMenuItem::updateColors() {
  bool dark = isDarkAppearance();
  // The paler selection look does not count as highlighted, so the row keeps its ordinary colours
  // there. The views are tested for null because makeViews calls this before an icon or arrow
  // exists.
  bool highlighted = shouldHighlight && highlightView() && highlightView()->mode() != Mode::selection;
  Color title, arrow;
  if (highlighted) {
    title = arrow = Color::whiteColor();
  } else if (!isEnabled_) {
    title = dark ? Color::white(1, 0.3) : Color::blackColor().withAlphaComponent(0.33);
    arrow = Color::tertiaryLabelColor();
  } else {
    title = dark ? Color::whiteColor() : Color::labelColor();
    arrow = dark ? Color::whiteColor() : Color::blackColor();
  }
  if (titleField()) titleField()->setTextColor(title);
  if (subMenuView) subMenuView->setColor(arrow);
  if (iconView()) iconView()->setNeedsDisplay();
  setNeedsDisplay();
}

std::string TamberlynMenuItem::dumpAttributes() const {
  std::string s;
  char buf[48];
  // The label takes 14 characters and %g writes at most 13, so 48 bytes hold the text with room
  // left.
  std::snprintf(buf, sizeof buf, " minimumWidth=%g", minimumWidth());
  s += buf;
  if (isSelected_) s += " selected";
  if (shouldHighlight) s += " highlighted";
  if (!isEnabled_) s += " disabled";
  if (!isVisible_) s += " invisible";
  return s;
}

std::shared_ptr<TamberlynMenuItemSeparator> TamberlynMenuItemSeparator::create() {
  std::shared_ptr<TamberlynMenuItemSeparator> row(new TamberlynMenuItemSeparator());
  row->initialise("", nullptr, nullptr);
  // Shrinks the standard row to 11 points: the line at 5, 1 point high, leaves 5 below and 5
  // above.
  row->setFrameSize({row->frame().width(), 11});
  double h = menuRowMetrics().horizontalInset;
  row->lineView = std::make_shared<platform::Box>(Rect(h, 5, row->frame().width() - 2 * h, 1));
  row->lineView->setBoxType(platform::BoxType::custom);
  row->lineView->setBorderWidth(1);
  row->lineView->setAutoresizingMask(widthSizable | minYMargin | maxYMargin);
  row->lineView->setBorderColor(Color::blackColor().withAlphaComponent(0.12));
  row->addSubview(row->lineView);
  row->titleField()->setHidden(true);
  // setSelected turns a disabled row away, so pointing at the separator does not select it.
  row->setEnabled(false);
  return row;
}

void TamberlynMenuItemSeparator::updateColors() {
  TamberlynMenuItem::updateColors();
  // There is no line until create makes one; before that only the row's own colours are set.
  if (!lineView) return;
  bool dark = isDarkAppearance();
  bool contrast = effectiveAppearance().increaseContrast;
  // The line is white at 0.16 when dark and black at 0.12 when light; increased contrast raises
  // these to 0.3 and 0.65.
  double alpha = dark ? (contrast ? 0.3 : 0.16) : (contrast ? 0.65 : 0.12);
  lineView->setBorderColor(dark ? Color::white(1, alpha) : Color::blackColor().withAlphaComponent(alpha));
}

}  // namespace tamberlyn
