// openvpn's hooks: their requests on the hooks' socket pair, and the queue of jobs that turns
// each into the helper's ">EXECUTE:" requests, a route delay or a server certificate check.
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/DescriptorPassing.hpp"
#include "platform/net/RouteCommand.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"
#include "platform/openvpn/ScriptEnvironment.hpp"
#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

using namespace adapter_detail;

namespace {

// A failed query gives -1, which equals neither AF_UNIX nor SOCK_STREAM, so a descriptor that is
// not a socket at all fails the caller's comparisons.
int socketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

// Takes one message per call: a byte and, attached to it, the descriptor of a new connection. The
// request itself comes over that connection and is read by readHook. Further messages stay in the
// socket, and poll reports them in the next round.
void OpenVPNAdapter::readHookChannel(short events) {
  std::uint8_t byte;
  std::vector<int> received;
  bool truncated = false;
  ssize_t n = receiveWithDescriptors(hookChannelFd_, {&byte, 1}, received, MSG_DONTWAIT, 4, &truncated);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // A read of zero counts as the end only together with POLLHUP. A message that brought
  // descriptors goes on to the checks below, so that they are closed or adopted.
  if (n <= 0 && received.empty() && (n < 0 || (events & POLLHUP))) {
    closeFd(hookChannelFd_);  // openvpn and every hook are gone
    return;
  }
  // One Unix stream socket, made by a process of ours or of openvpn's user.
  int fd = received.size() == 1 && !truncated ? received.front() : -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  const bool allowed = fd >= 0 && socketOption(fd, SO_DOMAIN) == AF_UNIX && socketOption(fd, SO_TYPE) == SOCK_STREAM &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                       (peer.uid == 0 || peer.uid == geteuid() || (runUid_ && peer.uid == *runUid_));
  // Received descriptors are ours from here on, so each one has to be closed on refusal, also when
  // several came at once. After openvpn's end the refusal is silent, as late hooks are then
  // expected.
  if (!allowed || childStatus_) {
    for (int r : received) close(r);
    if (!childStatus_) emitLog('W', "Hook request refused: it came without a connection of its own");
    return;
  }
  hookClients_.push_back({fd, {}, false});
}

// Collects a request over as many reads as it takes, then hands the connection to a job. Closing
// without a status line is how a bad request is turned away. The entry stays in hookClients_ with
// a negative descriptor until loop() sweeps it.
void OpenVPNAdapter::readHook(HookClient& client) {
  char buffer[16384];
  ssize_t n = read(client.fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  constexpr std::size_t kLimit = 1 << 20;
  // The limit holds for the whole request: 1 << 20 is 1048576 bytes, so exactly that many still
  // pass and one more closes the connection. A hook that hangs up before its request is complete
  // ends here too.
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
  // Neither malformed nor complete: the input is kept and the next read adds to it.
  if (!request) return;
  // The values end up in the helper's line-based requests, where a line break would start a line
  // of its own.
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
    // While routesPending_ is set, this job has already answered its hook and closed the
    // descriptor, so dropping it leaves nobody waiting. The held lines go too, as this tunnel
    // never got its routes. addedRoutes_ still lists them, which does no harm: the deletes queued
    // by "down" ignore failure.
    jobs_.pop_front();
    routesPending_ = false;
    heldUntilRoutes_.clear();
    routeDelayDeadline_.reset();
  }
  // makeJob runs now, even when other jobs are ahead in the queue. What it reads and changes, such
  // as addedRoutes_ and pushedRedirect_, therefore follows the order of the requests, not the
  // progress of their steps.
  jobs_.push_back(makeJob(client.fd, *request));
  client.fd = -1;  // the job owns it now
  runJobs();
}

void OpenVPNAdapter::addScriptStep(HookJob& job, const std::string& kind, const HookRequest& request) {
  auto script = configuration_.scripts.find(kind);
  if (script == configuration_.scripts.end()) return;
  // The step only logs, so the job still succeeds without the script.
  if (scriptSecurity_ < 2) {
    job.steps.push_back({Step::Kind::Log, {}, {}, false,
                         "WARNING: External program may not be called unless '--script-security 2' or higher is enabled."});
    return;
  }
  // The configured words come first and openvpn's arguments after them: "/bin/check a" with the
  // argument "0" runs as /bin/check, a, 0.
  CommandWords words = splitConfigurationWords(script->second);
  if (words.empty()) return;
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  ScriptEnvironment environment = rootScriptEnvironment(request.environment);
  // Set after the filtering, so it replaces whatever script_type the request carried.
  environment["script_type"] = kind;
  job.steps.push_back({Step::Kind::Execute, words, environment, false, {}});
}

// Turns a request into steps that run strictly in order. The first Execute that fails without
// ignoreFailure ends the job, so later steps may rely on the earlier ones.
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
    // Kept for "down", which works out the interface routes to remove from the values that were in
    // force when the device was set up.
    upEnvironment_ = env;
    auto local = env.find("ifconfig_local");
    emitState("ASSIGN_IP", local == env.end() ? "" : local->second);
    for (const auto& words : interfaceCommands(env)) execute(words, false);
    addScriptStep(job, "up", request);
  } else if (request.kind == "route-up") {
    // This has to be the first step, as everything after it touches the routes.
    if (configuration_.routeDelayAuto) job.steps.push_back({Step::Kind::WaitRouteDelay, {}, {}, false, {}});
    if (auto gateway = env.find("route_vpn_gateway"); gateway != env.end() && !gateway->second.empty()) {
      job.steps.push_back({Step::Kind::Log, {}, {}, false, "tamberlyn_route-gateway=" + gateway->second});
    }
    // A copy, so the configuration's own words are not mixed into pushedRedirect_. Refusing the
    // pushed redirect leaves those of the configuration in effect.
    RedirectGateway redirect = configuration_.refusesPushedRedirect ? RedirectGateway{} : pushedRedirect_;
    for (const auto& words : configuration_.redirectGateway) redirect.add(words);
    std::string note;
    auto routes = redirectGatewayCommands(env, redirect, note);
    if (!note.empty()) job.steps.push_back({Step::Kind::Log, {}, {}, false, note});
    auto listed = routeCommands(env, true);
    routes.insert(routes.end(), listed.begin(), listed.end());
    for (const auto& words : routes) execute(words, false);
    // Recorded before any of them has run, so that a setup that stops halfway is still undone in
    // full by "down".
    addedRoutes_.insert(addedRoutes_.end(), routes.begin(), routes.end());
    addScriptStep(job, "route-up", request);
    // A marker that must stay last: finishJob looks for it at the back of the steps left over
    // after a failure. When runJobs reaches it, everything before it has succeeded and it is
    // simply removed.
    job.steps.push_back({Step::Kind::StopOpenVPNOnFailure, {}, {}, false, {}});
  } else if (request.kind == "down") {
    // Undone in reverse order, so a route goes before those it was built on. The word after the
    // program is replaced by "delete", which needs at least two words in each recorded command.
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
    // The next connection has to wait for a release of its own.
    routeDelayReleased_ = false;
  } else if (request.kind == "tls-verify") {
    auto cert = env.find("peer_cert");
    // The first argument is the depth in the certificate chain, and 0 is the server's own
    // certificate. Issuers at higher depths are left to the configured script, if there is one.
    if (configuration_.verifyServer && !request.arguments.empty() && request.arguments[0] == "0") {
      // The text stays empty if there is no file or it lies elsewhere, and runJobs answers an
      // empty text with failure.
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

// Ends the job at the front: the hook gets the status as a line, such as "1\n". A route-up that
// was answered early has no descriptor left, so its failure reaches openvpn only through the
// management interface.
void OpenVPNAdapter::finishJob(int status) {
  if (jobs_.empty()) return;
  HookJob job = std::move(jobs_.front());
  jobs_.pop_front();
  bool stopOpenVPN = status != 0 && !job.steps.empty() && job.steps.back().kind == Step::Kind::StopOpenVPNOnFailure;
  if (status != 0) emitLog('N', "ERROR: the " + job.kind + " step failed; the connection cannot go on");
  if (stopOpenVPN) {
    // From now on handleOpenVPNLine drops the connected state, and childExited reports 1 whatever
    // openvpn's own exit status is.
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
    // After a failure the held lines are dropped unsent, so the helper is not told of a connection
    // that has no routes.
    heldUntilRoutes_.clear();
  }
}

// Works on the front job alone until it is finished. jobStepRunning_ blocks the queue while an
// answer is outstanding. No callback has to call this again, since checkDeadlines does so in each
// round of the loop.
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
          // This case is entered again in each round while it waits, so the deadline is set only
          // once; otherwise it would move ahead forever.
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
        // Without a certificate, or without a helper to judge it, the answer is a refusal.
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
        // Must be the last line: the environment has to precede the command it belongs to, and
        // checkDeadlines names an unanswered request by its last line.
        lines.push_back(">EXECUTE:" + joinConfigurationWords(step.words));
        jobStepRunning_ = true;
        // Copied, because the step may be gone by the time the answer arrives.
        CommandWords words = step.words;
        bool ignoreFailure = step.ignoreFailure;
        sendControl({lines, kExecuteTimeout, [this, words, ignoreFailure](std::optional<std::string> response, int fd) {
                       if (fd >= 0) close(fd);
                       jobStepRunning_ = false;
                       // childExited empties the queue when openvpn ends, possibly while the
                       // helper is still at work on this command.
                       if (jobs_.empty()) return;
                       int status = -1;
                       if (response) {
                         // The whole answer has to be a number: "2" gives 2, while "2x" or an
                         // empty answer gives -1.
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

}  // namespace platform
