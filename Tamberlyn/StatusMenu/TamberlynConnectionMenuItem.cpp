/*
 * Builds the menu row of one connection and keeps its labels, icon, height and width in step with
 * the connection's state and the display settings. An active row gets all its views at once, while
 * a tree row puts them off and lets update() store the texts and icon in shown_ until
 * makeDeferredSubviews() needs them. Once views exist, update() writes to them directly and tells
 * the menu when the height changes. Widths follow from the labels; for a tree row in a closed menu
 * they are only marked as pending, and minimumWidth() works them out when asked. The detail views
 * are placed by the title's frame, so the title has to exist before them.
 */
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"

#include <algorithm>
#include <cmath>

#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Font.hpp"

namespace tamberlyn {

using platform::Color;
using platform::Rect;
using GraphStyle = TamberlynConnectionMenuMenuItemGraphView::GraphStyle;
using State = MenuRowConnection::State;

namespace {

// Heights of an active row: with the graph, and connected without it.
constexpr double activeRowHeight = 66;
// This is activeRowHeight less one line, 66 - 21 = 45: the detail line drops to where the graph
// was, and the title line follows it down.
constexpr double activeRowHeightWithoutGraph = 45;
// The detail line above the graph.
constexpr double detailLineOffset = 21;
// Widths are rounded up to multiples of this, so small changes in the texts mostly leave the
// menu's width as it is.
constexpr double widthStep = 15;
constexpr double activeMinimumWidth = 280;

// Moves a view up or down and keeps its x; a null view is passed over.
void setY(platform::View* view, double y) {
  if (view) view->setFrameOrigin({view->frame().x(), y});
}

// Looked up once and shared by all rows. It stands in only until update() or
// makeDeferredSubviews() sets the icon for the real state.
const std::shared_ptr<platform::Image>& initialIcon() {
  static const std::shared_ptr<platform::Image> icon = platform::Image::named("menu_disconnected");
  return icon;
}

}  // namespace

const char* stateRawText(State state) {
  switch (state) {
    case State::connected: return "Connected";
    case State::connecting: return "Connecting";
    case State::disconnected: return "Disconnected";
    case State::disconnecting: return "Disconnecting";
    case State::authenticating: return "Authenticating";
  }
  // Reached only by a value outside the enumeration, which is then shown as disconnected.
  return "Disconnected";
}

std::shared_ptr<platform::Image> menuIcon(State state) {
  switch (state) {
    case State::connected: return platform::Image::named("menu_connected");
    case State::disconnected: return platform::Image::named("menu_disconnected");
    default: return platform::Image::named("menu_connecting");
  }
}

TamberlynConnectionMenuItem::TamberlynConnectionMenuItem(std::shared_ptr<MenuRowConnection> c, bool active)
    : connection(std::move(c)), active_(active) {}

std::shared_ptr<TamberlynConnectionMenuItem> TamberlynConnectionMenuItem::create(
    std::shared_ptr<MenuRowConnection> connection, bool active, Action action) {
  std::shared_ptr<TamberlynConnectionMenuItem> row(new TamberlynConnectionMenuItem(std::move(connection), active));
  if (!active) {
    row->setUpRow();
    row->action = std::move(action);
    row->actsAtChoice = true;
    row->deferSubviews();
    // The row is in no menu yet, so this only fills shown_ and marks the width as pending; no
    // label is made for it.
    row->update(false);
    return row;
  }
  row->initialise(row->title(), initialIcon(), std::move(action));
  row->actsAtChoice = true;
  // The paddings are set before createDetailViews(), which places and sizes the labels by them.
  row->verticalPaddingTop = 4;
  row->verticalPaddingBottom = 2;
  row->setFrameSize({row->frame().width(), activeRowHeight});
  row->createDetailViews();
  row->update(false);
  return row;
}

void TamberlynConnectionMenuItem::makeDeferredSubviews() {
  // What update() stored is taken out first and shown_ is emptied, since from here on the labels
  // themselves hold the texts.
  const Shown shown = std::move(shown_);
  shown_ = {};
  makingViews_ = true;
  makeViews(shown.title, initialIcon());
  createDetailViews();
  // createDetailViews() makes the status label empty and the icon is still the initial one, so the
  // stored values are written over both.
  statusField_->setStringValue(shown.state);
  statusField_->setAccessibilityLabel(shown.state);
  setIcon(shown.icon, nullptr, false);
  titleField_->setStringValue(shown.title);
  makingViews_ = false;
}

// The fallback text is used only if there is no connection or it has no name; a name that is
// present but empty is shown as it is.
std::string TamberlynConnectionMenuItem::title() const {
  if (connection)
    if (auto name = connection->displayName()) return *name;
  return platform::localizedString("Unnamed Connection");
}

bool TamberlynConnectionMenuItem::menuIsVisible() const {
  auto menu = superMenu.lock();
  return menu && menu->menuVisible();
}

// Runs once the title and icon views exist. The labels begin at the title's left edge and end
// connectionRowPad short of the row's right edge.
void TamberlynConnectionMenuItem::createDetailViews() {
  const double w = frame().width() - titleField()->frame().x() - menuRowMetrics().connectionRowPad;
  const double x = titleField()->frame().x();
  const auto smallFont = platform::Font::systemFont(11);

  // The label gets what the paddings leave of a line of 21: in an active row 21 - 4 - 2 = 15.
  statusField_ = makeMenuLabel("", Rect(x, verticalPaddingTop, w, 21 - verticalPaddingTop - verticalPaddingBottom));
  statusField()->setFont(smallFont);
  statusField()->setAlignment(platform::TextAlignment::right);
  addSubview(statusField_);

  if (active_) {
    // Origins grow upwards. The graph and the detail line, 21 each, lie below the title line,
    // which therefore moves up by 42.
    for (platform::View* v : {static_cast<platform::View*>(titleField().get()),
                              static_cast<platform::View*>(iconView().get()),
                              static_cast<platform::View*>(statusField().get())})
      if (v) setY(v, v->frame().y() + 42);
    timeField = makeMenuLabel("", Rect(x, verticalPaddingBottom + detailLineOffset, w, 18));
    timeField->setFont(smallFont);
    timeField->setAlignment(platform::TextAlignment::right);
    addSubview(timeField);
    // This label has the same frame as timeField: one text is set from the left and the other from
    // the right, so widthFromLabels() has to add both widths to keep them apart.
    infoField = makeMenuLabel("", Rect(x, verticalPaddingBottom + detailLineOffset, w, 18));
    infoField->setFont(smallFont);
    infoField->setAlignment(platform::TextAlignment::natural);
    addSubview(infoField);
    // The row owns the graph view and the view holds the row only weakly, so the two do not keep
    // each other alive.
    graphView = std::make_shared<TamberlynConnectionMenuMenuItemGraphView>(
        std::static_pointer_cast<TamberlynConnectionMenuItem>(self()),
        Rect(infoField->frame().x() + 2, verticalPaddingBottom, w - 5, 18));
    graphView->setAutoresizingMask(platform::Autoresizing::widthSizable);
    addSubview(graphView);
    // Only made here: showActiveConnection() inserts it below the row and also takes it out again.
    separator = TamberlynMenuItemSeparator::create();
  }
  updateColors();
}

// A missing connection counts as disconnected, but only a tree row may lack one: the part for
// active rows reads the connection without a check.
void TamberlynConnectionMenuItem::update(bool keepTitle) {
  const State state = connection ? connection->stateWithReason().state : State::disconnected;
  const std::string stateText = platform::localizedString(stateRawText(state));
  if (subviewsDeferred() && !menuIsVisible()) {
    // Shown once the views are made; a tree row's width in a closed menu waits for it to open.
    shown_.state = stateText;
    shown_.icon = menuIcon(state);
    if (!keepTitle) shown_.title = title();
    widthPending_ = true;
    return;
  }
  statusField()->setStringValue(stateText);
  statusField()->setAccessibilityLabel(stateText);

  if (active_) {
    auto settings = MenuDisplaySettings::shared();
    auto v4 = connection->ipv4Address();
    auto v6 = connection->ipv6Address();
    // The family chosen in the settings comes first and the other one stands in for it: with
    // "ipv6" set and only an IPv4 network, the IPv4 address is shown. Any other setting prefers
    // IPv4, and without a network the address stays empty.
    auto network = settings->menuDisplayIPAddress() == "ipv6" ? (v6 ? v6 : v4) : (v4 ? v4 : v6);
    std::string address = network ? network->address() : std::string();
    std::string traffic;
    if (settings->menuDisplayTraffic() == "rates") {
      auto [in, out] = connection->trafficRateStrings();
      traffic = "  |  \u2193 " + in + "/s \u2191 " + out + "/s";
    } else {
      auto [in, out] = connection->menuTrafficTotalStrings();
      traffic = "  |  \u2193 " + in + " \u2191 " + out;
    }
    infoField->setStringValue(address + traffic);
    timeField->setStringValue(connection->connectedTimeShortDescription());

    const GraphStyle style = TamberlynConnectionMenuMenuItemGraphView::graphStyleForSetting(settings->menuGraphStyle());
    // The style is passed on at each update, so a changed setting takes effect without making the
    // row again; the redraw also picks up new samples.
    graphView->graphStyle = style;
    graphView->setNeedsDisplay();

    const double oldHeight = frame().height();
    // The height first, so that the springs do not move the origins set after it.
    if (state == State::connected && style == GraphStyle::none) {
      setFrameSize({frame().width(), activeRowHeightWithoutGraph});
      // Everything sits one line of 21 lower than with the graph: the title line goes from 42 to
      // 21 and the detail line from 2 + 21 = 23 to 2.
      setY(iconView().get(), 21), setY(titleField().get(), 21), setY(statusField().get(), 21);
      setY(infoField.get(), verticalPaddingBottom), setY(timeField.get(), verticalPaddingBottom);
      infoField->setHidden(false);
      graphView->setHidden(true);
    } else if (state != State::connected) {
      // Without a connected tunnel the row shrinks to one standard line. The time label is not
      // hidden, as its text is empty while not connected.
      setFrameSize({frame().width(), standardRowHeight()});
      setY(iconView().get(), verticalPaddingBottom), setY(titleField().get(), verticalPaddingBottom);
      setY(statusField().get(), verticalPaddingTop);
      infoField->setHidden(true);
      graphView->setHidden(true);
    } else {
      setFrameSize({frame().width(), activeRowHeight});
      setY(iconView().get(), 42), setY(titleField().get(), 42), setY(statusField().get(), 42);
      setY(infoField.get(), verticalPaddingBottom + detailLineOffset);
      setY(timeField.get(), verticalPaddingBottom + detailLineOffset);
      infoField->setHidden(false);
      graphView->setHidden(false);
    }
    for (auto* label : {titleField().get(), statusField().get(), infoField.get(), timeField.get()})
      label->setNeedsDisplay();
    // The menu lays out again only if the height really changed, so the frequent traffic updates
    // do not cost a layout each.
    if (frame().height() != oldHeight)
      if (auto menu = superMenu.lock()) menu->updateLayout(*this);
  }

  setIcon(menuIcon(state), nullptr, false);

  if (!keepTitle) {
    titleField()->setStringValue(title());
    updateMinimumWidth();
  }
}

// A tree row's width may grow or shrink with its labels, an active row's only grows while its menu
// is open. For an active row in a closed menu nothing is done here; updateActiveMenuItems() takes
// care of it.
void TamberlynConnectionMenuItem::updateMinimumWidth() {
  if (!statusField_ || makingViews_) return;  // still being built
  if (!active_) {
    // Tree rows follow their title and state, so that a long name widens the menu.
    recomputeMinimumWidth(true, false);
  } else if (menuIsVisible()) {
    recomputeMinimumWidth(true, true);
  }
}

double TamberlynConnectionMenuItem::widthFromLabels() const {
  const double pad = menuRowMetrics().connectionRowPad;
  // The title line needs the title, a gap of 12, the status text and the right padding.
  double w = titleField()->frame().x() + titleField()->fittingSize().width +
             (statusField() ? statusField()->fittingSize().width + 12 : 12) + pad;
  if (active_ && infoField && timeField)
    w = std::max(w, infoField->frame().x() + infoField->fittingSize().width + 12 + timeField->fittingSize().width + pad);
  // The minimum is applied after the rounding: 260 becomes 18 * 15 = 270 and then 280 in an active
  // row, while 271 becomes 19 * 15 = 285 and stays so.
  w = widthStep * std::ceil(w / widthStep);
  if (active_) w = std::max(w, activeMinimumWidth);
  return w;
}

// Works out a pending width on the first request and returns the stored one after that. The cast
// is needed because the method is const while the inherited minimumWidth_ is not mutable.
double TamberlynConnectionMenuItem::minimumWidth() const {
  if (widthPending_) {
    widthPending_ = false;
    const_cast<TamberlynConnectionMenuItem*>(this)->minimumWidth_ = widthFromLabels();
  }
  return minimumWidth_;
}

void TamberlynConnectionMenuItem::recomputeMinimumWidth(bool notify, bool onlyGrow) {
  // A tree row in a closed menu: the menu has nothing to place until it opens, and the open menu
  // asks every row for its width first.
  if (!active_ && !onlyGrow && !menuIsVisible()) {
    widthPending_ = true;
    return;
  }
  const double w = widthFromLabels();
  // One not worked out yet is told to the menu as a change.
  const double old = widthPending_ ? -1 : minimumWidth_;
  widthPending_ = false;
  // With an old width of 300 and a new one of 285, onlyGrow keeps 300 and the menu is not told;
  // otherwise 285 is stored and the menu lays out again. A pending width counts as -1, so any
  // result replaces it.
  if (!onlyGrow || w > old) minimumWidth_ = w;
  if (notify && minimumWidth_ != old)
    if (auto menu = superMenu.lock()) menu->updateLayout(*this);
}

void TamberlynConnectionMenuItem::updateColors() {
  const bool dark = isDarkAppearance();
  // In selection mode the highlight leaves the row its normal colours; with another mode, or with
  // no highlight view, the texts turn white.
  const bool highlighted =
      shouldHighlight && (!highlightView() || highlightView()->mode() != TamberlynMenuHighlightView::Mode::selection);
  // Made once and shared by every row.
  static const Color white = Color::whiteColor();
  // The three entries of each set are, in this order, the incoming traffic, the outgoing traffic
  // and the centre line, as they are handed out below.
  static const Color graphHighlighted[3] = {white.withAlphaComponent(0.9), white.withAlphaComponent(0.6),
                                            white.withAlphaComponent(0.3)};
  static const Color graphLight[3] = {Color::blackColor().withAlphaComponent(0.5),
                                      Color::blackColor().withAlphaComponent(0.3),
                                      Color::blackColor().withAlphaComponent(0.05)};
  static const Color graphDark[3] = {white.withAlphaComponent(0.5), white.withAlphaComponent(0.3),
                                     white.withAlphaComponent(0.05)};
  Color status, detail;
  const Color* graph;
  if (highlighted) {
    status = detail = white;
    graph = graphHighlighted;
  } else if (!dark) {
    status = isEnabled() ? Color::secondaryLabelColor() : Color::tertiaryLabelColor();
    detail = isEnabled() ? Color::disabledControlTextColor() : Color::tertiaryLabelColor();
    graph = graphLight;
  } else {
    status = isEnabled() ? white : Color::tertiaryLabelColor();
    detail = isEnabled() ? white : Color::disabledControlTextColor();
    graph = graphDark;
  }
  // Each view is checked because a tree row has no detail labels and no graph.
  if (statusField()) statusField()->setTextColor(status);
  if (infoField) infoField->setTextColor(detail);
  if (timeField) timeField->setTextColor(detail);
  if (graphView) {
    graphView->inColor = graph[0];
    graphView->outColor = graph[1];
    graphView->lineColor = graph[2];
    graphView->setNeedsDisplay();
  }
  TamberlynMenuItem::updateColors();
}

}  // namespace tamberlyn
