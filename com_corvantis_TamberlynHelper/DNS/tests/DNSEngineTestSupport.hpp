// Loopback peers for the engine tests: raw UDP and TCP exchanges, a scripted upstream server,
// child processes stopped by their pid, and dnsmasq upstreams with a hosts file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_corvantis_TamberlynHelper/DNS/tests/DNSTestSupport.hpp"

extern char** environ;

namespace tamberlyn::helper::dns::testing {

inline sockaddr_in loopback4(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// A UDP socket bound to address:0 (or the given port); the port it got.
inline int boundUDPSocket(const std::string& address, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = loopback4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

inline bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Sends one datagram to address:port and waits for one reply.
inline std::optional<Data> udpExchange(const std::string& address, std::uint16_t port, const Data& query,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  std::uint16_t any = 0;
  int fd = boundUDPSocket("127.0.0.1", any);
  auto to = loopback4(address, port);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::optional<Data> reply;
  if (readable(fd, timeout)) {
    Data buffer(65536);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      reply = buffer;
    }
  }
  ::close(fd);
  return reply;
}

inline int tcpConnect(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = loopback4(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until `count` bytes or the timeout.
inline Data readSome(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  Data out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd, left)) break;
    std::uint8_t buffer[4096];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

inline Data framed(const Data& message) {
  Data out{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// One framed exchange on a new connection; the reply without its length bytes.
inline std::optional<Data> tcpExchange(const std::string& address, std::uint16_t port, const Data& query,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  int fd = tcpConnect(address, port);
  if (fd < 0) return std::nullopt;
  auto frame = framed(query);
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  auto length = readSome(fd, 2, timeout);
  std::optional<Data> reply;
  if (length.size() == 2) {
    auto body = readSome(fd, (std::size_t(length[0]) << 8) | length[1], timeout);
    reply = body;
  }
  ::close(fd);
  return reply;
}

inline Data query(std::uint16_t id, const std::string& name, std::uint16_t type = 1, std::uint16_t flags = 0x0100) {
  return Wire().header(id, flags, 1, 0, 0, 0).question(name, type).bytes;
}

// The query turned into an answer of one A record 10.0.0.<last>.
inline Data answerTo(const Data& request, std::uint8_t last = 1, std::optional<std::uint16_t> id = std::nullopt) {
  Data out = request;
  if (id) {
    out[0] = static_cast<std::uint8_t>(*id >> 8);
    out[1] = static_cast<std::uint8_t>(*id);
  }
  out[2] |= 0x80;
  out[7] = 1;  // one answer
  out[10] = out[11] = 0;  // no additional records kept
  Wire answer;
  answer.pointer(12).u16(1).u16(1).u32(60).u16(4).raw({10, 0, 0, last});
  out.insert(out.end(), answer.bytes.begin(), answer.bytes.end());
  return out;
}

inline std::uint16_t idOf(const Data& message) { return static_cast<std::uint16_t>((message[0] << 8) | message[1]); }

// A UDP upstream on 127.0.0.1 whose reaction to each datagram is scripted.
class ScriptedUDPUpstream {
 public:
  using Script = std::function<std::vector<Data>(const Data& request)>;
  // Also told where the request came from.
  using SenderScript = std::function<std::vector<Data>(const Data& request, const sockaddr_in& from)>;

  explicit ScriptedUDPUpstream(Script script)
      : ScriptedUDPUpstream(SenderScript([script = std::move(script)](const Data& request, const sockaddr_in&) {
          return script(request);
        })) {}
  explicit ScriptedUDPUpstream(SenderScript script) : script_(std::move(script)) {
    fd_ = boundUDPSocket("127.0.0.1", port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedUDPUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void run() {
    while (!stop_) {
      if (!readable(fd_, std::chrono::milliseconds(50))) continue;
      Data buffer(65536);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buffer.resize(static_cast<std::size_t>(n));
      ++received_;
      for (const auto& reply : script_(buffer, from)) {
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  SenderScript script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A child process with its standard output in a file; killed by its pid when the test ends.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment, const std::filesystem::path& outputFile) {
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"LISTENPORT", "DNSSERVERS", "LOGLEVEL", "LISTENIPS"}) env.erase(name);
    std::erase_if(env, [](const auto& entry) { return entry.first.rfind("DNSDOMAIN", 0) == 0; });
    for (const auto& [k, v] : environment) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }
  // The exit status, or nothing when the child was killed by a signal or still runs.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = raw;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until `condition` holds or the timeout passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

inline std::string engineProgram() {
  return std::string(TAMBERLYN_BINARY_DIR) + "/com_corvantis_TamberlynHelper/DNS/tamberlyn-dns-engine";
}

}  // namespace tamberlyn::helper::dns::testing
