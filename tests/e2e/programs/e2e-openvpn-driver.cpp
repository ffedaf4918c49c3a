// The application's OpenVPN connection, alone, against the helper: reads commands from standard
// input ("connect", "disconnect", "status", "quit") and prints what the connection does:
//   SENT <command> <json>    each request it sends over its own channel to the helper
//   REPLY <command> <json>   the helper's answer to a request that waits for one
//   CLOSE                    it closes that channel
//   STATE <state> <reason>   each state change
//   STATUS ...               the per-attempt fields that a finished attempt must have reset
//   INFO ...                 after "info": the tunnel's interface, addresses and DNS settings
//   LOG <line>               its log
// The channel is opened without the bundle's requirement check, which needs an installed bundle;
// the helper checks this program's own signature as it would the application's.

#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::mutex outputMutex;

void say(const std::string& line)
{
    std::lock_guard lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string json(const corvantis::IPCDictionary& value)
{
    auto bytes = platform::jsonData(platform::PropertyList(value));
    return std::string(bytes.begin(), bytes.end());
}

// The connection's channel: the real one underneath, every request printed on its way out. It
// is the real channel's delegate and passes the helper's calls on as coming from itself.
class PrintingChannel : public corvantis::TamberlynIPCConnection, public corvantis::TamberlynIPCDelegate {
public:
    PrintingChannel() : corvantis::TamberlynIPCConnection(Passkey{}) {}

    void open(const std::string& service, std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate)
    {
        setDelegate(std::move(delegate));
        real_ = corvantis::TamberlynIPCConnection::fromServiceName(
            service, std::static_pointer_cast<PrintingChannel>(TamberlynIPCConnection::shared_from_this()), false);
    }

    std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate() const override
    {
        std::lock_guard lock(mutex_);
        return delegate_;
    }
    void setDelegate(std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate) override
    {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    std::optional<corvantis::IPCDictionary> send(const std::string& command, std::optional<corvantis::IPCDictionary> data,
                                                 bool wait, std::int64_t timeout) override
    {
        say("SENT " + command + " " + json(data.value_or(corvantis::IPCDictionary{})));
        auto reply = real_ ? real_->send(command, std::move(data), wait, timeout) : std::nullopt;
        if (wait) say("REPLY " + command + " " + (reply ? json(*reply) : std::string("none")));
        return reply;
    }
    bool isEstablished() override { return real_ && real_->isEstablished(); }
    void disconnect() override
    {
        say("CLOSE");
        if (real_) real_->disconnect();
    }

    bool validateCommand(const std::string& command, const corvantis::IPCDictionary& data) override
    {
        auto target = delegate();
        return !target || target->validateCommand(command, data);
    }
    std::optional<corvantis::IPCDictionary> processCommand(const std::string& command, const corvantis::IPCDictionary& data,
                                                           const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        auto target = delegate();
        return target ? target->processCommand(command, data, self()) : std::nullopt;
    }
    void clientConnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        if (auto target = delegate()) target->clientConnected(self());
    }
    void clientDisconnected(const std::shared_ptr<corvantis::TamberlynIPCConnection>&) override
    {
        if (auto target = delegate()) target->clientDisconnected(self());
    }

private:
    std::shared_ptr<corvantis::TamberlynIPCConnection> self() { return TamberlynIPCConnection::shared_from_this(); }

    mutable std::mutex mutex_;
    std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate_;
    std::shared_ptr<corvantis::TamberlynIPCConnection> real_;
};

// Reachability is not this program's test: the lab's server is reachable from the helper's side.
class DriverConnection : public tamberlyn::OpenVPNGUIConnection {
public:
    using OpenVPNGUIConnection::OpenVPNGUIConnection;
    bool checkReachability(const std::string&, int, bool) override { return true; }

protected:
    void showModalAlert(const std::string& title, const std::string& message) override { say("ALERT " + title + "|" + message); }
};

class PrintingOwner : public tamberlyn::VPNGUIConnectionDelegate {
public:
    void connectionStateChanged(tamberlyn::VPNGUIConnection::State state,
                                const std::shared_ptr<tamberlyn::VPNGUIConnection>& connection) override
    {
        say("STATE " + tamberlyn::VPNGUIConnection::rawValue(state) + " " + connection->stateWithReason().reason.value_or(""));
    }
    void requestLogin(const std::shared_ptr<tamberlyn::VPNGUIConnection>&, const std::string&, const std::string&,
                      const std::string&) override
    {
    }
    std::shared_ptr<platform::DispatchQueue> connectionCallbackQueue() const override { return nullptr; }
    bool appendToGlobalLog() const override { return true; }
    void writeGlobalLog(const std::string& line) override { say("LOG " + line); }
};

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) {
        std::fprintf(stderr, "usage: e2e-openvpn-driver <service> <configuration file>\n");
        return 2;
    }
    const std::string service = argv[1];
    tamberlyn::Services services = tamberlyn::Services::standard();
    services.helperChannel = [service](const std::string&, std::shared_ptr<corvantis::TamberlynIPCDelegate> delegate, bool) {
        auto channel = std::make_shared<PrintingChannel>();
        channel->open(service, std::move(delegate));
        return std::static_pointer_cast<corvantis::TamberlynIPCConnection>(channel);
    };
    tamberlyn::TamberlynAppDelegate::setShared(std::make_shared<tamberlyn::TamberlynAppDelegate>(services));

    auto configuration = corvantis::OpenVPNConfiguration::fromReadURL(argv[2]);
    auto owner = std::make_shared<PrintingOwner>();
    auto connection = tamberlyn::OpenVPNGUIConnection::create<DriverConnection>("e2e-connection", configuration, owner);
    if (!connection) {
        std::fprintf(stderr, "not an OpenVPN configuration: %s\n", argv[2]);
        return 2;
    }

    std::atomic<bool> done{false};
    std::thread reader([connection, &done] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "connect") {
                connection->connect();
            } else if (line == "disconnect") {
                connection->disconnect(true, "Manual");
            } else if (line == "status") {
                connection->lockQueue->async([connection] {
                    say("STATUS state=" + tamberlyn::VPNGUIConnection::rawValue(connection->stateWithReason().state) +
                        " channel=" + (connection->channel() ? "yes" : "no") +
                        " force=" + (connection->forceDisconnect.value_or(false) ? "yes" : "no") +
                        " pushed=" + std::to_string(connection->pushedCommands->commands.size()) +
                        " pid=" + (connection->openVPNPid ? std::to_string(*connection->openVPNPid) : "none"));
                });
            } else if (line == "info") {
                connection->lockQueue->async([connection] {
                    std::string servers, domains;
                    for (const auto& server : connection->dnsServers.value_or(std::vector<corvantis::IPAddress>{}))
                        servers += (servers.empty() ? "" : ",") + server.description();
                    for (const auto& domain : connection->dnsSearchDomains.value_or(std::vector<std::string>{}))
                        domains += (domains.empty() ? "" : ",") + domain;
                    const auto& interface = connection->networkInterface;
                    say("INFO interface=" + (interface && interface->bsdAdapter ? *interface->bsdAdapter : "none") +
                        " ipv4=" + (connection->ipv4Address ? connection->ipv4Address->address() : "none") +
                        " mode=" + (connection->dnsMode ? tamberlyn::VPNGUIConnection::rawValue(*connection->dnsMode) : "none") +
                        " dns=" + servers + " domains=" + domains +
                        " registered=" + (connection->interfaceRegistered ? "yes" : "no") +
                        " endpoint=" + (connection->endpoint ? connection->endpoint->server + ":" +
                                                                    std::to_string(connection->endpoint->port) + ":" +
                                                                    connection->endpoint->transport
                                                              : "none"));
                });
            } else if (line == "quit") {
                break;
            }
        }
        done = true;
    });
    // The queues reach the main thread for the windows; it turns until "quit" or the end of input.
    while (!done) platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::milliseconds(200));
    reader.join();
    std::fflush(stdout);
    // The channel's queues may still run: leave without static destructors, as the helper does.
    ::_exit(0);
}
