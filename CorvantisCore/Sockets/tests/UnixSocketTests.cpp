#include <cerrno>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CorvantisCore/Sockets/SocketSupport.hpp"
#include "CorvantisCore/Sockets/UnixSocket.hpp"
#include "SocketTestSupport.hpp"

namespace corvantis {

namespace {

using Kind = UnixSocket::Event::Kind;
using testing::bytes;
using testing::drain;
using testing::kinds;
using testing::receiveExactly;
using testing::secondsSince;
using testing::thrown;
using testing::TemporaryFolder;

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

std::uint64_t inodeOf(const std::string& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_ino;
}

// A socket file that nothing listens on any more.
void makeStaleSocketFile(const std::string& path) {
  const int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto address = makeUnixSocketAddress(path);
  ASSERT_EQ(::bind(raw, address.pointer(), address.length), 0);
  ::close(raw);
}

// A plain non-blocking connect, without the retries of UnixSocket.
int rawConnect(const std::string& path, int* error) {
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const auto address = makeUnixSocketAddress(path);
  *error = ::connect(raw, address.pointer(), address.length) == 0 ? 0 : errno;
  return raw;
}

struct Connection {
  explicit Connection(const TemporaryFolder& folder) {
    path = folder.file("server.sock");
    listener = std::make_shared<UnixSocket>();
    listener->bind(path);
    listener->listen(8);
    client = std::make_shared<UnixSocket>();
    client->connect(path, 5.0);
    server = listener->accept(5.0);
  }
  std::string path;
  std::shared_ptr<UnixSocket> listener, client, server;
};

TEST(UnixSocketTest, PathLengthLimit) {
  TemporaryFolder folder;
  const auto prefix = folder.path().string() + "/";
  const auto limit = unixSocketPathLimit();
  const auto longest = prefix + std::string(limit - prefix.size(), 'p');
  UnixSocket fits;
  fits.bind(longest);
  EXPECT_EQ(fits.localPath(), longest);

  UnixSocket tooLong;
  const auto error = thrown([&] { tooLong.bind(longest + "q"); });
  EXPECT_EQ(error.kind(), SocketError::Kind::invalidAddress);
  EXPECT_EQ(error.text(), "Unix socket path exceeds the platform limit");
  EXPECT_EQ(thrown([&] { tooLong.bind(""); }).text(), "Unix socket path must not be empty");
}

TEST(UnixSocketTest, ExistingPathsWithoutRemoveExisting) {
  TemporaryFolder folder;
  const auto file = folder.file("plain");
  std::ofstream(file) << "keep";
  const auto stale = folder.file("stale.sock");
  makeStaleSocketFile(stale);
  for (const auto& path : {file, stale}) {
    UnixSocket socket;
    const auto error = thrown([&] { socket.bind(path, false); });
    EXPECT_EQ(error.kind(), SocketError::Kind::invalidAddress);
    EXPECT_EQ(error.text(), "Path already exists: " + path);
    EXPECT_TRUE(exists(path));
  }
}

TEST(UnixSocketTest, RemoveExistingTakesOnlyStaleSockets) {
  TemporaryFolder folder;
  // A stale socket file is replaced.
  const auto stale = folder.file("stale.sock");
  makeStaleSocketFile(stale);
  UnixSocket replacing;
  replacing.bind(stale, true);
  replacing.listen(1);
  UnixSocket client;
  client.connect(stale, 5.0);  // refused if the old file were still there

  // Nothing there is fine.
  UnixSocket fresh;
  fresh.bind(folder.file("fresh.sock"), true);

  // Files and folders are never removed.
  const auto file = folder.file("plain");
  std::ofstream(file) << "keep";
  const auto directory = folder.file("dir");
  ::mkdir(directory.c_str(), 0700);
  for (const auto& path : {file, directory}) {
    UnixSocket socket;
    const auto error = thrown([&] { socket.bind(path, true); });
    EXPECT_EQ(error.text(), "Refusing to remove existing non-socket file at " + path);
    EXPECT_TRUE(exists(path));
  }
}

// Taking over the path of a server that still listens would cut it off from every new client.
TEST(UnixSocketTest, RemoveExistingLeavesALiveListenerAlone) {
  TemporaryFolder folder;
  const auto path = folder.file("live.sock");
  UnixSocket live;
  live.bind(path);
  live.listen(4);
  const auto inode = inodeOf(path);

  UnixSocket intruder;
  const auto error = thrown([&] { intruder.bind(path, true); });
  EXPECT_EQ(error.kind(), SocketError::Kind::invalidAddress);
  EXPECT_EQ(error.text(), "Path already exists: " + path);
  EXPECT_EQ(inodeOf(path), inode);
  UnixSocket client;
  client.connect(path, 5.0);
}

TEST(UnixSocketTest, CloseRemovesOnlyTheFileItCreated) {
  TemporaryFolder folder;
  const auto path = folder.file("own.sock");
  {
    UnixSocket socket;
    socket.bind(path);
    EXPECT_TRUE(exists(path));
    socket.close();
    EXPECT_FALSE(exists(path));
  }
  {
    // Dropping the last reference closes too.
    auto socket = std::make_shared<UnixSocket>();
    socket->bind(path);
    socket.reset();
    EXPECT_FALSE(exists(path));
  }
  {
    // Replaced by another socket: left for its new owner.
    UnixSocket socket;
    socket.bind(path);
    ::unlink(path.c_str());
    makeStaleSocketFile(path);
    const auto other = inodeOf(path);
    socket.close();
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(inodeOf(path), other);
    ::unlink(path.c_str());
  }
  {
    // Replaced by a plain file: left.
    UnixSocket socket;
    socket.bind(path);
    ::unlink(path.c_str());
    std::ofstream(path) << "x";
    socket.close();
    EXPECT_TRUE(exists(path));
    ::unlink(path.c_str());
  }
  {
    // Accepted ends and unbound clients never remove anything.
    Connection c(folder);
    c.server->close();
    c.client->close();
    EXPECT_TRUE(exists(c.path));
  }
}

TEST(UnixSocketTest, RelativePathsAreMadeAbsolute) {
  TemporaryFolder folder;
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  const auto expected = std::filesystem::current_path().string() + "/relative.sock";
  EXPECT_EQ(UnixSocket::normalisedPath("relative.sock/"), expected);
  {
    UnixSocket socket;
    socket.bind("relative.sock");
    EXPECT_EQ(socket.localPath(), expected);
  }
  ASSERT_EQ(::chdir(previous), 0);
}

TEST(UnixSocketTest, ConnectAcceptAndPaths) {
  TemporaryFolder folder;
  UnixSocket unbound;
  EXPECT_EQ(unbound.localPath(), std::nullopt);
  EXPECT_EQ(unbound.remotePath(), std::nullopt);

  Connection c(folder);
  auto clientEvents = kinds(drain(c.client->events()));
  EXPECT_EQ(clientEvents, (std::vector<Kind>{Kind::connection}));
  EXPECT_EQ(kinds(drain(c.listener->events())), (std::vector<Kind>{Kind::connection}));
  EXPECT_EQ(c.listener->localPath(), c.path);
  EXPECT_EQ(c.client->remotePath(), c.path);
  EXPECT_EQ(c.server->remotePath(), std::nullopt);  // the client has no path
  EXPECT_EQ(c.client->localPath(), std::nullopt);

  const int accepted = static_cast<int>(c.server->nativeHandle());
  EXPECT_TRUE(::fcntl(accepted, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC);

  c.client->send(bytes("0123456789"));
  EXPECT_EQ(c.server->receive(4096, 5.0), bytes("0123456789"));
  EXPECT_EQ(drain(c.server->events()), (std::vector<UnixSocket::Event>{UnixSocket::Event::didRead(10)}));

  UnixSocket nowhere;
  const auto error = thrown([&] { nowhere.connect(folder.file("missing.sock"), 1.0); });
  EXPECT_EQ(error.function(), "connect");
  EXPECT_EQ(error.code(), ENOENT);
}

TEST(UnixSocketTest, PeerCloseGivesConnectionClosed) {
  TemporaryFolder folder;
  Connection c(folder);
  drain(c.client->events());
  c.server->close();
  EXPECT_EQ(thrown([&] { c.client->receive(100, 5.0); }).kind(), SocketError::Kind::connectionClosed);
  EXPECT_TRUE(c.client->closed());
  EXPECT_EQ(kinds(drain(c.client->events())), (std::vector<Kind>{Kind::close}));
  EXPECT_EQ(c.client->send(Data{}), 0);
  EXPECT_EQ(thrown([&] { c.client->send(bytes("x")); }).kind(), SocketError::Kind::closed);
}

TEST(UnixSocketTest, ConcurrentSendsNeverInterleave) {
  TemporaryFolder folder;
  Connection c(folder);
  auto received = std::async(std::launch::async, [&] { return receiveExactly(*c.server, 2 << 20, 20.0); });
  std::thread a([&] { c.client->send(Data(1 << 20, 'a'), 20.0); });
  std::thread b([&] { c.client->send(Data(1 << 20, 'b'), 20.0); });
  a.join();
  b.join();
  const auto all = received.get();
  const auto switches = testing::byteSwitches(all);
  EXPECT_EQ(switches, 1);
}

TEST(UnixSocketTest, AcceptTimeoutAndCloseWakesIt) {
  TemporaryFolder folder;
  UnixSocket listener;
  listener.bind(folder.file("l.sock"));
  listener.listen(1);
  EXPECT_EQ(thrown([&] { listener.accept(0.0); }).kind(), SocketError::Kind::timedOut);
  EXPECT_TRUE(drain(listener.events()).empty());

  auto waiting = std::async(std::launch::async, [&] { return thrown([&] { listener.accept(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind(), SocketError::Kind::closed);
}

int somaxconn() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  in >> value;
  return value;
}

// A Unix listener queues backlog + 1 connections; the next non-blocking connect gets EAGAIN.
TEST(UnixSocketTest, BacklogIsClampedToOneThroughMax) {
  TemporaryFolder folder;
  struct Case {
    int requested;
    int queued;
  };
  std::vector<Case> cases = {{0, 2}, {-3, 2}, {5, 6}};
  if (somaxconn() >= 1000) cases.push_back({1000, SocketDefaults::maxBacklog + 1});
  for (const auto& c : cases) {
    const auto path = folder.file("b" + std::to_string(c.requested) + ".sock");
    UnixSocket listener;
    listener.bind(path);
    listener.listen(c.requested);
    std::vector<int> clients;
    int error = 0;
    while (clients.size() < 2000) {
      clients.push_back(rawConnect(path, &error));
      if (error != 0) break;
    }
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(static_cast<int>(clients.size()) - 1, c.queued) << "requested " << c.requested;
    for (int d : clients) ::close(d);
  }
}

// On Linux a full listen queue makes connect fail with EAGAIN: nothing is in progress, so the
// socket must try again rather than take the wait's "writable" for a connection.
TEST(UnixSocketTest, ConnectToAFullQueueRetriesUntilThereIsRoom) {
  TemporaryFolder folder;
  const auto path = folder.file("full.sock");
  UnixSocket listener;
  listener.bind(path);
  listener.listen(0);
  std::vector<int> fillers;
  int error = 0;
  do {
    fillers.push_back(rawConnect(path, &error));
  } while (error == 0 && fillers.size() < 16);
  ASSERT_EQ(error, EAGAIN);
  ::close(fillers.back());
  fillers.pop_back();

  UnixSocket late;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrown([&] { late.connect(path, 0.3); }).kind(), SocketError::Kind::timedOut);
  EXPECT_GE(secondsSince(start), 0.25);
  EXPECT_FALSE(late.closed());
  EXPECT_TRUE(drain(late.events()).empty());

  auto connecting = std::async(std::launch::async, [&] {
    UnixSocket client;
    client.connect(path, 5.0);
    client.send(bytes("made it"), 5.0);
    return kinds(drain(client.events()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Make room: take the queued fillers off.
  std::vector<std::shared_ptr<UnixSocket>> accepted;
  for (std::size_t i = 0; i < fillers.size(); ++i) accepted.push_back(listener.accept(5.0));
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(connecting.get(), (std::vector<Kind>{Kind::connection, Kind::didWrite}));
  auto last = listener.accept(5.0);
  EXPECT_EQ(last->receive(100, 5.0), bytes("made it"));
  for (int d : fillers) ::close(d);
}

TEST(UnixSocketInteropTest, SocatClientTalksToOurListener) {
  if (!testing::haveSocat()) GTEST_SKIP() << "socat missing";
  TemporaryFolder folder;
  const auto path = folder.file("socat.sock");
  UnixSocket listener;
  listener.bind(path);
  listener.listen(1);
  testsupport::Child socat({"socat", "-t", "5", "-", "UNIX-CONNECT:" + path});
  ASSERT_TRUE(socat.started());
  socat.write("over unix");
  socat.closeInput();
  auto connection = listener.accept(10.0);
  EXPECT_EQ(receiveExactly(*connection, 10, 20.0), bytes("over unix\n"));
  connection->send(bytes("answer\n"), 5.0);
  connection->close();
  EXPECT_EQ(socat.readAll(), "answer\n");
  EXPECT_EQ(socat.waitFor(std::chrono::seconds(10)), 0);
}

TEST(UnixSocketInteropTest, WeConnectToASocatListener) {
  if (!testing::haveSocat()) GTEST_SKIP() << "socat missing";
  TemporaryFolder folder;
  const auto path = folder.file("echo.sock");
  testsupport::Child socat({"socat", "UNIX-LISTEN:" + path, "EXEC:cat"});
  ASSERT_TRUE(socat.started());
  UnixSocket client;
  // socat needs a moment to bind; connect until it is there.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      client.connect(path, 1.0);
      break;
    } catch (const SocketError& error) {
      ASSERT_LT(secondsSince(start), 10.0) << error.description();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  client.send(bytes("echo me"), 5.0);
  EXPECT_EQ(receiveExactly(client, 7, 20.0), bytes("echo me"));
}

}  // namespace
}  // namespace corvantis
