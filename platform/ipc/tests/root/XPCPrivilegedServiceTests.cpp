/*
 * Runs a Python listener as user 65534 on the socket of a service that the client expects to be
 * privileged, and checks that the connection fails, becomes invalid and still reports whose
 * process it met. The test needs root, since only root can start the listener under another user
 * id.
 */
#include "platform/ipc/XPCConnection.hpp"
#include "platform/ipc/tests/XPCTestSupport.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using namespace platform;

// A privileged service must be served by root; here "nobody" listens on its socket.
TEST(XPCPrivilegedServiceTest, ListenerNotRunByRootIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    xpctest::RunDirectory run;
    // mkdtemp makes the folder for its owner alone, here root; user 65534 must be able to create
    // the socket file in it.
    std::filesystem::permissions(run.path(), std::filesystem::perms(0777));
    auto socketPath = run.socket("com.corvantis.test.privileged");
    std::string script = "import socket,sys,time\n"
                         "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen()\n"
                         "print('ready',flush=True)\nc,_=s.accept()\ntime.sleep(30)\n";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                "-c", script.c_str(), socketPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The listener goes with the test, whichever way the test ends.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } reaper{pid, out[0]};
    // "ready\n" may come in pieces.
    std::string ready;
    char piece[8];
    // Six bytes are the length of "ready\n", printed after listen(), so the client cannot connect
    // too early. If the child ends first, its end of the pipe closes, read() gives 0 and the
    // assertion below reports it.
    while (ready.size() < 6) {
        const ssize_t n = ::read(out[0], piece, sizeof piece);
        if (n <= 0) break;
        ready.append(piece, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(ready, "ready\n");

    auto client = XPCConnection::toService("com.corvantis.test.privileged", XPCConnection::privileged);
    xpctest::Events failed;
    client->resume();
    client->send(PropertyList::Dictionary{}, [](PropertyList) {}, [&] { failed.add(); });
    EXPECT_TRUE(failed.waitFor(1));
    EXPECT_FALSE(client->isValid());
    // The peer's user id stays readable after the refusal.
    EXPECT_EQ(client->effectiveUserIdentifier(), std::optional<uid_t>(65534));
}

} // namespace
