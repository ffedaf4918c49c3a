/*
 * Runs the Unix-domain socket against a real listening socket in a temporary folder, with no
 * mocks. In most tests a Listener connects the socket under test and keeps the accepted end as its
 * peer, through which the test writes raw bytes, reads what was sent, or hangs up. The cases cover
 * line and terminator reads, time-outs, the buffer limit, passing descriptors, reconnecting, peer
 * credentials, and closing during a read. Writes that might exceed the kernel's socket buffer come
 * from a second thread, because the test thread must be reading meanwhile.
 */
#include "helper-networking/Buffer/KRLog.hpp"
#include "helper-networking/Sockets/KRBSDSocket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

using kr::KRBSDSocket;
using namespace std::chrono_literals;

namespace {

// A listening Unix socket in a temporary folder, accepting one peer at a time.
class Listener {
public:
    Listener()
    {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/kr-socket-XXXXXX";
        directory_ = mkdtemp(pattern);
        // Only the name is set here; nothing exists at the path until listen(), which lets a test
        // see a connect fail first.
        path = directory_ / "manage.socket";
    }
    ~Listener()
    {
        if (peer >= 0) ::close(peer);
        if (listener_ >= 0) ::close(listener_);
        std::filesystem::remove_all(directory_);
    }
    void listen()
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path is 35 characters, well within sun_path's 108 bytes.
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    // Connects `socket` and accepts its end as `peer`.
    void connect(KRBSDSocket& socket)
    {
        if (listener_ < 0) listen();
        // The kernel completes the connect as soon as the connection is queued, so one thread can
        // connect first and accept afterwards.
        ASSERT_TRUE(socket.connect());
        peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
    }
    void send(const std::string& text) { ASSERT_EQ(::write(peer, text.data(), text.size()), ssize_t(text.size())); }
    // Loops because a stream read may return fewer bytes than asked; the result is shorter than
    // count only if the peer's end closes or fails.
    std::string receive(std::size_t count)
    {
        std::string text(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(peer, text.data() + got, count - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        return text;
    }

    std::filesystem::path path;
    // Public so that a test can hang up; it must then be set to -1, or the destructor would close
    // the number again.
    int peer = -1;

private:
    std::filesystem::path directory_;
    int listener_ = -1;
};

// Collects log lines while it lives. The sink captures this object, so the destructor puts the
// previous sink back before lines is destroyed.
class LogCapture {
public:
    LogCapture() { previous_ = kr::setKRLogSink([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { kr::setKRLogSink(previous_); }
    std::vector<std::string> lines;

private:
    std::function<void(const std::string&)> previous_;
};

// Reads one message; `descriptor` gets the passed descriptor or -1.
std::string receiveWithDescriptor(int peer, int& descriptor)
{
    char data[256];
    iovec vector{data, sizeof data};
    // Room for two control messages, so that an unexpected second one would be counted below
    // rather than cut off.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(peer, &message, MSG_CMSG_CLOEXEC);
    // Stays -1 unless a descriptor arrives, which is how callers check that none was sent.
    descriptor = -1;
    int messages = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        ++messages;
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    }
    EXPECT_LE(messages, 1);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

TEST(KRBSDSocket, ReadsLinesOneAtATime)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    listener.send("abc\ndef\n");
    // Both lines arrived in one write, so the first read must leave the second in place.
    EXPECT_EQ(socket.readLineWithTimeout(-1), "abc\n");
    EXPECT_EQ(socket.readLineWithTimeout(-1), "def\n");
    listener.send("x--END--y");
    EXPECT_EQ(socket.readStringTerminatedBy("--END--", 0), "x--END--");
    // The "y" behind the terminator is still there, and forms a complete one-byte result.
    auto buffer = socket.readDataTerminatedByString("y", 1);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->length(), 1);
}

// A terminator that arrives in two parts, a line longer than what one look takes in, and the
// bytes behind a terminator, which stay for the next read.
TEST(KRBSDSocket, ATerminatorAcrossArrivalsAndLongLines)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    std::thread later([&] {
        // The terminator is split as "--EN" and "D--", so a match has to span two arrivals.
        listener.send("one--EN");
        std::this_thread::sleep_for(50ms);
        listener.send("D--two");
    });
    EXPECT_EQ(socket.readStringTerminatedBy("--END--", 5), "one--END--");
    later.join();
    const std::string longLine = std::string(10000, 'x') + "\n";
    listener.send(longLine + "three\n");
    // "two" was left by the previous read and comes first, giving 3 + 10000 + 1 bytes.
    EXPECT_EQ(socket.readStringTerminatedBy("\n", 5), "two" + longLine);
    EXPECT_EQ(socket.readLineWithTimeout(5), "three\n");
}

TEST(KRBSDSocket, TimeoutDropsThePartialLine)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    listener.send("ab");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.readLineWithTimeout(1));
    // A little under the full second, to allow for rounding in the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    // A time-out is not a failure of the connection, so the next read can still succeed.
    EXPECT_TRUE(socket.isOpen());
    listener.send("\n");
    EXPECT_EQ(socket.readLineWithTimeout(1), "\n");  // "ab" was taken and lost
}

TEST(KRBSDSocket, PeerCloseEndsTheRead)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    ::close(listener.peer);
    listener.peer = -1;
    EXPECT_FALSE(socket.readLineWithTimeout(-1));
    // The read that meets the end of the stream also closes the socket; later reads and sends fail
    // at once.
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.readData(1, nullptr), -1);
    EXPECT_FALSE(socket.sendString("x"));
}

TEST(KRBSDSocket, LongestLineAndInvalidText)
{
    LogCapture log;
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    // About 128 KB is sent in all, which could block the writer until the test thread reads.
    std::thread writer([&] {
        listener.send(std::string(65535, 'a') + "\n");
        listener.send(std::string(65536, 'b') + "\n");
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it, so the line is not
        // valid text.
        listener.send("\xC3\x28\n");
        listener.send("ok\n");
    });
    auto line = socket.readLineWithTimeout(5);
    ASSERT_TRUE(line);
    // 65535 letters and the newline fill the 65536-byte buffer exactly and still succeed.
    EXPECT_EQ(line->size(), 65536u);
    EXPECT_FALSE(socket.readLineWithTimeout(5));  // the buffer is full before the newline
    EXPECT_EQ(log.lines, std::vector<std::string>{"Error: Insufficient available space in buffer for socket read"});
    EXPECT_EQ(socket.readLineWithTimeout(5), "\n");  // the newline was left behind
    // The invalid line gives no string but is consumed, so the next read gets "ok".
    EXPECT_FALSE(socket.readLineWithTimeout(5));
    EXPECT_EQ(socket.readLineWithTimeout(5), "ok\n");
    writer.join();
}

TEST(KRBSDSocket, SendsStringsAndDescriptors)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    // Even an empty string needs an open socket; once connected, the same call succeeds.
    EXPECT_FALSE(socket.sendString(""));  // not open
    listener.connect(socket);
    EXPECT_TRUE(socket.sendString(""));

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    struct stat sent{};
    ::fstat(pipeEnds[0], &sent);

    ASSERT_TRUE(socket.sendString("control-response utun3\n", pipeEnds[0]));
    int received = -1;
    EXPECT_EQ(receiveWithDescriptor(listener.peer, received), "control-response utun3\n");
    ASSERT_GE(received, 0);
    struct stat got{};
    ::fstat(received, &got);
    // The received number is a new one, so the inode is what proves that both refer to the same
    // pipe.
    EXPECT_EQ(got.st_ino, sent.st_ino);
    EXPECT_NE(received, pipeEnds[0]);
    ::close(received);
    EXPECT_EQ(::fcntl(pipeEnds[0], F_GETFD), FD_CLOEXEC);  // the sender's copy stays open

    // Both 0 and -1 mean that no descriptor is attached; 0 does not pass standard input.
    for (int none : {0, -1}) {
        ASSERT_TRUE(socket.sendString("plain\n", none));
        EXPECT_EQ(receiveWithDescriptor(listener.peer, received), "plain\n");
        EXPECT_EQ(received, -1) << none;
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(KRBSDSocket, SendsABuffer)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    listener.connect(socket);
    auto buffer = kr::KRBuffer::make(16);
    buffer->writeString("0123456789");
    EXPECT_EQ(socket.sendBuffer(*buffer), 10);
    // Sending consumes the buffer: 10 bytes go out and its length drops to 0, so the second send
    // has nothing to do and returns 0.
    EXPECT_EQ(buffer->length(), 0);
    EXPECT_EQ(listener.receive(10), "0123456789");
    EXPECT_EQ(socket.sendBuffer(*buffer, true), 0);
    // Null data counts as nothing to send, whatever the length says.
    EXPECT_EQ(socket.sendRawData(nullptr, 3, true), 0);
}

TEST(KRBSDSocket, ConnectsAgainAfterAFailure)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    EXPECT_EQ(socket.fileDescriptor(), -1);
    // Nothing listens at the path yet. The failure must leave the object usable for the connect
    // that follows.
    EXPECT_FALSE(socket.connect());
    EXPECT_FALSE(socket.isOpen());
    listener.connect(socket);
    EXPECT_TRUE(socket.isOpen());
    const int descriptor = socket.fileDescriptor();
    socket.close();
    // A second close has no effect, and the old descriptor number can still be read afterwards.
    socket.close();
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.fileDescriptor(), descriptor);
    EXPECT_EQ(socket.remotePath(), listener.path.string());

    // 200 characters do not fit sun_path, so connect has to refuse the path.
    KRBSDSocket tooLong(std::string(200, 'x'));
    EXPECT_FALSE(tooLong.connect());
}

TEST(KRBSDSocket, PeerCredentials)
{
    Listener listener;
    KRBSDSocket socket(listener.path.string());
    EXPECT_FALSE(socket.peerCredentials());
    listener.connect(socket);
    auto credentials = socket.peerCredentials();
    ASSERT_TRUE(credentials);
    // Both ends belong to the test process, so the peer's credentials are its own.
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::geteuid());
}

// Linux's close does not wake a thread waiting on the descriptor; the socket must still end
// that wait, and not close the number while the reader holds it.
TEST(KRBSDSocket, CloseWakesABlockedReader)
{
    Listener listener;
    auto socket = KRBSDSocket::socketWithSocketPath(listener.path.string());
    listener.connect(*socket);
    auto reader = std::async(std::launch::async, [&] { return socket->readLineWithTimeout(-1); });
    // Gives the reader time to block in its unlimited wait before the close.
    std::this_thread::sleep_for(100ms);
    const int descriptor = socket->fileDescriptor();
    socket->close();
    // The bound turns a reader that was never woken into a failed check here.
    ASSERT_EQ(reader.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);  // closed once the reader left
}
