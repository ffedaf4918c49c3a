#include "HelperTestSupport.hpp"

#include "com_corvantis_TamberlynHelper/Helper/HelperCommandTable.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace helpertest;
using platform::PropertyList;

namespace {

// The commands with their content keys and types, in list order: s string, i integer,
// b Boolean, l list of strings, m string map, v value map.
const std::vector<std::pair<std::string, std::string>> expectedTable{
    {"ping", ""},
    {"startOpenVPN", "configuration:s configDir:s fileData:m version:s guiVersion:s"},
    {"registerInterface",
     "interface:s dnsServers:l winsServers:l domain:s searchDomains:l fullDNS:b proxies:v ipv4Gateway:s "
     "ipv6Gateway:s allowIPv4DefaultRouteOverride:b allowIPv6DefaultRouteOverride:b vpnServer:s isRepair:b "
     "dnsLogLevel:s"},
    {"unregisterInterface", "interface:s"},
    {"checkForCrashReport", ""},
    {"readFile", "path:s authorization:s"},
    {"readTunnelblickConnections", "authorization:s"},
    {"getSecureGlobalSetting", "setting:s"},
    {"setSecureGlobalSetting", "setting:s value:i authorization:s"},
    {"addBlockIPv6Routes", ""},
    {"removeBlockIPv6Routes", ""},
    {"killTimeMachine", ""},
    {"startTimeMachine", ""},
    {"resetNetwork", ""},
    {"sendManagementStringToTask", "data:s"},
    {"sendWebRequestToTask", "url:s uid:s"},
    {"terminateTask", ""},
    {"automaticUpdateSupport", ""},
    {"uninstallHelper", "authorization:s"},
    {"installHelperTools", "appBundlePath:s"},
    {"updateHelper", "appBundlePath:s"},
    {"enableDHCPAndAutoIPv6", "enableDHCP:b enableAutoIPv6:b interface:s"},
    {"disableDHCPAndAutoIPv6", "disableDHCP:b disableAutoIPv6:b ipSettings:v interface:s"},
};

std::vector<std::pair<std::string, char>> keysOf(const std::string& keyTypes)
{
    std::vector<std::pair<std::string, char>> keys;
    std::istringstream in(keyTypes);
    for (std::string word; in >> word;) keys.emplace_back(word.substr(0, word.size() - 2), word.back());
    return keys;
}

PropertyList goodValue(char type)
{
    switch (type) {
    case 's': return PropertyList("text");
    case 'i': return PropertyList(1);
    case 'b': return PropertyList(true);
    case 'l': return PropertyList(PropertyList::Array{PropertyList("a"), PropertyList("b")});
    case 'm': return PropertyList(PropertyList::Dictionary{{"ca", PropertyList("QUJD")}});
    default: return PropertyList(PropertyList::Dictionary{{"any", PropertyList(1)}});
    }
}

// Values that look close to the type but are not of it.
std::vector<PropertyList> wrongValues(char type)
{
    using A = PropertyList::Array;
    using D = PropertyList::Dictionary;
    switch (type) {
    case 's': return {PropertyList(5), PropertyList(true), PropertyList(A{PropertyList("text")})};
    case 'i': return {PropertyList(true), PropertyList("5"), PropertyList(1.5), PropertyList(std::uint64_t(1) << 63)};
    case 'b': return {PropertyList(1), PropertyList(0), PropertyList("YES")};
    case 'l': return {PropertyList("a"), PropertyList(A{PropertyList("a"), PropertyList(1)}), PropertyList(D{})};
    case 'm': return {PropertyList(D{{"ca", PropertyList(1)}}), PropertyList(A{PropertyList("a")})};
    default: return {PropertyList(A{}), PropertyList("x")};
    }
}

IPCDictionary perfectContent(const std::string& keyTypes)
{
    IPCDictionary content;
    for (const auto& [name, type] : keysOf(keyTypes)) content[name] = goodValue(type);
    return content;
}

std::string status(const std::optional<IPCDictionary>& reply)
{
    if (!reply) return "none";
    auto it = reply->find("status");
    return it != reply->end() && it->second.isString() ? *it->second.asString() : "?";
}

class HelperDispatch : public ::testing::Test {
protected:
    std::shared_ptr<TamberlynHelper> helper = TamberlynHelper::create(quietEnvironment());
    std::shared_ptr<RecordingConnection> full = std::make_shared<RecordingConnection>(false);
    std::shared_ptr<RecordingConnection> limited = std::make_shared<RecordingConnection>(true);
};

} // namespace

TEST_F(HelperDispatch, ValidatorKnowsExactlyTheListedNamesInOrder)
{
    std::vector<std::string> names;
    for (const auto& row : tamberlyn::helper::helperCommandTable()) names.emplace_back(row.command);
    std::vector<std::string> expected;
    for (const auto& [name, keys] : expectedTable) expected.push_back(name);
    EXPECT_EQ(names, expected);

    for (const auto& name : expected) EXPECT_TRUE(helper->validateCommand(name, {})) << name;
    for (const char* name : {"Ping", "PING", "startopenvpn", "ping ", "", "taskOutput", "registerWithProvider"})
        EXPECT_FALSE(helper->validateCommand(name, {})) << name;
}

TEST_F(HelperDispatch, EveryKeyIsRequiredWithItsType)
{
    for (const auto& [command, keyTypes] : expectedTable) {
        SCOPED_TRACE(command);
        const auto content = perfectContent(keyTypes);
        EXPECT_NE(status(helper->processCommand(command, content, full)), "INVALID");

        auto withExtra = content;
        withExtra["somethingElse"] = PropertyList(PropertyList::Array{});
        EXPECT_NE(status(helper->processCommand(command, withExtra, full)), "INVALID") << "extra keys are ignored";

        const auto keys = keysOf(keyTypes);
        if (!keys.empty()) {
            EXPECT_EQ(status(helper->processCommand(command, {}, full)), "INVALID") << "empty content";
        }
        for (const auto& [name, type] : keys) {
            auto missing = content;
            missing.erase(name);
            EXPECT_EQ(status(helper->processCommand(command, missing, full)), "INVALID") << "without " << name;
            for (const auto& wrong : wrongValues(type)) {
                auto mistyped = content;
                mistyped[name] = wrong;
                auto reply = helper->processCommand(command, mistyped, full);
                EXPECT_EQ(reply, (IPCDictionary{{"status", "INVALID"}})) << name << " = " << wrong.debugDescription();
            }
        }
    }
}

TEST_F(HelperDispatch, AWholeRealCountsAsAnInteger)
{
    auto content = perfectContent("setting:s value:i authorization:s");
    content["value"] = PropertyList(1.0);
    EXPECT_NE(status(helper->processCommand("setSecureGlobalSetting", content, full)), "INVALID");
}

TEST_F(HelperDispatch, LimitedClientsGetOnlyPingAndUninstall)
{
    for (const auto& [command, keyTypes] : expectedTable) {
        auto reply = helper->processCommand(command, perfectContent(keyTypes), limited);
        if (command == "ping" || command == "uninstallHelper")
            EXPECT_NE(status(reply), "INVALID") << command;
        else
            EXPECT_EQ(reply, (IPCDictionary{{"status", "INVALID"}})) << command;
    }
}

TEST_F(HelperDispatch, DispatcherAnswersPingAndUpdateSupportItself)
{
    const IPCDictionary pong{{"status", "OK"}, {"output", "pong"}};
    EXPECT_EQ(helper->processCommand("ping", {}, full), pong);
    EXPECT_EQ(helper->processCommand("ping", {{"anything", PropertyList(3)}}, limited), pong);
    EXPECT_EQ(helper->processCommand("automaticUpdateSupport", {}, full),
              (IPCDictionary{{"status", "OK"}, {"updateSupport", true}}));
}

// Until their work is built, the handlers never let a client take a command as done.
TEST_F(HelperDispatch, UnservedCommandsNeverAnswerOK)
{
    // Commands the dispatcher answers itself or whose handlers are built (a handler that gets
    // built joins them, with tests of its own).
    const std::set<std::string> served{"ping", "automaticUpdateSupport", "terminateTask", "sendManagementStringToTask",
                                       "sendWebRequestToTask", "checkForCrashReport", "killTimeMachine", "startTimeMachine",
                                       "uninstallHelper", "installHelperTools", "updateHelper",
                                       "unregisterInterface", "addBlockIPv6Routes", "removeBlockIPv6Routes",
                                       "resetNetwork", "enableDHCPAndAutoIPv6", "disableDHCPAndAutoIPv6"};
    for (const auto& [command, keyTypes] : expectedTable) {
        if (served.count(command)) continue;
        auto reply = helper->processCommand(command, perfectContent(keyTypes), full);
        ASSERT_TRUE(reply) << command << " would be answered OK by the channel";
        EXPECT_NE(status(reply), "OK") << command;
    }
    auto start = helper->processCommand("startOpenVPN", perfectContent(expectedTable[1].second), full);
    ASSERT_TRUE(start);
    EXPECT_EQ(status(start), "ERROR");
    ASSERT_TRUE(start->at("output").asArray());
    EXPECT_EQ(start->at("output").asArray()->size(), 1u);
    EXPECT_EQ(status(helper->processCommand("registerInterface", perfectContent(expectedTable[2].second), full)), "FAIL");
    EXPECT_EQ(status(helper->processCommand("readFile", perfectContent("path:s authorization:s"), full)), "AUTHFAIL");
}

// With no task of the sender nothing takes the request: the default reply, and no push.
TEST_F(HelperDispatch, WebRequestWithoutATaskIsDropped)
{
    const auto reply = helper->processCommand(
        "sendWebRequestToTask", {{"url", PropertyList("https://www.example.test/")}, {"uid", PropertyList("u1")}}, full);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(full->sentMessages().empty());
}

TEST_F(HelperDispatch, WebResponsePushes)
{
    using D = PropertyList::Dictionary;
    const D headers{{"Content-Type", PropertyList("text/plain")}};
    struct Case {
        const char* name;
        std::optional<IPCDictionary> result;
        std::optional<IPCDictionary> pushed;
    };
    const std::vector<Case> cases{
        {"no result", std::nullopt, IPCDictionary{{"status", "FAIL"}, {"uid", "u"}}},
        {"empty result", IPCDictionary{}, std::nullopt},
        {"no headers", IPCDictionary{{"url", "https://a"}, {"statusCode", 200}}, std::nullopt},
        {"status code as text", IPCDictionary{{"url", "https://a"}, {"statusCode", "200"}, {"headers", headers}},
         std::nullopt},
        {"headers not all text",
         IPCDictionary{{"url", "https://a"}, {"statusCode", 200}, {"headers", D{{"n", PropertyList(1)}}}}, std::nullopt},
        {"complete",
         IPCDictionary{{"url", "https://a"}, {"statusCode", 200}, {"headers", headers}, {"data", "body"}},
         IPCDictionary{{"status", "OK"}, {"uid", "u"}, {"url", "https://a"}, {"statusCode", 200}, {"headers", headers},
                       {"data", "body"}}},
        {"data not text",
         IPCDictionary{{"url", "https://a"}, {"statusCode", 404}, {"headers", headers}, {"data", 5}},
         IPCDictionary{{"status", "OK"}, {"uid", "u"}, {"url", "https://a"}, {"statusCode", 404}, {"headers", headers},
                       {"data", ""}}},
    };
    for (const auto& c : cases) {
        auto client = std::make_shared<RecordingConnection>();
        helper->pushWebResponse("u", c.result, client);
        auto sent = client->sentMessages();
        if (!c.pushed) {
            EXPECT_TRUE(sent.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].command, "webResponse");
        EXPECT_EQ(sent[0].data, c.pushed) << c.name;
        EXPECT_FALSE(sent[0].wait);
        EXPECT_EQ(sent[0].timeout, 0);
    }
}

TEST_F(HelperDispatch, OutputPushesNeverWait)
{
    helper->pushTaskOutput("line one", full);
    helper->pushObfsOutput("obfs line", full);
    auto sent = full->sentMessages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, "taskOutput");
    EXPECT_EQ(sent[0].data, (IPCDictionary{{"output", "line one"}}));
    EXPECT_EQ(sent[1].command, "obfsOutput");
    for (const auto& s : sent) {
        EXPECT_FALSE(s.wait);
        EXPECT_EQ(s.timeout, 0);
    }
}
