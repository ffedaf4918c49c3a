/*
 * Exercises typed settings and the bulk conversion of property lists over a defaults store. Each
 * test, or each table row in the conversion tests, builds a PrivateUserSettings under its own
 * temporary root, so no stored value leaks from one to the next. The checks look from two sides:
 * the raw store, through object() and persistentDomain(), and the typed view, through
 * wrappedValue(). Values enter either by a typed setter or by convertPropertyListValues() on the
 * backend, and a typed read falls back to the registered default when the stored value does not
 * fit.
 */
#include "Tamberlyn/Shell/UserSettings.hpp"

#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <cmath>
#include <limits>

using namespace shelltest;
using platform::PropertyList;
using tamberlyn::UserSettings;
using tamberlyn::testing::PrivateUserSettings;

namespace {

using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

TEST(UserSettings, AFreshUserReadsEveryDefault)
{
    TemporaryRoot root;
    PrivateUserSettings user(root.path());
    // Keys are spelled out here instead of being taken from the settings object, so changing a key
    // or a default in the code fails this test. An existing user's stored value is found by that
    // exact key.
    const std::vector<std::pair<std::string, PropertyList>> defaults{
        {"FirstRun", true},
        {"DisplayWelcome", false},
        {"DetailsOnTop", true},
        {"MenuBarIcons", "Default"},
        {"DisableTimeMachine", false},
        {"ReconnectOnWake", true},
        {"ResetNetOnDisconnect", false},
        {"ConnectionOrder", Array{}},
        {"KeyChainSupport", true},
        {"IdleTime", 10},
        {"DisconnectOnIdle", false},
        {"RememberUsername", false},
        {"LastUsername", ""},
        {"ReachabilityCheckTimeout", 10},
        {"AutoDisableDHCP", true},
        {"ConnectOnWakeDelay", 4},
        {"OpenVPNVer", "Automatic"},
        {"OfferedToImportApps", false},
        {"MenuDisplayIPAddress", "ipv4"},
        {"MenuDisplayTraffic", "totals"},
        {"BlockIPv6", false},
        {"ImportConnectionWithScripts", "ask"},
        {"ConnectionScriptTimeout", 60},
        {"MenuGraphStyle", "bar"},
        {"LastManagedBundleTime", 0},
        {"TapDriver", "automatic"},
        {"ConfirmOnQuit", true},
        {"AllowURLControl", false},
        {"EnableBetaUpdates", false},
        {UserSettings::automaticUpdateChecksKey, true},
        {"UndeletedPreconfigureSource", Dictionary{}},
    };
    // The lookup goes through the raw store, which shows that the defaults are registered there
    // and do not come from the typed accessors alone.
    for (const auto& [key, value] : defaults) EXPECT_EQ(user.defaults->object(key), value) << key;
    // The persistent domain holds just what was written. If building the settings stored the
    // defaults, a user's file would pin today's values and a later change of default would not
    // reach that user.
    EXPECT_TRUE(user.defaults->persistentDomain().empty()) << "defaults are registered, not stored";
    EXPECT_EQ(user.settings->idleTime.wrappedValue(), 10u);
    EXPECT_EQ(user.settings->menuBarIcons.wrappedValue(), "Default");
    EXPECT_TRUE(user.settings->connectionOrder.wrappedValue().value.empty());
    // The shared instance must be the one the fixture made, so that code calling shared() during a
    // test works on the private store.
    EXPECT_EQ(UserSettings::shared(), user.settings);
}

TEST(UserSettings, WritesGoStraightToTheDefaultsAndRemovingTheKeyBringsTheDefaultBack)
{
    TemporaryRoot root;
    PrivateUserSettings user(root.path());
    user.settings->idleTime.setWrappedValue(25);
    // The braces nest, from the outside in, as the wrapper with its value member, the list, one
    // dictionary, then its key and value pairs. The list therefore has a single entry, which is
    // why at(0) below finds "Work".
    user.settings->connectionOrder.setWrappedValue({{{{"type", "folder"}, {"name", "Work"}}}});
    EXPECT_EQ(user.defaults->persistentDomain().at("IdleTime"), PropertyList(25));
    EXPECT_EQ(user.settings->idleTime.wrappedValue(), 25u);
    EXPECT_EQ(user.settings->connectionOrder.wrappedValue().value.at(0).at("name"), PropertyList("Work"));

    // Another settings object over the same defaults sees the value: nothing is cached.
    UserSettings other(user.backend);
    EXPECT_EQ(other.idleTime.wrappedValue(), 25u);

    // The removal goes past the settings object, straight to the store. With the stored 25 gone,
    // the lookup falls through to the registered 10, with no reset call on the setting.
    user.defaults->removeObject("IdleTime");
    EXPECT_EQ(user.settings->idleTime.wrappedValue(), 10u);
}

// Each preconfigured value and what ends up stored under its key (nothing: skipped).
struct Conversion {
    // Labels the row in failure messages and plays no part in the conversion.
    const char* what;
    PropertyList value;
    std::optional<PropertyList> stored;
};

TEST(ConvertPropertyListValues, EachValueIsStoredAsTheFirstTypeItConvertsToExactly)
{
    const platform::Data bytes{1, 2, 3};
    const platform::Date date{std::chrono::seconds(1'700'000'000)};
    // The largest 64-bit unsigned value does not fit a signed 64-bit integer, so this row reaches
    // the unsigned type.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The order of the types shows in the rows: Bool comes before Int, and Int before the real
    // types. So 1 becomes true, 30 is no Bool and stays an integer, and 3.0 is whole and becomes
    // the integer 3. A list is converted as one unit: {1, 0} fits Bool throughout, while {1, 2}
    // does not because of the 2, so both its elements stay integers. A list with no common element
    // type is skipped, not stored in part.
    const std::vector<Conversion> cases{
        {"text", "yes", PropertyList("yes")},
        {"a Boolean", true, PropertyList(true)},
        {"the number 1 is a Bool", 1, PropertyList(true)},
        {"the number 0 is a Bool", 0, PropertyList(false)},
        {"the real 1.0 is a Bool", 1.0, PropertyList(true)},
        {"an integer", 30, PropertyList(30)},
        {"a negative integer", -5, PropertyList(-5)},
        {"an integer past Int is a UInt", huge, PropertyList(huge)},
        {"a whole real is an Int", 3.0, PropertyList(3)},
        {"a real a Float holds", 2.5, PropertyList(2.5)},
        {"a real only a Double holds stays exact", 0.1, PropertyList(0.1)},
        {"bytes", bytes, PropertyList(bytes)},
        {"a date", date, PropertyList(date)},
        {"a list of text", Array{"a", "b"}, PropertyList(Array{"a", "b"})},
        {"numbers 0 and 1 make a list of Bool", Array{1, 0}, PropertyList(Array{true, false})},
        {"a list of integers", Array{1, 2}, PropertyList(Array{1, 2})},
        {"a list of reals", Array{0.5, 0.1}, PropertyList(Array{0.5, 0.1})},
        {"an empty list", Array{}, PropertyList(Array{})},
        {"a list mixing text and numbers", Array{"a", 1}, std::nullopt},
        {"a list of lists", Array{Array{1}}, std::nullopt},
        {"a dictionary is stored whole", Dictionary{{"n", 1}, {"inner", Dictionary{{"x", "y"}}}},
         PropertyList(Dictionary{{"n", 1}, {"inner", Dictionary{{"x", "y"}}}})},
        {"a list of dictionaries", Array{Dictionary{{"a", 1}}, Dictionary{}},
         PropertyList(Array{Dictionary{{"a", 1}}, Dictionary{}})},
        {"a list mixing dictionaries and text", Array{Dictionary{}, "x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new root and store for each row, since all rows write the same "Key" and a skipped
        // value would otherwise show the previous row's result.
        TemporaryRoot root;
        PrivateUserSettings user(root.path());
        tamberlyn::convertPropertyListValues({{"Key", c.value}}, *user.backend);
        // Reading the persistent domain separates "nothing was stored" from "stored", a difference
        // that a lookup falling back to defaults could hide.
        const auto domain = user.defaults->persistentDomain();
        const auto found = domain.find("Key");
        const std::optional<PropertyList> stored =
            found == domain.end() ? std::nullopt : std::optional<PropertyList>(found->second);
        EXPECT_EQ(stored, c.stored) << c.what;
        // The kind is checked on its own so that the row does not depend on equality to tell the
        // Boolean true from the number 1, or the integer 3 from the real 3.0. A skipped value has
        // no kind to compare.
        if (stored && c.stored) EXPECT_EQ(stored->kind(), c.stored->kind()) << c.what;
    }
}

// A converted value read through a setting of another type gives the setting's default.
TEST(ConvertPropertyListValues, SettingsReadTheConvertedTypes)
{
    struct Case {
        const char* key;
        PropertyList value;
        PropertyList read; // what the typed setting then gives
    };
    // The expected reads follow from two steps, first the stored type and then the typed read. For
    // IdleTime, 1 is stored as true and reads as the default 10, while 30 is stored as an integer
    // and reads as 30. For ConnectOnWakeDelay, 60.0 is first stored as the integer 60, which the
    // setting can then read.
    const std::vector<Case> cases{
        {"IdleTime", 1, 10},          // stored as a Bool: not a number, the default answers
        {"IdleTime", 30, 30},         // stored as an Int
        {"IdleTime", -3, 10},         // an Int that no UInt holds
        {"FirstRun", 0, false},       // a Bool
        {"FirstRun", 2, true},        // an Int is no Bool: the default
        {"MenuBarIcons", 5, "Default"},
        {"ConnectOnWakeDelay", 60.0, 60},
    };
    for (const auto& c : cases) {
        TemporaryRoot root;
        PrivateUserSettings user(root.path());
        // The second entry has a key that no setting declares. It must be stored as well, so
        // conversion does not filter by known settings.
        tamberlyn::convertPropertyListValues({{c.key, c.value}, {"UnknownKey", "kept"}}, *user.backend);
        EXPECT_EQ(user.defaults->persistentDomain().at("UnknownKey"), PropertyList("kept"));
        const std::string key = c.key;
        // Each setting has its own C++ type, so the key picks the accessor by hand. A row with a
        // new key needs a branch here, or the comparison sees an empty PropertyList.
        PropertyList read;
        if (key == "IdleTime") read = PropertyList(user.settings->idleTime.wrappedValue());
        if (key == "ConnectOnWakeDelay") read = PropertyList(user.settings->connectOnWakeDelay.wrappedValue());
        if (key == "FirstRun") read = PropertyList(user.settings->firstRun.wrappedValue());
        if (key == "MenuBarIcons") read = PropertyList(user.settings->menuBarIcons.wrappedValue());
        EXPECT_EQ(read, c.read) << c.key << " " << c.value.debugDescription();
    }
}

} // namespace
