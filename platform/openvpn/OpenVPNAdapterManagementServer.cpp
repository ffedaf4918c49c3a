// The helper's side: the management socket it connects to, its lines, the adapter's requests that
// wait for its "control-response", and the adapter's own log and state lines.
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/foundation/DescriptorPassing.hpp"
#include "platform/openvpn/ManagementLines.hpp"
#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace platform {

using namespace adapter_detail;

int adapter_detail::listenUnix(const std::string& path, mode_t mode, std::optional<uid_t> owner,
                               std::optional<gid_t> group) {
  auto address = unixAddress(path);
  if (!address) return -1;
  // Bound under a name of its own and put in place only once it listens, so that whoever waits
  // for the path to appear may connect at once.
  const std::string staged = path + "~";
  auto stagedAddress = unixAddress(staged);
  for (const std::string& existing : {path, staged}) {
    struct stat st {};
    if (lstat(existing.c_str(), &st) == 0) {
      // A stale socket from an earlier run goes; any other file at the path stays.
      if (!S_ISSOCK(st.st_mode)) return -1;
      unlink(existing.c_str());
    }
  }
  const std::string& bound = stagedAddress ? staged : path;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mode_t old = umask(0077);
  const bool isBound = bind(fd, reinterpret_cast<sockaddr*>(stagedAddress ? &*stagedAddress : &*address), sizeof *address) == 0;
  umask(old);
  if (!isBound || (owner && group && lchown(bound.c_str(), *owner, *group) != 0) || chmod(bound.c_str(), mode) != 0 ||
      listen(fd, 4) != 0 || (stagedAddress && rename(staged.c_str(), path.c_str()) != 0)) {
    const int error = errno;
    if (isBound) unlink(bound.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

namespace {

std::string nowSeconds() { return std::to_string(static_cast<long long>(time(nullptr))); }

}  // namespace

bool OpenVPNAdapter::listenForHelper() {
  listenFd_ = listenUnix(commandLine_.managementPath, 0600, std::nullopt, std::nullopt);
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
  std::vector<int> received;
  ssize_t n =
      receiveWithDescriptors(helperFd_, {reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer}, received);
  receivedDescriptors_.insert(receivedDescriptors_.end(), received.begin(), received.end());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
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
