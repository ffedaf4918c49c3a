// A command-channel client that stays connected: each line on standard input is a command,
// optionally followed by its content as JSON; each reply is printed as JSON (or NONE).
// The connection ends when standard input closes. With "--validate" the client checks the
// service against the requirement of its bundle, as the application does. It makes itself
// non-dumpable, as the application does, unless "--dumpable" leaves it open to debuggers.
//
//   helper-test-client <service> [--validate] [--dumpable]

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool validate = false, dumpable = false, known = argc >= 2;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--validate") validate = true;
        else if (option == "--dumpable") dumpable = true;
        else known = false;
    }
    if (!known) {
        std::fprintf(stderr, "usage: helper-test-client <service> [--validate] [--dumpable]\n");
        return 2;
    }
    if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    auto connection = corvantis::TamberlynIPCConnection::fromServiceName(argv[1], nullptr, validate);
    for (std::string line; std::getline(std::cin, line);) {
        auto space = line.find(' ');
        std::string command = line.substr(0, space);
        std::optional<corvantis::IPCDictionary> content;
        if (space != std::string::npos) {
            auto text = line.substr(space + 1);
            auto value = platform::propertyListFromJSONData(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (const auto* dictionary = value.asDictionary()) content = *dictionary;
        }
        auto reply = connection->send(command, content, true, 10);
        std::string out = "NONE";
        if (reply) {
            auto bytes = platform::jsonData(platform::PropertyList(*reply));
            out.assign(bytes.begin(), bytes.end());
        }
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    connection->disconnect();
    // The disconnect runs on the connection's queues; static destructors must not run under
    // them, so the program leaves the way the helper does.
    std::fflush(stdout);
    ::_exit(0);
}
