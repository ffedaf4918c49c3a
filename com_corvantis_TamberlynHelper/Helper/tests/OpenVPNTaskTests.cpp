// The OpenVPN task against a fake OpenVPN program: a listening management socket driven by
// the test, and /bin/sleep standing in for the process.

#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTask.hpp"
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNTaskStart.hpp"
#include "com_corvantis_TamberlynHelper/Helper/tests/HelperTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace tamberlyn::helper;
using corvantis::NetworkInterface;
using tamberlyn::helper::TamberlynHelper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The task asks for these two switches while it runs. They are atomic so that a test can flip them
// between requests without stopping the task. Both start off, which is the strictest setting.
class Switches : public SecureSettingsSource {
public:
    std::atomic<bool> unsafe{false};
    std::atomic<bool> scripts{false};
    bool allowUnsafeCommands() const override { return unsafe; }
    bool allowOpenVPNScripts() const override { return scripts; }
};

// The line keeps its trailing newline, so expected values end in "\n". A descriptor of 0 or more
// belongs to the caller, who closes it.
struct Response {
    std::string line;
    int descriptor = -1;  // passed with the line, or -1
};

// The OpenVPN side of the management socket.
class FakeOpenVPN {
public:
    // Put in place only once it listens, as the OpenVPN program does.
    explicit FakeOpenVPN(const fs::path& path)
    {
        // bind() creates the name before listen() is called, and a connect in between would be
        // refused. The socket is therefore bound under a staged name and renamed: "manage.socket~"
        // becomes "manage.socket" once it listens, and it stays reachable under the new name.
        const fs::path staged = path.string() + "~";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, staged.c_str());
        // The && order is the setup order, and the first failure stops the rest. A constructor
        // cannot return the result, so it is kept in ok_ and shows up as accept() returning false.
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 2) == 0 && ::rename(staged.c_str(), path.c_str()) == 0;
    }
    ~FakeOpenVPN()
    {
        // peer_ is -1 until a connection was accepted. Destroying the object is also how a test
        // plays the OpenVPN side going away: the helper's end then sees the connection close.
        if (peer_ >= 0) ::close(peer_);
        ::close(listener_);
    }
    bool accept(std::chrono::milliseconds limit = 5s)
    {
        // Polling first bounds the wait, so a helper that does not connect makes the test fail
        // after `limit` rather than hang in accept4().
        pollfd entry{listener_, POLLIN, 0};
        if (!ok_ || ::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
        // Close-on-exec matters because tests launch programs afterwards. A child that inherited
        // this end would hold the connection open after it is closed here.
        peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    // gtest's fatal assertions need a void function. On a failed or short write the ASSERT leaves
    // only send(); the test is marked failed but goes on with its next line.
    void send(const std::string& text) { ASSERT_EQ(::write(peer_, text.data(), text.size()), ssize_t(text.size())); }
    // One line from the helper with the descriptor that came with it.
    std::optional<Response> readLine(std::chrono::milliseconds limit = 5s)
    {
        // The deadline is fixed once, so a line that arrives in several pieces still gets one
        // limit in total and not a new one for each piece.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Buffered text is searched before the socket is read, since one recvmsg() can bring
            // several lines. If "version 3\nhold release\n" arrives at once, the first call
            // returns "version 3\n" and the next finds "hold release\n" here without polling.
            const auto end = pending_.find('\n');
            if (end != std::string::npos) {
                Response response{pending_.substr(0, end + 1), -1};
                pending_.erase(0, end + 1);
                // Descriptors are queued apart from the text, and the oldest goes with the next
                // line returned. The pairing is right as long as each answer is read before the
                // next request is sent, as ask() does.
                if (!descriptors_.empty()) {
                    response.descriptor = descriptors_.front();
                    descriptors_.erase(descriptors_.begin());
                }
                return response;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{peer_, POLLIN, 0};
            // The remaining time is cut to whole milliseconds, so less than one left counts as
            // expired. This also keeps a negative value away from poll(), which would take it as
            // an endless wait.
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char data[512];
            iovec vector{data, sizeof data};
            // Room for one descriptor per message. The alignment is needed because the CMSG macros
            // read cmsghdr structures straight out of this buffer.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(peer_, &message, MSG_CMSG_CLOEXEC);
            // 0 means the helper closed the connection and a negative value is an error. Both give
            // the caller the same empty result as a timeout.
            if (n <= 0) return std::nullopt;
            for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
                int fd;
                // memcpy is used because the payload of a control message need not be aligned for
                // an int.
                std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
                descriptors_.push_back(fd);
            }
            pending_.append(data, static_cast<std::size_t>(n));
        }
    }
    bool closedByHelper(std::chrono::milliseconds limit = 5s)
    {
        pollfd entry{peer_, POLLIN, 0};
        char byte;
        // True only at end of stream: the socket turns readable and the read yields 0 bytes. If
        // the helper had sent something unread, read() would return 1 and the result would be
        // false, so read expected lines first.
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1 && ::read(peer_, &byte, 1) == 0;
    }

private:
    int listener_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    // Bytes received but not yet returned, possibly ending in part of a line.
    std::string pending_;
    // Descriptors received but not yet handed out, oldest first.
    std::vector<int> descriptors_;
};

// Runs one task against one fake program. The task's handlers store what they are given under
// `mutex` and signal `changed`; the wait functions sleep on that condition until the wanted output
// or end has been recorded.
class OpenVPNTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the generated name over the X's, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/tmb-task-XXXXXX";
        directory = mkdtemp(pattern);
        scripts = directory / "scripts";
        fs::create_directories(scripts);
        // start() hands these settings to the task, so a test that needs its own openInterface,
        // trustPeer or timeouts sets them before it calls start().
        settings.secureSettings = switches;
        settings.scriptsFolder = scripts;
    }
    void TearDown() override
    {
        // The handlers capture the fixture, so the task has to be over before the fixture's
        // members go. A test that did not call start(), or that reset the task itself, has nothing
        // to end here.
        if (task) {
            task->terminateProcess(0);
            waitForTermination();
        }
        fake.reset();
        std::error_code ignored;
        // The error_code overload does not throw, so a leftover that cannot be removed does not
        // break the teardown.
        fs::remove_all(directory, ignored);
    }

    // Makes and starts the task; with `connect`, waits for its connection.
    void start(bool connect = true)
    {
        // The fake listens before the task exists, so the first connection attempt can already
        // succeed. With `connect` false the test decides when, and whether, a socket appears.
        if (connect) fake = std::make_unique<FakeOpenVPN>(directory / "manage.socket");
        // The sleep outlasts the waits in these tests, so an end seen within them comes from the
        // task and not from the program finishing. It also ends by itself after 30 seconds should
        // a test leave it behind.
        task = OpenVPNTask::create("/bin/sleep", {"30"}, directory, directory / "manage.socket", std::nullopt, settings);
        ASSERT_TRUE(task);
        // Both handlers are set before the launch, so the first output and even an immediate end
        // are recorded.
        task->setOutputHandler([this](const std::string& text) {
            std::lock_guard lock(mutex);
            outputs.push_back(text);
            changed.notify_all();
        });
        task->setTerminationHandler([this] {
            std::lock_guard lock(mutex);
            ++terminations;
            changed.notify_all();
        });
        task->process()->launch();
        task->startManagementThread();
        if (connect) {
            ASSERT_TRUE(fake->accept());
            ASSERT_TRUE(waitForOutput("Connected to management interface."));
        }
    }
    // Compares whole outputs, and looks at those already recorded before it waits. An output from
    // earlier in the test therefore satisfies it at once, and a limit of 0ms makes it a plain
    // check.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit,
                                [&] { return std::find(outputs.begin(), outputs.end(), text) != outputs.end(); });
    }
    // Does not wait. To show that something is absent, or already there, first wait for an output
    // known to come later.
    bool hasOutput(const std::string& text)
    {
        std::lock_guard lock(mutex);
        return std::find(outputs.begin(), outputs.end(), text) != outputs.end();
    }
    bool waitForTermination(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex);
        // The count is not lowered here, so once the task has ended each later call returns at
        // once. TearDown relies on this after tests that end the task themselves.
        return changed.wait_for(lock, limit, [&] { return terminations > 0; });
    }
    // Sends a request and reads the helper's answer.
    std::optional<Response> ask(const std::string& request)
    {
        // The answer is taken to be the next unread line. A request that gets no answer, such as
        // EXECUTE-ENV, has to go through send(), or this would wait out the full limit.
        fake->send(request + "\r\n");
        return fake->readLine();
    }
    // The script writes its environment to env.out and its arguments to args.out, then exits with
    // `status`. Each run overwrites both files, so they describe the latest run only.
    fs::path writeScript(const fs::path& path, int status)
    {
        // The temporary stream closes at the end of the statement. The script is then complete and
        // no longer open for writing, which matters because Linux refuses to execute a file that
        // is (ETXTBSY).
        std::ofstream(path) << "#!/bin/sh\nenv > \"" << (directory / "env.out").string() << "\"\necho \"$@\" > \""
                            << (directory / "args.out").string() << "\"\nexit " << status << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path directory, scripts;
    std::shared_ptr<Switches> switches = std::make_shared<Switches>();
    OpenVPNTask::Settings settings;
    std::unique_ptr<FakeOpenVPN> fake;
    // Declared before the mutex, condition and outputs, so those are destroyed first. This is why
    // TearDown waits for the task's end and does not leave it to the destructor.
    std::shared_ptr<OpenVPNTask> task;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> outputs;
    int terminations = 0;
};

// A missing file reads as an empty string. A check that something is absent from env.out therefore
// means little unless another check finds something present in it.
std::string text(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST_F(OpenVPNTaskTest, RelaysTrimmedLinesAndWritesTheApplicationsLines)
{
    start();
    // One write with four lines. The first is relayed with "m:" in front and "\n" in place of
    // "\r\n", the blank and the empty one are dropped, and the last loses its outer spaces.
    fake->send(">INFO:OpenVPN Management Interface Version 5\r\n   \r\n\r\n  spaced line  \r\n");
    EXPECT_TRUE(waitForOutput("m:>INFO:OpenVPN Management Interface Version 5\n"));
    EXPECT_TRUE(waitForOutput("m:spaced line\n"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outputs.front(), "Connecting to management interface...");
        // The spaced line was sent after the two blank ones and has been relayed by now, so the
        // blank ones have been dealt with too.
        EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](auto& o) { return o == "m:\n"; }), 0);
    }
    // One call with two lines arrives as two lines in order, unchanged.
    EXPECT_TRUE(task->sendApplicationString("version 3\nhold release\n"));
    EXPECT_EQ(fake->readLine()->line, "version 3\n");
    EXPECT_EQ(fake->readLine()->line, "hold release\n");
}

// Requests count only as whole lines in their form, and never inside a block the
// application asked for.
TEST_F(OpenVPNTaskTest, RequestsInsideOtherTextAreRelayed)
{
    start();
    // The leading spaces keep this from counting as a request. Had it been answered, a
    // control-response would be read below where "status\n" is expected.
    fake->send("  >CLOSETUN:utun3\r\n");
    ASSERT_TRUE(task->sendApplicationString("status\n"));
    EXPECT_EQ(fake->readLine()->line, "status\n");
    // The application's "status" opened a block that lasts until END. The CLOSETUN and EXECUTE-ENV
    // lines inside it have the exact form of requests, yet they must be relayed like other text.
    fake->send(">STATE:1,CONNECTED,SUCCESS\r\nTITLE,OpenVPN\r\n>CLOSETUN:utun3\r\nEXECUTE-ENV:A=1\r\nEND\r\n");
    EXPECT_TRUE(waitForOutput("m:END\n"));
    EXPECT_TRUE(hasOutput("m:>CLOSETUN:utun3\n"));
    EXPECT_TRUE(hasOutput("m:EXECUTE-ENV:A=1\n"));
    // The EXECUTE-ENV line in the block was relayed and must not have been collected for a later
    // command as well.
    EXPECT_TRUE(task->executeEnvironment().empty());
    // Only the request after the block is answered.
    auto response = ask(">CLOSETUN:utun3");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->line, "control-response 0\n");
    // The silence shows that exactly one answer was sent: the CLOSETUN inside the block was not
    // answered late.
    EXPECT_FALSE(fake->readLine(300ms));
}

TEST_F(OpenVPNTaskTest, ExecuteGating)
{
    // Stands in for both tools and exits with 0, so the machine's own routes and interfaces are
    // not touched.
    const fs::path recorder = writeScript(directory / "route-shim.sh", 0);
    corvantis::ToolPaths::set("/sbin/route", recorder);
    corvantis::ToolPaths::set("/sbin/ifconfig", recorder);
    ::setenv("TMB_TASK_TEST_MARK", "helper", 1);
    // The exit statuses differ (3 inside, 4 outside) and come back as the control-response, so the
    // answer shows which script ran.
    const fs::path inside = writeScript(scripts / "up.sh", 3);
    const fs::path outside = writeScript(directory / "outside.sh", 4);
    // As text this path begins with the scripts folder, but it leads to outside.sh. A bare prefix
    // comparison would let it through. The later case that answers 4 proves that it does reach
    // that script.
    const std::string climbing = (scripts / ".." / "outside.sh").string();
    start();

    struct Case {
        bool unsafe, scriptsSwitch;
        std::string path;
        std::string response;
    };
    // With both switches off only the two tools run, and /bin/true is refused. The scripts switch
    // adds full paths that really lie in the scripts folder: "up.sh" without a folder is refused.
    // The unsafe switch admits even the climbing path, while a program that does not exist still
    // answers -1.
    const Case cases[] = {
        {false, false, "/sbin/route", "control-response 0\n"},
        {false, false, "/sbin/ifconfig", "control-response 0\n"},
        {false, false, "/bin/true", "control-response -1\n"},
        {false, false, inside.string(), "control-response -1\n"},
        {false, true, outside.string(), "control-response -1\n"},
        {false, true, climbing, "control-response -1\n"},
        {false, true, "up.sh", "control-response -1\n"},
        {false, true, inside.string(), "control-response 3\n"},
        {true, false, climbing, "control-response 4\n"},
        {true, false, (directory / "missing").string(), "control-response -1\n"},
    };
    for (const Case& c : cases) {
        // The same task serves all the cases, so the switches have to be consulted for each
        // request and not just once at the start.
        switches->unsafe = c.unsafe;
        switches->scripts = c.scriptsSwitch;
        {
            std::lock_guard lock(mutex);
            // waitForOutput() also sees old outputs. The climbing path is first refused and later
            // allowed; without clearing, the earlier "blocked" line would be taken for the later
            // case.
            outputs.clear();
        }
        fake->send("EXECUTE-ENV:A=1\r\n");
        auto response = ask(">EXECUTE:" + c.path + " one");
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->line, c.response) << c.path;
        EXPECT_EQ(response->descriptor, -1);
        // -1 has two meanings here. The missing program was allowed and could not be run, so it
        // gives -1 without a "blocked" message.
        const bool refused = c.response == "control-response -1\n" && c.path.find("missing") == std::string::npos;
        // An expected message gets up to two seconds to arrive. Where none is expected, 0ms looks
        // only at what has been recorded so far.
        EXPECT_EQ(waitForOutput("Unsafe command blocked: " + c.path, refused ? 2s : 0ms), refused) << c.path;
        // Cleared once the request is handled, which may be just after its response went out.
        EXPECT_TRUE(helpertest::eventually([&] { return task->executeEnvironment().empty(); }, 2s)) << c.path;
    }
    // The replacements are set through a static function and outlast this fixture, so they are
    // taken out again for the tests that follow.
    corvantis::ToolPaths::set("/sbin/route", std::nullopt);
    corvantis::ToolPaths::set("/sbin/ifconfig", std::nullopt);
}

// The record outlives the program: additions go in before the tool runs, deletions come out
// only when the tool succeeded.
TEST_F(OpenVPNTaskTest, RoutesTheProgramAddsAreRecordedUntilDeleted)
{
    ::setenv("TAMBERLYN_RUN_DIR", (directory / "run").c_str(), 1);
    // A destructor undoes the process-wide changes, so they are also undone when an ASSERT leaves
    // the test early.
    struct Restore {
        ~Restore()
        {
            ::unsetenv("TAMBERLYN_RUN_DIR");
            corvantis::ToolPaths::set("/sbin/route", std::nullopt);
            corvantis::ToolPaths::set("/sbin/ifconfig", std::nullopt);
        }
    } restore;
    const fs::path connection = directory / "connection.Ab12Cd";
    start();
    // The record belongs to a connection, which the task knows through its reference. It is set
    // before the first route request so that additions land in the record read below.
    task->reference = OpenVPNTask::Reference{nullptr, connection};
    const auto record = RouteRecord::forConnection(connection);
    // The words after the verb, in the order of the command line. "add" and "delete" are not part
    // of them, so a deletion can be matched with its addition by the same words.
    const RouteWords host{"-net", "192.0.2.1", "198.51.100.1", "255.255.255.255"};
    const RouteWords half{"-net", "0.0.0.0", "10.8.0.5", "128.0.0.0"};

    corvantis::ToolPaths::set("/sbin/route", writeScript(directory / "route-fails.sh", 1));
    EXPECT_EQ(ask(">EXECUTE:/sbin/route add -net 192.0.2.1 198.51.100.1 255.255.255.255")->line, "control-response 1\n");
    EXPECT_EQ(record.routes(), std::vector<RouteWords>{host}) << "a failed addition may still have added something";
    corvantis::ToolPaths::set("/sbin/route", writeScript(directory / "route-works.sh", 0));
    EXPECT_EQ(ask(">EXECUTE:/sbin/route add -net 0.0.0.0 10.8.0.5 128.0.0.0")->line, "control-response 0\n");
    // Routes keep the order of their addition: first the one whose tool failed, then the one that
    // worked.
    EXPECT_EQ(record.routes(), (std::vector<RouteWords>{host, half}));
    corvantis::ToolPaths::set("/sbin/ifconfig", writeScript(directory / "route-works.sh", 0));
    EXPECT_EQ(ask(">EXECUTE:/sbin/ifconfig utun0 destroy")->line, "control-response 0\n");
    EXPECT_EQ(record.routes().size(), 2u) << "only routes are recorded";

    corvantis::ToolPaths::set("/sbin/route", writeScript(directory / "route-fails.sh", 1));
    // The tool is switched to the failing one first. The answer is its status 1, and both routes
    // must still be in the record.
    EXPECT_EQ(ask(">EXECUTE:/sbin/route delete -net 0.0.0.0 10.8.0.5 128.0.0.0")->line, "control-response 1\n");
    EXPECT_EQ(record.routes().size(), 2u) << "a failed deletion leaves the route recorded";
    corvantis::ToolPaths::set("/sbin/route", writeScript(directory / "route-works.sh", 0));
    EXPECT_EQ(ask(">EXECUTE:/sbin/route delete -net 0.0.0.0 10.8.0.5 128.0.0.0")->line, "control-response 0\n");
    // Read straight after the answer with no further wait, so the task has to update the record
    // before it sends its response.
    EXPECT_EQ(record.routes(), std::vector<RouteWords>{host});
}

TEST_F(OpenVPNTaskTest, RouteInheritsTheHelpersEnvironmentAndScriptsGetOnlyTheCollectedOne)
{
    const fs::path recorder = writeScript(directory / "route-shim.sh", 0);
    corvantis::ToolPaths::set("/sbin/route", recorder);
    ::setenv("TMB_TASK_TEST_MARK", "helper", 1);
    const fs::path script = writeScript(scripts / "up.sh", 7);
    start();

    // Collected for the next command, but the route tool does not receive it: the checks below
    // find the helper's own mark in env.out and no A=1.
    fake->send("EXECUTE-ENV:A=1\r\n");
    EXPECT_EQ(ask(">EXECUTE:/sbin/route add -net 10.9.0.0/24 10.8.0.1")->line, "control-response 0\n");
    EXPECT_NE(text(directory / "env.out").find("TMB_TASK_TEST_MARK=helper"), std::string::npos);
    EXPECT_EQ(text(directory / "env.out").find("A=1"), std::string::npos);
    EXPECT_EQ(text(directory / "args.out"), "add -net 10.9.0.0/24 10.8.0.1\n");
    corvantis::ToolPaths::set("/sbin/route", std::nullopt);

    switches->scripts = true;
    // Covers four forms: a plain value, an empty value, a line without "=", and a repeated name.
    // The later "dev" wins, so the script sees utun2 and not utun1, and common_name arrives empty
    // but present.
    fake->send("EXECUTE-ENV:dev=utun1\r\nEXECUTE-ENV:common_name=\r\nEXECUTE-ENV:no-equals-sign\r\nEXECUTE-ENV:dev=utun2\r\n");
    // The quotes are consumed when the line is split into words: args.out holds first argument,
    // without quotation marks.
    EXPECT_EQ(ask(">EXECUTE:" + script.string() + " \"first argument\"")->line, "control-response 7\n");
    std::string environment = text(directory / "env.out");
    // sh adds PWD (and may add SHLVL and _) to what it was given.
    EXPECT_NE(environment.find("dev=utun2\n"), std::string::npos);
    EXPECT_NE(environment.find("common_name=\n"), std::string::npos);
    EXPECT_EQ(environment.find("TMB_TASK_TEST_MARK"), std::string::npos);
    // The script's PATH is this fixed list. It was not in the collected lines, so the helper
    // supplies it.
    EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << environment;
    EXPECT_EQ(text(directory / "args.out"), "first argument\n");
    EXPECT_TRUE(waitForOutput("Sent control-response 7"));
    EXPECT_TRUE(helpertest::eventually([&] { return task->executeEnvironment().empty(); }, 2s));

    // A command line without words is consumed without an answer.
    fake->send(">EXECUTE:   \r\n");
    // If the wordless command above had been answered, that answer would be read here in place of
    // this one's.
    EXPECT_EQ(ask(">CLOSESF:")->line, "control-response 0\n");
}

// A script runs as root: it gets openvpn's script variables and a PATH of the helper's, nothing
// that changes what the loader or a shell does.
TEST_F(OpenVPNTaskTest, ScriptsGetOnlyOpenVPNsScriptVariables)
{
    // Written whole, which a shell would not do (it keeps IFS to itself).
    const fs::path script = scripts / "up.py";
    // The script prints one name=value line per variable, which the whole-line comparison below
    // depends on.
    std::ofstream(script) << "#!/usr/bin/python3\nimport os\nwith open('" << (directory / "env.out").string()
                          << "', 'w') as out:\n    out.write(''.join(k + '=' + v + '\\n' for k, v in os.environ.items()))\n";
    fs::permissions(script, fs::perms::owner_all);
    switches->scripts = true;
    start();
    struct Variable {
        const char* name;
        bool kept;
    } const variables[] = {
        {"dev", true},           {"ifconfig_local", true},   {"ifconfig_ipv6_remote", true}, {"route_network_1", true},
        {"route_vpn_gateway", true}, {"foreign_option_1", true}, {"X509_0_CN", true},         {"tls_serial_hex_0", true},
        {"trusted_ip", true},    {"untrusted_port", true},   {"script_type", true},          {"OPENVPN_mine", true},
        {"LD_PRELOAD", false},   {"LD_LIBRARY_PATH", false}, {"LD_AUDIT", false},            {"BASH_ENV", false},
        {"ENV", false},          {"IFS", false},             {"SHELLOPTS", false},           {"PS4", false},
        {"GCONV_PATH", false},   {"LOCPATH", false},         {"IV_GUI_VER", false},          {"UV_UUID", false},
        {"routex", false},       {"Dev", false},
    };
    // Here the whole assignment is in quotes, a form the task has to accept as well as the bare
    // one used elsewhere. The shared value "/evil" makes any variable that got through easy to
    // find.
    for (const auto& variable : variables) fake->send(std::string("EXECUTE-ENV:\"") + variable.name + "=/evil\"\r\n");
    // Sent apart from the table because PATH is neither kept nor absent: the script must have one,
    // but with the helper's value.
    fake->send("EXECUTE-ENV:PATH=/evil\r\n");
    EXPECT_EQ(ask(">EXECUTE:" + script.string())->line, "control-response 0\n");
    const std::string environment = text(directory / "env.out");
    // Matches whole lines, either after a newline or at the very start of the text. A plain search
    // for "ENV=/evil" would also hit "BASH_ENV=/evil". For names marked false the match must fail.
    for (const auto& variable : variables)
        EXPECT_EQ(environment.find("\n" + std::string(variable.name) + "=/evil\n") != std::string::npos ||
                      environment.rfind(std::string(variable.name) + "=/evil\n", 0) == 0,
                  variable.kept)
            << variable.name << " in\n" << environment;
    EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << environment;
    // As a plain substring search this also catches names that end in PATH, such as
    // LD_LIBRARY_PATH.
    EXPECT_EQ(environment.find("PATH=/evil"), std::string::npos) << environment;
}

TEST_F(OpenVPNTaskTest, OpenTunNaming)
{
    struct Opened {
        std::optional<std::int64_t> index;
        int descriptor = -1;
    };
    std::vector<Opened> opened;
    // The opener captures this by reference, so changing it between two requests makes the next
    // opening fail without a new task.
    bool openSucceeds = true;
    // Plays the device with the read end of a pipe, which is a real descriptor that can be passed
    // over the socket. Each successful call is noted in `opened` with the index it was asked for.
    settings.openInterface = [&](NetworkInterface& interface, std::optional<std::int64_t> index,
                                 std::optional<NetworkInterface::SupportedTypes> forcedType) {
        EXPECT_FALSE(forcedType);
        if (!openSucceeds) return false;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        ::close(ends[1]);
        interface.status = NetworkInterface::Status::open;
        interface.fileDescriptor = ends[0];
        interface.openedType = NetworkInterface::SupportedTypes::utun;
        // Without a wanted index the fake picks 4, so an answer of utun4 shows that the choice was
        // left to the opener.
        interface.bsdAdapter = "utun" + std::to_string(index.value_or(4));
        opened.push_back({index, ends[0]});
        return true;
    };
    start();

    struct Case {
        std::string name;
        std::optional<std::int64_t> index;
        std::string response;
    };
    // "tun" asks for any device and "utun7" for number 7. "utun100" is accepted too, but its
    // number is not passed on, so it is treated like "tun" and gets utun4.
    for (const Case& c : {Case{"tun", std::nullopt, "control-response utun4\n"}, Case{"utun7", 7, "control-response utun7\n"},
                          Case{"utun100", std::nullopt, "control-response utun4\n"}}) {
        auto response = ask(">OPENTUN:" + c.name);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->line, c.response) << c.name;
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back().index, c.index) << c.name;
        ASSERT_GE(response->descriptor, 0) << c.name;
        // fstat() succeeds only on an open descriptor, so what arrived is usable in this process.
        struct stat passed{};
        EXPECT_EQ(::fstat(response->descriptor, &passed), 0);
        ::close(response->descriptor);
        // Only OpenVPN keeps the device's descriptor: the helper closes its copy after the answer.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // The helper closes its copy after sending the answer, so the test may get here first and
        // has to look repeatedly for up to two seconds.
        while (task->networkInterface()->fileDescriptor && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(task->networkInterface()->fileDescriptor) << c.name;
    }
    const std::size_t opens = opened.size();
    auto unknown = ask(">OPENTUN:wlan0");
    EXPECT_EQ(unknown->line, "control-response \"\"\n");
    EXPECT_EQ(unknown->descriptor, -1);
    // The name was turned down before any opening was tried. The failing case below gives the same
    // empty answer, but only after the opener was called.
    EXPECT_EQ(opened.size(), opens);

    openSucceeds = false;
    auto failed = ask(">OPENTUN:utun2");
    EXPECT_EQ(failed->line, "control-response \"\"\n");
    EXPECT_EQ(failed->descriptor, -1);
    EXPECT_TRUE(waitForOutput("HELPERLOG:Opening network interface failed"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "HELPERLOG:Opening network interface failed"), 1);
        // OPENTUN requests are kept from the application, whether they succeed or not. OPENSF,
        // CLOSESF and CLOSETUN differ: they are answered and also relayed.
        for (const auto& output : outputs) EXPECT_EQ(output.find("m:>OPENTUN"), std::string::npos);
    }
}

TEST_F(OpenVPNTaskTest, SocketFilterNeedsAnInterface)
{
    settings.openInterface = [](NetworkInterface& interface, std::optional<std::int64_t>,
                                std::optional<NetworkInterface::SupportedTypes>) {
        interface.status = NetworkInterface::Status::open;
        // Any descriptor that can be passed will do, since this test does not use the tunnel
        // itself.
        interface.fileDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        interface.bsdAdapter = "utun5";
        return true;
    };
    start();
    // No tunnel is open yet, so the answer is an empty string without a descriptor. The same
    // request succeeds further down once OPENTUN has been served.
    auto refused = ask(">OPENSF:5");
    EXPECT_EQ(refused->line, "control-response \"\"\n");
    EXPECT_EQ(refused->descriptor, -1);
    EXPECT_TRUE(waitForOutput("m:>OPENSF:5\n"));

    auto tunnel = ask(">OPENTUN:utun5");
    ASSERT_GE(tunnel->descriptor, 0);
    ::close(tunnel->descriptor);
    auto filter = ask(">OPENSF:5");
    EXPECT_EQ(filter->line, "control-response \"1\"\n");
    ASSERT_GE(filter->descriptor, 0);
    EXPECT_GE(task->socketFilterFd(), 0);
    // The ends are a pair: what OpenVPN writes reaches the helper's end.
    ASSERT_EQ(::write(filter->descriptor, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(::read(task->socketFilterFd(), &byte, 1), 1);
    ::close(filter->descriptor);

    EXPECT_EQ(ask(">CLOSESF:")->line, "control-response 0\n");
    // Checked directly after the answer, so the helper's end has to be given up before the
    // response goes out.
    EXPECT_EQ(task->socketFilterFd(), -1);
    EXPECT_EQ(ask(">CLOSETUN:utun5")->line, "control-response 0\n");
    EXPECT_TRUE(waitForOutput("m:>CLOSESF:\n"));
    EXPECT_TRUE(waitForOutput("m:>CLOSETUN:utun5\n"));
    EXPECT_TRUE(task->networkInterface());  // closed, but kept until it is replaced
}

TEST_F(OpenVPNTaskTest, ProcessEndEndsTheTaskOnce)
{
    start();
    task->terminateProcess(std::nullopt);
    // The fake still holds its own end, so this end of stream can only come from the helper
    // closing the connection.
    EXPECT_TRUE(fake->closedByHelper());
    ASSERT_TRUE(waitForTermination());
    // The process and the management connection both end, and either could report the termination.
    // The pause leaves time for a second report before the count is checked.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(task->managementExited());
    EXPECT_TRUE(task->processExited());
    // Once the management side is over, a write is turned down with false.
    EXPECT_FALSE(task->writeManagementString("late\n"));
}

TEST_F(OpenVPNTaskTest, ManagementEndTerminatesTheProcess)
{
    start();
    fake.reset();  // the socket closes while the process still runs
    // The sleep would run for 30 seconds and this waits at most 10, so the process must have been
    // ended by the task.
    ASSERT_TRUE(waitForTermination());
    EXPECT_FALSE(task->process()->isRunning());
}

TEST_F(OpenVPNTaskTest, ProcessEndStopsTheConnectLoop)
{
    start(false);  // nobody listens: the loop would try for ten seconds
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    task->terminateProcess(std::nullopt);
    ASSERT_TRUE(waitForTermination(5s));
    // Two seconds is well below the ten the loop would otherwise go on for, so the loop was
    // stopped and did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // A loop that is cut short reports the failure to connect just as one that runs out of time
    // does.
    EXPECT_TRUE(hasOutput("The OpenVPN subsystem could not be started."));
}

// The OpenVPN program's socket appears some time after the task starts: the task connects when it
// does, whatever came first in the folder, with no tries on a clock (the interval between them is
// longer than the test waits). A stranger's socket first is refused, and the program's own, put
// in its place, is taken.
TEST_F(OpenVPNTaskTest, ConnectsWhenTheSocketAppears)
{
    enum class First { nothing, otherFile, strangersSocket };
    struct Case {
        const char* name;
        First first;
    };
    for (const Case c : {Case{"nothing", First::nothing}, Case{"another file", First::otherFile},
                         Case{"a stranger's socket", First::strangersSocket}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> peers{0};
        // Only the stranger's case counts peers. There the first peer is refused and later ones
        // are accepted; in the other cases the short-circuit leaves the counter alone and everyone
        // is accepted.
        settings.trustPeer = [&peers, stranger = c.first == First::strangersSocket](pid_t, uid_t) {
            return !(stranger && peers++ == 0);
        };
        // Both are far longer than the 5 second waits below. A timed retry could not come soon
        // enough, so a connection can only follow from the socket's appearance.
        settings.connectTimeout = 60s;
        settings.connectInterval = 60s;
        std::unique_ptr<FakeOpenVPN> strangers;
        if (c.first == First::strangersSocket) strangers = std::make_unique<FakeOpenVPN>(directory / "manage.socket");
        start(false);
        // Only now is the socket created, so that it appears while the task is already trying.
        ASSERT_TRUE(waitForOutput("Connecting to management interface..."));
        if (strangers) {
            ASSERT_TRUE(strangers->accept());
            ASSERT_TRUE(strangers->closedByHelper());
        }
        if (c.first == First::otherFile) std::ofstream(directory / "other.txt") << "x";
        // The rename in the constructor puts this socket in place of the stranger's under the same
        // name. The stranger still listens, but can no longer be reached by that path.
        fake = std::make_unique<FakeOpenVPN>(directory / "manage.socket");
        ASSERT_TRUE(fake->accept());
        ASSERT_TRUE(waitForOutput("Connected to management interface."));
        task->terminateProcess(std::nullopt);
        ASSERT_TRUE(waitForTermination());
        fake.reset();
        // The next round starts its own task, and TearDown skips one that has been reset. The
        // outputs and the count are cleared below for the same reason: old entries would satisfy
        // the next round's waits.
        task.reset();
        fs::remove(directory / "manage.socket");
        // Exists in one of the three cases only. Removing a missing file returns false and does
        // not throw.
        fs::remove(directory / "other.txt");
        std::lock_guard lock(mutex);
        outputs.clear();
        terminations = 0;
    }
}

TEST_F(OpenVPNTaskTest, UntrustedPeerIsNeverServed)
{
    settings.trustPeer = [](pid_t, uid_t) { return false; };
    // Short, so that the task gives up soon after the refusal and the test can wait for its end.
    settings.connectTimeout = 300ms;
    fake = std::make_unique<FakeOpenVPN>(directory / "manage.socket");
    // start(true) would wait for the "Connected" output, which must not come here, so the fake is
    // made by hand.
    start(false);
    // The connection itself succeeds, because the peer can only be judged once there is one. The
    // refusal then shows as the helper closing it.
    ASSERT_TRUE(fake->accept());
    EXPECT_TRUE(fake->closedByHelper());
    ASSERT_TRUE(waitForTermination());
    EXPECT_TRUE(hasOutput("The OpenVPN subsystem could not be started."));
    EXPECT_FALSE(hasOutput("Connected to management interface."));
    std::lock_guard lock(mutex);
    // Only the beginning of the message is compared. One refusal must be logged once, although the
    // socket stays in place until the task gives up.
    EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(),
                            [](const std::string& o) { return o.rfind("HELPERLOG:Refused the management socket", 0) == 0; }),
              1);
}

// Tunnelled web requests through the service's command, against a stand-in child that runs
// until the test lets it end.
class OpenVPNTaskWebRequestTest : public OpenVPNTaskTest {
protected:
    struct ChildRun {
        std::string url, interfaceName;
        std::int32_t mss = 0;
        std::int32_t fileDescriptor = -1;
    };

    void SetUp() override
    {
        OpenVPNTaskTest::SetUp();
        settings.makerDomain = "example.test";
        settings.openInterface = [](NetworkInterface& interface, std::optional<std::int64_t>,
                                    std::optional<NetworkInterface::SupportedTypes>) {
            interface.status = NetworkInterface::Status::open;
            interface.fileDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            interface.bsdAdapter = "utun5";
            return true;
        };
        settings.runWebRequestChild = [this](const std::string& url, const std::string& interfaceName, std::int32_t mss,
                                             std::int32_t fd) {
            std::unique_lock lock(mutex);
            runs.push_back({url, interfaceName, mss, fd});
            changed.notify_all();
            // Waiting releases the mutex, so the test can inspect `runs` and the handlers can go
            // on recording while the child is "running".
            changed.wait(lock, [&] { return childMayEnd; });
            // Taken back at once, so one endChild() ends one run and the next child waits again.
            childMayEnd = false;
            return childResponse;
        };
    }
    void TearDown() override
    {
        {
            std::lock_guard lock(mutex);
            // A child that still waits is let go before the base class ends the task, since its
            // wait has no time limit of its own.
            childMayEnd = true;
            changed.notify_all();
        }
        OpenVPNTaskTest::TearDown();
    }
    // A connected task with its tunnel open, registered with a service as `client`'s.
    void startWithTunnel()
    {
        start();
        auto tunnel = ask(">OPENTUN:utun5");
        ASSERT_TRUE(tunnel);
        ::close(tunnel->descriptor);
        task->customMss = 1300;
        // Ties the task to `client`. The service's commands are meant for the sender's tasks, so
        // the reference is set before addTask() makes the task known to the service.
        task->reference = OpenVPNTask::Reference{client, std::nullopt};
        task->setWebResponseHandler([this](const std::string& uid, const std::optional<corvantis::IPCDictionary>& response) {
            service->pushWebResponse(uid, response, client);
        });
        service->addTask(task);
    }
    void request(const std::string& url, const std::string& uid)
    {
        // The command returns nothing whether the request is taken or refused. Tests tell the two
        // apart by what reaches the fake's socket and by processingWebRequest().
        EXPECT_FALSE(service->processCommand("sendWebRequestToTask", {{"url", url}, {"uid", uid}}, client)) << url;
    }
    bool waitForRuns(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return runs.size() >= count; });
    }
    void endChild()
    {
        std::lock_guard lock(mutex);
        childMayEnd = true;
        changed.notify_all();
    }
    // Keeps the order of sending, so index 0 is the first response. An entry may be empty if the
    // message carried no data.
    std::vector<std::optional<corvantis::IPCDictionary>> webResponses()
    {
        std::vector<std::optional<corvantis::IPCDictionary>> found;
        for (const auto& sent : client->sentMessages())
            if (sent.command == "webResponse") found.push_back(sent.data);
        return found;
    }

    std::shared_ptr<TamberlynHelper> service = TamberlynHelper::create(helpertest::quietEnvironment());
    std::shared_ptr<helpertest::RecordingConnection> client = std::make_shared<helpertest::RecordingConnection>();
    std::vector<ChildRun> runs;
    bool childMayEnd = false;
    std::optional<corvantis::IPCDictionary> childResponse;
};

TEST_F(OpenVPNTaskWebRequestTest, OnlyHostsBelowTheDomainOneAtATime)
{
    startWithTunnel();
    // Refused are the domain itself, foreign hosts, a name that ends in the domain without a dot
    // between, the domain in the middle of a longer name, a trailing dot, capitals,
    // percent-encoded characters in the host, another scheme, and text that is no URL.
    for (const char* url : {"https://example.test/", "https://www.example.org/", "https://wwwexample.test/",
                            "https://www.example.test.other.org/", "https://www.example.test./", "https://WWW.EXAMPLE.TEST/",
                            "https://a%00b.example.test/", "https://a%2Fb.example.test/", "file:///etc/passwd",
                            "not a url", ""}) {
        request(url, "refused");
        EXPECT_FALSE(fake->readLine(100ms)) << url;
        EXPECT_FALSE(task->processingWebRequest()) << url;
    }

    {
        // The child's function reads the response under the same mutex, possibly on another
        // thread.
        std::lock_guard lock(mutex);
        childResponse = corvantis::IPCDictionary{{"url", "https://api.example.test/path?q=1"},
                                                 {"statusCode", 200},
                                                 {"headers", platform::PropertyList::Dictionary{{"Server", "test"}}},
                                                 {"data", "body"}};
    }
    request("https://api.example.test/path?q=1", "u1");
    // The request does not start the child yet. The task first asks OpenVPN to enable its filter,
    // and the child runs once OPENSF has been answered.
    auto enable = fake->readLine();
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->line, "socket-filter enable\n");
    EXPECT_TRUE(task->processingWebRequest());
    // While it waits for the filter, and while its child runs, another request is dropped.
    request("https://other.example.test/", "u2");
    EXPECT_FALSE(fake->readLine(200ms));

    auto filter = ask(">OPENSF:");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->line, "control-response \"1\"\n");
    ASSERT_TRUE(waitForRuns(1));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs[0].url, "https://api.example.test/path?q=1");
        EXPECT_EQ(runs[0].interfaceName, "utun5");
        EXPECT_EQ(runs[0].mss, 1300);
        // The child works on the helper's end of the pair; the other end went to OpenVPN with the
        // answer.
        EXPECT_EQ(runs[0].fileDescriptor, task->socketFilterFd());
    }
    const auto before = std::chrono::steady_clock::now();
    request("https://third.example.test/", "u3");
    // The first child is still blocked at this point, so a quick return shows that the command
    // neither runs nor awaits a child itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the command waited for the running child";

    endChild();
    auto disable = fake->readLine();
    ASSERT_TRUE(disable);
    EXPECT_EQ(disable->line, "socket-filter disable\n");
    ASSERT_TRUE(helpertest::eventually([&] { return !webResponses().empty(); }));
    // The child's dictionary comes back whole, with "status" and the request's "uid" added. The
    // uid lets the client match a response with its request.
    EXPECT_EQ(webResponses()[0], (corvantis::IPCDictionary{{"status", "OK"},
                                                           {"uid", "u1"},
                                                           {"url", "https://api.example.test/path?q=1"},
                                                           {"statusCode", 200},
                                                           {"headers", platform::PropertyList::Dictionary{{"Server", "test"}}},
                                                           {"data", "body"}}));
    // Busy until OpenVPN gives the filter back.
    EXPECT_TRUE(task->processingWebRequest());
    EXPECT_EQ(ask(">CLOSESF:")->line, "control-response 0\n");
    EXPECT_TRUE(helpertest::eventually([&] { return !task->processingWebRequest(); }));
    EXPECT_EQ(task->socketFilterFd(), -1);
    ::close(filter->descriptor);
    std::this_thread::sleep_for(100ms);
    // u2 and u3 were dropped without any response, not even a FAIL, and no child was started for
    // them.
    EXPECT_EQ(webResponses().size(), 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs.size(), 1u);
}

// With the filter already open the child starts at once; a child with no response is a
// failed request for its uid.
TEST_F(OpenVPNTaskWebRequestTest, AnOpenFilterRunsTheChildAtOnce)
{
    startWithTunnel();
    auto filter = ask(">OPENSF:");
    ASSERT_TRUE(filter);
    ASSERT_EQ(filter->line, "control-response \"1\"\n");
    std::this_thread::sleep_for(100ms);  // the filter's own (empty) scheduling has run
    // Opening a filter without a pending request must not start a child.
    EXPECT_FALSE(waitForRuns(1, 0ms));

    request("http://www.example.test/", "u1");
    ASSERT_TRUE(waitForRuns(1));
    endChild();
    auto next = fake->readLine();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->line, "socket-filter disable\n") << "no second enable line";
    ASSERT_TRUE(helpertest::eventually([&] { return !webResponses().empty(); }));
    // childResponse was left empty, so the client gets only the failure and the uid, without the
    // URL.
    EXPECT_EQ(webResponses()[0], (corvantis::IPCDictionary{{"status", "FAIL"}, {"uid", "u1"}}));
    ::close(filter->descriptor);
}

// A program that will not open a filter (a TAP device, one it cannot open) answers the enable
// with an error: the request fails at once, and the task takes the next one.
TEST_F(OpenVPNTaskWebRequestTest, ARefusedFilterFailsTheRequestAndFreesTheTask)
{
    startWithTunnel();
    request("https://www.example.test/", "u1");
    auto enable = fake->readLine();
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->line, "socket-filter enable\n");
    // An answer to a disable, and an error of another kind, are no refusal of this request.
    fake->send("ERROR: socket filter: not enabled\r\nERROR: unknown command\r\n");
    std::this_thread::sleep_for(200ms);
    // The request is still pending: only an error that refuses the filter may fail it, and neither
    // of these two lines does.
    EXPECT_TRUE(webResponses().empty());
    EXPECT_TRUE(task->processingWebRequest());

    fake->send("ERROR: socket filter: not built for TAP devices\r\n");
    ASSERT_TRUE(helpertest::eventually([&] { return !webResponses().empty(); }));
    EXPECT_EQ(webResponses()[0], (corvantis::IPCDictionary{{"status", "FAIL"}, {"uid", "u1"}}));
    EXPECT_FALSE(task->processingWebRequest());
    // No filter was opened, so the failure has to come without a child having run.
    EXPECT_FALSE(waitForRuns(1, 0ms));

    // Taken without a CLOSESF in between: a refused filter leaves nothing to give back.
    request("https://www.example.test/", "u2");
    auto again = fake->readLine();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->line, "socket-filter enable\n") << "the next request is taken";
    fake->send("ERROR: socket filter: the helper opened none\r\n");
    ASSERT_TRUE(helpertest::eventually([&] { return webResponses().size() == 2; }));
    // A different reason after the same "ERROR: socket filter:" beginning is also a refusal, and
    // it fails u2, not u1 again.
    EXPECT_EQ(webResponses()[1], (corvantis::IPCDictionary{{"status", "FAIL"}, {"uid", "u2"}}));
}

TEST(OpenVPNTaskStandardDescriptors, ClosedOnesAreReopened)
{
    // Standard input is kept under a number of 10 or higher, out of the way of the low numbers
    // this test is about, and is put back at the end.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    ::close(0);
    OpenVPNTask::keepStandardDescriptorsOpen();
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
    // New descriptors take the lowest free number. If 0 were still closed, the socket pair would
    // get it, and a socket would pose as standard input.
    EXPECT_GT(ends[0], 0);
    ::close(ends[0]);
    ::close(ends[1]);
    ::dup2(saved, 0);
    ::close(saved);
}

// "sendManagementStringToTask" reaches every task of the sender, in order, and no other; a
// client whose own task is still connecting holds up only itself.
TEST(OpenVPNTaskCommands, LinesReachTheSendersTasksOnly)
{
    char pattern[] = "/tmp/tmb-task-XXXXXX";
    const fs::path directory = mkdtemp(pattern);
    auto helper = TamberlynHelper::create(helpertest::quietEnvironment());
    auto first = std::make_shared<helpertest::RecordingConnection>();
    auto second = std::make_shared<helpertest::RecordingConnection>();
    auto third = std::make_shared<helpertest::RecordingConnection>();

    std::vector<std::shared_ptr<OpenVPNTask>> tasks;
    std::vector<std::unique_ptr<FakeOpenVPN>> peers;
    auto startTask = [&](const std::string& name, const std::shared_ptr<helpertest::RecordingConnection>& client,
                         bool listening) {
        const fs::path socket = directory / (name + ".socket");
        // Only listening tasks get a peer, so peers 0, 1 and 2 belong to tasks a, b and c, and d
        // has none.
        if (listening) peers.push_back(std::make_unique<FakeOpenVPN>(socket));
        auto task = OpenVPNTask::create("/bin/sleep", {"30"}, directory, socket);
        task->reference = OpenVPNTask::Reference{client, std::nullopt};
        task->process()->launch();
        task->startManagementThread();
        if (listening) {
            EXPECT_TRUE(peers.back()->accept());
        }
        helper->addTask(task);
        tasks.push_back(task);
    };
    startTask("a", first, true);
    startTask("b", first, true);
    startTask("c", second, true);
    startTask("d", third, false);  // nobody listens: its write queue stays in the connect loop
    std::this_thread::sleep_for(200ms);

    // This command is held up by the third client's unconnected task, so it runs on a thread of
    // its own while the test sends another one.
    auto stalled = std::async(std::launch::async, [&] {
        return helper->processCommand("sendManagementStringToTask", {{"data", platform::PropertyList("x\n")}}, third);
    });
    // Gives the stalled command time to get going, so that the next one really runs beside it.
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    auto reply = helper->processCommand("sendManagementStringToTask",
                                        {{"data", platform::PropertyList("state\n")}}, first);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(reply);  // the channel answers "OK"
    for (int peer : {0, 1}) {
        auto line = peers[peer]->readLine();
        ASSERT_TRUE(line) << peer;
        EXPECT_EQ(line->line, "state\n");
    }
    // Peer 2 belongs to the second client, so the first client's line must not reach it.
    EXPECT_FALSE(peers[2]->readLine(300ms));
    // A client without tasks gets no reply and no error; its line goes nowhere.
    EXPECT_FALSE(helper->processCommand("sendManagementStringToTask", {{"data", platform::PropertyList("y\n")}},
                                        std::make_shared<helpertest::RecordingConnection>()));

    // Ending the tasks also stops the connect loop of d, which lets the stalled command return.
    // That must happen before the test ends, because the future from std::async waits for it in
    // its destructor.
    for (auto& task : tasks) task->terminateProcess(0);
    EXPECT_EQ(stalled.wait_for(15s), std::future_status::ready);
    for (auto& task : tasks) {
        EXPECT_TRUE(helpertest::eventually([&] { return task->managementExited() && task->processExited(); }, 15s));
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

// A prepared launch becomes a task of the service: its output reaches the starting client as
// "taskOutput", and its end pushes "taskTerminated" once, removes the folder and the task, and
// disconnects the client.
TEST(OpenVPNTaskStart, TheServiceRunsTheLaunchAndEndsItOnce)
{
    char pattern[] = "/tmp/tmb-task-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path folder = root / "connection";
    fs::create_directories(folder);
    auto helper = TamberlynHelper::create(helpertest::quietEnvironment());
    auto client = std::make_shared<helpertest::RecordingConnection>();
    // Listens before the launch, so the connection is already waiting when accept() is called
    // below.
    FakeOpenVPN peer(folder / "manage.socket");

    OpenVPNLaunch launch;
    launch.programURL = "/bin/sleep";
    launch.arguments = {"30"};
    // This folder is removed when the task ends. It lies inside `root` so that the test can check
    // that it is gone and then clear up the rest.
    launch.configurationDirectory = folder;
    launch.configurationURL = folder / "config.conf";
    launch.managementURL = folder / "manage.socket";
    launch.environment = {{"PATH", "/usr/bin:/bin"}};
    launch.tapMode = "fakeethernet";
    // The given reply is handed back once the task is running and counted as active.
    const auto reply = runOpenVPNTask(*helper, launch, OpenVPNLaunch::startedReply(), client);
    EXPECT_EQ(reply, OpenVPNLaunch::startedReply());
    ASSERT_EQ(helper->activeTaskCount(), 1u);
    ASSERT_TRUE(peer.accept());
    peer.send(">STATE:1,CONNECTED,SUCCESS\r\n");

    auto outputs = [&] {
        std::vector<std::string> texts;
        for (const auto& sent : client->sentMessages())
            if (sent.command == "taskOutput" && sent.data) texts.push_back(*sent.data->at("output").asString());
        return texts;
    };
    EXPECT_TRUE(helpertest::eventually([&] {
        // The messages are collected afresh at each try, because the output arrives some time
        // after the line was sent.
        auto texts = outputs();
        return std::find(texts.begin(), texts.end(), "m:>STATE:1,CONNECTED,SUCCESS\n") != texts.end();
    }));
    EXPECT_EQ(outputs().front(), "Connecting to management interface...");

    EXPECT_FALSE(helper->processCommand("terminateTask", {}, client));
    EXPECT_TRUE(helpertest::eventually([&] { return client->disconnects.load() == 1; }, 10s));
    // Leaves time for a second "taskTerminated" or disconnect before the messages are counted.
    std::this_thread::sleep_for(300ms);
    int terminated = 0;
    for (const auto& sent : client->sentMessages()) {
        if (sent.command == "taskTerminated") ++terminated;
        // Pushes to the client go out without waiting for an answer, so a slow client does not
        // hold up the task.
        EXPECT_FALSE(sent.wait) << sent.command;
    }
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(helper->activeTaskCount(), 0u);
    EXPECT_FALSE(fs::exists(folder));
    std::error_code ignored;
    fs::remove_all(root, ignored);
}
