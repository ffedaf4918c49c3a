// The adapter's set-up before the helper connects, the daemon user's TUN check among it, and the
// helper's device that openvpn then starts on.
#include "platform/openvpn/OpenVPNAdapter.hpp"

#include "platform/net/Tun.hpp"
#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"

#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

using namespace adapter_detail;

namespace {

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
  closeFd(openvpnListenFd_);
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

}  // namespace platform
