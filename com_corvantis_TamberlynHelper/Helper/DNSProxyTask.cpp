#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"

#include "CorvantisCore/Core/FileEventsMonitor.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Sockets/TamberlynIPCConnection.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperEntryPoint.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tamberlyn::helper {

namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

bool writeResolverFile(const std::filesystem::path& path, const std::string& text)
{
    return platform::writeFileAtomically(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), DNSProxyTask::resolverFileWriting);
}

std::string trimNewlines(const std::string& text)
{
    const auto first = text.find_first_not_of("\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of("\r\n");
    return text.substr(first, last - first + 1);
}

std::string regexEscaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

} // namespace

std::shared_ptr<DNSProxyTask> DNSProxyTask::create(DNSProxyTaskSettings settings)
{
    return std::shared_ptr<DNSProxyTask>(new DNSProxyTask(std::move(settings)));
}

DNSProxyTask::DNSProxyTask(DNSProxyTaskSettings settings)
    : settings_(std::move(settings))
    , queue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.dnsProxyTaskQueue"))
    , restartQueue_(platform::DispatchQueue::create("com.corvantis.Tamberlyn.dnsProxyTaskRestartQueue"))
    , listenIPs_(settings_.listenIPs)
{
}

DNSProxyTask::~DNSProxyTask()
{
    // No engine outlives its controller.
    if (process_) process_->terminate(0);
}

void DNSProxyTask::setIpcClient(std::weak_ptr<corvantis::TamberlynIPCConnection> client)
{
    queue_->sync([&] { ipcClient_ = std::move(client); });
}

void DNSProxyTask::setLogLevel(const std::string& level)
{
    queue_->sync([&] { logLevel_ = level; });
}

std::vector<corvantis::IPAddress> DNSProxyTask::listenIPs()
{
    return queue_->syncResult([&] { return listenIPs_; });
}

std::uint16_t DNSProxyTask::listenPort()
{
    return queue_->syncResult([&] { return listenPort_; });
}

bool DNSProxyTask::isRunning()
{
    return queue_->syncResult([&] { return isRunning_; });
}

std::vector<corvantis::IPAddress> DNSProxyTask::dnsServers()
{
    return queue_->syncResult([&] { return dnsServers_; });
}

std::vector<std::string> DNSProxyTask::dnsDomains()
{
    return queue_->syncResult([&] { return dnsDomains_; });
}

DNSDomainServers DNSProxyTask::domainServers()
{
    return queue_->syncResult([&] { return domainServers_; });
}

std::optional<std::string> DNSProxyTask::dnsInterface()
{
    return queue_->syncResult([&] { return dnsInterface_; });
}

std::vector<std::chrono::system_clock::time_point> DNSProxyTask::restartTimes()
{
    return restartQueue_->syncResult([&] { return restartTimes_; });
}

bool DNSProxyTask::start(const std::vector<corvantis::IPAddress>& dnsServers, const std::vector<std::string>& dnsDomains,
                         const std::string& dnsInterface, const DNSDomainServers& domainServers)
{
    struct Current {
        bool running;
        std::vector<corvantis::IPAddress> servers;
        std::vector<std::string> domains;
        DNSDomainServers domainServers;
    };
    // An engine being stopped is not a running one: its values are no reason to keep it.
    auto current = queue_->syncResult(
        [&] { return Current{isRunning_ && !manualShutdown_, dnsServers_, dnsDomains_, domainServers_}; });
    if (current.running) {
        if (current.servers == dnsServers && current.domains == dnsDomains && current.domainServers == domainServers)
            return true;
        stop();
        waitUntilStopped();
    }
    queue_->sync([&] {
        dnsServers_ = dnsServers;
        dnsDomains_ = dnsDomains;
        domainServers_ = domainServers;
        dnsInterface_ = dnsInterface;
    });
    return start(false);
}

bool DNSProxyTask::waitUntilListening(std::chrono::milliseconds limit)
{
    std::unique_lock lock(listeningMutex_);
    return listeningChanged_.wait_for(lock, limit, [&] { return listening_; });
}

bool DNSProxyTask::start(bool restarting)
{
    struct Launch {
        bool proceed = false;
        bool alreadyRunning = false;
        std::uint16_t port = 0;
        std::map<std::string, std::string> environment;
    };
    auto launch = queue_->syncResult([&] {
        Launch result;
        // An engine still being stopped is left to its end, which is then told apart by its
        // process; the new one is launched beside it.
        if (isRunning_ && !manualShutdown_) {
            result.alreadyRunning = true;
            return result;
        }
        if (dnsDomains_.empty() || listenIPs_.empty()) return result;
        if (settings_.listenPort != 0) {
            listenPort_ = settings_.listenPort;
        } else {
            auto port = corvantis::Platform::freePortNumber(corvantis::SocketTransport::tcp);
            if (!port || *port <= 0 || *port > 0xFFFF) return result;
            listenPort_ = static_cast<std::uint16_t>(*port);
        }
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) result.environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        auto texts = [](const std::vector<corvantis::IPAddress>& addresses) {
            std::string joined;
            for (const auto& address : addresses) joined += (joined.empty() ? "" : " ") + address.description();
            return joined;
        };
        // Nothing of an earlier engine's table may reach this one through the helper's own.
        std::erase_if(result.environment, [](const auto& entry) { return entry.first.starts_with("DNSDOMAIN"); });
        result.environment["LISTENPORT"] = std::to_string(listenPort_);
        result.environment["LISTENIPS"] = texts(listenIPs_);
        result.environment["DNSSERVERS"] = texts(dnsServers_);
        result.environment["LOGLEVEL"] = logLevel_;
        for (std::size_t i = 0; i < domainServers_.size(); ++i)
            result.environment["DNSDOMAIN" + std::to_string(i)] =
                domainServers_[i].first + " " + texts(domainServers_[i].second);
        isRunning_ = true;
        manualShutdown_ = false;
        process_.reset();
        {
            std::lock_guard listening(listeningMutex_);
            listening_ = false;
        }
        result.proceed = true;
        result.port = listenPort_;
        return result;
    });
    if (launch.alreadyRunning) return true;
    if (!launch.proceed) return false;

    restartQueue_->sync([&] { recordStart(restarting); });

    auto executable = settings_.engineExecutable.empty() ? installedHelperPath(true) : settings_.engineExecutable;
    auto process = corvantis::InteractiveProcess::create(executable, settings_.engineArguments, launch.environment);
    if (!process) {
        // No process means no end event will ever come: the flag must not stay set.
        queue_->sync([&] {
            if (!process_) isRunning_ = false;
        });
        return false;
    }
    queue_->sync([&] { process_ = process; });
    std::weak_ptr<DNSProxyTask> weakTask = weak_from_this();
    std::weak_ptr<corvantis::InteractiveProcess> weakProcess = process;
    process->setEventHandler([weakTask, weakProcess](corvantis::InteractiveProcess::Event event,
                                                     std::optional<std::string> output) {
        if (auto task = weakTask.lock()) task->handleProcessEvent(weakProcess, event, output);
    });
    process->launch();
    // A stop that came between the launch's checks and now found no process to end.
    const bool stopRequested = queue_->syncResult([&] { return manualShutdown_ && process_ == process; });
    if (stopRequested) process->terminate(settings_.terminateTimeout);
    if (restarting) republishPort(launch.port);
    return true;
}

void DNSProxyTask::handleProcessEvent(const std::weak_ptr<corvantis::InteractiveProcess>& which,
                                      corvantis::InteractiveProcess::Event event, const std::optional<std::string>& output)
{
    switch (event) {
    case corvantis::InteractiveProcess::Event::standardOutput:
        if (!output) break;
        if (output->starts_with("Listening on ")) {
            auto process = which.lock();
            const bool current = process && queue_->syncResult([&] { return process_ == process; });
            if (current) {
                std::lock_guard lock(listeningMutex_);
                listening_ = true;
                listeningChanged_.notify_all();
            }
        }
        sendDNSOutput(trimNewlines(*output));
        break;
    case corvantis::InteractiveProcess::Event::processTerminated:
        if (auto process = which.lock()) handleProcessTermination(process);
        break;
    case corvantis::InteractiveProcess::Event::errorOutput:
    case corvantis::InteractiveProcess::Event::processStarted:
        break;
    }
}

void DNSProxyTask::sendDNSOutput(const std::string& output)
{
    auto client = queue_->syncResult([&] { return ipcClient_.lock(); });
    if (!client) return;
    client->send("dnsOutput", corvantis::IPCDictionary{{"output", platform::PropertyList(output)}}, false, 0);
}

void DNSProxyTask::handleProcessTermination(const std::shared_ptr<corvantis::InteractiveProcess>& ended)
{
    struct Ended {
        bool current = false;
        bool manual = false;
        std::shared_ptr<corvantis::FileEventsMonitor> monitor;
    };
    auto state = queue_->syncResult([&] {
        Ended result;
        // The late end of an engine that was stopped and replaced says nothing about the new one.
        if (process_ != ended) return result;
        result.current = true;
        isRunning_ = false;
        process_.reset();
        {
            std::lock_guard listening(listeningMutex_);
            listening_ = false;
        }
        result.manual = manualShutdown_;
        result.monitor = std::move(resolvConfMonitor_);
        if (result.manual) restoreResolvConf();
        return result;
    });
    if (!state.current) return;
    if (state.monitor) state.monitor->stop();
    if (state.manual) {
        queue_->sync([&] {
            if (isRunning_) return;
            dnsServers_.clear();
            dnsDomains_.clear();
            domainServers_.clear();
            dnsInterface_.reset();
        });
        return;
    }
    const bool delay = restartQueue_->syncResult([&] { return restartDelayNeeded(); });
    if (delay) std::this_thread::sleep_for(settings_.restartDelay);
    start(true);
}

void DNSProxyTask::recordStart(bool restarting)
{
    if (!restarting) {
        restartTimes_.clear();
        return;
    }
    if (restartTimes_.size() >= restartTimesKept) restartTimes_.erase(restartTimes_.begin());
    restartTimes_.push_back(std::chrono::system_clock::now());
}

bool DNSProxyTask::restartDelayNeeded()
{
    const auto cutoff = std::chrono::system_clock::now() - restartWindow;
    const auto recent = std::count_if(restartTimes_.begin(), restartTimes_.end(), [&](auto t) { return t > cutoff; });
    return recent > 9;
}

void DNSProxyTask::republishPort(std::uint16_t port)
{
    auto factory = settings_.dynamicStore ? settings_.dynamicStore : systemDynamicStoreFactory();
    auto store = factory ? factory("Tamberlyn") : nullptr;
    if (!store) return;
    const std::string suffix = std::string("/Network/Service/") + fullServiceId + "/DNS";
    const std::string stateKey = "State:" + suffix;
    auto values = store->copyMultiple({regexEscaped(stateKey)});
    if (!values) return;
    auto found = values->find(stateKey);
    if (found == values->end() || !found->second.isDictionary()) return;
    auto dictionary = *found->second.asDictionary();
    if (dictionary.empty()) return;
    auto serverPort = dictionary.find("ServerPort");
    if (serverPort == dictionary.end()) return;
    auto published = serverPort->second.asInt64();
    // A service without a published port is left alone.
    if (!published || *published < 0 || *published > 0xFFFF || *published == port) return;
    serverPort->second = platform::PropertyList(static_cast<std::int64_t>(port));
    platform::PropertyList value(dictionary);
    store->setMultiple({{stateKey, value}, {"Setup:" + suffix, value}}, {}, {});
}

void DNSProxyTask::stop()
{
    auto process = queue_->syncResult([&] {
        manualShutdown_ = true;
        return process_;
    });
    if (process) process->terminate(settings_.terminateTimeout);
}

void DNSProxyTask::waitUntilStopped()
{
    for (int poll = 0; poll < settings_.stopPolls; ++poll) {
        if (!isRunning()) return;
        std::this_thread::sleep_for(settings_.stopPollInterval);
    }
}

void DNSProxyTask::startResolvConfMonitor()
{
    if (settings_.resolvConfURL.empty()) return;
    auto monitor = std::make_shared<corvantis::FileEventsMonitor>(settings_.resolvConfURL.parent_path().string(),
                                                                  settings_.resolvConfURL.filename().string());
    auto previous = queue_->syncResult([&] { return std::exchange(resolvConfMonitor_, monitor); });
    // Outside the queue: the monitors' handlers enter it from their own queue.
    if (previous) previous->stop();
    std::weak_ptr<DNSProxyTask> weakTask = weak_from_this();
    monitor->start([weakTask] {
        if (auto task = weakTask.lock()) task->queue_->sync([&] { task->updateResolvConf(); });
    });
    queue_->sync([&] { updateResolvConf(); });
}

void DNSProxyTask::updateResolvConf()
{
    static const corvantis::IPAddress loopback = *corvantis::IPAddress::fromString("127.0.0.1");
    if (settings_.resolvConfURL.empty() || !isRunning_ || manualShutdown_ || dnsServers_.empty()) return;
    if (std::find(dnsServers_.begin(), dnsServers_.end(), loopback) != dnsServers_.end()) return;
    auto text = readWholeFile(settings_.resolvConfURL);
    if (!text) return;
    auto rewritten = resolverTextWithServers(*text, dnsServers_);
    if (!rewritten) return;
    if (writeResolverFile(settings_.resolvConfURL, *rewritten)) {
        resolvConfBeforeRewrite_ = *text;
        resolvConfWritten_ = *rewritten;
    }
}

std::optional<std::string> DNSProxyTask::resolverTextWithServers(std::string_view text,
                                                                 const std::vector<corvantis::IPAddress>& servers)
{
    constexpr std::string_view needle = "nameserver 127.0.0.1";
    if (text.find(needle) == std::string_view::npos) return std::nullopt;
    std::string replacement;
    for (const auto& server : servers) {
        if (!replacement.empty()) replacement += "\n";
        replacement += "nameserver " + server.description();
    }
    std::string rewritten;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        rewritten.append(text, from, at - from);
        rewritten += replacement;
        from = at + needle.size();
    }
    rewritten.append(text, from, std::string_view::npos);
    return rewritten;
}

void DNSProxyTask::restoreResolvConf()
{
    auto before = std::exchange(resolvConfBeforeRewrite_, std::nullopt);
    auto written = std::exchange(resolvConfWritten_, std::nullopt);
    if (!before || !written) return;
    // Someone else's later version is theirs to keep.
    if (readWholeFile(settings_.resolvConfURL) != written) return;
    writeResolverFile(settings_.resolvConfURL, *before);
}

} // namespace tamberlyn::helper
