// A pop-up button: a list of items set by code, one of them selected. Choosing an item (from
// its menu on a live host, or chooseItem() in tests) selects it and sends the action.
#pragma once

#include <any>
#include <vector>

#include "platform/ui/Control.hpp"

namespace platform {

class Image;
class Menu;
class MenuItem;

class PopUpButton : public Control {
 public:
  struct Item {
    std::string title;
    bool hidden = false;
    bool enabled = true;
    int tag = 0;
    std::any representedObject;
    std::shared_ptr<Image> image;
  };

  using Control::Control;
  std::string className() const override { return "PopUpButton"; }

  int numberOfItems() const { return static_cast<int>(items_.size()); }
  const std::vector<Item>& items() const { return items_; }
  Item* itemAtIndex(int index);
  std::vector<std::string> itemTitles() const;
  void addItemWithTitle(const std::string& title);
  void addItemsWithTitles(const std::vector<std::string>& titles);
  void insertItemWithTitle(const std::string& title, int index);
  void removeItemAtIndex(int index);
  void removeAllItems();
  int indexOfItemWithTitle(const std::string& title) const;
  int indexOfItemWithTag(int tag) const;

  // -1 when nothing is selected.
  int indexOfSelectedItem() const { return selected_; }
  const Item* selectedItem() const;
  std::string titleOfSelectedItem() const;
  // An index out of range selects nothing.
  void selectItemAtIndex(int index);
  void selectItemWithTitle(const std::string& title);
  bool selectItemWithTag(int tag);
  // What a user's choice does: a hidden or disabled item cannot be chosen.
  bool chooseItem(int index);

  std::string stringValue() const override { return titleOfSelectedItem(); }

  // A menu of its own (folders as submenus) in place of the flat list. A chosen item runs its
  // own action; with usesItemFromMenu (the default) it also becomes the displayed item,
  // otherwise the owner sets the displayed item with setMenuItem.
  void setMenu(std::shared_ptr<Menu> menu);
  const std::shared_ptr<Menu>& menu() const { return menu_; }
  bool usesItemFromMenu() const { return usesItemFromMenu_; }
  void setUsesItemFromMenu(bool u) { usesItemFromMenu_ = u; }
  MenuItem* menuItem() const;
  void setMenuItem(MenuItem* item);
  void selectItem(MenuItem* item);
  MenuItem* selectedMenuItem() const;

  // A click pops the menu (or the list as a menu) up over the button.
  void mouseDown(const Event& e) override;
  // Focused from the keyboard (Tab), Space pops the menu up.
  bool acceptsFirstResponder() const override { return isEnabled(); }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void keyDown(const Event& e) override;

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

  // The image of the item shown (its menu item's in menu mode); null when it has none.
  std::shared_ptr<Image> image() const;

  // The parts of the drawing, for subclasses with their own look: draw() draws the bezel, then
  // the image, then the title of the item shown.
  virtual void drawBezel(GraphicsContext& context, const Rect& frame);
  virtual void drawImage(GraphicsContext& context, const Rect& frame);
  // Returns the rectangle the title went into.
  virtual Rect drawTitle(GraphicsContext& context, const AttributedString& title, const Rect& frame);

 private:
  std::vector<Item> items_;
  int selected_ = -1;
  std::shared_ptr<Menu> menu_;
  bool usesItemFromMenu_ = true;
  std::weak_ptr<MenuItem> displayed_;
  std::weak_ptr<MenuItem> selectedMenuItem_;
};

}  // namespace platform
