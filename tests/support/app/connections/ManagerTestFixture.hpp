// A connection manager under test: a private support folder and user settings, a shared delegate
// with a wall clock the test moves, a dispatch clock the test pumps (reconnect timers run on it),
// connections whose attempts end at once, and a tree without rows.
#pragma once

#include "tests/support/app/connections/ConnectionTestFixture.hpp"
#include "tests/support/app/connections/TestConnectionTree.hpp"

#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

#include <atomic>
#include <fstream>
#include <thread>

namespace connectiontest {

namespace fs = std::filesystem;
using Order = VPNConnectionManager::Order;
using platform::PropertyList;

// Each attempt goes connecting and straight back to disconnected, as a failing start does.
class AttemptConnection : public HookRecordingConnection {
public:
    using HookRecordingConnection::HookRecordingConnection;
    // Atomic because the attempt may run on another thread than the test that polls it.
    std::atomic<int> attempts{0};

    void connectionProcessing() override
    {
        setStateWithReason({State::connecting, std::nullopt});
        resetConnectionState();
        // Counted last, so a count of 1 means that the first attempt's call to reset the state has
        // already returned.
        ++attempts;
    }
    // The attempt has ended and its reset is done.
    bool waitForAttempts(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The count alone is not enough: hasStarted must also be false, and it is read on the
            // connection's own queue. The answer is then exact, so waiting for 2 when 3 attempts
            // were made gives false, which exposes a reconnect too many. After ten seconds without
            // a match the result is false as well.
            if (attempts >= count && !connectQueue->syncResult([&] { return hasStarted; })) return attempts == count;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() { root.setEnvironment("TAMBERLYN_HOME", (root.path() / "home").string()); }
    void SetUp() override { platform::Clock::setCurrent(dispatchClock); }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    VPNConnectionManager::Makers makers()
    {
        VPNConnectionManager::Makers makers;
        makers.connection = [this](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                                   std::weak_ptr<VPNGUIConnectionDelegate> owner) -> std::shared_ptr<VPNGUIConnection> {
            // Counts constructions, not connections still alive, so a test can tell a reused
            // connection from one made anew.
            ++connectionsMade;
            return VPNGUIConnection::make<AttemptConnection>(uid, configuration, owner);
        };
        makers.node = TestTreeNode::factory();
        return makers;
    }
    std::shared_ptr<VPNConnectionManager> makeManager() { return VPNConnectionManager::create(makers()); }

    static fs::path library() { return VPNConnectionManager::libraryFolder(); }
    // A library entry; nothing as text leaves the folder without a config.conf.
    static void writeEntry(const std::string& uid, const std::optional<std::string>& text)
    {
        fs::create_directories(library() / uid);
        // An empty string still creates an empty config.conf, unlike no text. Binary mode keeps
        // the line endings exactly as the test gave them.
        if (text) std::ofstream(library() / uid / "config.conf", std::ios::binary) << *text;
    }
    static std::shared_ptr<AttemptConnection> attempt(const std::shared_ptr<VPNGUIConnection>& connection)
    {
        // Null when the connection is null or of another class, so check the result before using
        // it.
        return std::dynamic_pointer_cast<AttemptConnection>(connection);
    }
    std::shared_ptr<AttemptConnection> loaded(const std::string& uid)
    {
        // The lookup runs on connectionsQueue, the queue on which this support code also inserts
        // connections; the cast follows on the calling thread.
        return attempt(manager->connectionsQueue->syncResult([&] { return manager->connection(uid); }));
    }
    std::vector<std::string> uids() const
    {
        std::vector<std::string> out;
        for (const auto& connection : manager->snapshot()) out.push_back(connection->uid);
        return out;
    }
    // The tree the status menu would build from the manager's order.
    std::shared_ptr<TestTreeNode> buildTree()
    {
        auto tree = std::make_shared<TestTreeNode>("Tamberlyn", "folder", TestTreeNode::Options{}, true);
        tree->createObjectsFromPref(manager->connectionOrder);
        manager->menuStructure = tree;
        tree->savePreferences();
        return tree;
    }
    // "1 Work [3] 7": names in order, a folder's children in brackets.
    static std::string outline(const Order& order)
    {
        std::string out;
        for (const auto& entry : order) {
            if (!out.empty()) out += " ";
            const auto* name = entry.count("name") ? entry.at("name").asString() : nullptr;
            // A missing name, or one that is not a string, shows as a question mark instead of
            // throwing.
            out += name ? *name : "?";
            const auto* type = entry.count("type") ? entry.at("type").asString() : nullptr;
            if (type && *type == "folder") {
                Order children;
                // Without a children array the folder counts as empty, and elements that are not
                // dictionaries are left out.
                if (const auto* array = entry.count("children") ? entry.at("children").asArray() : nullptr)
                    for (const auto& child : *array)
                        if (child.asDictionary()) children.push_back(*child.asDictionary());
                out += " [" + outline(children) + "]";
            }
        }
        return out;
    }
    // Reads the settings, not the manager's own connectionOrder, so comparing the two shows
    // whether a change was stored.
    Order storedOrder() const { return user.settings->connectionOrder.wrappedValue().value; }
    static Order::value_type connectionEntry(const std::string& uid)
    {
        return {{"type", "openvpn"}, {"name", uid}, {"children", PropertyList::Array{}}};
    }
    static Order::value_type folderEntry(const std::string& name, const Order& children)
    {
        // Each child dictionary is wrapped in a PropertyList, so folder entries can be passed as
        // children to build deeper levels.
        PropertyList::Array array(children.begin(), children.end());
        return {{"type", "folder"}, {"name", name}, {"children", array}};
    }

    // First, so that the folder exists before the settings file is placed in it and is deleted
    // only after the settings are gone.
    shelltest::TemporaryRoot root;
    PrivateUserSettings user{root.path()};
    TestWallClock wallClock;
    ScopedApplicationContext app{std::make_shared<ApplicationContext>(wallClock.services())};
    std::shared_ptr<platform::FakeClock> dispatchClock = std::make_shared<platform::FakeClock>();
    std::atomic<int> connectionsMade{0};
    // Last, because it is created with the settings, context and clocks above in place, and its
    // makers refer to this fixture. It is also released before them.
    std::shared_ptr<VPNConnectionManager> manager = makeManager();
};

} // namespace connectiontest
