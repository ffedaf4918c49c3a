// A table whose rows are a tree: the data source gives each item's children, items that can
// expand show a disclosure triangle in the outline column, and expanding or collapsing an item
// shows or hides its children. Items are the data source's own objects, held as shared
// pointers and told apart by identity; the outline keeps no copy of the tree beyond the rows it
// shows, and keeps the selection and expansion of items that are still there across reloads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/DragAndDrop.hpp"
#include "platform/ui/TableView.hpp"

namespace platform {

// An item of an outline: any object behind a shared pointer, compared by its address. The empty
// item stands for the root.
class OutlineItem {
 public:
  OutlineItem() = default;
  template <class T>
  OutlineItem(std::shared_ptr<T> object) : value_(object), identity_(object.get()) {  // NOLINT: implicit on purpose
    if (!object) value_.reset();
  }

  explicit operator bool() const { return identity_ != nullptr; }
  const void* identity() const { return identity_; }
  const std::any& value() const { return value_; }
  // The object when it has this type; null otherwise.
  template <class T>
  std::shared_ptr<T> get() const {
    auto* p = std::any_cast<std::shared_ptr<T>>(&value_);
    return p ? *p : nullptr;
  }
  friend bool operator==(const OutlineItem& a, const OutlineItem& b) { return a.identity_ == b.identity_; }

 private:
  std::any value_;
  const void* identity_ = nullptr;
};

class OutlineView;

// An empty item in these calls means the root.
struct OutlineViewDataSource {
  std::function<int(OutlineView&, const OutlineItem& item)> numberOfChildrenOfItem;
  std::function<OutlineItem(OutlineView&, int index, const OutlineItem& item)> child;
  std::function<bool(OutlineView&, const OutlineItem& item)> isItemExpandable;
  std::function<std::any(OutlineView&, TableColumn*, const OutlineItem& item)> objectValueFor;
  std::function<void(OutlineView&, const std::any& value, TableColumn*, const OutlineItem& item)> setObjectValue;

  // Drag and drop. A drag of rows starts when writeItems (given the dragged items in row order
  // and the drag pasteboard) answers true. A drop over the outline is proposed as a parent
  // item (empty for the top level) and a child index, -1 for a drop onto the item itself;
  // validateDrop answers the operation, acceptDrop whether the drop was taken.
  std::function<bool(OutlineView&, const std::vector<OutlineItem>& items, Pasteboard& pasteboard)> writeItems;
  std::function<unsigned(OutlineView&, const DraggingInfo&, const OutlineItem& proposedItem, int proposedChildIndex)>
      validateDrop;
  std::function<bool(OutlineView&, const DraggingInfo&, const OutlineItem& item, int childIndex)> acceptDrop;
};

struct OutlineViewDelegate {
  std::function<bool(OutlineView&, TableColumn*, const OutlineItem& item)> shouldEditTableColumn;
  std::function<void(OutlineView&, TableColumn&)> columnDidResize;
  std::function<void(OutlineView&)> selectionDidChange;
};

class OutlineView : public TableView {
 public:
  using TableView::TableView;
  std::string className() const override { return "OutlineView"; }

  OutlineViewDataSource& dataSource() { return outlineSource_; }
  OutlineViewDelegate& delegate() { return outlineDelegate_; }

  // The column with the triangles and the indentation: the first one unless set.
  TableColumn* outlineTableColumn() const;
  void setOutlineTableColumn(TableColumn* column) { outlineColumn_ = column; }
  double indentationPerLevel() const { return indentation_; }
  void setIndentationPerLevel(double i) { indentation_ = i; }

  // Asks the data source for the whole tree again (expanded items stay expanded).
  void reloadData() override;
  // Asks again for one item's row, and with `reloadChildren` for everything below it; the
  // empty item reloads everything.
  void reloadItem(const OutlineItem& item, bool reloadChildren = false);
  void expandItem(const OutlineItem& item, bool expandChildren = false);
  void collapseItem(const OutlineItem& item, bool collapseChildren = false);
  bool isItemExpanded(const OutlineItem& item) const;
  bool isExpandable(const OutlineItem& item) const;

  // The empty item out of range; -1 for an item without a row.
  OutlineItem itemAtRow(int row) const;
  int rowForItem(const OutlineItem& item) const;
  int levelForRow(int row) const;
  OutlineItem parentForItem(const OutlineItem& item) const;
  // The disclosure triangle's rectangle of a row; empty when it shows none.
  Rect frameOfOutlineCellAtRow(int row) const;

  // The operations a drag of rows offers.
  unsigned draggingSourceOperationMask() const { return sourceMask_; }
  void setDraggingSourceOperationMask(unsigned mask) { sourceMask_ = mask; }
  // Where a drop at a point of the outline's bounds goes: a row's middle is onto its item, its
  // upper and lower quarters are between rows, below the rows is the end of the top level.
  std::pair<OutlineItem, int> proposedDrop(Point p) const;

  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;
  unsigned draggingEntered(const DraggingInfo& info) override;
  void draggingExited(const DraggingInfo& info) override;
  bool performDragOperation(const DraggingInfo& info) override;

  std::string dumpAttributes() const override;

 protected:
  int rowsFromDataSource() override { return static_cast<int>(rows_.size()); }
  std::any valueFromDataSource(TableColumn* column, int row) override;
  void storeValue(const std::any& value, TableColumn* column, int row) override;
  bool shouldEdit(TableColumn* column, int row) override;
  void notifyColumnDidResize(TableColumn& column) override;
  void notifySelectionDidChange() override;
  Rect cellFrame(int column, int row) const override;
  bool handleClick(int row, int column, Point p) override;
  void drawRowDecorations(GraphicsContext& context, int row) override;

 private:
  struct Row {
    OutlineItem item;
    int level = 0;
    bool expandable = false;
  };
  void appendChildren(const OutlineItem& parent, int level, std::vector<Row>& out,
                      std::vector<const void*>& path);
  // Shows a new set of rows, keeping the selection on the items that are still there.
  void applyRows(std::vector<Row> rows);
  int outlineColumnIndex() const;
  bool expandedFlag(const OutlineItem& item) const;
  void setExpandedFlag(const OutlineItem& item, bool on);
  // Index past the last descendant row of `row`.
  size_t endOfChildren(size_t row) const;
  // The place of a row's item among its parent's children.
  int childIndexOfRow(int row) const;

  unsigned sourceMask_ = DragOperation::move | DragOperation::copy;
  // A press that may become a drag of rows: where, on which row, and whether the selection is
  // left alone until the release (a press on one of several selected rows).
  Point pressPoint_;
  int pressRow_ = -1;
  bool deferredSelect_ = false;

  OutlineViewDataSource outlineSource_;
  OutlineViewDelegate outlineDelegate_;
  TableColumn* outlineColumn_ = nullptr;
  double indentation_ = 16;
  std::vector<Row> rows_;
  std::vector<OutlineItem> expanded_;
};

}  // namespace platform
