// A pop-up button: a list of items set by code, one of them selected. Choosing an item (from
// its menu on a live host, or chooseItem() in tests) selects it and sends the action.
#pragma once

#include <any>
#include <vector>

#include "platform/ui/Control.hpp"

namespace platform {

class PopUpButton : public Control {
 public:
  struct Item {
    std::string title;
    bool hidden = false;
    bool enabled = true;
    int tag = 0;
    std::any representedObject;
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

  Size intrinsicContentSize() const override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  std::vector<Item> items_;
  int selected_ = -1;
};

}  // namespace platform
