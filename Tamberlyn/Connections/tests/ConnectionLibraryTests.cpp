/*
 * These tests exercise a VPN connection manager against a library directory with one folder per
 * connection uid, and against a stored order that arranges those uids into folders. Most tests
 * write library entries, call loadConnections, then compare the loaded uids and a text outline of
 * the order with expected values. The order is checked in several places, since the manager's own
 * copy, the menu tree and the settings have to agree. Other tests cover demo mode, lookup by name
 * and which configurations become connections.
 */
#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

namespace connectiontest {
namespace {

// Shared minimal configuration without a name line; tests that need a named connection put a
// "#tamberlyn name" line in front of it.
const std::string config = "client\nremote vpn.example.com 1194\n";

struct LibraryCase {
    const char* what;
    // std::nullopt stands for a folder that has no config.conf, which differs from one whose text
    // cannot be used.
    std::vector<std::pair<std::string, std::optional<std::string>>> entries; // folder, config.conf
    Order stored;
    std::vector<std::string> uids;
    // Expected outline: connections appear by uid, a folder as its name followed by its children
    // in brackets, and an entry whose name is not text as "?".
    std::string order;
};

TEST_F(ManagerTest, LoadingPrunesAndExtendsTheStoredOrder)
{
    // In the first case the library holds 1, 3 and 7. Uid 5 is stored twice, inside Work and at
    // the root, and both entries go; 3 stays in Work, and 7, which the stored order lacks, lands
    // at the end of the root.
    const std::vector<LibraryCase> cases{
        {"folder names need not be contiguous; a missing uid goes, an unnamed folder is appended",
         {{"1", config}, {"3", config}, {"7", config}},
         {connectionEntry("1"), folderEntry("Work", {connectionEntry("5"), connectionEntry("3")}), connectionEntry("5")},
         {"1", "3", "7"},
         "1 Work [3] 7"},
        {"a folder keeps its place and name when all its children go",
         {{"2", config}},
         {folderEntry("Empty", {connectionEntry("9")}), connectionEntry("2")},
         {"2"},
         "Empty [] 2"},
        {"no library folder: connection entries go, folders stay",
         {},
         {connectionEntry("1"), folderEntry("Work", {connectionEntry("2")})},
         {},
         "Work []"},
        {"entries without a config.conf, with bytes that are not UTF-8, or stray files give nothing",
         {{"1", std::nullopt}, {"2", std::string("remote a\xff\xfe\n")}, {"3", config}},
         {connectionEntry("2"), connectionEntry("1")},
         {"3"},
         "3"},
        {"entries without a type, or whose name is not text, stay",
         {{"1", config}},
         {{{"name", "untyped"}}, {{"type", "openvpn"}, {"name", 5}}, connectionEntry("1")},
         {"1"},
         "untyped ? 1"},
    };
    for (const auto& c : cases) {
        fs::remove_all(library());
        fs::create_directories(library());
        // A case with no entries is meant to test a missing directory, not an empty one, so the
        // directory just created is removed again.
        if (c.entries.empty()) fs::remove_all(library());
        for (const auto& [uid, text] : c.entries) writeEntry(uid, text);
        if (fs::exists(library())) std::ofstream(library() / "stray.txt") << "x";
        // The stored order is set before a new manager is made and loaded, so nothing loaded for
        // the previous case carries over.
        user.settings->connectionOrder.setWrappedValue({c.stored});
        manager = makeManager();
        manager->loadConnections();
        EXPECT_EQ(uids(), c.uids) << c.what;
        EXPECT_EQ(outline(manager->connectionOrder), c.order) << c.what;
    }
}

TEST_F(ManagerTest, LoadedConnectionsKeepTheirConfigurationFile)
{
    writeEntry("4", "#tamberlyn name \"Office\"\n" + config);
    manager->loadConnections();
    auto connection = loaded("4");
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->vpnConfiguration()->fileURL, library() / "4" / "config.conf");
    EXPECT_EQ(connection->name(), "Office");
    EXPECT_EQ(connection->delegate.lock(), manager);
    EXPECT_EQ(manager->connectionOrder, Order{connectionEntry("4")});
}

TEST_F(ManagerTest, AddsFoldersAndMovesArePersistedAndSurviveAReload)
{
    writeEntry("1", config);
    writeEntry("2", config);
    manager->loadConnections();
    // The tree is built once, before the changes below, so its later outlines show that the
    // manager updates an existing tree.
    auto tree = buildTree();

    writeEntry("3", config);
    manager->addConnection("3", "OpenVPN");
    manager->addConnection("4", "WireGuard"); // another protocol adds nothing
    writeEntry("5", std::nullopt);
    manager->addConnection("5", "openvpn"); // nor does an unreadable configuration
    EXPECT_EQ(uids(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(tree->outline(), "1 2 3");
    EXPECT_EQ(outline(storedOrder()), "1 2 3");

    manager->addFolder();
    manager->addFolder();
    // The three connections take indexes 0 to 2, so the new folders are at 3 and 4. This list is
    // kept for the rest of the test: folders[3] still means the same folder after moves shift its
    // position. Since both share a name, only the uuid tells them apart.
    const auto folders = tree->children();
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[3]->name(), "My Folder");
    EXPECT_EQ(folders[4]->name(), "My Folder");
    EXPECT_NE(folders[3]->uuid(), folders[4]->uuid());
    EXPECT_EQ(outline(storedOrder()), "1 2 3 My Folder [] My Folder []");

    // Into a folder, then forward within the root: from index 1 to position 3 lands at 2.
    manager->moveMenuObject(tree->searchForSubObjectByName("3", true)->uuid(), folders[3], 0);
    EXPECT_EQ(tree->outline(), "1 2 My Folder [3] My Folder []");
    // A null parent means the root. Position 3 is counted while "2" is still in the root, so it is
    // the gap before the last folder; taking "2" out shifts that gap to index 2.
    manager->moveMenuObject(tree->searchForSubObjectByName("2", true)->uuid(), nullptr, 3);
    EXPECT_EQ(tree->outline(), "1 My Folder [3] 2 My Folder []");
    // Backward keeps the position.
    manager->moveMenuObject(tree->searchForSubObjectByName("2", true)->uuid(), nullptr, 0);
    EXPECT_EQ(tree->outline(), "2 1 My Folder [3] My Folder []");

    // A folder never goes into itself or below itself; an unknown node changes nothing.
    manager->moveMenuObject(folders[4]->uuid(), folders[3], 0);
    EXPECT_EQ(tree->outline(), "2 1 My Folder [My Folder [] 3]");
    // The move above put folders[4] inside folders[3], which is what makes this target a
    // descendant of the node being moved.
    manager->moveMenuObject(folders[3]->uuid(), folders[4], 0);
    manager->moveMenuObject(folders[3]->uuid(), folders[3], 0);
    manager->moveMenuObject("no-such-node", nullptr, 0);
    EXPECT_EQ(tree->outline(), "2 1 My Folder [My Folder [] 3]");
    EXPECT_EQ(outline(storedOrder()), "2 1 My Folder [My Folder [] 3]");

    // A new manager has only the settings and the library to work from, so a matching outline
    // shows that the moves were persisted. The snapshot counts the three connections and leaves
    // folders out.
    manager = makeManager();
    manager->loadConnections();
    EXPECT_EQ(outline(manager->connectionOrder), "2 1 My Folder [My Folder [] 3]");
    EXPECT_EQ(manager->snapshot().size(), 3u);
}

TEST_F(ManagerTest, DemoModeBuildsTheDemoTreeAndLeavesTheLibraryAlone)
{
    // Uid 1 also exists in the demo set, so a library entry leaking in would show as the name
    // "Mine"; uid 11 is outside the demo range and would show in the uid list.
    writeEntry("1", "#tamberlyn name \"Mine\"\n" + config);
    writeEntry("11", config);
    app.context()->demoMode = true;
    manager->loadConnections();
    EXPECT_EQ(uids(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ(outline(manager->connectionOrder),
              "1 2 3 4 My Home Connections [5 6 7] My VPN Service Provider [8 9 10]");
    // Names repeat across the demo folders, so they are matched by position: index 0 belongs to
    // uid 1, index 9 to uid 10.
    const std::vector<std::string> names{"Sydney Office", "New York Office", "London Office", "Server Room",
                                         "Sydney Office", "New York Office", "London Office",
                                         "Sydney Office", "New York Office", "London Office"};
    const auto list = manager->snapshot();
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->name(), names[i]);
        EXPECT_EQ(list[i]->vpnConfiguration()->getFirstParameter("remote"), VPNConnectionManager::demoServer);
        EXPECT_FALSE(list[i]->vpnConfiguration()->fileURL);
        // The lookup by uid runs on the connections queue and must return the same object as the
        // snapshot, not an equal copy.
        EXPECT_EQ(manager->connectionsQueue->syncResult([&] { return manager->connection(list[i]->uid); }), list[i]);
    }
}

TEST_F(ManagerTest, ConnectionNamesAreComparedExactly)
{
    writeEntry("1", "#tamberlyn name \"Office\"\n" + config);
    writeEntry("2", config);
    manager->loadConnections();
    EXPECT_TRUE(manager->connectionNameExists("Office"));
    EXPECT_FALSE(manager->connectionNameExists("office"));
    // Entry 2 has no name line, so it gets this default name, which counts as taken like a chosen
    // one.
    EXPECT_TRUE(manager->connectionNameExists("Unnamed Connection"));
    // Unlike connectionNameExists above, these lookups are made from within the connections queue.
    manager->connectionsQueue->sync([&] {
        EXPECT_EQ(manager->connectionNamed("Office"), manager->connection("1"));
        EXPECT_EQ(manager->connectionNamed("OFFICE"), nullptr);
        EXPECT_EQ(manager->connectionNamed("Unnamed Connection"), manager->connection("2"));
    });
}

TEST_F(ManagerTest, OnlyOpenVPNConfigurationsMakeConnections)
{
    auto plain = std::make_shared<corvantis::VPNConfiguration>();
    EXPECT_EQ(manager->makeConnection("1", plain), nullptr);
    EXPECT_EQ(connectionsMade, 0) << "a refused configuration makes no connection object";

    // A default-constructed configuration is enough here: its type decides, not its content.
    auto connection = manager->makeConnection("2", std::make_shared<corvantis::OpenVPNConfiguration>());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->vpnProtocol, "openvpn");
    EXPECT_EQ(connection->vpnProtocolDisplayName, "OpenVPN");
    EXPECT_EQ(connection->stateWithReason().state, State::disconnected);
    EXPECT_EQ(connection->delegate.lock(), manager);
}

} // namespace
} // namespace connectiontest
