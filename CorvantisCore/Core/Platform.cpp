// Machine facts and system chores.
#include "CorvantisCore/Core/Platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace corvantis {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Values of /etc/os-release (or /usr/lib/os-release), quotes removed.
std::map<std::string, std::string> osRelease() {
  auto text = readFile("/etc/os-release");
  if (!text) text = readFile("/usr/lib/os-release");
  std::map<std::string, std::string> values;
  if (!text) return values;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || line[0] == '#') continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, equals)] = value;
  }
  return values;
}

std::optional<utsname> unameInfo() {
  utsname info{};
  if (uname(&info) != 0) return std::nullopt;
  return info;
}

std::string trimmed(std::string text) {
  auto isControlOrSpace = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == ' '; };
  while (!text.empty() && isControlOrSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isControlOrSpace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

bool looksLikeUTF8(const std::string& text) {
  // g_utf8_validate is at hand through GLib and says exactly this.
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::mutex proxySourceMutex;
Platform::ProxySettingsSource& proxySource() {
  static Platform::ProxySettingsSource source;
  return source;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals) result.emplace(std::string(static_cast<const char*>(*entry), equals), std::string(equals + 1));
  }
  return result;
}

// "scheme://user:password@host:port/path" -> host and port (either may be missing).
std::optional<std::pair<std::string, std::optional<int>>> parseProxyURL(std::string text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  if (auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
  if (auto slash = text.find('/'); slash != std::string::npos) text = text.substr(0, slash);
  if (auto at = text.rfind('@'); at != std::string::npos) text = text.substr(at + 1);
  std::string host;
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size() && text[close + 1] == ':') portText = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::optional<int> port;
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos) {
    const int value = std::stoi(portText);
    if (value >= 1 && value <= 65535) port = value;
  }
  return std::make_pair(host, port);
}

}  // namespace

std::string Platform::formatOperatingSystemVersion(int major, int minor, int patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  if (patch > 0) text += "." + std::to_string(patch);
  return text;
}

std::string Platform::operatingSystemName() {
  const auto values = osRelease();
  const auto name = values.find("NAME");
  if (name != values.end() && !name->second.empty()) return name->second;
  return "Linux";
}

std::string Platform::operatingSystemVersion() {
  // VERSION_ID holds up to three numbers ("12", "24.04", "3.20.1").
  const auto values = osRelease();
  int numbers[3] = {0, 0, 0};
  if (auto id = values.find("VERSION_ID"); id != values.end()) {
    std::istringstream parts(id->second);
    std::string part;
    for (int i = 0; i < 3 && std::getline(parts, part, '.'); ++i) {
      if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 9) break;
      numbers[i] = std::stoi(part);
    }
  }
  return formatOperatingSystemVersion(numbers[0], numbers[1], numbers[2]);
}

std::string Platform::operatingSystemNameVersion() {
  return operatingSystemName() + " " + operatingSystemVersion();
}

std::string Platform::operatingSystemNameVersionArch() {
  return operatingSystemNameVersion() + " (" + systemArchitecture() + ")";
}

std::string Platform::systemArchitecture() {
  const auto info = unameInfo();
  return info ? info->machine : "";
}

std::string Platform::systemKernelVersion() {
  const auto info = unameInfo();
  return info && info->release[0] ? info->release : "0";
}

std::string Platform::systemKernelName() {
  const auto info = unameInfo();
  return info && info->sysname[0] ? info->sysname : "unknown";
}

std::optional<std::string> Platform::systemUUID() {
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The machine's identifier that every user may read, so that the helper, which runs as root,
  // hands out none its caller could not read (the DMI product UUID is root's alone).
  const char* machineID = "/etc/machine-id";
  struct stat info {};
  if (::stat(machineID, &info) != 0 || !S_ISREG(info.st_mode) || !(info.st_mode & S_IROTH)) return std::nullopt;
  if (auto id = readFile(machineID)) {
    const std::string hex = trimmed(*id);
    if (hex.size() == 32 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      return upper(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
                   "-" + hex.substr(20));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Platform::systemModelIdentifier() {
  auto name = readFile("/sys/class/dmi/id/product_name");
  if (!name || !looksLikeUTF8(*name)) return std::nullopt;
  return trimmed(*name);
}

std::uint64_t Platform::systemIdleTime() {
  // Only talk to a session bus that exists; never let GIO autolaunch one.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string runtimeBus;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) runtimeBus = std::string(runtime) + "/bus";
  struct stat st{};
  const bool haveBus = (address && *address) || (!runtimeBus.empty() && stat(runtimeBus.c_str(), &st) == 0);
  if (!haveBus) return 0;
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (address && *address) {
    bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  } else {
    const std::string unixAddress = "unix:path=" + runtimeBus;
    bus = g_dbus_connection_new_for_address_sync(
        unixAddress.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!bus) {
    g_clear_error(&error);
    return 0;
  }
  std::uint64_t milliseconds = 0;
  bool found = false;
  // GNOME's idle monitor, then the freedesktop screen saver (KDE and others).
  if (GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
          "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error)) {
    guint64 value = 0;
    g_variant_get(reply, "(t)", &value);
    g_variant_unref(reply);
    milliseconds = value;
    found = true;
  }
  g_clear_error(&error);
  if (!found) {
    if (GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "GetSessionIdleTime", nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
            &error)) {
      guint32 value = 0;
      g_variant_get(reply, "(u)", &value);
      g_variant_unref(reply);
      milliseconds = value;
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return milliseconds / 1000;
}

int Platform::userID() { return static_cast<int>(getuid()); }
int Platform::groupID() { return static_cast<int>(getgid()); }

bool Platform::dropElevatedPermissions(const std::string& toUser, const std::string& group) {
  if (getuid() != 0 && geteuid() != 0) return false;
  std::vector<char> userBuffer(16384), groupBuffer(16384);
  passwd user{};
  passwd* foundUser = nullptr;
  ::group grp{};
  ::group* foundGroup = nullptr;
  if (getpwnam_r(toUser.c_str(), &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 || !foundUser) {
    return false;
  }
  if (getgrnam_r(group.c_str(), &grp, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 || !foundGroup) {
    return false;
  }
  const uid_t uid = foundUser->pw_uid;
  const gid_t gid = foundGroup->gr_gid;
  // Supplementary groups first (root's would otherwise survive), then the group, then the user.
  if (setgroups(1, &gid) != 0) return false;
  if (setgid(gid) != 0) return false;
  if (setuid(uid) != 0) return false;
  // Verify: every id changed, and root cannot be taken back.
  if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) return false;
  gid_t groups[2];
  const int count = getgroups(2, groups);
  if (count < 0 || count > 1 || (count == 1 && groups[0] != gid)) return false;
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return false;
  return true;
}

std::optional<std::filesystem::path> Platform::temporaryDirectory(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string templatePath = (base / (prefix + ".XXXXXX")).string();
  if (mkdtemp(templatePath.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(templatePath);
}

std::optional<int> Platform::freePortNumber(SocketTransport transport) {
  const bool tcp = transport == SocketTransport::tcp;
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::nullopt;
}

void Platform::setSystemProxySettingsSource(ProxySettingsSource source) {
  std::lock_guard lock(proxySourceMutex);
  proxySource() = std::move(source);
}

std::optional<platform::PropertyList> Platform::proxySettingsFromEnvironment(
    const std::map<std::string, std::string>& environment) {
  auto lookup = [&](std::initializer_list<const char*> names) -> std::optional<std::string> {
    for (const char* name : names) {
      if (auto it = environment.find(name); it != environment.end() && !trimmed(it->second).empty()) return it->second;
    }
    return std::nullopt;
  };
  platform::PropertyList::Dictionary settings;
  if (auto http = lookup({"http_proxy", "HTTP_PROXY"})) {
    if (auto parsed = parseProxyURL(*http)) {
      settings["HTTPEnable"] = true;
      settings["HTTPProxy"] = parsed->first;
      if (parsed->second) settings["HTTPPort"] = *parsed->second;
    }
  }
  // A SOCKS proxy is named by all_proxy with a socks scheme (as curl reads it).
  if (auto all = lookup({"all_proxy", "ALL_PROXY"})) {
    std::string lower = *all;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("socks", 0) == 0) {
      if (auto parsed = parseProxyURL(*all)) {
        settings["SOCKSEnable"] = true;
        settings["SOCKSProxy"] = parsed->first;
        if (parsed->second) settings["SOCKSPort"] = *parsed->second;
      }
    }
  }
  return platform::PropertyList(std::move(settings));
}

std::optional<Platform::ProxyServer> Platform::systemProxy(const std::string& forType) {
  ProxySettingsSource source;
  {
    std::lock_guard lock(proxySourceMutex);
    source = proxySource();
  }
  const auto settings = source ? source() : proxySettingsFromEnvironment(processEnvironment());
  return systemProxy(forType, settings);
}

std::optional<Platform::ProxyServer> Platform::systemProxy(const std::string& forType,
                                                           const std::optional<platform::PropertyList>& settings) {
  if (!settings || !settings->isDictionary()) return std::nullopt;
  std::string prefix;
  int defaultPort;
  if (forType == "HTTP") {
    prefix = "HTTP";
    defaultPort = 8080;
  } else if (forType == "SOCKS") {
    prefix = "SOCKS";
    defaultPort = 1080;
  } else {
    return std::nullopt;
  }
  const auto* enable = settings->find(prefix + "Enable");
  if (!enable || enable->asBool() != std::optional<bool>(true)) return std::nullopt;
  const auto* proxy = settings->find(prefix + "Proxy");
  if (!proxy || !proxy->asString()) return std::nullopt;
  int port = defaultPort;
  if (const auto* portValue = settings->find(prefix + "Port")) {
    if (auto value = portValue->asInt64()) port = static_cast<int>(*value);
  }
  return ProxyServer{*proxy->asString(), port};
}

void Platform::flushSystemDNS() {
  for (const char* candidate : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (access(candidate, X_OK) == 0) {
      runProcess(candidate, std::vector<std::string>{"flush-caches"}, std::nullopt, std::nullopt, std::nullopt, true);
      return;
    }
  }
}

}  // namespace corvantis
