/*
 * Builds preference nodes from stored dictionaries and checks the resulting trees: which input
 * yields a node, what happens to bad children, and whether options and parent pointers survive
 * copies and moves. Most trees are compared through shape, which flattens types, names and nesting
 * into one string and leaves out options and parents; those get checks of their own. The last test
 * takes the whole route, from a property list written by Python through the user settings into
 * nodes.
 */
#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

using platform::PropertyList;
using tamberlyn::PreferencesMenuItem;
using tamberlyn::preferencesMenuItemArraysEqual;

namespace {

using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

// A node as type, name and children, for comparing whole trees at a glance.
std::string shape(const PreferencesMenuItem& item)
{
    // A folder named Work that holds connections A and B becomes
    // "folder:Work[openvpn:A,openvpn:B]". A node without children gets no brackets, so an empty
    // folder and one whose children were refused look the same.
    std::string text = item.type + ":" + item.name;
    if (!item.children.empty()) {
        text += "[";
        for (std::size_t i = 0; i < item.children.size(); ++i) {
            text += (i ? "," : "") + shape(item.children[i]);
        }
        text += "]";
    }
    return text;
}

// Stores no type on purpose: the node built from it is expected to have the type "openvpn".
Dictionary connection(const std::string& name) { return {{"name", name}}; }

// Takes any property list value as children, so that a test can also store a string or a mixed
// array there.
Dictionary folder(const std::string& name, PropertyList children)
{
    return {{"type", "folder"}, {"name", name}, {"children", std::move(children)}};
}

TEST(PreferencesMenuItem, BuildsEachStoredForm)
{
    struct Case {
        const char* what;
        Dictionary stored;
        std::optional<std::string> shape;  // nothing: no node
    };
    // Bad children are treated in two ways. An element that is not a dictionary costs the folder
    // its whole list, while a dictionary without a string name drops out alone and its siblings
    // stay. Children stored under a connection are ignored.
    const std::vector<Case> cases{
        {"no name", {{"type", "folder"}}, std::nullopt},
        {"a numeric name", {{"name", 7}}, std::nullopt},
        {"a name only", connection("Home"), "openvpn:Home"},
        {"a connection with children", {{"name", "Home"}, {"children", Array{connection("Inner")}}}, "openvpn:Home"},
        {"another protocol", {{"name", "Lab"}, {"type", "wireguard"}}, "wireguard:Lab"},
        {"a folder with children", folder("Work", Array{connection("A"), folder("Sub", Array{connection("B")})}),
         "folder:Work[openvpn:A,folder:Sub[openvpn:B]]"},
        {"children not an array", folder("Work", "A"), "folder:Work"},
        {"children not all dictionaries", folder("Work", Array{connection("A"), "B"}), "folder:Work"},
        {"a nameless child among others",
         folder("Work", Array{connection("A"), Dictionary{{"name", 3}}, connection("C"), connection("D")}),
         "folder:Work[openvpn:A,openvpn:C,openvpn:D]"},
    };
    for (const auto& c : cases) {
        auto item = PreferencesMenuItem::make(c.stored);
        // Stops the test on a mismatch, since the comparison below reads both optionals.
        ASSERT_EQ(item.has_value(), c.shape.has_value()) << c.what;
        if (item) {
            EXPECT_EQ(shape(*item), *c.shape) << c.what;
        }
    }
}

TEST(PreferencesMenuItem, KeepsOptionsAndParentsAcrossCopies)
{
    Dictionary options{{"uuid", "8F3A"}, {"script", platform::Data{0, 1, 2}}};
    auto built = PreferencesMenuItem::make(
        {{"type", "folder"}, {"name", "Work"}, {"options", options},
         {"children", Array{folder("Sub", Array{connection("B")})}}});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->options, options);
    EXPECT_EQ(built->parent(), nullptr);
    // Options of the wrong kind do not prevent the node; it is built with an empty dictionary.
    EXPECT_TRUE(PreferencesMenuItem::make({{"name", "x"}, {"options", "not a dictionary"}})->options.empty());

    // Children point at the node that holds them, wherever the tree was copied or moved to.
    std::vector<PreferencesMenuItem> list{*built};
    // The first element was made by copying, and this growth may move it to new storage, so both
    // the copy and the move have to set the children's parent pointers anew.
    list.push_back(*built);
    for (const auto& top : list) {
        ASSERT_EQ(top.children.size(), 1u);
        EXPECT_EQ(top.children[0].parent(), &top);
        // One level further down: a copy must correct the pointers in the whole tree, not just
        // those of the top node's children.
        EXPECT_EQ(top.children[0].children[0].parent(), &top.children[0]);
    }
}

TEST(PreferencesMenuItem, ComparesListsByShapeAndName)
{
    // Reads the optional without a check, so each dictionary passed in needs a string name.
    auto node = [](const Dictionary& stored) { return *PreferencesMenuItem::make(stored); };
    // The two arguments vary a name two levels down, which must count, and an option on the top
    // folder, which must not.
    auto tree = [&](const std::string& grandchild, const std::string& option) {
        Dictionary top = folder("Work", Array{folder("Sub", Array{connection(grandchild)}), connection("A")});
        top["options"] = Dictionary{{"uuid", option}};
        return std::vector<PreferencesMenuItem>{node(top), node(connection("Home"))};
    };
    const auto reference = tree("B", "1");
    struct Case {
        const char* what;
        std::vector<PreferencesMenuItem> other;
        bool equal;
    };
    const std::vector<Case> cases{
        {"options differ", tree("B", "2"), true},
        {"a grandchild's name differs", tree("C", "1"), false},
        {"shorter", {reference[0]}, false},
        {"a type differs", {reference[0], node({{"name", "Home"}, {"type", "folder"}})}, false},
        {"both empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferencesMenuItemArraysEqual(reference, c.other), c.equal) << c.what;
        // Compared in both directions, so that the result does not depend on which list is the
        // shorter one.
        EXPECT_EQ(preferencesMenuItemArraysEqual(c.other, reference), c.equal) << c.what;
    }
    EXPECT_TRUE(preferencesMenuItemArraysEqual(reference, reference));
    EXPECT_TRUE(preferencesMenuItemArraysEqual({}, {}));
}

// The stored order as another program writes it: every option kind survives the reading and
// the building untouched.
TEST(PreferencesMenuItem, BuildsTheOrderPlistlibWrote)
{
    shelltest::TemporaryRoot root;
    // The settings below are given only the directory, so the file name must be the one they look
    // for, and the file must exist before they are created.
    const auto file = root.path() / "defaults.plist";
    // In a raw string the backslashes reach Python as written, so Python makes the bytes from \x00
    // and \x01. The text must not contain a closing parenthesis followed directly by a double
    // quote, which would end the literal.
    const std::string script = R"(
import datetime, plistlib, sys
options = {"uuid": "6C1B", "script": b"\x00\x01#!/bin/sh\n", "count": 42, "big": -9000000000,
           "ratio": 0.25, "when": datetime.datetime(2024, 2, 29, 12, 30, 5),
           "nested": {"list": [1, "two", {"three": 3.5}], "flag": True}}
order = [{"type": "folder", "name": "Work", "options": options,
          "children": [{"name": "Office", "options": {"port": 1194}}, {"name": 5},
                       {"type": "folder", "name": "Lab", "children": [{"name": "Bench", "options": options}]}]},
         {"name": "Home"}]
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"ConnectionOrder": order}, f)
)";
    const auto scriptFile = root.path() / "write.py";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Python reads it.
    std::ofstream(scriptFile) << script;
    // Needs python3 with its standard plistlib; a failed run stops the test here.
    ASSERT_EQ(std::system(("python3 " + scriptFile.string() + " " + file.string()).c_str()), 0);

    // Mirrors the Python options value by value. The big number does not fit in 32 bits, hence the
    // explicit 64-bit integer, and the Python time without a zone is expected back as UTC.
    const Dictionary options{
        {"uuid", "6C1B"},
        {"script", platform::Data{0, 1, '#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}},
        {"count", 42},
        {"big", std::int64_t{-9000000000}},
        {"ratio", 0.25},
        {"when", platform::Date(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(12) +
                                std::chrono::minutes(30) + std::chrono::seconds(5))},
        {"nested", Dictionary{{"list", Array{1, "two", Dictionary{{"three", 3.5}}}}, {"flag", true}}},
    };

    tamberlyn::testing::PrivateUserSettings user(root.path());
    std::vector<PreferencesMenuItem> built;
    for (const auto& stored : user.settings->connectionOrder.wrappedValue().value) {
        if (auto item = PreferencesMenuItem::make(stored)) {
            built.push_back(std::move(*item));
        }
    }
    ASSERT_EQ(built.size(), 2u);
    // The child whose name is the number 5 is gone, while Office before it and Lab after it are
    // kept.
    EXPECT_EQ(shape(built[0]), "folder:Work[openvpn:Office,folder:Lab[openvpn:Bench]]");
    EXPECT_EQ(shape(built[1]), "openvpn:Home");
    EXPECT_EQ(built[0].options, options);
    EXPECT_EQ(built[0].children[0].options, (Dictionary{{"port", 1194}}));
    EXPECT_EQ(built[0].children[1].options, Dictionary{});
    // The same options were stored on the top folder and on a connection two levels down, so
    // nesting must not change them.
    EXPECT_EQ(built[0].children[1].children[0].options, options);
    EXPECT_TRUE(built[1].options.empty());
}

} // namespace
