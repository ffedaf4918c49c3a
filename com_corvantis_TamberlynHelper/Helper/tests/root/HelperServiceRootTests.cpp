#include "tests/support/HelperRootSupport.hpp"

#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"
#include "platform/ipc/SocketHolders.hpp"
#include "platform/sysconfig/DynamicStore.hpp"
#include "tests/support/Xvfb.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <sys/syscall.h>

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

class HelperProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelper(root.helperPath());
    }
    HelperRoot root;
};

std::optional<PropertyList> ask(Child& client, const std::string& line)
{
    client.write(line);
    auto reply = client.readLine(15s);
    if (!reply || *reply == "NONE") return std::nullopt;
    return parseJSON(*reply);
}

std::string statusOf(const std::optional<PropertyList>& reply)
{
    if (!reply) return "none";
    const auto* status = reply->find("status");
    return status && status->isString() ? *status->asString() : "?";
}

const char* perfectStart =
    R"({"configuration":"client\n","configDir":"/x","fileData":{},"version":"2.6","guiVersion":"1744"})";

} // namespace

TEST_F(HelperProgram, StartChecksEndTheProgramWithTheirTexts)
{
    auto elsewhere = root.installHelper(root.root() / "elsewhere/com.corvantis.TamberlynHelper");
    struct Case {
        const char* name;
        fs::path program;
        Identity identity;
        std::vector<std::string> arguments;
        std::string line;
        int status;
    };
    const std::vector<Case> cases{
        {"copy elsewhere, as root with a switch", elsewhere, {}, {"-dnsEngine", "YES"},
         "Not running from expected location. Exiting.", 1},
        {"installed, as nobody", root.helperPath(), {nobody, nobody}, {}, "Not running as the root user. Exiting.", 1},
        {"installed, root user with another group", root.helperPath(), {0, nobody}, {},
         "Not running as the root user. Exiting.", 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{c.program.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child helper(argv, root.environment(), c.identity);
        EXPECT_EQ(helper.readLine(10s), c.line) << c.name;
        EXPECT_EQ(helper.waitFor(10s), c.status) << c.name;
    }
    EXPECT_FALSE(fs::exists(root.socketPath())) << "no start-up check failure may open the service";
}

TEST_F(HelperProgram, ServesSignedClientsByTheirAccess)
{
    Child helper({root.helperPath().string()}, root.environment());
    ASSERT_TRUE(root.waitForSocket());
    const std::string service = "com.corvantis.TamberlynHelper";
    const PropertyList pong(PropertyList::Dictionary{{"status", PropertyList("OK")}, {"output", PropertyList("pong")}});

    Child full({root.client("full", "1744").string(), service}, root.environment());
    EXPECT_EQ(ask(full, "ping"), pong);
    EXPECT_EQ(statusOf(ask(full, std::string("startOpenVPN ") + perfectStart)), "ERROR");
    auto refused = ask(full, "Ping");
    EXPECT_EQ(statusOf(refused), "INVALID");
    EXPECT_TRUE(refused && refused->find("message")) << "the validator's refusal carries the request";
    EXPECT_EQ(statusOf(ask(full, R"(setSecureGlobalSetting {"setting":"x","value":"1","authorization":"a"})")),
              "INVALID");

    Child limited({root.client("limited", "1546").string(), service}, root.environment());
    EXPECT_EQ(ask(limited, "ping"), pong);
    EXPECT_EQ(ask(limited, std::string("startOpenVPN ") + perfectStart),
              PropertyList(PropertyList::Dictionary{{"status", PropertyList("INVALID")}}));

    struct Refused {
        const char* name;
        fs::path program;
    };
    auto unsigned_ = root.copy(buildProgram("helper-test-client"), root.root() / "bin/unsigned");
    for (const auto& r : {Refused{"too old", root.client("old", "1545")},
                          Refused{"other team", root.client("team", "1744", "OTHERTEAM1")},
                          Refused{"other identifier", root.client("ident", "1744", team, "com.example.Other")},
                          Refused{"unsigned", unsigned_}}) {
        Child client({r.program.string(), service}, root.environment());
        EXPECT_EQ(ask(client, "ping"), std::nullopt) << r.name;
    }
    EXPECT_EQ(helper.waitFor(0ms), std::nullopt) << "the helper keeps running";

    // A limited client may ask for the uninstall, but another user's needs the administrator's
    // authorization (polkit, without a bus here, grants none): being signed by the team is not
    // enough, and the helper stays.
    auto limitedProgram = root.client("limited-nobody", "1546");
    Child stranger({limitedProgram.string(), service}, root.environment(), {nobody, nobody});
    EXPECT_EQ(ask(stranger, "ping"), pong);
    for (const char* form : {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})
        EXPECT_EQ(statusOf(ask(stranger, std::string(R"(uninstallHelper {"authorization":")") + form + "\"}")), "AUTHFAIL") << form;
    EXPECT_EQ(statusOf(ask(stranger, "uninstallHelper")), "INVALID");
    EXPECT_EQ(helper.waitFor(0ms), std::nullopt) << "the helper keeps running";
    EXPECT_TRUE(fs::exists(root.helperPath()));

    // Root's limited client needs no authorization: the helper removes itself and ends (the
    // end, as the service manager's signal would, may overtake the reply).
    const auto uninstalled = statusOf(ask(limited, R"(uninstallHelper {"authorization":""})"));
    EXPECT_TRUE(uninstalled == "OK" || uninstalled == "none") << uninstalled;
    EXPECT_EQ(helper.waitFor(10s), 0);
    EXPECT_FALSE(fs::exists(root.helperPath()));
}

// A client of another user than root is served only when that user's debuggers cannot attach to
// it; the helper still reads such a client's executable, environment and status as root.
TEST_F(HelperProgram, AnotherUsersClientIsServedOnlyOutOfItsDebuggersReach)
{
    Child helper({root.helperPath().string()}, root.environment());
    ASSERT_TRUE(root.waitForSocket());
    const std::string service = "com.corvantis.TamberlynHelper";
    struct Case {
        const char* name;
        Identity identity;
        bool dumpable;
        bool served;
    };
    const Case cases[] = {
        {"nobody's, non-dumpable", {nobody, nobody}, false, true},
        {"nobody's, dumpable", {nobody, nobody}, true, false},
        {"root's, dumpable", {}, true, true},
    };
    auto program = root.client("app", "1744");
    for (const auto& c : cases) {
        std::vector<std::string> argv{program.string(), service};
        if (c.dumpable) argv.push_back("--dumpable");
        Child client(argv, root.environment(), c.identity);
        EXPECT_EQ(statusOf(ask(client, "ping")), c.served ? "OK" : "none") << c.name;
    }
}

// Code of the client's own user that runs in a signed client of that user: a library in the
// user's folder, loaded through an OpenSSL configuration's engine section (named by
// OPENSSL_CONF or by nothing at all), as a GTK module of the user's settings.ini, or after the
// client was served. Each client is refused: at its connection, or at its next command that
// needs full access, which ends the connection. OpenSSL and GTK with only their own code pass.
TEST_F(HelperProgram, ClientsRunningTheirUsersCodeAreRefused)
{
    Child helper({root.helperPath().string()}, root.environment());
    ASSERT_TRUE(root.waitForSocket());
    const auto xserver = testsupport::startXvfb();
    ASSERT_TRUE(xserver.process) << xserver.failure;

    const fs::path home = root.root() / "home-nobody";
    const fs::path library = home / "libuser.so";
    root.copy(fs::path(TAMBERLYN_BINARY_DIR) / "tests/support/libtamberlyn-user-module.so", library);
    fs::create_directories(home / "config/gtk-3.0");
    fs::create_directories(home / "empty-config");
    std::ofstream(home / "engine.cnf") << "openssl_conf = init\n[init]\nengines = engines\n[engines]\nuser = user_engine\n"
                                          "[user_engine]\ndynamic_path = "
                                       << library.string() << "\n";
    std::ofstream(home / "config/gtk-3.0/settings.ini") << "[Settings]\ngtk-modules=" << library.string() << "\n";
    for (const auto& entry : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);

    const std::map<std::string, std::string> gtk{{"DISPLAY", xserver.display}, {"HOME", home.string()},
                                                 {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}};
    const auto with = [](std::map<std::string, std::string> environment, const std::string& name, const std::string& value) {
        environment[name] = value;
        return environment;
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, std::string> environment;
        bool loadsLater;
        bool served;
    };
    const Case cases[] = {
        {"OpenSSL's own configuration", {"--openssl"}, {}, false, true},
        {"GTK without the user's settings", {"--gtk"}, with(gtk, "XDG_CONFIG_HOME", (home / "empty-config").string()), false,
         true},
        {"OPENSSL_CONF names an engine", {"--openssl"}, {{"OPENSSL_CONF", (home / "engine.cnf").string()}}, false, false},
        {"an OpenSSL configuration with an engine, named by no variable", {"--openssl=" + (home / "engine.cnf").string()},
         {}, false, false},
        {"gtk-modules in the user's settings.ini", {"--gtk"}, with(gtk, "XDG_CONFIG_HOME", (home / "config").string()),
         false, false},
        {"a library loaded after the client was served", {}, {}, true, false},
    };
    const auto program = root.client("app", "1744");
    const auto mapped = [&](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
        const std::string maps((std::istreambuf_iterator<char>(in)), {});
        return maps.find(library.string()) != std::string::npos;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{program.string(), "com.corvantis.TamberlynHelper"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto environment = root.environment();
        environment.insert(c.environment.begin(), c.environment.end());
        Child client(argv, environment, {nobody, nobody});
        const auto first = statusOf(ask(client, std::string("startOpenVPN ") + perfectStart));
        if (c.loadsLater) {
            EXPECT_EQ(first, "ERROR") << "served before it loads the library";
            client.write("!dlopen " + library.string());
            ASSERT_EQ(client.readLine(10s), "loaded");
            const auto after = statusOf(ask(client, std::string("startOpenVPN ") + perfectStart));
            EXPECT_TRUE(after == "INVALID" || after == "none") << after;
            EXPECT_EQ(statusOf(ask(client, "ping")), "none") << "its connection has ended";
        } else {
            EXPECT_EQ(first, c.served ? "ERROR" : "none");
        }
        EXPECT_EQ(mapped(client.pid()), !c.served) << "the library runs in the client exactly when it is refused";
    }
    EXPECT_EQ(helper.waitFor(0ms), std::nullopt) << "the helper keeps running";
}

// Another process that comes to hold a served client's socket (here it takes a copy out of the
// client) ends the client's connection with the client's next request.
TEST_F(HelperProgram, ASocketThatComesToBeSharedEndsItsConnection)
{
    Child helper({root.helperPath().string()}, root.environment());
    ASSERT_TRUE(root.waitForSocket());
    Child client({root.client("app", "1744").string(), "com.corvantis.TamberlynHelper"}, root.environment());
    ASSERT_EQ(statusOf(ask(client, "ping")), "OK");

    int taken = -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, client.pid(), 0));
    ASSERT_GE(pidfd, 0);
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(client.pid()) + "/fd")) {
        std::error_code unreadable;
        auto inode = platform::socketInodeFromLink(fs::read_symlink(entry.path(), unreadable).string());
        auto peer = inode ? platform::unixPeerOf(*inode) : std::nullopt;
        auto holders = peer ? platform::socketHolders(*peer) : std::nullopt;
        if (holders && std::find(holders->begin(), holders->end(), helper.pid()) != holders->end()) {
            taken = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
            break;
        }
    }
    ::close(pidfd);
    ASSERT_GE(taken, 0) << "the client's end of its connection to the helper";
    ask(client, "ping");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(statusOf(ask(client, "ping")), "none");
    ::close(taken);
}

TEST_F(HelperProgram, IdleExitWaitsForTheLastClientAndSignalsRespectConnectedClients)
{
    Child helper({root.helperPath().string()}, root.environment(2));
    ASSERT_TRUE(root.waitForSocket());
    Child client({root.client("full", "1744").string(), "com.corvantis.TamberlynHelper"}, root.environment());
    EXPECT_EQ(statusOf(ask(client, "ping")), "OK");

    ::kill(helper.pid(), SIGTERM);
    ::kill(helper.pid(), SIGINT);
    EXPECT_EQ(helper.waitFor(3500ms), std::nullopt) << "a connected client keeps the helper past signals and idle time";
    EXPECT_EQ(statusOf(ask(client, "ping")), "OK");

    auto left = std::chrono::steady_clock::now();
    client.closeInput();
    EXPECT_EQ(client.waitFor(10s), 0);
    EXPECT_EQ(helper.waitFor(15s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - left, 1500ms) << "the idle time counts from the disconnect";
}

TEST_F(HelperProgram, SignalWithoutClientsShutsDown)
{
    Child helper({root.helperPath().string()}, root.environment(600));
    ASSERT_TRUE(root.waitForSocket());
    ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(helper.waitFor(10s), 0);
}

TEST_F(HelperProgram, CrashReportsFolderIsMadeAtStart)
{
    Child helper({root.helperPath().string()}, root.environment(600));
    ASSERT_TRUE(root.waitForSocket());
    auto folder = root.root() / "tmp/com.corvantis.Tamberlyn.helper.reports";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, 0u);

    // A crash of the helper leaves a report there.
    ::kill(helper.pid(), SIGSEGV);
    helper.waitFor(10s);
    EXPECT_TRUE(WIFSIGNALED(helper.rawStatus()));
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".crashreport") found = entry.path();
    ASSERT_TRUE(found);
    std::ifstream in(*found);
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(report.find("\nversion 809\n"), std::string::npos) << "the build the application filters on";
}

TEST_F(HelperProgram, LeftoverStoreKeysAreCleanedUpBeforeServing)
{
    ::setenv("TAMBERLYN_RUN_DIR", (root.root() / "run").c_str(), 1);
    struct Restore {
        ~Restore() { ::unsetenv("TAMBERLYN_RUN_DIR"); }
    } restore;
    const PropertyList ours(PropertyList::Dictionary{{"Owner", PropertyList("Tamberlyn")}});
    {
        auto store = platform::DynamicStore::create("LeftoverTest");
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->setMultiple({{"State:/Network/Interface/feth9/VPN", ours},
                                        {"State:/Network/Interface/feth8/VPN",
                                         PropertyList(PropertyList::Dictionary{{"Owner", PropertyList("Other")}})},
                                        {"State:/Network/Service/com.corvantis.Tamberlyn.utun9/DNS", ours},
                                        {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun9/IPv4", ours},
                                        {"State:/Network/Service/com.example.Other/DNS", ours}},
                                       {}, {}));
    }
    Child helper({root.helperPath().string()}, root.environment(600));
    ASSERT_TRUE(root.waitForSocket());
    auto store = platform::DynamicStore::create("LeftoverTest");
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->copyValue("State:/Network/Interface/feth9/VPN"));
    EXPECT_FALSE(store->copyValue("State:/Network/Service/com.corvantis.Tamberlyn.utun9/DNS"));
    EXPECT_FALSE(store->copyValue("Setup:/Network/Service/com.corvantis.Tamberlyn.utun9/IPv4"));
    EXPECT_TRUE(store->copyValue("State:/Network/Interface/feth8/VPN"));
    EXPECT_TRUE(store->copyValue("State:/Network/Service/com.example.Other/DNS"));
}

// A helper that was killed leaves its connections' folders (the profile, keys included) and the
// routes their programs added; the next start takes both away, and only what is ours.
TEST_F(HelperProgram, LeftoverConnectionsAndTheirRoutesAreCleanedUpBeforeServing)
{
    const fs::path calls = root.root() / "route-calls";
    {
        std::ofstream tool(root.root() / "tools/tamberlyn-route");
        tool << "#!/bin/sh\necho \"$*\" >> " << calls.string() << "\nexit 1\n";
    }
    fs::permissions(root.root() / "tools/tamberlyn-route", fs::perms(0755));
    ::setenv("TAMBERLYN_RUN_DIR", (root.root() / "run").c_str(), 1);
    tamberlyn::helper::RouteRecord::forConnection("connection.Xy12Zw")
        .willAdd({"-net", "192.0.2.1", "198.51.100.1", "255.255.255.255"});
    ::unsetenv("TAMBERLYN_RUN_DIR");

    const fs::path tmp = root.root() / "tmp";
    for (const char* name : {"connection.Xy12Zw", "connection.N0b0dy", "connection.toolong", "other.Xy12Zw", "target"}) {
        fs::create_directories(tmp / name);
        std::ofstream(tmp / name / "config.conf") << "<key>\n-----BEGIN PRIVATE KEY-----\n";
    }
    ASSERT_EQ(::chown((tmp / "connection.N0b0dy").c_str(), nobody, nobody), 0);
    fs::create_directory_symlink(tmp / "target", tmp / "connection.L1nked");

    Child helper({root.helperPath().string()}, root.environment(600));
    ASSERT_TRUE(root.waitForSocket());
    std::ifstream said(calls);
    const std::string ran((std::istreambuf_iterator<char>(said)), {});
    EXPECT_EQ(ran, "delete -net 192.0.2.1 198.51.100.1 255.255.255.255\n");
    EXPECT_FALSE(fs::exists(root.root() / "run/routes/connection.Xy12Zw.plist"));
    EXPECT_FALSE(fs::exists(tmp / "connection.Xy12Zw"));
    for (const char* kept : {"connection.N0b0dy", "connection.toolong", "other.Xy12Zw", "target/config.conf"})
        EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(tmp / "connection.L1nked"));
}
