// Two processes on the command channel: a signed server copy of the peer program and clients
// signed (or not) as each case needs.
#include "CorvantisCore/Sockets/tests/TamberlynIPCTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

using ipctest::Child;
using platform::PropertyList;

const std::string service = "com.corvantis.test.ipc";
const std::string team = "TESTTEAM01";
const std::string clientIdentifier = "com.tamberlynvpn.Tamberlyn";

struct ClientResult {
    std::string reply; // JSON or NONE
    long elapsedMs = -1;
};

class TamberlynIPCServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(ipctest::peerProgram()))
            << "build the target tamberlyn-ipc-peer first";
        serverInfo = *platform::PropertyListSerialization::readFile(
                          std::filesystem::path(TAMBERLYN_TEST_DIR) / "fixtures/ipc-server-Info.plist")
                          .asDictionary();
    }

    void startServer(std::vector<std::string> options = {})
    {
        auto program = sandbox.signedCopy(ipctest::peerProgram(), "ipc-server", "com.corvantis.test.ipc-server", team,
                                          serverInfo);
        std::vector<std::string> argv{program.string(), "server", service};
        argv.insert(argv.end(), options.begin(), options.end());
        server = std::make_unique<Child>(argv, sandbox.environment());
        ASSERT_EQ(server->readLine(), std::optional<std::string>("listening"));
    }

    std::filesystem::path client(const std::string& name, const std::string& version,
                                 const std::string& clientTeam = team,
                                 PropertyList::Dictionary entitlements = {})
    {
        return sandbox.signedCopy(ipctest::peerProgram(), name, clientIdentifier, clientTeam,
                                  {{"CFBundleVersion", version}}, std::move(entitlements));
    }

    ClientResult run(const std::filesystem::path& program, std::vector<std::string> args,
                     std::map<std::string, std::string> environment = {})
    {
        auto env = sandbox.environment();
        env.insert(environment.begin(), environment.end());
        std::vector<std::string> argv{program.string(), "client", service};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, env);
        ClientResult result;
        result.reply = child.readLine().value_or("NO OUTPUT");
        auto elapsed = child.readLine().value_or("elapsed -1");
        result.elapsedMs = std::stol(elapsed.substr(elapsed.find(' ') + 1));
        child.wait();
        return result;
    }

    std::vector<std::string> serverEvents() { return server->readAvailable(); }

    ipctest::SigningSandbox sandbox;
    PropertyList::Dictionary serverInfo;
    std::unique_ptr<Child> server;
};

nlohmann::json parsed(const std::string& reply) { return nlohmann::json::parse(reply); }

TEST_F(TamberlynIPCServerTest, FullAccessPeerIsServedAndItsExitGivesOneDisconnect)
{
    startServer({"--allow-limited"});
    auto program = client("ipc-client", "1744");
    auto result = run(program, {"whoami"});
    ASSERT_NE(result.reply, "NONE");
    EXPECT_EQ(parsed(result.reply)["limited"], false);
    EXPECT_EQ(parsed(result.reply)["uid"], static_cast<int>(::geteuid()));

    auto events = serverEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected limited=0"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "command whoami limited=0"), 1);
    // The entry is gone from the server's list by the time its delegate hears of it.
    EXPECT_EQ(std::count(events.begin(), events.end(), "disconnected count=0"), 1);
}

TEST_F(TamberlynIPCServerTest, RepliesFollowTheDelegate)
{
    startServer();
    auto program = client("ipc-client", "1744");

    EXPECT_EQ(parsed(run(program, {"silent"}).reply), nlohmann::json({{"status", "OK"}}));

    auto refused = parsed(run(program, {"refuse", "--content", R"({"a":1,"b":true})"}).reply);
    EXPECT_EQ(refused["status"], "INVALID");
    EXPECT_EQ(refused["message"], nlohmann::json({{"command", "refuse"}, {"content", {{"a", 1}, {"b", true}}}}));

    auto echoed = parsed(run(program, {"echo"}).reply);
    EXPECT_EQ(echoed["echo"], nlohmann::json::object()) << "no data is sent as an empty content";

    auto unanswered = run(program, {"echo", "--no-wait"});
    EXPECT_EQ(unanswered.reply, "NONE");
    EXPECT_LT(unanswered.elapsedMs, 500);
}

// Every control character crosses in a key and in a value, and a refusal that echoes them back
// is sent like any reply: the server goes on serving.
TEST_F(TamberlynIPCServerTest, ControlCharactersCrossAndTheirRefusalLeavesTheServerServing)
{
    startServer();
    auto program = client("ipc-client", "1744");
    nlohmann::json content = nlohmann::json::object();
    for (int c = 0; c < 0x20; ++c) content["k" + std::string(1, static_cast<char>(c))] = "v" + std::string(1, static_cast<char>(c));
    const std::string text = content.dump();

    const auto echoed = run(program, {"echo", "--content", text}).reply;
    ASSERT_NE(echoed, "NONE");
    EXPECT_EQ(parsed(echoed)["echo"], content);
    const auto refused = run(program, {"refuse", "--content", text}).reply;
    ASSERT_NE(refused, "NONE");
    EXPECT_EQ(parsed(refused), nlohmann::json({{"status", "INVALID"}, {"message", {{"command", "refuse"}, {"content", content}}}}));
    EXPECT_EQ(parsed(run(program, {"silent"}).reply), nlohmann::json({{"status", "OK"}}));
}

TEST_F(TamberlynIPCServerTest, WaitingSendTimesOutAfterItsLimit)
{
    startServer();
    auto program = client("ipc-client", "1744");
    auto result = run(program, {"sleep", "--content", R"({"seconds":3})", "--timeout", "1"});
    EXPECT_EQ(result.reply, "NONE");
    EXPECT_GE(result.elapsedMs, 950);
    EXPECT_LT(result.elapsedMs, 2800);

    // Below one second means no limit: the late reply still arrives.
    auto patient = run(program, {"sleep", "--content", R"({"seconds":2})", "--timeout", "0"});
    EXPECT_EQ(parsed(patient.reply)["status"], "OK");
    EXPECT_GE(patient.elapsedMs, 1900);
}

TEST_F(TamberlynIPCServerTest, LimitedPeerIsLimitedFromItsFirstMessage)
{
    startServer({"--allow-limited"});
    auto result = run(client("ipc-client", "1600"), {"whoami"});
    ASSERT_NE(result.reply, "NONE");
    EXPECT_EQ(parsed(result.reply)["limited"], true);
    auto events = serverEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "command whoami limited=1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected limited=1"), 1);
}

TEST_F(TamberlynIPCServerTest, PeersThatFailTheCheckAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> serverOptions;
        std::function<std::filesystem::path()> makeClient;
        std::map<std::string, std::string> environment;
        bool served;
    };
    std::vector<Case> cases = {
        {"limited version without limited access", {}, [&] { return client("c-low", "1600"); }, {}, false},
        {"version below the limited one", {"--allow-limited"}, [&] { return client("c-old", "1500"); }, {}, false},
        {"another team", {"--allow-limited"}, [&] { return client("c-team", "1744", "OTHERTEAM1"); }, {}, false},
        {"another identifier",
         {"--allow-limited"},
         [&] {
             return sandbox.signedCopy(ipctest::peerProgram(), "c-ident", "com.example.other", team,
                                       {{"CFBundleVersion", "1744"}});
         },
         {},
         false},
        {"modified after signing",
         {"--allow-limited"},
         [&] {
             auto program = client("c-modified", "1744");
             std::ofstream(program, std::ios::app | std::ios::binary) << '\0';
             return program;
         },
         {},
         false},
        {"LD_PRELOAD", {}, [&] { return client("c-preload", "1744"); },
         {{"LD_PRELOAD", "libm.so.6"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}, false},
        {"LD_LIBRARY_PATH", {}, [&] { return client("c-libpath", "1744"); }, {{"LD_LIBRARY_PATH", "/nonexistent"}},
         false},
        {"LD_PRELOAD when flags are not checked", {"--no-flags"}, [&] { return client("c-preload2", "1744"); },
         {{"LD_PRELOAD", "libm.so.6"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}, true},
        {"get-task-allow",
         {},
         [&] { return client("c-debug", "1744", team, {{"com.apple.security.get-task-allow", true}}); },
         {},
         false},
        {"disable-library-validation set to 0",
         {},
         [&] { return client("c-lv0", "1744", team, {{"com.apple.security.cs.disable-library-validation", 0}}); },
         {},
         true},
        {"get-task-allow when flags are not checked",
         {"--no-flags"},
         [&] { return client("c-debug2", "1744", team, {{"com.apple.security.get-task-allow", true}}); },
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        startServer(c.serverOptions);
        auto result = run(c.makeClient(), {"whoami"}, c.environment);
        EXPECT_EQ(result.reply != "NONE", c.served) << result.reply;
        auto events = serverEvents();
        EXPECT_EQ(std::count(events.begin(), events.end(), "connected limited=0") == 1, c.served);
    }
}

TEST_F(TamberlynIPCServerTest, ServerWithoutAllowedClientsRefusesEveryone)
{
    serverInfo.erase("KRAllowedClients");
    startServer({"--allow-limited"});
    EXPECT_EQ(run(client("ipc-client", "1744"), {"whoami"}).reply, "NONE");
}

class WireFormatTest : public TamberlynIPCServerTest {
protected:
    std::vector<std::string> speak(const std::filesystem::path& python, const nlohmann::json& cases)
    {
        Child child({python.string(), (std::filesystem::path(TAMBERLYN_TEST_DIR) / "fixtures/ipc-wire-client.py").string(),
                     (sandbox.root() / "run" / (service + ".socket")).string(), cases.dump()},
                    sandbox.environment());
        auto lines = child.readAvailable(std::chrono::seconds(5));
        child.wait();
        return lines;
    }

    std::filesystem::path python()
    {
        return std::filesystem::canonical("/usr/bin/python3");
    }
};

TEST_F(WireFormatTest, UnsignedInterpreterIsRefused)
{
    startServer({"--allow-limited"});
    auto lines = speak(python(), nlohmann::json::array({{{"body", {{"command", "ping"}, {"content", nlohmann::json::object()}}}}}));
    EXPECT_EQ(lines, std::vector<std::string>{"EOF"});
    auto events = serverEvents();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](auto& e) { return e.starts_with("command"); }));
}

TEST_F(WireFormatTest, MalformedRequestsGetInvalidWithTheirEcho)
{
    startServer();
    auto interpreter = sandbox.signedCopy(python(), "python3", clientIdentifier, team, {{"CFBundleVersion", "1744"}});
    auto cases = nlohmann::json::array({
        {{"body", {{"command", "echo"}, {"content", {{"x", 1}}}}}},
        {{"body", {{"command", "echo"}}}},
        {{"body", {{"command", 5}, {"content", nlohmann::json::object()}}}},
        {{"body", {{"command", "echo"}, {"content", "text"}}}},
        {{"body", nlohmann::json::object()}},
        {{"body", "not a dictionary"}},
        nlohmann::json::object(),
    });
    auto lines = speak(interpreter, cases);
    auto invalid = [](nlohmann::json message) { return nlohmann::json({{"status", "INVALID"}, {"message", message}}); };
    std::vector<nlohmann::json> expected = {
        {{"status", "OK"}, {"echo", {{"x", 1}}}},
        invalid({{"command", "echo"}}),
        invalid({{"command", 5}, {"content", nlohmann::json::object()}}),
        invalid({{"command", "echo"}, {"content", "text"}}),
        invalid(nlohmann::json::object()),
        invalid(nlohmann::json::object()),
        invalid(nlohmann::json::object()),
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto reply = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(reply["id"], static_cast<int>(i + 1));
        EXPECT_EQ(reply["kind"], "reply");
        EXPECT_EQ(reply["body"], expected[i]) << "case " << i;
    }
}

TEST_F(TamberlynIPCServerTest, RequirementsFromTheSignedFixtureMatchTheirTexts)
{
    auto program = sandbox.signedCopy(ipctest::peerProgram(), "ipc-req", "com.corvantis.test.ipc-server", team,
                                      serverInfo);
    Child child({program.string(), "requirements"}, sandbox.environment());
    const std::string developerID =
        "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"";
    EXPECT_EQ(child.readLine(), "(anchor apple generic and identifier \"com.tamberlynvpn.Tamberlyn\" and info "
                                "[CFBundleVersion] >= \"1744\" and " + developerID + "TESTTEAM01\")");
    EXPECT_EQ(child.readLine(), "(anchor apple generic and identifier \"com.tamberlynvpn.Tamberlyn\" and info "
                                "[CFBundleVersion] >= \"1546\" and " + developerID + "TESTTEAM01\")");
    child.wait();
}

TEST_F(TamberlynIPCServerTest, ClientDemandsTheHelperRequirement)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's listener must run as root";
    startServer();
    struct Case {
        const char* name;
        std::optional<std::string> requirement;
        bool served;
    };
    std::vector<Case> cases = {
        {"matching requirement", "anchor apple generic and identifier \"com.corvantis.test.ipc-server\"", true},
        {"requirement of another program", "anchor apple generic and identifier \"com.example.helper\"", false},
        {"no SMPrivilegedExecutables", std::nullopt, false},
    };
    auto program = client("tbclient", "1744");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resources = sandbox.root() / "resources";
        std::filesystem::create_directories(resources / "tbclient");
        PropertyList::Dictionary info{{"CFBundleIdentifier", clientIdentifier}};
        if (c.requirement)
            info["SMPrivilegedExecutables"] = PropertyList::Dictionary{{service, *c.requirement}};
        auto bytes = platform::PropertyListSerialization::xmlData(info);
        std::ofstream(resources / "tbclient/Info.plist", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto result = run(program, {"whoami", "--validate"}, {{"TAMBERLYN_RESOURCES_DIR", resources.string()}});
        EXPECT_EQ(result.reply != "NONE", c.served) << result.reply;
    }
}

} // namespace
