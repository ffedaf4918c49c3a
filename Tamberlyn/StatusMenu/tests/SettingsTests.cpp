#include <gtest/gtest.h>

#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"
#include "platform/foundation/UserDefaults.hpp"

using namespace tamberlyn;

namespace {

// The settings come from the user defaults (here their argument domain, which stays in memory),
// with the defaults the menu expects when a key is not set.
TEST(MenuDisplaySettings, ReadFromTheUserDefaultsWithTheirDefaults) {
  auto& defaults = platform::UserDefaults::standard();
  UserDefaultsMenuDisplaySettings settings;
  defaults.setArguments({"Tamberlyn"});
  if (defaults.object("MenuDisplayIPAddress") || defaults.object("MenuDisplayTraffic") ||
      defaults.object("MenuGraphStyle") || defaults.object("MenuBarIcons"))
    GTEST_SKIP() << "this user's defaults already set the menu's keys";
  EXPECT_EQ(settings.menuDisplayIPAddress(), "ipv4");
  EXPECT_EQ(settings.menuDisplayTraffic(), "totals");
  EXPECT_EQ(settings.menuGraphStyle(), "bar");
  EXPECT_EQ(settings.menuBarIcons(), "Default");

  defaults.setArguments({"Tamberlyn", "-MenuDisplayIPAddress", "ipv6", "-MenuDisplayTraffic", "rates", "-MenuGraphStyle",
                         "line", "-MenuBarIcons", "Mono"});
  EXPECT_EQ(settings.menuDisplayIPAddress(), "ipv6");
  EXPECT_EQ(settings.menuDisplayTraffic(), "rates");
  EXPECT_EQ(settings.menuGraphStyle(), "line");
  EXPECT_EQ(settings.menuBarIcons(), "Mono");
  // Read afresh on every use.
  defaults.setArguments({"Tamberlyn", "-MenuGraphStyle", "none"});
  EXPECT_EQ(settings.menuGraphStyle(), "none");
  defaults.setArguments({"Tamberlyn"});

  // The shared settings are these unless a test or the application puts others in place.
  EXPECT_NE(dynamic_cast<UserDefaultsMenuDisplaySettings*>(MenuDisplaySettings::shared().get()), nullptr);
}

}  // namespace
