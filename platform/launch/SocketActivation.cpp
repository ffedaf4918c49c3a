#include "platform/launch/SocketActivation.hpp"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

template <class T>
std::optional<T> parseNumber(const char* text)
{
    if (text == nullptr || *text == '\0') return std::nullopt;
    T value {};
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::mutex takenMutex;
std::vector<SocketActivation::Socket> remaining;
bool taken = false;

} // namespace

std::vector<SocketActivation::Socket> SocketActivation::parse(const char* listenPid, const char* listenFds,
                                                              const char* listenFdNames, pid_t self)
{
    auto pid = parseNumber<long>(listenPid);
    auto count = parseNumber<int>(listenFds);
    if (!pid || *pid != self || !count || *count <= 0 || *count > INT_MAX - firstDescriptor) return {};

    std::vector<std::string> names;
    if (listenFdNames != nullptr) {
        std::string_view all(listenFdNames);
        for (std::size_t start = 0;;) {
            auto colon = all.find(':', start);
            names.emplace_back(all.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // A name list that does not match the count is ignored, as systemd's own reader does.
        if (names.size() != static_cast<std::size_t>(*count)) names.clear();
    }
    std::vector<Socket> sockets;
    for (int i = 0; i < *count; ++i) {
        sockets.push_back({firstDescriptor + i, names.empty() ? "unknown" : names[static_cast<std::size_t>(i)]});
    }
    return sockets;
}

namespace {

// With takenMutex held.
std::vector<SocketActivation::Socket> takeLocked()
{
    if (taken) return {};
    taken = true;
    auto sockets = SocketActivation::parse(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                           std::getenv("LISTEN_FDNAMES"), ::getpid());
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    std::vector<SocketActivation::Socket> open;
    for (const auto& s : sockets) {
        int flags = ::fcntl(s.fd, F_GETFD);
        if (flags < 0) continue;  // announced but not there
        ::fcntl(s.fd, F_SETFD, flags | FD_CLOEXEC);
        open.push_back(s);
    }
    return open;
}

} // namespace

std::vector<SocketActivation::Socket> SocketActivation::takeListenSockets()
{
    std::lock_guard lock(takenMutex);
    return takeLocked();
}

std::optional<int> SocketActivation::takeListeningUnixSocket(std::string_view name, bool exactName)
{
    std::lock_guard lock(takenMutex);
    if (!taken) remaining = takeLocked();
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        bool matches = it->name == name || (!exactName && remaining.size() == 1 && it->name == "unknown");
        if (matches && isListeningUnixStreamSocket(it->fd)) {
            int fd = it->fd;
            remaining.erase(it);
            return fd;
        }
    }
    return std::nullopt;
}

bool SocketActivation::isListeningUnixStreamSocket(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return false;
    length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value == 1;
}

bool SocketActivation::systemdIsRunning()
{
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace platform
