// Test harness for network namespaces and real OpenVPN peers (header-only, GoogleTest-free).
//
//   netns::Namespace server("srv"), client("cli");     // "tmb-<pid>-srv", removed on destruction
//   netns::linkWithVeth(server, "10.77.0.1/24", client, "10.77.0.2/24");
//   netns::runIn(client, [&] { ... });                  // body runs on a thread inside `client`
//   netns::OpenVPNPair vpn(server, client, "10.77.0.1"); // tiny PKI, server and client, waits
//   netns::runForkedIn(client.path(), report, 60s, [&](auto& failures) { ... }); // in a child
//
// Everything the harness starts is stopped by its own pid; every namespace it made is deleted,
// also when a test fails half way. Devices live inside the namespaces and go with them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace netns {

using namespace std::chrono_literals;

inline bool isRoot() { return geteuid() == 0; }

// Runs a program to its end (killed by pid after `limit`); its exit status, or -1.
inline int run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s,
               std::string* output = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) ::close(fds[1]);
  if (rc != 0) {
    if (output) ::close(fds[0]);
    return -1;
  }
  if (output) {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    output->clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (output) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The output of a program (standard output and error together).
inline std::string capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
  std::string text;
  run(argv, limit, &text);
  return text;
}

// A background process, stopped (SIGTERM, then SIGKILL) and reaped by its pid.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv, const std::optional<std::string>& logFile = std::nullopt) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = logFile.value_or("/dev/null");
    posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = other.pid_;
      other.pid_ = 0;
    }
    return *this;
  }
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A named network namespace of this test process: "tmb-<pid>-<suffix>".
class Namespace {
 public:
  explicit Namespace(const std::string& suffix) : name_("tmb-" + std::to_string(getpid()) + "-" + suffix) {
    if (run({"ip", "netns", "add", name_}) != 0) throw std::runtime_error("cannot create namespace " + name_);
    run({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace() {
    processes_.clear();  // stopped before their namespace goes
    run({"ip", "netns", "del", name_});
  }

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // `ip -n <name> ...`; its exit status.
  int ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"ip", "-n", name_});
    return run(arguments);
  }
  std::string ipOutput(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"ip", "-n", name_});
    return capture(arguments);
  }
  // A program run to its end inside the namespace.
  int exec(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s, std::string* output = nullptr) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv, limit, output);
  }
  // A background program inside the namespace, owned by it ("ip netns exec" execs, so the pid
  // is the program's own).
  Process& start(std::vector<std::string> argv, const std::optional<std::string>& logFile = std::nullopt) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    processes_.emplace_back(argv, logFile);
    return processes_.back();
  }

 private:
  std::string name_;
  std::list<Process> processes_;
};

// A veth pair made inside `a` with its far end moved into `b`; both ends addressed and up.
inline bool linkWithVeth(const Namespace& a, const std::string& addressA, const Namespace& b,
                         const std::string& addressB, const std::string& nameA = "veth-a",
                         const std::string& nameB = "veth-b") {
  return a.ip({"link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", b.name()}) == 0 &&
         a.ip({"addr", "add", addressA, "dev", nameA}) == 0 && b.ip({"addr", "add", addressB, "dev", nameB}) == 0 &&
         a.ip({"link", "set", nameA, "up"}) == 0 && b.ip({"link", "set", nameB, "up"}) == 0;
}

// Runs `body` on a thread that has entered the namespace at that path ("/run/netns/<name>"):
// sockets, netlink, TUN devices and programs it spawns all belong to the namespace. (Not /sys,
// which shows the mounter's view.) An exception from the body is rethrown here; false when the
// namespace cannot be entered.
inline bool runIn(const std::string& path, const std::function<void()>& body) {
  bool entered = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!ok) return;
    entered = true;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return entered;
}

inline bool runIn(const Namespace& ns, const std::function<void()>& body) { return runIn(ns.path(), body); }

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a forked body reported: whether it ended well, and the failures it wrote.
struct ForkedRun {
  bool passed = false;
  std::string report;
};

// Runs `body` in a forked child that has entered the namespace at `path` (/run/netns/<name>), so
// that whatever the body changes of its process (environment, mounts, namespaces) goes with the
// child. The failures the body adds go, one a line, to `reportFile`, which the parent reads back.
// The child is killed by its pid after `limit`.
inline ForkedRun runForkedIn(const std::string& path, const std::filesystem::path& reportFile,
                             std::chrono::milliseconds limit,
                             const std::function<void(std::vector<std::string>& failures)>& body) {
  const pid_t child = ::fork();
  if (child < 0) return {false, "cannot fork"};
  if (child == 0) {
    std::vector<std::string> failures;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      failures.push_back("cannot enter the namespace " + path);
    } else {
      body(failures);
    }
    std::ofstream out(reportFile);
    for (const auto& failure : failures) out << failure << "\n";
    out.close();
    ::_exit(failures.empty() ? 0 : 1);
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, readFile(reportFile)};
}

// Ends, by pid, every process whose network namespace is the one at `path` (/run/netns/<name>
// of a namespace of our own), and waits a little for them to go.
inline void endProcessesIn(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return;
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat own {};
    if (::stat((entry.path() / "ns/net").c_str(), &own) == 0 && own.st_ino == target.st_ino && own.st_dev == target.st_dev)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  for (pid_t pid : found)
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
}

// Polls `condition` until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A tiny PKI (EC keys, made with the openssl program) in `directory`: ca.crt, server.crt/key,
// client.crt/key. False when a step fails.
inline bool makePKI(const std::filesystem::path& directory) {
  const std::string d = directory.string() + "/";
  auto ok = [](int status) { return status == 0; };
  auto key = [&](const std::string& name) {
    return ok(run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                   d + name + ".key"}));
  };
  std::ofstream(d + "server.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                                     "extendedKeyUsage=serverAuth\n";
  std::ofstream(d + "client.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\n"
                                     "extendedKeyUsage=clientAuth\n";
  if (!key("ca") || !ok(run({"openssl", "req", "-x509", "-new", "-key", d + "ca.key", "-subj", "/CN=Test CA", "-days",
                             "2", "-out", d + "ca.crt"}))) {
    return false;
  }
  for (const std::string name : {"server", "client"}) {
    if (!key(name) || !ok(run({"openssl", "req", "-new", "-key", d + name + ".key", "-subj", "/CN=" + name, "-out",
                               d + name + ".csr"})) ||
        !ok(run({"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", d + name + ".ext", "-out", d + name + ".crt"}))) {
      return false;
    }
  }
  return true;
}

// An OpenVPN server in `server` listening on `serverAddress` (UDP 1194, net30 topology, pool
// 10.8.0.0/24, pushing `pushedRoutes` as "route <network> <mask>"), and a client in `client`
// whose tun device is `clientDevice`. Ready when the client logged its initialisation.
class OpenVPNPair {
 public:
  OpenVPNPair(Namespace& server, Namespace& client, const std::string& serverAddress,
              const std::vector<std::string>& pushedRoutes = {}, const std::string& clientDevice = "tun0",
              std::chrono::milliseconds limit = 20s) {
    char pattern[] = "/tmp/tmb-openvpn-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    if (!makePKI(directory_)) return;
    const std::string d = directory_.string() + "/";
    {
      std::ofstream conf(d + "server.conf");
      conf << "dev tun-srv\ndev-type tun\nproto udp\nlocal " << serverAddress << "\nport 1194\n"
           << "topology net30\nserver 10.8.0.0 255.255.255.0\n"
           << "ca " << d << "ca.crt\ncert " << d << "server.crt\nkey " << d << "server.key\ndh none\n"
           << "keepalive 1 5\nverb 3\n";
      for (const auto& route : pushedRoutes) conf << "push \"route " << route << "\"\n";
    }
    {
      std::ofstream conf(d + "client.conf");
      conf << "client\ndev " << clientDevice << "\ndev-type tun\nproto udp\nremote " << serverAddress << " 1194\n"
           << "nobind\nca " << d << "ca.crt\ncert " << d << "client.crt\nkey " << d << "client.key\n"
           << "remote-cert-tls server\nverb 3\nconnect-retry 1\n";
    }
    serverLog_ = d + "server.log";
    clientLog_ = d + "client.log";
    server.start({"openvpn", "--config", d + "server.conf"}, serverLog_);
    if (!waitFor([&] { return readFile(serverLog_).find("Initialization Sequence Completed") != std::string::npos; },
                 limit)) {
      return;
    }
    client.start({"openvpn", "--config", d + "client.conf"}, clientLog_);
    ready_ = waitFor(
        [&] { return readFile(clientLog_).find("Initialization Sequence Completed") != std::string::npos; }, limit);
  }
  OpenVPNPair(const OpenVPNPair&) = delete;
  OpenVPNPair& operator=(const OpenVPNPair&) = delete;
  ~OpenVPNPair() {
    // The processes belong to their namespaces; only the files are ours.
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }

  bool ready() const { return ready_; }
  std::string logs() const { return "server:\n" + readFile(serverLog_) + "\nclient:\n" + readFile(clientLog_); }

 private:
  std::filesystem::path directory_;
  std::string serverLog_, clientLog_;
  bool ready_ = false;
};

}  // namespace netns
