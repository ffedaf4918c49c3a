#include <gtest/gtest.h>

#include <cmath>

#include "CorvantisCrypto/TLS/TLSSocket.hpp"
#include "TLSTestSupport.hpp"

namespace corvantis::crypto {
namespace {

using Version = TLSSocket::TLSVersion;
using Kind = TLSError::Kind;

TEST(TLSVersionTest, RawValuesAreOpenSSLVersionNumbers) {
  const std::vector<std::pair<Version, std::int32_t>> table = {
      {Version::tls1_0, 0x0301}, {Version::tls1_1, 0x0302}, {Version::tls1_2, 0x0303}, {Version::tls1_3, 0x0304}};
  for (auto [version, raw] : table) {
    EXPECT_EQ(TLSSocket::rawValue(version), raw);
    EXPECT_EQ(TLSSocket::tlsVersionFromRawValue(raw), version);
  }
  for (std::int32_t raw : {0x0300, 0x0305, -1, 0, 0x0304 + 0x10000}) {
    EXPECT_EQ(TLSSocket::tlsVersionFromRawValue(raw), std::nullopt) << raw;
  }
  EXPECT_LT(Version::tls1_0, Version::tls1_3);
}

TEST(TLSErrorTest, Descriptions) {
  const std::vector<std::pair<TLSError, std::string>> table = {
      {TLSError::invalidArgument("timeout must be >= 0"), "Invalid argument: timeout must be >= 0"},
      {TLSError::handshakeFailed("x"), "TLS handshake failed: x"},
      {TLSError::validationFailed("CA validation failed"), "Peer validation failed: CA validation failed"},
      {TLSError::openSSL("Unable to create SSL_CTX"), "OpenSSL error: Unable to create SSL_CTX"},
      {TLSError::internalError("y"), "Internal TLS error: y"},
      {TLSError::closed(), "TLS socket is closed"},
      {TLSError::connectionClosed(), "Connection was closed by the peer"},
      {TLSError::timedOut(), "Operation timed out"},
      {TLSError::identityRequired(), "Peer requested a client identity, but none was provided"},
  };
  for (const auto& [error, text] : table) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text.c_str());
  }
  const SocketError socketError = SocketError::systemCall("recv", 104);
  const TLSError wrapped = TLSError::transport(socketError);
  EXPECT_EQ(wrapped.description(), socketError.description());
  ASSERT_TRUE(wrapped.socketError());
  EXPECT_EQ(*wrapped.socketError(), socketError);
}

TEST(TLSErrorTest, MappingOfForeignErrors) {
  auto map = [](auto error) { return mapToTLSError(std::make_exception_ptr(error)); };
  EXPECT_EQ(map(SocketError::timedOut()).kind(), Kind::timedOut);
  EXPECT_EQ(map(SocketError::closed()).kind(), Kind::closed);
  EXPECT_EQ(map(SocketError::connectionClosed()).kind(), Kind::connectionClosed);
  EXPECT_EQ(map(SocketError::systemCall("send", 32)).kind(), Kind::transport);
  EXPECT_EQ(map(SocketError::invalidArgument("bad")).kind(), Kind::transport);
  const TLSError passed = map(TLSError::identityRequired());
  EXPECT_EQ(passed.kind(), Kind::identityRequired);
  const TLSError foreign = map(std::runtime_error("disk on fire"));
  EXPECT_EQ(foreign.kind(), Kind::internalError);
  EXPECT_EQ(foreign.description(), "Internal TLS error: disk on fire");
}

TEST(TLSConfigurationTest, CreationChecksInOrder) {
  test::TestPKI pki;
  auto identity = test::identityOf(pki.server);
  ASSERT_NE(identity, nullptr);
  auto [a, b] = test::makePipe();
  (void)b;

  struct Case {
    std::string name;
    std::function<void(TLSSocket::Configuration&)> change;
    std::optional<std::string> error;  // the invalid-argument message, none when accepted
  };
  const std::vector<Case> cases = {
      {"equal bounds", [](auto& c) { c.minimumTLSVersion = c.maximumTLSVersion = Version::tls1_2; }, std::nullopt},
      {"bounds first",
       [](auto& c) {
         c.minimumTLSVersion = Version::tls1_3;
         c.maximumTLSVersion = Version::tls1_2;
         c.readBufferSize = 0;
         c.role = TLSSocket::Role::server;
       },
       "minimumTLSVersion must be <= maximumTLSVersion"},
      {"buffer 1", [](auto& c) { c.readBufferSize = 1; }, std::nullopt},
      {"buffer 0", [](auto& c) { c.readBufferSize = 0; }, "readBufferSize must be > 0"},
      {"buffer negative", [](auto& c) { c.readBufferSize = -5; }, "readBufferSize must be > 0"},
      {"server without identity",
       [&](auto& c) {
         c.role = TLSSocket::Role::server;
         c.clientIdentity = identity;
       },
       "serverIdentity is required for server-mode TLS sockets"},
      {"client with a server identity", [&](auto& c) { c.serverIdentity = identity; }, std::nullopt},
      {"old versions", [](auto& c) {
         c.minimumTLSVersion = Version::tls1_0;
         c.maximumTLSVersion = Version::tls1_1;
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    TLSSocket::Configuration configuration;
    configuration.peerValidation = TLSSocket::PeerValidation::disabled();
    c.change(configuration);
    try {
      auto socket = TLSSocket::create(a, configuration);
      EXPECT_FALSE(c.error) << c.name;
      EXPECT_FALSE(socket->closed());
      EXPECT_EQ(socket->negotiatedTLSVersion(), std::nullopt) << c.name;
      EXPECT_EQ(socket->peerCertificate(), nullptr);
    } catch (const TLSError& error) {
      ASSERT_TRUE(c.error) << c.name << ": " << error.description();
      EXPECT_EQ(error.kind(), Kind::invalidArgument);
      EXPECT_EQ(error.message(), *c.error) << c.name;
    }
  }
}

TEST(TLSConfigurationTest, BadIdentitiesFailCreationAndLeaveNothingRegistered) {
  test::TestPKI pki;
  auto [a, b] = test::makePipe();
  (void)b;
  // A certificate with somebody else's key of the same family passes the identity rule but
  // not OpenSSL's check.
  auto mismatched = Identity::create(test::certificateOf(pki.server), Key::fromPemString(pki.client.keyPEM()));
  ASSERT_NE(mismatched, nullptr);
  TLSSocket::Configuration configuration;
  configuration.role = TLSSocket::Role::server;
  configuration.serverIdentity = mismatched;
  try {
    TLSSocket::create(a, configuration);
    ADD_FAILURE() << "created";
  } catch (const TLSError& error) {
    EXPECT_EQ(error.kind(), Kind::openSSL);
    EXPECT_FALSE(error.message().empty());
  }
  EXPECT_EQ(a->closeCount, 0);
}

}  // namespace
}  // namespace corvantis::crypto
