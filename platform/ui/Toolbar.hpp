// A window's toolbar: a row of items (image over label) across the top of the window, above
// its content view. A click on an item makes it the selected item when its identifier is one
// the delegate calls selectable, then runs its action. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.hpp"

namespace platform {

class Image;
class Toolbar;
class Window;

class ToolbarItem {
 public:
  using Action = std::function<void(ToolbarItem&)>;
  // The standard items that only make room: a fixed gap and one that takes the spare width.
  static const std::string& spaceItemIdentifier();
  static const std::string& flexibleSpaceItemIdentifier();

  explicit ToolbarItem(std::string identifier) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const { return identifier_; }
  bool isSpace() const { return identifier_ == spaceItemIdentifier() || identifier_ == flexibleSpaceItemIdentifier(); }
  const std::string& label() const { return label_; }
  void setLabel(std::string l);
  const std::shared_ptr<Image>& image() const { return image_; }
  void setImage(std::shared_ptr<Image> i);
  void setAction(Action a) { action_ = std::move(a); }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  int tag() const { return tag_; }
  void setTag(int t) { tag_ = t; }
  Toolbar* toolbar() const { return toolbar_; }

 private:
  friend class Toolbar;
  std::string identifier_;
  std::string label_;
  std::shared_ptr<Image> image_;
  Action action_;
  bool enabled_ = true;
  int tag_ = 0;
  Toolbar* toolbar_ = nullptr;
};

struct ToolbarDelegate {
  // The identifiers of the items that stay highlighted once clicked.
  std::function<std::vector<std::string>(Toolbar&)> selectableItemIdentifiers;
};

// Raw values as the layout code quotes them.
enum class WindowToolbarStyle { automatic = 0, expanded = 1, preference = 2, unified = 3, unifiedCompact = 4 };

class Toolbar : public std::enable_shared_from_this<Toolbar> {
 public:
  static constexpr double height = 52;

  explicit Toolbar(std::string identifier = {}) : identifier_(std::move(identifier)) {}
  ~Toolbar();

  const std::string& identifier() const { return identifier_; }
  const std::vector<std::shared_ptr<ToolbarItem>>& items() const { return items_; }
  // An index out of range appends.
  void insertItem(std::shared_ptr<ToolbarItem> item, int index);
  void addItem(std::shared_ptr<ToolbarItem> item) { insertItem(std::move(item), static_cast<int>(items_.size())); }
  void removeItemAtIndex(int index);

  // Empty when no item is selected.
  const std::string& selectedItemIdentifier() const { return selected_; }
  void setSelectedItemIdentifier(std::string identifier);
  ToolbarDelegate& delegate() { return delegate_; }

  // What a click on the item at `index` does.
  void clickItem(int index);

  // An item's rectangle in the toolbar's view; empty out of range.
  Rect rectOfItem(int index);
  // The view the window shows across its top.
  const std::shared_ptr<View>& view();
  Window* window() const { return window_; }

 private:
  friend class Window;
  friend class ToolbarItem;
  void changed();

  std::string identifier_;
  std::vector<std::shared_ptr<ToolbarItem>> items_;
  std::string selected_;
  ToolbarDelegate delegate_;
  std::shared_ptr<View> view_;
  Window* window_ = nullptr;
};

}  // namespace platform
