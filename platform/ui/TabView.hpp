// A tab view: a strip of labelled tabs over a box that shows the selected tab's view. A click
// on a tab selects it; the delegate hears of every change of the selected tab, once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.hpp"

namespace platform {

class TabView;

class TabViewItem {
 public:
  explicit TabViewItem(std::string identifier = {}) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const { return identifier_; }
  const std::string& label() const { return label_; }
  void setLabel(std::string l);
  const std::shared_ptr<View>& view() const { return view_; }
  void setView(std::shared_ptr<View> v);
  TabView* tabView() const { return tabView_; }

 private:
  friend class TabView;
  std::string identifier_;
  std::string label_;
  std::shared_ptr<View> view_;
  TabView* tabView_ = nullptr;
};

struct TabViewDelegate {
  std::function<void(TabView&, TabViewItem&)> didSelectTabViewItem;
};

class TabView : public View {
 public:
  using View::View;
  ~TabView() override;
  std::string className() const override { return "TabView"; }

  const std::vector<std::shared_ptr<TabViewItem>>& tabViewItems() const { return items_; }
  int numberOfTabViewItems() const { return static_cast<int>(items_.size()); }
  // The first item added becomes the selected one.
  void addTabViewItem(std::shared_ptr<TabViewItem> item) { insertTabViewItem(std::move(item), numberOfTabViewItems()); }
  void insertTabViewItem(std::shared_ptr<TabViewItem> item, int index);
  void removeTabViewItem(const TabViewItem* item);
  TabViewItem* tabViewItemAtIndex(int index) const;
  int indexOfTabViewItem(const TabViewItem* item) const;

  TabViewItem* selectedTabViewItem() const { return selected_.lock().get(); }
  int indexOfSelectedTabViewItem() const { return indexOfTabViewItem(selectedTabViewItem()); }
  void selectTabViewItem(const TabViewItem* item);
  void selectTabViewItemAtIndex(int index) { selectTabViewItem(tabViewItemAtIndex(index)); }
  void selectFirstTabViewItem() { selectTabViewItemAtIndex(0); }

  TabViewDelegate& delegate() { return delegate_; }

  // Where the selected item's view goes.
  Rect contentRect() const;
  // A tab's rectangle in the strip; empty out of range.
  Rect rectOfTab(int index) const;

  void mouseDown(const Event& e) override;
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 protected:
  void frameDidChange(Size oldSize) override;

 private:
  friend class TabViewItem;
  void showSelectedView();

  std::vector<std::shared_ptr<TabViewItem>> items_;
  std::weak_ptr<TabViewItem> selected_;
  std::shared_ptr<View> shown_;
  TabViewDelegate delegate_;
};

}  // namespace platform
