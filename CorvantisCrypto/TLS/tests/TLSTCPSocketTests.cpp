#include <gtest/gtest.h>

#include "tests/support/OpenSSLServer.hpp"
#include "CorvantisCrypto/TLS/TLSTCPSocket.hpp"
#include "TLSTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using Version = TLSSocket::TLSVersion;
using Kind = TLSError::Kind;
using EventKind = TLSTCPSocket::Event::Kind;
using Validation = TLSSocket::PeerValidation;
using Family = IPAddress::Family;

std::vector<EventKind> eventsUntilEnd(const TLSTCPSocket& socket) {
  std::vector<EventKind> kinds;
  while (auto event = socket.events().next(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    kinds.push_back(event->kind);
  }
  return kinds;
}

std::size_t count(const std::vector<EventKind>& kinds, EventKind kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// Reads until the text shows up or the peer ends.
std::string receiveUntil(TLSTCPSocket& socket, const std::string& marker) {
  std::string text;
  try {
    while (text.find(marker) == std::string::npos) {
      const Data piece = socket.receive(4096, 5.0);
      text.append(piece.begin(), piece.end());
    }
  } catch (const TLSError&) {
  }
  return text;
}

class TCPFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.write("ca.pem", pki_.ca.certificatePEM());
    scratch_.write("server.pem", pki_.server.certificatePEM());
    scratch_.write("server.key", pki_.server.keyPEM());
    scratch_.write("client.pem", pki_.client.certificatePEM());
    scratch_.write("client.key", pki_.client.keyPEM());
  }
  std::string file(const std::string& name) const { return (scratch_.path() / name).string(); }
  std::vector<std::string> serverArguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"-cert", file("server.pem"), "-key", file("server.key")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  TLSSocket::Configuration clientConfiguration() const {
    TLSSocket::Configuration configuration;
    configuration.peerValidation = Validation::trustCertificateAuthority(test::certificateOf(pki_.ca), "localhost");
    return configuration;
  }
  TLSSocket::Configuration serverConfiguration() const {
    TLSSocket::Configuration configuration;
    configuration.role = TLSSocket::Role::server;
    configuration.serverIdentity = test::identityOf(pki_.server);
    configuration.peerValidation = Validation::disabled();
    return configuration;
  }

  test::TestPKI pki_;
  test::ScratchFolder scratch_;
};

TEST_F(TCPFixture, ClientConnectsByHostNameToSServer) {
  for (auto [flag, version] : std::vector<std::pair<std::string, Version>>{{"-tls1_2", Version::tls1_2},
                                                                           {"-tls1_3", Version::tls1_3}}) {
    SCOPED_TRACE(flag);
    test::OpenSSLServer server(serverArguments({flag}));
    ASSERT_TRUE(server.started());
    auto socket = TLSTCPSocket::create(Family::IPv4, clientConfiguration());
    EXPECT_EQ(socket->negotiatedTLSVersion(), std::nullopt);
    socket->connect("localhost", static_cast<std::uint16_t>(server.port()), 10.0);
    EXPECT_EQ(socket->negotiatedTLSVersion(), version);
    EXPECT_TRUE(socket->negotiatedCipherSuite());
    ASSERT_TRUE(socket->peerCertificate());
    EXPECT_EQ(*socket->peerCertificate(), *test::certificateOf(pki_.server));
    EXPECT_EQ(socket->remoteEndpoint()->port, server.port());

    EXPECT_EQ(socket->send(test::bytes("GET / HTTP/1.0\r\n\r\n"), 5.0), 18);
    EXPECT_NE(receiveUntil(*socket, "</HTML>").find("HTTP/1.0 200 ok"), std::string::npos);
    socket->close();
    const auto kinds = eventsUntilEnd(*socket);
    EXPECT_EQ(count(kinds, EventKind::connection), 1u);
    EXPECT_EQ(count(kinds, EventKind::handshakeComplete), 1u);
    EXPECT_EQ(count(kinds, EventKind::close), 1u);
    EXPECT_EQ(kinds.back(), EventKind::close);
    EXPECT_EQ(socket->negotiatedTLSVersion(), std::nullopt);
  }
}

TEST_F(TCPFixture, ValidationFailuresAndOldVersionsEndTheConnect) {
  {
    test::OpenSSLServer server(serverArguments());
    ASSERT_TRUE(server.started());
    auto configuration = clientConfiguration();
    configuration.peerValidation =
        Validation::trustCertificateAuthority(test::certificateOf(test::makeCA("Foreign", 77)), "localhost");
    auto socket = TLSTCPSocket::create(Family::IPv4, configuration);
    try {
      socket->connect(*IPAddress::fromString("127.0.0.1"), static_cast<std::uint16_t>(server.port()), 10.0);
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::validationFailed);
      EXPECT_EQ(error.message(), "CA validation failed for host localhost");
    }
    // The failed session is gone and its connection with it.
    EXPECT_EQ(socket->peerCertificate(), nullptr);
    try {
      socket->send(test::bytes("x"));
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_EQ(error.message(), "TLS session is not established");
    }
  }
  for (auto [flag, version] : std::vector<std::pair<std::string, Version>>{{"-tls1", Version::tls1_0},
                                                                           {"-tls1_1", Version::tls1_1}}) {
    test::OpenSSLServer server(serverArguments({flag, "-cipher", "ALL:@SECLEVEL=0"}));
    ASSERT_TRUE(server.started());
    auto configuration = clientConfiguration();
    configuration.minimumTLSVersion = configuration.maximumTLSVersion = version;
    auto socket = TLSTCPSocket::create(Family::IPv4, configuration);
    try {
      socket->connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), 10.0);
      ADD_FAILURE() << flag;
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::handshakeFailed) << error.description();
    }
  }
}

TEST_F(TCPFixture, ClientCertificateForSServerByIdentityAndByCallback) {
  test::OpenSSLServer server(serverArguments({"-Verify", "2", "-CAfile", file("ca.pem"), "-tls1_2"}));
  ASSERT_TRUE(server.started());
  auto identity = test::identityOf(pki_.client);
  for (bool byCallback : {false, true}) {
    SCOPED_TRACE(byCallback);
    auto configuration = clientConfiguration();
    int asked = 0;
    if (byCallback) {
      configuration.onClientIdentityRequired = [&](const TLSSocket::ClientIdentityRequest& request) {
        ++asked;
        EXPECT_EQ(request.serverName, "localhost");
        return identity;
      };
    } else {
      configuration.clientIdentity = identity;
    }
    auto socket = TLSTCPSocket::create(Family::IPv4, configuration);
    socket->connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), 10.0);
    socket->send(test::bytes("GET / HTTP/1.0\r\n\r\n"), 5.0);
    const std::string page = receiveUntil(*socket, "</HTML>");
    EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos);
    EXPECT_EQ(asked, byCallback ? 1 : 0);
  }
  // Without one the server refuses the handshake.
  auto socket = TLSTCPSocket::create(Family::IPv4, clientConfiguration());
  EXPECT_THROW(socket->connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), 10.0), TLSError);
}

TEST_F(TCPFixture, ServerAcceptsSClientAndPublishesOneConnectionEach) {
  auto listener = TLSTCPSocket::create(Family::IPv4, serverConfiguration());
  listener->bind(0, IPAddress::fromString("127.0.0.1"), true);
  listener->listen(8);
  const int port = listener->localEndpoint()->port;

  for (const std::string flag : {"-tls1_2", "-tls1_3"}) {
    test::ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                               file("ca.pem"), "-verify_return_error", "-servername", "localhost", flag});
    auto accepted = listener->accept(10.0);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->negotiatedTLSVersion(), flag == "-tls1_2" ? Version::tls1_2 : Version::tls1_3);
    accepted->close();
  }
  // A connection that speaks no TLS fails its handshake, is closed and publishes nothing.
  {
    test::ChildProcess garbage({"sh", "-c", "printf 'not tls at all\\r\\n\\r\\n' | socat - TCP:127.0.0.1:" +
                                                std::to_string(port)});
    try {
      listener->accept(10.0);
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_TRUE(error.kind() == Kind::handshakeFailed || error.kind() == Kind::connectionClosed)
          << error.description();
    }
  }
  listener->close();
  const auto kinds = eventsUntilEnd(*listener);
  EXPECT_EQ(count(kinds, EventKind::connection), 2u);
  EXPECT_EQ(count(kinds, EventKind::close), 1u);
}

TEST_F(TCPFixture, OwnClientAndServerTalkAndCloseInOrder) {
  auto listener = TLSTCPSocket::create(Family::IPv4, serverConfiguration());
  listener->bind(0, IPAddress::fromString("127.0.0.1"), true);
  listener->listen(4);
  const auto port = static_cast<std::uint16_t>(listener->localEndpoint()->port);

  std::shared_ptr<TLSTCPSocket> accepted;
  test::Side serverSide([&] { accepted = listener->accept(10.0); });
  auto client = TLSTCPSocket::create(Family::IPv4, clientConfiguration());
  client->connect(*IPAddress::fromString("127.0.0.1"), port, 10.0);
  ASSERT_FALSE(serverSide.join());
  ASSERT_NE(accepted, nullptr);

  EXPECT_EQ(client->send(test::bytes("ping"), 5.0), 4);
  EXPECT_EQ(accepted->receive(100, 5.0), test::bytes("ping"));
  ByteBuffer buffer(16, ByteBuffer::Endianness::big);
  buffer.write(test::bytes("pong!"));
  EXPECT_EQ(accepted->send(buffer, 4, 5.0), 4);
  EXPECT_EQ(client->receiveBuffer(100, 5.0)->peekData(4), test::bytes("pong"));

  client->close();
  client->close();
  // The client's close_notify reaches the server as an orderly close.
  try {
    accepted->receive(100, 5.0);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::connectionClosed);
  }
  const auto kinds = eventsUntilEnd(*client);
  EXPECT_EQ(count(kinds, EventKind::close), 1u);
  EXPECT_EQ(count(kinds, EventKind::connection), 1u);
  EXPECT_EQ(count(kinds, EventKind::didWrite), 1u);
  // The failed receive is published, and does not close the socket.
  EXPECT_FALSE(accepted->closed());
  accepted->close();
  const auto acceptedKinds = eventsUntilEnd(*accepted);
  EXPECT_EQ(count(acceptedKinds, EventKind::error), 1u);
  EXPECT_EQ(count(acceptedKinds, EventKind::handshakeComplete), 1u);
}

TEST_F(TCPFixture, GuardsAndStateErrors) {
  auto client = TLSTCPSocket::create(Family::IPv4, clientConfiguration());
  auto expectInvalid = [](auto operation, const std::string& message) {
    try {
      operation();
      ADD_FAILURE() << message;
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::invalidArgument);
      EXPECT_EQ(error.message(), message);
    }
  };
  expectInvalid([&] { client->bind(0); }, "bind is only available in server mode");
  expectInvalid([&] { client->listen(1); }, "listen is only available in server mode");
  expectInvalid([&] { client->accept(0.1); }, "accept is only available in server mode");
  expectInvalid([&] { client->send(test::bytes("x")); }, "TLS session is not established");
  expectInvalid([&] { client->receive(10); }, "TLS session is not established");
  auto server = TLSTCPSocket::create(Family::IPv4, serverConfiguration());
  expectInvalid([&] { server->connect(*IPAddress::fromString("127.0.0.1"), 1); },
                "connect is only available in client mode");

  client->close();
  client->close();
  EXPECT_TRUE(client->closed());
  expectInvalid([&] { client->bind(0); }, "bind is only available in server mode");
  for (auto operation : std::vector<std::function<void()>>{
           [&] { client->connect(*IPAddress::fromString("127.0.0.1"), 1); }, [&] { client->send(test::bytes("x")); },
           [&] { client->localEndpoint(); }}) {
    try {
      operation();
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::closed);
    }
  }
  const auto kinds = eventsUntilEnd(*client);
  // The failed send and receive before the close, then one close; the stream has ended by
  // the time the later send fails.
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::error, EventKind::error, EventKind::close}));
}

TEST_F(TCPFixture, HandshakeWithASilentPeerTimesOut) {
  auto silent = std::make_shared<TCPSocket>(Family::IPv4);
  silent->bind(0, IPAddress::fromString("127.0.0.1"), true);
  silent->listen(1);  // the kernel completes the TCP connection; nobody speaks TLS
  auto client = TLSTCPSocket::create(Family::IPv4, clientConfiguration());
  try {
    client->connect(*IPAddress::fromString("127.0.0.1"), silent->localEndpoint()->port, 0.3);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::timedOut);
  }
}

}  // namespace
}  // namespace corvantis::crypto

namespace corvantis::crypto {
namespace {

TEST(TLSTCPSocketEventsTest, ALateConsumerGetsTheNewest256) {
  TLSSocket::Configuration configuration;
  auto socket = TLSTCPSocket::create(IPAddress::Family::IPv4, configuration);
  for (int i = 0; i < 299; ++i) EXPECT_THROW(socket->send(test::bytes("x")), TLSError);
  socket->close();  // the 300th
  std::vector<TLSTCPSocket::Event::Kind> kinds;
  while (auto event = socket->events().next(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    kinds.push_back(event->kind);
  }
  ASSERT_EQ(kinds.size(), 256u);
  EXPECT_EQ(kinds.back(), TLSTCPSocket::Event::Kind::close);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TLSTCPSocket::Event::Kind::error), 255);
}

}  // namespace
}  // namespace corvantis::crypto
