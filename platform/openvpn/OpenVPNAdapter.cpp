#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/net/Tun.hpp"
#include "platform/net/RouteCommand.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/ManagementLines.hpp"
#include "platform/openvpn/OpenVPNLogLines.hpp"
#include "platform/openvpn/ScriptEnvironment.hpp"
#include "platform/openvpn/TCPLocalEndpoint.hpp"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr auto kHelperAcceptTimeout = 60s;
constexpr auto kOpenTunTimeout = 30s;
constexpr auto kExecuteTimeout = 60s;
constexpr auto kCloseTunTimeout = 5s;
constexpr auto kSocketFilterTimeout = 10s;
constexpr auto kOpenVPNConnectTimeout = 15s;
constexpr auto kRouteDelayTimeout = 120s;
constexpr auto kServerCertificateTimeout = 300s;
constexpr auto kTerminateTimeout = 20s;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data(), data.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) return false;  // a peer that stops reading for good
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int listenUnix(const std::string& path, mode_t mode) {
  auto address = unixAddress(path);
  if (!address) return -1;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // A stale socket from an earlier run goes; any other file at the path stays.
    if (!S_ISSOCK(st.st_mode)) return -1;
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mode_t old = umask(0077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
  umask(old);
  if (rc != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string nowSeconds() { return std::to_string(static_cast<long long>(time(nullptr))); }

std::string replacedDeviceName(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

bool isTapName(std::string_view name) { return name.rfind("tap", 0) == 0 || name.rfind("vtap", 0) == 0; }

// The helper's connection folder: the folder of the configuration file, named as the helper
// names its folders, the TMPDIR it gave, a real folder of root or of `user`. Empty otherwise,
// so that nothing else is ever removed.
std::string helperConnectionFolder(const std::string& configPath, std::optional<uid_t> user) {
  // The helper names the file relative to the folder it starts the adapter in.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(configPath, ec).parent_path();
  const std::string name = folder.filename().string();
  if (ec || name.size() != std::string("connection.XXXXXX").size() || name.rfind("connection.", 0) != 0)
    return {};
  const char* tmp = getenv("TMPDIR");
  if (!tmp || std::filesystem::path(tmp).lexically_normal() != folder.lexically_normal()) return {};
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != 0 && (!user || st.st_uid != *user)) return {};
  return folder.lexically_normal().string();
}

int openParentFd() {
  const pid_t parent = getppid();
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, parent, 0));
  // A parent gone before the watch began: the adapter now has another.
  if (fd >= 0 && getppid() != parent) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

bool asksRemotesOnHold(const std::vector<std::string>& arguments) {
  const auto given = [&](const char* option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  return given("--management-query-remote") && given("--management-hold");
}

}  // namespace

OpenVPNAdapter::OpenVPNAdapter(OpenVPNCommandLine commandLine, Settings settings)
    : commandLine_(std::move(commandLine)),
      settings_(std::move(settings)),
      earlyHoldRelease_(asksRemotesOnHold(commandLine_.passThrough)) {}

OpenVPNAdapter::~OpenVPNAdapter() {
  for (auto& client : hookClients_) closeFd(client.fd);
  for (int fd : receivedDescriptors_) close(fd);
  closeFd(listenFd_);
  closeFd(helperFd_);
  closeFd(openvpnFd_);
  closeFd(childOutputFd_);
  closeFd(hookChannelFd_);
  closeFd(openvpnHookEnd_);
  closeFd(signalFd_);
  closeFd(parentFd_);
  if (!privateDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(privateDir_, ec);
  }
}

int OpenVPNAdapter::run() {
  if (!prepare()) return 1;
  loop();
  if (!commandLine_.managementPath.empty()) unlink(commandLine_.managementPath.c_str());
  return exitStatus_;
}

bool OpenVPNAdapter::prepare() {
  std::ifstream file(commandLine_.configPath, std::ios::binary);
  if (!file) {
    emitLog('F', "Options error: cannot read configuration file " + commandLine_.configPath);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  configuration_ = filterConfiguration(text.str());
  configurationLines_ = originalLineNumbers(text.str(), configuration_.text);

  std::string dev = commandLine_.dev.value_or(configuration_.dev.value_or("tun"));
  std::string devType = commandLine_.devType.value_or(configuration_.devType.value_or(isTapName(dev) ? "tap" : "tun"));
  tap_ = devType == "tap";
  // The command line comes after the configuration, so its level is the one in force.
  scriptSecurity_ = commandLine_.scriptSecurity.value_or(configuration_.scriptSecurity.value_or(1));

  if (geteuid() == 0) {
    passwd* user = getpwnam(settings_.daemonUser.c_str());
    if (user && user->pw_uid != 0) {
      // Stock openvpn opens /dev/net/tun itself, also to attach to the helper's persistent
      // device; where the daemon user may not open it, only root can run openvpn. The helper
      // lets the same account use its obfuscation proxy (openVPNRunUser).
      if (platform::canOpenTunDeviceAs(user->pw_uid, user->pw_gid)) {
        runUid_ = user->pw_uid;
        runGid_ = user->pw_gid;
      } else {
        emitLog('W', "openvpn runs as root: " + settings_.daemonUser + " may not open /dev/net/tun on this system");
      }
    }
  }

  // The helper hands the folder to its daemon user, whoever runs openvpn.
  std::optional<uid_t> daemonUid;
  if (passwd* user = getpwnam(settings_.daemonUser.c_str())) daemonUid = user->pw_uid;
  connectionFolder_ = helperConnectionFolder(commandLine_.configPath, daemonUid);
  if (!connectionFolder_.empty()) parentFd_ = openParentFd();

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamberlyn_openvpn.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    emitLog('F', "Cannot create a private folder: " + std::string(strerror(errno)));
    return false;
  }
  privateDir_ = buffer.data();
  openvpnManagementPath_ = privateDir_ + "/management.socket";
  certificateDir_ = privateDir_ + "/certificates";
  std::string configPath = privateDir_ + "/openvpn.conf";
  {
    std::ofstream out(configPath, std::ios::binary | std::ios::trunc);
    out << configuration_.text;
    if (!out) {
      emitLog('F', "Cannot write the configuration for openvpn");
      return false;
    }
  }
  if (configuration_.verifyServer) mkdir(certificateDir_.c_str(), 0700);
  int hookEnds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, hookEnds) != 0) {
    emitLog('F', "Cannot create the hooks' socket pair");
    return false;
  }
  hookChannelFd_ = hookEnds[0];
  openvpnHookEnd_ = hookEnds[1];
  if (runUid_) {
    for (const auto& path : {privateDir_, configPath, certificateDir_}) {
      if (lchown(path.c_str(), *runUid_, *runGid_) != 0 && errno != ENOENT) {
        emitLog('F', "Cannot hand the private folder to " + settings_.daemonUser);
        return false;
      }
    }
  }
  return listenForHelper();
}

bool OpenVPNAdapter::listenForHelper() {
  listenFd_ = listenUnix(commandLine_.managementPath, 0600);
  if (listenFd_ < 0) {
    emitLog('F', "Cannot create the management socket " + commandLine_.managementPath + ": " + strerror(errno));
    return false;
  }
  emitLog('I', "MANAGEMENT: unix domain socket listening on " + commandLine_.managementPath);
  acceptDeadline_ = Clock::now() + kHelperAcceptTimeout;
  return true;
}

bool OpenVPNAdapter::peerAllowed(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (commandLine_.managementClientUser) {
    passwd* user = getpwnam(commandLine_.managementClientUser->c_str());
    if (!user || user->pw_uid != peer.uid) return false;
  }
  if (commandLine_.managementClientGroup) {
    std::optional<gid_t> gid;
    if (group* g = getgrnam(commandLine_.managementClientGroup->c_str())) gid = g->gr_gid;
    else if (*commandLine_.managementClientGroup == "wheel") gid = 0;  // BSD's administrators
    if (!gid || *gid != peer.gid) return false;
  }
  return true;
}

bool OpenVPNAdapter::acceptHelper() {
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  if (!peerAllowed(fd)) {
    emitLog('W', "MANAGEMENT: client refused: not the user and group the command line allows");
    close(fd);
    return false;
  }
  helperFd_ = fd;
  helperConnected_ = true;
  closeFd(listenFd_);  // exactly one client
  emitLog('I', "MANAGEMENT: Client connected from " + commandLine_.managementPath);
  openTunnel();
  return true;
}

void OpenVPNAdapter::openTunnel() {
  std::string name = tap_ ? commandLine_.dev.value_or(configuration_.dev.value_or("tap"))
                          : commandLine_.devNode.value_or(configuration_.devNode.value_or("utun"));
  sendControl({{">OPENTUN:" + name}, kOpenTunTimeout, [this, name](std::optional<std::string> response, int fd) {
                 const bool open = response && !response->empty();
                 // openvpn attaches to a persistent TUN device by name; a TAP run's frames go
                 // through the relay.
                 if (fd >= 0 && !(tap_ && open)) close(fd);
                 if (!open) {
                   emitLog('F', "ERROR: Cannot open TUN/TAP dev " + name + ": the helper did not open it");
                   exitStatus_ = 1;
                   done_ = true;
                   return;
                 }
                 deviceName_ = *response;
                 if (!tap_) SocketFilter::removeLeftover(deviceName_);
                 if (tap_) {
                   std::string error = fd < 0 ? "the helper sent no descriptor" : "";
                   if (fd >= 0) tapRelay_ = TapRelay::open(fd, runUid_, error);
                   if (!tapRelay_) {
                     emitLog('F', "ERROR: Cannot open TUN/TAP dev " + deviceName_ + ": " + error);
                     exitStatus_ = 1;
                     finishAfterOpenVPN();
                     return;
                   }
                   routerAdvertisements_ = RouterAdvertisementWatch::open(static_cast<int>(if_nametoindex(deviceName_.c_str())));
                 }
                 if (!startOpenVPN()) {
                   exitStatus_ = 1;
                   finishAfterOpenVPN();
                 }
               }});
}

bool OpenVPNAdapter::startOpenVPN() {
  // The command line is there for every user to read; it names only a descriptor number.
  auto hook = [this](const std::string& kind) {
    return quoteConfigurationWord(settings_.selfPath) + " --tamberlyn-hook " + kind + " " +
           std::to_string(kHookDescriptor);
  };
  std::vector<std::string> args = {settings_.openvpnPath, "--config", privateDir_ + "/openvpn.conf"};
  args.insert(args.end(), commandLine_.passThrough.begin(), commandLine_.passThrough.end());
  std::vector<std::string> own = {"--dev", tapRelay_ ? tapRelay_->name() : deviceName_, "--dev-type", tap_ ? "tap" : "tun", "--disable-dco",
                                  "--management", openvpnManagementPath_, "unix", "--ifconfig-noexec",
                                  "--route-noexec", "--script-security", "2", "--up", hook("up"), "--down",
                                  hook("down"), "--route-up", hook("route-up")};
  args.insert(args.end(), own.begin(), own.end());
  for (const char* kind : {"route-pre-down", "ipchange"}) {
    if (configuration_.scripts.count(kind)) {
      args.push_back(std::string("--") + kind);
      args.push_back(hook(kind));
    }
  }
  if (configuration_.verifyServer || configuration_.scripts.count("tls-verify")) {
    args.push_back("--tls-verify");
    args.push_back(hook("tls-verify"));
    if (configuration_.verifyServer) {
      args.push_back("--tls-export-cert");
      args.push_back(certificateDir_);
    }
  }

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(output[0]);
    close(output[1]);
    closeFd(openvpnHookEnd_);
    return false;
  }
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDIN_FILENO);
    // The only descriptor openvpn inherits beside its standard ones; it hands it to its scripts.
    if (openvpnHookEnd_ == kHookDescriptor ? fcntl(kHookDescriptor, F_SETFD, 0) != 0
                                           : dup2(openvpnHookEnd_, kHookDescriptor) != kHookDescriptor)
      _exit(126);
    if (runGid_ && runUid_) {
      if (setgroups(0, nullptr) != 0 || setgid(*runGid_) != 0 || setuid(*runUid_) != 0) _exit(126);
    }
    // Set after the change of user, which clears it; openvpn must not outlive the adapter.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  closeFd(openvpnHookEnd_);
  // Hooks inherit openvpn's output: a read must never wait for one that outlives openvpn.
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  childOutputFd_ = output[0];
  childPid_ = pid;
  emitLog('I', std::string("Started openvpn as ") + (runUid_ ? settings_.daemonUser : std::string("root")) +
                   " on device " + deviceName_);
  connectDeadline_ = Clock::now() + kOpenVPNConnectTimeout;
  nextConnectAttempt_ = Clock::now() + 50ms;
  return true;
}

void OpenVPNAdapter::connectToOpenVPN() {
  auto address = unixAddress(openvpnManagementPath_);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !address) {
    closeFd(fd);
    return;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
    close(fd);
    nextConnectAttempt_ = Clock::now() + 100ms;
    if (Clock::now() > connectDeadline_) {
      emitLog('F', "ERROR: openvpn's management interface did not come up");
      kill(childPid_, SIGTERM);
      connectDeadline_ = Clock::time_point::max();
    }
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  openvpnFd_ = fd;
  for (const auto& line : pendingForOpenVPN_) sendToOpenVPN(line);
  pendingForOpenVPN_.clear();
}

int OpenVPNAdapter::pollTimeout() const {
  auto now = Clock::now();
  Clock::time_point next = now + 1s;
  if (listenFd_ >= 0) next = std::min(next, acceptDeadline_);
  if (childPid_ > 0 && openvpnFd_ < 0 && !childStatus_) next = std::min(next, nextConnectAttempt_);
  if (controlOutstanding_ && !controlQueue_.empty()) next = std::min(next, controlQueue_.front().deadline);
  if (routeDelayDeadline_) next = std::min(next, *routeDelayDeadline_);
  if (serverCertificateDeadline_) next = std::min(next, *serverCertificateDeadline_);
  if (killDeadline_) next = std::min(next, *killDeadline_);
  if (auto nudge = remoteQueryNudge_.due()) next = std::min(next, *nudge);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(0, ms));
}

void OpenVPNAdapter::checkDeadlines() {
  auto now = Clock::now();
  if (listenFd_ >= 0 && now >= acceptDeadline_) {
    emitLog('F', "ERROR: no management client connected");
    closeFd(listenFd_);
    done_ = true;
  }
  if (childPid_ > 0 && openvpnFd_ < 0 && !childStatus_ && now >= nextConnectAttempt_) connectToOpenVPN();
  if (controlOutstanding_ && !controlQueue_.empty() && now >= controlQueue_.front().deadline) {
    emitLog('N', "ERROR: the helper did not answer " + controlQueue_.front().lines.back());
    controlResponse("\x01timeout");
  }
  if (routeDelayDeadline_ && now >= *routeDelayDeadline_) {
    emitLog('W', "No route-delay-release came; adding the routes now");
    routeDelayReleased_ = true;
  }
  if (serverCertificateDeadline_ && now >= *serverCertificateDeadline_) {
    serverCertificateDeadline_.reset();
    emitLog('N', "ERROR: the server certificate was not verified in time");
    jobStepRunning_ = false;
    finishJob(1);
  }
  // An empty line ends openvpn's idle wait after an answered remote query.
  while (remoteQueryNudge_.take(now)) sendToOpenVPN("");
  if (killDeadline_ && now >= *killDeadline_ && childPid_ > 0 && !childStatus_) {
    kill(childPid_, SIGKILL);
    killDeadline_.reset();
  }
  runJobs();
}

void OpenVPNAdapter::loop() {
  while (!done_) {
    std::vector<pollfd> fds;
    auto add = [&](int fd) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    };
    add(signalFd_);
    add(parentFd_);
    add(listenFd_);
    add(helperFd_);
    add(openvpnFd_);
    add(childOutputFd_);
    add(hookChannelFd_);
    if (routerAdvertisements_) add(routerAdvertisements_->fd());
    for (auto& client : hookClients_)
      if (!client.queued) add(client.fd);
    const bool filterOpen = socketFilter_ && !socketFilterRequested_;
    if (filterOpen) {
      add(socketFilter_->childFd());
      add(socketFilter_->deviceFd());
    }
    int n = poll(fds.data(), fds.size(), pollTimeout());
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == signalFd_) readSignals();
      else if (p.fd == parentFd_) parentGone();
      else if (p.fd == listenFd_) acceptHelper();
      else if (p.fd == helperFd_) readHelper();
      else if (p.fd == openvpnFd_) readOpenVPN();
      else if (p.fd == childOutputFd_) readChildOutput();
      else if (p.fd == hookChannelFd_) readHookChannel(p.revents);
      else if (routerAdvertisements_ && p.fd == routerAdvertisements_->fd())
        for (const auto& line : routerAdvertisements_->read()) emitLog('I', line);
      else if (filterOpen && socketFilter_ && p.fd == socketFilter_->childFd()) socketFilter_->readChild();
      else if (filterOpen && socketFilter_ && p.fd == socketFilter_->deviceFd()) socketFilter_->readDevice();
      else
        for (auto& client : hookClients_)
          if (client.fd == p.fd) readHook(client);
    }
    std::erase_if(hookClients_, [](const HookClient& c) { return c.fd < 0; });
    checkDeadlines();
  }
}

void OpenVPNAdapter::readSignals() {
  signalfd_siginfo info{};
  while (read(signalFd_, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGCHLD) {
      int status = 0;
      while (true) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (pid == childPid_) childExited(status);
      }
    } else if (childPid_ > 0 && !childStatus_ && info.ssi_signo == SIGHUP) {
      kill(childPid_, SIGHUP);  // openvpn's restart
    } else if (childPid_ > 0 && !childStatus_) {
      kill(childPid_, SIGTERM);
      if (!killDeadline_) killDeadline_ = Clock::now() + kTerminateTimeout;
    } else if (childPid_ <= 0) {
      done_ = true;
    }
  }
}

void OpenVPNAdapter::childExited(int status) {
  childStatus_ = status;
  exitStatus_ = WIFEXITED(status) && !routesFailed_ ? WEXITSTATUS(status) : 1;
  readChildOutput();
  closeFd(childOutputFd_);
  if (openvpnFd_ >= 0) readOpenVPN();
  closeFd(openvpnFd_);
  // Its last notifications, which a hold released early kept back.
  for (const auto& kept : earlyHoldRelease_.takeAll()) handleOpenVPNLine(kept, true);
  // A hook whose openvpn has gone has nobody left to answer.
  while (!jobs_.empty()) {
    closeFd(jobs_.front().fd);
    jobs_.pop_front();
  }
  jobStepRunning_ = false;
  routeDelayDeadline_.reset();
  serverCertificateDeadline_.reset();
  finishAfterOpenVPN();
}

void OpenVPNAdapter::finishAfterOpenVPN() {
  if (finishing_) return;
  finishing_ = true;
  tapRelay_.reset();
  routerAdvertisements_.reset();
  socketFilter_.reset();
  if (deviceName_.empty()) {
    done_ = true;
    return;
  }
  sendControl({{">CLOSETUN:" + deviceName_}, kCloseTunTimeout, [this](std::optional<std::string> response, int fd) {
                 if (fd >= 0) close(fd);
                 closeTunAcknowledged_ = response && *response == "0";
                 if (!closeTunAcknowledged_) removeLeftDevice();
                 done_ = true;
               }});
}

void OpenVPNAdapter::removeLeftDevice() {
  // Only the device the helper named for this run, and only while it is still a TUN/TAP device.
  if (deviceName_.empty() || deviceName_.size() >= IFNAMSIZ) return;
  if (if_nametoindex(deviceName_.c_str()) == 0) return;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ifreq request{};
  std::memcpy(request.ifr_name, deviceName_.c_str(), deviceName_.size());
  request.ifr_flags = static_cast<short>((tap_ ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  if (ioctl(fd, TUNSETIFF, &request) == 0 && ioctl(fd, TUNSETPERSIST, 0) == 0) {
    emitLog('I', "Removed device " + deviceName_ + " that the helper did not close");
  }
  close(fd);
}

void OpenVPNAdapter::enableSocketFilter() {
  std::string refusal;
  if (tap_) refusal = "not built for TAP devices";
  else if (socketFilter_) refusal = "enabled already";
  else if (deviceName_.empty() || finishing_ || childPid_ <= 0 || childStatus_) refusal = "no tunnel is up";
  std::string error;
  if (refusal.empty()) {
    socketFilter_ = SocketFilter::open(deviceName_, error);
    if (!socketFilter_) refusal = error;
  }
  if (!refusal.empty()) {
    // Not an "ERROR:" log line: the application takes those as the end of the connection.
    emitLog('W', "No socket filter: " + refusal);
    sendToHelper("ERROR: socket filter: " + refusal);
    return;
  }
  socketFilterRequested_ = true;
  sendControl({{">OPENSF:" + deviceName_}, kSocketFilterTimeout, [this](std::optional<std::string> response, int fd) {
                 socketFilterRequested_ = false;
                 if (!socketFilter_ || finishing_ || !response || *response != "1" || fd < 0) {
                   if (fd >= 0) close(fd);
                   socketFilter_.reset();
                   emitLog('W', "No socket filter: the helper opened none");
                   sendToHelper("ERROR: socket filter: the helper opened none");
                   return;
                 }
                 socketFilter_->attach(fd);
                 emitLog('I', "Socket filter open on " + deviceName_);
                 sendToHelper("SUCCESS: socket-filter enabled");
               }});
}

void OpenVPNAdapter::disableSocketFilter() {
  if (!socketFilter_) {
    sendToHelper("ERROR: socket filter: not enabled");
    return;
  }
  // The child's packets stop at once; the table goes once the helper has its end back.
  socketFilterRequested_ = true;
  sendControl({{">CLOSESF:" + deviceName_}, kSocketFilterTimeout, [this](std::optional<std::string>, int fd) {
                 if (fd >= 0) close(fd);
                 socketFilterRequested_ = false;
                 socketFilter_.reset();
                 emitLog('I', "Socket filter closed on " + deviceName_);
                 sendToHelper("SUCCESS: socket-filter disabled");
               }});
}

void OpenVPNAdapter::helperGone() {
  if (helperClosed_) return;
  helperClosed_ = true;
  closeFd(helperFd_);
  for (int fd : receivedDescriptors_) close(fd);
  receivedDescriptors_.clear();
  socketFilter_.reset();
  // Requests waiting for the helper fail now; the ones behind them fail as they are sent.
  if (controlOutstanding_) controlResponse("\x01gone");
  if (childPid_ > 0 && !childStatus_) {
    kill(childPid_, SIGTERM);
    if (!killDeadline_) killDeadline_ = Clock::now() + kTerminateTimeout;
  } else if (childPid_ <= 0 && !finishing_) {
    done_ = true;
  }
}

void OpenVPNAdapter::parentGone() {
  closeFd(parentFd_);
  // Nobody is left to remove the profile and its keys until the helper's next start; openvpn
  // has read what it needs, and is stopped now as for a helper that went.
  std::error_code ec;
  std::filesystem::remove_all(connectionFolder_, ec);
  emitLog('W', "The helper has ended: its connection folder is removed");
  helperGone();
}

void OpenVPNAdapter::readHelper() {
  char buffer[16384];
  char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(helperFd_, &message, MSG_CMSG_CLOEXEC);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        receivedDescriptors_.push_back(fd);
      }
    }
  }
  if (n <= 0) {
    helperGone();
    return;
  }
  std::vector<std::string> lines;
  if (!helperLines_.add({buffer, static_cast<std::size_t>(n)}, lines))
    emitLog('N', "NOTE: a line from the helper longer than " + std::to_string(kMaximumManagementLine) + " bytes is dropped");
  for (const auto& line : lines) handleHelperLine(line);
}

void OpenVPNAdapter::handleHelperLine(const std::string& raw) {
  const HelperLine line = HelperLine::read(raw);
  switch (line.kind) {
    case HelperLine::Kind::Blank:
      return;
    case HelperLine::Kind::ControlResponse:
      controlResponse(line.text);
      return;
    case HelperLine::Kind::VerifyServer:
      if (!serverCertificateDeadline_) {
        sendToHelper("ERROR: no server certificate is waiting for verification");
        return;
      }
      serverCertificateDeadline_.reset();
      jobStepRunning_ = false;
      sendToHelper("SUCCESS: verifyserver");
      if (line.accepted) {
        jobs_.front().steps.pop_front();
      } else {
        emitLog('N', "VERIFY ERROR: the server certificate was not accepted");
        finishJob(1);
      }
      return;
    case HelperLine::Kind::RouteDelayRelease:
      routeDelayReleased_ = true;
      sendToHelper("SUCCESS: route-delay released");
      return;
    case HelperLine::Kind::SocketFilterEnable:
      enableSocketFilter();
      return;
    case HelperLine::Kind::SocketFilterDisable:
      disableSocketFilter();
      return;
    case HelperLine::Kind::ForOpenVPN:
      break;
  }
  if (line.log) logOn_ = *line.log;
  if (line.state) stateOn_ = *line.state;
  if (childStatus_) return;
  if (line.text == "hold release") earlyHoldRelease_.helperReleases();
  if (openvpnFd_ < 0) {
    pendingForOpenVPN_.push_back(line.text);
  } else {
    sendToOpenVPN(line.text);
  }
  if (line.text.rfind("remote ", 0) == 0) remoteQueryNudge_.answered();
}

void OpenVPNAdapter::readOpenVPN() {
  char buffer[16384];
  while (openvpnFd_ >= 0) {
    ssize_t n = read(openvpnFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      closeFd(openvpnFd_);
      return;
    }
    std::vector<std::string> lines;
    if (!openvpnLines_.add({buffer, static_cast<std::size_t>(n)}, lines))
      emitLog('N', "NOTE: a management line of openvpn longer than " + std::to_string(kMaximumManagementLine) + " bytes is dropped");
    for (const auto& line : lines) handleOpenVPNLine(line);
  }
}

void OpenVPNAdapter::handleOpenVPNLine(const std::string& given, bool released) {
  // Whoever reads the lines knows the helper's device, not the relay's.
  const std::string line = tapRelay_ && !released ? replacedDeviceName(given, tapRelay_->name(), deviceName_) : given;
  const auto read = OpenVPNManagementLine::read(line);
  // A tunnel without its routes is not connected, whatever openvpn says before it ends.
  if (routesFailed_ && read.connected) return;
  // Stock openvpn completes (and says so in its log) only after the routes; so does this one.
  if (routesPending_ && (read.connected || read.completion)) {
    heldUntilRoutes_.push_back(line);
    return;
  }
  if (read.log && (RemoteQueryNudge::isEcho(read.log->text) || (!released && earlyHoldRelease_.ownLogEcho(read.log->text))))
    return;
  if (!released) {
    if (line.rfind(">REMOTE:", 0) == 0) remoteQueryNudge_.asked();
    bool releaseOpenVPN = false;
    const auto action = earlyHoldRelease_.fromOpenVPN(line, releaseOpenVPN);
    if (releaseOpenVPN) sendToOpenVPN("hold release");
    if (action == EarlyHoldRelease::Action::keep) return;
    if (action == EarlyHoldRelease::Action::drop) {
      for (const auto& kept : earlyHoldRelease_.takeReleased()) handleOpenVPNLine(kept, true);
      return;
    }
  }
  sendToHelper(line);
  for (const auto& added : read.addedLines) sendToHelper(added);
  for (const auto& words : read.pushedOptions) pushedRedirect_.add(words);
  if (read.log && childPid_ > 0 && !childStatus_) {
    if (auto local = tcpLocalAddressLine(read.log->text, childPid_))
      sendToHelper(ManagementLogMessage{read.log->time, read.log->flags, *local}.line());
  }
  if (!released)
    for (const auto& kept : earlyHoldRelease_.takeReleased()) handleOpenVPNLine(kept, true);
}

void OpenVPNAdapter::readChildOutput() {
  char buffer[16384];
  while (childOutputFd_ >= 0) {
    ssize_t n = read(childOutputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      closeFd(childOutputFd_);
      break;
    }
    std::vector<std::string> lines;
    if (!childOutput_.add({buffer, static_cast<std::size_t>(n)}, lines))
      emitLog('N', "NOTE: an output line of openvpn longer than " + std::to_string(kMaximumManagementLine) + " bytes is dropped");
    for (auto line : lines) {
      if (RemoteQueryNudge::isEcho(line) || earlyHoldRelease_.ownOutputEcho(line)) continue;
      notePushedOptions(line);
      // Said of the configuration the helper handed over, not of the private copy.
      line = namingHandedConfiguration(std::move(line), privateDir_ + "/openvpn.conf", commandLine_.configPath,
                                       configurationLines_);
      writeAll(STDOUT_FILENO, (tapRelay_ ? replacedDeviceName(line, tapRelay_->name(), deviceName_) : line) + "\n");
    }
  }
  // The last words of an openvpn that ended without a line end.
  if (auto rest = childOutput_.takeRest(); !rest.empty()) writeAll(STDOUT_FILENO, rest + "\n");
}

void OpenVPNAdapter::notePushedOptions(std::string_view outputLine) {
  // openvpn writes its output before it runs a hook, while its management lines may wait in its
  // buffer until the hook is done: the route-up hook's redirect comes from here.
  static constexpr std::string_view kPush = "PUSH: Received control message: ";
  const auto at = outputLine.find(kPush);
  if (at == std::string_view::npos) return;
  static constexpr std::string_view kPushed = "tamberlyn_pushed_option:";
  for (const auto& text : privateLogTexts(outputLine.substr(at)))
    if (text.rfind(kPushed, 0) == 0) pushedRedirect_.add(splitConfigurationWords(text.substr(kPushed.size())));
}

void OpenVPNAdapter::readHookChannel(short events) {
  char byte;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(hookChannelFd_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  std::vector<int> received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.push_back(fd);
    }
  }
  if (n <= 0 && received.empty() && (n < 0 || (events & POLLHUP))) {
    closeFd(hookChannelFd_);  // openvpn and every hook are gone
    return;
  }
  // One Unix stream socket, made by a process of ours or of openvpn's user.
  int fd = received.size() == 1 && !(message.msg_flags & MSG_CTRUNC) ? received.front() : -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool allowed = fd >= 0 && socketOption(fd, SO_DOMAIN) == AF_UNIX && socketOption(fd, SO_TYPE) == SOCK_STREAM &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                       (peer.uid == 0 || peer.uid == geteuid() || (runUid_ && peer.uid == *runUid_));
  if (!allowed || childStatus_) {
    for (int r : received) close(r);
    if (!childStatus_) emitLog('W', "Hook request refused: it came without a connection of its own");
    return;
  }
  hookClients_.push_back({fd, {}, false});
}

void OpenVPNAdapter::readHook(HookClient& client) {
  char buffer[16384];
  ssize_t n = read(client.fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  constexpr std::size_t kLimit = 1 << 20;
  if (n <= 0 || client.input.size() + static_cast<std::size_t>(n) > kLimit) {
    closeFd(client.fd);
    return;
  }
  client.input.append(buffer, static_cast<std::size_t>(n));
  bool malformed = false;
  auto request = HookRequest::decode(client.input, malformed);
  if (malformed) {
    closeFd(client.fd);
    return;
  }
  if (!request) return;
  if (request->breaksLines()) {
    emitLog('W', "Hook request refused: a line break or NUL in what it carries");
    closeFd(client.fd);
    return;
  }
  client.queued = true;
  // What openvpn wrote before it ran this hook, the server's pushed options among it.
  readChildOutput();
  // The end of the tunnel ends a route setup that still waits for its release.
  if (request->kind == "down" && routesPending_ && !jobs_.empty() && jobs_.front().kind == "route-up" && !jobStepRunning_) {
    jobs_.pop_front();
    routesPending_ = false;
    heldUntilRoutes_.clear();
    routeDelayDeadline_.reset();
  }
  jobs_.push_back(makeJob(client.fd, *request));
  client.fd = -1;  // the job owns it now
  runJobs();
}

void OpenVPNAdapter::addScriptStep(HookJob& job, const std::string& kind, const HookRequest& request) {
  auto script = configuration_.scripts.find(kind);
  if (script == configuration_.scripts.end()) return;
  if (scriptSecurity_ < 2) {
    job.steps.push_back({Step::Kind::Log, {}, {}, false,
                         "WARNING: External program may not be called unless '--script-security 2' or higher is enabled."});
    return;
  }
  CommandWords words = splitConfigurationWords(script->second);
  if (words.empty()) return;
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  ScriptEnvironment environment = rootScriptEnvironment(request.environment);
  environment["script_type"] = kind;
  job.steps.push_back({Step::Kind::Execute, words, environment, false, {}});
}

OpenVPNAdapter::HookJob OpenVPNAdapter::makeJob(int fd, const HookRequest& given) {
  // Commands and scripts name the helper's device, not the relay's.
  HookRequest request = given;
  if (auto dev = request.environment.find("dev"); tapRelay_ && dev != request.environment.end() && dev->second == tapRelay_->name())
    dev->second = deviceName_;
  HookJob job;
  job.fd = fd;
  job.kind = request.kind;
  auto execute = [&](const CommandWords& words, bool ignoreFailure) {
    job.steps.push_back({Step::Kind::Log, {}, {}, false, joinConfigurationWords(words)});
    job.steps.push_back({Step::Kind::Execute, words, std::nullopt, ignoreFailure, {}});
  };
  const auto& env = request.environment;
  if (request.kind == "up") {
    upEnvironment_ = env;
    auto local = env.find("ifconfig_local");
    emitState("ASSIGN_IP", local == env.end() ? "" : local->second);
    for (const auto& words : interfaceCommands(env)) execute(words, false);
    addScriptStep(job, "up", request);
  } else if (request.kind == "route-up") {
    if (configuration_.routeDelayAuto) job.steps.push_back({Step::Kind::WaitRouteDelay, {}, {}, false, {}});
    if (auto gateway = env.find("route_vpn_gateway"); gateway != env.end() && !gateway->second.empty()) {
      job.steps.push_back({Step::Kind::Log, {}, {}, false, "tamberlyn_route-gateway=" + gateway->second});
    }
    RedirectGateway redirect = configuration_.refusesPushedRedirect ? RedirectGateway{} : pushedRedirect_;
    for (const auto& words : configuration_.redirectGateway) redirect.add(words);
    std::string note;
    auto routes = redirectGatewayCommands(env, redirect, note);
    if (!note.empty()) job.steps.push_back({Step::Kind::Log, {}, {}, false, note});
    auto listed = routeCommands(env, true);
    routes.insert(routes.end(), listed.begin(), listed.end());
    for (const auto& words : routes) execute(words, false);
    addedRoutes_.insert(addedRoutes_.end(), routes.begin(), routes.end());
    addScriptStep(job, "route-up", request);
    job.steps.push_back({Step::Kind::StopOpenVPNOnFailure, {}, {}, false, {}});
  } else if (request.kind == "down") {
    for (auto it = addedRoutes_.rbegin(); it != addedRoutes_.rend(); ++it) {
      CommandWords words = *it;
      words[1] = "delete";
      execute(words, true);
    }
    addedRoutes_.clear();
    pushedRedirect_ = {};
    if (upEnvironment_) {
      for (const auto& words : interfaceRouteCommands(*upEnvironment_, false)) execute(words, true);
      upEnvironment_.reset();
    }
    addScriptStep(job, "down", request);
    routeDelayReleased_ = false;
  } else if (request.kind == "tls-verify") {
    auto cert = env.find("peer_cert");
    if (configuration_.verifyServer && !request.arguments.empty() && request.arguments[0] == "0") {
      Step step{Step::Kind::ServerCertificate, {}, {}, false, {}};
      if (cert != env.end()) {
        // Only a file openvpn wrote into the adapter's own certificate folder is read.
        std::filesystem::path path = std::filesystem::weakly_canonical(cert->second);
        if (path.parent_path() == std::filesystem::weakly_canonical(certificateDir_)) {
          std::ifstream in(path, std::ios::binary);
          std::stringstream text;
          text << in.rdbuf();
          step.text = text.str();
        }
      }
      job.steps.push_back(step);
    }
    addScriptStep(job, "tls-verify", request);
  } else if (request.kind == "route-pre-down" || request.kind == "ipchange") {
    addScriptStep(job, request.kind, request);
  }
  return job;
}

void OpenVPNAdapter::finishJob(int status) {
  if (jobs_.empty()) return;
  HookJob job = std::move(jobs_.front());
  jobs_.pop_front();
  bool stopOpenVPN = status != 0 && !job.steps.empty() && job.steps.back().kind == Step::Kind::StopOpenVPNOnFailure;
  if (status != 0) emitLog('N', "ERROR: the " + job.kind + " step failed; the connection cannot go on");
  if (stopOpenVPN) {
    routesFailed_ = true;
    if (openvpnFd_ >= 0) sendToOpenVPN("signal SIGTERM");
  }
  std::string reply = std::to_string(status) + "\n";
  if (job.fd >= 0) writeAll(job.fd, reply);
  closeFd(job.fd);
  if (routesPending_ && job.kind == "route-up") {
    routesPending_ = false;
    if (status == 0)
      for (const auto& line : heldUntilRoutes_) sendToHelper(line);
    heldUntilRoutes_.clear();
  }
}

void OpenVPNAdapter::runJobs() {
  while (!jobs_.empty() && !jobStepRunning_) {
    HookJob& job = jobs_.front();
    if (job.steps.empty()) {
      finishJob(0);
      continue;
    }
    Step& step = job.steps.front();
    switch (step.kind) {
      case Step::Kind::Log:
        emitLog('I', step.text);
        job.steps.pop_front();
        break;
      case Step::Kind::StopOpenVPNOnFailure:
        job.steps.pop_front();
        break;
      case Step::Kind::WaitRouteDelay:
        if (routeDelayReleased_) {
          routeDelayDeadline_.reset();
          job.steps.pop_front();
        } else {
          if (!routeDelayDeadline_) routeDelayDeadline_ = Clock::now() + kRouteDelayTimeout;
          // openvpn's event loop stands still while it waits for a hook, and what the release
          // waits for may need the tunnel (a TAP address by DHCP). So openvpn goes on now, as
          // its own route delay lets it, and only its CONNECTED waits for the routes.
          if (job.fd >= 0) {
            writeAll(job.fd, "0\n");
            closeFd(job.fd);
            routesPending_ = true;
          }
          return;
        }
        break;
      case Step::Kind::ServerCertificate: {
        if (step.text.empty() || helperClosed_) {
          finishJob(1);
          break;
        }
        const std::vector<std::uint8_t> bytes(step.text.begin(), step.text.end());
        sendToHelper(">SERVER_CERT:" + platform::base64URLSafeEncode(bytes));
        serverCertificateDeadline_ = Clock::now() + kServerCertificateTimeout;
        jobStepRunning_ = true;
        return;
      }
      case Step::Kind::Execute: {
        std::vector<std::string> lines;
        if (step.environment) {
          for (const auto& [name, value] : *step.environment) {
            lines.push_back("EXECUTE-ENV:" + quoteConfigurationWord(name + "=" + value));
          }
        }
        lines.push_back(">EXECUTE:" + joinConfigurationWords(step.words));
        jobStepRunning_ = true;
        CommandWords words = step.words;
        bool ignoreFailure = step.ignoreFailure;
        sendControl({lines, kExecuteTimeout, [this, words, ignoreFailure](std::optional<std::string> response, int fd) {
                       if (fd >= 0) close(fd);
                       jobStepRunning_ = false;
                       if (jobs_.empty()) return;
                       int status = -1;
                       if (response) {
                         auto [p, ec] = std::from_chars(response->data(), response->data() + response->size(), status);
                         if (ec != std::errc() || p != response->data() + response->size()) status = -1;
                       }
                       // A route a killed run left behind is what this command wants.
                       if (status > 0 && !ignoreFailure && words.size() > 1 && words.front() == "/sbin/route" &&
                           routeIsPresent(CommandWords(words.begin() + 1, words.end()))) {
                         emitLog('I', "The route is present already: " + joinConfigurationWords(words));
                         status = 0;
                       }
                       if (status != 0 && !ignoreFailure) {
                         emitLog('N', "ERROR: " + words.front() + (status == -1 && response
                                                                        ? " was refused by the helper (control-response -1)"
                                                                        : " failed with status " + std::to_string(status)));
                         finishJob(1);
                         return;
                       }
                       jobs_.front().steps.pop_front();
                     }});
        return;
      }
    }
  }
}

void OpenVPNAdapter::sendControl(ControlRequest request) {
  controlQueue_.push_back(std::move(request));
  if (!controlOutstanding_) sendNextControl();
}

void OpenVPNAdapter::sendNextControl() {
  while (!controlQueue_.empty() && !controlOutstanding_) {
    if (helperClosed_ || helperFd_ < 0) {
      auto request = std::move(controlQueue_.front());
      controlQueue_.pop_front();
      request.done(std::nullopt, -1);
      continue;
    }
    auto& request = controlQueue_.front();
    request.deadline = Clock::now() + request.timeout;
    controlOutstanding_ = true;
    for (const auto& line : request.lines) sendToHelper(line);
  }
}

void OpenVPNAdapter::controlResponse(const std::string& value) {
  if (!controlOutstanding_ || controlQueue_.empty()) return;
  auto request = std::move(controlQueue_.front());
  controlQueue_.pop_front();
  controlOutstanding_ = false;
  int fd = -1;
  if (!receivedDescriptors_.empty()) {
    fd = receivedDescriptors_.front();
    receivedDescriptors_.pop_front();
  }
  std::optional<std::string> response;
  if (value.empty() || value.front() != '\x01') response = value;
  request.done(response, fd);
  sendNextControl();
  runJobs();
}

void OpenVPNAdapter::sendToHelper(const std::string& line) {
  if (helperFd_ < 0) return;
  if (!writeAll(helperFd_, line + "\r\n")) helperGone();
}

void OpenVPNAdapter::sendToOpenVPN(const std::string& line) {
  if (openvpnFd_ < 0) return;
  if (!writeAll(openvpnFd_, line + "\n")) closeFd(openvpnFd_);
}

void OpenVPNAdapter::emitLog(char flag, const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%lld.%06ld %x ", static_cast<long long>(now.tv_sec),
                static_cast<long>(now.tv_usec), flag == 'I' ? 1u : 0u);
  writeAll(STDOUT_FILENO, std::string(stamp) + text + "\n");
  if (logOn_) sendToHelper(ManagementLogMessage{std::to_string(static_cast<long long>(now.tv_sec)), std::string(1, flag), text}.line());
}

void OpenVPNAdapter::emitState(const std::string& state, const std::string& localAddress) {
  if (stateOn_) sendToHelper(">STATE:" + nowSeconds() + "," + state + ",," + localAddress + ",,,,");
}

}  // namespace platform
