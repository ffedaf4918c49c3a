/*
 * Tests a daemon that accepts SOCKS5 clients on loopback and relays each one to a transport
 * channel, with the transport replaced by a scripted fake. A Harness builds the daemon on port 0,
 * so the system picks a free port, and stops it in its destructor. SocksClient speaks raw SOCKS5
 * bytes to that port, FakeClient hands back a FakeChannel or throws, and RecordingLogger keeps the
 * log lines. Daemon work runs on other threads, so tests wait for a log line, written bytes or a
 * closed channel before they check a result. The port is known only after start, so clients are
 * made after it.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <regex>
#include <thread>

#include "tests/support/OpenSSLServer.hpp"
#include "obfuscation/runtime/Daemon.hpp"

namespace obfuscation {
namespace {

using corvantis::LogLevel;
using corvantis::crypto::test::connectLoopback;
using namespace std::chrono_literals;

// Whether this process still holds a listening TCP socket on the loopback port. A connect
// would not tell: once the daemon lets the port go, another test process may take it.
bool listeningHere(std::uint16_t port) {
  // The table lists sockets of the whole network namespace, not just this process. Matching rows
  // therefore only yield inode numbers, which are then looked up among this process's own
  // descriptors.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // Skips the row of column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The two queue sizes are joined by a colon into one word, as are the timer's two parts, so
    // ten words reach the inode.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    // 0A is the kernel's hexadecimal code for the LISTEN state. Accepted connections share the
    // local port but have another state, so they are not counted.
    if (state != "0A" || colon == std::string::npos) continue;
    // The port is written in hexadecimal: a local field of 0100007F:1F90 gives 1F90, which is
    // 8080. The inode is stored in the form that a descriptor's link target has, such as
    // socket:[12345].
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // A descriptor may be closed by another thread between the listing and this read; the error is
    // then set and the entry passed over.
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && inodes.count(target.string())) return true;
  }
  return false;
}

// The initializer runs during static initialization. Without it, a write to a socket whose peer
// has gone would kill the test process with SIGPIPE instead of returning an error.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

// Keeps every line with its level, under a mutex because the daemon logs from several threads.
// Lines are never removed, so a wait also finds a line that came before it began.
class RecordingLogger final : public corvantis::Logger {
 public:
  void log(LogLevel level, const std::string& line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, line);
    changed_.notify_all();
  }
  void clearLog() override {}

  // The level of the first line matching the pattern, once it has come (5 s at most).
  std::optional<LogLevel> waitFor(const std::string& pattern) {
    // regex_match has to cover the whole line, so callers escape dots and end with .* when they
    // know only the beginning.
    const std::regex expression(pattern);
    std::unique_lock lock(mutex_);
    std::optional<LogLevel> found;
    // The predicate runs once before sleeping and again after each notification, scanning from the
    // oldest line. On time-out the result stays empty, which equals no level and so fails the
    // caller's comparison.
    changed_.wait_for(lock, 5s, [&] {
      for (const auto& [level, line] : lines_) {
        if (std::regex_match(line, expression)) {
          found = level;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Compares whole lines literally and does not wait, so it suits lines that must already have
  // been logged.
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& entry) { return entry.second == line; }));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Copies under the lock, so the caller can walk the result while the daemon goes on logging.
    std::vector<std::string> out;
    for (const auto& entry : lines_) out.push_back(entry.second);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// A transport channel scripted by the test: reads wait for pushed bytes, an end or a failure.
class FakeChannel final : public RelayChannel {
 public:
  void push(const Data& bytes) { settle([&] { incoming_.push_back(bytes); }); }
  void end() { settle([&] { ended_ = true; }); }
  void fail(const std::string& message) { settle([&] { failure_ = message; }); }

  // Blocks until there is something to report, then picks by priority: closed, failed, queued
  // bytes, end. After push and end, the first read gives the bytes and the next gives empty Data.
  // After push and fail, bytes not yet read are never delivered.
  Data read(std::int64_t maximumLength) override {
    // Pins the size the relay asks for. One pushed chunk comes back whole per read, whatever its
    // size.
    EXPECT_EQ(maximumLength, 32768);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || failure_ || ended_ || !incoming_.empty(); });
    if (closed_) throw VpnObfsError::io("connection closed");
    if (failure_) throw VpnObfsError::io(*failure_);
    if (!incoming_.empty()) {
      Data bytes = incoming_.front();
      incoming_.pop_front();
      return bytes;
    }
    // Only the end is left here; empty Data is how a channel reports it.
    return {};
  }
  // Only close stops writes; an end or a failure set by the test affects reads alone. The
  // notification wakes waitWritten.
  void write(const Data& data) override {
    std::lock_guard lock(mutex_);
    if (closed_) throw VpnObfsError::io("connection closed");
    written_.insert(written_.end(), data.begin(), data.end());
    changed_.notify_all();
  }
  // May be repeated. It also wakes a blocked read, which then throws, so a relay thread is not
  // left waiting.
  void close() override { settle([&] { closed_ = true; }); }
  std::string localDescription() const override { return "10.0.0.2:50000"; }
  std::string remoteDescription() const override { return "192.0.2.1:443"; }

  // Looks without waiting, for tests where the channel must already be closed at that moment.
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool waitClosed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return closed_; });
  }
  // On time-out this returns what has come so far, so the caller's comparison shows the shortfall.
  // It does not consume the bytes: a later call sees them again.
  Data waitWritten(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return written_.size() >= count; });
    return written_;
  }

 private:
  // Changes state under the lock and wakes everyone. Readers, waitWritten and waitClosed share one
  // condition variable, so waking a single thread could pick one whose condition is still false
  // and leave the right one asleep.
  template <typename F>
  void settle(F change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Data> incoming_;
  Data written_;
  std::optional<std::string> failure_;
  bool ended_ = false;
  bool closed_ = false;
};

// Runs the script inside connect, so a test can return a channel, throw, block or look at the log
// it was given.
class FakeClient final : public TransportClient {
 public:
  using Script = std::function<std::shared_ptr<RelayChannel>(const NetworkEndpoint&, const std::optional<TransportLog>&)>;
  explicit FakeClient(Script script) : script_(std::move(script)) {}
  TransportKind kind() const override { return TransportKind::obfs2; }
  using TransportClient::connect;
  std::shared_ptr<RelayChannel> connect(const NetworkEndpoint& endpoint, const std::optional<TransportLog>& log) override {
    return script_(endpoint, log);
  }

 private:
  Script script_;
};

// A raw SOCKS5 client asking for 127.0.0.1:9.
struct SocksClient {
  int fd = -1;
  std::string localText;

  explicit SocksClient(std::int64_t port) {
    fd = connectLoopback(static_cast<int>(port));
    // Bounds each recv to five seconds, so a silent daemon fails the test instead of hanging it:
    // receive comes back short and endsStream gives false.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The client's own end of the connection is the address the daemon sees as its peer, so tests
    // can find this client's log lines by it.
    localText = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SocksClient() {
    if (fd >= 0) ::close(fd);
  }
  // A failed ASSERT here leaves only this function; the calling test goes on.
  void send(const Data& bytes) const { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  // One recv may bring only part of a reply, so this loops until the count is reached, the stream
  // ends or the time limit passes. The result is cut to what came.
  Data receive(std::size_t count) const {
    Data out(count);
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // The reply code of a CONNECT to 127.0.0.1:9, or -1.
  int connectRequest() const {
    // Greeting: version 5, one method offered, method 0 for no authentication. The answer 05 00
    // accepts it.
    send({0x05, 0x01, 0x00});
    if (receive(2) != Data{0x05, 0x00}) return -1;
    // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, four address
    // bytes, then the port high byte first: 0, 9 is 9.
    send({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 9});
    // With an IPv4 address the reply is 4 + 4 + 2 = 10 bytes, and its second byte is the reply
    // code.
    const Data reply = receive(10);
    return reply.size() == 10 ? reply[1] : -1;
  }
  // True when the daemon closed its side (recv gives 0 within the limit).
  bool endsStream() const {
    // An unread byte makes recv return 1 and the answer false, so the reply must be read in full
    // beforehand.
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

// A regex, with dots escaped, for use inside waitFor patterns.
const std::string target = "127\\.0\\.0\\.1:9";

struct Harness {
  // Exists even when the daemon is built without a logger, so a test can check that it stayed
  // empty.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Daemon> daemon;
  // Stays 0 until start has run.
  std::int64_t port = 0;

  explicit Harness(FakeClient::Script script, DaemonHooks hooks = {}, bool withLogger = true) {
    daemon = Daemon::make({TransportConfiguration::obfs2(), {"127.0.0.1", 0}, withLogger ? logger : nullptr},
                          std::make_shared<FakeClient>(std::move(script)), std::move(hooks));
  }
  ~Harness() { daemon->stop("test over"); }
  void start() { port = daemon->start().socksPort; }
};

// Hands the same channel to every connection, so it fits tests with one client at most. It also
// checks that the address asked for over SOCKS reaches the transport unchanged.
FakeClient::Script serving(std::shared_ptr<FakeChannel> channel) {
  return [channel](const NetworkEndpoint& endpoint, const std::optional<TransportLog>&) {
    EXPECT_EQ(endpoint, (NetworkEndpoint{"127.0.0.1", 9}));
    return channel;
  };
}

// The refused second start must leave the first listener working, which the connect at the end
// shows.
TEST(Daemon, StartReportsTheChosenPortAndASecondStartFails) {
  Harness harness(serving(std::make_shared<FakeChannel>()));
  const auto ready = harness.daemon->start();
  EXPECT_EQ(ready, (ReadyOutput{"ready", TransportKind::obfs2, "127.0.0.1", ready.socksPort}));
  EXPECT_GT(ready.socksPort, 0);
  EXPECT_EQ(harness.logger->waitFor("listening on 127\\.0\\.0\\.1:" + std::to_string(ready.socksPort) + " for obfs2"),
            LogLevel::info);
  try {
    harness.daemon->start();
    ADD_FAILURE() << "second start succeeded";
  } catch (const VpnObfsError& error) {
    EXPECT_EQ(error, VpnObfsError::startup("service has already been started"));
  }
  EXPECT_EQ(harness.logger->waitFor("startup failed: service has already been started"), LogLevel::error);
  SocksClient client(ready.socksPort);
  EXPECT_GE(client.fd, 0);
}

// With nothing started, the wait must return by itself; if it blocked, the test would hang here.
// The stop reason is still logged, ahead of the startup failure.
TEST(Daemon, StopBeforeStartMakesStartFailAndWaitReturnAtOnce) {
  Harness harness(serving(std::make_shared<FakeChannel>()));
  harness.daemon->stop("early");
  harness.daemon->waitUntilStopped();
  try {
    harness.daemon->start();
    ADD_FAILURE() << "start after stop succeeded";
  } catch (const VpnObfsError& error) {
    EXPECT_EQ(error, VpnObfsError::startup("service has already stopped"));
  }
  EXPECT_EQ(harness.logger->waitFor("startup failed: service has already stopped"), LogLevel::error);
  EXPECT_EQ(harness.logger->lines(), (std::vector<std::string>{"early", "startup failed: service has already stopped"}));
}

TEST(Daemon, StopFromSeveralThreadsLogsItsReasonOnceAndResumesEachWaiterOnce) {
  Harness harness(serving(std::make_shared<FakeChannel>()));
  harness.start();
  std::atomic<int> resumed = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    harness.daemon->waitUntilStopped();
    ++resumed;
  });
  // Gives the waiters time to block, so that a wait returning before any stop would show up in the
  // count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resumed, 0);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { harness.daemon->stop("VPN Exit"); });
  for (auto& t : stoppers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(resumed, 3);
  // The daemon has already stopped, so this reason must not reach the log.
  harness.daemon->stop("again");
  EXPECT_EQ(harness.logger->count("VPN Exit"), 1u);
  EXPECT_EQ(harness.logger->count("again"), 0u);
  EXPECT_FALSE(listeningHere(static_cast<std::uint16_t>(harness.port)));
}

TEST(Daemon, StopDuringStartFailsStartWithCancelledAndClosesTheListener) {
  std::shared_ptr<Daemon> daemon;
  // The hook needs the daemon that this very constructor creates. It captures the variable by
  // reference, and the variable is filled on the next line, before start runs the hook.
  Harness harness(serving(std::make_shared<FakeChannel>()), DaemonHooks{[&] { daemon->stop("during start"); }});
  daemon = harness.daemon;
  try {
    harness.daemon->start();
    ADD_FAILURE() << "start succeeded";
  } catch (const VpnObfsError& error) {
    EXPECT_EQ(error, VpnObfsError::cancelled());
  }
  EXPECT_EQ(harness.logger->lines(),
            (std::vector<std::string>{"during start", "startup failed: service stopped before listener became ready"}));
  // Drops the test's extra reference, leaving the harness to stop and release the daemon.
  daemon.reset();
}

// A failed bind must not count as a start: the same object starts once the port is free, whereas a
// start after a successful one is refused.
TEST(Daemon, BindFailureLeavesTheDaemonStartable) {
  auto occupied = TCPListener::bind({"127.0.0.1", 0});
  const auto port = occupied->localEndpoint().port;
  auto logger = std::make_shared<RecordingLogger>();
  auto daemon = Daemon::make({TransportConfiguration::obfs2(), {"127.0.0.1", port}, logger});
  EXPECT_THROW(daemon->start(), VpnObfsError);
  EXPECT_EQ(logger->waitFor("failed to bind SOCKS listener on 127\\.0\\.0\\.1:" + std::to_string(port) + ": .+"),
            LogLevel::error);
  occupied->close();
  EXPECT_EQ(daemon->start().socksPort, port);
  daemon->stop("done");
}

TEST(Daemon, ConnectFailuresReachTheClientAsTheirReplyCodes) {
  // The script holds this by reference and reads it at each connect. Setting it before each client
  // is made lets one daemon serve all the rows.
  std::string failure;
  Harness harness([&](const NetworkEndpoint&, const std::optional<TransportLog>&) -> std::shared_ptr<RelayChannel> {
    throw VpnObfsError::io(failure);
  });
  harness.start();
  // The reply code follows from the error's text: refused gives 5, a time-out 6, an unreachable
  // network 3, and a text with no code of its own the general failure 1.
  const std::pair<std::string, int> rows[] = {
      {"connect failed (111): Connection refused", 0x05},
      {"receive timed out", 0x06},
      {"connect failed (101): Network is unreachable", 0x03},
      {"obfs2 invalid magic value: 0000beef", 0x01},
  };
  for (const auto& [message, code] : rows) {
    failure = message;
    SocksClient client(harness.port);
    EXPECT_EQ(client.connectRequest(), code) << message;
    EXPECT_TRUE(client.endsStream()) << message;
    // Parentheses in the message would form a regex group, so (111) is turned into \(111\) first.
    EXPECT_EQ(harness.logger->waitFor("obfs2 connect failed for " + target + ": " + std::regex_replace(message, std::regex("[()]"), "\\$&")),
              LogLevel::error);
  }
}

TEST(Daemon, SessionRelaysBothWaysAndAClientThatEndsClosesTheChannel) {
  auto channel = std::make_shared<FakeChannel>();
  std::atomic<bool> logGiven = false;
  Harness harness([&](const NetworkEndpoint&, const std::optional<TransportLog>& log) -> std::shared_ptr<RelayChannel> {
    logGiven = log.has_value();
    if (log) log->debug("fake transport line");
    return channel;
  });
  harness.start();
  SocksClient client(harness.port);
  ASSERT_EQ(client.connectRequest(), 0x00);
  // Escapes the dots of the address for use in the patterns.
  const std::string local = std::regex_replace(client.localText, std::regex("\\."), "\\.");
  EXPECT_EQ(harness.logger->waitFor("accepted SOCKS client " + local), LogLevel::debug);
  EXPECT_EQ(harness.logger->waitFor("SOCKS CONNECT target " + target + " from " + local), LogLevel::debug);
  EXPECT_EQ(harness.logger->waitFor("fake transport line"), LogLevel::debug);
  EXPECT_EQ(harness.logger->waitFor("obfs2 connect succeeded for " + target + " remote=192\\.0\\.2\\.1:443 in [0-9]+ms"),
            LogLevel::info);
  EXPECT_EQ(harness.logger->waitFor("session opened local=" + local + " target=" + target + " remote=192\\.0\\.2\\.1:443"),
            LogLevel::info);
  EXPECT_TRUE(logGiven);

  client.send(text("ping"));
  EXPECT_EQ(channel->waitWritten(4), text("ping"));
  channel->push(text("pong"));
  EXPECT_EQ(client.receive(4), text("pong"));
  ::shutdown(client.fd, SHUT_WR);
  // The client shut down only its sending side and the fake channel has not ended, so the client's
  // end alone has to finish the session and close both sides.
  EXPECT_EQ(harness.logger->waitFor("session closed cleanly for " + target), LogLevel::debug);
  EXPECT_TRUE(channel->waitClosed());
  EXPECT_TRUE(client.endsStream());
  // The session leaves the registry on its own task, after it has closed both sides.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (harness.daemon->sessionRegistry().count() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(harness.daemon->sessionRegistry().count(), 0u);
}

TEST(Daemon, AChannelThatFailsWhileTheClientIsIdleEndsTheSession) {
  auto channel = std::make_shared<FakeChannel>();
  Harness harness(serving(channel));
  harness.start();
  SocksClient client(harness.port);
  ASSERT_EQ(client.connectRequest(), 0x00);
  ASSERT_TRUE(harness.logger->waitFor("session opened .*"));
  // The client sends nothing, so only the blocked channel read can notice this. The session must
  // not wait for client traffic before it ends.
  channel->fail("connection reset by peer");
  EXPECT_EQ(harness.logger->waitFor("session closed for " + target + ": connection reset by peer"), LogLevel::info);
  EXPECT_TRUE(client.endsStream());
  EXPECT_TRUE(channel->closed());
}

TEST(Daemon, AFailedSocksHandshakeIsLoggedAndClosed) {
  Harness harness(serving(std::make_shared<FakeChannel>()));
  harness.start();
  SocksClient client(harness.port);
  // Opens with version 4 where a SOCKS5 greeting has 5.
  client.send({0x04, 0x01, 0x00, 0x50});
  // Drains any reply bytes, so that endsStream can meet the end of the stream.
  client.receive(16);
  EXPECT_EQ(harness.logger->waitFor("SOCKS handshake failed from 127\\.0\\.0\\.1:[0-9]+: .+"), LogLevel::warning);
  EXPECT_TRUE(client.endsStream());
}

TEST(Daemon, WithoutALoggerTransportsGetNoLog) {
  auto channel = std::make_shared<FakeChannel>();
  // Starts at -1 so that 0 means the script ran without a log, not that it never ran.
  std::atomic<int> withLog = -1;
  Harness harness(
      [&](const NetworkEndpoint&, const std::optional<TransportLog>& log) -> std::shared_ptr<RelayChannel> {
        withLog = log.has_value();
        return channel;
      },
      {}, false);
  harness.start();
  SocksClient client(harness.port);
  ASSERT_EQ(client.connectRequest(), 0x00);
  EXPECT_EQ(withLog, 0);
  EXPECT_TRUE(harness.logger->lines().empty());
}

TEST(Daemon, WaitersResumeOnlyAfterTheListenerAndEverySessionAreClosed) {
  std::vector<std::shared_ptr<FakeChannel>> channels = {std::make_shared<FakeChannel>(), std::make_shared<FakeChannel>()};
  // Atomic because the two connects may run on different threads. Each takes its own channel.
  std::atomic<int> next = 0;
  Harness harness([&](const NetworkEndpoint&, const std::optional<TransportLog>&) -> std::shared_ptr<RelayChannel> {
    return channels[next++];
  });
  harness.start();
  SocksClient first(harness.port), second(harness.port);
  ASSERT_EQ(first.connectRequest(), 0x00);
  ASSERT_EQ(second.connectRequest(), 0x00);
  while (harness.daemon->sessionRegistry().count() < 2) std::this_thread::sleep_for(5ms);
  // Carries what the waiter saw at the moment it resumed. Checking from the main thread later
  // could miss a waiter that was let go too early.
  std::promise<std::vector<bool>> seen;
  std::thread waiter([&] {
    harness.daemon->waitUntilStopped();
    seen.set_value({channels[0]->closed(), channels[1]->closed(), !listeningHere(static_cast<std::uint16_t>(harness.port))});
  });
  std::this_thread::sleep_for(50ms);
  harness.daemon->stop("VPN Exit");
  EXPECT_EQ(seen.get_future().get(), (std::vector<bool>{true, true, true}));
  waiter.join();
  EXPECT_TRUE(first.endsStream());
  EXPECT_TRUE(second.endsStream());
  // A wait that begins after the stop must return as well.
  harness.daemon->waitUntilStopped();
}

TEST(Daemon, ASessionWhoseConnectOutlastsStopIsClosedAsCancelled) {
  auto channel = std::make_shared<FakeChannel>();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the connect open until the test releases it, so the stop falls while the transport is
  // still connecting.
  Harness harness([&](const NetworkEndpoint&, const std::optional<TransportLog>&) -> std::shared_ptr<RelayChannel> {
    released.wait();
    return channel;
  });
  harness.start();
  SocksClient client(harness.port);
  // Sent by hand because connectRequest would wait for a reply that cannot come while the connect
  // is held.
  client.send({0x05, 0x01, 0x00});
  ASSERT_EQ(client.receive(2), (Data{0x05, 0x00}));
  client.send({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0, 9});
  ASSERT_TRUE(harness.logger->waitFor("SOCKS CONNECT target .*"));
  harness.daemon->stop("VPN Exit");
  // Must return although the connect is still held; release comes only after it.
  harness.daemon->waitUntilStopped();
  release.set_value();
  EXPECT_EQ(harness.logger->waitFor("session closed for " + target + ": operation cancelled"), LogLevel::info);
  EXPECT_TRUE(channel->waitClosed());
  // The client still gets a complete ten-byte reply before its stream ends; the code in it is not
  // checked.
  EXPECT_EQ(client.receive(10).size(), 10u);
  EXPECT_TRUE(client.endsStream());
  EXPECT_EQ(harness.daemon->sessionRegistry().count(), 0u);
  // The channel came too late, so the session must never have been reported as open.
  for (const auto& line : harness.logger->lines()) EXPECT_EQ(line.find("session opened"), std::string::npos);
}

}  // namespace
}  // namespace obfuscation
