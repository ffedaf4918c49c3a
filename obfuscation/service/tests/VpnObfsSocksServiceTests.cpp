/*
 * Pins down the public behaviour of the transport values, the text options and the service life
 * cycle, including exact error texts. Refusals go through messageOf, which turns a thrown
 * VpnObfsError into a string that tables of cases can compare. The service tests use real loopback
 * sockets: listeningDescriptor reserves a port, TCPListener::adopt hands it to the service, and
 * answersSocks probes it from the client side. No test sends a CONNECT request, so no remote
 * server is needed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "tests/support/OpenSSLServer.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/service/VpnObfsSocksService.hpp"

namespace obfuscation {
namespace {

using corvantis::crypto::test::connectLoopback;
using namespace std::chrono_literals;
using Options = VpnObfsTransport::Options;

// Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process. The
// initializer of this constant runs before the tests and turns that into an ordinary send error.
const bool sigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const std::string suitPassword = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Carried only as text here, since the certificate is decoded only when a session connects.
const std::string someCert = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Catches VpnObfsError alone, so an exception of another type escapes and fails the test. The "<no
// error>" result lets one comparison cover accepted and refused cases.
template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const VpnObfsError& error) {
    return error.description();
  }
  return "<no error>";
}

TEST(VpnObfsValues, KindParsingIgnoresCaseAndKeepsTheNameAsGivenInItsError) {
  EXPECT_EQ(transportKindParsing("OBFS4"), TransportKind::obfs4);
  EXPECT_EQ(transportKindParsing("ScrambleSuit"), TransportKind::scrambleSuit);
  EXPECT_EQ(transportKindParsing("Meek-Lite"), TransportKind::meekLite);
  EXPECT_EQ(messageOf([] { transportKindParsing("meek lite"); }), "unsupported transport 'meek lite'");
}

TEST(VpnObfsValues, IATModeParsing) {
  // An empty mode marks text that must be refused. The list covers signs, surrounding spaces, a
  // fraction, both sides of the range, a sign without digits and a number too large for 64 bits.
  const struct {
    const char* text;
    std::optional<VpnObfsIATMode> mode;
  } cases[] = {
      {"0", VpnObfsIATMode::disabled}, {"1", VpnObfsIATMode::enabled}, {"+2", VpnObfsIATMode::paranoid},
      {"-0", VpnObfsIATMode::disabled}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt},
      {"3", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.mode) {
      EXPECT_EQ(vpnObfsIATModeParsing(c.text), *c.mode);
    } else {
      EXPECT_EQ(messageOf([&] { vpnObfsIATModeParsing(c.text); }), "iat-mode must be 0, 1, or 2");
    }
  }
  // The numeric overload meets the same range check without going through text.
  EXPECT_EQ(messageOf([] { VpnObfsTransport::obfs4(someCert, std::int64_t{3}); }), "iat-mode must be 0, 1, or 2");
}

TEST(VpnObfsValues, ListenAddressTextAndJSON) {
  EXPECT_EQ(VpnObfsListenAddress{}.text(), "127.0.0.1:0");
  // An IPv6 host is put in brackets so that its own colons cannot be confused with the one before
  // the port.
  EXPECT_EQ((VpnObfsListenAddress{"::1", 80}.text()), "[::1]:80");
  const VpnObfsListenAddress address{"127.0.0.1", 1080};
  // ordered_json keeps insertion order, so the dump can be compared as an exact string with host
  // before port.
  EXPECT_EQ(toJSON(address).dump(), R"({"host":"127.0.0.1","port":1080})");
  EXPECT_EQ(vpnObfsListenAddressFromJSON(toJSON(address)), address);
}

TEST(VpnObfsValues, ProfilesValidateWhenBuilt) {
  EXPECT_EQ(VpnObfsTransport::scrambleSuit(suitPassword).kind(), TransportKind::scrambleSuit);
  // Checks only that it is refused; the wording belongs to the profile.
  EXPECT_NE(messageOf([] { VpnObfsTransport::scrambleSuit("short"); }), "<no error>");
  // The certificate is decoded only when a session connects.
  EXPECT_EQ(VpnObfsTransport::obfs4("not base64", VpnObfsIATMode::paranoid).kind(), TransportKind::obfs4);
}

TEST(VpnObfsSocksService, CreationChecksTheListenPort) {
  // Both edges of the port range and the first value beyond each. Creation does not listen, so
  // port 65535 need not be free on the machine running the test.
  const struct {
    std::int64_t port;
    bool accepted;
  } cases[] = {{0, true}, {65535, true}, {65536, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const auto message =
        messageOf([&] { VpnObfsSocksService({VpnObfsTransport::obfs2(), {"127.0.0.1", c.port}, nullptr}); });
    EXPECT_EQ(message, c.accepted ? "<no error>" : "listen port " + std::to_string(c.port) + " is out of range");
  }
  EXPECT_EQ(messageOf([] { VpnObfsSocksService({VpnObfsTransport::obfs2(), {"", 0}, nullptr}); }),
            "listen host must not be empty");
}

// A descriptor bound and listening on 127.0.0.1, as the helper reserves it.
std::pair<int, int> listeningDescriptor() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reports which. The
  // descriptor is returned open, and the caller must hand it on or close it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return {fd, ntohs(address.sin_port)};
}

// Sends a SOCKS5 greeting offering one method, no-auth, and expects the answer 5, 0. A failed
// connection counts as no answer, so the same probe shows that a stopped service has let its port
// go.
bool answersSocks(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  // A server that accepts but stays silent makes the probe fail after five seconds instead of
  // hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char reply[2] = {};
  // MSG_WAITALL collects both reply bytes even if they arrive apart.
  const bool answered = ::send(fd, greeting, sizeof(greeting), 0) == 3 && ::recv(fd, reply, 2, MSG_WAITALL) == 2 &&
                        reply[0] == 5 && reply[1] == 0;
  ::close(fd);
  return answered;
}

TEST(VpnObfsSocksService, StartsOnTheAdoptedDescriptorAndStops) {
  const auto [fd, port] = listeningDescriptor();
  VpnObfsSocksService service({VpnObfsTransport::obfs4(someCert, VpnObfsIATMode::disabled),
                               {"127.0.0.1", port},
                               nullptr,
                               TCPListener::adopt(fd)});
  const auto ready = service.start();
  // The ready output must name the adopted port, which shows that no second socket was bound.
  EXPECT_EQ(ready.socksPort, port);
  EXPECT_EQ(toJSON(ready).dump(),
            R"({"status":"ready","transport":"obfs4","socksBind":"127.0.0.1","socksPort":)" + std::to_string(port) +
                "}");
  EXPECT_TRUE(answersSocks(port));
  // Waiting on another thread lets the check below put a five-second limit on the shutdown.
  auto waited = std::async(std::launch::async, [&] { service.waitUntilStopped(); });
  service.stop("VPN Exit");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answersSocks(port));
}

TEST(VpnObfsSocksService, DefaultAddressGetsASystemPortAndStopBeforeStartIsFinal) {
  VpnObfsSocksService started({VpnObfsTransport::obfs3(), {}, nullptr});
  const auto ready = started.start();
  EXPECT_GT(ready.socksPort, 0);
  EXPECT_EQ(ready.transport, TransportKind::obfs3);
  started.stop("done");

  VpnObfsSocksService stopped({VpnObfsTransport::obfs2(), {}, nullptr});
  // Stopping is final even before a start: the later start throws instead of listening, and
  // waitUntilStopped must still return.
  stopped.stop("early");
  EXPECT_EQ(messageOf([&] { stopped.start(); }), "service has already stopped");
  stopped.waitUntilStopped();
}

TEST(VpnObfsSocksService, StopBeforeStartLetsTheAdoptedPortGo) {
  const auto [fd, port] = listeningDescriptor();
  VpnObfsSocksService service({VpnObfsTransport::obfs2(), {"127.0.0.1", port}, nullptr, TCPListener::adopt(fd)});
  service.stop("VPN Exit");
  // The adopted socket was already listening before the service existed, so a refused connection
  // shows that stop closed it although start never ran.
  EXPECT_EQ(connectLoopback(port), -1);
  EXPECT_EQ(messageOf([&] { service.start(); }), "service has already stopped");
}

TEST(VpnObfsSocksService, AdoptingSomethingThatDoesNotListenFails) {
  // A real socket, but neither bound nor listening, so adopt must look at its state and not just
  // at the descriptor number.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(messageOf([&] { TCPListener::adopt(fd); }), "<no error>");
  EXPECT_NE(messageOf([] { TCPListener::adopt(-1); }), "<no error>");
}

TEST(VpnObfsTransportOptions, Accepted) {
  // Keys work with or without the leading dashes, and "biased-dist" with an empty value means
  // true, as the expected value shows.
  const VpnObfsTransport obfs4("obfs4", {{"--cert", someCert}, {"iat-mode", "0"}, {"biased-dist", ""}}, {});
  EXPECT_EQ(obfs4, VpnObfsTransport(VpnObfsTransport::Obfs4Configuration(
                       {VpnObfsTransport::Obfs4Credentials::Cert{someCert}}, VpnObfsIATMode::disabled, true)));
  // Without "biased-dist" the flag is false, which matches the factory's default argument.
  const VpnObfsTransport keys("OBFS4", {{"node-id", "n"}, {"public-key", "k"}, {"iat-mode", "+2"}}, {});
  EXPECT_EQ(keys, VpnObfsTransport::obfs4("n", "k", VpnObfsIATMode::paranoid));

  EXPECT_EQ(VpnObfsTransport("scramblesuit", {}, {{"VPNOBFS_SCRAMBLESUIT_PASSWORD", suitPassword}}),
            VpnObfsTransport::scrambleSuit(suitPassword));
  // The option wins over the secrets: a bad secret is never read.
  EXPECT_EQ(VpnObfsTransport("scramblesuit", {{"password", suitPassword}}, {{"password", "unusable"}}),
            VpnObfsTransport::scrambleSuit(suitPassword));
  // For obfs2 an unknown secret key is ignored, while the table below shows scramblesuit refusing
  // one.
  EXPECT_EQ(VpnObfsTransport("obfs2", {}, {{"anything", "x"}}), VpnObfsTransport::obfs2());
  EXPECT_EQ(VpnObfsTransport("obfs3", {}, {}), VpnObfsTransport::obfs3());
}

TEST(VpnObfsTransportOptions, RefusedWithTheFirstFaultInCheckOrder) {
  // Most rows hold several faults, to fix which one is reported. The transport name comes first,
  // then duplicate keys, then unknown keys in sorted order, so 'alpha' precedes 'zeta'. For obfs4
  // there follow a missing iat-mode, the boolean, the choice of credentials and last the iat-mode
  // range: "3" without credentials reports the credentials.
  const struct {
    const char* transport;
    Options options;
    Options secrets;
    std::string message;
  } cases[] = {
      {"obfs5", {{"zeta", ""}}, {}, "unsupported transport 'obfs5'"},
      {"obfs4", {{"cert", someCert}, {"--cert", someCert}, {"iat-mode", "0"}}, {}, "duplicate option 'cert'"},
      {"obfs2", {}, {{"--x", ""}, {"x", ""}}, "duplicate option 'x'"},
      {"obfs4", {{"zeta", ""}, {"alpha", ""}}, {}, "option 'alpha' is not valid for obfs4"},
      {"obfs2", {{"cert", "c"}}, {}, "option 'cert' is not valid for obfs2"},
      {"obfs3", {{"iat-mode", "0"}}, {}, "option 'iat-mode' is not valid for obfs3"},
      {"meeklite", {{"cert", ""}}, {}, "option 'cert' is not valid for meek_lite"},
      {"obfs4", {{"zeta", ""}}, {}, "option 'zeta' is not valid for obfs4"},
      {"obfs4", {{"cert", someCert}, {"biased-dist", "2"}}, {}, "obfs4 requires iat-mode"},
      {"obfs4", {{"iat-mode", "3"}, {"biased-dist", "2"}}, {}, "boolean flag value must be true or false"},
      {"obfs4", {{"iat-mode", "0"}, {"cert", someCert}, {"node-id", "n"}}, {},
       "obfs4 cert cannot be combined with node-id or public-key"},
      {"obfs4", {{"iat-mode", "3"}}, {}, "obfs4 requires either cert or both node-id and public-key"},
      {"obfs4", {{"iat-mode", "0"}, {"node-id", "n"}}, {}, "obfs4 requires either cert or both node-id and public-key"},
      {"obfs4", {{"iat-mode", "3"}, {"cert", someCert}}, {}, "iat-mode must be 0, 1, or 2"},
      {"scramblesuit", {}, {}, "scramblesuit password is required"},
      {"scramblesuit", {{"password", suitPassword}}, {{"mode", "x"}}, "option 'mode' is not valid for scramblesuit"},
      {"meek_lite", {{"front", "f"}}, {}, "meek_lite requires url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageOf([&] { VpnObfsTransport(c.transport, c.options, c.secrets); }), c.message);
  }
  // messageOf drops the error kind, so it is checked here; the table above already shows that this
  // call throws.
  try {
    VpnObfsTransport("scramblesuit", {}, {});
  } catch (const VpnObfsError& error) {
    EXPECT_EQ(error.kind(), VpnObfsError::Kind::missingSecret);
  }
}

TEST(VpnObfsTransportOptions, BooleanWords) {
  // An absent flag is false, but one given with an empty value is true, as with a bare
  // command-line switch.
  EXPECT_FALSE(VpnObfsTransport::parseBool(std::nullopt));
  EXPECT_TRUE(VpnObfsTransport::parseBool(""));
  for (const char* word : {"1", "true", "YES", "On"}) EXPECT_TRUE(VpnObfsTransport::parseBool(word)) << word;
  for (const char* word : {"0", "False", "no", "OFF"}) EXPECT_FALSE(VpnObfsTransport::parseBool(word)) << word;
  EXPECT_EQ(messageOf([] { VpnObfsTransport::parseBool("2"); }), "boolean flag value must be true or false");
}

TEST(VpnObfsTransportOptions, OnlyOneLeadingDashPairIsRemoved) {
  // "----cert" loses two dashes and stays "--cert"; a single dash is not a prefix, so "-x" is kept
  // whole.
  EXPECT_EQ(VpnObfsTransport::parseOptions({{"----cert", "a"}, {"-x", "b"}}), (Options{{"--cert", "a"}, {"-x", "b"}}));
}

}  // namespace
}  // namespace obfuscation
