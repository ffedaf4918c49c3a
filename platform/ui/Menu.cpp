/*
 * Keeps trees of menus and items, with shared pointers leading down and raw back pointers leading
 * up, and runs a pop-up from opening to action. Because menu_ and supermenu_ own nothing, the code
 * that adds, removes or destroys must update them by hand. popUpMenuPositioningItem hands the menu
 * to the host, which reports a choice through chooseItem while that call is still running. The
 * choice waits in chosen_ until tracking is over, and performAction then decides whether it still
 * runs.
 */
#include "platform/ui/Menu.hpp"

#include <algorithm>

#include "platform/ui/Application.hpp"

namespace platform {

std::shared_ptr<MenuItem> MenuItem::create(std::string title, Action action, std::string keyEquivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title_ = std::move(title);
  item->action_ = std::move(action);
  item->keyEquivalent_ = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
  auto item = std::make_shared<MenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
  // Detaching comes first, so setting the same submenu again still ends with its supermenu_
  // pointing at menu_. That is null while the item is in no menu; insertItem fills the link in
  // later.
  if (submenu_) submenu_->supermenu_ = nullptr;
  submenu_ = std::move(submenu);
  if (submenu_) submenu_->supermenu_ = menu_;
}

bool MenuItem::performAction() {
  if (!enabled_ || hidden_ || separator_ || !action_) return false;
  // hasTarget_ tells a target that has died, which blocks the action, from one that was never set,
  // which does not.
  if (hasTarget_ && target_.expired()) return false;
  // Keeps the item alive if its own action removes it from the menu.
  auto keep = shared_from_this();
  auto action = action_;  // the action may replace itself
  action(*this);
  return true;
}

std::shared_ptr<Menu> Menu::create(std::string title) {
  std::shared_ptr<Menu> menu(new Menu());
  menu->title_ = std::move(title);
  return menu;
}

// Items and submenus are shared and may outlive this menu, so their raw pointers back to it are
// cleared here.
Menu::~Menu() {
  for (auto& item : items_) {
    item->menu_ = nullptr;
    if (item->submenu_) item->submenu_->supermenu_ = nullptr;
  }
}

MenuItem* Menu::itemAtIndex(int index) const {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

MenuItem* Menu::itemWithTitle(const std::string& title) const {
  for (auto& item : items_)
    if (item->title_ == title) return item.get();
  return nullptr;
}

MenuItem* Menu::itemWithTag(int tag) const {
  for (auto& item : items_)
    if (item->tag_ == tag) return item.get();
  return nullptr;
}

int Menu::indexOfItem(const MenuItem* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, int index) {
  if (!item) return;
  // Leaving the old menu comes first, so in a move within one menu the index counts places after
  // the removal: moving A to index 1 in A, B, C gives B, A, C.
  if (item->menu_) item->menu_->removeItem(item.get());
  // A menu may not hold itself through a submenu.
  for (Menu* m = this; m; m = m->supermenu_)
    if (m == item->submenu_.get()) return;
  if (index < 0 || index > numberOfItems()) index = numberOfItems();
  item->menu_ = this;
  if (item->submenu_) item->submenu_->supermenu_ = this;
  items_.insert(items_.begin() + index, std::move(item));
}

std::shared_ptr<MenuItem> Menu::addItemWithTitle(std::string title, MenuItem::Action action) {
  auto item = MenuItem::create(std::move(title), std::move(action));
  addItem(item);
  return item;
}

void Menu::removeItem(const MenuItem* item) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.get() == item; });
  if (it == items_.end()) return;
  // Holds the item past the erase, since the list may own the last reference and the links are
  // still to be cleared.
  auto gone = *it;
  items_.erase(it);
  gone->menu_ = nullptr;
  if (gone->submenu_) gone->submenu_->supermenu_ = nullptr;
}

void Menu::removeItemAtIndex(int index) {
  if (MenuItem* item = itemAtIndex(index)) removeItem(item);
}

void Menu::removeAllItems() {
  auto items = std::move(items_);
  items_.clear();
  for (auto& item : items) {
    item->menu_ = nullptr;
    if (item->submenu_) item->submenu_->supermenu_ = nullptr;
  }
}

MenuItem* Menu::parentItem() const {
  if (!supermenu_) return nullptr;
  for (auto& item : supermenu_->items_)
    if (item->submenu_.get() == this) return item.get();
  return nullptr;
}

bool Menu::popUpMenuPositioningItem(MenuItem*, Point screenLocation) {
  if (tracking_) return false;
  auto keep = shared_from_this();
  tracking_ = true;
  cancelled_ = false;
  chosen_.reset();
  if (delegate_.menuNeedsUpdate) delegate_.menuNeedsUpdate(*this);
  if (delegate_.menuWillOpen) delegate_.menuWillOpen(*this);
  if (!cancelled_) Application::shared().host().popUpMenu(*this, screenLocation);
  // Cleared before menuDidClose, so the delegate already sees the menu as no longer tracking.
  tracking_ = false;
  if (delegate_.menuDidClose) delegate_.menuDidClose(*this);
  // chosen_ is weak: an item destroyed by now, say by menuDidClose, gives null and no action runs.
  auto chosen = chosen_.lock();
  // The action runs after tracking has ended, as a menu's choice does.
  if (chosen && !cancelled_) return chosen->performAction();
  return false;
}

void Menu::chooseItem(MenuItem& item) {
  // The choice may come from a submenu, but popUpMenuPositioningItem reads chosen_ of the menu it
  // was called on, so climb to the one that is tracking.
  Menu* top = this;
  while (top->supermenu_ && !top->tracking_) top = top->supermenu_;
  top->chosen_ = item.shared_from_this();
}

void Menu::cancelTracking() {
  if (!tracking_) return;
  // The flag also serves before the host shows anything, and it voids a choice already made.
  cancelled_ = true;
  Application::shared().host().cancelMenuTracking(*this);
}

}  // namespace platform
