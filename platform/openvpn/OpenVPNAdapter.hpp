#pragma once

#include "platform/openvpn/BSDNetworkCommands.hpp"
#include "platform/openvpn/EarlyHoldRelease.hpp"
#include "platform/openvpn/HookRequest.hpp"
#include "platform/openvpn/ManagementLines.hpp"
#include "platform/openvpn/OpenVPNCommandLine.hpp"
#include "platform/openvpn/OpenVPNConfigurationFilter.hpp"
#include "platform/openvpn/RemoteQueryNudge.hpp"
#include "platform/openvpn/RouterAdvertisementOptions.hpp"
#include "platform/openvpn/SocketFilter.hpp"
#include "platform/openvpn/TapRelay.hpp"

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The OpenVPN program the helper starts ("tamberlyn_openvpn", "tamberlyn_openvpn_aws"): it takes
// the helper's command line, serves the helper on the management socket named there, and runs
// Debian's openvpn underneath as the client of a private management socket.
//
// The adapter's side of the line protocol on the helper's management socket (lines end in
// "\r\n" from the adapter; the helper may end its lines in "\n"):
//
// - A line of openvpn's or the helper's that grows past 1 MiB without its end is dropped, with
//   a NOTE in the adapter's log.
// - Exactly one client is served, and only one whose SO_PEERCRED matches
//   --management-client-user and --management-client-group ("wheel" is gid 0 on Linux).
// - Every line from openvpn's management interface is relayed unchanged, but for openvpn's log
//   line of an empty command: once the helper has answered a ">REMOTE:" line, the adapter sends
//   openvpn empty lines to end its wait (RemoteQueryNudge.hpp), and their echo is its own.
//   At a restart's hold (">HOLD:...:N", N of 1 or more) with --management-query-remote, the
//   adapter releases openvpn at once and keeps openvpn's ">" lines back until openvpn has
//   answered the helper's "hold release" (EarlyHoldRelease.hpp); the answer to the adapter's own
//   release and its log lines are left out.
//   After a ">LOG:" line the adapter adds, with the same time and flags, one
//   "tamberlyn_pushed_option:" + option line per option of a "PUSH: Received control message"
//   text and one "tamberlyn_crypto=..." line
//   per data or control channel cipher text.
// - Every line from the helper goes to openvpn, except:
//     "control-response ..."          the answer to the adapter's own request below;
//     "verifyserver ok" / "... fail"  the answer to ">SERVER_CERT:";
//     "route-delay-release"           releases routes held by "route-delay auto";
//     "socket-filter enable"          opens the socket filter of the TUN device (SocketFilter):
//                                     the table and packet socket first, then ">OPENSF:";
//                                     "SUCCESS: socket-filter enabled" once the helper's end
//                                     came, else "ERROR: socket filter: " + the reason (a TAP
//                                     device, one open already, the helper's empty answer);
//     "socket-filter disable"         ">CLOSESF:", then the filter goes whatever the answer:
//                                     "SUCCESS: socket-filter disabled", or "ERROR: socket
//                                     filter: not enabled" when none was open.
// - Requests of the adapter, one at a time, each waiting for its "control-response":
//     ">OPENTUN:" + name   before openvpn starts (name: dev-node for tun, else "utun"; the dev
//                          for tap). The answer names the device and carries its descriptor
//                          (SCM_RIGHTS). The adapter closes the descriptor, so that openvpn,
//                          which runs as `_tamberlyn` when that user exists, attaches to the
//                          persistent device by name; the helper makes that user its owner.
//                          An answer of "" ends the run. openvpn runs as root instead where
//                          that user may not open /dev/net/tun (the program says so).
//     "EXECUTE-ENV:" NAME=value ... then ">EXECUTE:" program arguments
//                          at openvpn's up, route-up, down (and route-pre-down, ipchange,
//                          tls-verify) hooks: "/sbin/ifconfig" and "/sbin/route" in their BSD
//                          forms without environment, the configuration's own scripts (only
//                          with script-security 2 or more) with openvpn's script environment.
//                          A status other than 0 fails the hook; a failed up hook ends openvpn,
//                          a failed route-up hook makes the adapter end it.
//     ">OPENSF:" + device  for "socket-filter enable"; the answer "1" carries the adapter's
//                          end of a datagram socket pair (SCM_RIGHTS), one IP packet a
//                          datagram. Any other answer leaves no filter.
//     ">CLOSESF:" + device for "socket-filter disable".
//     ">CLOSETUN:"         once openvpn has ended; the helper removes the device. When the
//                          helper is gone by then, the adapter removes the device itself.
//   The helper also removes the device when this program's session ends without ">CLOSETUN:"
//   (the adapter was killed): over rtnetlink, which works while an orphaned openvpn is still
//   attached, where detaching the persistence would fail with EBUSY.
// - ">SERVER_CERT:" + URL-safe base64 of the server's PEM certificate, at openvpn's tls-verify
//   hook for the peer, when the configuration has "management-verify-server"; the hook passes
//   only on "verifyserver ok".
// - The adapter's own log lines (the ifconfig and route commands it asks for, the
//   "tamberlyn_route-gateway=" line, refusals) go to its standard output in openvpn's
//   machine-readable form and, after "log on", as ">LOG:" lines; ">STATE:...,ASSIGN_IP,..."
//   after "state on" when the up hook starts.
// - openvpn's hooks reach the adapter only through the descriptor it inherits for them
//   (HookRequest.hpp); a request that carries a line break or NUL is refused, and a
//   connection script gets only openvpn's script variables and our PATH
//   (ScriptEnvironment.hpp) in its "EXECUTE-ENV:" lines.
// - When the helper's connection ends, openvpn is stopped; when the adapter dies, openvpn gets
//   SIGTERM (parent-death signal). When the process that started the adapter (the helper) ends,
//   the helper's connection folder goes at once, profile and keys with it: the folder of
//   --config, when it is named "connection.XXXXXX", is TMPDIR too and is a real folder of root
//   or the daemon user (a pidfd watches the parent). An open socket filter goes with the helper's connection,
//   before ">CLOSETUN:" and at the adapter's exit.
// - On a TAP device, the DNS servers, search lists and routers of its router advertisements
//   (RouterAdvertisementOptions.hpp) as log lines of its own, each once a run.
class OpenVPNAdapter {
 public:
  struct Settings {
    std::string openvpnPath = "/usr/sbin/openvpn";
    std::string selfPath;  // this program, run by openvpn in its hook mode
    std::string daemonUser = "_tamberlyn";
  };

  OpenVPNAdapter(OpenVPNCommandLine commandLine, Settings settings);
  ~OpenVPNAdapter();
  OpenVPNAdapter(const OpenVPNAdapter&) = delete;
  OpenVPNAdapter& operator=(const OpenVPNAdapter&) = delete;

  // Runs until openvpn and the helper's session have ended; returns the exit status.
  int run();

 private:
  using Clock = std::chrono::steady_clock;

  struct ControlRequest {
    std::vector<std::string> lines;
    std::chrono::milliseconds timeout;
    std::function<void(std::optional<std::string> response, int descriptor)> done;
    Clock::time_point deadline{};
  };

  struct Step {
    enum class Kind { Log, Execute, WaitRouteDelay, ServerCertificate, StopOpenVPNOnFailure } kind;
    CommandWords words;
    std::optional<ScriptEnvironment> environment;
    bool ignoreFailure = false;
    std::string text;
  };

  struct HookClient {
    int fd = -1;
    std::string input;
    bool queued = false;
  };

  struct HookJob {
    int fd = -1;
    std::string kind;
    std::deque<Step> steps;
    int status = 0;
  };

  // OpenVPNAdapterPreparation.cpp
  bool prepare();
  void openTunnel();

  // OpenVPNAdapterManagementServer.cpp: the helper's management socket
  bool listenForHelper();
  bool acceptHelper();
  bool peerAllowed(int fd);
  void readHelper();
  void handleHelperLine(const std::string& line);
  void helperGone();
  void parentGone();
  void sendControl(ControlRequest request);
  void sendNextControl();
  void controlResponse(const std::string& value);
  void sendToHelper(const std::string& line);
  void emitLog(char flag, const std::string& text);
  void emitState(const std::string& state, const std::string& localAddress);

  // OpenVPNAdapterChild.cpp: openvpn, its management interface, output and signals
  bool startOpenVPN();
  void acceptOpenVPN();
  void readOpenVPN();
  // `released`: a line EarlyHoldRelease kept back, going on now.
  void handleOpenVPNLine(const std::string& line, bool released = false);
  void readChildOutput();
  void notePushedOptions(std::string_view outputLine);
  void readSignals();
  void childExited(int status);
  void finishAfterOpenVPN();
  void removeLeftDevice();
  void sendToOpenVPN(const std::string& line);

  // OpenVPNAdapterLoop.cpp
  void loop();
  int pollTimeout() const;
  void checkDeadlines();

  // OpenVPNAdapterHooks.cpp: the hooks' requests and their jobs
  void readHookChannel(short events);
  void readHook(HookClient& client);
  HookJob makeJob(int fd, const HookRequest& request);
  void addScriptStep(HookJob& job, const std::string& kind, const HookRequest& request);
  void runJobs();
  void finishJob(int status);

  // OpenVPNAdapterSocketFilter.cpp
  void enableSocketFilter();
  void disableSocketFilter();

  OpenVPNCommandLine commandLine_;
  Settings settings_;
  EarlyHoldRelease earlyHoldRelease_;
  FilteredConfiguration configuration_;
  std::vector<std::size_t> configurationLines_;  // the handed file's line of each line openvpn reads
  bool tap_ = false;
  int scriptSecurity_ = 1;
  std::optional<uid_t> runUid_;
  std::optional<gid_t> runGid_;

  std::string privateDir_;
  // The helper's folder for this connection, removed when the parent goes; empty when --config
  // lies elsewhere.
  std::string connectionFolder_;
  int parentFd_ = -1;  // a pidfd of the process that started the adapter
  std::string openvpnManagementPath_;
  std::string certificateDir_;
  std::string deviceName_;
  // A TAP run's own device, which openvpn attaches to in place of the helper's.
  std::unique_ptr<TapRelay> tapRelay_;
  // The DNS of the router advertisements on the helper's TAP device, as log lines.
  std::unique_ptr<RouterAdvertisementWatch> routerAdvertisements_;
  // Set up before ">OPENSF:", open once the helper's end is attached.
  std::unique_ptr<SocketFilter> socketFilter_;
  bool socketFilterRequested_ = false;

  int listenFd_ = -1;
  int helperFd_ = -1;
  int openvpnListenFd_ = -1;  // where openvpn connects, until it has
  int openvpnFd_ = -1;
  int childOutputFd_ = -1;
  int hookChannelFd_ = -1;    // the adapter's end of the hooks' socket pair
  int openvpnHookEnd_ = -1;   // the end openvpn inherits, until it is started
  int signalFd_ = -1;
  std::vector<HookClient> hookClients_;

  ManagementLineReader helperLines_;
  std::deque<int> receivedDescriptors_;
  ManagementLineReader openvpnLines_;
  ManagementLineReader childOutput_;
  std::vector<std::string> pendingForOpenVPN_;

  pid_t childPid_ = -1;
  std::optional<int> childStatus_;
  Clock::time_point acceptDeadline_{};
  Clock::time_point connectDeadline_{};
  std::optional<Clock::time_point> killDeadline_;

  std::deque<ControlRequest> controlQueue_;
  bool controlOutstanding_ = false;
  std::deque<HookJob> jobs_;
  bool jobStepRunning_ = false;
  std::optional<Clock::time_point> routeDelayDeadline_;
  std::optional<Clock::time_point> serverCertificateDeadline_;
  std::vector<CommandWords> addedRoutes_;
  RedirectGateway pushedRedirect_;
  std::optional<ScriptEnvironment> upEnvironment_;
  RemoteQueryNudge remoteQueryNudge_;

  bool helperConnected_ = false;
  bool helperClosed_ = false;
  bool logOn_ = false;
  bool stateOn_ = false;
  bool routeDelayReleased_ = false;
  // The route-up hook was answered before its routes were in; openvpn's CONNECTED waits here.
  bool routesPending_ = false;
  std::vector<std::string> heldUntilRoutes_;
  bool closeTunAcknowledged_ = false;
  bool routesFailed_ = false;  // openvpn goes on after a failed route-up hook; the adapter ends it
  bool finishing_ = false;
  bool done_ = false;
  int exitStatus_ = 1;
};

}  // namespace platform
