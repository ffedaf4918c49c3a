// A table of rows and columns asked of a data source. Each cell is a view of the table (a label
// or an image view, or what the column's factory makes), filled at reload; the table itself
// takes the clicks: a click selects a row (Command toggles it, Shift extends to it), a click on
// a selected row's editable text cell edits it in a field over the cell (Return or the focus
// moving elsewhere stores the text through the data source, Escape or a double click drops
// it), a double click runs the double action, and a right click or Control-click sets the
// clicked row and pops up the table's context menu.
// The table is flipped: row 0 is at the top. Main thread only.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Control.hpp"

namespace platform {

class Image;
class TableView;
class TextField;

enum class TableCellType { text, image };

class TableColumn {
 public:
  explicit TableColumn(std::string identifier, double width = 100);

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  double width() const { return width_; }
  // Kept within the minimum and maximum width; the table lays its cells out again.
  void setWidth(double w);
  double minWidth() const { return minWidth_; }
  void setMinWidth(double w) { minWidth_ = w; }
  double maxWidth() const { return maxWidth_; }
  void setMaxWidth(double w) { maxWidth_ = w; }
  // Whether the user may drag the column's right edge.
  bool isResizable() const { return resizable_; }
  void setResizable(bool r) { resizable_ = r; }
  bool isEditable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);

  TableCellType cellType() const { return cellType_; }
  void setCellType(TableCellType t) { cellType_ = t; }
  // Makes the cell views of this column (a text cell with its text placed lower, say). A
  // text column's cell must be a TextField, an image column's an ImageView.
  using CellFactory = std::function<std::shared_ptr<View>()>;
  void setCellFactory(CellFactory f) { factory_ = std::move(f); }
  std::shared_ptr<View> makeCell() const;

  TableView* tableView() const { return table_; }

 private:
  friend class TableView;
  std::string identifier_;
  std::string title_;
  double width_;
  double minWidth_ = 10;
  double maxWidth_ = 1e6;
  bool resizable_ = true;
  bool editable_ = true;
  bool hidden_ = false;
  TableCellType cellType_ = TableCellType::text;
  CellFactory factory_;
  TableView* table_ = nullptr;
};

// Cell values are std::any: a std::string for a text cell (numbers are shown as text too), a
// std::shared_ptr<Image> for an image cell; an empty value shows nothing.
struct TableViewDataSource {
  std::function<int(TableView&)> numberOfRows;
  std::function<std::any(TableView&, TableColumn*, int row)> objectValueFor;
  std::function<void(TableView&, const std::any& value, TableColumn*, int row)> setObjectValue;
};

struct TableViewDelegate {
  // Asked before editing starts; without it every editable column may be edited.
  std::function<bool(TableView&, TableColumn*, int row)> shouldEditTableColumn;
  std::function<void(TableView&, TableColumn&)> columnDidResize;
  std::function<void(TableView&)> selectionDidChange;
};

class TableView : public Control {
 public:
  using Control::Control;
  ~TableView() override;
  std::string className() const override { return "TableView"; }
  bool isFlipped() const override { return true; }

  // Columns.
  const std::vector<std::shared_ptr<TableColumn>>& tableColumns() const { return columns_; }
  void addTableColumn(std::shared_ptr<TableColumn> column);
  void removeTableColumn(const TableColumn* column);
  TableColumn* tableColumnWithIdentifier(const std::string& identifier) const;
  int columnWithIdentifier(const std::string& identifier) const;
  // The column's rectangle across all rows; empty for a hidden column or one out of range.
  Rect rectOfColumn(int column) const;
  int columnAtPoint(Point p) const;
  // What a drag of the column's right edge ends in: the new width, then the delegate.
  void resizeColumn(TableColumn& column, double width);

  TableViewDataSource& dataSource() { return dataSource_; }
  TableViewDelegate& delegate() { return delegate_; }

  // Rows.
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double h);
  // Asks the data source again for the rows and every cell.
  virtual void reloadData();
  int numberOfRows() const { return static_cast<int>(rowCount_); }
  Rect rectOfRow(int row) const;
  // The row under a point of the table's bounds; -1 below the last row.
  int rowAtPoint(Point p) const;
  // The view showing a cell; null out of range.
  View* viewAtColumn(int column, int row) const;
  void scrollRowToVisible(int row);

  // Selection. Rows out of range are ignored.
  const std::set<int>& selectedRowIndexes() const { return selection_; }
  // The last row selected, or -1.
  int selectedRow() const;
  int numberOfSelectedRows() const { return static_cast<int>(selection_.size()); }
  bool isRowSelected(int row) const { return selection_.count(row) != 0; }
  void selectRowIndexes(const std::set<int>& rows, bool byExtendingSelection);
  void deselectAll();
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool m) { multiple_ = m; }
  bool allowsEmptySelection() const { return allowsEmpty_; }
  void setAllowsEmptySelection(bool a) { allowsEmpty_ = a; }

  // The row and column of the last click, right click or double click; -1 when it was below
  // the rows or outside the columns.
  int clickedRow() const { return clickedRow_; }
  int clickedColumn() const { return clickedColumn_; }
  void setDoubleAction(Action a) { doubleAction_ = std::move(a); }

  // In-place editing of a text cell; ending stores the text through the data source.
  void editColumn(int column, int row);
  bool isEditing() const { return editingRow_ >= 0; }
  int editedRow() const { return editingRow_; }
  int editedColumn() const { return editingColumn_; }
  // The field that edits the cell, over it; null when nothing is being edited.
  TextField* fieldEditor() const;
  void endEditing(bool store);
  // The field editor lost the focus to another view: the edit ends and keeps its text.
  void editorResigned();

  // Fits the frame to the rows and columns (at least the clip view's size in a scroll view).
  void tile();

  View* hitTest(Point pointInSuperview) override;
  void mouseDown(const Event& e) override;
  void mouseDragged(const Event& e) override;
  void mouseUp(const Event& e) override;
  void rightMouseDown(const Event& e) override;
  void keyDown(const Event& e) override;
  bool acceptsFirstResponder() const override { return true; }
  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 protected:
  // What an outline puts in place of a flat list of rows.
  virtual int rowsFromDataSource();
  virtual std::any valueFromDataSource(TableColumn* column, int row);
  virtual void storeValue(const std::any& value, TableColumn* column, int row);
  virtual bool shouldEdit(TableColumn* column, int row);
  virtual void notifyColumnDidResize(TableColumn& column);
  virtual void notifySelectionDidChange();
  // Where a cell's view goes inside its rectangle (an outline indents its outline column).
  virtual Rect cellFrame(int column, int row) const;
  // A left click the subclass handles itself (a disclosure triangle); true when it did.
  virtual bool handleClick(int, int, Point) { return false; }
  // Draws what a row shows besides its cells.
  virtual void drawRowDecorations(GraphicsContext&, int) {}

  // Makes every cell view anew from the data source.
  void rebuildCells();
  void setSelectionQuietly(std::set<int> rows) { selection_ = std::move(rows); }
  void selectionChanged(const std::set<int>& before);
  void layoutCells();
  void fillCell(View& cell, const std::any& value, bool selected) const;
  void refreshCellColors();

 private:
  friend class TableColumn;
  void columnWidthChanged();
  void setClicked(Point p);

  std::vector<std::shared_ptr<TableColumn>> columns_;
  TableViewDataSource dataSource_;
  TableViewDelegate delegate_;
  double rowHeight_ = 17;
  size_t rowCount_ = 0;
  // cells_[row][column], a view per visible cell.
  std::vector<std::vector<std::shared_ptr<View>>> cells_;
  std::set<int> selection_;
  int lastSelected_ = -1;
  bool multiple_ = false;
  bool allowsEmpty_ = true;
  int clickedRow_ = -1;
  int clickedColumn_ = -1;
  Action doubleAction_;
  int editingRow_ = -1;
  int editingColumn_ = -1;
  std::shared_ptr<TextField> editor_;
  bool resigning_ = false;
  std::weak_ptr<TableColumn> resizing_;
  double resizeStartX_ = 0, resizeStartWidth_ = 0;
};

}  // namespace platform
