#include "platform/launch/SocketActivation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::SocketActivation;
using Socket = SocketActivation::Socket;

TEST(SocketActivation, VariablesDescribeSocketsOnlyForTheirOwnProcess)
{
    struct Case {
        const char* name;
        const char *pid, *fds, *names;
        std::vector<Socket> expected;
    };
    const std::vector<Case> cases{
        {"one unnamed", "42", "1", nullptr, {{3, "unknown"}}},
        {"two named", "42", "2", "a:b", {{3, "a"}, {4, "b"}}},
        {"empty name kept", "42", "2", ":b", {{3, ""}, {4, "b"}}},
        {"names not matching the count are ignored", "42", "2", "a", {{3, "unknown"}, {4, "unknown"}}},
        {"inherited from a parent", "41", "1", "a", {}},
        {"no pid", nullptr, "1", "a", {}},
        {"no count", "42", nullptr, "a", {}},
        {"zero", "42", "0", "", {}},
        {"negative", "42", "-1", nullptr, {}},
        {"not a number", "42", "1x", nullptr, {}},
        {"pid with junk", "42 ", "1", nullptr, {}},
        {"absurd count", "42", "2147483647", nullptr, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketActivation::parse(c.pid, c.fds, c.names, 42), c.expected) << c.name;
}

namespace {

int unixSocket(int type, const std::string& path, bool listen)
{
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (!path.empty()) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (listen) ::listen(fd, 4);
    }
    return fd;
}

} // namespace

TEST(SocketActivation, OnlyListeningUnixStreamSocketsAreTaken)
{
    const std::string base = "/tmp/sa-test-" + std::to_string(::getpid());
    int listening = unixSocket(SOCK_STREAM, base + "-l", true);
    int bound = unixSocket(SOCK_STREAM, base + "-b", false);
    int datagram = unixSocket(SOCK_DGRAM, base + "-d", false);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    ::listen(tcp, 1);
    int pipes[2];
    ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);

    EXPECT_TRUE(SocketActivation::isListeningUnixStreamSocket(listening));
    EXPECT_FALSE(SocketActivation::isListeningUnixStreamSocket(bound));
    EXPECT_FALSE(SocketActivation::isListeningUnixStreamSocket(datagram));
    EXPECT_FALSE(SocketActivation::isListeningUnixStreamSocket(tcp));
    EXPECT_FALSE(SocketActivation::isListeningUnixStreamSocket(pipes[0]));
    EXPECT_FALSE(SocketActivation::isListeningUnixStreamSocket(-1));
    for (int fd : {listening, bound, datagram, tcp, pipes[0], pipes[1]}) ::close(fd);
    for (const char* suffix : {"-l", "-b", "-d"}) ::unlink((base + suffix).c_str());
}

// Run by the next test under systemd-socket-activate: takes the passed socket, reports what
// it found on the first connection and ends.
TEST(SocketActivationChild, TakesThePassedSocket)
{
    if (!std::getenv("SOCKET_ACTIVATION_CHILD")) GTEST_SKIP() << "runs as the activated program only";
    auto fd = SocketActivation::takeListeningUnixSocket("com.corvantis.TestService");
    ASSERT_TRUE(fd);
    bool cleared = !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDNAMES");
    bool closeOnExec = (::fcntl(*fd, F_GETFD) & FD_CLOEXEC) != 0;
    EXPECT_FALSE(SocketActivation::takeListeningUnixSocket("com.corvantis.TestService")) << "taken once";
    int peer = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    std::string report = std::string("activated cleared=") + (cleared ? "1" : "0") + " cloexec=" + (closeOnExec ? "1" : "0") + "\n";
    (void)!::write(peer, report.data(), report.size());
    ::close(peer);
    ::close(*fd);
}

TEST(SocketActivation, ProgramStartedBySocketActivationServesTheFirstConnection)
{
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
    const std::string path = "/tmp/sa-activate-" + std::to_string(::getpid()) + ".socket";
    ::unlink(path.c_str());
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    pid_t activator = ::fork();
    if (activator == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/systemd-socket-activate", "systemd-socket-activate", "-l", path.c_str(),
                "--fdname=com.corvantis.TestService", "-E", "SOCKET_ACTIVATION_CHILD=1", self,
                "--gtest_filter=SocketActivationChild.*", nullptr);
        ::_exit(127);
    }
    struct Stop {
        pid_t pid;
        std::string path;
        ~Stop()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::unlink(path.c_str());
        }
    } stop{activator, path};

    int client = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        ::close(client);
        client = -1;
        ::usleep(20000);
    }
    ASSERT_GE(client, 0);
    std::string reply;
    char buffer[256];
    struct pollfd p {client, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(client);
    EXPECT_EQ(reply, "activated cleared=1 cloexec=1\n");
}
