// Menus in the system style: the details window's connection pop-up (folders as submenus) and
// the status item's placeholder. Items carry a title, an image, a submenu, an action with an
// optional target it depends on, a represented object and an optional custom view. Tracking
// (showing the menu and waiting for a choice) is the host's. Main thread only.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Control.hpp"
#include "platform/ui/Geometry.hpp"

namespace platform {

class Image;
class Menu;
class View;

class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  using Action = std::function<void(MenuItem&)>;

  static std::shared_ptr<MenuItem> create(std::string title, Action action = {}, std::string keyEquivalent = {});
  static std::shared_ptr<MenuItem> separatorItem();

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  bool isSeparatorItem() const { return separator_; }
  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> i) { image_ = std::move(i); }
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(std::string k) { keyEquivalent_ = std::move(k); }

  // The item's submenu; the submenu's supermenu becomes this item's menu.
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu);
  bool hasSubmenu() const { return static_cast<bool>(submenu_); }

  // The action runs with the item. With a target set, it runs only while the target lives.
  void setAction(Action a) { action_ = std::move(a); }
  bool hasAction() const { return static_cast<bool>(action_); }
  void setTarget(std::weak_ptr<void> target) { target_ = std::move(target), hasTarget_ = true; }
  std::shared_ptr<void> target() const { return target_.lock(); }
  // What choosing the item does: nothing when disabled, hidden, a separator or without action.
  bool performAction();

  const std::any& representedObject() const { return representedObject_; }
  void setRepresentedObject(std::any o) { representedObject_ = std::move(o); }
  int tag() const { return tag_; }
  void setTag(int t) { tag_ = t; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  ControlState state() const { return state_; }
  void setState(ControlState s) { state_ = s; }
  int indentationLevel() const { return indentation_; }
  void setIndentationLevel(int i) { indentation_ = i; }
  // A custom view drawn in place of the title.
  const std::shared_ptr<View>& view() const { return view_; }
  void setView(std::shared_ptr<View> v) { view_ = std::move(v); }

  Menu* menu() const { return menu_; }

 private:
  friend class Menu;
  std::string title_;
  bool separator_ = false;
  std::shared_ptr<Image> image_;
  std::string keyEquivalent_;
  std::shared_ptr<Menu> submenu_;
  Action action_;
  std::weak_ptr<void> target_;
  bool hasTarget_ = false;
  std::any representedObject_;
  int tag_ = 0;
  bool enabled_ = true;
  bool hidden_ = false;
  ControlState state_ = ControlState::off;
  int indentation_ = 0;
  std::shared_ptr<View> view_;
  Menu* menu_ = nullptr;
};

struct MenuDelegate {
  std::function<void(Menu&)> menuWillOpen;
  std::function<void(Menu&)> menuDidClose;
  // Before the menu opens, in time to refill it.
  std::function<void(Menu&)> menuNeedsUpdate;
};

class Menu : public std::enable_shared_from_this<Menu> {
 public:
  static std::shared_ptr<Menu> create(std::string title = {});
  ~Menu();

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }

  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  int numberOfItems() const { return static_cast<int>(items_.size()); }
  MenuItem* itemAtIndex(int index) const;
  MenuItem* itemWithTitle(const std::string& title) const;
  MenuItem* itemWithTag(int tag) const;
  int indexOfItem(const MenuItem* item) const;

  // An item belongs to one menu: inserting it takes it out of its old one. An index out of
  // range appends.
  void insertItem(std::shared_ptr<MenuItem> item, int index);
  void addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), numberOfItems()); }
  std::shared_ptr<MenuItem> addItemWithTitle(std::string title, MenuItem::Action action = {});
  void removeItem(const MenuItem* item);
  void removeItemAtIndex(int index);
  void removeAllItems();

  // The item whose submenu this is.
  Menu* supermenu() const { return supermenu_; }
  MenuItem* parentItem() const;

  MenuDelegate& delegate() { return delegate_; }
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool a) { autoenables_ = a; }

  // Tracking: pops the menu up at a screen point (over `positioningItem` when given) and
  // returns whether an item was chosen. The delegate refills the menu and hears of the opening
  // first; a delegate that cancels tracking in menuWillOpen ends it before anything shows.
  bool popUpMenuPositioningItem(MenuItem* positioningItem, Point screenLocation);
  // While the menu is tracking: a host calls this with the user's choice.
  void chooseItem(MenuItem& item);
  bool isTracking() const { return tracking_; }
  void cancelTracking();
  void cancelTrackingWithoutAnimation() { cancelTracking(); }
  // The last item chosen from this menu or its submenus while tracking.
  MenuItem* highlightedItem() const { return chosen_.lock().get(); }

 private:
  Menu() = default;
  friend class MenuItem;
  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  Menu* supermenu_ = nullptr;
  MenuDelegate delegate_;
  bool autoenables_ = true;
  bool tracking_ = false;
  bool cancelled_ = false;
  std::weak_ptr<MenuItem> chosen_;
};

}  // namespace platform
