#include <gtest/gtest.h>

#include <atomic>

#include <openssl/evp.h>

#include "CorvantisCrypto/Certificates/Digest.hpp"
#include "CorvantisCrypto/TLS/TLSSocket.hpp"
#include "TLSTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using Version = TLSSocket::TLSVersion;
using Kind = TLSError::Kind;
using EventKind = TLSSocket::Event::Kind;
using Validation = TLSSocket::PeerValidation;

std::vector<EventKind> drain(const TLSSocket& socket) {
  std::vector<EventKind> kinds;
  while (socket.events().bufferedCount() > 0) {
    auto event = socket.events().next();
    if (!event) break;
    kinds.push_back(event->kind);
  }
  return kinds;
}

class PipeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(clientEnd_, serverEnd_) = test::makePipe();
    clientConfiguration_ = {};
    serverConfiguration_ = {};
    serverConfiguration_.role = TLSSocket::Role::server;
    serverConfiguration_.serverIdentity = test::identityOf(pki_.server);
    serverConfiguration_.peerValidation = Validation::disabled();
    clientConfiguration_.peerValidation = Validation::trustCertificateAuthority(test::certificateOf(pki_.ca), "localhost");
  }

  // Both handshakes at once; the errors each side ended with.
  std::pair<std::optional<TLSError>, std::optional<TLSError>> handshake() {
    client_ = TLSSocket::create(clientEnd_, clientConfiguration_);
    server_ = TLSSocket::create(serverEnd_, serverConfiguration_);
    test::Side serverSide([&] { server_->handshake(10.0); });
    test::Side clientSide([&] { client_->handshake(10.0); });
    auto clientError = test::tlsErrorOf(clientSide.join());
    // A failed client leaves the server waiting for bytes that never come.
    if (clientError) clientEnd_->close();
    return {clientError, test::tlsErrorOf(serverSide.join())};
  }

  test::TestPKI pki_;
  std::shared_ptr<test::PipeEnd> clientEnd_, serverEnd_;
  TLSSocket::Configuration clientConfiguration_, serverConfiguration_;
  std::shared_ptr<TLSSocket> client_, server_;
};

TEST_F(PipeFixture, HandshakesAndCarriesDataInBothVersions) {
  for (Version version : {Version::tls1_2, Version::tls1_3}) {
    SCOPED_TRACE(static_cast<int>(version));
    SetUp();
    clientConfiguration_.minimumTLSVersion = clientConfiguration_.maximumTLSVersion = version;
    auto [clientError, serverError] = handshake();
    ASSERT_FALSE(clientError) << clientError->description();
    ASSERT_FALSE(serverError) << serverError->description();
    EXPECT_EQ(client_->negotiatedTLSVersion(), version);
    EXPECT_EQ(server_->negotiatedTLSVersion(), version);
    EXPECT_TRUE(client_->negotiatedCipherSuite());
    ASSERT_NE(client_->peerCertificate(), nullptr);
    EXPECT_EQ(*client_->peerCertificate(), *test::certificateOf(pki_.server));
    EXPECT_EQ(server_->peerCertificate(), nullptr);

    EXPECT_EQ(client_->send(test::bytes("hello")), 5);
    EXPECT_EQ(drain(*client_), (std::vector<EventKind>{EventKind::handshakeComplete, EventKind::didWrite, EventKind::write}));
    EXPECT_EQ(server_->receive(100, 5.0), test::bytes("hello"));
    EXPECT_EQ(drain(*server_), (std::vector<EventKind>{EventKind::handshakeComplete, EventKind::didRead, EventKind::read}));
    // A second handshake returns at once.
    server_->handshake(0.0);
  }
}

TEST_F(PipeFixture, ReceiveHandsOutAtMostTheAskedLength) {
  ASSERT_FALSE(handshake().first);
  const Data payload = test::randomBytes(100, 3);
  client_->send(payload);
  const Data first = server_->receive(10, 5.0);
  EXPECT_EQ(first, Data(payload.begin(), payload.begin() + 10));
  const std::size_t asked = serverEnd_->receiveLimits.size();
  const Data second = server_->receive(1000, 0.0);  // already decrypted: no transport call, no deadline
  EXPECT_EQ(second, Data(payload.begin() + 10, payload.end()));
  EXPECT_EQ(serverEnd_->receiveLimits.size(), asked);

  ByteBuffer buffer(64, ByteBuffer::Endianness::big);
  buffer.write(test::bytes("buffered"));
  EXPECT_EQ(client_->send(buffer, 3), 3);
  EXPECT_EQ(buffer.count(), 8);
  EXPECT_EQ(server_->receiveBuffer(100, 5.0)->peekData(3), test::bytes("buf"));
}

// A transport that takes only a few bytes per call must not lose the rest.
TEST_F(PipeFixture, PartialTransportSendsAreCompleted) {
  clientEnd_->maxSendCount = 7;
  serverEnd_->maxSendCount = 3;
  clientConfiguration_.readBufferSize = 50;
  ASSERT_FALSE(handshake().first);
  const Data payload = test::randomBytes(20000, 9);
  test::Side reader([&] {
    Data got;
    while (got.size() < payload.size()) {
      const Data piece = server_->receive(4096, 10.0);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(got, payload);
  });
  EXPECT_EQ(client_->send(payload, 10.0), 20000);
  EXPECT_FALSE(reader.join());
  for (std::size_t size : clientEnd_->sends) EXPECT_LE(size, 50u);
  for (std::int64_t limit : clientEnd_->receiveLimits) EXPECT_EQ(limit, 50);
}

TEST_F(PipeFixture, ArgumentChecksComeFirst) {
  client_ = TLSSocket::create(clientEnd_, clientConfiguration_);
  auto expectInvalid = [](auto operation, const std::string& message) {
    try {
      operation();
      ADD_FAILURE() << "no error for " << message;
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::invalidArgument);
      EXPECT_EQ(error.message(), message);
    }
  };
  expectInvalid([&] { client_->receive(0, -1.0); }, "maximumLength must be > 0");
  expectInvalid([&] { client_->receive(10, -1.0); }, "timeout must be >= 0");
  expectInvalid([&] { client_->receive(10, std::nan("")); }, "timeout must be >= 0");
  expectInvalid([&] { client_->handshake(-0.5); }, "timeout must be >= 0");
  ByteBuffer buffer(8, ByteBuffer::Endianness::big);
  buffer.write(test::bytes("abc"));
  expectInvalid([&] { client_->send(buffer, -1); }, "length must be >= 0");
  expectInvalid([&] { client_->send(buffer, 4); }, "length exceeds buffer content");
  EXPECT_EQ(client_->send(Data{}, -1.0), 0);
  EXPECT_EQ(client_->send(buffer, 0, -1.0), 0);

  // A zero timeout passes the check and ends at the first transport call.
  try {
    client_->handshake(0.0);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::timedOut);
  }
}

TEST_F(PipeFixture, TransportFailuresAreMapped) {
  client_ = TLSSocket::create(clientEnd_, clientConfiguration_);
  const std::vector<std::pair<SocketError, Kind>> table = {
      {SocketError::timedOut(), Kind::timedOut},
      {SocketError::connectionClosed(), Kind::connectionClosed},
      {SocketError::systemCall("recv", 104), Kind::transport},
  };
  for (const auto& [socketError, kind] : table) {
    clientEnd_->failReceiveWith = socketError;
    try {
      client_->handshake(5.0);
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), kind);
      if (kind == Kind::transport) {
        EXPECT_EQ(error.description(), socketError.description());
      }
    }
  }
  // The peer going away mid-handshake.
  clientEnd_->failReceiveWith.reset();
  serverEnd_->close();
  try {
    client_->handshake(5.0);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::connectionClosed);
  }
}

TEST_F(PipeFixture, CloseSendsCloseNotifyOnceAndEndsTheStream) {
  clientConfiguration_.maximumTLSVersion = Version::tls1_2;
  ASSERT_FALSE(handshake().first);
  drain(*client_);
  const std::size_t before = clientEnd_->written.size();
  client_->close();
  client_->close();
  EXPECT_TRUE(client_->closed());
  EXPECT_EQ(clientEnd_->closeCount, 1);
  // The last record the client wrote is an alert: the peer can tell an orderly end from a cut.
  ASSERT_GT(clientEnd_->written.size(), before);
  EXPECT_EQ(clientEnd_->written[before], 0x15);
  std::vector<EventKind> kinds;
  while (auto event = client_->events().next(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    kinds.push_back(event->kind);
  }
  EXPECT_EQ(kinds, std::vector<EventKind>{EventKind::close});
  EXPECT_TRUE(client_->events().isFinished());
  EXPECT_EQ(client_->negotiatedTLSVersion(), std::nullopt);
  EXPECT_EQ(client_->peerCertificate(), nullptr);

  for (auto operation : std::vector<std::function<void()>>{[&] { client_->handshake(); },
                                                            [&] { client_->send(test::bytes("x")); },
                                                            [&] { client_->receive(1); }}) {
    try {
      operation();
      ADD_FAILURE();
    } catch (const TLSError& error) {
      EXPECT_EQ(error.kind(), Kind::closed);
    }
  }
  // The server reads the close_notify as the peer's orderly close.
  try {
    server_->receive(10, 5.0);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::connectionClosed);
  }
}

TEST_F(PipeFixture, CloseDuringABlockedReceiveWaitsForIt) {
  ASSERT_FALSE(handshake().first);
  std::atomic<bool> started{false};
  test::Side reader([&] {
    started = true;
    server_->receive(10, 10.0);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server_->close();  // returns at once; the shutdown waits for the receive
  EXPECT_TRUE(server_->closed());
  client_->send(test::bytes("late"));
  EXPECT_FALSE(reader.join());
  bool sawClose = false;
  while (auto event = server_->events().next(std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
    sawClose = event->kind == EventKind::close;
  }
  EXPECT_TRUE(sawClose);
}

// The six ways of judging the peer, each passing and failing with its text.
TEST_F(PipeFixture, PeerValidations) {
  auto ca = test::certificateOf(pki_.ca);
  auto serverCertificate = test::certificateOf(pki_.server);
  auto other = test::makeCA("Other CA", 900);
  const Data keyHash = *serverCertificate->publicKeySHA256();
  struct Case {
    std::string name;
    Validation validation;
    std::optional<std::string> failure;
  };
  auto pinnedWithChain = test::certificateOf(pki_.server);
  pinnedWithChain->setChainedCertificate(ca);
  std::optional<TLSSocket::PeerValidationContext> seen;
  const std::vector<Case> cases = {
      {"ca", Validation::trustCertificateAuthority(ca, "localhost"), std::nullopt},
      {"ca without host", Validation::trustCertificateAuthority(ca), std::nullopt},
      {"ca wrong host", Validation::trustCertificateAuthority(ca, "vpn.example.com"),
       "CA validation failed for host vpn.example.com"},
      {"ca empty host", Validation::trustCertificateAuthority(ca, ""), "CA validation failed for host "},
      {"other ca", Validation::trustCertificateAuthority(test::certificateOf(other)), "CA validation failed"},
      {"system with anchor", Validation::trustSystem("localhost", ca), std::nullopt},
      {"system", Validation::trustSystem("localhost"), "System trust validation failed for host localhost"},
      {"system blank host", Validation::trustSystem(" \n", ca), "System trust validation failed for host  \n"},
      {"pin", Validation::pinCertificate(serverCertificate), std::nullopt},
      {"pin with chain", Validation::pinCertificate(pinnedWithChain), std::nullopt},
      {"pin other", Validation::pinCertificate(ca), "Peer certificate does not match the pinned certificate"},
      {"key pin", Validation::pinPublicKeySHA256(keyHash), std::nullopt},
      {"key pin short", Validation::pinPublicKeySHA256(Data(keyHash.begin(), keyHash.end() - 1)),
       "Peer public key hash does not match pinned hash"},
      {"custom yes", Validation::custom([&](const TLSSocket::PeerValidationContext& c) {
         seen = c;
         return true;
       }), std::nullopt},
      {"custom no", Validation::custom([](const auto&) { return false; }),
       "Custom validator rejected the peer certificate"},
      {"disabled", Validation::disabled(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    clientConfiguration_.peerValidation = c.validation;
    auto [clientError, serverError] = handshake();
    if (!c.failure) {
      EXPECT_FALSE(clientError) << clientError->description();
      EXPECT_TRUE(client_->peerCertificate());
      continue;
    }
    ASSERT_TRUE(clientError);
    EXPECT_EQ(clientError->kind(), Kind::validationFailed);
    EXPECT_EQ(clientError->message(), *c.failure);
    EXPECT_FALSE(client_->closed());
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->role, TLSSocket::Role::client);
  EXPECT_FALSE(seen->expectedHostName);
  EXPECT_EQ(seen->negotiatedTLSVersion, Version::tls1_3);
  EXPECT_TRUE(seen->negotiatedCipherSuite);
  ASSERT_TRUE(seen->certificate);
  EXPECT_EQ(*seen->certificate, *serverCertificate);
}

TEST_F(PipeFixture, ServerFindsNoClientCertificateToValidate) {
  const std::vector<std::pair<Validation, std::string>> table = {
      {Validation::trustCertificateAuthority(test::certificateOf(pki_.ca)), "No peer certificate was presented"},
      {Validation::pinCertificate(test::certificateOf(pki_.client)), "No peer certificate was presented"},
      {Validation::pinPublicKeySHA256(Data(32, 0)), "Unable to obtain peer public key hash"},
  };
  for (const auto& [validation, message] : table) {
    SetUp();
    clientConfiguration_.peerValidation = Validation::disabled();
    serverConfiguration_.peerValidation = validation;
    auto [clientError, serverError] = handshake();
    ASSERT_TRUE(serverError);
    EXPECT_EQ(serverError->message(), message);
  }
  // A custom validator is asked all the same, with no certificate.
  SetUp();
  bool asked = false;
  serverConfiguration_.peerValidation = Validation::custom([&](const TLSSocket::PeerValidationContext& context) {
    asked = true;
    EXPECT_EQ(context.role, TLSSocket::Role::server);
    EXPECT_EQ(context.certificate, nullptr);
    return true;
  });
  clientConfiguration_.peerValidation = Validation::disabled();
  auto [clientError, serverError] = handshake();
  EXPECT_FALSE(serverError);
  EXPECT_TRUE(asked);
}

// The server trusts only the root, so a client must send its intermediates to pass.
TEST_F(PipeFixture, ClientIdentityByConfigurationSendsItsChainAndByCallbackTheLeaf) {
  test::CertificateOptions options;
  options.isCA = true;
  options.commonName = "Intermediate One";
  options.serial = 501;
  auto intermediateOne = test::makeCertificate(options, &pki_.ca);
  options.commonName = "Intermediate Two";
  options.serial = 502;
  auto intermediateTwo = test::makeCertificate(options, &intermediateOne);
  auto leaf = test::makeCertificate(test::TestPKI::leaf("client", false, true, 503), &intermediateTwo);
  auto chained = test::identityOf(leaf, {&intermediateTwo, &intermediateOne});
  ASSERT_EQ(chained->certificate()->derChain().size(), 3u);

  auto serverTrustsRoot = [&] {
    serverConfiguration_.clientCertificateRequirement = TLSSocket::ClientCertificateRequirement::required;
    serverConfiguration_.peerValidation = Validation::trustCertificateAuthority(test::certificateOf(pki_.ca));
  };

  serverTrustsRoot();
  clientConfiguration_.clientIdentity = chained;
  auto [clientError, serverError] = handshake();
  EXPECT_FALSE(clientError) << clientError->description();
  EXPECT_FALSE(serverError) << serverError->description();
  ASSERT_TRUE(server_->peerCertificate());
  EXPECT_EQ(*server_->peerCertificate(), *test::certificateOf(leaf));
  EXPECT_FALSE(TLSSocket::isRegistered(nullptr));

  // By callback: asked with the announced server name; only the leaf goes out, so OpenSSL's
  // verification on the server cannot reach the root.
  SetUp();
  serverTrustsRoot();
  std::optional<TLSSocket::ClientIdentityRequest> request;
  clientConfiguration_.onClientIdentityRequired = [&](const TLSSocket::ClientIdentityRequest& r) {
    request = r;
    return chained;
  };
  auto [callbackClientError, callbackServerError] = handshake();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->serverName, "localhost");
  EXPECT_TRUE(request->acceptableIssuers.empty());
  ASSERT_TRUE(callbackServerError);
  EXPECT_EQ(callbackServerError->kind(), Kind::handshakeFailed);

  // A leaf the root signed directly works by callback.
  SetUp();
  serverTrustsRoot();
  clientConfiguration_.onClientIdentityRequired = [&](const auto&) { return test::identityOf(pki_.client); };
  auto [directClientError, directServerError] = handshake();
  EXPECT_FALSE(directServerError) << directServerError->description();
  EXPECT_FALSE(directClientError);
}

TEST_F(PipeFixture, WithoutAnIdentityARequiredCertificateIsRefused) {
  serverConfiguration_.clientCertificateRequirement = TLSSocket::ClientCertificateRequirement::required;
  clientConfiguration_.maximumTLSVersion = Version::tls1_2;
  auto [clientError, serverError] = handshake();
  ASSERT_TRUE(serverError);
  EXPECT_EQ(serverError->kind(), Kind::handshakeFailed);
  EXPECT_FALSE(serverError->message().empty());
  ASSERT_TRUE(clientError);
  // TLS 1.2 refuses with a plain handshake-failure alert.
  EXPECT_EQ(clientError->kind(), Kind::handshakeFailed) << clientError->description();

  // In TLS 1.3 the client has finished before the server answers, so the refusal, the
  // "certificate required" alert, arrives with the first receive.
  SetUp();
  serverConfiguration_.clientCertificateRequirement = TLSSocket::ClientCertificateRequirement::required;
  auto [laterClientError, laterServerError] = handshake();
  EXPECT_FALSE(laterClientError);
  ASSERT_TRUE(laterServerError);
  try {
    client_->receive(10, 5.0);
    ADD_FAILURE();
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::openSSL);
    EXPECT_NE(error.message().find("certificate required"), std::string::npos) << error.message();
  }
}

// The server sends an intermediate; the system check must see it to reach the anchor.
TEST_F(PipeFixture, SystemTrustUsesTheIntermediatesThePeerSent) {
  test::CertificateOptions options;
  options.isCA = true;
  options.commonName = "Server Intermediate";
  options.serial = 700;
  auto intermediate = test::makeCertificate(options, &pki_.ca);
  auto leaf = test::makeCertificate(test::TestPKI::leaf("localhost", true, false, 701), &intermediate);
  for (bool sendsChain : {true, false}) {
    SetUp();
    serverConfiguration_.serverIdentity =
        sendsChain ? test::identityOf(leaf, {&intermediate}) : test::identityOf(leaf);
    clientConfiguration_.peerValidation = Validation::trustSystem("localhost", test::certificateOf(pki_.ca));
    auto [clientError, serverError] = handshake();
    EXPECT_EQ(clientError.has_value(), !sendsChain) << (clientError ? clientError->description() : "");
  }
}

// Errors left on a thread's queue by earlier work never stand in for this session's own.
TEST_F(PipeFixture, StaleOpenSSLErrorsDoNotLeakIntoTheSessionsText) {
  clientConfiguration_.maximumTLSVersion = Version::tls1_2;
  serverConfiguration_.minimumTLSVersion = Version::tls1_3;
  client_ = TLSSocket::create(clientEnd_, clientConfiguration_);
  server_ = TLSSocket::create(serverEnd_, serverConfiguration_);
  test::Side serverSide([&] { server_->handshake(10.0); });
  std::optional<TLSError> clientError;
  test::Side clientSide([&] {
    EXPECT_EQ(EVP_MD_fetch(nullptr, "no-such-digest", nullptr), nullptr);  // queues an error here
    try {
      client_->handshake(10.0);
    } catch (const TLSError& error) {
      clientError = error;
    }
  });
  clientSide.join();
  clientEnd_->close();
  serverSide.join();
  ASSERT_TRUE(clientError);
  EXPECT_EQ(clientError->kind(), Kind::handshakeFailed);
  EXPECT_EQ(clientError->message().find("digital envelope"), std::string::npos) << clientError->message();
  EXPECT_NE(clientError->message().find("SSL routines"), std::string::npos) << clientError->message();
}

TEST_F(PipeFixture, OldProtocolVersionsCannotHandshake) {
  for (Version version : {Version::tls1_0, Version::tls1_1}) {
    SetUp();
    clientConfiguration_.minimumTLSVersion = clientConfiguration_.maximumTLSVersion = version;
    serverConfiguration_.minimumTLSVersion = version;
    auto [clientError, serverError] = handshake();
    ASSERT_TRUE(clientError);
    EXPECT_EQ(clientError->kind(), Kind::handshakeFailed) << clientError->description();
  }
}

TEST_F(PipeFixture, DestroyingAnOpenSocketTearsItDown) {
  ASSERT_FALSE(handshake().first);
  auto events = client_->events();
  client_.reset();
  EXPECT_EQ(clientEnd_->closeCount, 1);
  std::vector<EventKind> kinds;
  while (auto event = events.next(std::chrono::steady_clock::now() + std::chrono::seconds(2))) kinds.push_back(event->kind);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), EventKind::close);
  EXPECT_TRUE(events.isFinished());
}

}  // namespace
}  // namespace corvantis::crypto
