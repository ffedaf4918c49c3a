// The HTTP server's bounds on loopback sockets of a port of its own: the time a connection may
// take for a request, the connections at once, a head too large, a process out of descriptors,
// and sockets that no started program inherits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventloop/HTTPServer.hpp"
#include "tests/support/Child.hpp"
#include "tests/support/OwnProcess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs while the program's globals are set up, before any test. The server writes from this same
// process, and a write to a client that has gone would otherwise end the whole test run with
// SIGPIPE instead of returning an error.
const bool ignoresSIGPIPE = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Must match byte for byte what Answering writes, since the tests also use its size as the number
// of bytes to wait for.
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string request = "GET / HTTP/1.1\r\n\r\n";

// Answers only at the end part, so a request gets exactly one reply and one that never completes
// gets none. The idle and limit tests rely on that: whatever a client reads there comes from the
// server itself.
class Answering : public platform::HTTPServerHandler {
 public:
  void channelRead(platform::HTTPServerContext& context, platform::HTTPServerRequestPart part) override {
    if (part.kind != platform::HTTPServerRequestPart::Kind::end) return;
    context.writeHead({200, {{"Content-Length", "2"}}});
    context.writeBody({'o', 'k'});
    context.writeEnd();
  }
};

struct Server {
  explicit Server(platform::HTTPServerOptions options) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // port() reads back the one chosen.
    options.port = 0;
    channel = platform::HTTPServerChannel::bind(group, options, [] { return std::make_shared<Answering>(); });
  }
  ~Server() {
    // The channel is closed while the group it was bound to is still running; only then is the
    // group shut down.
    channel->close();
    group.shutdownGracefully();
  }
  std::uint16_t port() const { return channel->localPort(); }

  // Declared before the channel, so that it exists when the constructor body binds to it and is
  // destroyed after it.
  platform::EventLoopGroup group{2, "httpTest"};
  std::shared_ptr<platform::HTTPServerChannel> channel;
};

// A client socket, closed with the object.
struct Client {
  // Close-on-exec keeps the client's end out of programs the tests start. An inherited copy would
  // hold the connection open after this object closed its own.
  explicit Client(std::uint16_t port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True as soon as the kernel has completed the handshake, which can be before the server
    // accepts the connection or even when it does not.
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(fd); }
  // A copy would close the same descriptor a second time, by then perhaps another socket's.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // One call may take only part of the bytes, so the loop goes on from where it stopped. False
      // means that the connection failed, usually because the peer closed it, but that can show
      // late: the first send after the close may still succeed.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // What comes until `expected` bytes came, the peer closed (closed set) or `limit` passed.
  std::string receive(std::size_t expected, std::chrono::milliseconds limit) {
    std::string got;
    const auto end = Clock::now() + limit;
    while (got.size() < expected && !closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // Less than a millisecond left counts as none. The check also keeps a negative time from
      // poll(), which would take it as no limit at all.
      if (left <= 0ms) break;
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // An orderly end and a reset both count as closed. The flag is set only here, so a close
      // goes unnoticed until a receive asks for more bytes than have come; tests that look for it
      // ask for at least one extra.
      if (n <= 0) closed = true;
      else got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd;
  bool connected = false;
  bool closed = false;
};

TEST(HTTPServer, ClosesAConnectionThatCompletesNoRequestWithinTheIdleTime) {
  platform::HTTPServerOptions options;
  options.idleTimeout = 500ms;
  Server server(options);

  // Silent, and a request trickling in a byte at a time: both closed, neither at once.
  for (bool trickles : {false, true}) {
    Client client(server.port());
    ASSERT_TRUE(client.connected);
    const auto start = Clock::now();
    if (trickles) {
      client.send("GET / HTTP/1.1\r\nX: ");
      while (!client.closed && Clock::now() - start < 10s) {
        if (!client.send("a")) break;
        // Paces the bytes, as nothing is expected back: it waits up to 50 ms, and returns sooner
        // with `closed` set if the server has ended the connection.
        client.receive(1, 50ms);
      }
    }
    // Empty and closed: the server ends an idle connection without sending a reply.
    EXPECT_EQ(client.receive(1, 10s), "") << trickles;
    EXPECT_TRUE(client.closed) << trickles;
    // A little under the 500 ms, to leave room for the clocks of server and test to start at
    // different moments.
    EXPECT_GE(Clock::now() - start, 400ms) << trickles;
  }

  // Each answered request gives it the time again.
  Client busy(server.port());
  const auto start = Clock::now();
  // Six pauses of 100 ms add up to 600 ms, more than the idle time of 500 ms. The connection can
  // last through the loop only if an answered request starts the time anew.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(busy.send(request));
    EXPECT_EQ(busy.receive(ok.size(), 5s), ok) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(busy.closed);
  EXPECT_GE(Clock::now() - start, 600ms);
  // Now nothing more is asked, and the same connection runs out of time like the silent one.
  EXPECT_EQ(busy.receive(1, 10s), "");
  EXPECT_TRUE(busy.closed);
}

TEST(HTTPServer, TakesAtMostItsConnectionsAtOnceAndTheNextWhenOneCloses) {
  platform::HTTPServerOptions options;
  options.maxConnections = 3;
  Server server(options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->connected);  // the backlog takes them
    ASSERT_TRUE(clients.back()->send(request));
  }
  // The answered clients stay connected, so they go on holding all three places.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->receive(ok.size(), 5s), ok) << i;
  // No event tells of a connection left waiting: a while without an answer.
  EXPECT_EQ(clients[3]->receive(1, 300ms), "");
  // Closing one client frees one place. Client 3 takes it, its request having waited in the socket
  // since it was sent, and with 1, 2 and 3 connected client 4 must still wait.
  clients[0].reset();
  EXPECT_EQ(clients[3]->receive(ok.size(), 5s), ok);
  EXPECT_EQ(clients[4]->receive(1, 300ms), "");
  clients[1].reset();
  EXPECT_EQ(clients[4]->receive(ok.size(), 5s), ok);
}

TEST(HTTPServer, AnswersAnEndlessTargetOrHeaderAndClosesSoonAfterItsLimit) {
  Server server(platform::HTTPServerOptions{});
  struct Case {
    const char* name;
    std::string start;
    std::string filler;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"target", "GET /", "a", "414 URI Too Long"},
      {"one header", "GET / HTTP/1.1\r\nCookie: ", "a", "431 Request Header Fields Too Large"},
      {"many headers", "GET / HTTP/1.1\r\n", "X: y\r\n", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.connected) << c.name;
    std::string piece;
    while (piece.size() + c.filler.size() <= 65536) piece += c.filler;
    // Up to 64 MiB; the server ends the connection long before.
    std::size_t sent = 0;
    bool open = client.send(c.start);
    // A failed send is how the client learns that the server has ended the connection. The cap
    // only stops the loop if that never happens.
    while (open && sent < (std::size_t{64} << 20)) {
      open = client.send(piece);
      if (open) sent += piece.size();
    }
    EXPECT_FALSE(open) << c.name;
    // Far above the limits themselves, because `sent` also counts bytes that merely sat in the
    // socket buffers on either side.
    EXPECT_LT(sent, std::size_t{32} << 20) << c.name;
    const std::string reply = "HTTP/1.1 " + c.reply + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // Asks for one byte more than the reply, so that receive() reads on to the end of the
    // connection and sets `closed`; it also shows that nothing follows the reply.
    EXPECT_EQ(client.receive(reply.size() + 1, 5s), reply) << c.name;
    EXPECT_TRUE(client.closed) << c.name;
  }
}

// The inodes of the sockets whose local port is `port` (listening and accepted ones).
std::set<std::string> socketsOnPort(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(table, line);
  char local[16];
  // The table writes an address as hexadecimal with the port in four capital digits, so port 8080
  // is looked for as ":1F90". The colon ties the match to the whole port.
  std::snprintf(local, sizeof local, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> localAddress >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // The clients' own sockets have this port as their remote address and are left out by looking
    // at the local one. Inode 0 marks entries that belong to no open socket, such as connections
    // in TIME_WAIT.
    if (localAddress.ends_with(local) && inode != "0") inodes.insert(inode);
  }
  return inodes;
}

TEST(HTTPServer, ItsSocketsAreCloseOnExecFromTheStart) {
  Server server(platform::HTTPServerOptions{});
  Client first(server.port()), second(server.port());
  for (Client* client : {&first, &second}) {
    ASSERT_TRUE(client->send(request));
    // An answer proves that the connection was accepted, so both accepted sockets have descriptors
    // before the table is read.
    ASSERT_EQ(client->receive(ok.size(), 5s), ok);
  }
  const auto ours = socketsOnPort(server.port());
  EXPECT_EQ(ours.size(), 3u);  // the listening socket and two accepted ones
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // Entries can vanish between listing and reading, the directory's own descriptor among them;
    // the error code turns that into a skip instead of an exception.
    if (error || !target.starts_with("socket:[")) continue;
    // Takes the digits out of "socket:[12345]": 8 characters stand before them, and 14 - 9 = 5 are
    // left without the closing bracket.
    if (!ours.contains(target.substr(8, target.size() - 9))) continue;
    ++seen;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  // Without this the loop would pass just as well if it had matched no descriptor at all.
  EXPECT_EQ(seen, 3u);
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// User and system time of all threads of the process, so work done on the server's loops is
// included.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(HTTPServer, OutOfDescriptorsItPausesAcceptingAndGoesOnOnceSomeAreFree) {
  testsupport::inOwnProcess([] {
    platform::HTTPServerOptions options;
    // Well above the 100 connections to come, so that the descriptors run out before the server's
    // own cap is reached.
    options.maxConnections = 1000;
    Server server(options);
    // The clients, in a program of their own with our limit as it is now: many connections
    // at a word, then a request on the last one at the next.
    testsupport::Child clients({"python3", "-c", R"(
import socket, sys
port = int(sys.argv[1])
sys.stdin.readline()
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(100)]
print("connected", flush=True)
sys.stdin.readline()
held[-1].sendall(b"GET / HTTP/1.1\r\n\r\n")
print(held[-1].recv(100).decode().splitlines()[0], flush=True)
)", std::to_string(server.port())});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Leaves room for about ten more descriptors, far fewer than the 100 connections need. The
    // child was started before this and waits for a line first, so its own limit stays as it was.
    lowered.rlim_cur = openDescriptors() + 10;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    clients.write("go");
    EXPECT_EQ(clients.readLine(10s), "connected");
    // A core spinning on accept would spend about the whole second.
    const double before = cpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds() - before, 0.3);
    // Only the soft limit was lowered, so it may be raised again without privileges.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    clients.write("ask");
    // The last connection made was among those left waiting, so its answer shows that accepting
    // has resumed.
    EXPECT_EQ(clients.readLine(10s), "HTTP/1.1 200 OK");
  });
}

}  // namespace
