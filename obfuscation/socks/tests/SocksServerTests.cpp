/*
 * Runs the SOCKS5 server side over loopback sockets and compares exact bytes, destinations and
 * error texts. Most handshake cases go through one helper that plays a raw client, runs the
 * handshake on the accepted connection and gathers what each side saw. Further tests check the
 * reply bytes and the mapping from errors to reply codes, and the last one lets curl act as the
 * client. Each connection needs its own listener on a port the system picks, so the port must be
 * read back before the client can connect.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "tests/support/OpenSSLServer.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/socks/SocksServer.hpp"

namespace obfuscation {
namespace {

using corvantis::crypto::test::ChildProcess;
using corvantis::crypto::test::connectLoopback;

// Runs during static initialisation, before any test body. Without it, a write to a socket whose
// peer has closed would raise SIGPIPE and end the whole test process instead of returning an
// error.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Takes int so that literals such as 0xFF and a reply code held in a variable fit in one braced
// list without a narrowing error; each value is then cut to a byte.
Data bytes(std::initializer_list<int> values) {
  Data data;
  for (int v : values) data.push_back(static_cast<std::uint8_t>(v));
  return data;
}

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Data text(std::string_view s) { return Data(s.begin(), s.end()); }

// Version 5, one method offered, method 0 (no authentication).
const Data noAuth = bytes({0x05, 0x01, 0x00});
const Data chosen = bytes({0x05, 0x00});
// Ten bytes: version, code, reserved, address type 1 (IPv4), then four zero address bytes and two
// zero port bytes.
Data reply(int code) { return bytes({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }

// A handshake that returns fills destination and leaves failure empty; one that throws does the
// opposite.
struct Outcome {
  std::optional<NetworkEndpoint> destination;
  std::string failure;
  Data answered;  // everything the server sent before it closed
  Data leftOver;  // what the handshake left unread
};

// One handshake against a raw client that sends `request` and then ends its sending side, so
// that a short request reads as end of stream.
Outcome handshakeFrom(const Data& request) {
  auto listener = TCPListener::bind({"127.0.0.1", 0});
  // Connecting before accept works on a single thread, because the kernel completes the connection
  // in the listener's backlog.
  const int client = connectLoopback(static_cast<int>(listener->localEndpoint().port));
  EXPECT_GE(client, 0);
  auto server = listener->accept();
  // The whole request is sent before the server reads anything, so it has to fit in the socket
  // buffers.
  EXPECT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::shutdown(client, SHUT_WR);
  Outcome outcome;
  try {
    outcome.destination = SocksServer::handshake(server).request.destination;
  } catch (const VpnObfsError& error) {
    outcome.failure = error.description();
  }
  // Reads until the client's shutdown shows up as an empty chunk. Doing so before the close also
  // matters for the client: closing a TCP socket with unread input can send a reset, which may
  // discard the answer before it is received.
  for (Data chunk = server->read(1024, 5.0); !chunk.empty(); chunk = server->read(1024, 5.0)) {
    outcome.leftOver = outcome.leftOver + chunk;
  }
  // Ends the server's side, so that the client's recv loop below reaches 0 and stops.
  server->close();
  std::uint8_t buffer[1024];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) {
    outcome.answered.insert(outcome.answered.end(), buffer, buffer + n);
  }
  ::close(client);
  listener->close();
  return outcome;
}

TEST(SocksServer, HandshakeTable) {
  struct Row {
    std::string name;
    Data request;
    std::optional<NetworkEndpoint> destination;
    std::string failure;
    Data answered;
  };
  // The last two bytes are the port, high byte first: 0x1F90 = 8080.
  const Data ipv4Request = bytes({0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x1F, 0x90});
  const Data ipv6Loopback = bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
  const Data ipv6Doc = bytes({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                              0xFF, 0xFF});
  // Rejections differ in what the client gets to see. A wrong greeting version is answered with
  // nothing, a missing no-auth method with 05 FF, and an unsupported command or address type with
  // the method choice and then a ten-byte reply. A wrong version or reserved byte in the request
  // gets no reply after the method choice. The BIND row also has a bad reserved byte and still
  // expects code 7, which fixes the order: command first, reserved byte second. Domain names keep
  // their case, and the byte 0xFF becomes U+FFFD (EF BF BD).
  const std::vector<Row> rows = {
      {"ipv4", noAuth + ipv4Request, NetworkEndpoint{"127.0.0.1", 8080}, "", chosen},
      {"method 0 later in the list", bytes({0x05, 0x02, 0x02, 0x00}) + ipv4Request, NetworkEndpoint{"127.0.0.1", 8080},
       "", chosen},
      {"domain", noAuth + bytes({0x05, 0x01, 0x00, 0x03, 0x0B}) + text("Example.ORG") + bytes({0x01, 0xBB}),
       NetworkEndpoint{"Example.ORG", 443}, "", chosen},
      {"domain with invalid utf-8", noAuth + bytes({0x05, 0x01, 0x00, 0x03, 0x02, 0x61, 0xFF, 0x00, 0x00}),
       NetworkEndpoint{"a\xEF\xBF\xBD", 0}, "", chosen},
      {"ipv6 loopback", noAuth + ipv6Loopback, NetworkEndpoint{"0:0:0:0:0:0:0:1", 0}, "", chosen},
      {"ipv6 unshortened", noAuth + ipv6Doc, NetworkEndpoint{"2001:db8:0:0:0:0:0:1", 65535}, "", chosen},
      {"greeting version", bytes({0x04, 0x01, 0x00}), std::nullopt, "invalid SOCKS version", {}},
      {"no methods", bytes({0x05, 0x00}), std::nullopt, "SOCKS client does not support no-auth", bytes({0x05, 0xFF})},
      {"no no-auth", bytes({0x05, 0x01, 0x02}), std::nullopt, "SOCKS client does not support no-auth",
       bytes({0x05, 0xFF})},
      {"request version", noAuth + bytes({0x04, 0x01, 0x00, 0x01}), std::nullopt, "invalid SOCKS request version",
       chosen},
      {"bind with bad reserved byte", noAuth + bytes({0x05, 0x02, 0x01, 0x01}), std::nullopt,
       "only SOCKS CONNECT is supported", chosen + reply(0x07)},
      {"udp associate", noAuth + bytes({0x05, 0x03, 0x00, 0x01}), std::nullopt, "only SOCKS CONNECT is supported",
       chosen + reply(0x07)},
      {"reserved byte", noAuth + bytes({0x05, 0x01, 0x01, 0x01}), std::nullopt, "invalid SOCKS reserved byte", chosen},
      {"address type", noAuth + bytes({0x05, 0x01, 0x00, 0x05}), std::nullopt, "unsupported SOCKS address type",
       chosen + reply(0x08)},
      {"empty domain", noAuth + bytes({0x05, 0x01, 0x00, 0x03, 0x00}), std::nullopt, "SOCKS domain name is empty",
       chosen + reply(0x08)},
      {"closed in greeting", bytes({0x05, 0x02, 0x00}), std::nullopt, "unexpected EOF", {}},
      {"closed after one request byte", noAuth + bytes({0x05}), std::nullopt, "unexpected EOF", chosen},
      {"closed in port", noAuth + bytes({0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0x00}), std::nullopt, "unexpected EOF",
       chosen},
      {"nothing sent", {}, std::nullopt, "unexpected EOF", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = handshakeFrom(row.request);
    EXPECT_EQ(outcome.destination, row.destination);
    EXPECT_EQ(outcome.failure, row.failure);
    EXPECT_EQ(outcome.answered, row.answered);
  }
}

TEST(SocksServer, BytesAfterTheRequestStayForTheRelay) {
  // The HTTP text arrives together with the request, so a handshake that read ahead would swallow
  // it and the relay would lose the start of the stream.
  const Outcome outcome =
      handshakeFrom(noAuth + bytes({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0, 80}) + text("GET / HTTP/1.0\r\n"));
  EXPECT_EQ(outcome.destination, (NetworkEndpoint{"10.0.0.1", 80}));
  EXPECT_EQ(outcome.leftOver, text("GET / HTTP/1.0\r\n"));
}

TEST(SocksServer, RepliesAndFailureCodes) {
  auto listener = TCPListener::bind({"127.0.0.1", 0});
  auto client = TCPClientConnection::connect({"127.0.0.1", listener->localEndpoint().port});
  // The destination is a filler; the replies expected below carry zero addresses whatever it
  // holds.
  const SocksConnection connection{{{"h", 1}}, listener->accept()};
  SocksServer::sendSuccessReply(connection);
  SocksServer::sendFailureReply(SocksFailureCode::hostUnreachable, connection);
  // Two replies of ten bytes each: code 0 for success, then code 4 for an unreachable host.
  EXPECT_EQ(client->readExactly(20, 5.0), reply(0x00) + reply(0x04));
  connection.channel->close();
  client->close();
  listener->close();

  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  // Codes 1 and 3 to 8 exist; 2 has none.
  for (int raw = 0; raw < 256; ++raw) {
    const auto code = socksFailureCodeFromRawValue(static_cast<std::uint8_t>(raw));
    EXPECT_EQ(code.has_value(), raw == 1 || (raw >= 3 && raw <= 8)) << raw;
    if (code) EXPECT_EQ(rawValue(*code), raw);
  }
  struct Row { std::string text; SocksFailureCode code; };
  // Matching ignores case, and the rows also fix the precedence: a text with both "refused" and
  // "timeout" counts as expired, and "unreachable" means the host unless the network is named.
  const std::vector<Row> rows = {
      {"connect failed (111): Connection REFUSED", SocksFailureCode::connectionRefused},
      {"recv failed (104): Connection reset by peer", SocksFailureCode::connectionRefused},
      {"handshake timed out", SocksFailureCode::ttlExpired},
      {"Timeout waiting", SocksFailureCode::ttlExpired},
      {"connection refused after timeout", SocksFailureCode::ttlExpired},
      {"connect failed (101): Network is unreachable", SocksFailureCode::networkUnreachable},
      {"connect failed (113): No route to host is unreachable", SocksFailureCode::hostUnreachable},
      {"unexpected EOF", SocksFailureCode::generalFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(socksFailureCode(std::make_exception_ptr(VpnObfsError::io(row.text))), row.code);
  }
  EXPECT_EQ(socksFailureCode(std::make_exception_ptr(VpnObfsError::cancelled())), SocksFailureCode::generalFailure);
}

// curl as a real client reaches all three address forms.
TEST(SocksServer, CurlReachesEveryAddressType) {
  struct Row { std::vector<std::string> options; NetworkEndpoint destination; };
  // With --socks5 curl sends an address, while --socks5-hostname passes the name on for the proxy
  // to resolve. The empty second option is a slot for the proxy address.
  const std::vector<Row> rows = {
      {{"--socks5", "", "http://127.0.0.1:81/"}, {"127.0.0.1", 81}},
      {{"--socks5-hostname", "", "http://obfs.example.test:82/"}, {"obfs.example.test", 82}},
      {{"--socks5", "", "http://[::1]:83/"}, {"0:0:0:0:0:0:0:1", 83}},
  };
  // Copied, not referenced, because the proxy slot is overwritten with this round's port.
  for (auto row : rows) {
    SCOPED_TRACE(row.destination.text());
    auto listener = TCPListener::bind({"127.0.0.1", 0});
    row.options[1] = "127.0.0.1:" + std::to_string(listener->localEndpoint().port);
    // The limit of 10 seconds keeps a stuck curl from running on.
    std::vector<std::string> command = {"curl", "-s", "-m", "10"};
    command.insert(command.end(), row.options.begin(), row.options.end());
    ChildProcess curl(command);
    auto server = listener->accept();
    const auto connection = SocksServer::handshake(server);
    EXPECT_EQ(connection.request.destination, row.destination);
    // No server stands behind these URLs, so a refusal lets curl finish at once.
    SocksServer::sendFailureReply(SocksFailureCode::connectionRefused, connection);
    server->close();
    listener->close();
  }
}

}  // namespace
}  // namespace obfuscation
