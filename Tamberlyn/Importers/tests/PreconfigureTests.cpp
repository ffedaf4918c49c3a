// The launch's import of preconfigured sources on fixture trees: which source runs, the prompt,
// overwrite, append and updatable connections, the preferences, the key, the menu items and
// the saved order.
#include "Tamberlyn/Importers/Preconfigure.hpp"

#include "CorvantisCore/Core/FileHelpers.hpp"
#include "Tamberlyn/Connections/Keychain.hpp"
#include "Tamberlyn/Importers/tests/ImporterTestSupport.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include "tests/support/SecretServiceSession.hpp"

#include <sys/stat.h>

namespace importertest {
namespace {

using platform::PropertyList;
using tamberlyn::Preconfigure;
using tamberlyn::PreferencesMenuItem;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

// Renders a menu tree as one line so a test can compare it with a literal. A folder gives its name
// and its children in brackets, joined by commas, and calls itself for nested folders; a
// connection gives its bare name. A root holding connection 2 and a folder Sub with connection 1
// reads "root[2,Sub[1]]", and a folder without children still shows as "Empty[]".
std::string shape(const PreferencesMenuItem& item)
{
    std::string text = item.type == "folder" ? item.name + "[" : item.name;
    if (item.type == "folder") {
        for (std::size_t i = 0; i < item.children.size(); ++i) text += (i ? "," : "") + shape(item.children[i]);
        text += "]";
    }
    return text;
}

// Names the three places a source may lie and prepares the state an import meets. Library and
// order are set separately: existing() writes a configuration to disk and leaves the saved order
// alone, so a test that cares about the tree must call order() as well.
class PreconfigureTest : public ImporterTest {
protected:
    fs::path beside() const { return bundle.parent_path() / "Preconfigure"; }
    fs::path userSource() const { return home / "Preconfigure"; }
    // Unlike the other two, this source survives its import, so a repeat has to be held back by
    // the recorded creation time.
    fs::path managed() const { return root.path() / "system" / "tamberlyn.Managed"; }

    // A library connection with its display name, marked updatable when asked.
    void existing(const std::string& uid, const std::string& name, bool updatable = false)
    {
        // The folder's name is the identifier, while the display name lives in a comment line
        // inside the file. The lines go ahead of the configuration text, and without the
        // autoupdate line the connection counts as the user's own.
        write(library() / uid / "config.conf",
              "#tamberlyn name " + name + "\n" + (updatable ? "#tamberlyn autoupdate true\n" : "") + configuration());
    }
    void order(const Array& children)
    {
        // Takes the top-level nodes without the "root" folder, which appears again when the tree
        // is read back. Each child must be a dictionary, since the result of asDictionary() is
        // dereferenced unchecked.
        corvantis::SettingsDictionaryAnyArrayType stored;
        for (const auto& child : children) stored.value.push_back(*child.asDictionary());
        // Replaces the whole stored order, so order({}) clears what an earlier round left.
        user.settings->connectionOrder.setWrappedValue(stored);
    }
    // Reads the tree back through the importer's own reader, so a comparison covers what was
    // stored and how it is understood again.
    std::string savedTree() const { return shape(Preconfigure::currentConnectionTree()); }
    bool markedUpdatable(const std::string& uid) const
    {
        // A plain text search for the same line that existing() writes, so the two must keep the
        // same spelling.
        return readAll(library() / uid / "config.conf").find("#tamberlyn autoupdate true") != std::string::npos;
    }
};

// A node without a type stands for a connection, and its "name" holds the identifier, not the
// display name: the saved tree shows "1" where the library shows "Work".
Dictionary connectionNode(const std::string& uid) { return {{"name", uid}}; }
Dictionary folderNode(const std::string& name, Array children)
{
    // A folder is told apart by its type, and here "name" is the title that is shown. The children
    // are taken by value so that they can be moved in.
    return {{"type", "folder"}, {"name", name}, {"children", std::move(children)}};
}

TEST(SortURLsByLastPathComponent, ScalarValuesAfterCompositionStably)
{
    // By scalar value B is 0x42, the underscore 0x5F, a 0x61 and é 0xE9. The letter e with a
    // combining accent composes to that same é, so the two files tie and /z stays ahead of /w, as
    // /y stays ahead of /v for the two named B.
    std::vector<fs::path> urls{"/x/a.ovpn", "/y/B.ovpn", "/z/\xC3\xA9.ovpn", "/w/e\xCC\x81.ovpn", "/v/B.ovpn", "/u/_.ovpn"};
    tamberlyn::sortURLsByLastPathComponent(urls);
    EXPECT_EQ(urls, (std::vector<fs::path>{"/y/B.ovpn", "/v/B.ovpn", "/u/_.ovpn", "/x/a.ovpn", "/z/\xC3\xA9.ovpn",
                                           "/w/e\xCC\x81.ovpn"}))
        << "upper case first, equal keys (composed and decomposed too) in their order";
}

TEST_F(PreconfigureTest, OnlyTheSourceBesideTheApplicationRunsAndOnlyItIsDeleted)
{
    // Both sources are present from the start, so the first call has a real choice to make.
    write(beside() / "Connections-Append" / "Beside.ovpn", configuration());
    write(userSource() / "Connections-Append" / "User.ovpn", configuration());

    // One call handles one source: the user's folder is left alone even though it holds something
    // to import.
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Beside"}}));
    EXPECT_FALSE(fs::exists(beside()));
    EXPECT_TRUE(fs::exists(userSource()));

    // With the first source gone, the same call now reaches the user's folder. Identifier 1 is
    // taken, so the newcomer gets 2 and is put at the end of the tree.
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Beside"}, {"2", "User"}}));
    EXPECT_FALSE(fs::exists(userSource()));
    EXPECT_EQ(savedTree(), "root[1,2]");
}

TEST_F(PreconfigureTest, TheManagedSourceRunsOncePerCreationTimeAndStays)
{
    write(managed() / "Connections-Append" / "Managed.ovpn", configuration());
    // The setting holds whole seconds, so the folder's creation time is cut down to seconds before
    // it is compared or stored.
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                             corvantis::creationDate(managed())->time_since_epoch()).count();
    // The folder without a name is a probe for saving: a save drops it, so finding it still there
    // shows that nothing was written.
    order({connectionNode("9"), Dictionary{{"type", "folder"}}});
    const auto before = user.settings->connectionOrder.wrappedValue();

    // A recorded time equal to the folder's own means that this source has been imported already.
    user.settings->lastManagedBundleTime.setWrappedValue(static_cast<std::uint64_t>(created));
    Preconfigure::importBundledConnections();
    EXPECT_TRUE(libraryNames().empty());
    EXPECT_EQ(user.settings->connectionOrder.wrappedValue(), before) << "a stop writes nothing, not even the order";

    // One second less than the folder's time makes the source count as new, and the run then
    // records the real time.
    user.settings->lastManagedBundleTime.setWrappedValue(static_cast<std::uint64_t>(created - 1));
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Managed"}}));
    EXPECT_EQ(user.settings->lastManagedBundleTime.wrappedValue(), static_cast<std::uint64_t>(created));
    EXPECT_TRUE(fs::exists(managed())) << "a managed source is never deleted";
    EXPECT_EQ(savedTree(), "root[9,1]") << "the nameless entry is dropped by the save";

    // Nothing is reset here: the time stored by the previous call is what stops this one.
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames().size(), 1u) << "not again until it is made anew";
}

TEST_F(PreconfigureTest, TheBundledConnectionsPromptAndItsThreeAnswers)
{
    // The answer is the index of the button in the alert: 0 for Overwrite, 1 for Ignore, 2 for
    // Append.
    struct Case {
        const char* what;
        bool emptyLibrary;
        int answer;
        std::map<std::string, std::string> names;
        std::string tree;
        std::size_t alerts;
    };
    // The first case is set to answer Ignore, so Work arriving anyway shows that nobody was asked.
    // With Overwrite the old Work gives up identifier 2 and the new one takes it, so the tree
    // looks as it did before with 3 added. With Append the old Work stays and the newcomer becomes
    // "Work 1" under identifier 3.
    const std::vector<Case> cases{
        {"an empty library takes them without asking", true, 1, {{"1", "Work"}, {"2", "Extra"}}, "root[1,2]", 0},
        {"Overwrite replaces the same name", false, 0, {{"1", "Home"}, {"2", "Work"}, {"3", "Extra"}}, "root[1,2,3]", 1},
        {"Ignore takes nothing from that folder, the others still", false, 1, {{"1", "Home"}, {"2", "Work"}, {"3", "Extra"}},
         "root[1,2,3]", 1},
        {"Append numbers the newcomer", false, 2,
         {{"1", "Home"}, {"2", "Work"}, {"3", "Work 1"}, {"4", "Extra"}}, "root[1,2,3,4]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // The rounds share one fixture, so the library, the alerts and the order are all put back
        // here; a leftover identifier would shift the numbers the next case expects.
        fs::remove_all(library(), ignored);
        fs::create_directories(library());
        // Keeps the count and the index 0 below about this round alone.
        fake.alerts.clear();
        fake.alertAnswer = c.answer;
        order({});
        if (!c.emptyLibrary) {
            existing("1", "Home");
            existing("2", "Work");
            order({connectionNode("1"), connectionNode("2")});
        }
        // The source has to be written anew in each round, because a finished import deletes it.
        write(beside() / "Connections" / "Work.ovpn", configuration("198.51.100.1"));
        // This folder asks nothing, so Extra must arrive whatever was answered for the other one.
        write(beside() / "Connections-Append" / "Extra.ovpn", configuration());

        Preconfigure::importBundledConnections();
        EXPECT_EQ(libraryNames(), c.names);
        EXPECT_EQ(savedTree(), c.tree);
        ASSERT_EQ(fake.alerts.size(), c.alerts);
        // In the round without a prompt the list is empty and must not be indexed.
        if (c.alerts) {
            EXPECT_EQ(fake.alerts[0].title, "Import Bundled Connections?");
            EXPECT_EQ(fake.alerts[0].buttons, (std::vector<std::string>{"Overwrite", "Ignore", "Append"}));
        }
    }
}

TEST_F(PreconfigureTest, OverwriteReplacesByNameWhereverTheOldNodeWasAndAppendNumbers)
{
    existing("1", "Work");
    existing("2", "Home");
    // The old Work sits inside a folder of its own, so replacing it has to search below the top
    // level and then deal with a folder left without children.
    order({folderNode("Office", {connectionNode("1")}), connectionNode("2")});
    // The new nodes go into a folder that comes after the one the old node empties.
    write(beside() / "Connections-Overwrite" / "Sub" / "Work.ovpn", configuration("198.51.100.7"));
    // Two newcomers share a name that is already taken. The first becomes "Home 1", and the second
    // must count that one too and becomes "Home 2".
    write(beside() / "Connections-Append" / "Home.ovpn", configuration());
    write(beside() / "Connections-Append" / "More" / "Home.ovpn", configuration());

    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(),
              (std::map<std::string, std::string>{{"1", "Work"}, {"2", "Home"}, {"3", "Home 1"}, {"4", "Home 2"}}));
    // Name and identifier are the same before and after, so the address inside the file is what
    // shows that the new configuration is there.
    EXPECT_NE(readAll(library() / "1" / "config.conf").find("198.51.100.7"), std::string::npos)
        << "the old folder went and its identifier was free again";
    // Office lost its single child and is gone, and 2 keeps its place. Then come the overwriting
    // set with its folder Sub, and the appended files, 3 at the top and 4 in More.
    EXPECT_EQ(savedTree(), "root[2,Sub[1],3,More[4]]") << "the emptied folder left the tree";
}

TEST_F(PreconfigureTest, UpdatableConnectionsAreAllReplacedEvenByFewer)
{
    // Alpha and Beta are marked and must go although no file names them. Gamma is not marked but
    // shares the new file's name, and Keep has neither reason to go.
    existing("1", "Alpha", true);
    existing("2", "Beta", true);
    existing("3", "Gamma");
    existing("4", "Keep");
    order({folderNode("Managed", {connectionNode("1"), connectionNode("2")}), connectionNode("3"), connectionNode("4")});
    write(beside() / "Connections-Updatable" / "Gamma.ovpn", configuration("198.51.100.3"));

    Preconfigure::importBundledConnections();
    // Removing three connections frees 1, 2 and 3, and the newcomer takes the lowest of them. Old
    // identifiers therefore say nothing about which connection they now belong to.
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Gamma"}, {"4", "Keep"}}));
    // The file in the source has no such mark; the import adds it, which is how the next set can
    // find this connection and replace it.
    EXPECT_TRUE(markedUpdatable("1"));
    EXPECT_FALSE(markedUpdatable("4"));
    // The folder Managed lost both children and left the tree, and the new node follows the one
    // that stayed.
    EXPECT_EQ(savedTree(), "root[4,1]");

    // The next set replaces the marked one that came in.
    write(beside() / "Connections-Updatable" / "Delta.ovpn", configuration());
    write(beside() / "Connections-Updatable" / "Epsilon.ovpn", configuration());
    // Gamma goes because of its mark, although neither new file bears its name. Its identifier 1
    // passes to Delta, Epsilon takes 2, and both stand after Keep.
    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Delta"}, {"2", "Epsilon"}, {"4", "Keep"}}));
    EXPECT_EQ(savedTree(), "root[4,1,2]");
}

TEST_F(PreconfigureTest, TheWalkSortsNamesBuildsFoldersAndTakesOnlyConfigurationFiles)
{
    // Names sort by scalar value over files and folders together: .hidden.ovpn, B.ovpn, Bundle,
    // Empty, Group, a.ovpn. "B.ovpn" comes before "Bundle" because the dot is lower than the u,
    // and identifiers are given out in the same order.
    const fs::path in = beside() / "Connections-Append";
    write(in / "a.ovpn", configuration());
    write(in / "B.ovpn", configuration());
    write(in / ".hidden.ovpn", configuration());
    // The extension is compared with its case, so this file is passed over, as are the text file
    // and the certificate.
    write(in / "upper.OVPN", configuration());
    write(in / "notes.txt", configuration());
    write(in / "ca.crt", "CA\n");
    // A folder that holds config.conf is one connection, not a folder of the tree: other.ovpn
    // beside it brings no second one, and the connection gets the name "Imported Connection".
    write(in / "Bundle" / "config.conf", configuration());
    write(in / "Bundle" / "other.ovpn", configuration());
    write(in / "Group" / "inner.conf", configuration());
    // A folder without files still becomes a node, shown as "Empty[]".
    fs::create_directories(in / "Empty");
    write(root.path() / "outside" / "linked.ovpn", configuration());
    // Both links lead to a valid configuration, so being a link is the sole reason to leave them
    // out.
    fs::create_symlink(root.path() / "outside" / "linked.ovpn", in / "linked.ovpn");
    fs::create_directory_symlink(root.path() / "outside", in / "Linked");

    Preconfigure::importBundledConnections();
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{
                                  {"1", ".hidden"}, {"2", "B"}, {"3", "Imported Connection"}, {"4", "inner"}, {"5", "a"}}));
    EXPECT_EQ(savedTree(), "root[1,2,3,Empty[],Group[4],5]") << "no link is followed, in or out";
}

TEST_F(PreconfigureTest, PreferencesKeyMenuItemsAndTheOrderAreWritten)
{
    // Three kinds of key: the order, which must not be taken from a file, a setting the
    // application reads, and a key unknown to it that is still stored.
    const Dictionary preferences{{"ConnectionOrder", Array{Dictionary{{"name", "from-file"}}}},
                                 {"ReconnectOnWake", false},
                                 {"AnyKeyAtAll", "kept"}};
    const auto bytes = platform::PropertyListSerialization::xmlData(PropertyList(preferences));
    fs::create_directories(beside());
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the import reads it.
    std::ofstream(beside() / "com.tamberlynvpn.Tamberlyn.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    write(beside() / "uri_verify.pem", "NEW KEY\n");
    // A key is already installed, so the check below covers replacing it and not merely adding
    // one.
    write(home / "uri_verify.pem", "OLD KEY\n");
    write(beside() / "MenuItems" / "Run.tamberlynmenuitem" / "action.scpt", "#!/bin/sh\n");
    fs::permissions(beside() / "MenuItems" / "Run.tamberlynmenuitem" / "action.scpt", fs::perms::owner_all);
    // No connection 7 exists in the library; the stored order is kept as it is.
    order({connectionNode("7")});

    Preconfigure::importBundledConnections();
    EXPECT_FALSE(user.settings->reconnectOnWake.wrappedValue());
    EXPECT_EQ(user.defaults->object("AnyKeyAtAll"), PropertyList("kept"));
    EXPECT_EQ(savedTree(), "root[7]") << "the file's order never applies";
    EXPECT_EQ(readAll(home / "uri_verify.pem"), "NEW KEY\n");
    EXPECT_TRUE(fs::exists(home / "MenuItems" / "Run.tamberlynmenuitem" / "action.scpt"));
    // A source without any connection folder is used up and deleted like the others.
    EXPECT_FALSE(fs::exists(beside()));
}

TEST_F(PreconfigureTest, MenuItemsReplaceTheUsersAndOnlyValidBundlesAreCopied)
{
    // This test calls the installing step directly, so the source is the test's own folder and
    // stays in place from one call to the next.
    const fs::path source = root.path() / "source";
    const fs::path installed = home / "MenuItems";
    // The user's present item is the probe: it must survive the first call and be gone after the
    // second.
    write(installed / "Old.tamberlynmenuitem" / "action.scpt", "old\n");

    // No "MenuItems" folder: nothing changes.
    Preconfigure::installMenuItems(source);
    EXPECT_TRUE(fs::exists(installed / "Old.tamberlynmenuitem"));

    // A folder without a valid bundle still empties the user's.
    write(source / "MenuItems" / "NoScript.tamberlynmenuitem" / "icon.png", "png");
    // Each of the four entries fails one condition: no script inside, a file instead of a folder,
    // another extension, or the right extension in capitals.
    write(source / "MenuItems" / "x.tamberlynmenuitem", "a plain file");
    write(source / "MenuItems" / "Wrong.menuitem" / "action.scpt", "x\n");
    write(source / "MenuItems" / "Upper.TAMBERLYNMENUITEM" / "action.scpt", "x\n");
    Preconfigure::installMenuItems(source);
    // The folder must exist before it can be asked whether it is empty, since is_empty throws for
    // a missing path.
    ASSERT_TRUE(fs::is_directory(installed));
    EXPECT_TRUE(fs::is_empty(installed));

    // A valid bundle keeps its modes and its links as links; no icon is needed.
    const fs::path valid = source / "MenuItems" / "Go.tamberlynmenuitem";
    write(valid / "action.scpt", "#!/bin/sh\necho go\n");
    ::chmod((valid / "action.scpt").c_str(), 0755);
    // The link's target lies outside the bundle, so following it would copy foreign content into
    // the user's folder.
    write(root.path() / "secret", "outside\n");
    fs::create_symlink(root.path() / "secret", valid / "link");
    Preconfigure::installMenuItems(source);
    struct stat st {};
    ASSERT_EQ(::stat((installed / "Go.tamberlynmenuitem" / "action.scpt").c_str(), &st), 0);
    // The mask leaves the permission bits and drops those that tell the file type.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(fs::is_symlink(installed / "Go.tamberlynmenuitem" / "link"));
    // A directory is listed in no fixed order, hence the set. The invalid entries from before
    // still lie in the source, so this also shows that they are skipped beside a valid one.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"Go.tamberlynmenuitem"});

    // A bundle that is a link is not taken either.
    fs::remove_all(installed);
    // Both sides start afresh, so the folder found empty at the end was made by this last call.
    fs::remove_all(source / "MenuItems");
    // The bundle is valid in itself, with a script and the right extension; the link in its place
    // is what rules it out.
    write(root.path() / "elsewhere" / "Far.tamberlynmenuitem" / "action.scpt", "x\n");
    fs::create_directories(source / "MenuItems");
    fs::create_directory_symlink(root.path() / "elsewhere" / "Far.tamberlynmenuitem",
                                 source / "MenuItems" / "Far.tamberlynmenuitem");
    Preconfigure::installMenuItems(source);
    EXPECT_TRUE(fs::is_empty(installed));
}

// A replaced connection's identifier is free for the next import: its login and key password
// must not pass to the newcomer.
TEST_F(PreconfigureTest, ReplacedConnectionsTakeTheirSecretsWithThem)
{
    using tamberlyn::Keychain;
    // Without the programs for a secret service there is no store to test against, so the test is
    // skipped rather than failed.
    if (auto missing = platform::test::SecretServiceSession::missingProgram(true)) GTEST_SKIP() << *missing;
    platform::test::SecretServiceSession session(true);
    ASSERT_TRUE(session.ready()) << session.daemonLog();
    // Stores both kinds of secret under the same service. The key password's account is written
    // out as "password:Private Key", while reading it back takes just "Private Key".
    const auto secrets = [](const std::string& uid) {
        Keychain::perform([&] {
            Keychain::saveLogin("old user", "old password", Keychain::service("openvpn", uid));
            Keychain::saveItem("old key password", Keychain::service("openvpn", uid), "password:Private Key");
        });
    };
    existing("1", "Work");
    existing("2", "Marked", true);
    secrets("1");
    secrets("2");
    // Makes sure that the secrets were stored at all; otherwise finding none at the end would
    // prove nothing.
    ASSERT_EQ(Keychain::login("openvpn", "1"), (Keychain::Login{"old user", "old password"}));
    // The two connections go by different ways, one replaced by name and one for its mark, and
    // both must take their secrets along.
    write(beside() / "Connections-Overwrite" / "Work.ovpn", configuration());
    write(beside() / "Connections-Updatable" / "Other.ovpn", configuration());

    Preconfigure::importBundledConnections();
    // Both identifiers are in use again at once, so a secret left under either would now be read
    // for the new connection.
    EXPECT_EQ(libraryNames(), (std::map<std::string, std::string>{{"1", "Work"}, {"2", "Other"}}));
    for (const char* uid : {"1", "2"}) {
        EXPECT_EQ(Keychain::login("openvpn", uid), Keychain::Login{}) << uid;
        EXPECT_EQ(Keychain::password("openvpn", "Private Key", uid), std::nullopt) << uid;
    }
}

TEST_F(PreconfigureTest, TheScanSkipsHiddenUnreadableAndFolderlessEntries)
{
    // Two connections may share a display name, and a hidden folder holds a valid file that must
    // not count.
    existing("1", "Work", true);
    existing("2", "Work");
    existing(".3", "Hidden");
    // Folder 4 has a configuration under the wrong name, 5 has one without a name line, and in 6
    // config.conf is itself a folder.
    write(library() / "4" / "other.conf", configuration());
    write(library() / "5" / "config.conf", configuration());
    fs::create_directories(library() / "6" / "config.conf");
    const auto scanned = Preconfigure::existingConnections();
    // Counts 1, 2 and 5: the names are kept by identifier, so the two called Work are both there.
    EXPECT_EQ(scanned.names.size(), 3u);
    EXPECT_EQ(scanned.updatable, std::vector<std::string>{"1"});
    // Without a name line, the file's own name without its extension is used.
    EXPECT_EQ(scanned.byName.at("config"), "5");
    // One name leads to one identifier, and which of the two it is depends on the order in which
    // the folder is listed.
    EXPECT_TRUE(scanned.byName.at("Work") == "1" || scanned.byName.at("Work") == "2");
    EXPECT_FALSE(scanned.byName.count("Hidden"));
}

} // namespace
} // namespace importertest
