// What the listener's root tests ask of its port on the loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Tamberlyn/WebAuth/Login/AWSSAMLResponseListener.hpp"

namespace tamberlyn::test {

// Whether a new listener could bind the port as ours does (SO_REUSEADDR: the connections the
// listener closed may linger in TIME_WAIT; a listening socket still refuses the bind).
inline bool portIsFree()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(AWSSAMLResponseListener::port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

} // namespace tamberlyn::test
