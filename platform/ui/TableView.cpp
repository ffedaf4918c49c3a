#include "platform/ui/TableView.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextField.hpp"

namespace platform {

namespace {

// How near a column's right edge a press starts a resize.
constexpr double kResizeGrip = 3;

std::string textOf(const std::any& v) {
  if (!v.has_value()) return {};
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  if (auto* s = std::any_cast<const char*>(&v)) return *s ? *s : "";
  if (auto* i = std::any_cast<int>(&v)) return std::to_string(*i);
  if (auto* l = std::any_cast<long>(&v)) return std::to_string(*l);
  if (auto* l = std::any_cast<long long>(&v)) return std::to_string(*l);
  if (auto* u = std::any_cast<unsigned>(&v)) return std::to_string(*u);
  if (auto* d = std::any_cast<double>(&v)) {
    std::string s = std::to_string(*d);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  }
  return {};
}

// The text field that edits a cell, over the cell. Focus moving elsewhere ends the edit and
// keeps the text, as Return does.
class FieldEditor : public TextField {
 public:
  explicit FieldEditor(std::weak_ptr<View> table) : table_(std::move(table)) {}
  bool resignFirstResponder() override {
    if (auto table = std::static_pointer_cast<TableView>(table_.lock()); table && table->fieldEditor() == this)
      table->editorResigned();
    return true;
  }

 private:
  std::weak_ptr<View> table_;
};

}  // namespace

// Columns.

TableColumn::TableColumn(std::string identifier, double width) : identifier_(std::move(identifier)), width_(width) {}

void TableColumn::setWidth(double w) {
  w = std::clamp(w, minWidth_, std::max(minWidth_, maxWidth_));
  if (w == width_) return;
  width_ = w;
  if (table_) {
    table_->columnWidthChanged();
    table_->notifyColumnDidResize(*this);
  }
}

void TableColumn::setHidden(bool h) {
  if (h == hidden_) return;
  hidden_ = h;
  if (table_) table_->rebuildCells();
}

std::shared_ptr<View> TableColumn::makeCell() const {
  if (factory_)
    if (auto cell = factory_()) return cell;
  if (cellType_ == TableCellType::image) {
    auto view = std::make_shared<ImageView>();
    view->setImageScaling(ImageScaling::proportionallyDown);
    return view;
  }
  auto label = TextField::labelWithString("");
  label->setLineBreakMode(LineBreakMode::byTruncatingTail);
  return label;
}

// The table.

TableView::~TableView() {
  for (auto& c : columns_) c->table_ = nullptr;
}

void TableView::addTableColumn(std::shared_ptr<TableColumn> column) {
  if (!column) return;
  if (column->table_) column->table_->removeTableColumn(column.get());
  column->table_ = this;
  columns_.push_back(std::move(column));
  rebuildCells();
}

void TableView::removeTableColumn(const TableColumn* column) {
  auto it = std::find_if(columns_.begin(), columns_.end(), [&](auto& c) { return c.get() == column; });
  if (it == columns_.end()) return;
  endEditing(false);
  (*it)->table_ = nullptr;
  columns_.erase(it);
  rebuildCells();
}

TableColumn* TableView::tableColumnWithIdentifier(const std::string& identifier) const {
  int i = columnWithIdentifier(identifier);
  return i < 0 ? nullptr : columns_[static_cast<size_t>(i)].get();
}

int TableView::columnWithIdentifier(const std::string& identifier) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i]->identifier() == identifier) return static_cast<int>(i);
  return -1;
}

Rect TableView::rectOfColumn(int column) const {
  if (column < 0 || column >= static_cast<int>(columns_.size())) return {};
  if (columns_[static_cast<size_t>(column)]->isHidden()) return {};
  double x = 0;
  for (int i = 0; i < column; ++i)
    if (!columns_[static_cast<size_t>(i)]->isHidden()) x += columns_[static_cast<size_t>(i)]->width();
  double h = std::max(frame().height(), rowHeight_ * static_cast<double>(rowCount_));
  return {x, 0, columns_[static_cast<size_t>(column)]->width(), h};
}

int TableView::columnAtPoint(Point p) const {
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
    Rect r = rectOfColumn(i);
    if (!r.isEmpty() && p.x >= r.minX() && p.x < r.maxX()) return i;
  }
  return -1;
}

void TableView::resizeColumn(TableColumn& column, double width) { column.setWidth(width); }

void TableView::columnWidthChanged() {
  layoutCells();
  tile();
  setNeedsDisplay();
}

void TableView::notifyColumnDidResize(TableColumn& column) {
  if (delegate_.columnDidResize) {
    auto f = delegate_.columnDidResize;
    f(*this, column);
  }
}

// Rows and cells.

void TableView::setRowHeight(double h) {
  if (h <= 0 || h == rowHeight_) return;
  rowHeight_ = h;
  layoutCells();
  tile();
  setNeedsDisplay();
}

int TableView::rowsFromDataSource() {
  if (!dataSource_.numberOfRows) return 0;
  return std::max(0, dataSource_.numberOfRows(*this));
}

std::any TableView::valueFromDataSource(TableColumn* column, int row) {
  if (!dataSource_.objectValueFor) return {};
  return dataSource_.objectValueFor(*this, column, row);
}

void TableView::storeValue(const std::any& value, TableColumn* column, int row) {
  if (dataSource_.setObjectValue) dataSource_.setObjectValue(*this, value, column, row);
}

bool TableView::shouldEdit(TableColumn* column, int row) {
  if (!column->isEditable() || column->cellType() != TableCellType::text) return false;
  return !delegate_.shouldEditTableColumn || delegate_.shouldEditTableColumn(*this, column, row);
}

void TableView::notifySelectionDidChange() {
  if (delegate_.selectionDidChange) {
    auto f = delegate_.selectionDidChange;
    f(*this);
  }
}

void TableView::reloadData() {
  endEditing(false);
  auto keep = shared_from_this();
  rowCount_ = static_cast<size_t>(rowsFromDataSource());
  std::set<int> before = selection_;
  std::erase_if(selection_, [&](int r) { return r >= static_cast<int>(rowCount_); });
  if (clickedRow_ >= static_cast<int>(rowCount_)) clickedRow_ = -1;
  rebuildCells();
  tile();
  selectionChanged(before);
}

void TableView::rebuildCells() {
  for (auto& row : cells_)
    for (auto& cell : row)
      if (cell) cell->removeFromSuperview();
  cells_.assign(rowCount_, {});
  for (size_t r = 0; r < rowCount_; ++r) {
    cells_[r].resize(columns_.size());
    for (size_t c = 0; c < columns_.size(); ++c) {
      TableColumn& column = *columns_[c];
      if (column.isHidden()) continue;
      auto cell = column.makeCell();
      fillCell(*cell, valueFromDataSource(&column, static_cast<int>(r)), isRowSelected(static_cast<int>(r)));
      addSubview(cell);
      cells_[r][c] = std::move(cell);
    }
  }
  layoutCells();
  setNeedsDisplay();
}

Rect TableView::cellFrame(int column, int row) const {
  Rect c = rectOfColumn(column);
  return {c.x(), rowHeight_ * row, c.width(), rowHeight_};
}

void TableView::layoutCells() {
  for (size_t r = 0; r < cells_.size(); ++r)
    for (size_t c = 0; c < cells_[r].size(); ++c)
      if (auto& cell = cells_[r][c]) cell->setFrame(cellFrame(static_cast<int>(c), static_cast<int>(r)));
  if (editor_ && isEditing()) editor_->setFrame(cellFrame(editingColumn_, editingRow_));
}

void TableView::fillCell(View& cell, const std::any& value, bool selected) const {
  if (auto* field = dynamic_cast<TextField*>(&cell)) {
    field->setStringValue(textOf(value));
    field->setTextColor(selected ? Color::whiteColor() : Color::labelColor());
  } else if (auto* image = dynamic_cast<ImageView*>(&cell)) {
    auto* p = std::any_cast<std::shared_ptr<Image>>(&value);
    image->setImage(p ? *p : nullptr);
  }
}

void TableView::refreshCellColors() {
  for (size_t r = 0; r < cells_.size(); ++r)
    for (auto& cell : cells_[r])
      if (auto* field = dynamic_cast<TextField*>(cell.get()))
        field->setTextColor(isRowSelected(static_cast<int>(r)) ? Color::whiteColor() : Color::labelColor());
}

Rect TableView::rectOfRow(int row) const {
  if (row < 0 || row >= static_cast<int>(rowCount_)) return {};
  double w = 0;
  for (auto& c : columns_)
    if (!c->isHidden()) w += c->width();
  return {0, rowHeight_ * row, std::max(w, frame().width()), rowHeight_};
}

int TableView::rowAtPoint(Point p) const {
  if (p.y < 0) return -1;
  int row = static_cast<int>(std::floor(p.y / rowHeight_));
  return row < static_cast<int>(rowCount_) ? row : -1;
}

View* TableView::viewAtColumn(int column, int row) const {
  if (row < 0 || row >= static_cast<int>(cells_.size())) return nullptr;
  if (column < 0 || column >= static_cast<int>(cells_[static_cast<size_t>(row)].size())) return nullptr;
  return cells_[static_cast<size_t>(row)][static_cast<size_t>(column)].get();
}

void TableView::scrollRowToVisible(int row) {
  Rect r = rectOfRow(row);
  ScrollView* scroll = enclosingScrollView(*this);
  if (r.isEmpty() || !scroll) return;
  Rect visible = scroll->documentVisibleRect();
  Point origin = visible.origin;
  if (r.minY() < visible.minY())
    origin.y = r.minY();
  else if (r.maxY() > visible.maxY())
    origin.y = r.maxY() - visible.height();
  if (origin != visible.origin) scroll->contentView()->scrollToPoint(origin);
}

void TableView::tile() {
  double w = 0;
  for (auto& c : columns_)
    if (!c->isHidden()) w += c->width();
  Size size{w, rowHeight_ * static_cast<double>(rowCount_)};
  if (ScrollView* scroll = enclosingScrollView(*this)) {
    size.width = std::max(size.width, scroll->contentSize().width);
    size.height = std::max(size.height, scroll->contentSize().height);
  } else {
    // Outside a scroll view the table keeps the frame it was given, growing to its rows.
    size.width = std::max(size.width, frame().width());
    size.height = std::max(size.height, frame().height());
  }
  setFrameSize(size);
}

// Selection.

int TableView::selectedRow() const {
  if (selection_.empty()) return -1;
  return selection_.count(lastSelected_) ? lastSelected_ : *selection_.rbegin();
}

void TableView::selectRowIndexes(const std::set<int>& rows, bool byExtendingSelection) {
  std::set<int> valid;
  for (int r : rows)
    if (r >= 0 && r < static_cast<int>(rowCount_)) valid.insert(r);
  std::set<int> before = selection_;
  if (!multiple_) {
    if (valid.empty() && byExtendingSelection) return;
    selection_.clear();
    if (!valid.empty()) selection_.insert(*valid.rbegin());
  } else {
    if (!byExtendingSelection) selection_.clear();
    selection_.insert(valid.begin(), valid.end());
  }
  if (!valid.empty()) lastSelected_ = *valid.rbegin();
  selectionChanged(before);
}

void TableView::deselectAll() {
  std::set<int> before = selection_;
  selection_.clear();
  selectionChanged(before);
}

void TableView::selectionChanged(const std::set<int>& before) {
  if (before == selection_) return;
  refreshCellColors();
  setNeedsDisplay();
  notifySelectionDidChange();
}

// Editing.

TextField* TableView::fieldEditor() const { return isEditing() ? editor_.get() : nullptr; }

void TableView::editColumn(int column, int row) {
  endEditing(true);
  auto* cell = dynamic_cast<TextField*>(viewAtColumn(column, row));
  if (!cell || !shouldEdit(columns_[static_cast<size_t>(column)].get(), row)) return;
  editingRow_ = row;
  editingColumn_ = column;
  auto editor = std::make_shared<FieldEditor>(weak_from_this());
  editor->setStringValue(cell->stringValue());
  editor->setFont(cell->font());
  editor->setEditable(true);
  editor->setBezeled(true);
  editor->setDrawsBackground(true);
  editor->setFrame(cellFrame(column, row));
  std::weak_ptr<View> weak = weak_from_this();
  editor->setAction([weak](Control&) {
    if (auto table = std::static_pointer_cast<TableView>(weak.lock())) table->endEditing(true);
  });
  editor_ = editor;
  addSubview(editor);
  makeFirstResponder(editor.get());
}

void TableView::editorResigned() {
  resigning_ = true;
  endEditing(true);
  resigning_ = false;
}

void TableView::endEditing(bool store) {
  std::shared_ptr<TextField> editor = isEditing() ? editor_ : nullptr;
  int row = editingRow_, column = editingColumn_;
  editingRow_ = editingColumn_ = -1;
  editor_.reset();
  if (!editor) return;
  auto keep = shared_from_this();
  std::string text = editor->stringValue();
  editor->setAction({});
  if (!resigning_ && firstResponder() == editor.get()) makeFirstResponder(this);
  editor->removeFromSuperview();
  if (!store) return;
  // The cell shows the new text at once; the data source decides whether a reload shows more.
  if (auto* cell = dynamic_cast<TextField*>(viewAtColumn(column, row))) cell->setStringValue(text);
  storeValue(std::any(text), columns_[static_cast<size_t>(column)].get(), row);
}

// Events.

View* TableView::hitTest(Point pointInSuperview) {
  // The table takes every click, also those on the cell being edited: a double click there
  // is the table's.
  if (isHidden() || !frame().contains(pointInSuperview)) return nullptr;
  return this;
}

void TableView::setClicked(Point p) {
  clickedRow_ = rowAtPoint(p);
  clickedColumn_ = clickedRow_ < 0 ? -1 : columnAtPoint(p);
}

void TableView::mouseDown(const Event& e) {
  if (e.modifierFlags & ModifierFlags::control) {
    rightMouseDown(e);
    return;
  }
  auto keep = shared_from_this();
  Point p = convertPoint(e.locationInWindow, nullptr);

  // A press on a resizable column's right edge drags that edge.
  for (size_t i = 0; i < columns_.size(); ++i) {
    auto& column = columns_[i];
    Rect r = rectOfColumn(static_cast<int>(i));
    if (!column->isResizable() || r.isEmpty() || std::abs(p.x - r.maxX()) > kResizeGrip) continue;
    resizing_ = column;
    resizeStartX_ = p.x;
    resizeStartWidth_ = column->width();
    return;
  }

  setClicked(p);
  if (e.clickCount >= 2) {
    // The first click of a double click may have started an edit; the double click drops it.
    endEditing(false);
    if (doubleAction_ && clickedRow_ >= 0) {
      auto action = doubleAction_;
      action(*this);
    }
    return;
  }
  if (TextField* field = fieldEditor(); field && field->frame().contains(p)) {
    field->mouseDown(e);
    return;
  }
  endEditing(true);
  makeFirstResponder(this);
  int row = clickedRow_;
  if (row >= 0 && handleClick(row, clickedColumn_, p)) return;
  if (row < 0) {
    if (allowsEmpty_) deselectAll();
    return;
  }
  if (multiple_ && (e.modifierFlags & ModifierFlags::command)) {
    std::set<int> before = selection_;
    if (isRowSelected(row) && (allowsEmpty_ || selection_.size() > 1))
      selection_.erase(row);
    else
      selection_.insert(row), lastSelected_ = row;
    selectionChanged(before);
    return;
  }
  if (multiple_ && (e.modifierFlags & ModifierFlags::shift) && selectedRow() >= 0) {
    int anchor = selectedRow();
    std::set<int> range;
    for (int r = std::min(anchor, row); r <= std::max(anchor, row); ++r) range.insert(r);
    selectRowIndexes(range, true);
    lastSelected_ = row;
    return;
  }
  if (isRowSelected(row) && selection_.size() == 1 && clickedColumn_ >= 0) {
    editColumn(clickedColumn_, row);
    return;
  }
  selectRowIndexes({row}, false);
}

void TableView::mouseDragged(const Event& e) {
  auto column = resizing_.lock();
  if (!column) return;
  Point p = convertPoint(e.locationInWindow, nullptr);
  column->setWidth(resizeStartWidth_ + p.x - resizeStartX_);
}

void TableView::mouseUp(const Event&) { resizing_.reset(); }

void TableView::rightMouseDown(const Event& e) {
  auto keep = shared_from_this();
  endEditing(true);
  setClicked(convertPoint(e.locationInWindow, nullptr));
  View::rightMouseDown(e);
}

void TableView::keyDown(const Event& e) {
  if (isEditing() && e.keyCode == KeyCode::escape) {
    endEditing(false);
    return;
  }
  if (!isEditing() && (e.keyCode == KeyCode::upArrow || e.keyCode == KeyCode::downArrow) && rowCount_ > 0) {
    int row = selectedRow();
    int last = static_cast<int>(rowCount_) - 1;
    row = row < 0 ? (e.keyCode == KeyCode::downArrow ? 0 : last)
                  : std::clamp(row + (e.keyCode == KeyCode::downArrow ? 1 : -1), 0, last);
    selectRowIndexes({row}, false);
    scrollRowToVisible(row);
    return;
  }
  Control::keyDown(e);
}

// Drawing.

void TableView::draw(GraphicsContext& context, const Rect& dirtyRect) {
  context.fillRect(bounds(), Color::controlBackgroundColor());
  for (int r = 0; r < static_cast<int>(rowCount_); ++r) {
    Rect row = rectOfRow(r);
    if (!row.intersects(dirtyRect)) continue;
    if (isRowSelected(r)) context.fillRect(row, Color::controlAccentColor());
    drawRowDecorations(context, r);
  }
}

std::string TableView::dumpAttributes() const {
  std::string s = " rows=" + std::to_string(rowCount_) + " columns=[";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) s += ", ";
    s += columns_[i]->identifier() + ":" + std::to_string(static_cast<int>(columns_[i]->width()));
    if (columns_[i]->isHidden()) s += " hidden";
  }
  s += "]";
  if (!selection_.empty()) {
    s += " selected=[";
    bool first = true;
    for (int r : selection_) s += (first ? "" : ", ") + std::to_string(r), first = false;
    s += "]";
  }
  if (isEditing()) s += " editing=" + std::to_string(editingRow_) + ":" + std::to_string(editingColumn_);
  return s + Control::dumpAttributes();
}

}  // namespace platform
