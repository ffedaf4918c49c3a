// The stored-order tree's edits: the dictionary form through a save, removing a connection's
// node, and comparing trees.
#include "Tamberlyn/Preferences/PreferencesMenuItem.hpp"

#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <gtest/gtest.h>

using platform::PropertyList;
using tamberlyn::PreferencesMenuItem;

namespace {

using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

// Writes a tree as one line, so a failed check shows both trees in full. Brackets appear for
// folders only and options are left out: a root holding folder Work with connection 1 gives
// "folder:root[folder:Work[openvpn:1]]".
std::string shape(const PreferencesMenuItem& item)
{
    std::string text = item.type + ":" + item.name;
    if (item.type == "folder") {
        text += "[";
        for (std::size_t i = 0; i < item.children.size(); ++i) {
            text += (i ? "," : "") + shape(item.children[i]);
        }
        text += "]";
    }
    return text;
}

// Carries no type on purpose: the expected trees show that such an entry becomes an "openvpn" one.
Dictionary connection(const std::string& name) { return {{"name", name}}; }
// Leaves out the options key, which a save has to fill in with an empty dictionary.
Dictionary folder(const std::string& name, Array children)
{
    return {{"type", "folder"}, {"name", name}, {"children", std::move(children)}};
}
// The form a save writes: all four keys present, even where options or children are empty.
Dictionary full(const std::string& type, const std::string& name, Dictionary options, Array children)
{
    return {{"type", type}, {"name", name}, {"options", std::move(options)}, {"children", std::move(children)}};
}

// The result of make is dereferenced unchecked, which holds because the root entry has a text
// name; an entry without one is dropped.
PreferencesMenuItem rootOf(Array children) { return *PreferencesMenuItem::make(folder("root", std::move(children))); }

// What a save writes for a tree built from the stored list.
std::vector<Dictionary> savedFrom(const std::vector<Dictionary>& stored)
{
    // Declared before the settings that live under its path, so it is destroyed after them.
    shelltest::TemporaryRoot root;
    tamberlyn::testing::PrivateUserSettings user(root.path());
    Array children(stored.begin(), stored.end());
    // The root itself is not part of the saved list; its children are the top-level entries. The
    // result is read back from the setting, not from the tree.
    rootOf(children).saveAsConnectionOrder();
    return user.settings->connectionOrder.wrappedValue().value;
}

// Stored lists may lack keys or hold wrong types. Each case runs such a list through make and a
// save and compares the dictionaries whole, so a missing or an extra key fails it.
TEST(PreferencesMenuItemTree, SavingNormalisesEveryEntry)
{
    const Dictionary scripts{{"uuid", "6C1B"}, {"script", platform::Data{'#', '!'}}};
    struct Case {
        const char* what;
        std::vector<Dictionary> stored;
        std::vector<Dictionary> saved;
    };
    // In the first case three entries go in and one comes out: the name 5 is no text and the
    // folder has no name at all.
    const std::vector<Case> cases{
        {"an entry without a text name is dropped",
         {{{"name", 5}}, connection("1"), {{"type", "folder"}}},
         {full("openvpn", "1", {}, {})}},
        {"options that are no dictionary become empty",
         {{{"name", "1"}, {"options", "x"}}},
         {full("openvpn", "1", {}, {})}},
        {"a connection's children are dropped",
         {{{"name", "1"}, {"children", Array{connection("2")}}}},
         {full("openvpn", "1", {}, {})}},
        {"other types are kept",
         {{{"name", "1"}, {"type", "wireguard"}}},
         {full("wireguard", "1", {}, {})}},
        {"a folder gets the keys at every depth",
         {folder("Work", {connection("1"), folder("Lab", {})})},
         {full("folder", "Work", {}, {full("openvpn", "1", {}, {}), full("folder", "Lab", {}, {})})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(savedFrom(c.stored), c.saved) << c.what;
    }

    // Complete entries come back unchanged, options and order included.
    const std::vector<Dictionary> complete{
        full("folder", "Work", scripts,
             {full("openvpn", "3", {{"port", 1194}}, {}), full("folder", "Empty", {}, {}), full("openvpn", "1", {}, {})}),
        full("openvpn", "2", {}, {})};
    EXPECT_EQ(savedFrom(complete), complete);
    EXPECT_TRUE(savedFrom({}).empty());
}

// Covers which matches a removal takes, which folders vanish because they became empty, and what
// the erase callback is told.
TEST(PreferencesMenuItemTree, RemovingAConnectionsNode)
{
    struct Case {
        const char* what;
        Array tree;
        std::string removed;
        std::string after;
    };
    // The order of the search shows where a name occurs more than once. With A[1,2], 1, B[1,3] the
    // result is A[1,2], B[3]: the match in B and the one in the root's own list go, while A, which
    // stands before that last match, keeps its 1.
    const std::vector<Case> cases{
        {"a top-level connection", {connection("1"), connection("2")}, "1", "folder:root[openvpn:2]"},
        {"the only child of a nested folder takes that folder, not the outer one",
         {folder("Outer", {folder("Inner", {connection("1")})}), connection("2")}, "1",
         "folder:root[folder:Outer[],openvpn:2]"},
        {"a folder left with other children stays",
         {folder("Work", {connection("1"), connection("2")})}, "2", "folder:root[folder:Work[openvpn:1]]"},
        {"an absent name changes nothing",
         {folder("Work", {connection("1")}), connection("2")}, "9", "folder:root[folder:Work[openvpn:1],openvpn:2]"},
        {"a folder's name is not a connection's",
         {folder("1", {connection("2")})}, "1", "folder:root[folder:1[openvpn:2]]"},
        {"the root stays when emptied", {connection("1")}, "1", "folder:root[]"},
        {"within one list only the last match goes",
         {connection("1"), connection("1")}, "1", "folder:root[openvpn:1]"},
        {"matches in folders after the last match go too",
         {folder("A", {connection("1"), connection("2")}), connection("1"), folder("B", {connection("1"), connection("3")})},
         "1", "folder:root[folder:A[openvpn:1,openvpn:2],folder:B[openvpn:3]]"},
        {"two folders emptied in one list both leave",
         {folder("A", {connection("1")}), folder("B", {connection("1")}), connection("2")}, "1",
         "folder:root[openvpn:2]"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, since the removal edits the tree in place.
        auto root = rootOf(c.tree);
        root.removeItems(c.removed);
        EXPECT_EQ(shape(root), c.after) << c.what;
    }

    // Called on an inner folder, the emptied folder leaves its parent too.
    auto root = rootOf({folder("Work", {connection("1")}), connection("2")});
    // The call erases the very folder it was made on, so a reference to children[0] must not be
    // kept across it. It also needs a working link from the folder to its parent.
    root.children[0].removeItems("1");
    EXPECT_EQ(shape(root), "folder:root[openvpn:2]");

    // A folder appended by the import leaves its parent like a stored one.
    auto built = rootOf({connection("2")});
    // append returns the node just added, so connection 5 lands inside New and not beside it.
    // Removing 5 then empties New, which has to leave the root as well.
    built.append(PreferencesMenuItem("folder", "New")).append(PreferencesMenuItem("openvpn", "5"));
    built.removeItems("5");
    EXPECT_EQ(shape(built), "folder:root[openvpn:2]");

    // Whoever keeps places in the tree hears of each erase, owner and index, before it.
    auto watched = rootOf({connection("0"), folder("A", {connection("1")}), connection("2")});
    std::vector<std::pair<std::string, std::size_t>> erased;
    // The name is copied, as the node passed in may itself be erased next. The index is still
    // within the children because the call comes before the erase.
    watched.removeItems("1", [&](const PreferencesMenuItem& from, std::size_t index) {
        erased.emplace_back(from.name, index);
        EXPECT_LT(index, from.children.size());
    });
    // Connection 1 is index 0 of A. A is then empty and leaves the root, where it stands at index
    // 1 behind connection 0.
    EXPECT_EQ(erased, (std::vector<std::pair<std::string, std::size_t>>{{"A", 0}, {"root", 1}}));
}

// Two trees are equal when types, names and the order of children agree at every depth; a folder's
// options do not count.
TEST(PreferencesMenuItemTree, EqualityLooksAtTypesNamesAndOrder)
{
    const Array base{folder("Work", {connection("1"), connection("2")}), connection("3")};
    Dictionary withOptions = folder("Work", {connection("1"), connection("2")});
    withOptions["options"] = Dictionary{{"uuid", "X"}};
    struct Case {
        const char* what;
        Array other;
        bool equal;
    };
    const std::vector<Case> cases{
        {"the same tree", base, true},
        {"only a folder's options differ", {withOptions, connection("3")}, true},
        {"children in another order", {folder("Work", {connection("2"), connection("1")}), connection("3")}, false},
        {"top level in another order", {connection("3"), folder("Work", {connection("1"), connection("2")})}, false},
        {"a grandchild's name", {folder("Work", {connection("1"), connection("4")}), connection("3")}, false},
        {"a type", {folder("Work", {connection("1"), connection("2")}), Dictionary{{"name", "3"}, {"type", "folder"}}}, false},
        {"one child fewer", {folder("Work", {connection("1")}), connection("3")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rootOf(base) == rootOf(c.other), c.equal) << c.what;
    }
    // Both sides are named root and have no children, so the type alone tells them apart.
    EXPECT_FALSE(*PreferencesMenuItem::make(connection("root")) == rootOf({}));
}

} // namespace
