/*
 * Presents a tree as the flat rows of a table. rows_ holds the visible items depth first with
 * their levels, so a row's descendants are the run of deeper rows right after it; endOfChildren,
 * parentForItem and childIndexOfRow rest on that order. Expansion is kept apart, by item, in
 * expanded_. Reloading, expanding and collapsing each build a new row list and pass it to
 * applyRows, which carries the selection over and refreshes the table. Mouse presses can become
 * row drags, and drop points become a parent and child index for the data source to judge.
 */
#include "platform/ui/OutlineView.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/BezierPath.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Pasteboard.hpp"

namespace platform {

namespace {
constexpr double kTriangleArea = 16;
}  // namespace

// outlineColumn_ is a raw pointer, so it is only compared with the present columns before it is
// returned. A column that has been removed falls back to the first one, and a table without
// columns gives null.
TableColumn* OutlineView::outlineTableColumn() const {
  if (outlineColumn_)
    for (auto& c : tableColumns())
      if (c.get() == outlineColumn_) return outlineColumn_;
  return tableColumns().empty() ? nullptr : tableColumns().front().get();
}

int OutlineView::outlineColumnIndex() const {
  TableColumn* c = outlineTableColumn();
  return c ? columnWithIdentifier(c->identifier()) : -1;
}

bool OutlineView::expandedFlag(const OutlineItem& item) const {
  return std::find(expanded_.begin(), expanded_.end(), item) != expanded_.end();
}

void OutlineView::setExpandedFlag(const OutlineItem& item, bool on) {
  // Erasing first keeps each item in the list at most once.
  std::erase(expanded_, item);
  if (on) expanded_.push_back(item);
}

// Appends the visible descendants of `parent` to `out`, depth first, going down only into expanded
// items. `path` holds the identities of the items now being descended through, and is restored on
// the way back.
void OutlineView::appendChildren(const OutlineItem& parent, int level, std::vector<Row>& out,
                                 std::vector<const void*>& path) {
  if (!outlineSource_.numberOfChildrenOfItem || !outlineSource_.child) return;
  int n = outlineSource_.numberOfChildrenOfItem(*this, parent);
  for (int i = 0; i < n; ++i) {
    OutlineItem child = outlineSource_.child(*this, i, parent);
    // Skipping empty children keeps the empty item free to mean the root or no item.
    if (!child) continue;
    bool expandable = outlineSource_.isItemExpandable && outlineSource_.isItemExpandable(*this, child);
    out.push_back({child, level, expandable});
    // An item that is its own ancestor would never end.
    if (expandable && expandedFlag(child) && std::find(path.begin(), path.end(), child.identity()) == path.end()) {
      path.push_back(child.identity());
      appendChildren(child, level + 1, out, path);
      path.pop_back();
    }
  }
}

// For levels 0, 1, 2, 1, 0 the call for row 0 gives 4; a row without visible children gives row +
// 1.
size_t OutlineView::endOfChildren(size_t row) const {
  size_t end = row + 1;
  while (end < rows_.size() && rows_[end].level > rows_[row].level) ++end;
  return end;
}

// Row numbers shift when rows come and go, so the selection is saved as items and looked up again
// in the new rows. rows_ has to be replaced before the table reloads, because rowsFromDataSource
// answers from its size.
void OutlineView::applyRows(std::vector<Row> rows) {
  auto keep = shared_from_this();
  std::vector<OutlineItem> selected;
  for (int r : selectedRowIndexes()) selected.push_back(itemAtRow(r));
  std::set<int> before = selectedRowIndexes();
  rows_ = std::move(rows);
  std::set<int> after;
  for (size_t r = 0; r < rows_.size(); ++r)
    if (std::find(selected.begin(), selected.end(), rows_[r].item) != selected.end()) after.insert(static_cast<int>(r));
  setSelectionQuietly(after);
  TableView::reloadData();
  // Row numbers are compared, not items: a selected item pushed from row 3 to row 5 by an
  // expansion above it also notifies.
  if (before != after) notifySelectionDidChange();
}

void OutlineView::reloadData() {
  std::vector<Row> rows;
  std::vector<const void*> path;
  appendChildren({}, 0, rows, path);
  // Expansion is remembered for the items still shown; the others are let go.
  std::erase_if(expanded_, [&](const OutlineItem& item) {
    return std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return r.item == item; });
  });
  applyRows(std::move(rows));
}

void OutlineView::reloadItem(const OutlineItem& item, bool reloadChildren) {
  if (!item) {
    reloadData();
    return;
  }
  int row = rowForItem(item);
  if (row < 0) return;
  std::vector<Row> rows = rows_;
  size_t r = static_cast<size_t>(row);
  Row& self = rows[r];
  self.expandable = outlineSource_.isItemExpandable && outlineSource_.isItemExpandable(*this, self.item);
  if (reloadChildren || !self.expandable) {
    // The old extent is read from rows_, which still matches the copy because only the row's own
    // flag has changed so far.
    size_t end = endOfChildren(r);
    std::vector<Row> children;
    if (self.expandable && expandedFlag(self.item)) {
      std::vector<const void*> path{self.item.identity()};
      appendChildren(self.item, self.level + 1, children, path);
    }
    rows.erase(rows.begin() + static_cast<long>(r + 1), rows.begin() + static_cast<long>(end));
    rows.insert(rows.begin() + static_cast<long>(r + 1), children.begin(), children.end());
  }
  applyRows(std::move(rows));
}

void OutlineView::expandItem(const OutlineItem& item, bool expandChildren) {
  int row = rowForItem(item);
  if (row < 0 || !rows_[static_cast<size_t>(row)].expandable) return;
  bool was = expandedFlag(item);
  setExpandedFlag(item, true);
  // Inserting for an item already marked as expanded would list children that are showing a second
  // time.
  if (!was) {
    std::vector<Row> rows = rows_;
    std::vector<Row> children;
    std::vector<const void*> path{item.identity()};
    appendChildren(item, rows[static_cast<size_t>(row)].level + 1, children, path);
    // Insertion starts after `row`, so the item's own row number still holds below.
    rows.insert(rows.begin() + row + 1, children.begin(), children.end());
    applyRows(std::move(rows));
  }
  if (expandChildren) {
    // Collected as items first, because each recursive call can insert rows and shift the numbers.
    std::vector<OutlineItem> children;
    for (size_t r = static_cast<size_t>(row) + 1; r < endOfChildren(static_cast<size_t>(row)); ++r)
      if (rows_[r].level == rows_[static_cast<size_t>(row)].level + 1) children.push_back(rows_[r].item);
    for (auto& c : children) expandItem(c, true);
  }
}

void OutlineView::collapseItem(const OutlineItem& item, bool collapseChildren) {
  int row = rowForItem(item);
  if (row < 0 || !expandedFlag(item)) return;
  size_t r = static_cast<size_t>(row);
  size_t end = endOfChildren(r);
  // Without collapseChildren the flags further down stay, so expanding the item again brings back
  // the nested open items. A full reload in between forgets them, as they have no rows then.
  if (collapseChildren)
    for (size_t i = r + 1; i < end; ++i) setExpandedFlag(rows_[i].item, false);
  setExpandedFlag(item, false);
  std::vector<Row> rows = rows_;
  rows.erase(rows.begin() + static_cast<long>(r + 1), rows.begin() + static_cast<long>(end));
  applyRows(std::move(rows));
}

bool OutlineView::isItemExpanded(const OutlineItem& item) const {
  int row = rowForItem(item);
  return row >= 0 && rows_[static_cast<size_t>(row)].expandable && expandedFlag(item);
}

bool OutlineView::isExpandable(const OutlineItem& item) const {
  int row = rowForItem(item);
  return row >= 0 && rows_[static_cast<size_t>(row)].expandable;
}

OutlineItem OutlineView::itemAtRow(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  return rows_[static_cast<size_t>(row)].item;
}

int OutlineView::rowForItem(const OutlineItem& item) const {
  if (!item) return -1;
  for (size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].item == item) return static_cast<int>(r);
  return -1;
}

int OutlineView::levelForRow(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return -1;
  return rows_[static_cast<size_t>(row)].level;
}

OutlineItem OutlineView::parentForItem(const OutlineItem& item) const {
  int row = rowForItem(item);
  if (row < 0) return {};
  int level = rows_[static_cast<size_t>(row)].level;
  // The nearest row above with a smaller level is the parent; a top-level item finds none and
  // gives the empty item.
  for (int r = row - 1; r >= 0; --r)
    if (rows_[static_cast<size_t>(r)].level < level) return rows_[static_cast<size_t>(r)].item;
  return {};
}

// Drawing and clicking both use this rectangle, so the triangle reacts where it is seen. With an
// indentation of 16, a level 2 row has it 32 to 48 from the column's left edge.
Rect OutlineView::frameOfOutlineCellAtRow(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size()) || !rows_[static_cast<size_t>(row)].expandable) return {};
  Rect column = rectOfColumn(outlineColumnIndex());
  if (column.isEmpty()) return {};
  return {column.x() + indentation_ * rows_[static_cast<size_t>(row)].level, rowHeight() * row, kTriangleArea,
          rowHeight()};
}

Rect OutlineView::cellFrame(int column, int row) const {
  Rect r = TableView::cellFrame(column, row);
  if (column != outlineColumnIndex() || row < 0 || row >= static_cast<int>(rows_.size())) return r;
  // The triangle's space is set aside for rows without one too, which lines up the content of
  // siblings. Level 2 at an indentation of 16 gives 2 * 16 + 16 = 48; in a column 40 wide the
  // inset stops at 40, so the width never goes negative.
  double inset = std::min(r.width(), indentation_ * rows_[static_cast<size_t>(row)].level + kTriangleArea);
  return {r.x() + inset, r.y(), r.width() - inset, r.height()};
}

bool OutlineView::handleClick(int row, int, Point p) {
  Rect triangle = frameOfOutlineCellAtRow(row);
  if (triangle.isEmpty() || !triangle.contains(p)) return false;
  // A copy of the item, since collapsing or expanding replaces rows_.
  OutlineItem item = itemAtRow(row);
  if (isItemExpanded(item))
    collapseItem(item);
  else
    expandItem(item);
  return true;
}

void OutlineView::drawRowDecorations(GraphicsContext& context, int row) {
  Rect area = frameOfOutlineCellAtRow(row);
  if (area.isEmpty()) return;
  bool open = expandedFlag(rows_[static_cast<size_t>(row)].item);
  double cx = area.midX(), cy = area.midY();
  // The table is flipped: y grows downwards.
  BezierPath triangle;
  // An open triangle points down and a closed one right: around the centre (8, 10) the tips are at
  // (8, 13) and (11, 10).
  if (open) {
    triangle.moveTo({cx - 4, cy - 2});
    triangle.lineTo({cx + 4, cy - 2});
    triangle.lineTo({cx, cy + 3});
  } else {
    triangle.moveTo({cx - 2, cy - 4});
    triangle.lineTo({cx + 3, cy});
    triangle.lineTo({cx - 2, cy + 4});
  }
  triangle.closePath();
  context.setFillColor(isRowSelected(row) ? Color::whiteColor() : Color::secondaryLabelColor());
  triangle.fill(context);
}

std::any OutlineView::valueFromDataSource(TableColumn* column, int row) {
  if (!outlineSource_.objectValueFor) return {};
  return outlineSource_.objectValueFor(*this, column, itemAtRow(row));
}

void OutlineView::storeValue(const std::any& value, TableColumn* column, int row) {
  if (outlineSource_.setObjectValue) outlineSource_.setObjectValue(*this, value, column, itemAtRow(row));
}

bool OutlineView::shouldEdit(TableColumn* column, int row) {
  if (!column->isEditable() || column->cellType() != TableCellType::text) return false;
  // Without a delegate function, editing is allowed.
  return !outlineDelegate_.shouldEditTableColumn || outlineDelegate_.shouldEditTableColumn(*this, column, itemAtRow(row));
}

void OutlineView::notifyColumnDidResize(TableColumn& column) {
  if (outlineDelegate_.columnDidResize) {
    // Runs a copy, so the callback may replace the delegate's function while it is executing.
    auto f = outlineDelegate_.columnDidResize;
    f(*this, column);
  }
}

void OutlineView::notifySelectionDidChange() {
  if (outlineDelegate_.selectionDidChange) {
    auto f = outlineDelegate_.selectionDidChange;
    f(*this);
  }
}

// Counts rows of the same level going up until a shallower row, the parent, ends the run. For
// levels 0, 1, 2, 1 row 3 gives 1: row 2 is deeper and not counted, row 1 counts, row 0 stops. The
// row must be valid.
int OutlineView::childIndexOfRow(int row) const {
  int level = rows_[static_cast<size_t>(row)].level;
  int index = 0;
  for (int r = row - 1; r >= 0 && rows_[static_cast<size_t>(r)].level >= level; --r)
    if (rows_[static_cast<size_t>(r)].level == level) ++index;
  return index;
}

// In a row 20 high, offsets below 5 go before the item, 5 up to 15 onto it with index -1, and from
// 15 after it.
std::pair<OutlineItem, int> OutlineView::proposedDrop(Point p) const {
  int row = rowAtPoint(p);
  if (row < 0) {
    int top = 0;
    // Counting the level 0 rows gives the index just past the last top-level item.
    for (auto& r : rows_) top += r.level == 0;
    return {OutlineItem(), top};
  }
  Rect rect = rectOfRow(row);
  double offset = p.y - rect.y();  // flipped: from the row's top
  const Row& r = rows_[static_cast<size_t>(row)];
  if (offset >= rect.height() / 4 && offset < rect.height() * 3 / 4) return {r.item, -1};
  if (offset < rect.height() / 4) return {parentForItem(r.item), childIndexOfRow(row)};
  // Below an open item is the start of its children.
  if (r.expandable && expandedFlag(r.item) && endOfChildren(static_cast<size_t>(row)) > static_cast<size_t>(row) + 1)
    return {r.item, 0};
  return {parentForItem(r.item), childIndexOfRow(row) + 1};
}

void OutlineView::mouseDown(const Event& e) {
  Point p = convertPoint(e.locationInWindow, nullptr);
  // -1 means that this press cannot start a drag: there is no writeItems, it is a repeated click,
  // or no row was hit.
  pressRow_ = outlineSource_.writeItems && e.clickCount <= 1 ? rowAtPoint(p) : -1;
  pressPoint_ = p;
  deferredSelect_ = false;
  if (pressRow_ >= 0 && isRowSelected(pressRow_) && numberOfSelectedRows() > 1 &&
      !(e.modifierFlags & (ModifierFlags::command | ModifierFlags::shift | ModifierFlags::control)) &&
      !frameOfOutlineCellAtRow(pressRow_).contains(p)) {
    // A drag takes all the selected rows; a plain click selects this one on release.
    deferredSelect_ = true;
    makeFirstResponder(this);
    return;
  }
  TableView::mouseDown(e);
}

void OutlineView::mouseDragged(const Event& e) {
  TableView::mouseDragged(e);
  // The rows may have changed since the press, so the remembered number is checked again.
  if (pressRow_ < 0 || pressRow_ >= numberOfRows()) return;
  Point p = convertPoint(e.locationInWindow, nullptr);
  // Small movements still count as a click: (2, 2) is about 2.8 away and does nothing, (3, 0)
  // starts the drag.
  if (std::hypot(p.x - pressPoint_.x, p.y - pressPoint_.y) < 3) return;
  int row = pressRow_;
  // Cleared before the data source is called, so one press starts at most one drag and its release
  // no longer changes the selection.
  pressRow_ = -1;
  deferredSelect_ = false;
  std::vector<OutlineItem> items;
  // A pressed row that is selected takes the whole selection along; otherwise only that row is
  // dragged.
  if (isRowSelected(row))
    for (int r : selectedRowIndexes()) items.push_back(itemAtRow(r));
  else
    items.push_back(itemAtRow(row));
  auto pasteboard = Pasteboard::withName(PasteboardName::drag);
  auto keep = shared_from_this();
  if (!outlineSource_.writeItems(*this, items, *pasteboard)) return;
  endEditing(false);
  beginDraggingSession(pasteboard, sourceMask_, e);
}

void OutlineView::mouseUp(const Event& e) {
  // Still deferred means that no drag began, so the press was a plain click and narrows the
  // selection to its row.
  if (deferredSelect_ && pressRow_ >= 0) selectRowIndexes({pressRow_}, false);
  deferredSelect_ = false;
  pressRow_ = -1;
  TableView::mouseUp(e);
}

unsigned OutlineView::draggingEntered(const DraggingInfo& info) {
  if (!outlineSource_.validateDrop) return DragOperation::none;
  auto [item, index] = proposedDrop(convertPoint(info.draggingLocation, nullptr));
  // Keeps the view alive should the data source drop its last other reference during the call.
  auto keep = shared_from_this();
  return outlineSource_.validateDrop(*this, info, item, index);
}

// Nothing to undo, since proposals are worked out afresh from the location and not stored.
void OutlineView::draggingExited(const DraggingInfo&) {}

bool OutlineView::performDragOperation(const DraggingInfo& info) {
  if (!outlineSource_.acceptDrop) return false;
  // The target comes from the release point, and validateDrop is not asked again, so acceptDrop
  // may get a place that validateDrop was never shown.
  auto [item, index] = proposedDrop(convertPoint(info.draggingLocation, nullptr));
  auto keep = shared_from_this();
  return outlineSource_.acceptDrop(*this, info, item, index);
}

std::string OutlineView::dumpAttributes() const {
  std::string s = TableView::dumpAttributes();
  std::string open;
  // Lists expandable rows by number, with + for open and - for closed, as in disclosure=[0+, 3-].
  for (size_t r = 0; r < rows_.size(); ++r)
    if (rows_[r].expandable) open += (open.empty() ? "" : ", ") + std::to_string(r) + (expandedFlag(rows_[r].item) ? "+" : "-");
  return open.empty() ? s : s + " disclosure=[" + open + "]";
}

}  // namespace platform
