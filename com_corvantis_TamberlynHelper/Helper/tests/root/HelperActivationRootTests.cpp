// The helper as a client meets it: started directly, or by another process that listens on its
// sockets and starts it at the first connection, as the service manager does. A checking
// client must recognise the helper either way, and an authorization asked of an idle helper
// must start it.

#include "tests/support/HelperRootSupport.hpp"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

const std::string service = "com.corvantis.TamberlynHelper";
const std::string authorizationService = "com.corvantis.TamberlynHelper.authorization";

// Returns a listening socket, or -1 with no descriptor left open. Mode 0666 lets a client without
// root connect. Close-on-exec keeps this descriptor itself out of the helper, which gets copies of
// it.
int listenAt(const fs::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Listens on both of the helper's sockets in this process and starts the helper in a child
// at the first connection to either, handing it both sockets by the LISTEN_FDS protocol.
class Activator {
public:
    Activator(const HelperRoot& root, std::map<std::string, std::string> environment)
    {
        command_ = listenAt(root.root() / "run" / (service + ".socket"));
        authorization_ = listenAt(root.root() / "run" / (authorizationService + ".socket"));
        // If either socket fails, pid_ stays -1 and listening() returns false; the destructor
        // still closes the one that opened.
        if (command_ < 0 || authorization_ < 0) return;
        // execve passes this environment alone, so the helper inherits no variable from the test
        // process, not even PATH.
        environment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
        environment["LISTEN_FDS"] = "2";
        // The names stand in the order of descriptors 3 and 4, which the child fills below.
        environment["LISTEN_FDNAMES"] = service + ":" + authorizationService;
        std::vector<std::string> words;
        for (const auto& [name, value] : environment) words.push_back(name + "=" + value);
        // Pointers are taken once the vector of words is complete, since growing it could move the
        // strings. Building these lists before the fork spares the child any allocation.
        std::vector<char*> envp;
        for (auto& word : words) envp.push_back(word.data());
        // LISTEN_PID must name the process that receives the sockets, and that number is known
        // only after the fork. The buffer goes into envp now and the child adds the digits; exec
        // keeps the pid.
        char listenPid[32] = "LISTEN_PID=";
        envp.push_back(listenPid);
        envp.push_back(nullptr);
        const std::string program = root.helperPath().string();
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to the exec.
            pollfd waiting[2] = {{command_, POLLIN, 0}, {authorization_, POLLIN, 0}};
            // poll does not accept, so the first connection stays queued on the socket for the
            // helper to take. An interrupted poll returns -1 and is repeated.
            while (::poll(waiting, 2, -1) <= 0) {
            }
            // Both sockets are first copied to 10 or above, so that filling 3 and 4 cannot
            // overwrite one not yet moved, say authorization_ at 3. The descriptors dup2 makes
            // lack close-on-exec and so survive the exec.
            const int command = ::fcntl(command_, F_DUPFD, 10), authorization = ::fcntl(authorization_, F_DUPFD, 10);
            if (command < 0 || authorization < 0 || ::dup2(command, 3) != 3 || ::dup2(authorization, 4) != 4) ::_exit(120);
            ::close(command);
            ::close(authorization);
            // The digits come out last first: pid 4071 gives 1, 7, 0, 4, and the loop below writes
            // them backwards after "LISTEN_PID=".
            char digits[16];
            int count = 0;
            for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
            std::size_t at = std::strlen(listenPid);
            while (count > 0) listenPid[at++] = digits[--count];
            listenPid[at] = '\0';
            // The signal mask survives exec, so signals blocked in the test would otherwise stay
            // blocked in the helper.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~Activator()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {command_, authorization_})
            if (fd >= 0) ::close(fd);
    }
    Activator(const Activator&) = delete;
    Activator& operator=(const Activator&) = delete;

    bool listening() const { return pid_ > 0; }
    // Whether the child has become the helper yet.
    bool helperRuns(const HelperRoot& root) const
    {
        // Until the exec this link names the test program. If it cannot be read, the path is empty
        // and unequal too, so the answer is "not yet".
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == root.helperPath();
    }

private:
    int command_ = -1, authorization_ = -1;
    pid_t pid_ = -1;
};

// nullopt stands for both a "NONE" answer and no line within 15 s.
std::optional<PropertyList> ask(Child& client, const std::string& line)
{
    client.write(line);
    auto reply = client.readLine(15s);
    if (!reply || *reply == "NONE") return std::nullopt;
    return parseJSON(*reply);
}

// A client program whose bundle demands `requirement` of the helper.
std::map<std::string, std::string> clientWithRequirement(const HelperRoot& root, const std::string& name,
                                                         const std::string& requirement)
{
    // The bundle lies in a subfolder named after the client; both callers give root.client() the
    // same name.
    const auto resources = root.root() / "resources";
    fs::create_directories(resources / name);
    auto bytes = platform::PropertyListSerialization::xmlData(PropertyList::Dictionary{
        {"CFBundleIdentifier", PropertyList("com.tamberlynvpn.Tamberlyn")},
        {"SMPrivilegedExecutables", PropertyList::Dictionary{{service, PropertyList(requirement)}}}});
    std::ofstream(resources / name / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(resources, fs::perms(0755));
    auto environment = root.environment();
    environment["TAMBERLYN_RESOURCES_DIR"] = resources.string();
    return environment;
}

const std::string helperRequirement =
    "anchor apple generic and identifier \"com.corvantis.TamberlynHelper\" and certificate leaf[subject.OU] = \"" +
    std::string(team) + "\"";

} // namespace

TEST(HelperActivation, CheckingClientsKnowTheHelperHoweverItWasStarted)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const PropertyList pong(PropertyList::Dictionary{{"status", PropertyList("OK")}, {"output", PropertyList("pong")}});
    for (const bool activated : {true, false}) {
        SCOPED_TRACE(activated ? "started by whoever listens on its sockets" : "started directly");
        HelperRoot root;
        root.installHelper(root.helperPath());
        auto environment = root.environment();
        environment["TAMBERLYN_TEST_GRANT_RIGHTS"] = "1";
        std::optional<Activator> activator;
        std::optional<Child> direct;
        if (activated) {
            activator.emplace(root, environment);
            ASSERT_TRUE(activator->listening());
            // Nothing has connected yet, so the child must still be waiting in poll.
            EXPECT_FALSE(activator->helperRuns(root));

            // An authorization asked while the helper is idle starts it, and the form it gives
            // opens an authorized command.
            const auto admin = root.signedCopy(buildProgram("admin-test-client"), root.root() / "bin/admin",
                                               "com.tamberlynvpn.Tamberlyn", team, {{"CFBundleVersion", PropertyList("1744")}});
            // This client makes the first connection, which is what turns the waiting child into
            // the helper; it runs as nobody.
            Child asker({admin.string(), service, "AllowOpenVPNScripts", "1"}, root.environment(), {nobody, nobody});
            EXPECT_EQ(asker.readLine(20s), "authorization 0");
            EXPECT_EQ(asker.readLine(20s), R"({"status":"OK"})");
            EXPECT_EQ(asker.waitFor(10s), 0);
            EXPECT_TRUE(activator->helperRuns(root));
        } else {
            direct.emplace(std::vector<std::string>{root.helperPath().string()}, environment);
            // A helper started directly has to make its socket first; in the other branch the
            // sockets exist once the Activator is built.
            ASSERT_TRUE(root.waitForSocket());
        }

        auto program = root.client("checking", "1744");
        Child checking({program.string(), service, "--validate"},
                       clientWithRequirement(root, "checking", helperRequirement));
        EXPECT_EQ(ask(checking, "ping"), pong);

        auto other = root.client("other", "1744");
        // The helper is the same, but this requirement names another identifier, so the client
        // must give no reply. It still ends with status 0 below.
        Child refusing({other.string(), service, "--validate"},
                       clientWithRequirement(root, "other",
                                             "anchor apple generic and identifier \"com.example.OtherHelper\""));
        EXPECT_EQ(ask(refusing, "ping"), std::nullopt) << "the check is made against the helper itself";
        checking.closeInput();
        refusing.closeInput();
        EXPECT_EQ(checking.waitFor(10s), 0);
        EXPECT_EQ(refusing.waitFor(10s), 0);
    }
}
