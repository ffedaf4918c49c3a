#include "NamespaceHarness.hpp"

#include "tests/support/NetnsHarness.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void enterNamespace(const std::string& nsPath) {
  if (nsPath.empty()) return;
  int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(125);
  close(fd);
}

[[noreturn]] void execArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

int prefixLength(const std::string& mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return 32;
  return __builtin_popcount(a.s_addr);
}

}  // namespace

int runIn(const std::string& nsPath, const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    enterNamespace(nsPath);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    execArgv(argv);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawnIn(const std::string& nsPath, const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& outputPath, const std::map<std::string, std::string>& environment,
              const std::string& openTunFolder) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!openTunFolder.empty()) {
      // Only this process's own mount namespace sees the node: the machine's stays as it is.
      const std::string node = openTunFolder + "/tun";
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", openTunFolder.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
          mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0 || chmod(node.c_str(), 0666) != 0 ||
          mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0) {
        _exit(124);
      }
    }
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    enterNamespace(nsPath);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    execArgv(argv);
  }
  return pid;
}

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = readFile(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  if (kill(pid, SIGTERM) == 0) {
    for (int i = 0; i < 50 && !processGone(pid); ++i) {
      waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(100ms);
    }
    if (!processGone(pid)) kill(pid, SIGKILL);
  }
  waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------

FakeHelper::FakeHelper(std::string nsPath, std::string socketPath, Mode mode, std::string deviceOwner)
    : nsPath_(std::move(nsPath)), socketPath_(std::move(socketPath)), mode_(mode), deviceOwner_(std::move(deviceOwner)) {}

FakeHelper::~FakeHelper() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (socketFilter_ >= 0) close(socketFilter_);
  if (deviceOpen_) closeDevice();
}

void FakeHelper::start() { thread_ = std::thread([this] { main(); }); }

void FakeHelper::die() {
  dead_ = true;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  deviceOpen_ = false;  // a dead helper cleans nothing up
}

std::size_t FakeHelper::countLocked(const std::string& fragment) const {
  std::size_t n = 0;
  for (const auto& line : lines_)
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

bool FakeHelper::sawLine(const std::string& fragment) {
  std::lock_guard lock(mutex_);
  return countLocked(fragment) > 0;
}

bool FakeHelper::waitForLine(const std::string& fragment, std::chrono::milliseconds timeout, std::size_t times) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return countLocked(fragment) >= times; });
}

bool FakeHelper::waitUntilDisconnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return disconnected_; });
}

std::vector<std::string> FakeHelper::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::vector<std::string>> FakeHelper::executed() {
  std::lock_guard lock(mutex_);
  return executed_;
}

std::map<std::string, std::string> FakeHelper::environmentOf(const std::string& program) {
  std::lock_guard lock(mutex_);
  return environments_[program];
}

std::optional<pid_t> FakeHelper::openvpnPid() {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    auto at = line.find("SUCCESS: pid=");
    if (at != std::string::npos) return std::stoi(line.substr(at + 13));
  }
  return std::nullopt;
}

bool FakeHelper::disconnected() {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

std::string FakeHelper::deviceName() {
  std::lock_guard lock(mutex_);
  return device_;
}

void FakeHelper::send(const std::string& line) { write(line); }

void FakeHelper::write(const std::string& text, int descriptor) {
  std::lock_guard lock(writeMutex_);
  if (fd_ < 0) return;
  iovec io{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
  }
  sendmsg(fd_, &message, MSG_NOSIGNAL);
}

void FakeHelper::main() {
  // The helper's thread works in the client namespace: the devices it opens belong there.
  int ns = open(nsPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
  close(ns);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  for (int attempt = 0; attempt < 100 && !stop_; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      break;
    }
    close(fd);
    std::this_thread::sleep_for(100ms);
  }
  if (fd_ < 0) return;
  // What the application sends once the helper says it is connected.
  for (const char* line : {"version 3\n", "pid\n", "log on\n", "state on\n", "echo on\n", "hold release\n"}) write(line);

  std::string input;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[8192];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) handle(line);
    }
  }
  if (dead_) return;
  // The helper closes the task's interface when the program's session ends.
  if (deviceOpen_) closeDevice();
  std::lock_guard lock(mutex_);
  disconnected_ = true;
  changed_.notify_all();
}

void FakeHelper::handle(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  if (line.rfind(">OPENTUN:", 0) == 0) {
    if (!openDevice(line.substr(9))) write("control-response \"\"\n");
  } else if (line.rfind("EXECUTE-ENV:", 0) == 0) {
    auto words = splitConfigurationWords(line.substr(12));
    if (!words.empty()) {
      auto eq = words[0].find('=');
      if (eq != std::string::npos) environment_[words[0].substr(0, eq)] = words[0].substr(eq + 1);
    }
  } else if (line.rfind(">EXECUTE:", 0) == 0) {
    auto words = splitConfigurationWords(line.substr(9));
    if (!words.empty()) {
      std::lock_guard lock(mutex_);
      environments_[words[0]] = environment_;
    }
    environment_.clear();
    if (words.empty()) return;
    {
      std::lock_guard lock(mutex_);
      executed_.push_back(words);
    }
    // A connection script is only recorded: its environment is what matters here.
    int status = 0;
    if (mode_ == Mode::RefuseIfconfig && words[0] == "/sbin/ifconfig") {
      status = -1;
    } else if (mode_ == Mode::RefusePushedRoute && words.size() > 3 && words[3] == "10.233.0.0") {
      status = -1;
    } else if (words[0] == "/sbin/ifconfig" || words[0] == "/sbin/route") {
      status = runNetworkCommand(words);
    }
    write("control-response " + std::to_string(status) + "\n");
  } else if (line.rfind(">OPENSF:", 0) == 0) {
    openSocketFilter();
  } else if (line.rfind(">CLOSESF:", 0) == 0) {
    if (int fd = socketFilter_.exchange(-1); fd >= 0) close(fd);
    write("control-response 0\n");
  } else if (line.rfind(">CLOSETUN:", 0) == 0) {
    closeDevice();
    write("control-response 0\n");
  } else if (line.rfind(">SERVER_CERT:", 0) == 0) {
    auto pem = platform::base64URLSafeDecode(line.substr(13));
    bool certificate = pem && std::string(pem->begin(), pem->end()).find("-----BEGIN CERTIFICATE-----") == 0;
    write(certificate && acceptServerCertificate_ ? "verifyserver ok\n" : "verifyserver fail\n");
  } else if (line.rfind(">REMOTE:", 0) == 0) {
    const std::size_t turn = remotesAnswered_++;
    write("remote " + (turn < remoteAnswers_.size() ? remoteAnswers_[turn] : std::string("ACCEPT")) + "\n");
  } else if (line.rfind(">HOLD:", 0) == 0) {
    // The first hold is released with the opening lines.
    if (planned_ && holds_++ > 0) write("hold release\n");
  }
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool FakeHelper::openDevice(const std::string& request) {
  if (request.rfind("utun", 0) != 0) return false;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETPERSIST, 1) != 0) {
    close(fd);
    return false;
  }
  // The helper hands the device to openvpn's user, so that openvpn can attach to it.
  if (passwd* user = getpwnam(deviceOwner_.c_str())) ioctl(fd, TUNSETOWNER, user->pw_uid);
  {
    std::lock_guard lock(mutex_);
    device_ = ifr.ifr_name;
    deviceOpen_ = true;
  }
  write("control-response " + std::string(ifr.ifr_name) + "\n", fd);
  close(fd);
  return true;
}

// As the helper does: one end of a datagram pair kept, the other sent with the answer.
void FakeHelper::openSocketFilter() {
  int ends[2];
  if (refuseSocketFilter_ || socketFilter_ >= 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
    write("control-response \"\"\n");
    return;
  }
  socketFilter_ = ends[0];
  write("control-response \"1\"\n", ends[1]);
  close(ends[1]);
}

void FakeHelper::closeDevice() {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = device_;
    deviceOpen_ = false;
  }
  // Removed over rtnetlink, which works even while openvpn is still attached; always in the
  // client namespace, whichever thread asks.
  if (!name.empty()) runIn(nsPath_, {"ip", "link", "delete", "dev", name});
}

std::vector<std::vector<std::string>> FakeHelper::throughIproute2() {
  std::lock_guard lock(mutex_);
  return throughIproute2_;
}

int FakeHelper::runNetworkCommand(const std::vector<std::string>& words) {
  const std::string ns;  // this thread is in the client namespace already
#if defined(TAMBERLYN_IFCONFIG_SHIM) && defined(TAMBERLYN_ROUTE_SHIM)
  {
    std::vector<std::string> shim(words);
    shim[0] = words[0] == "/sbin/ifconfig" ? TAMBERLYN_IFCONFIG_SHIM : TAMBERLYN_ROUTE_SHIM;
    int status = fs::exists(shim[0]) ? runIn(ns, shim) : 64;
    if (status != 64) {
      if (words[0] == "/sbin/ifconfig" && words.size() > 2) localAddresses_.insert(words[2]);
      return status;
    }
  }
#endif
  // Forms the shims refuse are carried out with iproute2.
  {
    std::lock_guard lock(mutex_);
    throughIproute2_.push_back(words);
  }
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return runIn(ns, args);
  };
  if (words[0] == "/sbin/ifconfig" && words.size() >= 3) {
    const std::string& dev = words[1];
    std::string mtu = "1500";
    for (std::size_t i = 2; i + 1 < words.size(); ++i)
      if (words[i] == "mtu") mtu = words[i + 1];
    if (ip({"link", "set", "dev", dev, "mtu", mtu, "up"}) != 0) return 1;
    if (words[2] == "inet6" && words.size() >= 4) return ip({"-6", "addr", "add", words[3], "dev", dev});
    std::string local = words[2];
    std::string peer = words.size() > 3 && words[3] != "netmask" && words[3] != "mtu" ? words[3] : local;
    localAddresses_.insert(local);
    if (peer != local) return ip({"addr", "add", local, "peer", peer + "/32", "dev", dev});
    return ip({"addr", "add", local + "/32", "dev", dev});
  }
  if (words[0] == "/sbin/route" && words.size() >= 5) {
    std::string verb = words[1] == "add" ? "add" : "del";
    if (words[2] == "-net" && words.size() >= 6) {
      std::string network = words[3] + "/" + std::to_string(prefixLength(words[5]));
      if (localAddresses_.count(words[4])) {
        return ip({"route", verb, network, "dev", deviceName()});
      }
      return ip({"route", verb, network, "via", words[4]});
    }
    if (words[2] == "-inet6") {
      if (words.size() >= 6 && words[4] == "-iface") return ip({"-6", "route", verb, words[3], "dev", words[5]});
      return ip({"-6", "route", verb, words[3], "via", words[4]});
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------

NamespaceHarness::NamespaceHarness(HarnessOptions options) : options_(std::move(options)) {
  static std::atomic<int> counter{0};
  unique_ = std::to_string(counter++);
  char pattern[] = "/tmp/tamberlyn-openvpn-e2e.XXXXXX";
  if (mkdtemp(pattern)) directory_ = pattern;
  ready_ = !directory_.empty() && setUp();
}

NamespaceHarness::~NamespaceHarness() {
  for (pid_t pid : started_) {
    for (pid_t child : childrenOf(pid)) killAndReap(child);
    killAndReap(pid);
  }
  killAndReap(serverPid_);
  // The namespaces go after everything that ran in them.
  client_.reset();
  server_.reset();
  if (!directory_.empty()) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

std::string NamespaceHarness::clientNamespacePath() const { return client_ ? client_->path() : std::string(); }
std::string NamespaceHarness::clientNamespace() const { return client_ ? client_->name() : std::string(); }
std::string NamespaceHarness::serverNamespacePath() const { return server_ ? server_->path() : std::string(); }

bool NamespaceHarness::setUp() {
  try {
    server_ = std::make_unique<netns::Namespace>("ovpn-s-" + unique_);
    client_ = std::make_unique<netns::Namespace>("ovpn-c-" + unique_);
  } catch (const std::exception& error) {
    failure_ = error.what();
    return false;
  }
  // The pair is made inside the server namespace, so nothing touches the main one.
  if (!netns::linkWithVeth(*server_, "10.231.0.1/24", *client_, "10.231.0.2/24", "tmbvs" + unique_, "tmbvc" + unique_)) {
    failure_ = "cannot join the namespaces with a veth pair";
    return false;
  }
  if (options_.redirectGateway && client_->ip({"route", "add", "default", "via", "10.231.0.1"}) != 0) {
    failure_ = "cannot route the client namespace through the server";
    return false;
  }
  fs::create_directories(directory_ + "/pki");
  if (!netns::makePKI(directory_ + "/pki")) {
    failure_ = "openssl could not make the test PKI";
    return false;
  }
  return startServer();
}

bool NamespaceHarness::startServer() {
  const std::string d = directory_ + "/pki";
  writeFile(directory_ + "/server.conf",
            "mode server\ntls-server\nproto " + std::string(options_.tcp ? "tcp-server" : "udp") + "\nlocal 10.231.0.1\nport 1194\ndev tun\ntopology subnet\n"
            "server 10.232.0.0 255.255.255.0\nserver-ipv6 fd32:1::/64\n"
            "push \"dhcp-option DNS 10.232.0.1\"\npush \"route 10.233.0.0 255.255.255.0\"\n"
            "keepalive 10 60\ndh none\nverb 3\n" +
                std::string(options_.redirectGateway ? "push \"redirect-gateway def1\"\n" : "") +
            "ca " + d + "/ca.crt\ncert " + d + "/server.crt\nkey " + d + "/server.key\n");
  serverPid_ = spawnIn(serverNamespacePath(), {"openvpn", "--config", directory_ + "/server.conf"}, directory_,
                       directory_ + "/server.log");
  // The server is ready once its tunnel device is up.
  for (int i = 0; i < 100; ++i) {
    if (readFile(directory_ + "/server.log").find("Initialization Sequence Completed") != std::string::npos) return true;
    if (processGone(serverPid_)) break;
    std::this_thread::sleep_for(100ms);
  }
  failure_ = "openvpn server did not start: " + readFile(directory_ + "/server.log");
  return false;
}

pid_t NamespaceHarness::startAdapter(const std::string& workingDirectory) {
  const std::string d = directory_ + "/pki";
  fs::create_directories(workingDirectory);
  for (const char* file : {"ca.crt", "client.crt", "client.key"}) fs::copy_file(d + "/" + file, workingDirectory + "/" + file);
  writeFile(workingDirectory + "/config.conf",
            "client\ndev tun\nproto " + std::string(options_.tcp ? "tcp-client" : "udp") + "\nremote 10.231.0.1 1194\nnobind\nremote-cert-tls server\nverb 3\n"
            "ca ca.crt\ncert client.crt\nkey client.key\n" + options_.clientConfiguration);
  adapterOutputPath_ = workingDirectory + "/adapter.log";
  std::map<std::string, std::string> environment;
  std::string tunFolder;
  if (options_.tunOpenToAll) {
    tunFolder = directory_ + "/dev";
    fs::create_directories(tunFolder);
  }
  if (!options_.daemonUser.empty()) {
    // The helper hands the working folder to openvpn's user; these test keys may be read by all.
    environment["TAMBERLYN_OPENVPN_DAEMON_USER"] = options_.daemonUser;
    fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const char* file : {"ca.crt", "client.crt", "client.key", "config.conf"}) {
      fs::permissions(workingDirectory + "/" + file, fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
    }
  }
  // openvpn runs the program's hook mode as its own user, which may not reach the build
  // folder; installed, the program lives in a folder anyone can enter.
  std::string program = TAMBERLYN_OPENVPN_PROGRAM;
  if (!options_.daemonUser.empty()) {
    program = directory_ + "/tamberlyn_openvpn";
    fs::copy_file(TAMBERLYN_OPENVPN_PROGRAM, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
  }
  pid_t pid = spawnIn(clientNamespacePath(),
                      {program, "--config", "config.conf", "--machine-readable-output", "--management",
                       "manage.socket", "unix", "--management-client-user", "root", "--management-client-group",
                       "wheel", "--management-query-passwords", "--management-query-remote", "--management-hold",
                       "--auth-retry", "interact", "--dev-node", "utun", "--pull-filter", "ignore", "route-delay",
                       "--script-security", options_.scriptSecurity, "--setenv", "IV_GUI_VER", "1.0", "--setenv", "IV_SSO",
                       "webauth,openurl,crtext"},
                      workingDirectory, adapterOutputPath_, environment, tunFolder);
  started_.push_back(pid);
  return pid;
}

std::string NamespaceHarness::adapterOutput() const { return readFile(adapterOutputPath_); }

bool NamespaceHarness::tunDevicesLeft(std::string* list) {
  std::string out;
  runIn(clientNamespacePath(), {"ip", "-o", "link", "show", "type", "tun"}, &out);
  if (list) *list = out;
  return !out.empty();
}

bool NamespaceHarness::routesVia(const std::string& device) {
  if (device.empty()) return false;
  std::string out;
  runIn(clientNamespacePath(), {"ip", "route", "show", "dev", device}, &out);
  std::string out6;
  runIn(clientNamespacePath(), {"ip", "-6", "route", "show", "dev", device}, &out6);
  return out.find("10.") != std::string::npos || out6.find("fd32") != std::string::npos;
}

}  // namespace platform::testing
