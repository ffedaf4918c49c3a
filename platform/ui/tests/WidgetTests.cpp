#include <gtest/gtest.h>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/PathControl.hpp"
#include "platform/ui/Stepper.hpp"
#include "platform/ui/TabView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "WindowHostFixture.hpp"

using namespace platform;

TEST(Stepper, StepsByItsIncrementAndStopsOrWrapsAtTheBounds) {
  struct Case {
    const char* name;
    long start, min, max, increment;
    bool wraps, up;
    long expected;
  };
  const Case cases[] = {
      {"up", 10, 0, 60, 5, false, true, 15},
      {"down", 10, 0, 60, 5, false, false, 5},
      {"clamps at the maximum", 58, 0, 60, 5, false, true, 60},
      {"clamps at the minimum", 2, 0, 60, 5, false, false, 0},
      {"stays at the maximum", 60, 0, 60, 1, false, true, 60},
      {"wraps to the minimum", 60, 1, 60, 1, true, true, 1},
      {"wraps to the maximum", 1, 1, 60, 1, true, false, 60},
  };
  for (const auto& c : cases) {
    auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto stepper = std::make_shared<Stepper>(Rect(10, 10, 15, 22));
    root->addSubview(stepper);
    stepper->setMinValue(c.min);
    stepper->setMaxValue(c.max);
    stepper->setIncrement(c.increment);
    stepper->setValueWraps(c.wraps);
    stepper->setIntegerValue(c.start);
    int actions = 0;
    stepper->setAction([&](Control&) { ++actions; });
    HeadlessHost host(root);
    host.click({17, c.up ? 28.0 : 14.0});  // the upper or the lower arrow
    EXPECT_EQ(stepper->integerValue(), c.expected) << c.name;
    EXPECT_EQ(actions, 1) << c.name;
  }
  Stepper s;
  s.setMaxValue(60);
  s.setIntegerValue(900);
  EXPECT_EQ(s.integerValue(), 60);  // set by code, kept within bounds too
  s.setEnabled(false);
  s.stepDown();
  EXPECT_EQ(s.integerValue(), 60);
}

TEST(TextField, IntegerFormatterTakesDigitsOnlyAndShowsTheValueWithinBounds) {
  auto root = std::make_shared<View>(Rect(0, 0, 200, 50));
  auto field = TextField::textFieldWithString("10");
  field->setFrame({0, 0, 80, 22});
  root->addSubview(field);
  auto formatter = std::make_shared<NumberFormatter>();
  formatter->setMinimum(0);
  formatter->setMaximum(999);
  field->setFormatter(formatter);
  HeadlessHost host(root);
  host.click({10, 10});
  host.typeText("a5-");
  EXPECT_EQ(field->stringValue(), "105");
  host.typeText("0");
  long seen = -1;
  field->setAction([&](Control& c) { seen = c.integerValue(); });
  host.pressReturn();
  EXPECT_EQ(field->stringValue(), "999");
  EXPECT_EQ(seen, 999);

  NumberFormatter signedNumbers;
  signedNumbers.setMinimum(-5);
  EXPECT_TRUE(signedNumbers.isPartialStringValid("-"));
  EXPECT_FALSE(signedNumbers.isPartialStringValid("1-"));
  EXPECT_EQ(signedNumbers.numberFromString("-9"), -5);
  EXPECT_EQ(signedNumbers.numberFromString(" 12 "), 12);
  EXPECT_EQ(signedNumbers.numberFromString("1.5"), std::nullopt);
  EXPECT_EQ(signedNumbers.numberFromString(""), std::nullopt);
  EXPECT_EQ(signedNumbers.numberFromString("99999999999999999999999"), std::numeric_limits<long>::max());
}

TEST(PathControl, ShowsTheLastComponentWithAnIconOrNothing) {
  struct Case {
    std::optional<std::filesystem::path> url;
    const char* dump;
  };
  const Case cases[] = {
      {"/home/user/scripts/connected.sh", "PathControl (0, 0, 200, 22) shows=\"connected.sh\" icon"},
      {"/home/user/scripts/", "PathControl (0, 0, 200, 22) shows=\"scripts\" icon"},
      {std::nullopt, "PathControl (0, 0, 200, 22)"},
  };
  for (const auto& c : cases) {
    auto path = std::make_shared<PathControl>(Rect(0, 0, 200, 22));
    path->setURL(c.url);
    EXPECT_EQ(HeadlessHost::dumpTree(*path), std::string(c.dump) + "\n");
  }
  PathControl empty;
  EXPECT_EQ(empty.intrinsicContentSize().width, 0);
}

TEST(TabView, SwitchingTabsShowsTheItemsViewAndTellsTheDelegateOnce) {
  auto root = std::make_shared<View>(Rect(0, 0, 400, 300));
  auto tabs = std::make_shared<TabView>(Rect(0, 0, 400, 300));
  root->addSubview(tabs);
  std::vector<std::shared_ptr<View>> views;
  for (auto label : {"Scripts", "Settings"}) {
    auto item = std::make_shared<TabViewItem>(label);
    item->setLabel(label);
    views.push_back(std::make_shared<View>());
    item->setView(views.back());
    tabs->addTabViewItem(item);
  }
  std::vector<std::string> told;
  tabs->delegate().didSelectTabViewItem = [&](TabView&, TabViewItem& item) { told.push_back(item.label()); };
  EXPECT_EQ(tabs->indexOfSelectedTabViewItem(), 0);
  EXPECT_EQ(views[0]->superview(), tabs.get());
  EXPECT_EQ(views[0]->frame(), tabs->contentRect());

  HeadlessHost host(root);
  Rect second = tabs->rectOfTab(1);
  host.click({second.midX(), second.midY()});
  EXPECT_EQ(told, (std::vector<std::string>{"Settings"}));
  EXPECT_EQ(views[0]->superview(), nullptr);
  EXPECT_EQ(views[1]->superview(), tabs.get());
  host.advanceTime(1);
  host.click({second.midX(), second.midY()});  // already selected: no second notice
  tabs->selectFirstTabViewItem();
  EXPECT_EQ(told, (std::vector<std::string>{"Settings", "Scripts"}));
  EXPECT_NE(host.dumpTree().find("TabView (0, 0, 400, 300) tabs=[\"Scripts\", \"Settings\"] selected=0"),
            std::string::npos);

  // A resized tab view keeps the view in its content rectangle.
  host.resize({500, 300});
  tabs->setFrameSize({500, 300});
  EXPECT_EQ(views[0]->frame(), tabs->contentRect());
}
