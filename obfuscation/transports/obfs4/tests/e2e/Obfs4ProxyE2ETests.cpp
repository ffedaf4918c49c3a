/*
 * Drives the obfs4 client against a locally started obfs4proxy server that relays to an in-process
 * echo server, so whatever a channel sends should come back unchanged. The fixture owns the echo
 * server and a bridge identity; a test writes that identity into the proxy's state file with a
 * chosen iat-mode, then connects with matching or deliberately wrong credentials. Transfers are
 * written and read on separate threads and compared as a whole. Without obfs4proxy installed, the
 * fixture's tests are skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"
#include "tests/fixtures/Obfs4ProxyServer.hpp"

namespace obfuscation {
namespace {

using tamberlyn::test::Obfs4ProxyServer;

// Runs during static initialisation, before any test. Writing to a socket whose peer has closed
// raises SIGPIPE, which by default ends the process; once ignored, the write reports an error
// instead.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Sends back whatever each client sends, one thread per client.
class EchoServer {
 public:
  EchoServer() {
    // Started in the constructor body rather than an initialiser, because the thread uses mutex_,
    // connections_ and workers_, which are declared after acceptor_ and would not be constructed
    // yet.
    acceptor_ = std::thread([this] {
      for (;;) {
        std::shared_ptr<TCPClientConnection> connection;
        try {
          connection = listener_->accept();
        } catch (const VpnObfsError&) {
          return;
        }
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        workers_.emplace_back([connection] {
          try {
            // An empty chunk means end of stream, so the worker stops echoing and closes its side.
            for (Data chunk = connection->read(65536); !chunk.empty(); chunk = connection->read(65536)) {
              connection->write(chunk);
            }
          } catch (const VpnObfsError&) {
          }
          connection->close();
        });
      }
    });
  }
  // The order matters. Closing the listener makes accept() throw and ends the acceptor; joining it
  // means no connection or worker can be added afterwards; closing the connections releases
  // workers blocked in read(); only then can they be joined. A std::thread destroyed while still
  // joinable would terminate the process.
  ~EchoServer() {
    listener_->close();
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection->close();
    for (auto& worker : workers_) worker.join();
  }
  int port() const { return static_cast<int>(listener_->localEndpoint().port); }

 private:
  // Port 0 lets the system pick a free port, which port() then reports.
  std::shared_ptr<TCPListener> listener_ = TCPListener::bind({"127.0.0.1", 0});
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<TCPClientConnection>> connections_;
  std::vector<std::thread> workers_;
};

// Whether obfs4proxy's server can draw a burst length of 0 with this seed. Its lengths are the
// first 1 to 100 values of a permutation of 0 ... 1448, made by Go's math/rand over the seed's
// generator, which is not how our own distribution draws them.
bool serverLengthsIncludeZero(const Data& seed) {
  HashDRBG drbg(DRBGSeed::fromBytes(seed));
  // Keeps the top 31 bits of the 63-bit value, as Go's Int31 does.
  const auto int31 = [&] { return static_cast<std::int32_t>(drbg.nextInt63() >> 32); };
  const auto intn = [&](std::int32_t n) {
    // For a power of two the low bits are already uniform. With n = 1 the result is 0, but a draw
    // is still consumed, and skipping it would shift every later value.
    if ((n & (n - 1)) == 0) return int31() & (n - 1);
    // Values above max are redrawn so that the modulo stays unbiased: max + 1 is the largest
    // multiple of n within 2^31. For n = 3, 2^31 % 3 is 2, so max is 2147483645 and the top two
    // values are rejected.
    const auto max = static_cast<std::int32_t>((1u << 31) - 1 - (1u << 31) % static_cast<std::uint32_t>(n));
    std::int32_t value = int31();
    while (value > max) value = int31();
    return value % n;
  };
  std::vector<std::int32_t> values(1449);
  // Inside-out shuffle: i goes to a random slot j, and the value that was there moves to the new
  // slot i. Both the order and the number of draws must match Go's Perm.
  for (std::int32_t i = 0; i < 1449; ++i) {
    const std::int32_t j = intn(i + 1);
    values[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(j)];
    values[static_cast<std::size_t>(j)] = i;
  }
  // The prefix length, 1 to 100, has to be drawn after the permutation, since both come from the
  // same generator.
  const auto end = values.begin() + intn(100) + 1;
  return std::find(values.begin(), end, 0) != end;
}

// A bridge identity fixed up front, so that the bridge line is known before obfs4proxy starts.
struct Bridge {
  Ntor::Keypair identity = Ntor::Keypair::generate(false);
  Data nodeID = CryptoPrimitives::randomBytes(20);

  // The identity stays the same from call to call while the seed is drawn afresh, so servers
  // started by one test accept the same credentials.
  std::string stateFile(int iatMode) const {
    return std::string("{\"node-id\":\"") + BinaryEncoding::hexString(nodeID) + "\",\"private-key\":\"" +
           BinaryEncoding::hexString(identity.privateKey.raw) + "\",\"public-key\":\"" +
           BinaryEncoding::hexString(identity.publicKey.raw) + "\",\"drbg-seed\":\"" +
           BinaryEncoding::hexString(drbgSeed(iatMode)) + "\",\"iat-mode\":" + std::to_string(iatMode) + "}";
  }

  // obfs4proxy's paranoid server panics ("BUG: Write(), iat length was 0") whenever its length
  // distribution gives 0, which some seeds allow; its connections then end in EOF. That server
  // gets a seed whose distribution cannot give 0.
  static Data drbgSeed(int iatMode) {
    // Zero falls within the first 100 of 1449 places in at most about 7% of seeds, so this rarely
    // needs a second round.
    for (;;) {
      Data seed = CryptoPrimitives::randomBytes(24);
      if (iatMode != 2 || !serverLengthsIncludeZero(seed)) return seed;
    }
  }
};

// Pushes `size` random bytes through the channel while reading the echo back; true when every
// byte came back in order.
bool echoes(RelayChannel& channel, std::size_t size) {
  const Data sent = CryptoPrimitives::randomBytes(size);
  // Reading must run alongside writing. If everything were written first, the unread echo would
  // fill the socket buffers along the path and a large transfer would stall.
  auto reader = std::async(std::launch::async, [&] {
    Data got;
    got.reserve(size);
    while (got.size() < size) {
      const Data chunk = channel.read(32768);
      // An early end of stream leaves got short, so the hashes differ and the result is false.
      if (chunk.empty()) break;
      got.insert(got.end(), chunk.begin(), chunk.end());
    }
    return got;
  });
  for (std::size_t at = 0; at < size; at += 32768) {
    channel.write(Data(sent.begin() + at, sent.begin() + std::min(size, at + 32768)));
  }
  const Data got = reader.get();
  return CryptoPrimitives::sha256(got) == CryptoPrimitives::sha256(sent);
}

class Obfs4ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Obfs4ProxyServer::available()) GTEST_SKIP() << "obfs4proxy is not installed";
  }
  std::unique_ptr<Obfs4ProxyServer> serverFor(int iatMode) {
    return std::make_unique<Obfs4ProxyServer>("obfs4", echo.port(),
                                              std::map<std::string, std::string>{{"obfs4_state.json", bridge.stateFile(iatMode)}});
  }
  static NetworkEndpoint endpointOf(const Obfs4ProxyServer& server) { return {"127.0.0.1", server.port()}; }

  // Fixture members outlive the locals of a test body, so the proxy server is gone before the echo
  // server it forwards to is shut down.
  EchoServer echo;
  Bridge bridge;
};

TEST_F(Obfs4ProxyE2E, TheServersSeedFrameReseedsUsAndALargeTransferArrivesWhole) {
  auto server = serverFor(0);
  ASSERT_EQ(server->arguments().at("iat-mode"), "0");
  std::vector<std::string> lines;
  TransportLog log{[&](corvantis::LogLevel, const std::string& line) { lines.push_back(line); }};
  Obfs4TransportClient client(Obfs4Profile({Obfs4CredentialSource::Cert{server->arguments().at("cert")}}, 0, false));
  auto channel = client.connect(endpointOf(*server), log);
  // An ASSERT, because lines[1] is read next and would be out of bounds with fewer lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "obfs4 handshake complete with " + channel->remoteDescription() + " iatMode=0 biasedDistribution=false");
  // The reseed count is checked after this echo, because it is the first point at which the test
  // reads from the channel.
  EXPECT_TRUE(echoes(*channel, 1000));
  EXPECT_GE(dynamic_cast<Obfs4RelayChannel&>(*channel).distributionState().reseedCount(), 1);
  EXPECT_TRUE(echoes(*channel, 32 << 20));
  channel->close();
}

TEST_F(Obfs4ProxyE2E, ExplicitCredentialsAndConcurrentSessions) {
  auto server = serverFor(0);
  Obfs4TransportClient client(Obfs4Profile(
      {Obfs4CredentialSource::Explicit{BinaryEncoding::hexString(bridge.nodeID), bridge.identity.publicKey.hex()}}, 0,
      true));
  // All six sessions share one client and one server, so this also exercises concurrent connect()
  // calls. get() rethrows anything a session threw, which fails the test.
  std::vector<std::future<bool>> sessions;
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(std::async(std::launch::async, [&] {
      auto channel = client.connect(endpointOf(*server));
      const bool whole = echoes(*channel, 2 << 20);
      channel->close();
      return whole;
    }));
  }
  for (auto& session : sessions) EXPECT_TRUE(session.get());
}

TEST_F(Obfs4ProxyE2E, EveryTimingModeAgainstEveryServerMode) {
  // Covers all nine pairings, with one server per outer round serving three connections in turn.
  // The biased distribution is turned on only for our mode 1.
  for (int serverMode = 0; serverMode <= 2; ++serverMode) {
    auto server = serverFor(serverMode);
    for (int ourMode = 0; ourMode <= 2; ++ourMode) {
      SCOPED_TRACE("server " + std::to_string(serverMode) + " ours " + std::to_string(ourMode));
      Obfs4TransportClient client(
          Obfs4Profile({Obfs4CredentialSource::Cert{server->arguments().at("cert")}}, ourMode, ourMode == 1));
      auto channel = client.connect(endpointOf(*server));
      EXPECT_TRUE(echoes(*channel, 128 << 10));
      channel->close();
    }
  }
}

TEST_F(Obfs4ProxyE2E, AWrongCertificateGetsNoReply) {
  auto server = serverFor(0);
  // Only the node ID is wrong; the public key is the bridge's own. The certificate is therefore
  // well formed, and the failure has to come from the handshake.
  Data wrongNode = CryptoPrimitives::randomBytes(20);
  Data cert = wrongNode;
  cert.insert(cert.end(), bridge.identity.publicKey.raw.begin(), bridge.identity.publicKey.raw.end());
  Obfs4Profile profile({Obfs4CredentialSource::Cert{BinaryEncoding::base64URLSafeString(cert)}}, 0, false);
  profile.timeoutPolicy.handshakeTimeout = 2;
  const auto began = std::chrono::steady_clock::now();
  try {
    Obfs4TransportClient(profile).connect(endpointOf(*server));
    ADD_FAILURE() << "connect succeeded";
  } catch (const VpnObfsError& error) {
    // Either side may give up first: the server by closing the connection, or the client when its
    // two-second limit runs out.
    EXPECT_TRUE(error.description() == "EOF during obfs4 server handshake" || error.description() == "receive timed out")
        << error.description();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

}  // namespace
}  // namespace obfuscation
