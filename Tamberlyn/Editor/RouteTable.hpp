// The editor's table of static routes: the table view's data source, the add-route window and
// in-place edits. It keeps no routes: each operation reads the delegate's list and writes the
// whole list back. Main thread only.
//
// A route row holds five texts: IP version ("4" or "6"), route, mask (IPv4 dotted) or prefix
// length (IPv6), gateway, metric; "default" stands for an omitted parameter. Rows read from a
// configuration may be shorter; a missing position reads "default".
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/WindowController.hpp"

namespace platform {
class Control;
class PopUpButton;
class TableColumn;
class TableView;
class TextField;
}  // namespace platform

namespace tamberlyn {

using RouteRow = std::vector<std::string>;
using RouteList = std::vector<RouteRow>;

class RouteTableDelegate {
 public:
  virtual ~RouteTableDelegate() = default;
  virtual std::optional<RouteList> routeList() const = 0;
  virtual void setRouteList(std::optional<RouteList> list) = 0;
};

class RouteTable : public platform::WindowController {
 public:
  // Items of the gateway pop-up.
  enum GatewayItem { gatewayDefault = 0, gatewayVPN = 1, gatewayNet = 2, gatewayAddress = 3 };

  // init(window:): every field empty.
  explicit RouteTable(std::shared_ptr<platform::Window> window = nullptr);
  // A table with its add-route window built and its outlets connected.
  static std::shared_ptr<RouteTable> create();

  std::shared_ptr<platform::TableView> routeListTable;
  std::weak_ptr<RouteTableDelegate> delegate;
  std::shared_ptr<platform::Window> routeWindow;
  std::weak_ptr<platform::TextField> routeField;
  std::weak_ptr<platform::TextField> maskField;
  std::weak_ptr<platform::PopUpButton> ipVersionMenu;  // 0 IPv4, 1 IPv6
  std::weak_ptr<platform::PopUpButton> gatewayMenu;
  std::weak_ptr<platform::TextField> gatewayField;
  std::weak_ptr<platform::TextField> metricField;

  // Rebinds the table to the editor's list; the table view's data source becomes this object.
  void set(std::weak_ptr<RouteTableDelegate> withDelegate, std::shared_ptr<platform::TableView> table);

  // Runs the add-route window modally; returns once it is saved or cancelled.
  void addItem(platform::Control* sender = nullptr);
  void cancelAdd(platform::Control* sender = nullptr);
  void ipVersionChanged(platform::Control* sender = nullptr);
  void gatewayChanged(platform::Control* sender = nullptr);
  void saveAdd(platform::Control* sender = nullptr);
  void deleteItem(platform::Control* sender = nullptr);

  // The data source.
  void tableViewSetObjectValue(platform::TableView& table, const std::any& value, platform::TableColumn* column, int row);
  std::any tableViewObjectValue(platform::TableView& table, platform::TableColumn* column, int row);
  int numberOfRows(platform::TableView& table);

  // Builds the add-route window and connects the outlets and actions to this table.
  void loadRouteWindow();

  // The add-route form's IPv4 mask as stored: "default" when empty, a dotted address as typed,
  // else a prefix length (slashes trimmed, optional sign) as its dotted mask; none when unusable.
  static std::optional<std::string> ipv4MaskFromField(const std::string& text);
  // A cell's edited text as stored: empty or any case of "default" gives "default"; line breaks
  // become blanks, then blanks and tabs are trimmed from both ends.
  static std::string storedCellText(const std::string& value);

 private:
  void endAddWindow();
};

}  // namespace tamberlyn
