// openvpn itself: its start, its management interface and output, the signals, its end and the
// device's after it.
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/foundation/Spawn.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/ManagementLines.hpp"
#include "platform/openvpn/OpenVPNLogLines.hpp"
#include "platform/openvpn/TCPLocalEndpoint.hpp"
#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

using namespace adapter_detail;

bool OpenVPNAdapter::startOpenVPN() {
  // The command line is there for every user to read; it names only a descriptor number.
  auto hook = [this](const std::string& kind) {
    return quoteConfigurationWord(settings_.selfPath) + " --tamberlyn-hook " + kind + " " +
           std::to_string(kHookDescriptor);
  };
  // openvpn connects to us once its management interface is up: nothing here waits or retries.
  openvpnListenFd_ = listenUnix(openvpnManagementPath_, 0600, runUid_, runGid_);
  if (openvpnListenFd_ < 0) {
    emitLog('F', std::string("ERROR: Cannot create openvpn's management socket: ") + std::strerror(errno));
    closeFd(openvpnHookEnd_);
    return false;
  }
  std::vector<std::string> args = {settings_.openvpnPath, "--config", privateDir_ + "/openvpn.conf"};
  args.insert(args.end(), commandLine_.passThrough.begin(), commandLine_.passThrough.end());
  std::vector<std::string> own = {"--dev", tapRelay_ ? tapRelay_->name() : deviceName_, "--dev-type", tap_ ? "tap" : "tun", "--disable-dco",
                                  "--management", openvpnManagementPath_, "unix", "--management-client", "--ifconfig-noexec",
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
  SpawnOptions options{.arguments = args,
                       .standardInput = ChildDescriptor::devNull(),
                       .standardOutput = ChildDescriptor::from(output[1]),
                       .standardError = ChildDescriptor::from(output[1]),
                       // The only descriptor openvpn inherits beside its standard ones; it hands it
                       // to its scripts.
                       .keptDescriptors = {{openvpnHookEnd_, kHookDescriptor}},
                       // openvpn must not outlive the adapter.
                       .parentDeathSignal = SIGTERM};
  if (runGid_ && runUid_) options.credentials = SpawnOptions::Credentials{*runUid_, *runGid_, {}};
  int error = 0;
  const auto pid = spawnProcess(options, &error);
  if (!pid) {
    close(output[0]);
    close(output[1]);
    closeFd(openvpnHookEnd_);
    closeFd(openvpnListenFd_);
    emitLog('F', std::string("ERROR: Cannot start openvpn: ") + std::strerror(error));
    return false;
  }
  close(output[1]);
  closeFd(openvpnHookEnd_);
  // Hooks inherit openvpn's output: a read must never wait for one that outlives openvpn.
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  childOutputFd_ = output[0];
  childPid_ = *pid;
  emitLog('I', std::string("Started openvpn as ") + (runUid_ ? settings_.daemonUser : std::string("root")) +
                   " on device " + deviceName_);
  connectDeadline_ = Clock::now() + kOpenVPNConnectTimeout;
  return true;
}

void OpenVPNAdapter::acceptOpenVPN() {
  int fd = accept4(openvpnListenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only openvpn itself, not another process of its user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != childPid_) {
    emitLog('W', "MANAGEMENT: refused a connection that is not from openvpn");
    close(fd);
    return;
  }
  closeFd(openvpnListenFd_);
  openvpnFd_ = fd;
  for (const auto& line : pendingForOpenVPN_) sendToOpenVPN(line);
  pendingForOpenVPN_.clear();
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
  closeFd(openvpnListenFd_);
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

void OpenVPNAdapter::sendToOpenVPN(const std::string& line) {
  if (openvpnFd_ < 0) return;
  if (!writeAll(openvpnFd_, line + "\n")) closeFd(openvpnFd_);
}

}  // namespace platform
