// Two roles for the content-filter root tests, each run from a copy signed as the test needs:
//
//   extension-test-client listen <service>     connects as the application does, sends "test"
//       and prints "REPLY <json>", then prints "LOG <message>" for every "log" it is sent,
//       until standard input closes.
//   extension-test-client connect <address> <port>    opens one TCP connection and prints
//       "CONNECTED" or "FAILED <reason>".

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The main thread blocks on standard input while log lines still have to appear, so they are
// printed from another thread. The lock keeps lines whole.
std::mutex outputMutex;

void print(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks. Without the flush a reader waiting for a line would
    // not see it in time.
    std::fflush(stdout);
}

// Turns what the extension sends into lines of output that a test can compare.
class Printer : public corvantis::TamberlynIPCDelegate {
public:
    bool validateCommand(const std::string&, const corvantis::IPCDictionary&) override { return true; }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command,
                                                           const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        auto message = data.find("message");
        // The type is checked before the text is taken. A "log" without a text message is printed
        // as a command, so it shows up in the output and is not lost.
        if (command == "log" && message != data.end() && message->second.isString())
            print("LOG " + *message->second.asString());
        else
            print("COMMAND " + command);
        // No reply goes back for any command.
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override { print("DISCONNECTED"); }
};

int listen(const std::string& service)
{
    auto connection = corvantis::TamberlynIPCConnection::fromServiceName(service, std::make_shared<Printer>(), false);
    // Waits for the answer, with a limit of 10. If none comes, "REPLY NONE" is printed and the
    // program carries on.
    auto reply = connection->send("test", std::nullopt, true, 10);
    std::string out = "NONE";
    if (reply) {
        auto bytes = platform::jsonData(platform::PropertyList(*reply));
        out.assign(bytes.begin(), bytes.end());
    }
    print("REPLY " + out);
    // The input is read and thrown away. Its end is the signal to stop.
    for (std::string line; std::getline(std::cin, line);) {
    }
    connection->disconnect();
    // _exit neither flushes stdio nor runs static destructors, so the output is flushed by hand
    // first. The mutex thus stays usable for a callback that is still running.
    std::fflush(stdout);
    ::_exit(0);
}

int connectTo(const char* address, const char* port)
{
    addrinfo hints{};
    // Only numeric addresses and ports are accepted, so no name lookup sends traffic of its own
    // through the filter.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address, port, &hints, &found) != 0 || !found) {
        print("FAILED address");
        return 1;
    }
    // Non-blocking, so that poll below sets the time limit. When the first packet is dropped, a
    // blocking connect would go on retransmitting for far longer.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int started = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (started != 0 && errno != EINPROGRESS) {
        print(std::string("FAILED ") + std::strerror(errno));
        return 1;
    }
    pollfd p{fd, POLLOUT, 0};
    // Stays in place if poll runs out after 3 seconds, so a silently dropped connection reads as a
    // timeout.
    int error = ETIMEDOUT;
    if (::poll(&p, 1, 3000) == 1) {
        // A socket also becomes writable when its connection fails. The pending error tells the
        // two apart, with 0 for success.
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    }
    ::close(fd);
    if (error != 0) {
        print(std::string("FAILED ") + std::strerror(error));
        return 1;
    }
    print("CONNECTED");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "listen") return listen(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "connect") return connectTo(argv[2], argv[3]);
    std::fprintf(stderr, "usage: extension-test-client listen <service> | connect <address> <port>\n");
    // Wrong usage gives 2, a failed connection 1.
    return 2;
}
