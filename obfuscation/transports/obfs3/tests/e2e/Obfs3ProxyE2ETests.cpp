// Our obfs3 client against obfs4proxy's obfs3 server on loopback, relaying to a local backend.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/obfs3/Obfs3Transport.hpp"
#include "tests/fixtures/LoopbackPeer.hpp"
#include "tests/fixtures/Obfs4ProxyServer.hpp"

namespace obfuscation {
namespace {

using tamberlyn::test::LoopbackPeer;
using tamberlyn::test::Obfs4ProxyServer;

// Sends back whatever arrives, in the order it arrives, until a read gives nothing.
void echo(TCPClientConnection& connection) {
  for (Data bytes; !(bytes = connection.read(65536, 30.0)).empty();) connection.write(bytes, 30.0);
}

// Sends data in chunks while another thread reads the same amount back; gives what came back.
Data relay(RelayChannel& channel, const Data& data) {
  // The echo comes back while data is still going out. If nobody read it, the buffers on the way
  // back would fill, the backend would block in its write and stop reading, and the writes below
  // would stall in turn.
  auto reading = std::async(std::launch::async, [&] {
    Data back;
    back.reserve(data.size());
    while (back.size() < data.size()) {
      const Data bytes = channel.read(32768);
      // Stopping on an empty read leaves back shorter than data, so the caller's comparison fails
      // instead of this loop spinning.
      if (bytes.empty()) break;
      back.insert(back.end(), bytes.begin(), bytes.end());
    }
    return back;
  });
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    const std::size_t count = std::min<std::size_t>(32768, data.size() - at);
    channel.write(Data(data.begin() + at, data.begin() + at + count));
  }
  // Waits for the reading thread and rethrows here whatever it threw.
  return reading.get();
}

class Obfs3ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the proxy reports a
    // skip and not a failure.
    if (!Obfs4ProxyServer::available()) GTEST_SKIP() << "obfs4proxy is not installed";
  }
  Obfs3TransportClient client{Obfs3Profile{}};
};

TEST_F(Obfs3ProxyE2E, FileBothWaysKeepsItsDigest) {
  LoopbackPeer backend(echo);
  Obfs4ProxyServer server("obfs3", static_cast<int>(backend.endpoint().port));
  auto channel = client.connect(NetworkEndpoint::make("127.0.0.1", server.port()));
  // 32 MiB, which relay writes as 1024 chunks of 32768 bytes.
  const Data file = CryptoPrimitives::randomBytes(32 << 20);
  const Data back = relay(*channel, file);
  EXPECT_EQ(back.size(), file.size());
  // Comparing digests keeps a failure message to two short hashes instead of megabytes of random
  // bytes.
  EXPECT_EQ(CryptoPrimitives::sha256(back), CryptoPrimitives::sha256(file));
  channel->close();
}

TEST_F(Obfs3ProxyE2E, ConcurrentSessions) {
  LoopbackPeer backend(echo);
  Obfs4ProxyServer server("obfs3", static_cast<int>(backend.endpoint().port));
  std::vector<std::future<bool>> sessions;
  for (int i = 0; i < 6; ++i) {
    // The six sessions use one client, server and backend by reference, so session.get() below has
    // to wait for each of them before those objects go away.
    sessions.push_back(std::async(std::launch::async, [&] {
      auto channel = client.connect(NetworkEndpoint::make("127.0.0.1", server.port()));
      const Data data = CryptoPrimitives::randomBytes(1 << 20);
      const bool same = relay(*channel, data) == data;
      channel->close();
      return same;
    }));
  }
  for (auto& session : sessions) EXPECT_TRUE(session.get());
}

// The backend speaks first while the client holds back its magic until its first write: the
// read that waits meanwhile still gets the backend's bytes.
TEST_F(Obfs3ProxyE2E, ServerFirstDataArrivesOnceTheClientWrites) {
  LoopbackPeer backend([](TCPClientConnection& connection) {
    connection.write(Data{'h', 'i'}, 5.0);
    echo(connection);
  });
  Obfs4ProxyServer server("obfs3", static_cast<int>(backend.endpoint().port));
  auto channel = client.connect(NetworkEndpoint::make("127.0.0.1", server.port()));
  auto first = std::async(std::launch::async, [&] { return channel->read(100); });
  // Gives the read time to be waiting before the first write, which is the order under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  channel->write(Data{'!'});
  // A bounded wait, so that bytes which do not come are reported here and not as a hang in get().
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Data got = first.get();
  // Reads follow no message boundaries: the greeting and the echoed mark may come together or in
  // up to three pieces.
  while (got.size() < 3) {
    const Data more = channel->read(100);
    ASSERT_FALSE(more.empty());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, (Data{'h', 'i', '!'}));
  channel->close();
}

}  // namespace
}  // namespace obfuscation
