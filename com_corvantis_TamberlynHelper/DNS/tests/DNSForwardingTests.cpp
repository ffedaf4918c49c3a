// The engine in this process against scripted loopback upstreams, with shortened attempt limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CorvantisCore/Core/ClosureLogger.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSClientHandler.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSDebugLog.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSProxy.hpp"
#include "com_corvantis_TamberlynHelper/DNS/tests/DNSEngineTestSupport.hpp"

namespace tamberlyn::helper::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Protocol = DNSEndpoint::DNSNetworkProtocol;

class LogCapture {
 public:
  LogCapture() {
    setDNSLogger(std::make_shared<corvantis::ClosureLogger>(
        corvantis::LogLevel::debug,
        [this](corvantis::LogLevel, const std::string& line) {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        },
        [] {}));
    setDNSDebugLogging(true);
  }
  ~LogCapture() { setDNSLogger(nullptr); }
  int count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  bool eventuallyHas(const std::string& prefix, std::chrono::milliseconds timeout = 5000ms) const {
    return eventually([&] { return count(prefix) > 0; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RunningProxy {
 public:
  // The port the engine picks was free when picked; another test's socket can take it before
  // the bind, so a failed bind picks again.
  explicit RunningProxy(const std::vector<std::uint16_t>& upstreamPorts,
                        std::optional<DNSResourceLimits::Caps> caps = std::nullopt) {
    for (int attempt = 0; attempt < 3 && !listening_; ++attempt) {
      stop();
      proxy_ = std::make_unique<DNSProxy>(std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("127.0.0.1")});
      for (auto port : upstreamPorts) {
        proxy_->endpoints()->endpoints().push_back(
            std::make_shared<DNSEndpoint>(*corvantis::IPAddress::fromString("127.0.0.1"), port, Protocol::udp));
      }
      proxy_->setThreadCount(2);
      if (caps) proxy_->setResourceCaps(*caps);
      thread_ = std::thread([this, proxy = proxy_.get()] { started_ = proxy->start(); });
      listening_ = proxy_->waitUntilListening(5000ms);
    }
  }
  ~RunningProxy() { stop(); }
  bool listening() const { return listening_; }
  std::uint16_t port() const { return proxy_->listenPort(); }
  DNSProxy& proxy() { return *proxy_; }

 private:
  void stop() {
    if (!proxy_) return;
    proxy_->stop();
    thread_.join();
  }

  std::unique_ptr<DNSProxy> proxy_;
  std::thread thread_;
  bool listening_ = false;
  std::atomic<bool> started_{false};
};

class DNSForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DNSClientHandler::timeouts();
    DNSClientHandler::timeouts() = {300ms, 1500ms, 5000ms, 300ms, 1500ms};
  }
  void TearDown() override { DNSClientHandler::timeouts() = saved_; }

  std::optional<Data> exchange(Protocol protocol, std::uint16_t port, const Data& message,
                               std::chrono::milliseconds timeout = 3000ms) {
    return protocol == Protocol::udp ? udpExchange("127.0.0.1", port, message, timeout)
                                     : tcpExchange("127.0.0.1", port, message, timeout);
  }

  LogCapture log_;
  DNSClientTimeouts saved_;
};

TEST_F(DNSForwardingTest, RelaysTheUpstreamBytesUnchangedOverTheRequestsTransport) {
  std::mutex mutex;
  Data seen;
  // TC set: a truncated answer goes back as it is, without a retry over TCP.
  ScriptedUDPUpstream upstream([&](const Data& request) {
    std::lock_guard lock(mutex);
    seen = request;
    Data answer = answerTo(request, 7);
    answer[2] |= 0x02;
    return std::vector<Data>{answer};
  });
  RunningProxy engine({upstream.port()});
  ASSERT_TRUE(engine.listening());
  auto request = Wire().header(0x1234, 0x0100, 1, 0, 0, 1).question("www.example.test", 1).opt().bytes;
  auto reply = exchange(Protocol::udp, engine.port(), request);
  ASSERT_TRUE(reply);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, request);
    Data expected = answerTo(seen, 7);
    expected[2] |= 0x02;
    EXPECT_EQ(*reply, expected);
  }
  for (const char* line : {"DNS Request received: ", "Trying upstream UDP endpoint: ", "DNS Response received: "}) {
    EXPECT_EQ(log_.count(line), 1) << line;
  }
  EXPECT_TRUE(log_.eventuallyHas("DNS Session Ended For Request "));
}

TEST_F(DNSForwardingTest, MalformedRequestsGetAFormatErrorHeaderOrNothing) {
  ScriptedUDPUpstream upstream([](const Data& request) { return std::vector<Data>{answerTo(request)}; });
  RunningProxy engine({upstream.port()});
  ASSERT_TRUE(engine.listening());
  const Data unknownType = query(0x0101, "odd.example.test", 0x7FFF);
  const Data responseSent = query(0x0202, "back.example.test", 1, 0x8100);
  const Data noQuestions = Wire().header(0x0303, 0x0100, 0, 0, 0, 0).bytes;
  const Data shortHeader(11, 0);
  const auto formErr = [](const Data& request) {
    Data header(request.begin(), request.begin() + 12);
    header[3] = static_cast<std::uint8_t>((header[3] & 0xF0) | 0x01);
    return header;
  };
  struct Case {
    const char* name;
    Data request;
    std::optional<Data> reply;
    const char* logPrefix;
  };
  const std::vector<Case> cases = {
      {"unassigned type", unknownType, formErr(unknownType), "Invalid DNS Request received: "},
      {"QR set", responseSent, formErr(responseSent), "Invalid DNS Request received: Not a DNS Request"},
      {"no questions", noQuestions, std::nullopt, "Invalid packet received: No questions in DNS Request"},
      {"11 bytes", shortHeader, std::nullopt, "Invalid packet received: Invalid DNS Header"},
  };
  for (Protocol protocol : {Protocol::udp, Protocol::tcp}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (protocol == Protocol::udp ? " over UDP" : " over TCP"));
      const int before = log_.count(c.logPrefix);
      auto reply = exchange(protocol, engine.port(), c.request, c.reply ? 3000ms : 500ms);
      if (c.reply) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, *c.reply);
        EXPECT_EQ((*reply)[2] & 0x80, c.request[2] & 0x80);  // QR as received
      } else {
        EXPECT_FALSE(reply && !reply->empty());
      }
      EXPECT_TRUE(eventually([&] { return log_.count(c.logPrefix) > before; }, 2000ms));
    }
  }
  EXPECT_EQ(upstream.received(), 0);
}

TEST_F(DNSForwardingTest, DatagramsOver4096BytesAreDroppedUnread) {
  // Answers without the padding, so that only the request is large.
  ScriptedUDPUpstream upstream(
      [](const Data& request) { return std::vector<Data>{answerTo(query(idOf(request), "big.example.test"))}; });
  RunningProxy engine({upstream.port()});
  ASSERT_TRUE(engine.listening());
  // Bytes after the last announced section are carried along unread.
  Data largest = query(0x4096, "big.example.test");
  largest.resize(4096, 0);
  Data tooLarge = query(0x4097, "big.example.test");
  tooLarge.resize(4097, 0);
  EXPECT_TRUE(udpExchange("127.0.0.1", engine.port(), largest));
  const int requests = log_.count("DNS Request received: ");
  EXPECT_FALSE(udpExchange("127.0.0.1", engine.port(), tooLarge, 500ms));
  EXPECT_EQ(log_.count("DNS Request received: "), requests);
  EXPECT_EQ(upstream.received(), 1);
}

TEST_F(DNSForwardingTest, ResponsesThatDoNotAnswerTheRequest) {
  struct Case {
    const char* name;
    std::function<std::vector<Data>(const Data&)> script;
    bool relayed;
    const char* logPrefix;
  };
  const std::vector<Case> cases = {
      {"wrong id, then the right one",
       [](const Data& r) { return std::vector<Data>{answerTo(r, 1, idOf(r) ^ 0xFFFF), answerTo(r, 2)}; }, true,
       "Wrong DNS Response received: "},
      // Not a response: dumped in hexadecimal, nothing relayed, no next endpoint from it.
      {"QR clear", [](const Data& r) { return std::vector<Data>{r}; }, false, "Invalid DNS Response: "},
      // Dropped unread; the attempt runs into its timers.
      {"over 4096 bytes",
       [](const Data& r) {
         Data big = answerTo(r);
         big.resize(4097, 0);
         return std::vector<Data>{big};
       },
       false, "Initial timeout waiting for upstream endpoint "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUDPUpstream upstream(c.script);
    RunningProxy engine({upstream.port()});
    ASSERT_TRUE(engine.listening());
    const Data request = query(0x5151, "www.example.test");
    auto reply = udpExchange("127.0.0.1", engine.port(), request, c.relayed ? 3000ms : 1000ms);
    EXPECT_EQ(reply.has_value(), c.relayed);
    if (reply) {
      EXPECT_EQ(*reply, answerTo(request, 2));
    }
    EXPECT_TRUE(log_.eventuallyHas(c.logPrefix));
    EXPECT_EQ(upstream.received(), 1);
  }
}

TEST_F(DNSForwardingTest, ASilentEndpointIsPassedOverThenFailed) {
  ScriptedUDPUpstream silent([](const Data&) { return std::vector<Data>{}; });
  ScriptedUDPUpstream answering([](const Data& r) { return std::vector<Data>{answerTo(r, 3)}; });
  RunningProxy engine({silent.port(), answering.port()});
  ASSERT_TRUE(engine.listening());
  const auto begin = std::chrono::steady_clock::now();
  auto reply = udpExchange("127.0.0.1", engine.port(), query(0x6161, "www.example.test"));
  ASSERT_TRUE(reply);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  EXPECT_EQ(silent.received(), 1);
  EXPECT_TRUE(log_.eventuallyHas("Initial timeout waiting for upstream endpoint Endpoint"));
  EXPECT_TRUE(log_.eventuallyHas("Timeout failure for upstream endpoint Endpoint (Address: 127.0.0.1, Port: " +
                                 std::to_string(silent.port())));
}

TEST_F(DNSForwardingTest, WhenEveryEndpointIsSilentTheRequesterGetsNothing) {
  ScriptedUDPUpstream first([](const Data&) { return std::vector<Data>{}; });
  ScriptedUDPUpstream second([](const Data&) { return std::vector<Data>{}; });
  RunningProxy engine({first.port(), second.port()});
  ASSERT_TRUE(engine.listening());
  EXPECT_FALSE(udpExchange("127.0.0.1", engine.port(), query(0x7171, "www.example.test"), 2500ms));
  EXPECT_EQ(first.received(), 1);
  EXPECT_EQ(second.received(), 1);
  EXPECT_TRUE(log_.eventuallyHas("All DNS servers have been tried or none are available"));
  EXPECT_TRUE(eventually([&] { return log_.count("Timeout failure for upstream endpoint ") == 2; }));
}

TEST_F(DNSForwardingTest, TwoAnswersAtOnceGiveTheRequesterExactlyOne) {
  // The first endpoint answers after the second has been started, at the same moment as it.
  ScriptedUDPUpstream slow([](const Data& r) {
    std::this_thread::sleep_for(400ms);
    return std::vector<Data>{answerTo(r, 1)};
  });
  ScriptedUDPUpstream fast([](const Data& r) {
    std::this_thread::sleep_for(100ms);
    return std::vector<Data>{answerTo(r, 2)};
  });
  RunningProxy engine({slow.port(), fast.port()});
  ASSERT_TRUE(engine.listening());
  std::uint16_t any = 0;
  int fd = boundUDPSocket("127.0.0.1", any);
  auto to = loopback4("127.0.0.1", engine.port());
  auto request = query(0x8181, "www.example.test");
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int replies = 0;
  while (readable(fd, 1500ms)) {
    std::uint8_t buffer[512];
    if (::recv(fd, buffer, sizeof buffer, 0) > 0) ++replies;
  }
  ::close(fd);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(slow.received(), 1);
  EXPECT_EQ(fast.received(), 1);
}

TEST_F(DNSForwardingTest, ConcurrentSessionsAreCapped) {
  ScriptedUDPUpstream silent([](const Data&) { return std::vector<Data>{}; });
  RunningProxy engine({silent.port()}, DNSResourceLimits::Caps{2, 2, 2});
  ASSERT_TRUE(engine.listening());
  std::uint16_t any = 0;
  int fd = boundUDPSocket("127.0.0.1", any);
  auto to = loopback4("127.0.0.1", engine.port());
  for (std::uint16_t id = 1; id <= 5; ++id) {
    auto request = query(id, "www.example.test");
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  EXPECT_TRUE(log_.eventuallyHas("Too many DNS requests in progress, request dropped"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(silent.received(), 2);
  // Once the attempts have timed out the slots are free again.
  EXPECT_TRUE(eventually([&] { return log_.count("DNS Session Ended For Request ") == 2; }));
  auto request = query(9, "www.example.test");
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(eventually([&] { return silent.received() == 3; }));
  ::close(fd);
}

TEST_F(DNSForwardingTest, StopIsHarmlessBeforeTheStartAndWhenRepeated) {
  ScriptedUDPUpstream upstream([](const Data& r) { return std::vector<Data>{answerTo(r)}; });
  DNSProxy proxy(std::vector<corvantis::IPAddress>{*corvantis::IPAddress::fromString("127.0.0.1")});
  proxy.endpoints()->endpoints().push_back(
      std::make_shared<DNSEndpoint>(*corvantis::IPAddress::fromString("127.0.0.1"), upstream.port(), Protocol::udp));
  proxy.stop();
  std::atomic<bool> result{false};
  std::thread engine([&] { result = proxy.start(); });
  engine.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(log_.count("DNS Engine Shutdown"), 1);
  proxy.stop();
  proxy.stop();
}

// Anyone who guesses the id and port can send an answer, so what comes back must match the
// query in id, question (the name in any letter case, type, class) and source before it reaches
// the requester; the right answer after a wrong one still does. On the listener's shared
// upstream sockets and on the socket of its own that an attempt opens when the query's id is in
// flight on every shared one alike.
TEST_F(DNSForwardingTest, OnlyAnAnswerThatMatchesTheQueryIsTakenAndTheRightOneStillWins) {
  std::uint16_t forgerPort = 0;
  struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
      for (int fd : fds) ::close(fd);
    }
  } sockets;
  const int forger = boundUDPSocket("127.0.0.1", forgerPort);
  sockets.fds.push_back(forger);
  ASSERT_GE(forger, 0);
  const auto withClass = [](Data message, std::uint8_t dnsClass) {
    message.back() = dnsClass;  // the question is the last thing in query()'s message
    return message;
  };
  struct Case {
    const char* what;
    std::function<Data(const Data&)> first;  // sent ahead of the right answer
    bool fromAnotherPort;
    bool taken;  // the first one matches and is relayed
  };
  const Case cases[] = {
      {"another id", [](const Data& r) { return answerTo(r, 9, static_cast<std::uint16_t>(idOf(r) ^ 0x0101)); }, false,
       false},
      {"another name", [](const Data& r) { return answerTo(query(idOf(r), "evil.example.test"), 9); }, false, false},
      {"another type", [](const Data& r) { return answerTo(query(idOf(r), "www.example.test", 28), 9); }, false, false},
      {"another class", [&](const Data& r) { return answerTo(withClass(r, 3), 9); }, false, false},
      // Only the id matches: a server failure with no question section.
      {"no question section", [](const Data& r) { return Wire().header(idOf(r), 0x8182, 0, 0, 0, 0).bytes; }, false,
       false},
      {"from another port", [](const Data& r) { return answerTo(r, 9); }, true, false},
      {"the name in other letters' case", [](const Data& r) { return answerTo(query(idOf(r), "WWW.Example.TEST"), 9); },
       false, true},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::set<std::uint16_t> holdPorts;  // the source ports of the unanswered queries
    std::uint16_t lastPort = 0;         // and of the last answered one
    ScriptedUDPUpstream upstream([&](const Data& r, const sockaddr_in& from) {
      if (r == query(idOf(r), "hold.example.test")) {
        std::lock_guard lock(mutex);
        holdPorts.insert(ntohs(from.sin_port));
        return std::vector<Data>{};
      }
      {
        std::lock_guard lock(mutex);
        lastPort = ntohs(from.sin_port);
      }
      if (!c.fromAnotherPort) return std::vector<Data>{c.first(r), answerTo(r, 4)};
      const Data forged = c.first(r);
      const ssize_t sent = ::sendto(forger, forged.data(), forged.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&from), sizeof from);
      EXPECT_EQ(sent, static_cast<ssize_t>(forged.size())) << c.what;
      std::this_thread::sleep_for(50ms);  // well ahead of the right answer
      return std::vector<Data>{answerTo(r, 4)};
    });
    RunningProxy engine({upstream.port()});
    ASSERT_TRUE(engine.listening());
    const auto to = loopback4("127.0.0.1", engine.port());
    for (const bool ownSocket : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ownSocket ? " on an attempt's own socket" : " on a shared socket"));
      const std::uint16_t id = ownSocket ? 0x4343 : 0x4242;
      // One requester socket, so that every query reaches the same listener and its pool.
      std::uint16_t any = 0;
      const int requester = boundUDPSocket("127.0.0.1", any);
      sockets.fds.push_back(requester);
      if (ownSocket) {
        // Unanswered queries with the same id fill every shared socket.
        const auto hold = query(id, "hold.example.test");
        for (std::size_t i = 0; i < DNSUpstreamSocketPool::socketsPerEndpoint; ++i) {
          ::sendto(requester, hold.data(), hold.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ASSERT_TRUE(eventually([&] {
          std::lock_guard lock(mutex);
          return holdPorts.size() == DNSUpstreamSocketPool::socketsPerEndpoint;
        }, 2000ms));
      }
      const int wrongBefore = log_.count("Wrong DNS Response received: ");
      const auto request = query(id, "www.example.test");
      ::sendto(requester, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ASSERT_TRUE(readable(requester, 3000ms));
      Data reply(4096);
      const ssize_t n = ::recv(requester, reply.data(), reply.size(), 0);
      ASSERT_GT(n, 0);
      reply.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(reply, c.taken ? c.first(request) : answerTo(request, 4));
      // One from another port never reaches the engine: its sockets are connected to the upstream.
      if (!c.taken && !c.fromAnotherPort) {
        EXPECT_TRUE(eventually([&] { return log_.count("Wrong DNS Response received: ") > wrongBefore; }));
      }
      if (ownSocket) {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(holdPorts.contains(lastPort)) << "went on a shared socket";
      }
    }
  }
}

TEST_F(DNSForwardingTest, ALateAnswerAfterItsSessionFinishedReachesNoOne) {
  std::mutex mutex;
  Data firstAnswer;
  ScriptedUDPUpstream upstream([&](const Data& r) {
    std::lock_guard lock(mutex);
    if (firstAnswer.empty()) {
      firstAnswer = answerTo(r, 1);
      return std::vector<Data>{firstAnswer, firstAnswer};  // and once more, after it was taken
    }
    // The first answer again, late, ahead of this query's own: same id, same socket.
    return std::vector<Data>{firstAnswer, answerTo(r, 2)};
  });
  RunningProxy engine({upstream.port()});
  ASSERT_TRUE(engine.listening());
  std::uint16_t any = 0;
  int fd = boundUDPSocket("127.0.0.1", any);
  auto to = loopback4("127.0.0.1", engine.port());
  Data buffer(4096);
  for (const auto& [name, last] : {std::pair{"first.example.test", 1}, std::pair{"second.example.test", 2}}) {
    auto request = query(0x5151, name);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(readable(fd, 3000ms)) << name;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << name;
    EXPECT_EQ(Data(buffer.begin(), buffer.begin() + n), answerTo(request, static_cast<std::uint8_t>(last))) << name;
    EXPECT_FALSE(readable(fd, 300ms)) << name;
  }
  ::close(fd);
}

TEST_F(DNSForwardingTest, AThousandConcurrentQueriesWithTheSameIdsEachGetTheirOwnAnswer) {
  // The whole exchange may take longer than the fixture's short limits under a sanitizer.
  DNSClientHandler::timeouts() = DNSClientTimeouts{};
  constexpr int requesters = 25, idsEach = 40, total = requesters * idsEach;
  // Nothing is answered before every query is in, so all are in flight at once; then backwards,
  // each to the socket it came from.
  std::uint16_t upstreamPort = 0;
  int upstreamFd = boundUDPSocket("127.0.0.1", upstreamPort);
  std::atomic<int> reachedUpstream{0};
  std::thread upstream([&] {
    std::vector<std::pair<sockaddr_in, Data>> held;
    Data buffer(4096);
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (held.size() < total && std::chrono::steady_clock::now() < until) {
      if (!readable(upstreamFd, 50ms)) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(upstreamFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      held.emplace_back(from, answerTo(Data(buffer.begin(), buffer.begin() + n), 1));
      ++reachedUpstream;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      ::sendto(upstreamFd, it->second.data(), it->second.size(), 0, reinterpret_cast<sockaddr*>(&it->first), sizeof it->first);
    }
  });
  struct Ending {
    std::thread& thread;
    int fd;
    ~Ending() {
      if (thread.joinable()) thread.join();
      ::close(fd);
    }
  } ending{upstream, upstreamFd};
  RunningProxy engine({upstreamPort});
  ASSERT_TRUE(engine.listening());
  std::vector<int> fds;
  std::vector<std::vector<Data>> expected(requesters);
  for (int r = 0; r < requesters; ++r) {
    std::uint16_t any = 0;
    fds.push_back(boundUDPSocket("127.0.0.1", any));
  }
  auto to = loopback4("127.0.0.1", engine.port());
  int sent = 0;
  for (int id = 1; id <= idsEach; ++id) {
    for (int r = 0; r < requesters; ++r) {
      auto request = query(static_cast<std::uint16_t>(id), "q" + std::to_string(id) + ".r" + std::to_string(r) + ".example.test");
      expected[static_cast<std::size_t>(r)].push_back(answerTo(request, 1));
      ::sendto(fds[static_cast<std::size_t>(r)], request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
    // Paced by what the upstream has seen, so that no receive buffer on the way overflows
    // however slowly the engine runs (a sanitizer, a loaded machine).
    const auto caughtUp = std::chrono::steady_clock::now() + 3s;
    while (reachedUpstream.load() < sent - 2 * requesters && std::chrono::steady_clock::now() < caughtUp)
      std::this_thread::sleep_for(1ms);
  }
  std::vector<std::vector<Data>> got(requesters);
  Data buffer(4096);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int received = 0;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t r = 0; r < polls.size(); ++r) {
      if (!(polls[r].revents & POLLIN)) continue;
      const ssize_t n = ::recv(fds[r], buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      got[r].emplace_back(buffer.begin(), buffer.begin() + n);
      ++received;
    }
  }
  upstream.join();
  EXPECT_EQ(received, total) << reachedUpstream.load() << " reached the upstream";
  for (int r = 0; r < requesters; ++r) {
    auto& mine = got[static_cast<std::size_t>(r)];
    auto& want = expected[static_cast<std::size_t>(r)];
    std::sort(mine.begin(), mine.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(mine == want) << "requester " << r << " got " << mine.size() << " answers, not its own " << want.size();
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(DNSForwardingTest, ASilentEndpointIsPassedOverAtAboutTwoSeconds) {
  DNSClientHandler::timeouts() = DNSClientTimeouts{};
  ScriptedUDPUpstream silent([](const Data&) { return std::vector<Data>{}; });
  ScriptedUDPUpstream answering([](const Data& r) { return std::vector<Data>{answerTo(r, 3)}; });
  RunningProxy engine({silent.port(), answering.port()});
  ASSERT_TRUE(engine.listening());
  const auto begin = std::chrono::steady_clock::now();
  auto request = query(0x6262, "www.example.test");
  auto reply = udpExchange("127.0.0.1", engine.port(), request, 5000ms);
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, answerTo(request, 3));
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
  EXPECT_EQ(silent.received(), 1);
  EXPECT_EQ(answering.received(), 1);
}

// Upstream TCP keeps a connection of its own per attempt.
TEST_F(DNSForwardingTest, EachTCPRequestGetsAnUpstreamConnectionOfItsOwn) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback4("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      if (!readable(listener, 50ms)) continue;
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections;
      auto size = readSome(fd, 2, 2000ms);
      if (size.size() == 2) {
        auto request = readSome(fd, (std::size_t(size[0]) << 8) | size[1], 2000ms);
        auto reply = framed(answerTo(request, 5));
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      readSome(fd, 1, 500ms);  // until the engine closes its side
      ::close(fd);
    }
  });
  {
    RunningProxy engine({ntohs(address.sin_port)});
    ASSERT_TRUE(engine.listening());
    for (std::uint16_t id : {0x7001, 0x7001, 0x7002}) {
      auto request = query(id, "www.example.test");
      auto reply = tcpExchange("127.0.0.1", engine.port(), request);
      ASSERT_TRUE(reply) << id;
      EXPECT_EQ(*reply, answerTo(request, 5)) << id;
    }
    EXPECT_EQ(connections.load(), 3);
  }
  stop = true;
  server.join();
  ::close(listener);
}

}  // namespace
}  // namespace tamberlyn::helper::dns
