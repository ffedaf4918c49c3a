/*
 * Exercises KRTCPSocket over real loopback connections: connecting, reading, sending and serving.
 * A Listener, or an Echo delegate behind a second KRTCPSocket, plays the other end, so each test
 * controls what the peer sends, withholds or closes. Time limits are checked as ranges on a steady
 * clock, and blocking calls that must be ended from outside run on a thread of their own. The
 * state numbers compared are 0 after a connect that failed and 2 after a close or a server
 * shutdown.
 */
#include "helper-networking/Sockets/KRTCPSocket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using kr::KRTCPSocket;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the wall time during a test cannot shift a measured wait.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread alone, which stands still while the thread sleeps in the kernel.
// Set against elapsed time, it tells a blocked wait from a busy loop.
double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    // Ignores SIGPIPE for the whole process, and leaves it so, because a write to a closed peer
    // would otherwise end the test run instead of returning an error.
    explicit Listener(int backlog = 4)
    {
        ::signal(SIGPIPE, SIG_IGN);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        // The bind was to port 0; getsockname replaces that with the port really given, in network
        // byte order.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        for (const int peer : peers_) ::close(peer);
        ::close(fd_);
    }
    // Blocks until a connection is queued. The descriptor stays owned by the Listener, which
    // closes it on destruction, so tests use it but must not close it.
    int accept()
    {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) peers_.push_back(peer);
        return peer;
    }
    int port = 0;

private:
    int fd_ = -1;
    std::vector<int> peers_;
};

// The assertion ends only this helper, not the test that called it. It wants a single send to take
// everything, which suits short texts only.
void sendAll(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

TEST(KRTCPSocketConnect, RefusesWhatCannotBeReached)
{
    Listener listener;
    // The first three cases use a port that is listening, so only the host can cause the refusal.
    // The .invalid domain is reserved for names that do not resolve.
    struct Case {
        const char* name;
        std::optional<std::string> host;
        int port;
    } cases[] = {
        {"empty host", std::string(), listener.port},
        {"absent host", std::nullopt, listener.port},
        {"unknown name", std::string("no-such-host.invalid"), listener.port},
        {"negative port", std::string("127.0.0.1"), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = KRTCPSocket::socket();
        EXPECT_FALSE(socket->connectToHost(c.host, c.port, 5));
        EXPECT_FALSE(socket->isOpen());
        EXPECT_EQ(socket->socketState(), 0);
    }
    auto socket = KRTCPSocket::socket();
    // The listener is bound to the IPv4 loopback only, so its port number is no use at ::1.
    EXPECT_FALSE(socket->connectTo(kr::KRIPAddress::ipAddressWithAddress("::1"), listener.port, 5));
    EXPECT_FALSE(socket->connectTo(std::nullopt, listener.port, 5));
}

TEST(KRTCPSocketConnect, ConnectsByNameAndAddress)
{
    Listener listener;
    auto byName = KRTCPSocket::socket();
    ASSERT_TRUE(byName->connectToHost(std::string("127.0.0.1"), listener.port, 5));
    EXPECT_TRUE(byName->isOpen());
    EXPECT_EQ(byName->remoteHost(), "127.0.0.1");
    EXPECT_EQ(byName->remotePort(), listener.port);
    auto byAddress = KRTCPSocket::socket();
    ASSERT_TRUE(byAddress->connectTo(kr::KRIPAddress::ipAddressWithAddress("127.0.0.1"), listener.port, 5));
    // Only connectToHost records a host; a connection made from an address reports none.
    EXPECT_FALSE(byAddress->remoteHost());
    byName->close();
    EXPECT_EQ(byName->socketState(), 2);
    EXPECT_FALSE(byName->remoteHost());
    EXPECT_EQ(byName->remotePort(), 0);
    // After a close, a send returns -1 and a read gives nothing, rather than failing in some other
    // way.
    EXPECT_EQ(byName->sendRawData("x", 1, true), -1);
    EXPECT_FALSE(byName->readLineWithTimeout(1));
}

TEST(KRTCPSocketConnect, RefusedPortFailsAtOnce)
{
    // The inner scope closes the listener before the connect, which leaves a port number that was
    // valid a moment ago and now has nobody behind it.
    int port;
    {
        Listener gone;
        port = gone.port;
    }
    auto socket = KRTCPSocket::socket();
    const auto start = Clock::now();
    EXPECT_FALSE(socket->connectToHost(std::string("127.0.0.1"), port, 10));
    // Far below the 10 s passed in, so the failure must come from the refusal and not from the
    // time-out.
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(KRTCPSocketConnect, SilentAddressFailsAfterTheTimeOut)
{
    // A listener whose accept queue is full drops further SYNs, so the connect is never answered.
    Listener listener(0);
    std::vector<int> fillers;
    // Several connects are needed because a backlog of 0 can still admit a connection. They are
    // non-blocking and their results do not matter; they only have to occupy the queue.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(listener.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // Lets the handshakes settle, so the queue is full before the timed connect starts.
    std::this_thread::sleep_for(200ms);
    auto socket = KRTCPSocket::socket();
    const auto start = Clock::now();
    EXPECT_FALSE(socket->connectToHost(std::string("127.0.0.1"), listener.port, 2));
    const double elapsed = secondsSince(start);
    // Around the 2 s asked for: an earlier end would mean the connect failed for another reason, a
    // much later one that the kernel's own retries set the limit.
    EXPECT_GT(elapsed, 1.5);
    EXPECT_LT(elapsed, 5.0);
    for (const int fd : fillers) ::close(fd);
}

TEST(KRTCPSocketRead, TerminatorDeadlineCoversTheWholeReadAndKeepsTheBytes)
{
    Listener listener;
    auto socket = KRTCPSocket::socket();
    ASSERT_TRUE(socket->connectToHost(std::string("127.0.0.1"), listener.port, 5));
    const int peer = listener.accept();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // One byte a second for up to 5 s, against a 3 s deadline. If every byte renewed the
        // time-out, the read would outlast the 4 s limit below.
        for (int i = 0; i < 5 && !stop; ++i) {
            ::send(peer, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1s);
        }
    });
    const auto start = Clock::now();
    EXPECT_FALSE(socket->readLineWithTimeout(3));
    const double elapsed = secondsSince(start);
    EXPECT_GT(elapsed, 2.0);
    EXPECT_LT(elapsed, 4.0);
    // The sender must have finished before the newline goes out, or a late 'a' could follow the
    // terminator.
    stop = true;
    trickle.join();
    // What the timed-out read had collected comes first in the next one.
    sendAll(peer, "\n");
    const auto line = socket->readLineWithTimeout(3);
    ASSERT_TRUE(line);
    // Bytes sent at about 0, 1 and 2 s give at least two before the deadline, and the newline
    // makes three. The exact count depends on scheduling, so the expected text is built from the
    // line's own length.
    EXPECT_GE(line->size(), 3u);
    EXPECT_EQ(*line, std::string(line->size() - 1, 'a') + "\n");
}

TEST(KRTCPSocketRead, UntilCloseWithMaximum)
{
    // The read's maximum is 10 in each case. With 25 bytes sent and no close, it must return the
    // first 10 without waiting for the end of the stream.
    struct Case {
        const char* name;
        std::string sent;
        bool closeAfter;
        std::optional<std::string> expected;
    } cases[] = {
        {"more than the maximum", std::string(25, 'x'), false, std::string(10, 'x')},
        {"four and close", "abcd", true, std::string("abcd")},
        {"nothing and close", "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto socket = KRTCPSocket::socket();
        ASSERT_TRUE(socket->connectToHost(std::string("127.0.0.1"), listener.port, 5));
        const int peer = listener.accept();
        if (!c.sent.empty()) sendAll(peer, c.sent);
        // Ends the stream for the reader while the descriptor stays valid for the Listener to
        // close later.
        if (c.closeAfter) ::shutdown(peer, SHUT_WR);
        auto buffer = socket->readDataUntilCloseWithTimeout(5, 10);
        // A close before any byte gives no buffer at all, not an empty one.
        if (!c.expected) {
            EXPECT_FALSE(buffer);
            continue;
        }
        ASSERT_TRUE(buffer);
        auto bytes = buffer->rawData();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.expected);
    }
}

TEST(KRTCPSocketRead, CloseFromAnotherThreadWakesABlockedReader)
{
    struct Case {
        const char* name;
        std::function<bool(KRTCPSocket&)> read;  // whether the read gave anything
    } cases[] = {
        {"up to a terminator", [](KRTCPSocket& s) { return s.readLineWithTimeout(20).has_value(); }},
        {"until the peer closes", [](KRTCPSocket& s) { return s.readDataUntilCloseWithTimeout(20, 10) != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        auto socket = KRTCPSocket::socket();
        ASSERT_TRUE(socket->connectToHost(std::string("127.0.0.1"), listener.port, 5));
        ASSERT_GE(listener.accept(), 0);  // the peer stays silent and open
        // The future of std::async waits in its destructor. Being declared after the socket and
        // the listener, it is destroyed first, so both outlive the read even when an assertion
        // leaves early.
        auto reading = std::async(std::launch::async, [&] { return c.read(*socket); });
        // Without this check, a read that returned nothing at once would pass the test without
        // ever having been blocked.
        ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout) << "the read should be waiting";
        socket->close();
        ASSERT_EQ(reading.wait_for(5s), std::future_status::ready) << "the read's own time-out is 20 s";
        EXPECT_FALSE(reading.get());
        EXPECT_EQ(socket->socketState(), 2);
    }
}

TEST(KRTCPSocketSend, WaitsForRoomWithoutSpinning)
{
    Listener listener;
    auto socket = KRTCPSocket::socket();
    ASSERT_TRUE(socket->connectToHost(std::string("127.0.0.1"), listener.port, 5));
    listener.accept();  // never reads
    // 64 MiB, meant to exceed what the socket buffers of both ends take in, so the send has to
    // stall against a peer that does not read.
    const std::vector<std::uint8_t> data(64 * 1024 * 1024, 'z');
    const double cpuBefore = threadCPUSeconds();
    const auto start = Clock::now();
    const auto sent = socket->sendRawData(data.data(), static_cast<std::int32_t>(data.size()), true, 2);
    // A send that times out part way reports the bytes already taken, not -1.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<std::int64_t>(data.size()));
    EXPECT_GT(secondsSince(start), 0.9);
    // Retrying at once would have burnt the whole time-out on this thread.
    EXPECT_LT(threadCPUSeconds() - cpuBefore, 0.5);
}

// Answers one line per connection. The line read keeps its newline, so "hello\n" goes back as
// "echo hello\n" and the client's own line read can end.
class Echo : public kr::KRTCPSocketServerDelegate {
public:
    void clientConnected(std::shared_ptr<KRTCPSocket> socket) override
    {
        EXPECT_TRUE(socket->isOpen());
        EXPECT_FALSE(socket->remoteHost());
        if (auto line = socket->readLineWithTimeout(5)) socket->sendString("echo " + *line, 5);
        ++served;
    }
    std::atomic<int> served{0};
};

TEST(KRTCPSocketServe, ServesUntilShutDownFromAnotherThreadAndOnlyOnce)
{
    auto server = KRTCPSocket::socket();
    auto echo = std::make_shared<Echo>();
    // serveOnAddress blocks until the server is shut down, so it needs its own thread.
    auto serving = std::async(std::launch::async, [&] {
        server->serveOnAddress(kr::KRIPAddress::ipAddressWithAddress("127.0.0.1"), 0, echo, false);
    });
    const auto deadline = Clock::now() + 5s;
    while (!server->isOpen() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server->isOpen());
    // The server was given port 0, so the port to connect to is known only once it is open. The
    // descriptor is noted too, for the check after the shutdown.
    const int port = server->remotePort();
    const int listening = server->fileDescriptor();

    // Two clients in turn show that serving goes on after the first connection ends.
    for (int i = 0; i < 2; ++i) {
        auto client = KRTCPSocket::socket();
        ASSERT_TRUE(client->connectToHost(std::string("127.0.0.1"), port, 5));
        ASSERT_TRUE(client->sendString("hello\n", 5));
        EXPECT_EQ(client->readLineWithTimeout(5), "echo hello\n");
    }
    EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout);
    server->shutdownServer();
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server->socketState(), 2);
    EXPECT_EQ(::fcntl(listening, F_GETFD), -1);  // closed; nothing else of the test opened one since
    auto refused = KRTCPSocket::socket();
    EXPECT_FALSE(refused->connectToHost(std::string("127.0.0.1"), port, 2));

    // A socket that was shut down does not serve again. The call must return at once and leave the
    // state at 2; a server that did start would block here.
    const auto start = Clock::now();
    server->serveOnAddress(std::nullopt, 0, echo, false);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(server->socketState(), 2);
}

// A Unix socket pair is enough, since the host and port reported are simply the values handed over
// with the descriptor.
TEST(KRTCPSocketServe, AdoptedDescriptorIsOpenWithoutAHost)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto socket = KRTCPSocket::socketWithExistingSocket(pair[0], std::nullopt, 4242);
    EXPECT_TRUE(socket->isOpen());
    EXPECT_FALSE(socket->remoteHost());
    EXPECT_EQ(socket->remotePort(), 4242);
    EXPECT_EQ(socket->fileDescriptor(), pair[0]);
    socket->close();
    ::close(pair[1]);
}

} // namespace
