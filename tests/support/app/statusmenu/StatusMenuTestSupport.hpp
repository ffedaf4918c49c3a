// Doubles for what the rows reach outside themselves (their menu, their connection, the
// settings) and a fixture with a fake clock, the application's row icons and the light look.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"
#include "Tamberlyn/StatusMenu/MenuRowConnection.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/ui/Appearance.hpp"
#include "platform/ui/Image.hpp"

namespace tamberlyn::testing {

// A menu that records what its rows ask of it.
class RecordingMenu : public TamberlynMenuRowOwner, public std::enable_shared_from_this<RecordingMenu> {
 public:
  std::vector<std::shared_ptr<TamberlynMenuItem>> items;
  // Starts true, so rows act as if in an open menu without a call to show. show and close change
  // it, and a test may set it directly.
  bool visible = true;
  bool pointerInsideOpenSubmenu = false;
  bool indicatorActive = false;
  bool ignoresMouse = false;
  bool ignoresKeys = false;
  // These three only count calls; nothing is laid out, aligned or drawn.
  int layouts = 0;
  int alignments = 0;
  int shows = 0;
  std::vector<bool> closes;  // the `all` of every close
  // Weak, so selectedItem returns null once the row is gone.
  std::weak_ptr<TamberlynMenuItem> selected;
  std::shared_ptr<TamberlynMenuRowOwner> open;
  std::weak_ptr<TamberlynMenuItem> parent;

  // Sets both directions of the link, the list entry and the row's superMenu. The menu must be
  // owned by a shared_ptr, as the fixture's is, or shared_from_this throws.
  void add(const std::shared_ptr<TamberlynMenuItem>& row) {
    items.push_back(row);
    row->superMenu = shared_from_this();
  }

  std::size_t menuItemCount() const override { return items.size(); }
  bool menuVisible() const override { return visible; }
  // Counts the request without noting which row made it.
  void updateLayout(TamberlynMenuItem&) override { ++layouts; }
  void alignSymbolIconWidths() override { ++alignments; }
  std::shared_ptr<TamberlynMenuItem> selectedItem() const override { return selected.lock(); }
  void setSelectedItem(std::shared_ptr<TamberlynMenuItem> item) override { selected = item; }
  std::shared_ptr<TamberlynMenuRowOwner> openSubMenu() const override { return open; }
  void setOpenSubMenu(std::shared_ptr<TamberlynMenuRowOwner> menu) override { open = std::move(menu); }
  std::shared_ptr<TamberlynMenuItem> parentMenuItem() const override { return parent.lock(); }
  bool mouseIsInsideOpenSubmenu() const override { return pointerInsideOpenSubmenu; }
  bool scrollIndicatorIsActive() const override { return indicatorActive; }
  // The point is ignored and the menu counts as visible at once. The parent is replaced on each
  // call, so a null parentItem clears it.
  void show(platform::Point, std::shared_ptr<TamberlynMenuItem> parentItem) override {
    ++shows;
    parent = parentItem;
    visible = true;
  }
  // Records the flag but does not pass it on to a parent or an open submenu. selected and open
  // keep their values, so a test can still inspect them afterwards.
  void close(bool all) override {
    closes.push_back(all);
    visible = false;
    parent.reset();
  }
  void setIgnoresMouseEventsInChain(bool ignores) override { ignoresMouse = ignores; }
  void setIgnoresKeyboard(bool ignores) override { ignoresKeys = ignores; }
};

// Answers each question from a public field, so a test sets the field and then lets the row read
// it. By default it is a disconnected connection named "Office" with no addresses and no traffic.
class FakeConnection : public MenuRowConnection {
 public:
  std::optional<std::string> name = "Office";
  State state = State::disconnected;
  std::optional<corvantis::IPNetwork> v4, v6;
  std::string time;
  std::pair<std::string, std::string> rates{"0 KB", "0 KB"}, totals{"0 KB", "0 KB"};
  // Sixty zero samples each. The parentheses matter: braces would make a two-element vector
  // holding 60 and 0.
  std::vector<std::uint64_t> in = std::vector<std::uint64_t>(60, 0), out = std::vector<std::uint64_t>(60, 0);

  std::optional<std::string> displayName() const override { return name; }
  // Pairs the state with an empty reason.
  StateWithReason stateWithReason() const override { return {state, {}}; }
  std::optional<corvantis::IPNetwork> ipv4Address() const override { return v4; }
  std::optional<corvantis::IPNetwork> ipv6Address() const override { return v6; }
  std::string connectedTimeShortDescription() const override { return time; }
  std::pair<std::string, std::string> trafficRateStrings() const override { return rates; }
  std::pair<std::string, std::string> menuTrafficTotalStrings() const override { return totals; }
  std::vector<std::uint64_t> trafficInRates() const override { return in; }
  std::vector<std::uint64_t> trafficOutRates() const override { return out; }
};

class FakeSettings : public MenuDisplaySettings {
 public:
  // The values a test starts from; assigning a field changes what the next read returns.
  std::string ipAddress = "ipv4", traffic = "totals", graphStyle = "bar", icons = "Default";
  std::string menuDisplayIPAddress() const override { return ipAddress; }
  std::string menuDisplayTraffic() const override { return traffic; }
  std::string menuGraphStyle() const override { return graphStyle; }
  std::string menuBarIcons() const override { return icons; }
};

// Swaps process-wide state (clock, settings, menu generation, appearance, image lookup) for test
// values and puts defaults back afterwards. A derived fixture that overrides SetUp or TearDown has
// to call these too, or the state leaks into the next test.
class StatusMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<platform::FakeClock>();
    // Installed first, so whatever the later steps create already sees the fake time.
    platform::Clock::setCurrent(clock);
    settings = std::make_shared<FakeSettings>();
    MenuDisplaySettings::setShared(settings);
    setMenuGeneration(MenuGeneration::classic);
    platform::Appearance::setSystem(platform::Appearance::aqua());
    const std::filesystem::path resources = std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn";
    platform::Image::setResourceLocator([resources](const std::string& name, int scale) -> std::optional<std::filesystem::path> {
      auto path = resources / (scale == 2 ? name + "@2x.png" : name + ".png");
      if (std::filesystem::exists(path)) return path;
      return std::nullopt;
    });
    menu = std::make_shared<RecordingMenu>();
  }
  void TearDown() override {
    // Has to come first, while the fake clock, the settings and the images that late callbacks may
    // use are still in place.
    advanceMilliseconds(2000);  // nothing scheduled outlives the test
    platform::Image::setResourceLocator({});
    MenuDisplaySettings::setShared(nullptr);
    setMenuGeneration(MenuGeneration::classic);
    platform::Appearance::setSystem(platform::Appearance::aqua());
    // Goes last, so the steps above still run under the fake clock.
    platform::Clock::setCurrent(nullptr);
  }
  // Moves the fake time only; the test does not really wait.
  void advanceMilliseconds(int ms) { clock->advance(std::chrono::milliseconds(ms)); }

  std::shared_ptr<platform::FakeClock> clock;
  std::shared_ptr<FakeSettings> settings;
  std::shared_ptr<RecordingMenu> menu;
};

}  // namespace tamberlyn::testing
