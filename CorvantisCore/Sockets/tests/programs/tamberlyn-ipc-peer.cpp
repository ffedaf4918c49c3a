// Both ends of the command channel for the two-process tests.
//
//   tamberlyn-ipc-peer server <service> [--allow-limited] [--no-flags]
//       serves until standard input closes; prints one line per event
//   tamberlyn-ipc-peer client <service> <command> [--content <json>] [--no-wait] [--timeout <s>] [--validate]
//       sends one command, prints the reply as JSON (or NONE) and the time it took
//   tamberlyn-ipc-peer requirements
//       prints the full and limited client requirements built from its own signature

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCServer.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using corvantis::IPCDictionary;
using corvantis::TamberlynIPCConnection;
using corvantis::TamberlynIPCServer;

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

platform::PropertyList fromJSON(const std::string& text)
{
    return platform::propertyListFromJSONData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class TestDelegate : public corvantis::TamberlynIPCDelegate {
public:
    std::weak_ptr<TamberlynIPCServer> server;

    bool validateCommand(const std::string& command, const IPCDictionary&) override { return command != "refuse"; }

    std::optional<IPCDictionary> processCommand(const std::string& command, const IPCDictionary& data,
                                                const std::shared_ptr<TamberlynIPCConnection>& sender) override
    {
        say("command " + command + " limited=" + (sender->shouldLimitAccess() ? "1" : "0"));
        if (command == "silent") return std::nullopt;
        if (command == "echo") return IPCDictionary{{"status", "OK"}, {"echo", data}};
        if (command == "whoami")
            return IPCDictionary{{"status", "OK"},
                                 {"limited", sender->shouldLimitAccess()},
                                 {"uid", static_cast<std::int64_t>(sender->userIdentifier().value_or(0))}};
        if (command == "sleep") {
            auto seconds = data.find("seconds");
            std::this_thread::sleep_for(std::chrono::seconds(
                seconds != data.end() ? seconds->second.integerValue().value_or(1) : 1));
            return IPCDictionary{{"status", "OK"}};
        }
        if (command == "count") {
            auto owner = server.lock();
            return IPCDictionary{{"status", "OK"}, {"count", owner ? owner->connectionCount() : -1}};
        }
        return IPCDictionary{{"status", "OK"}};
    }

    void clientConnected(const std::shared_ptr<TamberlynIPCConnection>& connection) override
    {
        say(std::string("connected limited=") + (connection->shouldLimitAccess() ? "1" : "0"));
    }

    void clientDisconnected(const std::shared_ptr<TamberlynIPCConnection>&) override
    {
        auto owner = server.lock();
        say("disconnected count=" + std::to_string(owner ? owner->connectionCount() : -1));
    }
};

int runServer(int argc, char** argv)
{
    auto delegate = std::make_shared<TestDelegate>();
    auto server = TamberlynIPCServer::create(delegate, std::string(argv[2]));
    delegate->server = server;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--allow-limited") == 0) server->setAllowLimitedAccessConnections(true);
        if (std::strcmp(argv[i], "--no-flags") == 0) server->setCheckFlagsAndEntitlements(false);
    }
    server->start(false);
    say("listening");
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    server->stop();
    return 0;
}

int runClient(int argc, char** argv)
{
    if (argc < 4) return 2;
    std::optional<IPCDictionary> content;
    bool wait = true, validate = false;
    std::int64_t timeout = 10;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--content" && i + 1 < argc) content = *fromJSON(argv[++i]).asDictionary();
        else if (option == "--no-wait") wait = false;
        else if (option == "--timeout" && i + 1 < argc) timeout = std::stoll(argv[++i]);
        else if (option == "--validate") validate = true;
    }
    auto connection = TamberlynIPCConnection::fromServiceName(argv[2], nullptr, validate);
    auto start = std::chrono::steady_clock::now();
    auto reply = connection->send(argv[3], content, wait, timeout);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    say(reply ? json(*reply) : "NONE");
    say("elapsed " + std::to_string(elapsed.count()));
    return 0;
}

int printRequirements()
{
    auto full = TamberlynIPCServer::makeClientRequirement(false);
    auto limited = TamberlynIPCServer::makeClientRequirement(true);
    say(full.value_or("NONE"));
    say(limited.value_or("NONE"));
    return 0;
}

int run(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "server") == 0) return runServer(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "client") == 0) return runClient(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "requirements") == 0) return printRequirements();
    std::cerr << "usage: tamberlyn-ipc-peer server|client|requirements ...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int status = run(argc, argv);
    // A connection's end may still be running on its queues; static destructors must not run
    // under them, so the program leaves the way the helper does.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
