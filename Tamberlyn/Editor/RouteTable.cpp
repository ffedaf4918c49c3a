/*
 * Shows routes in a table view, stores cell edits and builds new rows from a modal form.
 * loadRouteWindow has to build the form before addItem can run it; the form's buttons then lead to
 * saveAdd or cancelAdd, and both leave through endAddWindow. The gateway pop-up passes its choice
 * on as text in the gateway field, which is where saveAdd reads it. Callbacks hold this object
 * weakly, and the delegate and the controls are weak too, so the code locks them before use.
 */
#include "Tamberlyn/Editor/RouteTable.hpp"

#include <charconv>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "Tamberlyn/Preferences/PreferenceCells.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TableView.hpp"
#include "platform/ui/TextField.hpp"

namespace tamberlyn {

using platform::localizedString;
using platform::Rect;

namespace {

const std::string defaultWord = "default";
// The order is the layout of a RouteRow: an identifier's index here is the index of its text in
// the row, so the two must change together.
const char* const columnIdentifiers[] = {"ip", "routecolumn", "maskcolumn", "gatewaycolumn", "metriccolumn"};

std::optional<size_t> positionOfColumn(const platform::TableColumn* column) {
  if (!column) return std::nullopt;
  for (size_t i = 0; i < std::size(columnIdentifiers); ++i)
    if (column->identifier() == columnIdentifiers[i]) return i;
  return std::nullopt;
}

// Folds ASCII letters alone, whatever the locale; other bytes, such as those of UTF-8 sequences,
// must match exactly.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The message is also the key handed to localizedString, so callers pass the untranslated text.
void showRouteAlert(const std::string& message) {
  corvantis::syncOnMain([&] {
    TamberlynUI::showAlert(localizedString("The Route Could Not Be Added"), localizedString(message));
  });
}

// A field that no longer exists reads like one left blank.
std::string text(const std::weak_ptr<platform::TextField>& field) {
  auto f = field.lock();
  return f ? f->stringValue() : std::string();
}

}  // namespace

RouteTable::RouteTable(std::shared_ptr<platform::Window> window) : WindowController(std::move(window)) {}

std::shared_ptr<RouteTable> RouteTable::create() {
  // Two steps, because loadRouteWindow calls shared_from_this, which needs a shared_ptr that
  // already owns the object and would fail inside the constructor.
  auto table = std::make_shared<RouteTable>();
  table->loadRouteWindow();
  return table;
}

void RouteTable::set(std::weak_ptr<RouteTableDelegate> withDelegate, std::shared_ptr<platform::TableView> table) {
  delegate = std::move(withDelegate);
  routeListTable = std::move(table);
  if (!routeListTable) return;
  // This object owns the table view through routeListTable, so a strong capture in the view's
  // callbacks would form a cycle and neither would be freed. Once the object is gone, the
  // callbacks report no rows and empty values.
  std::weak_ptr<RouteTable> self = std::static_pointer_cast<RouteTable>(shared_from_this());
  auto& source = routeListTable->dataSource();
  source.numberOfRows = [self](platform::TableView& t) {
    auto s = self.lock();
    return s ? s->numberOfRows(t) : 0;
  };
  source.objectValueFor = [self](platform::TableView& t, platform::TableColumn* c, int row) -> std::any {
    auto s = self.lock();
    return s ? s->tableViewObjectValue(t, c, row) : std::any();
  };
  source.setObjectValue = [self](platform::TableView& t, const std::any& v, platform::TableColumn* c, int row) {
    if (auto s = self.lock()) s->tableViewSetObjectValue(t, v, c, row);
  };
}

// --- the add-route window ---------------------------------------------------------------------

void RouteTable::loadRouteWindow() {
  using platform::Button;
  using platform::PopUpButton;
  using platform::TextField;
  std::weak_ptr<RouteTable> self = std::static_pointer_cast<RouteTable>(shared_from_this());
  // Adapts a member function to a control's callback. The methods take a pointer rather than a
  // reference so that code can also call them with no sender, as addItem does.
  auto act = [self](void (RouteTable::*method)(platform::Control*)) {
    return [self, method](platform::Control& sender) {
      if (auto s = self.lock()) ((*s).*method)(&sender);
    };
  };

  auto window = std::make_shared<platform::Window>(Rect(0, 0, 360, 236), platform::WindowStyleMask::titled);
  window->setTitle(localizedString("Add Route"));
  auto content = window->contentView();

  auto label = [&](const std::string& title, double y) {
    auto l = TextField::labelWithString(localizedString(title));
    l->setFrame({20, y, 100, 20});
    l->setAlignment(platform::TextAlignment::right);
    content->addSubview(l);
  };
  auto field = [&](double y, const std::string& id) {
    auto f = TextField::textFieldWithString("");
    f->setFrame({128, y, 212, 22});
    f->setIdentifier(id);
    content->addSubview(f);
    return f;
  };
  auto popUp = [&](double y, const std::string& id, const std::vector<std::string>& titles) {
    auto p = std::make_shared<PopUpButton>(Rect(126, y, 216, 24));
    p->setIdentifier(id);
    for (const auto& t : titles) p->addItemWithTitle(localizedString(t));
    p->selectItemAtIndex(0);
    content->addSubview(p);
    return p;
  };

  label("IP version:", 198);
  // The positions matter: ipVersionChanged tests for index 1 and saveAdd for index 0.
  auto version = popUp(196, "ipVersionMenu", {"IPv4", "IPv6"});
  version->setAction(act(&RouteTable::ipVersionChanged));
  label("Route:", 168);
  auto route = field(166, "routeField");
  label("Mask:", 138);
  auto mask = field(136, "maskField");
  label("Gateway:", 108);
  // The titles must stay in the order of GatewayItem, whose values serve as item indexes.
  auto gateway = popUp(106, "gatewayMenu", {"Default", "VPN gateway", "Local network gateway", "Address"});
  gateway->setAction(act(&RouteTable::gatewayChanged));
  auto gatewayAddress = field(78, "gatewayField");
  label("Metric:", 50);
  auto metric = field(48, "metricField");

  auto cancel = Button::buttonWithTitle(localizedString("Cancel"), act(&RouteTable::cancelAdd));
  cancel->setKeyEquivalent("\033");
  cancel->setFrame({0, 12, 100, 28});
  auto save = Button::buttonWithTitle(localizedString("Add"), act(&RouteTable::saveAdd));
  save->setKeyEquivalent("\r");
  save->setFrame({0, 12, 100, 28});
  content->addSubview(cancel);
  content->addSubview(save);
  layoutButtonsFromRight(window.get(), {save, cancel});

  // The window is held strongly and its controls weakly, so the controls live as long as the view
  // tree that received them through addSubview.
  routeWindow = window;
  routeField = route;
  maskField = mask;
  ipVersionMenu = version;
  gatewayMenu = gateway;
  gatewayField = gatewayAddress;
  metricField = metric;
}

// Each opening puts the gateway back to Default, while the version, route, mask and metric stay as
// the form last held them.
void RouteTable::addItem(platform::Control*) {
  ipVersionChanged(nullptr);  // which also applies the gateway rule
  if (!routeWindow) return;
  platform::Application::shared().runModalForWindow(*routeWindow);
}

// stopModal is what lets runModalForWindow return in addItem. A path that skips this function
// leaves the form open, which saveAdd uses after an alert so that the entry can be corrected.
void RouteTable::endAddWindow() {
  if (routeWindow) routeWindow->close();
  platform::Application::shared().stopModal();
}

void RouteTable::cancelAdd(platform::Control*) { endAddWindow(); }

void RouteTable::ipVersionChanged(platform::Control*) {
  auto version = ipVersionMenu.lock();
  const bool ipv6 = version && version->indexOfSelectedItem() == 1;
  auto gateway = gatewayMenu.lock();
  // Going back to Default before the VPN and local network items are switched off for IPv6 means
  // that neither can remain selected while disabled. gatewayChanged then brings the field's text
  // in line with the new selection.
  if (gateway) gateway->selectItemAtIndex(gatewayDefault);
  gatewayChanged(nullptr);
  if (!gateway) return;
  for (int item : {gatewayVPN, gatewayNet})
    if (auto* entry = gateway->itemAtIndex(item)) entry->enabled = !ipv6;
  gateway->setNeedsDisplay();
}

void RouteTable::gatewayChanged(platform::Control*) {
  auto gateway = gatewayMenu.lock();
  auto field = gatewayField.lock();
  if (!field) return;
  // A missing menu counts as Default. The two keyword choices lock the field and fill in the word
  // to be stored; Address clears it, so that a keyword from an earlier choice is not taken for an
  // address. Default leaves it blank, which saveAdd turns into "default".
  switch (gateway ? gateway->indexOfSelectedItem() : gatewayDefault) {
    case gatewayVPN:
      field->setEnabled(false);
      field->setStringValue("vpn_gateway");
      break;
    case gatewayNet:
      field->setEnabled(false);
      field->setStringValue("net_gateway");
      break;
    case gatewayAddress:
      field->setEnabled(true);
      field->setStringValue("");
      break;
    default:
      field->setEnabled(false);
      field->setStringValue("");
      break;
  }
}

std::optional<std::string> RouteTable::ipv4MaskFromField(const std::string& typed) {
  if (typed.empty() || typed == defaultWord) return defaultWord;
  // A dotted address is returned in the user's own spelling, not rebuilt from the parsed value.
  if (auto address = corvantis::IPAddress::fromString(typed); address && address->family() == corvantis::IPAddress::Family::IPv4)
    return typed;
  // Slashes go from the ends alone: "/24/" leaves "24", while "2/4" keeps its slash and is refused
  // by the digit test.
  const size_t first = typed.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  std::string_view digits(typed);
  digits = digits.substr(first, typed.find_last_not_of('/') - first + 1);
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a plus. One sign is allowed:
  // "+24" leaves "24", but "--5" leaves "-5" and is refused.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Digits only: from_chars takes no sign of its own here, and a blank is refused.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // A number too large for 64 bits makes from_chars report an error and gives no mask. What does
  // fit is zero or more, so negating it cannot overflow. Whether the prefix is in range is left to
  // ipv4MaskString.
  std::int64_t prefix = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return corvantis::IPNetwork::ipv4MaskString(negative ? -prefix : prefix);
}

void RouteTable::saveAdd(platform::Control*) {
  const std::string route = text(routeField);
  if (route.empty()) {
    showRouteAlert("You must enter a Route before saving.");
    return;
  }
  auto version = ipVersionMenu.lock();
  const bool ipv4 = version && version->indexOfSelectedItem() == 0;
  const std::string typedMask = text(maskField);
  std::string mask;
  if (typedMask.empty()) {
    // A blank IPv6 prefix is stored as an empty text, not as "default"; tableViewObjectValue shows
    // either one as 128.
    mask = ipv4 ? defaultWord : std::string();
  } else if (!ipv4) {
    mask = typedMask;
  } else if (auto stored = ipv4MaskFromField(typedMask)) {
    mask = *stored;
  } else {
    showRouteAlert(
        "The mask entered is not a valid IPv4 netmask. Please try again or leave the field blank for the default value.");
    return;
  }
  const std::string gateway = text(gatewayField);
  const std::string metric = text(metricField);
  RouteRow row{ipv4 ? "4" : "6", route, mask, gateway.empty() ? defaultWord : gateway,
               metric.empty() ? defaultWord : metric};
  if (auto d = delegate.lock()) {
    // No list at all is treated as an empty one, so the first route can be added.
    RouteList list = d->routeList().value_or(RouteList{});
    list.push_back(std::move(row));
    d->setRouteList(std::move(list));
  }
  if (routeListTable) routeListTable->reloadData();
  endAddWindow();
}

void RouteTable::deleteItem(platform::Control*) {
  if (!routeListTable) return;
  const int row = routeListTable->selectedRow();
  auto d = delegate.lock();
  // A negative row means that nothing is selected.
  if (row < 0 || !d) return;
  auto list = d->routeList();
  // A selection left over from a longer list removes nothing.
  if (!list || static_cast<size_t>(row) >= list->size()) return;
  list->erase(list->begin() + row);
  d->setRouteList(std::move(list));
  routeListTable->reloadData();
}

// --- the data source ----------------------------------------------------------------------------

std::string RouteTable::storedCellText(const std::string& value) {
  std::string out = value.empty() || equalsIgnoringCase(value, defaultWord) ? defaultWord : value;
  std::string joined;
  // Walks UTF-8 bytes. A line break of several bytes is matched whole and skipped, with the length
  // tested first so that a sequence cut off at the end is not read past; bytes of other characters
  // are copied unchanged.
  for (size_t i = 0; i < out.size(); ++i) {
    // Unsigned, because where char is signed a byte such as 0xC2 would be negative and never equal
    // the constants below.
    const unsigned char c = out[i];
    // Has to come before the test for a lone carriage return, or "a\r\nb" would get two blanks
    // instead of one.
    if (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n') {
      joined += ' ';  // one line break, one blank
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      joined += ' ';
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x85) {
      joined += ' ';  // NEL
      ++i;
    } else if (c == 0xE2 && i + 2 < out.size() && static_cast<unsigned char>(out[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[i + 2]) == 0xA8 || static_cast<unsigned char>(out[i + 2]) == 0xA9)) {
      joined += ' ';  // line and paragraph separators
      i += 2;
    } else {
      joined += out[i];
    }
  }
  const size_t first = joined.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return joined.substr(first, joined.find_last_not_of(" \t") - first + 1);
}

void RouteTable::tableViewSetObjectValue(platform::TableView&, const std::any& value, platform::TableColumn* column,
                                         int row) {
  auto d = delegate.lock();
  if (!d || !column || row < 0) return;
  auto list = d->routeList();
  if (!list || static_cast<size_t>(row) >= list->size()) return;
  // The pointer form of any_cast gives null for a value of another type instead of throwing, and
  // such an edit is dropped.
  const auto* typed = std::any_cast<std::string>(&value);
  if (!typed) return;
  const std::string stored = storedCellText(*typed);
  RouteRow& route = (*list)[row];
  while (route.size() < 5) route.push_back(defaultWord);
  auto position = positionOfColumn(column);
  // An unknown column returns before the write-back, so the filling above is discarded with the
  // copy.
  if (!position) return;
  route[*position] = stored;
  d->setRouteList(std::move(list));
}

std::any RouteTable::tableViewObjectValue(platform::TableView&, platform::TableColumn* column, int row) {
  auto d = delegate.lock();
  if (!d || !column || row < 0) return {};
  auto list = d->routeList();
  if (!list || static_cast<size_t>(row) >= list->size()) return {};
  const RouteRow& route = (*list)[row];
  auto position = positionOfColumn(column);
  if (!position) return {};
  const auto at = stringArrayElementIfInRange(route, static_cast<long>(*position));
  if (!at) return localizedString("Default");
  const std::string& shown = *at;
  const std::string version = route.empty() ? std::string() : route[0];
  // These substitutions are for display, and the stored row keeps its text. An omitted mask is
  // shown as the single-host value of its IP version, which is why the version is read from the
  // row's first text.
  switch (*position) {
    case 2:
      if (version == "4" && shown == defaultWord) return std::string("255.255.255.255");
      if (version == "6" && (shown == defaultWord || shown.empty())) return std::string("128");
      return shown;
    case 3:
    case 4:
      return shown == defaultWord ? localizedString("Default") : shown;
    default:
      return shown;
  }
}

// Uses the same list as the cell callbacks, whose own bounds checks cover a list that shrinks
// between the two calls.
int RouteTable::numberOfRows(platform::TableView&) {
  auto d = delegate.lock();
  if (!d) return 0;
  auto list = d->routeList();
  return list ? static_cast<int>(list->size()) : 0;
}

}  // namespace tamberlyn
