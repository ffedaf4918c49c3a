// Pushes the same number of MiB up and down over three roads to one loopback sink/source:
// (a) obfs4proxy's client, (b) our daemon with its obfs4 client, both to one obfs4proxy server,
// and (c) raw TCP. Runs alternate; medians are printed with each process's CPU seconds per GiB.
// A fourth road, the server alone, is that server's own ceiling: frames sealed before the clock
// starts go up, and what comes down is only counted, so no client work slows it.
// Our daemon runs in a child process of its own, so that its CPU is counted as obfs4proxy's
// client is, apart from the sink/source and load threads of this process.
//
//   obfs4_throughput [MiB per direction, default 128] [runs, default 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "obfuscation/core/BinaryEncoding.hpp"
#include "obfuscation/crypto/CryptoPrimitives.hpp"
#include "obfuscation/crypto/Ntor.hpp"
#include "obfuscation/runtime/Daemon.hpp"
#include "obfuscation/transports/obfs4/Obfs4Transport.hpp"
#include "tests/fixtures/Obfs4ProxyServer.hpp"

namespace {

using namespace obfuscation;
using tamberlyn::test::Obfs4ProxyServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunkLength = 65536;

// Each connection names its direction in its first byte: 'U' is sunk (and acknowledged with one
// byte once `bytes` have arrived), 'D' is sent `bytes`.
class SinkSource {
 public:
  explicit SinkSource(std::size_t bytes) : bytes_(bytes) {
    thread_ = std::thread([this] {
      for (;;) {
        std::shared_ptr<TCPClientConnection> connection;
        try {
          connection = listener_->accept();
        } catch (const VpnObfsError&) {
          return;
        }
        std::thread([this, connection] { serve(*connection); }).detach();
      }
    });
  }
  ~SinkSource() {
    listener_->close();
    thread_.join();
  }
  int port() const { return static_cast<int>(listener_->localEndpoint().port); }

 private:
  void serve(TCPClientConnection& connection) {
    try {
      const Data command = connection.readExactly(1);
      if (command[0] == 'U') {
        std::size_t got = 0;
        while (got < bytes_) {
          const Data chunk = connection.read(chunkLength);
          if (chunk.empty()) break;
          got += chunk.size();
        }
        connection.write(Data{'K'});
      } else {
        const Data block(chunkLength, 0x33);
        for (std::size_t sent = 0; sent < bytes_; sent += chunkLength) connection.write(block);
      }
      connection.readExactly(1, 30.0);  // the client's close
    } catch (const VpnObfsError&) {
    }
    connection.close();
  }

  std::size_t bytes_;
  std::shared_ptr<TCPListener> listener_ = TCPListener::bind({"127.0.0.1", 0});
  std::thread thread_;
};

double cpuSeconds(pid_t pid) {
  std::ifstream in(pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy, with user/password when given.
std::shared_ptr<TCPClientConnection> socksConnect(int proxyPort, int port, const std::string& user = "",
                                                  const std::string& password = "") {
  auto connection = TCPClientConnection::connect({"127.0.0.1", proxyPort});
  const bool authenticate = !user.empty();
  connection->write(Data{0x05, 0x01, static_cast<std::uint8_t>(authenticate ? 0x02 : 0x00)});
  if (connection->readExactly(2, 10.0)[1] != (authenticate ? 0x02 : 0x00)) throw std::runtime_error("SOCKS method refused");
  if (authenticate) {
    Data request{0x01, static_cast<std::uint8_t>(user.size())};
    request.insert(request.end(), user.begin(), user.end());
    request.push_back(static_cast<std::uint8_t>(password.size()));
    request.insert(request.end(), password.begin(), password.end());
    connection->write(request);
    if (connection->readExactly(2, 10.0)[1] != 0x00) throw std::runtime_error("SOCKS credentials refused");
  }
  connection->write(Data{0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                         static_cast<std::uint8_t>(port)});
  const Data reply = connection->readExactly(10, 30.0);
  if (reply[1] != 0x00) throw std::runtime_error("SOCKS CONNECT failed with " + std::to_string(reply[1]));
  return connection;
}

// Seconds for `bytes` up and then `bytes` down over connections that `open` makes.
std::pair<double, double> transfer(const std::function<std::shared_ptr<TCPClientConnection>()>& open, std::size_t bytes) {
  const Data block(chunkLength, 0x55);
  auto up = open();
  auto began = Clock::now();
  up->write(Data{'U'});
  for (std::size_t sent = 0; sent < bytes; sent += chunkLength) up->write(block);
  up->readExactly(1, 60.0);
  const double upSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  up->close();

  auto down = open();
  began = Clock::now();
  down->write(Data{'D'});
  for (std::size_t got = 0; got < bytes;) {
    const Data chunk = down->read(chunkLength, 60.0);
    if (chunk.empty()) throw std::runtime_error("download ended early");
    got += chunk.size();
  }
  const double downSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  down->close();
  return {upSeconds, downSeconds};
}

// An obfs4 connection of our own to the server, handshake done.
struct RawObfs4 {
  std::shared_ptr<TCPClientConnection> connection;
  Obfs4FrameEncoder encoder;
};

RawObfs4 rawObfs4(int serverPort, const std::string& cert) {
  const auto [nodeID, identity] = Obfs4Credentials::parseCert(cert);
  auto connection = TCPClientConnection::connect({"127.0.0.1", serverPort});
  auto result = Obfs4TransportClient::performHandshake(
      [&](const Data& hello) { connection->write(hello, 60.0); },
      [&](std::int64_t maximum) { return connection->read(maximum, 60.0); }, nodeID, identity,
      Ntor::Keypair::generate(true));
  return {connection, std::move(result.encoder)};
}

// transfer() for the server alone: the upload's frames are all sealed first, and the download
// ends once as many bytes as were asked for have arrived, frames and all, none of them opened.
std::pair<double, double> serverAlone(int serverPort, const std::string& cert, std::size_t bytes) {
  auto up = rawObfs4(serverPort, cert);
  Data frames;
  frames.reserve(bytes + bytes / 64 + 4096);
  up.encoder.appendPacketFrame(frames, Obfs4Packets::payloadType, Data{'U'}, 0);
  const Data block(static_cast<std::size_t>(Obfs4Sizes::maximumPacketPayloadLength), 0x55);
  for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
    up.encoder.appendPacketFrame(frames, Obfs4Packets::payloadType,
                                 ByteView(block).first(std::min(block.size(), bytes - sent)), 0);
  }
  const std::size_t pieces = (frames.size() + chunkLength - 1) / chunkLength;
  std::vector<Data> chunks;
  for (std::size_t i = 0; i < pieces; ++i) {
    const auto from = frames.begin() + static_cast<std::ptrdiff_t>(i * chunkLength);
    chunks.emplace_back(from, from + static_cast<std::ptrdiff_t>(std::min(chunkLength, frames.size() - i * chunkLength)));
  }
  Data().swap(frames);
  auto began = Clock::now();
  for (const auto& chunk : chunks) up.connection->write(chunk);
  up.connection->read(1, 60.0);  // the sink's acknowledgement, in a frame of its own
  const double upSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  up.connection->close();

  auto down = rawObfs4(serverPort, cert);
  Data command;
  down.encoder.appendPacketFrame(command, Obfs4Packets::payloadType, Data{'D'}, 0);
  began = Clock::now();
  down.connection->write(command);
  for (std::size_t got = 0; got < bytes;) {
    const Data chunk = down.connection->read(chunkLength, 60.0);
    if (chunk.empty()) throw std::runtime_error("download ended early");
    got += chunk.size();
  }
  const double downSeconds = std::chrono::duration<double>(Clock::now() - began).count();
  down.connection->close();
  return {upSeconds, downSeconds};
}

struct Road {
  std::string name;
  std::function<std::pair<double, double>()> run;  // seconds up, seconds down
  pid_t clientPid;  // 0: this process
  std::vector<double> up, down;
  double clientCPU = 0, serverCPU = 0;
  double ownCPU = 0;  // this process's, while the road ran
};

// Our daemon in a child forked before any thread exists: it reads the bridge's cert as one line,
// answers with its SOCKS port and stops when its input ends (this process gone included).
class DaemonProcess {
 public:
  DaemonProcess() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      std::_Exit(serve(down[0], up[1]));
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
  }
  ~DaemonProcess() {
    ::close(toChild_);
    ::close(fromChild_);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The SOCKS port of a daemon with an obfs4 client for cert.
  int start(const std::string& cert) {
    const std::string line = cert + "\n";
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("daemon process gone");
    const std::string answer = readLine(fromChild_);
    if (answer.empty()) throw std::runtime_error("daemon process did not start");
    return std::stoi(answer);
  }

 private:
  static std::string readLine(int descriptor) {
    std::string line;
    char c = 0;
    while (::read(descriptor, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  static int serve(int input, int output) {
    try {
      const std::string cert = readLine(input);
      if (cert.empty()) return 0;
      auto daemon = Daemon::make({TransportConfiguration::obfs4(cert, 0, false), {"127.0.0.1", 0}, nullptr});
      const std::string port = std::to_string(daemon->start().socksPort) + "\n";
      if (::write(output, port.data(), port.size()) != static_cast<ssize_t>(port.size())) return 1;
      char c = 0;
      while (::read(input, &c, 1) > 0) {
      }
        return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "obfs4_throughput daemon: %s\n", error.what());
      return 1;
    }
  }

  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t mebibytes = argc > 1 ? std::stoul(argv[1]) : 128;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::size_t bytes = mebibytes << 20;
  if (!Obfs4ProxyServer::available()) {
    std::fprintf(stderr, "obfs4proxy is not installed\n");
    return 2;
  }
  try {
    DaemonProcess ourClient;
    SinkSource sink(bytes);
    const auto identity = Ntor::Keypair::generate(false);
    const std::string state = std::string("{\"node-id\":\"") +
                              BinaryEncoding::hexString(CryptoPrimitives::randomBytes(20)) + "\",\"private-key\":\"" +
                              identity.privateKey.hex() + "\",\"public-key\":\"" + identity.publicKey.hex() +
                              "\",\"drbg-seed\":\"" + BinaryEncoding::hexString(CryptoPrimitives::randomBytes(24)) +
                              "\",\"iat-mode\":0}";
    Obfs4ProxyServer server("obfs4", sink.port(), {{"obfs4_state.json", state}});
    Obfs4ProxyServer theirs = Obfs4ProxyServer::client("obfs4");
    const std::string cert = server.arguments().at("cert");
    const int ourPort = ourClient.start(cert);
    const int serverPort = server.port();

    std::vector<Road> roads;
    roads.push_back({"obfs4proxy",
                     [&] {
                       return transfer(
                           [&] {
                             // Bridge arguments travel as the SOCKS5 user name; an empty password is one NUL.
                             return socksConnect(theirs.port(), serverPort, "cert=" + cert + ";iat-mode=0",
                                                 std::string(1, '\0'));
                           },
                           bytes);
                     },
                     theirs.pid(), {}, {}});
    roads.push_back({"ours", [&] { return transfer([&] { return socksConnect(ourPort, serverPort); }, bytes); },
                     ourClient.pid(), {}, {}});
    roads.push_back({"raw TCP",
                     [&] { return transfer([&] { return TCPClientConnection::connect({"127.0.0.1", sink.port()}); }, bytes); },
                     0, {}, {}});
    roads.push_back({"server alone", [&] { return serverAlone(serverPort, cert, bytes); }, 0, {}, {}});

    for (int run = 0; run < runs; ++run) {
      for (auto& road : roads) {
        const double clientBefore = cpuSeconds(road.clientPid);
        const double serverBefore = cpuSeconds(server.pid());
        const double ownBefore = cpuSeconds(0);
        const auto [up, down] = road.run();
        road.clientCPU += cpuSeconds(road.clientPid) - clientBefore;
        road.ownCPU += cpuSeconds(0) - ownBefore;
        road.serverCPU += cpuSeconds(server.pid()) - serverBefore;
        road.up.push_back(up);
        road.down.push_back(down);
      }
    }

    const double gibibits = static_cast<double>(bytes) * 8 / 1e9;
    const double gibMoved = static_cast<double>(bytes) * 2 * runs / static_cast<double>(1ull << 30);
    std::printf("%zu MiB each way, %d runs, medians\n", mebibytes, runs);
    std::printf("%-14s %10s %10s %16s %16s\n", "road", "up Gbit/s", "down Gbit/s", "client CPU s/GiB",
                "server CPU s/GiB");
    std::vector<double> rates;
    for (const auto& road : roads) {
      const double up = gibibits / median(road.up), down = gibibits / median(road.down);
      rates.push_back((up + down) / 2);
      std::printf("%-14s %10.2f %10.2f %16.2f %16.2f\n", road.name.c_str(), up, down, road.clientCPU / gibMoved,
                  road.serverCPU / gibMoved);
    }
    std::printf("ours/obfs4proxy %.2f, ours/raw TCP %.2f, ours/server alone %.2f\n", rates[1] / rates[0],
                rates[1] / rates[2], rates[1] / rates[3]);
    std::printf("ours with this process's sink/source and load, as one process: %.2f client CPU s/GiB\n",
                (roads[1].clientCPU + roads[1].ownCPU) / gibMoved);
    std::printf("(client CPU of ours is the daemon's process; of raw TCP and server alone, this process)\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "obfs4_throughput: %s\n", error.what());
    return 1;
  }
  return 0;
}
