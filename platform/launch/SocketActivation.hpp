#pragma once

// Sockets handed over by the service manager (systemd's LISTEN_FDS protocol), our stand-in for
// a launchd job's Mach service: systemd listens on the service's socket and starts the
// program on the first connection, passing the listening socket from descriptor 3 on.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

class SocketActivation {
public:
    struct Socket {
        int fd = -1;
        std::string name;  // from LISTEN_FDNAMES; "unknown" when none was given
        friend bool operator==(const Socket&, const Socket&) = default;
    };

    static constexpr int firstDescriptor = 3;

    // The sockets the variables describe for process `self`: none unless LISTEN_PID is that
    // process (the variables may have been inherited by a child) and LISTEN_FDS is a count.
    static std::vector<Socket> parse(const char* listenPid, const char* listenFds, const char* listenFdNames,
                                     pid_t self);

    // The passed sockets, taken once per process: the variables are removed so that children
    // do not see them, and the descriptors are marked close-on-exec. Later calls give nothing.
    static std::vector<Socket> takeListenSockets();

    // The passed socket named `name` (or, unless `exactName`, the one unnamed socket) when it
    // is a listening Unix stream socket; the caller owns it. Sockets nobody takes stay open.
    static std::optional<int> takeListeningUnixSocket(std::string_view name, bool exactName = false);

    // True for a descriptor that is a Unix-domain stream socket in the listening state.
    static bool isListeningUnixStreamSocket(int fd);

    // Whether systemd manages this machine (so a socket unit can start the helper).
    static bool systemdIsRunning();
};

} // namespace platform
