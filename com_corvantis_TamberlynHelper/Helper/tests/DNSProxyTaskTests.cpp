// The DNS proxy task with the engine program on loopback, a temporary resolver file and a
// store in memory.
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"

#include "CorvantisCore/Core/Platform.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace tamberlyn::helper {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

corvantis::IPAddress ip(const std::string& text) { return *corvantis::IPAddress::fromString(text); }

// A request the engine answers itself (an unassigned type gets a format error), so no upstream
// is needed to see that it listens.
bool engineAnswers(std::uint16_t port)
{
    const std::uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0x7F, 0xFF, 0, 1};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    const bool answered = ::poll(&p, 1, 1000) > 0;
    ::close(fd);
    return answered;
}

class MemoryStore : public HelperDynamicStore {
public:
    std::optional<std::map<std::string, platform::PropertyList>> copyMultiple(
        const std::vector<std::string>& patterns) override
    {
        std::lock_guard lock(mutex);
        std::map<std::string, platform::PropertyList> out;
        for (const auto& [key, value] : values)
            for (const auto& pattern : patterns)
                if (std::regex_match(key, std::regex(pattern))) out[key] = value;
        return out;
    }
    std::optional<std::vector<std::string>> copyKeyList(const std::string&) override { return std::nullopt; }
    bool removeValue(const std::string&) override { return false; }
    bool setMultiple(const std::map<std::string, platform::PropertyList>& set, const std::vector<std::string>&,
                     const std::vector<std::string>&) override
    {
        std::lock_guard lock(mutex);
        for (const auto& [key, value] : set) values[key] = value;
        ++writes;
        return true;
    }
    std::optional<std::int64_t> serverPort(const std::string& key)
    {
        std::lock_guard lock(mutex);
        auto found = values.find(key);
        if (found == values.end() || !found->second.asDictionary()) return std::nullopt;
        auto port = found->second.asDictionary()->find("ServerPort");
        if (port == found->second.asDictionary()->end()) return std::nullopt;
        return port->second.asInt64();
    }

    std::mutex mutex;
    std::map<std::string, platform::PropertyList> values;
    int writes = 0;
};

class RecordingTask : public DNSProxyTask {
public:
    explicit RecordingTask(DNSProxyTaskSettings settings) : DNSProxyTask(std::move(settings)) {}

    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The pids the engines printed, in launch order.
    std::vector<int> pids()
    {
        std::vector<int> out;
        for (const auto& line : lines())
            if (line.rfind("pid ", 0) == 0) out.push_back(std::stoi(line.substr(4)));
        return out;
    }
    // Lines arrive one by one after the engine prints them: waits a little for this one.
    bool hasLine(const std::string& line)
    {
        return eventually([&] {
            auto all = lines();
            return std::find(all.begin(), all.end(), line) != all.end();
        }, 2000ms);
    }

protected:
    void sendDNSOutput(const std::string& output) override
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(output);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::string stateKey = "State:/Network/Service/com.corvantis.Tamberlyn.primary/DNS";
const std::string setupKey = "Setup:/Network/Service/com.corvantis.Tamberlyn.primary/DNS";

class DNSProxyTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = *corvantis::Platform::temporaryDirectory("dns-proxy-task");
        resolvConf_ = dir_ / "resolv.conf";
        std::ofstream(resolvConf_) << original_;
    }
    void TearDown() override
    {
        for (auto& task : tasks_) {
            task->stop();
            task->waitUntilStopped();
        }
        tasks_.clear();
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<RecordingTask> makeTask(std::filesystem::path executable = engineProgram(),
                                            bool watchesResolver = true)
    {
        DNSProxyTaskSettings settings;
        settings.engineExecutable = std::move(executable);
        settings.engineArguments = {"-dnsEngine", "YES", "--print-pid"};
        // A free port on 127.0.0.1 at each start: the DNS port is root's.
        settings.listenIPs = {ip("127.0.0.1")};
        settings.listenPort = 0;
        if (watchesResolver) settings.resolvConfURL = resolvConf_;
        else settings.resolvConfURL.clear();
        settings.restartDelay = 1500ms;
        settings.dynamicStore = [store = store_](const std::string&) -> std::shared_ptr<HelperDynamicStore> {
            return store;
        };
        auto task = std::make_shared<RecordingTask>(settings);
        tasks_.push_back(task);
        return task;
    }
    static std::filesystem::path engineProgram()
    {
        return std::filesystem::path(TAMBERLYN_BINARY_DIR) / "com_corvantis_TamberlynHelper/DNS/tamberlyn-dns-engine";
    }
    // Waits for the n-th engine to listen; its pid.
    static int nthEngineListening(RecordingTask& task, std::size_t n)
    {
        EXPECT_TRUE(eventually([&] { return task.pids().size() >= n; }));
        const std::string listening = "Listening on [127.0.0.1]:" + std::to_string(task.listenPort());
        EXPECT_TRUE(eventually([&] {
            for (const auto& line : task.lines())
                if (line.rfind(listening, 0) == 0) return true;
            return false;
        })) << listening;
        return task.pids().size() >= n ? task.pids()[n - 1] : -1;
    }
    static bool gone(int pid)
    {
        return eventually([&] { return ::kill(pid, 0) != 0; });
    }

    const std::string original_ = "search corp.test\nnameserver 127.0.0.1\noptions edns0\n";
    const std::vector<corvantis::IPAddress> servers_{ip("10.0.0.1"), ip("10.0.0.2")};
    std::filesystem::path dir_;
    std::filesystem::path resolvConf_;
    std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
    std::vector<std::shared_ptr<RecordingTask>> tasks_;
};

TEST(DNSProxyTaskSettingsTest, TheEngineListensOnTheHelpersOwnAddressAndTheDNSPort)
{
    const DNSProxyTaskSettings settings;
    EXPECT_EQ(settings.listenIPs, std::vector<corvantis::IPAddress>{ip("127.0.83.53")});
    EXPECT_EQ(settings.listenPort, 53);
    auto task = DNSProxyTask::create();
    EXPECT_EQ(task->listenIPs(), std::vector<corvantis::IPAddress>{ip(corvantis::helperDNSAddress)});
}

TEST_F(DNSProxyTaskTest, WithoutDomainsNothingIsLaunched)
{
    auto task = makeTask();
    EXPECT_FALSE(task->start(servers_, {}, "tun0"));
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->dnsServers(), servers_);
    EXPECT_EQ(task->dnsInterface(), "tun0");
    EXPECT_EQ(task->listenIPs(), std::vector<corvantis::IPAddress>{ip("127.0.0.1")});
    // A stop without a process only marks the shutdown.
    task->stop();
    task->waitUntilStopped();
    EXPECT_FALSE(task->isRunning());
}

TEST_F(DNSProxyTaskTest, RunsTheEngineRelaysItsOutputAndStopsCleanly)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    EXPECT_TRUE(task->isRunning());
    const int pid = nthEngineListening(*task, 1);
    EXPECT_TRUE(task->hasLine("DNS Engine Running"));
    EXPECT_TRUE(task->hasLine("Primary upstream endpoint/s: 10.0.0.1:53, 10.0.0.2:53"));
    EXPECT_TRUE(engineAnswers(task->listenPort()));

    // The same servers and domains: the engine goes on, whatever the interface's name.
    EXPECT_TRUE(task->start(servers_, {"corp.test"}, "tun7"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(task->pids().size(), 1u);

    task->stop();
    task->waitUntilStopped();
    EXPECT_FALSE(task->isRunning());
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(task->hasLine("DNS Engine Shutdown"));
    EXPECT_TRUE(task->dnsServers().empty());
    EXPECT_TRUE(task->dnsDomains().empty());
    EXPECT_FALSE(task->dnsInterface());
    // Stopped on request: no restart.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(task->pids().size(), 1u);

    // The same values again launch a new engine.
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    nthEngineListening(*task, 2);
}

TEST_F(DNSProxyTaskTest, OtherServersOrDomainsRestartTheEngine)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    const int first = nthEngineListening(*task, 1);
    ASSERT_TRUE(task->start({servers_[1], servers_[0]}, {"corp.test"}, "tun0"));
    const int second = nthEngineListening(*task, 2);
    EXPECT_TRUE(gone(first));
    EXPECT_NE(first, second);
    EXPECT_TRUE(task->hasLine("Primary upstream endpoint/s: 10.0.0.2:53, 10.0.0.1:53"));
    ASSERT_TRUE(task->start({servers_[1], servers_[0]}, {"corp.test", "lab.test"}, "tun0"));
    nthEngineListening(*task, 3);
}

TEST_F(DNSProxyTaskTest, PerDomainServersReachTheEngineAndAChangedTableRestartsIt)
{
    auto task = makeTask();
    const DNSDomainServers table{{"lab.test", {ip("10.8.0.1")}}, {"corp.test", {ip("10.9.0.1"), ip("10.9.0.2")}}};
    EXPECT_FALSE(task->waitUntilListening(0ms));
    ASSERT_TRUE(task->start(servers_, {"lab.test", "corp.test"}, "tun0", table));
    EXPECT_TRUE(task->waitUntilListening(5000ms));
    const int first = nthEngineListening(*task, 1);
    EXPECT_TRUE(task->hasLine("Upstream endpoint/s for lab.test: 10.8.0.1:53"));
    EXPECT_TRUE(task->hasLine("Upstream endpoint/s for corp.test: 10.9.0.1:53, 10.9.0.2:53"));
    EXPECT_EQ(task->domainServers(), table);

    ASSERT_TRUE(task->start(servers_, {"lab.test", "corp.test"}, "tun0", table));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(task->pids().size(), 1u) << "the same table keeps the engine";

    const DNSDomainServers fewer{{"corp.test", {ip("10.9.0.1"), ip("10.9.0.2")}}};
    ASSERT_TRUE(task->start(servers_, {"lab.test", "corp.test"}, "tun0", fewer));
    EXPECT_TRUE(task->waitUntilListening(5000ms));
    nthEngineListening(*task, 2);
    EXPECT_TRUE(gone(first));
    task->stop();
    task->waitUntilStopped();
    EXPECT_FALSE(task->waitUntilListening(0ms));
    EXPECT_TRUE(task->domainServers().empty());
}

TEST_F(DNSProxyTaskTest, AnEngineThatCannotBindNeverSaysItListens)
{
    // The address is taken: every engine fails its start and is started again.
    int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &length);
    DNSProxyTaskSettings settings;
    settings.engineExecutable = engineProgram();
    settings.listenIPs = {ip("127.0.0.1")};
    settings.listenPort = ntohs(at.sin_port);
    settings.resolvConfURL.clear();
    auto task = std::make_shared<RecordingTask>(settings);
    tasks_.push_back(task);
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    EXPECT_FALSE(task->waitUntilListening(1500ms));
    EXPECT_TRUE(task->hasLine("Failed to start DNS server: Address already in use"));
    ::close(taken);
}

TEST_F(DNSProxyTaskTest, AKilledEngineIsRestartedOnANewPortThatIsRepublished)
{
    store_->values[stateKey] = platform::PropertyList(platform::PropertyList::Dictionary{
        {"ServerAddresses", platform::PropertyList(platform::PropertyList::Array{platform::PropertyList("127.0.0.1")})},
        {"ServerPort", platform::PropertyList(std::int64_t{1})}});
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    const int first = nthEngineListening(*task, 1);
    EXPECT_EQ(store_->writes, 0);  // a fresh start publishes nothing itself

    ::kill(first, SIGKILL);
    const int second = nthEngineListening(*task, 2);
    EXPECT_NE(second, first);
    EXPECT_TRUE(task->isRunning());
    EXPECT_NE(task->listenPort(), 0);
    EXPECT_TRUE(engineAnswers(task->listenPort()));
    EXPECT_EQ(store_->serverPort(stateKey), task->listenPort());
    EXPECT_EQ(store_->serverPort(setupKey), task->listenPort());
    EXPECT_EQ(task->restartTimes().size(), 1u);

    // A service whose entry has no port is left alone.
    {
        std::lock_guard lock(store_->mutex);
        store_->values.clear();
        store_->values[stateKey] = platform::PropertyList(platform::PropertyList::Dictionary{
            {"ServerAddresses", platform::PropertyList(platform::PropertyList::Array{})}});
        store_->writes = 0;
    }
    ::kill(second, SIGKILL);
    nthEngineListening(*task, 3);
    EXPECT_EQ(store_->writes, 0);
    EXPECT_FALSE(store_->serverPort(setupKey));

    // A fresh start forgets the restarts.
    task->stop();
    task->waitUntilStopped();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    EXPECT_TRUE(task->restartTimes().empty());
}

TEST_F(DNSProxyTaskTest, TheEleventhQuickRestartWaits)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    nthEngineListening(*task, 1);
    std::vector<std::chrono::milliseconds> restartTimes;
    for (std::size_t restart = 1; restart <= 11; ++restart) {
        const int pid = task->pids().back();
        const auto killed = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return task->pids().size() == restart + 1; }));
        restartTimes.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed));
    }
    for (std::size_t i = 0; i < 10; ++i) EXPECT_LT(restartTimes[i], 1000ms) << "restart " << i + 1;
    EXPECT_GE(restartTimes[10], 1500ms);
    EXPECT_EQ(task->restartTimes().size(), 10u);
}

TEST_F(DNSProxyTaskTest, TheResolverFileShowsTheVPNServersWhileTheEngineRunsAndIsRestoredAfter)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    task->startResolvConfMonitor();
    const std::string rewritten = "search corp.test\nnameserver 10.0.0.1\nnameserver 10.0.0.2\noptions edns0\n";
    EXPECT_EQ(readText(resolvConf_), rewritten);

    // Someone else writes the loopback line back; it is corrected again within about a second.
    const std::string outside = "nameserver 127.0.0.1\nsearch corp.test lab.test\n";
    std::ofstream(resolvConf_) << outside;
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return readText(resolvConf_) == "nameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch corp.test lab.test\n"; }, 3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - written, 2500ms);

    task->stop();
    task->waitUntilStopped();
    EXPECT_EQ(readText(resolvConf_), outside);
    // No temporary files left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(DNSProxyTaskTest, TheResolverFileIsLeftAloneWithLoopbackServersIdleOrUnwatched)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start({ip("10.0.0.1"), ip("127.0.0.1")}, {"corp.test"}, "tun0"));
    task->startResolvConfMonitor();
    EXPECT_EQ(readText(resolvConf_), original_);
    // Without an engine the rewrite does nothing either.
    auto idle = makeTask();
    idle->startResolvConfMonitor();
    EXPECT_EQ(readText(resolvConf_), original_);
    // A machine whose resolver is not ours to change: the engine runs, the file stays.
    auto unwatched = makeTask(engineProgram(), false);
    ASSERT_TRUE(unwatched->start(servers_, {"corp.test"}, "tun0"));
    unwatched->startResolvConfMonitor();
    std::ofstream(resolvConf_) << original_;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(unwatched->isRunning());
    EXPECT_EQ(readText(resolvConf_), original_);
}

TEST_F(DNSProxyTaskTest, AStopFollowedAtOnceByAStartKeepsTheNewEngine)
{
    auto task = makeTask();
    ASSERT_TRUE(task->start(servers_, {"corp.test"}, "tun0"));
    const int old = nthEngineListening(*task, 1);
    task->stop();
    const std::vector<corvantis::IPAddress> other{ip("10.0.0.9")};
    ASSERT_TRUE(task->start(other, {"corp.test"}, "tun1"));
    nthEngineListening(*task, 2);
    ASSERT_TRUE(gone(old));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(task->isRunning());
    EXPECT_EQ(task->dnsServers(), other);
    EXPECT_EQ(task->dnsInterface(), "tun1");
    EXPECT_EQ(task->pids().size(), 2u);
    EXPECT_TRUE(engineAnswers(task->listenPort()));
}

TEST_F(DNSProxyTaskTest, AnEngineThatCannotBeMadeLeavesTheTaskIdle)
{
    auto task = makeTask(dir_ / "no-such-helper");
    EXPECT_FALSE(task->start(servers_, {"corp.test"}, "tun0"));
    EXPECT_FALSE(task->isRunning());
    // A later start is not mistaken for a running engine.
    EXPECT_FALSE(task->start(servers_, {"corp.test"}, "tun0"));
}

} // namespace
} // namespace tamberlyn::helper
