// Stands in for the application on the command channel: each line on standard input is a
// command, optionally followed by its content as JSON; it prints "REPLY <json>" (or
// "REPLY NONE") for each, and "PUSH <command> <json>" for every message the helper pushes.
// The connection ends when standard input closes.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCDelegate.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex outputMutex;

void say(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string json(const platform::PropertyList& value)
{
    auto bytes = platform::jsonData(value);
    return std::string(bytes.begin(), bytes.end());
}

class PushPrinter : public corvantis::TamberlynIPCDelegate {
public:
    bool validateCommand(const std::string&, const corvantis::IPCDictionary&) override { return true; }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command,
                                                           const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        say("PUSH " + command + " " + json(platform::PropertyList(data)));
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override { say("DISCONNECTED"); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e-app-client <service>\n");
        return 2;
    }
    auto connection = corvantis::TamberlynIPCConnection::fromServiceName(argv[1], std::make_shared<PushPrinter>(), false);
    for (std::string line; std::getline(std::cin, line);) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        std::optional<corvantis::IPCDictionary> content;
        if (space != std::string::npos) {
            const auto text = line.substr(space + 1);
            auto value = platform::propertyListFromJSONData(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (const auto* dictionary = value.asDictionary()) content = *dictionary;
        }
        auto reply = connection->send(command, content, true, 20);
        say("REPLY " + (reply ? json(platform::PropertyList(*reply)) : std::string("NONE")));
    }
    connection->disconnect();
    // The disconnect runs on the connection's queues; static destructors must not run under
    // them, so the program leaves the way the helper does.
    std::fflush(stdout);
    ::_exit(0);
}
