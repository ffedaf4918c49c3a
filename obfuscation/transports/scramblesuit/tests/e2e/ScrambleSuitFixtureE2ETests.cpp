// ScrambleSuit over loopback against our own Python server fixture, which relays to an echo
// backend. The fixture is first proven with obfs4proxy's ScrambleSuit client, then ours runs
// against it, also with the fixture's hostile switches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/transports/scramblesuit/ScrambleSuitTransport.hpp"
#include "tests/fixtures/LoopbackPeer.hpp"
#include "tests/fixtures/Obfs4ProxyServer.hpp"

namespace obfuscation {
namespace {

using tamberlyn::test::LoopbackPeer;
using tamberlyn::test::Obfs4ProxyServer;

constexpr const char* password = "ONRXEYLNMJWGK43VNF2C243FMNZGK5BB";
constexpr const char* python = "/usr/bin/python3";

// The fixture process: ended by its PID (its stdin closes, then SIGKILL) whenever the object goes.
class ScrambleSuitServer {
 public:
  ScrambleSuitServer(int backendPort, std::vector<std::string> switches) {
    std::vector<std::string> arguments = {python, SCRAMBLESUIT_FIXTURE, "--password", password, "--backend",
                                          std::to_string(backendPort)};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(python, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    std::string line;
    char c;
    pollfd entry{out[0], POLLIN, 0};
    while (::poll(&entry, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
      stop();
      throw std::runtime_error("scramblesuit fixture did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~ScrambleSuitServer() { stop(); }

  NetworkEndpoint endpoint() const { return NetworkEndpoint::make("127.0.0.1", port_); }

 private:
  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) ::usleep(20000);
      if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

void echo(TCPClientConnection& connection) {
  for (Data bytes; !(bytes = connection.read(65536, 30.0)).empty();) connection.write(bytes, 30.0);
}

Data relay(RelayChannel& channel, const Data& data) {
  auto reading = std::async(std::launch::async, [&] {
    Data back;
    back.reserve(data.size());
    while (back.size() < data.size()) {
      const Data bytes = channel.read(32768);
      if (bytes.empty()) break;
      back.insert(back.end(), bytes.begin(), bytes.end());
    }
    return back;
  });
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    channel.write(Data(data.begin() + at, data.begin() + at + std::min<std::size_t>(32768, data.size() - at)));
  }
  return reading.get();
}

std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VpnObfsError& error) {
    return error.description();
  } catch (const ScrambleSuitHandshakeError& error) {
    return error.what();
  }
  return "no error";
}

class ScrambleSuitFixtureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(python, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
      GTEST_SKIP() << "Debian's python3-cryptography is not installed";
    }
  }
  LoopbackPeer backend{echo};
  ScrambleSuitProfile profile = [] {
    ScrambleSuitProfile p(password);
    p.timeoutPolicy.handshakeTimeout = 10;
    p.timeoutPolicy.readTimeout = 20;
    return p;
  }();
  int backendPort() { return static_cast<int>(backend.endpoint().port); }
};

// The fixture first proves itself with an independent client: obfs4proxy's, over its SOCKS5
// port with the password as the pluggable-transport argument. No tickets, only 32-byte seeds.
TEST_F(ScrambleSuitFixtureE2E, FixtureServesObfs4ProxysClient) {
  if (!Obfs4ProxyServer::available()) GTEST_SKIP() << "obfs4proxy is not installed";
  ScrambleSuitServer server(backendPort(), {"--seed-lengths", "32"});
  Obfs4ProxyServer client = Obfs4ProxyServer::client("scramblesuit");
  auto socks = TCPClientConnection::connect(NetworkEndpoint::make("127.0.0.1", client.port()));
  socks->write(Data{5, 1, 2}, 5.0);
  ASSERT_EQ(socks->readExactly(2, 5.0), (Data{5, 2}));
  const std::string user = std::string("password=") + password;
  Data auth{1, static_cast<std::uint8_t>(user.size())};
  auth.insert(auth.end(), user.begin(), user.end());
  auth.insert(auth.end(), {1, 0});
  socks->write(auth, 5.0);
  ASSERT_EQ(socks->readExactly(2, 5.0), (Data{1, 0}));
  const auto port = static_cast<std::uint16_t>(server.endpoint().port);
  socks->write(Data{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}, 5.0);
  ASSERT_EQ(socks->readExactly(10, 10.0)[1], 0);
  const Data file = CryptoPrimitives::randomBytes(4 << 20);
  const Data back = relay(*socks, file);
  EXPECT_EQ(CryptoPrimitives::sha256(back), CryptoPrimitives::sha256(file));
  socks->close();
}

TEST_F(ScrambleSuitFixtureE2E, FileBothWaysKeepsItsDigest) {
  ScrambleSuitServer server(backendPort(), {"--seed-lengths", "32"});
  auto channel = ScrambleSuitTransportClient(profile).connect(server.endpoint());
  const Data file = CryptoPrimitives::randomBytes(32 << 20);
  const Data back = relay(*channel, file);
  EXPECT_EQ(back.size(), file.size());
  EXPECT_EQ(CryptoPrimitives::sha256(back), CryptoPrimitives::sha256(file));
  channel->close();
}

TEST_F(ScrambleSuitFixtureE2E, ServerReplies) {
  struct Row {
    const char* name;
    std::vector<std::string> switches;
    std::string expected;
  } rows[] = {
      {"reply byte by byte", {"--reply", "bytewise", "--padding", "200"}, "no error"},
      {"largest reply padding", {"--padding", "1308"}, "no error"},
      {"tickets and odd seeds among the data", {"--tickets", "2", "--seed-lengths", "31,33,32,1"}, "no error"},
      {"no mark", {"--reply", "no-mark"}, "invalidHandshake"},
      {"MAC over the next hour", {"--reply", "wrong-hour"}, "invalidHandshake"},
      {"bad packet MAC", {"--bad-mac-after", "5000"}, "scramblesuit packet MAC is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScrambleSuitServer server(backendPort(), row.switches);
    EXPECT_EQ(errorOf([&] {
                auto channel = ScrambleSuitTransportClient(profile).connect(server.endpoint());
                const Data data = CryptoPrimitives::randomBytes(64 << 10);
                const Data back = relay(*channel, data);
                channel->close();
                if (back != data) throw VpnObfsError::io("relayed bytes differ");
              }),
              row.expected);
  }
}

}  // namespace
}  // namespace obfuscation
