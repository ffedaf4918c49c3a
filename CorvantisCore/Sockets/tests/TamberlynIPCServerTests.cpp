// Two processes on the command channel: a signed server copy of the peer program and clients
// signed (or not) as each case needs.
#include "tests/support/TamberlynIPCTestSupport.hpp"
#include "platform/ipc/XPCFrame.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

using ipctest::Child;
using platform::PropertyList;

// Names the channel for both sides: it is passed to the server and to each client, and the socket
// file is run/<service>.socket under the sandbox root. It is also the key under which a client
// lists its requirement in SMPrivilegedExecutables.
const std::string service = "com.corvantis.test.ipc";
// Must agree with the fixture Info.plist, whose requirements end in this team. It is also the team
// that helpers sign with when a test names no other.
const std::string team = "TESTTEAM01";
const std::string clientIdentifier = "com.tamberlynvpn.Tamberlyn";

// What one client process printed. The reply is NONE when the client got no answer, which covers
// both a refusal and a send that did not wait.
struct ClientResult {
    std::string reply; // JSON or NONE
    long elapsedMs = -1;
};

// Each test first starts a server with startServer, then runs signed clients against it with run
// and reads both the client's reply and the server's events. The sandbox supplies the signing, the
// environment and the directories that both processes use.
class TamberlynIPCServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(ipctest::peerProgram()))
            << "build the target tamberlyn-ipc-peer first";
        // Each test gets its own copy of the fixture, so a test may alter serverInfo before it
        // calls startServer. A change made later has no effect, because the dictionary is signed
        // into the server program.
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
        // The server prints this line when it is ready. Waiting for it keeps a client from
        // connecting before there is a listener.
        ASSERT_EQ(server->readLine(), std::optional<std::string>("listening"));
    }

    // The version decides the access under the fixture's requirements: 1744 and above is full,
    // 1546 up to 1743 is limited, and anything lower is refused. So 1744 stands for a full peer in
    // these tests, 1600 for a limited one and 1500 for none.
    std::filesystem::path client(const std::string& name, const std::string& version,
                                 const std::string& clientTeam = team,
                                 PropertyList::Dictionary entitlements = {})
    {
        return sandbox.signedCopy(ipctest::peerProgram(), name, clientIdentifier, clientTeam,
                                  {{"CFBundleVersion", version}}, std::move(entitlements));
    }

    // The idle peer (tests/support) signed as a client: a process of two threads that only waits.
    std::filesystem::path idleClient(const std::string& name, const std::string& version)
    {
        return sandbox.signedCopy(std::filesystem::path(TAMBERLYN_BINARY_DIR) / "tests/support/tamberlyn-two-threads", name,
                                  clientIdentifier, team, {{"CFBundleVersion", version}});
    }

    // Runs one client to its end and collects its two lines, the reply and the elapsed time. The
    // extra environment reaches the client only; the server keeps the plain one of the sandbox.
    ClientResult run(const std::filesystem::path& program, std::vector<std::string> args,
                     std::map<std::string, std::string> environment = {})
    {
        auto env = sandbox.environment();
        // insert keeps a name that is already there, so a variable set by the sandbox wins over
        // one of the same name passed in.
        env.insert(environment.begin(), environment.end());
        std::vector<std::string> argv{program.string(), "client", service};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, env);
        ClientResult result;
        // A client that dies without printing is told apart from a refused one: NO OUTPUT is not
        // NONE, so a test that expects a refusal fails instead of passing by accident.
        result.reply = child.readLine().value_or("NO OUTPUT");
        auto elapsed = child.readLine().value_or("elapsed -1");
        // The second line has the form "elapsed 950": the number starts after the first space,
        // giving 950. The fallback text goes through the same parsing and yields -1.
        result.elapsedMs = std::stol(elapsed.substr(elapsed.find(' ') + 1));
        // The client has exited when run returns, so its connection is closed and the server can
        // report the disconnect to the caller's next read of events.
        child.wait();
        return result;
    }

    std::vector<std::string> serverEvents() { return server->readAvailable(); }

    ipctest::SigningSandbox sandbox;
    PropertyList::Dictionary serverInfo;
    std::unique_ptr<Child> server;
};

// Throws on text that is not JSON, and NONE is not JSON. Tests that could meet a refusal assert
// against NONE first to get a readable failure.
nlohmann::json parsed(const std::string& reply) { return nlohmann::json::parse(reply); }

TEST_F(TamberlynIPCServerTest, FullAccessPeerIsServedAndItsExitGivesOneDisconnect)
{
    // Limited access is permitted here on purpose: a peer that meets the full requirement must
    // still come out with limited=0.
    startServer({"--allow-limited"});
    auto program = client("ipc-client", "1744");
    auto result = run(program, {"whoami"});
    ASSERT_NE(result.reply, "NONE");
    EXPECT_EQ(parsed(result.reply)["limited"], false);
    // The client was started by this test and runs as the same user, so the uid the server sees
    // must be the test's own.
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

    // The whole object is compared, so a delegate that adds nothing must give a reply with the
    // status and no other key.
    EXPECT_EQ(parsed(run(program, {"silent"}).reply), nlohmann::json({{"status", "OK"}}));

    auto refused = parsed(run(program, {"refuse", "--content", R"({"a":1,"b":true})"}).reply);
    EXPECT_EQ(refused["status"], "INVALID");
    EXPECT_EQ(refused["message"], nlohmann::json({{"command", "refuse"}, {"content", {{"a", 1}, {"b", true}}}}));

    auto echoed = parsed(run(program, {"echo"}).reply);
    EXPECT_EQ(echoed["echo"], nlohmann::json::object()) << "no data is sent as an empty content";

    // NONE is no refusal here: the client does not wait for the answer. The time limit shows that
    // it returned at once and did not sit out a timeout.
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
    // Covers the 32 values 0x00 to 0x1f. The one-character string constructor keeps the zero byte,
    // which a C string would take for its end.
    for (int c = 0; c < 0x20; ++c) content["k" + std::string(1, static_cast<char>(c))] = "v" + std::string(1, static_cast<char>(c));
    const std::string text = content.dump();

    const auto echoed = run(program, {"echo", "--content", text}).reply;
    ASSERT_NE(echoed, "NONE");
    EXPECT_EQ(parsed(echoed)["echo"], content);
    const auto refused = run(program, {"refuse", "--content", text}).reply;
    ASSERT_NE(refused, "NONE");
    EXPECT_EQ(parsed(refused), nlohmann::json({{"status", "INVALID"}, {"message", {{"command", "refuse"}, {"content", content}}}}));
    // A plain request after the refusal proves that the server survived sending the echoed
    // characters.
    EXPECT_EQ(parsed(run(program, {"silent"}).reply), nlohmann::json({{"status", "OK"}}));
}

TEST_F(TamberlynIPCServerTest, WaitingSendTimesOutAfterItsLimit)
{
    startServer();
    auto program = client("ipc-client", "1744");
    // The server's answer is due after three seconds and the client gives up after one. The bounds
    // leave slack around one second, and the upper one stays below three, so a result inside them
    // can only come from the client's own limit.
    auto result = run(program, {"sleep", "--content", R"({"seconds":3})", "--timeout", "1"});
    EXPECT_EQ(result.reply, "NONE");
    EXPECT_GE(result.elapsedMs, 950);
    EXPECT_LT(result.elapsedMs, 2800);

    // Below one second means no limit: the late reply still arrives.
    auto patient = run(program, {"sleep", "--content", R"({"seconds":2})", "--timeout", "0"});
    EXPECT_EQ(parsed(patient.reply)["status"], "OK");
    // Just under the two seconds the server sleeps, which shows that the client waited for this
    // answer and was not given an earlier one.
    EXPECT_GE(patient.elapsedMs, 1900);
}

TEST_F(TamberlynIPCServerTest, LimitedPeerIsLimitedFromItsFirstMessage)
{
    startServer({"--allow-limited"});
    // 1600 meets the requirement for 1546 but not the one for 1744, so the peer is accepted only
    // because the server allows limited access.
    auto result = run(client("ipc-client", "1600"), {"whoami"});
    ASSERT_NE(result.reply, "NONE");
    EXPECT_EQ(parsed(result.reply)["limited"], true);
    auto events = serverEvents();
    // The flag is checked on the command itself as well as on the connection, so the very first
    // request must already carry the restriction.
    EXPECT_EQ(std::count(events.begin(), events.end(), "command whoami limited=1"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "connected limited=1"), 1);
}

TEST_F(TamberlynIPCServerTest, PeersThatFailTheCheckAreRefused)
{
    // makeClient is a function so that each program is signed only when its case runs. Every case
    // uses a program name of its own within the shared sandbox, and environment is given to the
    // client, not to the server.
    struct Case {
        const char* name;
        std::vector<std::string> serverOptions;
        std::function<std::filesystem::path()> makeClient;
        std::map<std::string, std::string> environment;
        bool served;
    };
    // Most cases change one thing about a client that would otherwise be served. Those with
    // --no-flags repeat a refused setup and expect service, which shows that the flags alone
    // caused the refusal. ASAN_OPTIONS goes with LD_PRELOAD so that a sanitizer build still starts
    // and the refusal comes from the server.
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
             // One byte after the signed contents is enough to make the file differ from what was
             // signed, while the program still runs. The temporary stream is closed at the end of
             // the statement, so the byte is written before the client starts.
             std::ofstream(program, std::ios::app | std::ios::binary) << '\0';
             return program;
         },
         {},
         false},
        {"LD_PRELOAD", {}, [&] { return client("c-preload", "1744"); },
         {{"LD_PRELOAD", "libm.so.6"}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}}, false},
        {"LD_LIBRARY_PATH", {}, [&] { return client("c-libpath", "1744"); }, {{"LD_LIBRARY_PATH", "/nonexistent"}},
         false},
        // Variables that make GTK, GIO, GdkPixbuf and GStreamer load code into the application.
        {"GTK_MODULES", {}, [&] { return client("c-gtk", "1744"); }, {{"GTK_MODULES", "gail:atk-bridge"}}, false},
        {"GIO_EXTRA_MODULES", {}, [&] { return client("c-gio", "1744"); }, {{"GIO_EXTRA_MODULES", "/tmp"}}, false},
        {"GDK_PIXBUF_MODULE_FILE", {}, [&] { return client("c-pixbuf", "1744"); },
         {{"GDK_PIXBUF_MODULE_FILE", "/tmp/loaders.cache"}}, false},
        {"GST_PLUGIN_PATH_1_0", {}, [&] { return client("c-gst", "1744"); }, {{"GST_PLUGIN_PATH_1_0", "/tmp"}}, false},
        {"an empty LD_LIBRARY_PATH", {}, [&] { return client("c-emptypath", "1744"); }, {{"LD_LIBRARY_PATH", ""}},
         false},
        // The environment is read whole: what stands behind a megabyte of padding counts too.
        {"GTK_PATH behind padding", {}, [&] { return client("c-padded", "1744"); },
         [] {
             // Set in the order of their names: the padding comes first.
             std::map<std::string, std::string> environment{{"GTK_PATH", "/tmp"}};
             // Nine values of 120000 bytes make 1080000, more than a megabyte (1048576). They are
             // split because Linux limits a single environment string to 128 KiB.
             for (int i = 0; i < 9; ++i) environment["A_PADDING" + std::to_string(i)] = std::string(120000, 'p');
             return environment;
         }(),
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
        // The previous server goes first, because the next one listens under the same service
        // name.
        server.reset();
        startServer(c.serverOptions);
        auto result = run(c.makeClient(), {"whoami"}, c.environment);
        // Both sides must agree: a refused client gets no reply, and the server does not report it
        // as a connected full peer either.
        EXPECT_EQ(result.reply != "NONE", c.served) << result.reply;
        auto events = serverEvents();
        EXPECT_EQ(std::count(events.begin(), events.end(), "connected limited=0") == 1, c.served);
    }
}

TEST_F(TamberlynIPCServerTest, ServerWithoutAllowedClientsRefusesEveryone)
{
    // Has to come before startServer, which signs the dictionary into the server. Without the
    // entry even a client that is served elsewhere, with version 1744 and the right team, must be
    // refused.
    serverInfo.erase("KRAllowedClients");
    startServer({"--allow-limited"});
    EXPECT_EQ(run(client("ipc-client", "1744"), {"whoami"}).reply, "NONE");
}

// Talks to the socket from a Python script that writes the frames itself, so a test chooses the
// exact body of each request, including ones that are malformed.
class WireFormatTest : public TamberlynIPCServerTest {
protected:
    // Hands the script the socket's path and the cases as JSON text, and returns the lines it
    // prints: one for each reply, and EOF when the server closes the connection.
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
        // python3 is commonly a symbolic link to a versioned program. Resolving it gives the real
        // executable, which is the file that gets copied and signed.
        return std::filesystem::canonical("/usr/bin/python3");
    }
};

TEST_F(WireFormatTest, UnsignedInterpreterIsRefused)
{
    startServer({"--allow-limited"});
    // The request itself is well formed, so the closed connection can only be due to who sends it.
    auto lines = speak(python(), nlohmann::json::array({{{"body", {{"command", "ping"}, {"content", nlohmann::json::object()}}}}}));
    EXPECT_EQ(lines, std::vector<std::string>{"EOF"});
    auto events = serverEvents();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](auto& e) { return e.starts_with("command"); }));
}

TEST_F(WireFormatTest, MalformedRequestsGetInvalidWithTheirEcho)
{
    startServer();
    // The process's executable is the interpreter, not the script, so signing the interpreter as
    // the client makes the script an accepted peer.
    auto interpreter = sandbox.signedCopy(python(), "python3", clientIdentifier, team, {{"CFBundleVersion", "1744"}});
    // In order: a valid request for comparison, no content, a command that is a number, a content
    // that is text, an empty body, a body that is no dictionary, and no body at all.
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
    // An invalid request gets back the dictionary it sent, wrong types included. The last three
    // have nothing to echo, so all of them get an empty dictionary.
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
        // The requests are numbered from 1, so the seven replies must carry 1 to 7 in the order of
        // the cases. A bad request must not stop the ones after it from being answered.
        EXPECT_EQ(reply["id"], static_cast<int>(i + 1));
        EXPECT_EQ(reply["kind"], "reply");
        EXPECT_EQ(reply["body"], expected[i]) << "case " << i;
    }
}

TEST_F(TamberlynIPCServerTest, RequirementsFromTheSignedFixtureMatchTheirTexts)
{
    // Signed with the same identifier and Info as the server, because the program prints the
    // requirements found in its own signed dictionary.
    auto program = sandbox.signedCopy(ipctest::peerProgram(), "ipc-req", "com.corvantis.test.ipc-server", team,
                                      serverInfo);
    Child child({program.string(), "requirements"}, sandbox.environment());
    // The part shared by both texts. It stops after the opening quote, so each expectation adds
    // the team and the closing characters.
    const std::string developerID =
        "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = \"";
    EXPECT_EQ(child.readLine(), "(anchor apple generic and identifier \"com.tamberlynvpn.Tamberlyn\" and info "
                                "[CFBundleVersion] >= \"1744\" and " + developerID + "TESTTEAM01\")");
    // Differs from the first line only in the version. This is the limited requirement: 1600
    // satisfies it and 1500 satisfies neither.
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
    // The server stays the same throughout and is signed as com.corvantis.test.ipc-server. Only
    // the requirement in the client's Info.plist changes, so here it is the client that turns the
    // server down.
    std::vector<Case> cases = {
        {"matching requirement", "anchor apple generic and identifier \"com.corvantis.test.ipc-server\"", true},
        {"requirement of another program", "anchor apple generic and identifier \"com.example.helper\"", false},
        {"no SMPrivilegedExecutables", std::nullopt, false},
    };
    // The name has to match the directory under resources in which each case writes the client's
    // Info.plist.
    auto program = client("tbclient", "1744");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resources = sandbox.root() / "resources";
        std::filesystem::create_directories(resources / "tbclient");
        PropertyList::Dictionary info{{"CFBundleIdentifier", clientIdentifier}};
        if (c.requirement)
            info["SMPrivilegedExecutables"] = PropertyList::Dictionary{{service, *c.requirement}};
        auto bytes = platform::PropertyListSerialization::xmlData(info);
        // Truncating replaces the file of the previous case, and the temporary stream closes at
        // the end of the statement, so the client finds a complete file.
        std::ofstream(resources / "tbclient/Info.plist", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto result = run(program, {"whoami", "--validate"}, {{"TAMBERLYN_RESOURCES_DIR", resources.string()}});
        EXPECT_EQ(result.reply != "NONE", c.served) << result.reply;
    }
}

} // namespace

namespace {

// The server started by a listening socket the test made, as the service manager starts it on
// the first connection: peers connect and may change (exec) before anything checks them.
class PeerIdentityTest : public TamberlynIPCServerTest {
protected:
    void TearDown() override
    {
        // SIGKILL ends a peer even if a case left it stopped, and the wait then reaps it so that
        // no process outlives its test.
        for (pid_t pid : peers) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, __WALL);
        }
        for (int fd : peerInputs) ::close(fd);
        if (listening >= 0) ::close(listening);
    }

    std::filesystem::path socketPath() const { return sandbox.root() / "run" / (service + ".socket"); }

    // Makes a fresh listener, and may be called again for each case. Peers can connect as soon as
    // it returns, although no server runs yet: the kernel holds up to the backlog of connections
    // until someone accepts them.
    void listen()
    {
        if (listening >= 0) ::close(listening);
        // bind fails when the path already exists, and closing a Unix socket does not remove its
        // file.
        std::filesystem::remove(socketPath());
        listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = socketAddress();
        ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listening, 8), 0);
    }

    // Call listen first: the server receives that descriptor instead of making a socket, and finds
    // the peers that connected earlier waiting in its queue.
    void startActivatedServer()
    {
        auto program = sandbox.signedCopy(ipctest::peerProgram(), "ipc-server", "com.corvantis.test.ipc-server", team,
                                          serverInfo);
        server = std::make_unique<Child>(std::vector<std::string>{program.string(), "server", service},
                                         sandbox.environment(), listening, service);
        ASSERT_EQ(server->readLine(), std::optional<std::string>("listening"));
    }

    sockaddr_un socketAddress() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts out zeroed and the last byte is never written, so the path always
        // ends in a zero. A path that does not fit is cut.
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // A child that connects `socket` (one it makes itself when -1), hands it on through
    // `passTo` when given, and execs `program idle`, so that the connection's pid is that of
    // the signed program. Returns once the exec is done.
    pid_t connectAndExec(const std::filesystem::path& program, int socket, int passTo = -1)
    {
        // The address, arguments and environment are all prepared before the fork, because
        // building them allocates memory, which the child must not do.
        const auto address = socketAddress();
        const std::string path = program.string();
        char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("idle"), nullptr};
        std::vector<std::string> words;
        for (const auto& [name, value] : sandbox.environment()) words.push_back(name + "=" + value);
        // The pointers are taken only once words is complete. Adding another string could move the
        // earlier ones and leave the pointers dangling.
        std::vector<char*> envp;
        for (auto& word : words) envp.push_back(word.data());
        envp.push_back(nullptr);
        // Becomes the peer's standard input. The test keeps the write end open, so the peer sees
        // no end of input while a case runs.
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec.
            int fd = socket >= 0 ? socket : ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Connecting before the exec is the point: the kernel records the pid at connect, and
            // exec keeps it. The pid then leads to the signed program although other code made the
            // connection. The exit codes 120, 121 and 127 tell which step failed.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(120);
            if (passTo >= 0) {
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                // On a stream socket a descriptor has to travel with at least one byte of ordinary
                // data.
                char byte = 'x';
                iovec vector{&byte, 1};
                msghdr message{};
                message.msg_iov = &vector;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* header = CMSG_FIRSTHDR(&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                // CMSG_LEN counts the header and the data without the padding at the end, while
                // CMSG_SPACE, used for the buffer, includes it. On 64-bit Linux that is 20 against
                // 24 bytes.
                header->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
                if (::sendmsg(passTo, &message, 0) != 1) ::_exit(121);
            }
            ::dup2(in[0], 0);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        peerInputs.push_back(in[1]);
        peers.push_back(pid);
        // Polls the exe link until it names the program, for up to 2000 times 5 ms, or ten
        // seconds, and then returns the pid in either case. The link holds a resolved path, so
        // program must not contain symbolic links.
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pid;
    }

    // Whether the server answers a request sent on `fd` (past its greeting).
    bool answers(int fd)
    {
        // The server speaks first to a peer it accepts, so a missing greeting already means that
        // the peer was not served.
        auto greeting = readFrame(fd);
        if (!greeting) return false;
        platform::XPCFrame request;
        request.id = 1;
        request.wait = true;
        request.body = platform::PropertyList::Dictionary{{"command", "whoami"},
                                                          {"content", platform::PropertyList::Dictionary{}}};
        auto bytes = *request.encoded();
        // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it
        // SIGPIPE would end the whole test program.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
        auto reply = readFrame(fd);
        return reply && reply->id == 1 && reply->body;
    }

    // Reads a four-byte length, most significant byte first, and then that many bytes of payload.
    // A timeout, a closed connection or an excessive length all give nullopt.
    static std::optional<platform::XPCFrame> readFrame(int fd)
    {
        // recv may return fewer bytes than asked for, so it is repeated until size is reached. The
        // five seconds apply to each wait for data, not to the whole frame.
        auto receive = [fd](std::uint8_t* into, std::size_t size) {
            std::size_t done = 0;
            while (done < size) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) return false;
                ssize_t n = ::recv(fd, into + done, size - done, 0);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        std::uint8_t head[4];
        if (!receive(head, 4)) return std::nullopt;
        // For example, the bytes 0, 0, 1, 2 give 256 + 2 = 258.
        std::uint32_t length = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        // Checked before the buffer is allocated, so a nonsense length cannot ask for gigabytes.
        // Exactly 1 MiB is still accepted.
        if (length > (1u << 20)) return std::nullopt;
        platform::Data payload(length);
        if (!receive(payload.data(), length)) return std::nullopt;
        return platform::XPCFrame::decode(payload);
    }

    // The long default matters for the tests that expect an event to be absent: one that arrives a
    // little late should still be seen.
    std::vector<std::string> eventsFor(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500))
    {
        return server->readAvailable(quiet);
    }

    static bool has(const std::vector<std::string>& events, const std::string& event)
    {
        return std::count(events.begin(), events.end(), event) > 0;
    }

    int listening = -1;
    std::vector<pid_t> peers;
    // Write ends of the peers' standard inputs, kept open until TearDown.
    std::vector<int> peerInputs;
};

// A process connects, and the program it then execs is signed, while another process keeps the
// socket and speaks through it.
TEST_F(PeerIdentityTest, ASocketSharedWithAnotherProcessIsRefused)
{
    struct Case {
        const char* name;
        bool closeOnExec; // the signed program does not hold the socket itself
        bool freeze;      // the signed program is stopped once it runs
    };
    const Case cases[] = {
        {"the signed program runs", false, false},
        {"the signed program is frozen", false, true},
        {"the signed program does not keep the socket", true, true},
    };
    auto program = idleClient("ipc-app", "1744");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listen();
        // The test makes the socket and the forked child inherits it, so both hold the same
        // connection. With SOCK_CLOEXEC the exec drops the child's copy: the recorded pid still
        // belongs to the signed program, but only the test can use the socket.
        int shared = ::socket(AF_UNIX, SOCK_STREAM | (c.closeOnExec ? SOCK_CLOEXEC : 0), 0);
        pid_t peer = connectAndExec(program, shared);
        if (c.freeze) ::kill(peer, SIGSTOP);
        // Started only now, so the server's first look at the connection finds the signed program
        // already in place.
        startActivatedServer();
        EXPECT_FALSE(answers(shared));
        ::close(shared);
        auto events = eventsFor();
        EXPECT_FALSE(has(events, "connected limited=0"));
        EXPECT_FALSE(has(events, "command whoami limited=0"));
        server.reset();
    }
}

// The socket travels in a message while the peer is checked, and reaches another process after.
TEST_F(PeerIdentityTest, ASocketPassedOnAfterTheCheckIsServedNoMore)
{
    listen();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The child connects and queues a copy of its socket in the pair before the exec. Nobody
    // receives it yet, so during the check no other process has the connection among its open
    // descriptors.
    connectAndExec(idleClient("ipc-app", "1744"), -1, pair[1]);
    ::close(pair[1]);
    startActivatedServer();
    // This event marks the end of the check. Taking the descriptor out of the message before it
    // would test the shared socket of the previous test again.
    ASSERT_EQ(server->readLine(), std::optional<std::string>("connected limited=0")) << "alone it passes";

    char byte;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC), 1);
    ::close(pair[0]);
    int received = -1;
    std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof received);
    // The connection was accepted with full access, yet a request from the new holder must go
    // unanswered, and the delegate must not hear of the command either.
    EXPECT_FALSE(answers(received));
    ::close(received);
    EXPECT_FALSE(has(eventsFor(), "command whoami limited=0"));
}

TEST_F(PeerIdentityTest, APeerWithATracedThreadIsRefused)
{
    auto program = idleClient("ipc-app", "1744");
    // The untraced run is the control: it shows that the same program with two threads is
    // accepted, so the tracer is what causes the refusal.
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        listen();
        pid_t peer = connectAndExec(program, -1);
        pid_t thread = -1;
        // The second thread may start a little after the exec, so the task directory is read again
        // for up to 400 times 10 ms. The main thread's id equals the pid, and any other number
        // there is the thread wanted.
        for (int i = 0; i < 400 && thread < 0; ++i) {
            if (DIR* tasks = ::opendir(("/proc/" + std::to_string(peer) + "/task").c_str())) {
                while (auto* entry = ::readdir(tasks))
                    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != peer) thread = std::atoi(entry->d_name);
                ::closedir(tasks);
            }
            if (thread < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(thread, 0) << "the program's second thread";
        // A debugger on one thread only: the process's own status names no tracer.
        if (traced) {
            // PTRACE_SEIZE attaches without stopping the thread, so the peer keeps running as in
            // the untraced case.
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr), 0) << std::strerror(errno);
        }
        startActivatedServer();
        EXPECT_EQ(has(eventsFor(), "connected limited=0"), !traced);
        server.reset();
        // The test is the tracer and has to collect the dead thread itself. Until it does, the
        // process cannot be reaped in TearDown, which waits for the peer's pid.
        if (traced) {
            ::kill(peer, SIGKILL);
            ::waitpid(thread, nullptr, __WALL);
        }
    }
}

// A frame that carries a descriptor, from a peer that passes every other check.
TEST_F(WireFormatTest, AFrameCarryingADescriptorEndsTheConnection)
{
    startServer();
    auto interpreter = sandbox.signedCopy(python(), "python3", clientIdentifier, team, {{"CFBundleVersion", "1744"}});
    const nlohmann::json request = {{"command", "echo"}, {"content", nlohmann::json::object()}};
    // The same valid request three times, with a descriptor attached to the second only. One reply
    // and then EOF means that the second ended the connection and the third was never answered.
    auto lines = speak(interpreter, nlohmann::json::array({{{"body", request}}, {{"body", request}, {"descriptor", true}},
                                                          {{"body", request}}}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["body"]["status"], "OK");
    EXPECT_EQ(lines[1], "EOF");
}

// A peer whose executable is a 4 GiB sparse file is turned away unread, and holds up no one.
TEST_F(TamberlynIPCServerTest, AHugeExecutableIsRefusedAtOnceWhileOthersAreServed)
{
    startServer();
    auto huge = sandbox.root() / "bin/huge-client";
    std::filesystem::copy_file(ipctest::peerProgram(), huge);
    // Extending the file adds a hole that takes no disk space, and the program still runs because
    // its own contents are unchanged. The 64-bit type is needed: 4 << 30 is 4294967296, which does
    // not fit in an int.
    std::filesystem::resize_file(huge, std::uintmax_t{4} << 30);
    std::filesystem::permissions(huge, std::filesystem::perms(0755));
    Child hugeClient({huge.string(), "client", service, "whoami"}, sandbox.environment());
    // Gives the huge client time to connect first. A server that checked its peers one after
    // another would then keep the signed client waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto served = run(client("ipc-client", "1744"), {"whoami"});
    EXPECT_NE(served.reply, "NONE");
    EXPECT_LT(served.elapsedMs, 1500) << "a signed client waits for no other peer's check";
    // The unsigned client must be refused, and its own elapsed time shows that the refusal did not
    // wait for four gigabytes to be read.
    EXPECT_EQ(hugeClient.readLine(), std::optional<std::string>("NONE"));
    auto elapsed = hugeClient.readLine().value_or("elapsed -1");
    EXPECT_LT(std::stol(elapsed.substr(elapsed.find(' ') + 1)), 1500) << "refused without being read";
    hugeClient.wait();
}

} // namespace
