// Static platform chores: running system commands, the process table, machine facts,
// dropping root, temporary directories, free ports, the system proxy and the DNS cache.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/SocketTransport.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace corvantis {

class Platform {
 public:
  Platform() = delete;

  struct ProcessResult {
    std::int32_t status = -1;
    // Absent when the child did not start or wrote text that is not UTF-8.
    std::optional<std::vector<std::string>> output;
  };

  struct RunningProcess {
    int pid = 0;
    std::string name;
    int userId = 0;
    std::string userName;
  };

  struct ProxyServer {
    std::string address;
    int port = 0;
    friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
  };

  // The child of a disclaiming launch; the time-out holds it only weakly.
  struct SpawnAttrPID {
    pid_t pid = 0;
    int pidfd = -1;
    ~SpawnAttrPID();
  };

  // --- running system commands ------------------------------------------------------------
  // Both block until the child has exited and its output is read. `timeout` <= 0 or absent
  // means none; the child gets `environment` (or ours) without "OS_ACTIVITY_DT_MODE".
  static ProcessResult runProcess(const std::filesystem::path& url,
                                  const std::optional<std::vector<std::string>>& arguments = std::nullopt,
                                  const std::optional<std::filesystem::path>& workingDirectory = std::nullopt,
                                  const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
                                  std::optional<int> timeout = std::nullopt, bool includeStdErrOutput = false);
  // The same through posix_spawnp; signals end as -1, and only line feeds split lines.
  // (Disclaiming responsibility has no Linux counterpart.)
  static ProcessResult runProcessAndDisclaimResponsibility(
      const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments = std::nullopt,
      const std::optional<std::filesystem::path>& workingDirectory = std::nullopt,
      const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
      std::optional<int> timeout = std::nullopt, bool includeStdErrOutput = false);
  // The lines joined with "\n"; nothing when there was no output.
  static std::optional<std::string> runProcessReturnString(
      const std::filesystem::path& url, const std::optional<std::vector<std::string>>& arguments = std::nullopt,
      const std::optional<std::filesystem::path>& workingDirectory = std::nullopt,
      const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
      std::optional<int> timeout = std::nullopt, bool includeStdErrOutput = false,
      bool disclaimResponsibility = false);

  // A snapshot of the process table; nothing when it cannot be read.
  static std::optional<std::vector<RunningProcess>> runningProcesses();
  static void killProcess(std::uint32_t pid);

  // --- machine and process facts ----------------------------------------------------------
  static std::string operatingSystemName();
  static std::string operatingSystemVersion();
  static std::string operatingSystemNameVersion();
  static std::string operatingSystemNameVersionArch();
  static std::string systemArchitecture();
  static std::string systemKernelVersion();
  static std::string systemKernelName();
  // The machine's identifier from /etc/machine-id in UUID form, upper case; none when that file
  // is not readable by every user.
  static std::optional<std::string> systemUUID();
  static std::optional<std::string> systemModelIdentifier();
  static std::uint64_t systemIdleTime();
  static int userID();
  static int groupID();

  // "major.minor", with ".patch" when the patch number is above zero.
  static std::string formatOperatingSystemVersion(int major, int minor, int patch);

  // --- chores -----------------------------------------------------------------------------
  // Drops root for the whole process: supplementary groups, then group, then user. True
  // only when root is verifiably gone.
  static bool dropElevatedPermissions(const std::string& toUser, const std::string& group);
  // A new owner-only directory "<prefix>.XXXXXX" in the temporary folder.
  static std::optional<std::filesystem::path> temporaryDirectory(const std::string& prefix);
  // A port that was free when the call returned (not reserved).
  static std::optional<int> freePortNumber(SocketTransport transport);
  // `forType` is "HTTP" or "SOCKS".
  static std::optional<ProxyServer> systemProxy(const std::string& forType);
  static void flushSystemDNS();

  // --- file trees (PlatformFileAttributes.cpp) ---------------------------------------------
  // Applies the attributes to the item and everything below it, children before their folder,
  // never following a symbolic link (a link itself gets owner and dates). True when nothing
  // exists at the location; false at the first change that fails (earlier ones stay).
  static bool recursivelySetAttributes(const FileAttributes& attributes, const std::filesystem::path& location);
  // Copies the creation and modification dates of a tree onto a matching tree (Linux cannot
  // set a creation date, so only modification dates land). True when every date was copied
  // (or `from` does not exist); false at the first item that cannot be read or changed.
  static bool recursivelyCopyDateAttributes(const std::filesystem::path& from, const std::filesystem::path& to);

  // The system proxy settings in their dictionary form ("HTTPEnable", "HTTPProxy",
  // "HTTPPort", "SOCKSEnable", ...). The default source reads the proxy environment
  // variables; the dynamic store's global proxy key plugs in here once it exists.
  using ProxySettingsSource = std::function<std::optional<platform::PropertyList>()>;
  static void setSystemProxySettingsSource(ProxySettingsSource source);  // nullptr: default
  static std::optional<platform::PropertyList> proxySettingsFromEnvironment(
      const std::map<std::string, std::string>& environment);
  static std::optional<ProxyServer> systemProxy(const std::string& forType,
                                                const std::optional<platform::PropertyList>& settings);
};

}  // namespace corvantis
