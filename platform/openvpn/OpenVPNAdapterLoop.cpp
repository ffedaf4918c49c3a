// The poll loop over every descriptor the adapter watches, and the deadlines it keeps.
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace platform {

using namespace adapter_detail;

// Gives the time to the nearest deadline that is armed, and at most one second. With a route delay
// due in 300 ms and a kill in 800 ms, poll waits 300 ms.
int OpenVPNAdapter::pollTimeout() const {
  auto now = Clock::now();
  Clock::time_point next = now + 1s;
  if (listenFd_ >= 0) next = std::min(next, acceptDeadline_);
  if (openvpnListenFd_ >= 0) next = std::min(next, connectDeadline_);
  if (controlOutstanding_ && !controlQueue_.empty()) next = std::min(next, controlQueue_.front().deadline);
  if (routeDelayDeadline_) next = std::min(next, *routeDelayDeadline_);
  if (serverCertificateDeadline_) next = std::min(next, *serverCertificateDeadline_);
  if (killDeadline_) next = std::min(next, *killDeadline_);
  if (auto nudge = remoteQueryNudge_.due()) next = std::min(next, *nudge);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  // A deadline 50 ms in the past would give -50, and poll takes a negative timeout as waiting
  // without end.
  return static_cast<int>(std::max<long long>(0, ms));
}

// Runs after the descriptors of the same round were served, so an answer that has just arrived
// still counts before its deadline is looked at.
void OpenVPNAdapter::checkDeadlines() {
  auto now = Clock::now();
  if (listenFd_ >= 0 && now >= acceptDeadline_) {
    emitLog('F', "ERROR: no management client connected");
    closeFd(listenFd_);
    done_ = true;
  }
  if (openvpnListenFd_ >= 0 && now >= connectDeadline_) {
    emitLog('F', "ERROR: openvpn's management interface did not come up");
    closeFd(openvpnListenFd_);
    // The loop goes on: done_ is set only after SIGCHLD has led through childExited to the closing
    // of the device.
    if (childPid_ > 0 && !childStatus_) kill(childPid_, SIGTERM);
  }
  if (controlOutstanding_ && !controlQueue_.empty() && now >= controlQueue_.front().deadline) {
    emitLog('N', "ERROR: the helper did not answer " + controlQueue_.front().lines.back());
    controlResponse("\x01timeout");
  }
  if (routeDelayDeadline_ && now >= *routeDelayDeadline_) {
    emitLog('W', "No route-delay-release came; adding the routes now");
    // runJobs below sees the flag in this same pass, takes the waiting step off and clears the
    // deadline.
    routeDelayReleased_ = true;
  }
  if (serverCertificateDeadline_ && now >= *serverCertificateDeadline_) {
    serverCertificateDeadline_.reset();
    emitLog('N', "ERROR: the server certificate was not verified in time");
    // Cleared before the job ends, so that runJobs below can start the next one.
    jobStepRunning_ = false;
    finishJob(1);
  }
  // An empty line ends openvpn's idle wait after an answered remote query.
  while (remoteQueryNudge_.take(now)) sendToOpenVPN("");
  if (killDeadline_ && now >= *killDeadline_ && childPid_ > 0 && !childStatus_) {
    kill(childPid_, SIGKILL);
    // SIGKILL is sent once; what remains is to wait for SIGCHLD.
    killDeadline_.reset();
  }
  // This call moves the queue on after a helper's answer, as the callbacks only record the result.
  runJobs();
}

void OpenVPNAdapter::loop() {
  while (!done_) {
    // Built anew in each round, because the handlers open and close descriptors. Closed ones are
    // negative and left out.
    std::vector<pollfd> fds;
    auto add = [&](int fd) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    };
    add(signalFd_);
    add(parentFd_);
    add(listenFd_);
    add(helperFd_);
    add(openvpnListenFd_);
    add(openvpnFd_);
    add(childOutputFd_);
    add(hookChannelFd_);
    if (routerAdvertisements_) add(routerAdvertisements_->fd());
    for (auto& client : hookClients_)
      if (!client.queued) add(client.fd);
    // Fixed before poll, so the handlers below go by what was actually watched. socketFilter_ is
    // tested again there, as openvpn's end, handled earlier in the same round, resets it.
    const bool filterOpen = socketFilter_ && !socketFilterRequested_;
    if (filterOpen) {
      add(socketFilter_->childFd());
      add(socketFilter_->deviceFd());
    }
    int n = poll(fds.data(), fds.size(), pollTimeout());
    // After an interruption every revents is still zero, so the round goes straight on to the
    // deadlines.
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == signalFd_) readSignals();
      else if (p.fd == parentFd_) parentGone();
      else if (p.fd == listenFd_) acceptHelper();
      else if (p.fd == helperFd_) readHelper();
      else if (p.fd == openvpnListenFd_) acceptOpenVPN();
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
    // Swept only here, because readHook works on a reference into this vector while it is being
    // walked.
    std::erase_if(hookClients_, [](const HookClient& c) { return c.fd < 0; });
    checkDeadlines();
  }
}

}  // namespace platform
