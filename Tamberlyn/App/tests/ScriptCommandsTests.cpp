// The scripting commands against a manager: the guard, the list's objects and their
// properties, and an object whose connection has gone.
#include "Tamberlyn/App/ScriptCommands.hpp"
#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

#include <nlohmann/json.hpp>
#include <set>

namespace connectiontest {
namespace {

using namespace tamberlyn;

// Both entries carry the name Office and differ in their remote host, so a test can tell which of
// two equally named connections an action reached.
class ScriptCommandsTest : public ManagerTest {
protected:
    ScriptCommandsTest()
    {
        writeEntry("1", "#tamberlyn name Office\nclient\nremote vpn.example 1194 udp\n");
        writeEntry("2", "#tamberlyn name Office\nclient\nremote other.example 1194 udp\n");
        manager->loadConnections();
        buildTree();
    }
};

TEST_F(ScriptCommandsTest, ActionsAreRefusedDuringSleepTerminationAndANetworkReset)
{
    auto first = loaded("1");
    auto second = loaded("2");
    ASSERT_TRUE(first && second);
    // Each flag is raised alone and lowered before the next, so each of the three has to refuse by
    // itself. A flag left set would also block the connects expected to succeed after the loop.
    for (auto* flag : {&manager->processingSleep, &manager->appTerminating, &manager->processingNetworkReset}) {
        *flag = true;
        script::connect(*manager, "Office");
        script::connectAll(*manager);
        // The list's objects are a third way in, beside the name and connectAll, and must obey the
        // same guard.
        for (const auto& entry : script::connectionList(manager)) entry.connect();
        // An attempt let through has started by now, and is waited for: none may have.
        EXPECT_TRUE(first->waitForAttempts(0));
        EXPECT_TRUE(second->waitForAttempts(0));
        *flag = false;
    }
    // The first connection of the name.
    script::connect(*manager, "Office");
    EXPECT_TRUE(first->waitForAttempts(1));
    EXPECT_EQ(second->attempts, 0);
    script::connect(*manager, "Nowhere");
    // Indexes count from zero, so 1 is the second Office, which connecting by name does not reach.
    for (const auto& entry : script::connectionList(manager))
        if (entry.index() == 1) entry.connect();
    EXPECT_TRUE(second->waitForAttempts(1));
    // Attempts add up over the test, so a count still at 1 shows that neither the unknown name nor
    // the object at index 1 touched the first connection.
    EXPECT_EQ(first->attempts, 1);
}

// The actions by name say whether the name was found, even when the moment refuses them.
TEST_F(ScriptCommandsTest, ActionsByNameSayWhetherTheNameIsKnown)
{
    struct Case {
        bool (*action)(VPNConnectionManager&, const std::string&);
        std::string name;
        bool sleeping;
        bool found;
    };
    // The result reports the lookup, not an attempt: Office while asleep still gives true. Names
    // match exactly, so lower-case office and the empty name are not found.
    const Case cases[] = {
        {script::connect, "Office", false, true},     {script::connect, "Nowhere", false, false},
        {script::connect, "", false, false},          {script::connect, "Office", true, true},
        {script::disconnect, "Office", false, true},  {script::disconnect, "office", false, false},
        {script::disconnect, "Nowhere", true, false},
    };
    for (const auto& c : cases) {
        manager->processingSleep = c.sleeping;
        EXPECT_EQ(c.action(*manager, c.name), c.found) << c.name << (c.sleeping ? " while asleep" : "");
    }
    // The last row leaves the manager asleep, so the flag is cleared before the fixture is torn
    // down.
    manager->processingSleep = false;
}

TEST_F(ScriptCommandsTest, TheListNamesEveryPropertyAndAGoneConnectionAnswersEmptyTexts)
{
    const auto list = nlohmann::json::parse(script::listJSON(manager));
    ASSERT_EQ(list.size(), 2u);
    const std::vector<std::string> keys = {"name", "state", "timeConnected", "IPv4Address", "IPv6Address",
                                           "serverIPv4Address", "serverIPv6Address", "serverAddress", "networkInterface",
                                           "trafficInTotal", "trafficOutTotal", "configuration"};
    std::vector<std::string> names;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) names.push_back(it.key());
    // Compared as sets because the parsed object iterates in sorted key order, which says nothing
    // about the order in the text.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_EQ(list[0]["name"], "Office");
    EXPECT_EQ(list[0]["state"], "Disconnected");
    EXPECT_NE(list[0]["configuration"].get<std::string>().find("remote vpn.example 1194 udp"), std::string::npos);

    std::shared_ptr<AttemptConnection> gone = VPNGUIConnection::make<AttemptConnection>(
        "9", corvantis::OpenVPNConfiguration::fromString("client\n", std::nullopt), manager);
    ScriptableConnection object(gone, 0, manager);
    std::weak_ptr<AttemptConnection> watch = gone;
    gone.reset();
    // The scriptable object still exists here, so expiry proves it does not keep its connection
    // alive. The checks below mean nothing otherwise, hence the assertion.
    ASSERT_TRUE(watch.expired());
    for (const auto& [key, value] : object.properties()) EXPECT_EQ(value, "") << key;
    EXPECT_EQ(object.properties().size(), 12u);
    // With the connection gone, both actions have nothing to act on and must simply return.
    object.connect();
    object.disconnect();
}

TEST_F(ScriptCommandsTest, TheGlobalLogIsWrappedAndEmptyWhenUnreadable)
{
    // Without a file the result is an empty string, not a header and footer around nothing.
    fs::remove(VPNConnectionManager::globalLogFile());
    EXPECT_EQ(script::globalLog(), "");
    manager->writeGlobalLog("first line");
    const std::string text = script::globalLog();
    EXPECT_TRUE(text.starts_with("Static Log:\nfirst line")) << text;
    EXPECT_TRUE(text.ends_with("\nEnd Static Log\n\n")) << text;
}

} // namespace
} // namespace connectiontest
