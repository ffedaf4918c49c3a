// tamberlynctl: one request to the running application of this user, through its control
// socket; the reply goes to standard output unchanged.
//
//   tamberlynctl list
//   tamberlynctl connect My Office
//
// Exit status 0; 1 with a message when no instance answers; 2 for a request the application
// does not take (it answers "REFUSED"), 3 when no connection has the name or number given (it
// answers "NONE"). The reply is written out in every case.
#include "Tamberlyn/App/ControlSocket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::cerr << "usage: tamberlynctl connect <name> | disconnect <name> | connect-all | disconnect-all |\n"
                     "       connect-entry <n> | disconnect-entry <n> | global-log | install-check | list\n";
        return 2;
    }
    std::string line = argv[1];
    for (int i = 2; i < argc; ++i) line += std::string(" ") + argv[i];
    if (line.find('\n') != std::string::npos) {
        std::cerr << "tamberlynctl: a request is one line\n";
        return 2;
    }

    // Without a runtime directory the folder is in /tmp, where another user may have made it
    // and put a socket of theirs that would read the request. No folder: nothing runs.
    const std::filesystem::path folder = tamberlyn::controlSocketFolder();
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        if (const auto problem = tamberlyn::controlSocketFolderProblem(folder)) {
            std::cerr << "tamberlynctl: " << *problem << "\n";
            return 1;
        }
    const std::string path = tamberlyn::controlSocketPath().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (path.size() >= sizeof(address.sun_path) || fd < 0) {
        std::cerr << "tamberlynctl: Tamberlyn is not running\n";
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || !writeAll(fd, line + "\n")) {
        std::cerr << "tamberlynctl: Tamberlyn is not running\n";
        ::close(fd);
        return 1;
    }
    std::string reply;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Only the global log may be empty (it cannot be read); an empty reply to anything else is
    // an instance that does not answer this user.
    if (reply.empty() && line != "global-log") {
        std::cerr << "tamberlynctl: Tamberlyn did not answer\n";
        return 1;
    }
    std::cout << reply << std::flush;
    if (!std::cout) return 1;
    if (reply == "REFUSED\n") {
        std::cerr << "tamberlynctl: Tamberlyn does not take this request\n";
        return 2;
    }
    if (reply == "NONE\n") {
        std::cerr << "tamberlynctl: no such connection\n";
        return 3;
    }
    return 0;
}
