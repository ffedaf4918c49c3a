#pragma once

// What the OpenVPNAdapter's files share: its time limits and its small descriptor helpers.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform::adapter_detail {

using namespace std::chrono_literals;

inline constexpr auto kHelperAcceptTimeout = 60s;
inline constexpr auto kOpenTunTimeout = 30s;
inline constexpr auto kExecuteTimeout = 60s;
inline constexpr auto kCloseTunTimeout = 5s;
inline constexpr auto kSocketFilterTimeout = 10s;
inline constexpr auto kOpenVPNConnectTimeout = 15s;
inline constexpr auto kRouteDelayTimeout = 120s;
inline constexpr auto kServerCertificateTimeout = 300s;
inline constexpr auto kTerminateTimeout = 20s;

inline void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

inline bool writeAll(int fd, std::string_view data) {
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

inline std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// A listening Unix socket at `path` with `mode` (and `owner`), which appears there only once it
// listens; a stale socket at the path goes, any other file makes it fail.
int listenUnix(const std::string& path, mode_t mode, std::optional<uid_t> owner, std::optional<gid_t> group);

inline std::string replacedDeviceName(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace platform::adapter_detail
