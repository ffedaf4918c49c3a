/*
 * Drives the adapter from launch to exit in the harness's client namespace, while a FakeHelper
 * serves its management socket and records the lines and requests that reach it. A test starts a
 * NamespaceHarness, builds the helper on manage.socket in the client folder, launches the adapter,
 * then starts the helper. It waits for a management line that marks progress before it inspects
 * routes, processes and devices, because the checks made with sawLine look back over what was
 * already recorded. Tests that loop over cases drop the harness at the end of a pass, so that the
 * next one begins with fresh namespaces.
 */
#include "NamespaceHarness.hpp"

#include "platform/openvpn/BSDNetworkCommands.hpp"
#include "platform/openvpn/ConfigurationWords.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

// Polls with WNOHANG every 50 ms, so a child that hangs fails the test instead of blocking it. The
// pid must be a child of this process. Success also reaps it, so a second call for the same pid
// would find nothing and run to its timeout. The status is written only when the result is true.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) {
      if (status) *status = s;
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// For processes that are not this process's children, such as the openvpn started by the adapter,
// where waitpid cannot be used. The check after the loop counts a process that ended during the
// last sleep.
bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return processGone(pid);
}

// Mostly streamed into assertions, where it is evaluated only when the assertion fails, so it
// shows the lines as they stood at that moment.
std::string dump(FakeHelper& helper) {
  std::string text;
  for (const auto& line : helper.lines()) text += line + "\n";
  return text;
}

// Asks for the state between two commas on a line that begins with ">STATE:". So
// ">STATE:1,CONNECTED,SUCCESS" matches "CONNECTED", while a log line that merely mentions the word
// does not, nor does a longer state name that contains it.
bool sawState(FakeHelper& helper, const std::string& state) {
  auto lines = helper.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(">STATE:", 0) == 0 && line.find("," + state + ",") != std::string::npos;
  });
}

// The network commands the shims did not take, one a line.
std::string fallbacks(FakeHelper& helper) {
  std::string text;
  // An empty result therefore means that the shims took every network command, and a failed
  // comparison with "" prints the commands that went past them.
  for (const auto& words : helper.throughIproute2()) text += joinConfigurationWords(words) + "\n";
  return text;
}

// Compares the first word only, whatever the arguments were. It relies on a recorded command
// having at least one word.
bool executedProgram(FakeHelper& helper, const std::string& program) {
  auto all = helper.executed();
  return std::any_of(all.begin(), all.end(), [&](const auto& words) { return words.front() == program; });
}

class OpenVPNAdapterE2E : public ::testing::Test {
 protected:
  // Tests on this fixture find a harness with default options ready. A skip or a fatal failure in
  // here keeps the test body from running.
  void SetUp() override { start({}); }

  // GTEST_SKIP and ASSERT_TRUE return from this function only, not from its caller. A test body
  // that calls it directly has to look at IsSkipped() before it touches harness_, which is still
  // null after a skip.
  void start(HarnessOptions options) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    // The new harness is built before the assignment destroys an old one, so two would exist side
    // by side for a moment. Loops avoid this by resetting harness_ first.
    harness_ = std::make_unique<NamespaceHarness>(std::move(options));
    ASSERT_TRUE(harness_->ready()) << harness_->failure();
    work_ = harness_->directory() + "/client";
  }

  // The fake helper on the adapter's management socket in the client namespace.
  FakeHelper fakeHelper(FakeHelper::Mode mode = FakeHelper::Mode::Normal, std::string deviceOwner = "_tamberlyn") {
    // The socket path has to lie in the same work_ folder that startAdapter hands to the adapter,
    // or the two never meet. Call it only after start() has set harness_ and work_.
    return FakeHelper(harness_->clientNamespacePath(), work_ + "/manage.socket", mode, std::move(deviceOwner));
  }
  // The adapter started with the helper's command line, and `helper` serving it.
  pid_t startAdapter(FakeHelper& helper) {
    // The adapter is launched first and the helper begins serving afterwards. Anything that
    // changes the helper's answers, such as answerRemotes, has to be set before this call. The pid
    // returned is the one to give to waitExit.
    const pid_t adapter = harness_->startAdapter(work_);
    helper.start();
    return adapter;
  }

  // Null before start() and after a reset. RefusedExecuteFailsTheConnectionCleanly uses that to
  // tell whether a pass still needs a harness.
  std::unique_ptr<NamespaceHarness> harness_;
  std::string work_;
};

TEST_F(OpenVPNAdapterE2E, ConnectsThroughTheHelperAndCarriesTraffic) {
  FakeHelper helper = fakeHelper();
  pid_t adapter = startAdapter(helper);

  // This is the synchronising step: the sawLine checks below do not wait, so they hold only
  // because these lines come before the connected state.
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.sawLine(">OPENTUN:utun"));
  EXPECT_TRUE(executedProgram(helper, "/sbin/ifconfig"));
  EXPECT_TRUE(executedProgram(helper, "/sbin/route"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_pushed_option:dhcp-option DNS 10.232.0.1"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_pushed_option:route 10.233.0.0 255.255.255.0"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_route-gateway=10.232.0.1"));
  EXPECT_TRUE(helper.sawLine("tamberlyn_crypto=Outgoing Data Channel,")) << dump(helper);
  EXPECT_TRUE(helper.sawLine("tamberlyn_crypto=Control Channel:,")) << dump(helper);
  EXPECT_TRUE(helper.sawLine("TUN/TAP device " + helper.deviceName() + " opened"));
  EXPECT_TRUE(helper.sawLine("/sbin/ifconfig " + helper.deviceName() + " inet6 fd32:1::"));

  std::string routes;
  runIn(harness_->clientNamespacePath(), {"ip", "route", "show", "10.233.0.0/24"}, &routes);
  EXPECT_NE(routes.find(helper.deviceName()), std::string::npos) << routes;
  std::string ping;
  EXPECT_EQ(runIn(harness_->clientNamespacePath(), {"ping", "-c", "1", "-W", "3", "10.232.0.1"}, &ping), 0) << ping;

  // The application's disconnect: openvpn ends, the device is handed back and closed.
  auto openvpn = helper.openvpnPid();
  ASSERT_TRUE(openvpn.has_value());
  // The signal goes to openvpn as a management command, not through kill(), so the whole orderly
  // shutdown path is exercised.
  helper.send("signal SIGTERM\n");
  int status = 0;
  ASSERT_TRUE(waitExit(adapter, 15s, &status)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.waitForLine(">CLOSETUN:", 2s));
  EXPECT_TRUE(waitGone(*openvpn, 2s));
  std::string left;
  EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
  // Checked after the shutdown, so that it covers the commands that take routes and addresses away
  // as well as those that set them.
  EXPECT_EQ(fallbacks(helper), "");
}

// Both cases must end alike: an unsuccessful exit, the reason on the management socket and in the
// program's output, no connected state, and no openvpn, device or route left.
TEST_F(OpenVPNAdapterE2E, RefusedExecuteFailsTheConnectionCleanly) {
  // An address refused at openvpn's up hook ends openvpn; a route refused at its route-up hook,
  // which stock openvpn would only warn about, makes the adapter end it.
  struct Case {
    FakeHelper::Mode mode;
    const char* reason;
  } cases[] = {{FakeHelper::Mode::RefuseIfconfig, "/sbin/ifconfig was refused by the helper (control-response -1)"},
               {FakeHelper::Mode::RefusePushedRoute, "/sbin/route was refused by the helper (control-response -1)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The first pass uses the harness that SetUp made. The reset at the end of the pass leaves the
    // pointer null, so the second pass builds its own and inherits no state from the first
    // refusal.
    if (!harness_) start({});
    FakeHelper helper = fakeHelper(c.mode);
    pid_t adapter = startAdapter(helper);

    int status = 0;
    ASSERT_TRUE(waitExit(adapter, 20s, &status)) << harness_->adapterOutput();
    // Accepts a nonzero exit code as well as death by a signal; only a normal exit with 0 counts
    // as wrong.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(helper.sawLine(c.reason)) << dump(helper);
    EXPECT_NE(harness_->adapterOutput().find("refused by the helper"), std::string::npos);
    // For the refused route the address is already set by then, so this checks that the connected
    // state is held back until the routes are in place.
    EXPECT_FALSE(sawState(helper, "CONNECTED"));
    EXPECT_TRUE(helper.sawLine(">CLOSETUN:"));
    auto openvpn = helper.openvpnPid();
    ASSERT_TRUE(openvpn.has_value());
    EXPECT_TRUE(waitGone(*openvpn, 2s));
    std::string left;
    EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
    // Looks for routes by device name, which catches one that was added before the refusal came.
    EXPECT_FALSE(harness_->routesVia(helper.deviceName()));
    harness_.reset();
  }
}

// The stages below start their own harness with the options they need.
class OpenVPNAdapterOptionE2E : public OpenVPNAdapterE2E {
 protected:
  // Left empty so that the base class does not start a default harness. Each test calls start()
  // with its own options, then returns if IsSkipped().
  void SetUp() override {}
  // Returns the text that "ip route show" prints for the prefix. It is empty when the client has
  // no such route, which the tests compare with "" after a shutdown.
  std::string route(const std::string& what) {
    std::string out;
    runIn(harness_->clientNamespacePath(), {"ip", "route", "show", what}, &out);
    return out;
  }
};

TEST_F(OpenVPNAdapterOptionE2E, RedirectGatewayRoutesComeAndGo) {
  // A killed run can leave the host route to the server; the next one takes it as added.
  for (const bool leftBehind : {false, true}) {
    SCOPED_TRACE(leftBehind ? "host route left behind" : "clean start");
    HarnessOptions options;
    options.redirectGateway = true;
    start(options);
    if (IsSkipped()) return;
    if (leftBehind) {
      std::string said;
      // Puts the host route in place before the adapter runs, so that the adapter's own add meets
      // an existing one. The server is on the client's own link, so it is named as its own
      // gateway.
      ASSERT_EQ(runIn(harness_->clientNamespacePath(), {"ip", "route", "add", "10.231.0.1/32", "via", "10.231.0.1"}, &said), 0)
          << said;
    }
    FakeHelper helper = fakeHelper();
    pid_t adapter = startAdapter(helper);
    ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
    const std::string device = helper.deviceName();
    EXPECT_NE(route("0.0.0.0/1").find(device), std::string::npos);
    EXPECT_NE(route("128.0.0.0/1").find(device), std::string::npos);
    EXPECT_NE(route("10.231.0.1/32").find("via 10.231.0.1"), std::string::npos) << route("");
    std::string ping;
    EXPECT_EQ(runIn(harness_->clientNamespacePath(), {"ping", "-c", "1", "-W", "3", "10.232.0.1"}, &ping), 0) << ping;

    helper.send("signal SIGTERM\n");
    ASSERT_TRUE(waitExit(adapter, 15s));
    // Also expected in the second pass, where the test itself added the route: a route taken as
    // added is removed at the end like the adapter's own.
    EXPECT_EQ(route("10.231.0.1/32"), "");
    EXPECT_EQ(route("0.0.0.0/1"), "");
    EXPECT_EQ(fallbacks(helper), "");
    // The second pass needs namespaces without the first one's routes, or its leftover would not
    // be the only one.
    harness_.reset();
  }
}

// Checks both halves of the delay: no route request and no connected state before the release, and
// both after it.
TEST_F(OpenVPNAdapterOptionE2E, RouteDelayAutoHoldsRoutesUntilReleased) {
  HarnessOptions options;
  options.clientConfiguration = "route-delay auto\n";
  start(options);
  if (IsSkipped()) return;
  FakeHelper helper = fakeHelper();
  startAdapter(helper);
  // ASSIGN_IP marks the point where the tunnel's address is dealt with, so from here on only the
  // routes are outstanding.
  ASSERT_TRUE(helper.waitForLine(",ASSIGN_IP,", 20s)) << harness_->adapterOutput();
  // An absence cannot be waited for. The pause gives a route request that ignores the delay time
  // to show up before the checks below.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(helper.sawLine(">EXECUTE:/sbin/route add -net 10.233.0.0"));
  EXPECT_FALSE(sawState(helper, "CONNECTED"));
  EXPECT_FALSE(helper.sawLine("Initialization Sequence Completed"));
  // The tunnel carries traffic while the routes wait: what the release waits for (a TAP
  // interface's address by DHCP) may need it.
  std::string ping;
  EXPECT_EQ(runIn(harness_->clientNamespacePath(), {"ping", "-c", "1", "-W", "3", "10.232.0.1"}, &ping), 0) << ping;
  // Asked again after the ping, since traffic through the tunnel must not count as the release.
  EXPECT_FALSE(sawState(helper, "CONNECTED"));
  helper.send("route-delay-release\n");
  // The route check after this needs no wait of its own, because the connected state is announced
  // only once the routes were requested.
  EXPECT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 10s)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.sawLine(">EXECUTE:/sbin/route add -net 10.233.0.0")) << harness_->adapterOutput();
}

// With management-verify-server the decision on the certificate is left to the management side.
// The test gives both answers and expects a connection from one and a verify error from the other.
TEST_F(OpenVPNAdapterOptionE2E, ServerCertificateGoesToTheDriver) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    HarnessOptions options;
    options.clientConfiguration = "management-verify-server\n";
    start(options);
    if (IsSkipped()) return;
    FakeHelper helper = fakeHelper();
    // Set before the adapter starts, because the question arrives during the handshake and the
    // helper answers it while the test is only waiting.
    helper.answerServerCertificate(accept);
    pid_t adapter = startAdapter(helper);
    ASSERT_TRUE(helper.waitForLine(">SERVER_CERT:", 20s)) << harness_->adapterOutput();
    if (accept) {
      EXPECT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 10s)) << harness_->adapterOutput();
    } else {
      EXPECT_TRUE(helper.waitForLine("VERIFY ERROR: the server certificate was not accepted", 10s));
      EXPECT_FALSE(sawState(helper, "CONNECTED"));
    }
    // Sent in both passes: a refused certificate is not expected to end the adapter by itself.
    helper.send("signal SIGTERM\n");
    EXPECT_TRUE(waitExit(adapter, 15s));
    harness_.reset();
  }
}

// The script path need not exist, as the command goes to the fake helper, which records its words
// and environment for the checks.
TEST_F(OpenVPNAdapterOptionE2E, ConnectionScriptsRunThroughTheHelperWithTheirEnvironment) {
  HarnessOptions options;
  options.clientConfiguration = "up \"/opt/scripts/up.sh --quiet\"\n";
  options.scriptSecurity = "2";
  start(options);
  if (IsSkipped()) return;
  FakeHelper helper = fakeHelper();
  startAdapter(helper);
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
  // The configured words come first and openvpn's own arguments follow: the device, then the MTU
  // 1500. The quoted option in the configuration must arrive as two words.
  EXPECT_TRUE(helper.sawLine(">EXECUTE:/opt/scripts/up.sh --quiet " + helper.deviceName() + " 1500"));
  auto scripts = helper.executed();
  auto script = std::find_if(scripts.begin(), scripts.end(), [](const auto& w) { return w[0] == "/opt/scripts/up.sh"; });
  ASSERT_NE(script, scripts.end());
  // openvpn ends an up script's arguments with "init" on a first start and "restart" on a later
  // one, so this shows that the tail of the argument list survives too.
  EXPECT_EQ(script->back(), "init");
  // The environment came in "EXECUTE-ENV:" lines just before it; the shims got none.
  auto environment = helper.environmentOf("/opt/scripts/up.sh");
  EXPECT_EQ(environment["script_type"], "up");
  EXPECT_EQ(environment["dev"], helper.deviceName());
  EXPECT_EQ(environment["ifconfig_local"], "10.232.0.2");
}

// The words of openvpn's `--<kind>` argument, read from its command line as any user may.
std::vector<std::string> hookCommandLine(pid_t openvpn, const std::string& kind) {
  // The kernel separates the arguments in cmdline with NUL bytes, hence the getline delimiter. The
  // hook is one argument that holds a whole command line, so it is split a second time. The result
  // is empty when the option is absent or the process has gone.
  std::ifstream in("/proc/" + std::to_string(openvpn) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string word; std::getline(in, word, '\0');) argv.push_back(word);
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--" + kind) return splitConfigurationWords(argv[i + 1]);
  return {};
}

// The descriptor `pid` holds under `number`, taken as root may take it.
int descriptorOf(pid_t pid, int number) {
  // pidfd_getfd copies a descriptor out of another process, and the pidfd is needed only for that
  // call. The copy belongs to the caller, who closes it; -1 means that either step failed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
  close(pidfd);
  return fd;
}

// The hook command line run by someone else than the task's openvpn, with `descriptor` (or
// nothing) as its descriptor 3 and the given environment. Returns the hook's exit status (-1
// when it hung) and whether a request arrived on `elsewhere`, the end of another task's hook
// connection.
std::pair<int, bool> runForgedHook(std::vector<std::string> argv, int descriptor, const ScriptEnvironment& environment,
                                   int elsewhere) {
  // The strings are all stored before any pointer into them is taken, because a growing vector
  // moves its strings and would leave earlier pointers dangling. Building both arrays before the
  // fork also leaves the child nothing to do but arrange descriptor 3 and execute.
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  for (auto& e : entries) envp.push_back(e.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Without a descriptor the hook must find 3 closed, not whatever the test had open there. dup2
    // clears close-on-exec on the copy, but with equal numbers it changes nothing, so the flag is
    // then cleared by hand.
    if (descriptor < 0) close(3);
    else if (descriptor == 3) fcntl(3, F_SETFD, 0);
    else dup2(descriptor, 3);
    execve(args[0], args.data(), envp.data());
    // 127 tells a command that could not be executed from a hook that ran and was refused, which
    // exits with 1.
    _exit(127);
  }
  bool arrived = false;
  int status = -1;
  // Each round looks for the hook's exit first, then waits up to 50 ms for a message on elsewhere,
  // or just sleeps when there is none to watch. Both have to be served in one loop, as the hook
  // may not end before its request has been taken.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) {
      status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      break;
    }
    pollfd p{elsewhere, POLLIN, 0};
    if (elsewhere >= 0 && poll(&p, 1, 50) == 1) {
      // Taken and dropped unanswered, so that the hook ends.
      char byte;
      // Room for up to four descriptors travelling with the single byte read into the iovec.
      char control[CMSG_SPACE(sizeof(int) * 4)];
      iovec io{&byte, 1};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC keeps the received descriptors from leaking into another process started
      // meanwhile.
      if (recvmsg(elsewhere, &message, MSG_CMSG_CLOEXEC) > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
          // The descriptor count follows from the length without its header. On a 64-bit system
          // two descriptors give a cmsg_len of 24, less 16 for the header, which is 8 bytes or two
          // ints.
          for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            // Copied bytewise, since the control buffer is a plain char array with no promise of
            // alignment for an int.
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            close(fd);
            arrived = true;
          }
        }
      }
    } else if (elsewhere < 0) {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (status == -1) killAndReap(pid);
  return {status, arrived};
}

// A hook request is taken only from the task's own hook, whatever the asker knows of the task,
// and a connection script gets openvpn's script variables only.
TEST_F(OpenVPNAdapterOptionE2E, HookRequestsComeOnlyFromTheTasksOwnHook) {
  // route-pre-down suits this test because its script does not run while the tunnel stays up, so a
  // request seen for it now can only come from a forged run.
  HarnessOptions options;
  options.clientConfiguration = "route-pre-down /opt/scripts/pre-down.sh\n";
  options.scriptSecurity = "2";
  start(options);
  if (IsSkipped()) return;
  FakeHelper helper = fakeHelper();
  startAdapter(helper);
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
  auto openvpn = helper.openvpnPid();
  ASSERT_TRUE(openvpn.has_value());
  const auto hook = hookCommandLine(*openvpn, "route-pre-down");
  // The address is the fourth word, so the size is asserted before hook[3] is used.
  ASSERT_EQ(hook.size(), 4u);
  const std::string& address = hook[3];
  // The task's own hook connection, where openvpn holds one: what a compromised openvpn has.
  const bool numbered = !address.empty() && address.find_first_not_of("0123456789") == std::string::npos;
  // An all-digit address is the number of a descriptor that openvpn holds, and only then is stoi
  // reached. Otherwise own stays -1.
  const int own = numbered ? descriptorOf(*openvpn, std::stoi(address)) : -1;
  int other[2];
  // Plays the hook connection of a second task: other[1] is given to the hook as descriptor 3 and
  // other[0] is watched for the request.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, other), 0);

  enum class Through { nothing, anotherTask, theTasksOwn };
  // Management traffic is read by lines. Were the line break in a value passed on as it is, the
  // rest of that value would arrive as an EXECUTE request of its own.
  const std::string injected = ">EXECUTE:/sbin/route add -net 10.250.0.0 10.232.0.1 255.255.255.0";
  struct Case {
    const char* name;
    Through through;
    ScriptEnvironment environment;
    // Whether the adapter is expected to accept the request. It decides the expected exit status
    // and whether the script shows up at the helper.
    bool taken;
  } cases[] = {
      {"no hook connection", Through::nothing, {}, false},
      {"another task's hook connection", Through::anotherTask, {}, false},
      {"a line break in a value", Through::theTasksOwn, {{"common_name", "x\n" + injected}}, false},
      {"the loader's and the shells' variables",
       Through::theTasksOwn,
       {{"LD_PRELOAD", "/evil/preload.so"}, {"LD_LIBRARY_PATH", "/evil"}, {"LD_AUDIT", "/evil/audit.so"},
        {"BASH_ENV", "/evil/env.sh"}, {"ENV", "/evil/env.sh"}, {"IFS", "/"}, {"PATH", "/evil"}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct last argument for each run, "forged-1" to "forged-4", so that a line recorded for
    // one case cannot satisfy the check of another.
    const std::string mark = "forged-" + std::to_string(++n);
    ScriptEnvironment environment = c.environment;
    // Set after copying the case's variables, so each request looks like a genuine route-pre-down
    // call apart from what the case changes.
    environment["dev"] = helper.deviceName();
    environment["script_type"] = "route-pre-down";
    std::vector<std::string> argv = hook;
    argv.push_back(mark);
    const int descriptor = c.through == Through::theTasksOwn ? own : c.through == Through::anotherTask ? other[1] : -1;
    auto [status, elsewhere] = runForgedHook(argv, descriptor, environment, c.through == Through::anotherTask ? other[0] : -1);
    // Exactly 1 is required for a refusal, so a hook that hung (-1) or could not be executed (127)
    // does not pass as refused.
    EXPECT_EQ(status, c.taken ? 0 : 1) << harness_->adapterOutput();
    EXPECT_EQ(helper.sawLine(">EXECUTE:/opt/scripts/pre-down.sh " + mark), c.taken) << dump(helper);
    EXPECT_FALSE(helper.sawLine(injected)) << dump(helper);
    if (c.through == Through::anotherTask) {
      // Shows that the hook speaks only to the connection it was given: the request landed at the
      // other task's end and this adapter never forwarded it.
      EXPECT_TRUE(elsewhere) << "the request went to the other task";
    }
    if (!c.taken) continue;
    auto seen = helper.environmentOf("/opt/scripts/pre-down.sh");
    EXPECT_EQ(seen["dev"], helper.deviceName());
    EXPECT_EQ(seen["script_type"], "route-pre-down");
    // The PATH sent was "/evil", so the script must receive a fixed one rather than the asker's.
    EXPECT_EQ(seen["PATH"], "/usr/sbin:/usr/bin:/sbin:/bin");
    // Uses count because the name itself must be absent; a lookup with [] would return an empty
    // value either way.
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "BASH_ENV", "ENV", "IFS"})
      EXPECT_EQ(seen.count(name), 0u) << name;
  }
  EXPECT_NE(harness_->adapterOutput().find("Hook request refused"), std::string::npos) << harness_->adapterOutput();
  for (int fd : {own, other[0], other[1]})
    if (fd >= 0) close(fd);
}

// The local address is matched up to the colon before the port, because the client's port is
// picked by the kernel and differs between runs.
TEST_F(OpenVPNAdapterOptionE2E, TCPConnectionReportsItsLocalAddress) {
  HarnessOptions options;
  options.tcp = true;
  start(options);
  if (IsSkipped()) return;
  FakeHelper helper = fakeHelper();
  startAdapter(helper);
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
  EXPECT_TRUE(helper.sawLine("TCP connection established with [AF_INET]10.231.0.1:1194"));
  EXPECT_TRUE(helper.sawLine(",tamberlyn_tcp_local_ip:[AF_INET]10.231.0.2:")) << dump(helper);
}

// Each answer to a ">REMOTE:" line decides that attempt, in order: SKIP moves on without trying
// the entry, MOD tries another address and port for it, ACCEPT tries the entry as it stands. The
// server's port is reached only through the last answer.
TEST_F(OpenVPNAdapterOptionE2E, EveryRemoteAnswerDecidesItsAttempt) {
  HarnessOptions options;
  options.tcp = true;
  // These entries follow the harness's own remote on port 1194, so the list is 1194, 2, 3 and then
  // starts over. connect-retry 1 shortens the pauses between attempts.
  options.clientConfiguration = "remote 10.231.0.1 2\nremote 10.231.0.1 3\nconnect-retry 1\n";
  start(options);
  if (IsSkipped()) return;
  FakeHelper helper = fakeHelper();
  // Traced through the list: 1194 is skipped, 2 becomes 4, 3 is tried as it stands, 1194 is
  // skipped again, and 2 becomes 1194 and connects. So five questions lead to the three attempts
  // 4, 3 and 1194.
  helper.answerRemotes({"SKIP", "MOD 10.231.0.1 4", "ACCEPT", "SKIP", "MOD 10.231.0.1 1194"});
  startAdapter(helper);
  ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 40s)) << dump(helper) << harness_->adapterOutput();

  std::vector<std::string> asked, tried;
  const std::string attempt = "Attempting to establish TCP connection with [AF_INET]10.231.0.1:";
  for (const auto& line : helper.lines()) {
    // The prefix ">REMOTE:" is eight characters long, so what remains is "address,port,protocol".
    if (line.rfind(">REMOTE:", 0) == 0) asked.push_back(line.substr(8));
    if (auto at = line.find(attempt); at != std::string::npos) tried.push_back(line.substr(at + attempt.size()));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"10.231.0.1,1194,tcp-client", "10.231.0.1,2,tcp-client",
                                             "10.231.0.1,3,tcp-client", "10.231.0.1,1194,tcp-client",
                                             "10.231.0.1,2,tcp-client"}))
      << dump(helper);
  EXPECT_EQ(tried, (std::vector<std::string>{"4", "3", "1194"})) << dump(helper);
}

// Unprivileged where the system lets that user open /dev/net/tun, else root, and says so.
TEST_F(OpenVPNAdapterOptionE2E, OpenVPNRunsUnprivilegedWhereTheSystemAllows) {
  for (bool tunOpenToAll : {true, false}) {
    SCOPED_TRACE(tunOpenToAll ? "tun open to all" : "tun for root only");
    HarnessOptions options;
    options.daemonUser = "nobody";
    options.tunOpenToAll = tunOpenToAll;
    start(options);
    if (IsSkipped()) return;
    FakeHelper helper = fakeHelper(FakeHelper::Mode::Normal, "nobody");
    pid_t adapter = startAdapter(helper);
    ASSERT_TRUE(helper.waitForLine(",CONNECTED,SUCCESS", 20s)) << harness_->adapterOutput();
    // This machine's /dev/net/tun may already be open to all.
    struct stat st {};
    const bool unprivileged = tunOpenToAll || (stat("/dev/net/tun", &st) == 0 && (st.st_mode & S_IWOTH));
    // Compared as booleans so that the message must be there in one case and must be missing in
    // the other; the same holds for the root message below.
    EXPECT_EQ(helper.sawLine("Started openvpn as nobody"), unprivileged);
    // Said before the helper came, so on the program's output only.
    EXPECT_EQ(harness_->adapterOutput().find("openvpn runs as root: nobody may not open /dev/net/tun") != std::string::npos,
              !unprivileged);
    auto openvpn = helper.openvpnPid();
    ASSERT_TRUE(openvpn.has_value());
    std::ifstream status("/proc/" + std::to_string(*openvpn) + "/status");
    std::string line;
    std::string uid;
    while (std::getline(status, line))
      if (line.rfind("Uid:", 0) == 0) uid = line;
    // The line lists the real, effective, saved and filesystem ids, separated by tabs. For root it
    // reads "Uid:\t0\t0\t0\t0" and contains "\t0\t"; a zero in one of the first three is enough to
    // match.
    EXPECT_EQ(uid.find("\t0\t") == std::string::npos, unprivileged) << uid;
    std::string ping;
    EXPECT_EQ(runIn(harness_->clientNamespacePath(), {"ping", "-c", "1", "-W", "3", "10.232.0.1"}, &ping), 0) << ping;
    helper.send("signal SIGTERM\n");
    EXPECT_TRUE(waitExit(adapter, 15s));
    std::string left;
    EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
    harness_.reset();
  }
}

// One row of the matrix of who goes away and when. The name becomes part of the test's name, so it
// must be unique and use only letters, digits and underscores.
struct KillCase {
  const char* name;
  bool killAdapter;  // else the helper side goes away
  bool afterConnected;  // else right after the device was opened
};

class OpenVPNAdapterKillE2E : public OpenVPNAdapterE2E, public ::testing::WithParamInterface<KillCase> {};

// The adapter's private folder, read from the --config argument of its openvpn.
std::optional<std::filesystem::path> privateFolderOf(pid_t openvpn) {
  // Looks for a --config argument whose parent folder has the private prefix:
  // "/tmp/tamberlyn_openvpn.x/client.conf" would give "/tmp/tamberlyn_openvpn.x". A --config that
  // lies elsewhere is passed over, and without a match the result is empty.
  std::ifstream in("/proc/" + std::to_string(openvpn) + "/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string word; std::getline(in, word, '\0');) argv.push_back(word);
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--config") continue;
    std::filesystem::path folder = std::filesystem::path(argv[i + 1]).parent_path();
    if (folder.filename().string().rfind("tamberlyn_openvpn.", 0) == 0) return folder;
  }
  return std::nullopt;
}

TEST_P(OpenVPNAdapterKillE2E, LeavesNothingBehind) {
  const KillCase& c = GetParam();
  FakeHelper helper = fakeHelper();
  pid_t adapter = startAdapter(helper);
  ASSERT_TRUE(helper.waitForLine(c.afterConnected ? ",CONNECTED,SUCCESS" : ">OPENTUN:", 20s)) << harness_->adapterOutput();
  std::this_thread::sleep_for(c.afterConnected ? 0ms : 300ms);  // openvpn starting up
  // Collected before the kill. Once the adapter is dead its children get another parent and could
  // no longer be found through it; the private folder is read from the live command line for the
  // same reason.
  std::vector<pid_t> openvpn = childrenOf(adapter);
  std::string device = helper.deviceName();
  ASSERT_FALSE(openvpn.empty());
  const auto folder = privateFolderOf(openvpn.front());
  ASSERT_TRUE(folder.has_value());

  if (c.killAdapter) {
    // SIGKILL cannot be caught, so the adapter does no cleanup here, and openvpn, the device and
    // the routes must go without its help.
    kill(adapter, SIGKILL);
    ASSERT_TRUE(waitExit(adapter, 5s));
  } else {
    // The adapter stays alive in this branch, so it must notice the lost helper and exit by
    // itself.
    helper.die();
    ASSERT_TRUE(waitExit(adapter, 25s)) << harness_->adapterOutput();
  }
  for (pid_t pid : openvpn) EXPECT_TRUE(waitGone(pid, 25s)) << "openvpn " << pid << " still runs";
  if (c.killAdapter) {
    EXPECT_TRUE(helper.waitUntilDisconnected(5s));
    // Nothing cleans up after a SIGKILL: the folder the kill left is the test's to remove.
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that is already gone does not fail the
    // test.
    std::filesystem::remove_all(*folder, ignored);
  } else {
    EXPECT_FALSE(std::filesystem::exists(*folder)) << *folder;
  }
  std::string left;
  EXPECT_FALSE(harness_->tunDevicesLeft(&left)) << left;
  EXPECT_FALSE(harness_->routesVia(device));
}

// Covers the four combinations of the two flags. The last argument names each instance after its
// case instead of its index, which makes a failure readable and a single case easy to filter.
INSTANTIATE_TEST_SUITE_P(Kills, OpenVPNAdapterKillE2E,
                         ::testing::Values(KillCase{"AdapterWhileConnecting", true, false},
                                           KillCase{"AdapterWhenConnected", true, true},
                                           KillCase{"HelperWhileConnecting", false, false},
                                           KillCase{"HelperWhenConnected", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::testing
