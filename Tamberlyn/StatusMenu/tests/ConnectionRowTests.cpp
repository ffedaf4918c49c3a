/*
 * Builds connection rows from a fake connection and fake settings and checks what they show:
 * heights and frames, texts, icon, minimum width, colours and graph style. Rows come in two kinds:
 * the plain tree row, and the active row that adds a detail line, a time and a graph. The tests
 * set the look, the settings and the connection first and then make the row, because most checks
 * read it with no update in between. Tests that change the connection afterwards call update() to
 * carry the change into the row. Most cases sit in tables, one row built per case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "tests/support/app/statusmenu/StatusMenuTestSupport.hpp"
#include "platform/ui/HeadlessHost.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;
using platform::Color;
using platform::Rect;
using State = MenuRowConnection::State;
using GraphStyle = TamberlynConnectionMenuMenuItemGraphView::GraphStyle;

namespace {

// GoogleTest makes a fresh fixture for each test, so a state or name set on the connection in one
// test does not reach the next. Within a test all rows share that connection.
class ConnectionRowTest : public StatusMenuTest {
 protected:
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();

  // The row reads the connection and the settings while it is made and added, so set both before
  // calling this; later changes need an update(). The menu is the fake one that counts layouts and
  // can be marked closed.
  std::shared_ptr<TamberlynConnectionMenuItem> makeRow(bool active) {
    auto row = TamberlynConnectionMenuItem::create(connection, active, nullptr);
    menu->add(row);
    return row;
  }
};

// Default stream formatting prints a whole number without decimals, 42.0 as "42", which is why the
// expected layouts can be written as short strings; a fractional origin would show up as a
// mismatch.
std::string yOf(const std::shared_ptr<platform::View>& v) {
  std::ostringstream s;
  s << v->frame().y();
  return s.str();
}

// Row height, the y origins of icon, title, status, info and time, and what is hidden.
std::string layoutOf(const TamberlynConnectionMenuItem& row) {
  std::ostringstream s;
  s << "h=" << row.frame().height() << " icon=" << yOf(row.iconView()) << " title=" << yOf(row.titleField())
    << " status=" << yOf(row.statusField());
  // infoField stands for the whole active part: a tree row has neither it, the time field nor the
  // graph, so their pointers may be followed only inside this branch.
  if (row.infoField) {
    s << " info=" << yOf(row.infoField) << " time=" << yOf(row.timeField) << (row.infoField->isHidden() ? " -info" : "")
      << (row.graphView->isHidden() ? " -graph" : "");
  }
  return s.str();
}

// Showing the graph costs 21 points: a connected active row is 66 high with it and 45 without, and
// the other origins drop by the same 21 (title 42 to 21, info 23 to 2). Any state but connected
// falls back to the plain height of the look, 23 classic or 25 glass, with the details hidden
// rather than removed.
TEST_F(ConnectionRowTest, LayoutTableInBothKindsAndBothLooks) {
  struct Case {
    MenuGeneration generation;
    bool active;
    State state;
    const char* graphStyle;
    const char* layout;
  };
  // "sparkline" is not a known style and lays out like "bar". For the active rows that are not
  // connected the status sits at 4 instead of 2, while the title stays at 2.
  const Case cases[] = {
      {MenuGeneration::classic, false, State::connected, "bar", "h=23 icon=2 title=2 status=2"},
      {MenuGeneration::glass, false, State::connecting, "bar", "h=25 icon=2 title=2 status=2"},
      {MenuGeneration::classic, true, State::connected, "bar", "h=66 icon=42 title=42 status=42 info=23 time=23"},
      {MenuGeneration::classic, true, State::connected, "line", "h=66 icon=42 title=42 status=42 info=23 time=23"},
      {MenuGeneration::classic, true, State::connected, "sparkline", "h=66 icon=42 title=42 status=42 info=23 time=23"},
      {MenuGeneration::glass, true, State::connected, "bar", "h=66 icon=42 title=42 status=42 info=23 time=23"},
      {MenuGeneration::classic, true, State::connected, "none", "h=45 icon=21 title=21 status=21 info=2 time=2 -graph"},
      {MenuGeneration::glass, true, State::connected, "none", "h=45 icon=21 title=21 status=21 info=2 time=2 -graph"},
      // Not connected: the plain height, no detail line, no graph; the detail labels stay put.
      {MenuGeneration::classic, true, State::connecting, "bar", "h=23 icon=2 title=2 status=4 info=23 time=23 -info -graph"},
      {MenuGeneration::glass, true, State::authenticating, "bar", "h=25 icon=2 title=2 status=4 info=23 time=23 -info -graph"},
      {MenuGeneration::classic, true, State::disconnecting, "none", "h=23 icon=2 title=2 status=4 info=23 time=23 -info -graph"},
  };
  for (const Case& c : cases) {
    // All three inputs come before makeRow, since the layout is read straight from the new row.
    setMenuGeneration(c.generation);
    settings->graphStyle = c.graphStyle;
    connection->state = c.state;
    auto row = makeRow(c.active);
    EXPECT_EQ(layoutOf(*row), c.layout) << (c.active ? "active " : "tree ") << int(c.state) << " " << c.graphStyle
                                        << (c.generation == MenuGeneration::glass ? " glass" : "");
  }
}

// Works out the frames from the 400-point row: classic gives x = 34 and w = 400 - 34 - 14 = 352,
// glass x = 36 and w = 400 - 36 - 16 = 348.
TEST_F(ConnectionRowTest, FramesOfTheLabelsAndTheGraph) {
  for (auto generation : {MenuGeneration::classic, MenuGeneration::glass}) {
    setMenuGeneration(generation);
    connection->state = State::connected;
    auto tree = makeRow(false);
    auto active = makeRow(true);
    const bool glass = generation == MenuGeneration::glass;
    // The title after the 20-point icon area; the state right-aligned over the rest.
    const double x = glass ? 36 : 34, w = 400 - x - (glass ? 16 : 14);
    EXPECT_EQ(tree->statusField()->frame(), Rect(x, 2, w, 17));
    EXPECT_EQ(tree->statusField()->alignment(), platform::TextAlignment::right);
    EXPECT_EQ(tree->statusField()->font(), platform::Font::systemFont(11));
    EXPECT_FALSE(tree->timeField || tree->infoField || tree->graphView || tree->separator);
    EXPECT_EQ(active->statusField()->frame(), Rect(x, 42, w, 15));
    // Time and detail line share one frame and are kept apart only by their alignment, as the
    // title and the state are. The minimum width must therefore leave room for both texts side by
    // side.
    EXPECT_EQ(active->timeField->frame(), Rect(x, 23, w, 18));
    EXPECT_EQ(active->infoField->frame(), Rect(x, 23, w, 18));
    EXPECT_EQ(active->timeField->alignment(), platform::TextAlignment::right);
    EXPECT_EQ(active->infoField->alignment(), platform::TextAlignment::natural);
    // The graph is inset 2 points on the left and 3 on the right, hence w - 5: in the classic look
    // it runs from 36 to 383 within labels that end at 386.
    EXPECT_EQ(active->graphView->frame(), Rect(x + 2, 2, w - 5, 18));
    ASSERT_TRUE(active->separator);
    EXPECT_EQ(active->separator->frame().height(), 11);
    EXPECT_TRUE(active->timeField->accessibilityLabel().empty());
    EXPECT_TRUE(active->infoField->accessibilityLabel().empty());
    EXPECT_TRUE(active->graphView->accessibilityLabel().empty());
  }
}

// A row asks the menu for a new layout only when its size changes. Connecting has the plain height
// and connected has 66, so the last update must raise the count, while the repeated one in between
// must not.
TEST_F(ConnectionRowTest, BecomingConnectedGrowsTheRowAndLaysTheMenuOutAgain) {
  connection->state = State::connecting;
  auto row = makeRow(true);
  row->update(true);  // the open menu takes the row's width first
  // Counted only after the first update, which may itself ask for a layout because of the width.
  const int before = menu->layouts;
  row->update(true);
  EXPECT_EQ(menu->layouts, before) << "the same height asks for no layout";
  connection->state = State::connected;
  row->update(true);
  EXPECT_EQ(row->frame().height(), 66);
  EXPECT_GT(menu->layouts, before);
}

// The chosen address family is a preference: if that address is missing the other one is shown,
// and with neither the text before the bar is empty. Setting values match exactly, so "IPv6" acts
// as "ipv4" and "Rates" as "totals". Rates get "/s" appended by the row ("12 KB" becomes "12
// KB/s"); totals are shown as they come.
TEST_F(ConnectionRowTest, DetailLineFromTheAddressAndTrafficSettings) {
  struct Case {
    const char* ipSetting;
    bool v4, v6;
    const char* trafficSetting;
    const char* info;
  };
  const Case cases[] = {
      {"ipv4", true, true, "totals", "10.8.0.6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv6", true, true, "totals", "fd00::6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv6", true, false, "totals", "10.8.0.6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"IPv6", true, true, "totals", "10.8.0.6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv4", false, true, "totals", "fd00::6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv4", false, false, "totals", "  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv4", true, false, "rates", "10.8.0.6  |  \u2193 12 KB/s \u2191 3 KB/s"},
      {"ipv4", true, false, "", "10.8.0.6  |  \u2193 1.2 MB \u2191 300 KB"},
      {"ipv4", true, false, "Rates", "10.8.0.6  |  \u2193 1.2 MB \u2191 300 KB"},
  };
  connection->state = State::connected;
  connection->rates = {"12 KB", "3 KB"};
  connection->totals = {"1.2 MB", "300 KB"};
  connection->time = "1:02:03";
  for (const Case& c : cases) {
    settings->ipAddress = c.ipSetting;
    settings->traffic = c.trafficSetting;
    // The prefix lengths 24 and 64 must not appear in the row: only the address itself is expected
    // in the text.
    connection->v4 = c.v4 ? corvantis::IPNetwork::fromString("10.8.0.6", 24) : std::nullopt;
    connection->v6 = c.v6 ? corvantis::IPNetwork::fromString("fd00::6", 64) : std::nullopt;
    auto row = makeRow(true);
    EXPECT_EQ(row->infoField->stringValue(), c.info) << c.ipSetting << " " << c.trafficSetting;
    EXPECT_EQ(row->timeField->stringValue(), "1:02:03");
  }
}

// Text and icon are chosen separately: disconnecting and authenticating keep their own words but
// share the connecting icon. The accessibility label repeats the text, so the state can be told
// without the icon.
TEST_F(ConnectionRowTest, StateTextIconAndAccessibilityLabel) {
  struct Case {
    State state;
    const char* text;
    const char* icon;
  };
  for (Case c : {Case{State::connected, "Connected", "menu_connected"}, Case{State::connecting, "Connecting", "menu_connecting"},
                 Case{State::disconnected, "Disconnected", "menu_disconnected"},
                 Case{State::disconnecting, "Disconnecting", "menu_connecting"},
                 Case{State::authenticating, "Authenticating", "menu_connecting"}}) {
    connection->state = c.state;
    for (bool active : {false, true}) {
      auto row = makeRow(active);
      EXPECT_EQ(row->statusField()->stringValue(), c.text);
      EXPECT_EQ(row->statusField()->accessibilityLabel(), c.text);
      ASSERT_TRUE(row->iconView() && row->iconView()->image());
      EXPECT_EQ(row->iconView()->image()->name(), c.icon);
      EXPECT_FALSE(row->iconView()->isSFSymbol);
    }
  }
}

// The argument of update() is whether to keep the title. With true the field keeps whatever text
// it holds, even one set from outside; with false the name is read from the connection again.
TEST_F(ConnectionRowTest, TitleFallsBackToUnnamedAndKeepTitleKeepsIt) {
  connection->name.reset();
  auto row = makeRow(false);
  EXPECT_EQ(row->titleField()->stringValue(), "Unnamed Connection");
  connection->name = "Lab";
  row->titleField()->setStringValue("Renamed elsewhere");
  row->update(true);
  EXPECT_EQ(row->titleField()->stringValue(), "Renamed elsewhere");
  row->update(false);
  EXPECT_EQ(row->titleField()->stringValue(), "Lab");
}

// The width the text itself needs, unlike the frame, which is as wide as the row allows whatever
// the text.
double fitting(const std::shared_ptr<platform::TextField>& f) { return f->fittingSize().width; }

TEST_F(ConnectionRowTest, MinimumWidthIsRoundedUpToFifteenAndGrowsOnlyWhileOpen) {
  connection->state = State::connected;
  connection->v4 = corvantis::IPNetwork::fromString("10.8.0.6", 24);
  for (auto generation : {MenuGeneration::classic, MenuGeneration::glass}) {
    setMenuGeneration(generation);
    // The same right margin as in the label frames, 16 for glass and 14 for classic; the 12 added
    // below is the gap between title and state.
    const double pad = generation == MenuGeneration::glass ? 16 : 14;
    // Tree rows: title, state and pads, up to the next multiple of 15.
    auto tree = makeRow(false);
    double raw = tree->titleField()->frame().x() + fitting(tree->titleField()) + fitting(tree->statusField()) + 12 + pad;
    // Rounding goes up, never to the nearest: a raw width of 181 gives 195, and 180 stays 180.
    EXPECT_EQ(tree->minimumWidth(), 15 * std::ceil(raw / 15));
    EXPECT_EQ(std::fmod(tree->minimumWidth(), 15), 0);
  }
  setMenuGeneration(MenuGeneration::classic);

  // Active rows are at least 280 wide; a closed menu leaves them alone.
  menu->visible = false;
  // Made while the menu is closed, so the row leaves its width at 0; the explicit recompute after
  // it works all the same and yields the floor.
  auto row = makeRow(true);
  EXPECT_EQ(row->minimumWidth(), 0);
  row->recomputeMinimumWidth(true, true);
  EXPECT_EQ(row->minimumWidth(), 280);

  // Open: a longer name widens the row (and the menu hears of it); a shorter one does not
  // narrow it again until a recompute without onlyGrow.
  menu->visible = true;
  connection->name = "A connection with a rather long name for the menu";
  const int layouts = menu->layouts;
  // The title has to be read again here: update(true) would keep the old short name and nothing
  // would grow.
  row->update(false);
  const double wide = row->minimumWidth();
  EXPECT_GT(wide, 280);
  // Only widths above the floor are multiples of 15. The floor of 280 is not one itself (18 * 15 =
  // 270, 19 * 15 = 285) and is used unrounded.
  EXPECT_EQ(std::fmod(wide, 15), 0);
  EXPECT_GT(menu->layouts, layouts);
  connection->name = "Lab";
  row->update(false);
  EXPECT_EQ(row->minimumWidth(), wide);
  row->recomputeMinimumWidth(true, false);
  EXPECT_EQ(row->minimumWidth(), 280);

  // The detail line counts too.
  connection->totals = {std::string(60, '9') + " MB", "1 KB"};
  // Puts the long totals into the detail field before the width is recomputed from it; the title
  // may stay as it is.
  row->update(true);
  row->recomputeMinimumWidth(false, false);
  // Detail and time share a line, so both widths count, with a gap of 12 and the classic margin of
  // 14.
  double detail = row->infoField->frame().x() + fitting(row->infoField) + 12 + fitting(row->timeField) + 14;
  EXPECT_EQ(row->minimumWidth(), 15 * std::ceil(detail / 15));
}

// Highlighting wins over the appearance and turns labels and graph white. Otherwise the appearance
// picks the graph's base colour, black in light and white in dark, and disabling a row changes its
// labels but not its graph. The three alphas are for incoming, outgoing and line colour, in that
// order.
TEST_F(ConnectionRowTest, ColoursOfLabelsAndGraph) {
  struct Case {
    platform::Appearance appearance;
    bool enabled, highlighted;
    Color status, detail;
    double graphAlpha[3];
    bool whiteGraph;
  };
  const Color white = Color::whiteColor();
  const auto light = platform::Appearance::aqua(), dark = platform::Appearance::darkAqua();
  const Case cases[] = {
      {light, true, true, white, white, {0.9, 0.6, 0.3}, true},
      {dark, true, true, white, white, {0.9, 0.6, 0.3}, true},
      {light, true, false, Color::secondaryLabelColor(), Color::disabledControlTextColor(), {0.5, 0.3, 0.05}, false},
      {light, false, false, Color::tertiaryLabelColor(), Color::tertiaryLabelColor(), {0.5, 0.3, 0.05}, false},
      {dark, true, false, white, white, {0.5, 0.3, 0.05}, true},
      {dark, false, false, Color::tertiaryLabelColor(), Color::disabledControlTextColor(), {0.5, 0.3, 0.05}, true},
  };
  connection->state = State::connected;
  for (const Case& c : cases) {
    auto row = makeRow(true);
    row->setEnabled(c.enabled);
    if (c.highlighted) row->showHighlight();
    // The appearance changes last, on a row already enabled and highlighted, so the colours must
    // be worked out again from all three and not only when the row is made.
    row->setAppearance(c.appearance);
    SCOPED_TRACE(::testing::Message() << c.appearance.isDark() << c.enabled << c.highlighted);
    EXPECT_EQ(row->statusField()->textColor(), c.status);
    EXPECT_EQ(row->infoField->textColor(), c.detail);
    EXPECT_EQ(row->timeField->textColor(), c.detail);
    const Color base = c.whiteGraph ? white : Color::blackColor();
    EXPECT_EQ(row->graphView->inColor, base.withAlphaComponent(c.graphAlpha[0]));
    EXPECT_EQ(row->graphView->outColor, base.withAlphaComponent(c.graphAlpha[1]));
    EXPECT_EQ(row->graphView->lineColor, base.withAlphaComponent(c.graphAlpha[2]));
  }
  // In the paler look of an open submenu the row keeps its own colours.
  auto row = makeRow(true);
  // The highlight is still showing after the mode changes; it is the mode that decides whether the
  // labels turn white.
  row->showHighlight();
  row->highlightView()->setMode(TamberlynMenuHighlightView::Mode::selection);
  EXPECT_EQ(row->statusField()->textColor(), Color::secondaryLabelColor());
}

TEST_F(ConnectionRowTest, GraphStyleFromTheSetting) {
  struct Case {
    const char* setting;
    GraphStyle style;
  };
  // Values match exactly, so "Line" and the empty string end as bars. A row set to "none" still
  // has a graph view to ask, only hidden.
  for (Case c : {Case{"none", GraphStyle::none}, Case{"bar", GraphStyle::bar}, Case{"line", GraphStyle::line},
                 Case{"Line", GraphStyle::bar}, Case{"", GraphStyle::bar}, Case{"area", GraphStyle::bar}}) {
    settings->graphStyle = c.setting;
    connection->state = State::connected;
    auto row = makeRow(true);
    EXPECT_EQ(row->graphView->graphStyle, c.style) << c.setting;
  }
  EXPECT_EQ(TamberlynConnectionMenuMenuItemGraphView::graphStyleFromRawValue("line"), GraphStyle::line);
  // The parser reports an unknown value as nothing; falling back to bars is the row's own step, as
  // the cases above show.
  EXPECT_EQ(TamberlynConnectionMenuMenuItemGraphView::graphStyleFromRawValue("bars"), std::nullopt);
}

}  // namespace

namespace {

// The whole tree of both kinds: drawing order, frames, hidden parts and the state's
// accessibility label.
TEST_F(ConnectionRowTest, TreeDumpOfBothKinds) {
  // State, address and time are set before the row is made. Traffic is left alone, so the detail
  // line shows the fake connection's own "0 KB" figures.
  connection->state = State::connected;
  connection->v4 = corvantis::IPNetwork::fromString("10.8.0.6", 24);
  connection->time = "3 min";
  auto active = makeRow(true);
  active->update(true);  // as the status item does when the menu opens
  // The highlight comes first, behind the labels. The separator is missing from the dump although
  // an active row has one, because it is not a child of the row.
  EXPECT_EQ(platform::HeadlessHost::dumpTree(*active),
            "TamberlynConnectionMenuItem (0, 0, 400, 66) minimumWidth=280\n"
            "  TamberlynMenuHighlightView (0, 0, 400, 66) hidden material=4 emphasized mode=highlight\n"
            "  ConnectionMenuTextFieldCell (34, 42, 352, 19) text=\"Office\"\n"
            "  TamberlynMenuItemIcon (14, 42, 20, 19) image=\"menu_connected\" tint=labelColor\n"
            "  ConnectionMenuTextFieldCell (34, 42, 352, 15) label=\"Connected\" text=\"Connected\"\n"
            "  ConnectionMenuTextFieldCell (34, 23, 352, 18) text=\"3 min\"\n"
            "  ConnectionMenuTextFieldCell (34, 23, 352, 18) text=\"10.8.0.6  |  \u2193 0 KB \u2191 0 KB\"\n"
            "  TamberlynConnectionMenuMenuItemGraphView (36, 2, 347, 18) style=bar\n");
  // The active row has been dumped by now, so the shared connection can change for the tree row.
  // That row's minimum of 195 is below 280: the floor holds for active rows only.
  connection->state = State::disconnected;
  EXPECT_EQ(platform::HeadlessHost::dumpTree(*makeRow(false)),
            "TamberlynConnectionMenuItem (0, 0, 400, 23) minimumWidth=195\n"
            "  TamberlynMenuHighlightView (0, 0, 400, 23) hidden material=4 emphasized mode=highlight\n"
            "  ConnectionMenuTextFieldCell (34, 2, 352, 19) text=\"Office\"\n"
            "  TamberlynMenuItemIcon (14, 2, 20, 19) image=\"menu_disconnected\" tint=labelColor\n"
            "  ConnectionMenuTextFieldCell (34, 2, 352, 17) label=\"Disconnected\" text=\"Disconnected\"\n");
}

}  // namespace
