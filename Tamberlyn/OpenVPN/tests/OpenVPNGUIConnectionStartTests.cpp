/*
 * Drives connection attempts against a fake helper and checks what reaches that helper, what is
 * logged and which states the delegate hears of. Tests of successful starts go through
 * StartTest::start, which makes all hosts reachable, runs the attempt on the calling thread and
 * parses the configuration the helper was sent. Tests of failed starts and of reachability call
 * the connection's own steps, so that they can control which hosts answer. The helper's replies
 * have to be in place before the attempt begins, and loops that depend on what was sent take a new
 * helper for each case.
 */
#include "OpenVPNConnectionFixture.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

using namespace openvpntest;
namespace fs = std::filesystem;

namespace {

const std::string base = "client\nremote 192.0.2.1 1194 udp\n";

// A file that cannot be opened reads as an empty string. A check that some text is gone therefore
// means something only if the same text was found in the file earlier.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of the test's own, removed on every way out.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal. If it fails, the path stays empty.
        char pattern[] = "/tmp/tbovpnstartXXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
    }
    ~TemporaryFolder()
    {
        // With an error code, remove_all reports file system errors there instead of throwing them
        // out of the destructor. The check for an empty path skips the removal when no folder was
        // made.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Adds the shared way to start an attempt and keeps the content of the last start request. That
// content is not cleared when a later start sends nothing, so check the result of start() before
// reading contentText().
class StartTest : public OpenVPNConnectionTest {
protected:
    // Starts an attempt on this thread as the processing thread would; the content that went
    // out with "startOpenVPN", parsed back, or nothing when none went out.
    std::shared_ptr<corvantis::OpenVPNConfiguration> start(TestConnection& connection)
    {
        // Lets the reachability step pass whatever remotes or proxies a case names. Tests in which
        // that step should fail or choose must not go through here.
        connection.everyHostReachable = true;
        connection.beginConnection();
        // Looks at the helper the fixture holds now. A test that wants a new helper has to put it
        // in place before the attempt, or the requests of an earlier one are read.
        auto sent = sentOf("startOpenVPN");
        if (sent.empty()) return nullptr;
        content = sent.back().content;
        auto text = content.find("configuration");
        if (text == content.end() || !text->second.asString()) return nullptr;
        return corvantis::OpenVPNConfiguration::fromString(*text->second.asString(), std::nullopt);
    }
    std::string contentText(const std::string& key) const
    {
        auto found = content.find(key);
        return found != content.end() && found->second.asString() ? *found->second.asString() : "<none>";
    }
    corvantis::IPCDictionary content;
};

} // namespace

// The checks run on the text the helper received, parsed back, and not on the connection's own
// configuration. "route-delay auto" survives only on a tap device with the dhcp or ipv6 meta
// command set to exactly "true"; "yes" does not count. A numeric delay is passed on as it is. The
// user's tap driver fills in a missing tapmode on tap, but does not replace one that the
// configuration names.
TEST_F(StartTest, TheRunConfigurationIsEditedForTheAttemptOnly)
{
    struct Case {
        std::string name;
        std::string lines;
        std::function<void(const corvantis::OpenVPNConfiguration& run, TestConnection& connection)> check;
    };
    auto has = [](const corvantis::OpenVPNConfiguration& run, const std::string& command) { return run.existsCommand(command); };
    const std::vector<Case> cases{
        {"route-delay auto on tun", "dev tun\nroute-delay auto\n",
         [&](auto& run, auto&) { EXPECT_FALSE(has(run, "route-delay")); }},
        {"route-delay auto on tap without dhcp or ipv6", "dev tap\nroute-delay auto\n",
         [&](auto& run, auto&) { EXPECT_FALSE(has(run, "route-delay")); }},
        {"route-delay auto on tap with dhcp", "dev tap\nroute-delay auto\n#tamberlyn dhcp true\n",
         [&](auto& run, auto&) { EXPECT_EQ(run.getFirstParameter("route-delay"), "auto"); }},
        {"route-delay auto on tap with ipv6", "dev tap\nroute-delay auto\n#tamberlyn ipv6 true\n",
         [&](auto& run, auto&) { EXPECT_EQ(run.getFirstParameter("route-delay"), "auto"); }},
        {"route-delay auto on tap with dhcp not exactly true", "dev tap\nroute-delay auto\n#tamberlyn dhcp yes\n",
         [&](auto& run, auto&) { EXPECT_FALSE(has(run, "route-delay")); }},
        {"numeric route-delay", "dev tun\nroute-delay 5\n",
         [&](auto& run, auto&) { EXPECT_EQ(run.getFirstParameter("route-delay"), "5"); }},
        {"tapmode from the user setting", "dev tap\n",
         [&](auto& run, auto&) { EXPECT_EQ(run.getFirstParameterOfMetaCommand("tapmode"), "tuntaposx"); }},
        {"tapmode of the configuration kept", "dev tap\n#tamberlyn tapmode native\n",
         [&](auto& run, auto&) { EXPECT_EQ(run.getFirstParameterOfMetaCommand("tapmode"), "native"); }},
        {"no tapmode on tun", "dev tun\n", [&](auto& run, auto&) { EXPECT_FALSE(run.existsMetaCommand("tapmode")); }},
        {"block-outside-dns", "block-outside-dns\n", [&](auto& run, auto&) { EXPECT_FALSE(has(run, "block-outside-dns")); }},
        {"auth-user-pass for an Access Server login", "#tamberlyn openvpnas-username alice\n",
         [&](auto& run, auto& connection) {
             // An empty list means that the command is there without parameters; an absent command
             // would be unset and would not compare equal.
             EXPECT_EQ(run.getCommand("auth-user-pass"), std::vector<std::string>{});
             EXPECT_EQ(connection.openvpnASWebAuthUsername, "alice");
         }},
        {"auth-user-pass already there", "auth-user-pass\n#tamberlyn openvpnas-username alice\n",
         [&](auto& run, auto& connection) {
             // The count shows that no second auth-user-pass was added. The user name stays unset
             // as well, because the meta command takes effect only where the command was missing.
             EXPECT_EQ(run.getCommands("auth-user-pass")->size(), 1u);
             EXPECT_FALSE(connection.openvpnASWebAuthUsername);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new helper starts with no recorded requests. With the old one, a case that sent
        // nothing would read the request of the case before and could pass by mistake.
        helper = FakeHelper::make();
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}, {"output", PropertyList(PropertyList::Array{})}}));
        auto connection = makeConnection(base + c.lines);
        // Set for all cases, including those on tun, so the tun case proves that the setting alone
        // does not add a tapmode.
        connection->settings["TapDriver"] = "tuntaposx";
        auto run = start(*connection);
        ASSERT_TRUE(run);
        c.check(*run, *connection);
        EXPECT_EQ(connection->stateWithReason().state, State::connecting);
    }
}

// Follows one start from a saved file to the request. The files named in the configuration travel
// as Base64 text: the two bytes "CA" become "Q0E=" and "BK" becomes "Qks=". The key for a file
// inside a connection block is the block's name, a slash and the command, here
// "connection1/tls-auth".
TEST_F(StartTest, StartContentCarriesTheFilesFolderAndVersions)
{
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path().empty());
    {
        // Each stream is a temporary that closes at the end of its statement, so the content is on
        // disk before the start reads it.
        std::ofstream(folder.path() / "ca.crt") << "CA";
        std::ofstream(folder.path() / "block.key") << "BK";
    }
    const fs::path file = folder.path() / "connection.conf";
    // The file names are relative; they can be found because the configuration has a path in the
    // same folder.
    auto connection = makeConnection(base + "ca ca.crt\nncp-disable\n<connection>\nremote 192.0.2.9\ntls-auth block.key 1\n</connection>\n", file);
    ASSERT_TRUE(connection->openVPNConfiguration->save());
    // Proves that the option was in the file to begin with. Otherwise its absence after the start
    // would say nothing, as an unreadable file would pass too.
    ASSERT_NE(readFile(file).find("ncp-disable"), std::string::npos);
    // The request below still carries "2.6", so the version sent is not simply a copy of this
    // setting.
    connection->settings["OpenVPNVer"] = "2.5";

    auto run = start(*connection);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->existsCommand("ncp-disable"));
    // Unlike the edits for the run alone, this removal also reaches the saved file and the
    // connection's own configuration.
    EXPECT_EQ(readFile(file).find("ncp-disable"), std::string::npos);
    EXPECT_FALSE(connection->openVPNConfiguration->existsCommand("ncp-disable"));
    EXPECT_EQ(contentText("version"), "2.6");
    EXPECT_EQ(contentText("guiVersion"), "Tamberlyn_1.2_345");
    EXPECT_EQ(contentText("configDir"), folder.path().string());
    ASSERT_TRUE(content.count("fileData"));
    const auto* files = content.at("fileData").asDictionary();
    ASSERT_TRUE(files);
    // By the command that names the file.
    ASSERT_TRUE(files->count("ca"));
    EXPECT_EQ(files->at("ca"), PropertyList("Q0E="));
    // A <connection> block's under the block's key: the helper takes it from nowhere else.
    ASSERT_TRUE(files->count("connection1/tls-auth"));
    EXPECT_EQ(files->at("connection1/tls-auth"), PropertyList("Qks="));

    // The channel is the connection's own, to the helper, checked, with the connection behind it.
    EXPECT_EQ(openedService, "com.corvantis.TamberlynHelper");
    EXPECT_TRUE(openedWithValidation);
    EXPECT_EQ(connection->channel(), helper);
    ASSERT_TRUE(openedDelegate);
    EXPECT_TRUE(openedDelegate->validateCommand("anything", {}));
    // The requests of a start, in order, and no limitless wait among them.
    EXPECT_EQ(helper->commands(), (std::vector<std::string>{"ping", "startOpenVPN"}));
    EXPECT_EQ(sentOf("startOpenVPN").front().timeout, OpenVPNGUIConnection::helperReplyTimeout);
    // No line of this test sets the gateway, so the start itself must have recorded it.
    EXPECT_EQ(connection->ipv4NetGateway, corvantis::IPAddress::fromString("192.0.2.254"));

    // Without a file the folder is empty.
    helper = FakeHelper::make();
    helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
    helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}}));
    // Built without a path. The folder is then sent as an empty string and not left out, which
    // contentText can tell apart.
    auto unsaved = makeConnection(base);
    ASSERT_TRUE(start(*unsaved));
    EXPECT_EQ(contentText("configDir"), "");
}

// The warning appears for a lone default route. A second IPv4 route beside it suppresses the
// warning, and when both families have a default route only the IPv4 one is reported. The override
// flags go with the warnings: each is set exactly in the cases where its own family is warned
// about.
TEST_F(StartTest, DefaultRoutesOfTheConfigurationWarnOnce)
{
    // Both texts are compared with the log character by character, so a change of wording has to
    // be made in both places.
    const std::string v4 = "WARNING: The connection has set the IPv4 default route (0.0.0.0/0). This can result incorrectly "
                           "routed network traffic or dropped VPN connections. Please use 'redirect-gateway' instead.";
    const std::string v6 = "WARNING: The connection has set the IPv6 default route (::/0). This can result incorrectly routed "
                           "network traffic or dropped VPN connections. Please use 'redirect-gateway ipv6' instead.";
    struct Case {
        std::string lines;
        std::vector<std::string> warnings;
        bool ipv4Override, ipv6Override;
    };
    const std::vector<Case> cases{
        {"route 0.0.0.0 0.0.0.0\n", {v4}, true, false},
        {"route 0.0.0.0 0.0.0.0\nroute 10.0.0.0 255.0.0.0\n", {}, false, false},
        {"route-ipv6 ::/0\n", {v6}, false, true},
        {"route 0.0.0.0 0.0.0.0\nroute-ipv6 ::/0\n", {v4}, true, false},
        {"route 0.0.0.0\n", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        auto connection = makeConnection(base + c.lines);
        ASSERT_TRUE(start(*connection));
        EXPECT_EQ(logLines(*connection, LogLevel::warning), c.warnings);
        EXPECT_EQ(connection->allowIPv4DefaultRouteOverride, c.ipv4Override);
        EXPECT_EQ(connection->allowIPv6DefaultRouteOverride, c.ipv6Override);
    }
}

TEST_F(StartTest, ASocksProxyOutsideTheTunnelGetsAHostRouteThroughTheNetGateway)
{
    struct Case {
        std::string name;
        std::string lines;
        std::vector<std::string> resolved;
        // Unset means that the command must be absent from the configuration sent, not that the
        // case leaves it unchecked.
        std::optional<std::vector<std::string>> route, routeIPv6, socks;
    };
    const std::vector<Case> cases{
        {"a name resolved", "socks-proxy proxy.example.net 1080\n", {"198.51.100.9"},
         std::vector<std::string>{"198.51.100.9", "255.255.255.255", "net_gateway"}, std::nullopt,
         std::vector<std::string>{"198.51.100.9", "1080"}},
        {"an IPv6 literal", "socks-proxy 2001:db8::9 1080\n", {}, std::nullopt,
         std::vector<std::string>{"2001:db8::9/128", "net_gateway"}, std::vector<std::string>{"2001:db8::9", "1080"}},
        {"loopback", "socks-proxy 127.0.0.1 9050\n", {}, std::nullopt, std::nullopt,
         std::vector<std::string>{"127.0.0.1", "9050"}},
        {"a name that resolves to loopback", "socks-proxy localhost 9050\n", {"127.0.0.1"}, std::nullopt, std::nullopt,
         std::vector<std::string>{"localhost", "9050"}},
        {"a name that does not resolve", "socks-proxy nowhere.example.net 1080\n", {}, std::nullopt, std::nullopt,
         std::vector<std::string>{"nowhere.example.net", "1080"}},
        {"turned off", "socks-proxy 198.51.100.9 1080\n#tamberlyn socks-proxy-external-route false\n", {}, std::nullopt,
         std::nullopt, std::vector<std::string>{"198.51.100.9", "1080"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = makeConnection(base + c.lines);
        for (const auto& text : c.resolved) {
            // The key is the proxy host as the parser read it, so it matches what the start will
            // look up. A case with an empty list registers nothing, and its name then does not
            // resolve.
            auto& list = connection->resolved[connection->openVPNConfiguration->getFirstParameter("socks-proxy").value()];
            list.push_back(*corvantis::IPAddress::fromString(text));
        }
        auto run = start(*connection);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->getCommand("route"), c.route);
        EXPECT_EQ(run->getCommand("route-ipv6"), c.routeIPv6);
        EXPECT_EQ(run->getCommand("socks-proxy"), c.socks);
        // The connection's own configuration keeps the name.
        EXPECT_EQ(connection->openVPNConfiguration->getCommand("route"), std::nullopt);
    }
    auto connection = makeConnection(base + "socks-proxy proxy.example.net 1080\n");
    connection->resolved["proxy.example.net"] = {*corvantis::IPAddress::fromString("198.51.100.9")};
    ASSERT_TRUE(start(*connection));
    const auto info = logLines(*connection, LogLevel::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Resolving SOCKS proxy server address: proxy.example.net"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Adding external route for SOCKS proxy server: 198.51.100.9"), info.end());
    // The whole list is compared, which proves that the name was resolved just once during the
    // start.
    EXPECT_EQ(connection->events("resolve:"), std::vector<std::string>{"resolve:proxy.example.net/30"});
}

// The proxy of the system replaces the one in the configuration, in memory and in the file. For an
// HTTP proxy with "basic" the result is host, port, "stdin" and "basic"; with "auto" it is host,
// port and "auto". If the system has no proxy of the chosen kind, the configuration's own line is
// removed instead of being used as a fallback.
TEST_F(StartTest, ASystemProxyIsWrittenIntoTheSavedConfiguration)
{
    TemporaryFolder folder;
    // The source belongs to the platform class and not to one connection, so it stays in force
    // until the last line of this test clears it. An ASSERT added in between could return early
    // and leave it to the tests that follow.
    corvantis::Platform::setSystemProxySettingsSource([] {
        return std::optional<PropertyList>(PropertyList(PropertyList::Dictionary{
            {"HTTPEnable", PropertyList(true)}, {"HTTPProxy", PropertyList("proxy.local")},
            {"HTTPPort", PropertyList(std::int64_t{3128})}}));
    });
    struct Case {
        std::string meta;
        std::optional<std::vector<std::string>> http, socks;
    };
    const std::vector<Case> cases{
        {"#tamberlyn systemproxy HTTP basic\n", std::vector<std::string>{"proxy.local", "3128", "stdin", "basic"},
         std::nullopt},
        {"#tamberlyn systemproxy HTTP auto\n", std::vector<std::string>{"proxy.local", "3128", "auto"}, std::nullopt},
        // No SOCKS proxy on the system: the configuration's own goes.
        {"#tamberlyn systemproxy SOCKS auto\nsocks-proxy old.example.net 1080\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        const fs::path file = folder.path() / "proxy.conf";
        auto connection = makeConnection(base + c.meta, file);
        // Only the proxy is marked reachable, which is why the loop does not use start(). In the
        // SOCKS case nothing is reachable, and the edit of the configuration must still have been
        // made.
        connection->reachableHosts["proxy.local"] = true;
        connection->beginConnection();
        EXPECT_EQ(connection->openVPNConfiguration->getCommand("http-proxy"), c.http);
        EXPECT_EQ(connection->openVPNConfiguration->getCommand("socks-proxy"), c.socks);
        auto saved = corvantis::OpenVPNConfiguration::fromString(readFile(file), std::nullopt);
        EXPECT_EQ(saved->getCommand("http-proxy"), c.http);
    }

    // The system's proxy is the one tested and shown; without one the remotes are tested.
    auto http = makeConnection(base + "#tamberlyn systemproxy HTTP\nhttp-proxy configured.example.net 8080\n");
    EXPECT_EQ(http->configuredProxy(), "proxy.local");
    // The proxy is not marked reachable here. The single event shows that the remote behind it is
    // not tried after the proxy fails.
    EXPECT_FALSE(http->isReachable());
    EXPECT_EQ(http->events("reachable:"), std::vector<std::string>{"reachable:proxy.local/0/false"});
    auto socks = makeConnection(base + "#tamberlyn systemproxy SOCKS\nsocks-proxy configured.example.net 1080\n");
    EXPECT_EQ(socks->configuredProxy(), std::nullopt);
    EXPECT_FALSE(socks->isReachable());
    EXPECT_EQ(socks->events("reachable:"), std::vector<std::string>{"reachable:192.0.2.1/0/false"});
    corvantis::Platform::setSystemProxySettingsSource(nullptr);
}

// Two settings decide. AllowUnsafeCommands lets plugin through even with scripts not allowed,
// while AllowOpenVPNScripts covers up but not plugin. With up and plugin both present and only
// scripts allowed, the start is therefore refused.
TEST_F(StartTest, UnsafeCommandsNeedTheHelpersConsent)
{
    struct Case {
        std::string name;
        std::string lines;
        bool allowUnsafe, allowScripts;
        bool started;
    };
    const std::vector<Case> cases{
        {"an up script without consent", "up /bin/true\n", false, false, false},
        {"an up script with scripts allowed", "up /bin/true\n", false, true, true},
        {"another unsafe command with scripts allowed", "up /bin/true\nplugin x.so\n", false, true, false},
        {"everything allowed", "plugin x.so\n", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper = FakeHelper::make();
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}}));
        auto connection = makeConnection(base + c.lines);
        setSecureSettings(*connection, c.allowUnsafe, c.allowScripts);
        // The delegate is shared by all cases and keeps earlier changes, so a refused case is
        // measured from this count: it must add at least two.
        const std::size_t changesBefore = delegate->changes().size();
        start(*connection);
        EXPECT_EQ(!sentOf("startOpenVPN").empty(), c.started);
        if (c.started) continue;
        const auto alerts = connection->events("alert:");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_TRUE(alerts[0].starts_with("alert:Error: Unsafe OpenVPN command detected|The connection could not be started "
                                          "as an unsafe OpenVPN command ('plugin') is present.") ||
                    alerts[0].starts_with("alert:Error: Unsafe OpenVPN command detected|The connection could not be started "
                                          "as an unsafe OpenVPN command ('up') is present."))
            << alerts[0];
        EXPECT_EQ(logLines(*connection, LogLevel::error), std::vector<std::string>{"Error: Unsafe OpenVPN command detected"});
        const auto changes = delegate->changes();
        ASSERT_GE(changes.size(), changesBefore + 2);
        EXPECT_EQ(changes.back(), (Change{State::disconnected, "Unsafe Command"}));
        // Not even a ping was sent: the refusal comes before the helper is contacted at all.
        EXPECT_TRUE(helper->commands().empty());
    }
    // Without the application's channel nothing is asked and nothing unsafe passes.
    app->context()->tamberlynIPC = nullptr;
    auto connection = makeConnection(base + "up /bin/true\n");
    // Both settings are given as on, so the refusal can only come from the missing application
    // channel, and the empty event list shows that they were not asked for.
    connection->secureSettings = {{"AllowUnsafeCommands", true}, {"AllowOpenVPNScripts", true}};
    start(*connection);
    EXPECT_TRUE(connection->events("secureSetting:").empty());
    EXPECT_EQ(connection->events("alert:").size(), 1u);
}

// A setting is on only if the status is OK and the value is true or 1. A missing value, a value of
// another type, an ERROR status or no reply at all leave it off, so a failed question counts as a
// refusal.
TEST_F(StartTest, SecureSettingsCountAsOnOnlyForAnOKWithATrueValue)
{
    struct Case {
        std::string name;
        std::optional<corvantis::IPCDictionary> reply;
        bool on;
    };
    const std::vector<Case> cases{
        {"OK and 1", corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"setting", PropertyList(std::int64_t{1})}}, true},
        {"OK and 0", corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"setting", PropertyList(std::int64_t{0})}}, false},
        {"OK and true", corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"setting", PropertyList(true)}}, true},
        {"OK without a value", corvantis::IPCDictionary{{"status", PropertyList("OK")}}, false},
        {"OK with an array", corvantis::IPCDictionary{{"status", PropertyList("OK")}, {"setting", PropertyList(PropertyList::Array{})}}, false},
        {"ERROR and 1", corvantis::IPCDictionary{{"status", PropertyList("ERROR")}, {"setting", PropertyList(std::int64_t{1})}}, false},
        {"no reply", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two channels are in play: the settings are asked over the application's channel, while
        // the start itself goes over the connection's own. Both are replaced for each case so that
        // their requests are counted from zero.
        appHelper = FakeHelper::make();
        appHelper->answer("getSecureGlobalSetting", c.reply ? FakeHelper::reply(*c.reply) : FakeHelper::noReply());
        app->context()->tamberlynIPC = appHelper;
        helper = FakeHelper::make();
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}}));
        // A plugin is covered by AllowUnsafeCommands alone, so whether a start request goes out
        // reveals how the reply was read.
        auto connection = makeConnection(base + "plugin x.so\n");
        start(*connection);
        EXPECT_EQ(!sentOf("startOpenVPN").empty(), c.on);
        const auto asked = appHelper->sent();
        // Both settings are asked in each case, in this order, even when the first answer would
        // already permit the command.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].content.at("setting"), PropertyList("AllowUnsafeCommands"));
        EXPECT_EQ(asked[1].content.at("setting"), PropertyList("AllowOpenVPNScripts"));
        EXPECT_TRUE(asked[0].wait);
        EXPECT_EQ(asked[0].timeout, OpenVPNGUIConnection::helperReplyTimeout);
    }
}

// Each way a start ends, with its log, reason and flags.
TEST_F(StartTest, EveryOutcomeOfAStartEndsWithItsReason)
{
    const PropertyList noOutput{PropertyList::Array{}};
    struct Case {
        std::string name;
        std::string lines;
        // Runs after the connection is made and the default replies are set, so a case states only
        // what differs, such as a ping without an answer.
        std::function<void(TestConnection&)> prepare;
        std::optional<std::string> reason;
        // Tells which word the recorded state write must end in: "manual" for true, "automatic"
        // for false. Only the unreachable case expects "automatic".
        bool manual;
        std::vector<std::string> errors;
    };
    auto reachable = [](TestConnection& c) { c.everyHostReachable = true; };
    const std::vector<Case> cases{
        {"not reachable", "", [](TestConnection&) {}, "Not Reachable", false,
         {"Connection is not reachable. Disconnecting."}},
        {"the helper does not answer ping", "",
         [&](TestConnection& c) {
             reachable(c);
             helper->answer("ping", FakeHelper::noReply());
         },
         "OpenVPN Start Failure", true, {"Could not start connection: Unable to connect to helper."}},
        {"no helper channel at all", "",
         [&](TestConnection& c) {
             reachable(c);
             // Taken away after the connection was built, and it still counts: the start must end
             // with the same message as for a helper that does not answer.
             helper = nullptr;
         },
         "OpenVPN Start Failure", true, {"Could not start connection: Unable to connect to helper."}},
        {"static-challenge-password without a parameter", "#tamberlyn static-challenge-password\n", reachable,
         "OpenVPN Start Failure", true, {"Could not start connection: static-challenge-password is missing a parameter."}},
        {"no reply to the start", "",
         [&](TestConnection& c) {
             reachable(c);
             helper->answer("startOpenVPN", FakeHelper::noReply());
         },
         "OpenVPN Start Failure", true, {"Could not start connection: No reply data from helper."}},
        {"the helper refuses with output lines", "",
         [&](TestConnection& c) {
             reachable(c);
             // The line ending is cut off and the empty line is dropped. The first line is
             // expected twice in the error log and the help line once, followed by the status
             // failure, so three output entries lead to four log lines.
             helper->answer("startOpenVPN",
                            FakeHelper::reply({{"status", PropertyList("ERROR")},
                                               {"output", PropertyList(PropertyList::Array{
                                                              PropertyList("Options error: bad line\r\n"), PropertyList(""),
                                                              PropertyList("Use --help for more information.")})}}));
         },
         "OpenVPN Start Failure", true,
         {"Options error: bad line", "Options error: bad line", "Use --help for more information.",
          "Could not start connection: Status failure."}},
        {"the helper refuses with a plain string", "",
         [&](TestConnection& c) {
             reachable(c);
             // Output may also be a single string instead of an array. It is then treated as one
             // line, and this one too is expected twice before the status failure.
             helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("ERROR")},
                                                               {"output", PropertyList("ERROR: no tools")}}));
         },
         "OpenVPN Start Failure", true,
         {"ERROR: no tools", "ERROR: no tools", "Could not start connection: Status failure."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        helper = FakeHelper::make();
        helper->answer("ping", FakeHelper::reply(FakeHelper::ok()));
        helper->answer("startOpenVPN", FakeHelper::reply({{"status", PropertyList("OK")}, {"output", noOutput}}));
        auto connection = makeConnection(base + c.lines);
        c.prepare(*connection);
        // Taken after prepare, so that it is null in the case that removes the helper, and the
        // closing check below is then skipped.
        auto fake = helper;
        connection->beginConnection();
        // The reset clears the flag; the state write before it shows it.
        const auto states = connection->events("state:Disconnected:" + c.reason.value_or(""));
        ASSERT_FALSE(states.empty());
        // The first matching write is the one that counts, since it was recorded while the flag
        // still had the value of the attempt.
        EXPECT_EQ(states.front(), "state:Disconnected:" + c.reason.value_or("") + ":" + (c.manual ? "manual" : "automatic"));
        EXPECT_EQ(logLines(*connection, LogLevel::error), c.errors);
        const auto changes = delegate->changes();
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), (Change{State::disconnected, c.reason}));
        EXPECT_EQ(connection->stateWithReason().state, State::disconnected);
        EXPECT_FALSE(connection->channel());
        if (fake) {
            // An unreachable host ends the attempt before the helper has been sent anything, so a
            // helper without requests is accepted in place of a closed one.
            EXPECT_TRUE(fake->isDisconnected() || fake->sent().empty());
        }
        // The flag sets a loss of reachability apart from the other failures, so it must stay off
        // for each of them.
        EXPECT_EQ(connection->reachabilityFailDisconnected, c.name == "not reachable");
    }
}

// The two leading fields of a line are removed, so "1714555812 1 first" is logged as "first". An
// entry with nothing but a line ending leaves no log line.
TEST_F(StartTest, AStartedAttemptHandsTheReplysOutputLinesOnInOrder)
{
    helper->answer("startOpenVPN",
                   FakeHelper::reply({{"status", PropertyList("OK")},
                                      {"output", PropertyList(PropertyList::Array{
                                                     PropertyList("1714555812 1 first\n"), PropertyList("\r\n"),
                                                     PropertyList("1714555812 1 second")})}}));
    auto connection = makeConnection(base);
    ASSERT_TRUE(start(*connection));
    const auto info = logLines(*connection, LogLevel::info);
    ASSERT_GE(info.size(), 2u);
    // The lines from the reply must be the last two at this level and in the order of the reply;
    // messages logged earlier in the start are allowed before them. The size check above keeps the
    // step back by two inside the list.
    EXPECT_EQ(std::vector<std::string>(info.end() - 2, info.end()), (std::vector<std::string>{"first", "second"}));
    EXPECT_NE(std::find(info.begin(), info.end(), "Connection is reachable. Starting connection attempt."), info.end());
    EXPECT_EQ(connection->stateWithReason().state, State::connecting);
}

// The delegate first hears of the connecting state and then of the end with its reason. Afterwards
// the stored state is disconnected without a reason, so whoever needs the reason has to take it
// from the change and not from the connection later.
TEST_F(StartTest, ADisconnectBeforeTheStartEndsItAsScriptOrParent)
{
    auto connection = makeConnection(base);
    connection->onLockQueue([&] { connection->forceDisconnect = true; });
    connection->everyHostReachable = true;
    connection->beginConnection();
    const auto changes = delegate->changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (Change{State::connecting, std::nullopt}));
    EXPECT_EQ(changes[1], (Change{State::disconnected, "Script/Parent"}));
    EXPECT_EQ(connection->stateWithReason(), (VPNGUIConnection::StateWithReason{State::disconnected, std::nullopt}));
    EXPECT_TRUE(helper->commands().empty());
}

// A disconnect whose step ran after the start's first check, before the reachability step.
TEST_F(StartTest, ADisconnectBeforeTheReachabilityStepEndsItAsPriorRequest)
{
    auto connection = makeConnection(base);
    connection->everyHostReachable = true;
    // Set by hand because beginConnection is bypassed; its own first check would end the attempt
    // with the other reason before this step was reached.
    connection->setStateWithReason({State::connecting, std::nullopt});
    connection->onLockQueue([&] { connection->forceDisconnect = true; });
    // Run on the queue for process starts and waited for, so the results can be read directly
    // afterwards.
    connection->processStartQueue->sync([&] { connection->checkReachabilityAndStart(); });
    EXPECT_EQ(delegate->changes().back(), (Change{State::disconnected, "Prior Disconnect Request"}));
    EXPECT_EQ(connection->events("state:Disconnected:Prior"),
              std::vector<std::string>{"state:Disconnected:Prior Disconnect Request:automatic"});
    EXPECT_TRUE(connection->events("reachable:").empty());
    EXPECT_TRUE(helper->commands().empty());
}

// What is tested depends on what is known. A server address from outside comes first, then a
// proxy, and only without either are the remotes tried in order until one answers. The middle part
// of an event is the address family: udp6 gives 6, tcp4 gives 4 and plain tcp gives 0. In the
// first case a and b fail and c answers, so three events are recorded and the result is true.
TEST_F(StartTest, ReachabilityTestsTheKnownAddressTheProxyOrEachRemote)
{
    struct Case {
        std::string name;
        std::string lines;
        std::function<void(TestConnection&)> prepare;
        std::vector<std::string> tested;
        bool result;
    };
    auto none = [](TestConnection&) {};
    const std::vector<Case> cases{
        {"remotes in order with their families",
         "remote a.example.net 1194 udp6\nremote b.example.net 1194 tcp4\nremote c.example.net 1194 tcp\n",
         [](TestConnection& c) { c.reachableHosts["c.example.net"] = true; },
         {"reachable:a.example.net/6/false", "reachable:b.example.net/4/false", "reachable:c.example.net/0/false"}, true},
        {"the first reachable remote stops the loop", "remote a.example.net\nremote b.example.net\n",
         [](TestConnection& c) { c.reachableHosts["a.example.net"] = true; }, {"reachable:a.example.net/0/false"}, true},
        {"no remote reachable", "remote a.example.net\n", none, {"reachable:a.example.net/0/false"}, false},
        {"no remotes", "", none, {}, false},
        {"an http proxy only", "remote a.example.net\nhttp-proxy proxy.example.net 8080\n", none,
         {"reachable:proxy.example.net/0/false"}, false},
        {"a socks proxy only", "remote a.example.net\nsocks-proxy socks.example.net\n",
         [](TestConnection& c) { c.reachableHosts["socks.example.net"] = true; }, {"reachable:socks.example.net/0/false"},
         true},
        {"the server's external IPv4 address", "remote a.example.net\n",
         [](TestConnection& c) { c.serverExternalIPv4Address = corvantis::IPAddress::fromString("203.0.113.5"); },
         {"reachable:203.0.113.5/4/false"}, false},
        {"the server's external IPv6 address", "remote a.example.net\n",
         [](TestConnection& c) { c.serverExternalIPv6Address = corvantis::IPAddress::fromString("2001:db8::5"); },
         {"reachable:2001:db8::5/6/false"}, false},
        {"a disconnect stops the loop", "remote a.example.net\nremote b.example.net\n",
         [](TestConnection& c) { c.forceDisconnect = true; }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from "client" alone, since the remote in the common base text would add a host to
        // each list and spoil the case without remotes.
        auto connection = makeConnection("client\n" + c.lines);
        c.prepare(*connection);
        EXPECT_EQ(connection->isReachable(), c.result);
        EXPECT_EQ(connection->events("reachable:"), c.tested);
    }

    // With random host names, a label of twelve hexadecimal digits and a dot goes in front of a
    // name, while a literal address stays as it is.
    auto random = makeConnection("client\nremote-random-hostname\nremote vpn.example.net\nremote 192.0.2.1\n");
    random->isReachable();
    const auto tested = random->events("reachable:");
    ASSERT_EQ(tested.size(), 2u);
    const std::string& label = tested[0];
    // The length must be exact before the text is cut up: 10 characters for the prefix, 12 for the
    // label and 24 for the rest, 46 in all. A shorter string would make the positions below
    // meaningless.
    ASSERT_EQ(label.size(), std::string("reachable:").size() + 12 + std::string(".vpn.example.net/0/false").size()) << label;
    EXPECT_EQ(label.substr(label.size() - std::string(".vpn.example.net/0/false").size()), ".vpn.example.net/0/false");
    EXPECT_EQ(label.substr(10, 12).find_first_not_of("0123456789abcdef"), std::string::npos) << label;
    EXPECT_EQ(tested[1], "reachable:192.0.2.1/0/false");
}

// The end of an attempt waits on lockQueue for the main thread (its windows); the connection
// manager may ask for reachability on the main thread meanwhile.
TEST_F(StartTest, AReachabilityCheckOnTheMainThreadDoesNotWaitForTheLockQueue)
{
    auto connection = makeConnection(base);
    connection->reachableHosts["192.0.2.1"] = true;
    std::atomic<bool> waiting{false}, done{false};
    // This block holds the lock queue while it waits for the main thread, and the main thread is
    // the one running the test. If isReachable waited for the lock queue, both sides would wait
    // for each other for good.
    connection->lockQueue->async([&] {
        waiting = true;
        corvantis::syncOnMain([] {});
        done = true;
    });
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag is set just before the block starts to wait for the main thread; the pause gives it
    // time to get there, so that the queue is really held during the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(connection->isReachable());
    // The flag turns true only after the main thread has run the empty block, so this wait has to
    // let main-thread work through. It also keeps the captured local variables alive until the
    // queued block has finished with them.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}
