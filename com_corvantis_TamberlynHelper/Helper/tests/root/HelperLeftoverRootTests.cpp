#include "tests/support/HelperRootSupport.hpp"

#include "../HelperTestSupport.hpp"
#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/LeftoverProcesses.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"

#include <regex>
#include <set>

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

// A store of the keys a test plants, matching patterns as whole-key regular expressions.
class PlantedStore : public tamberlyn::helper::HelperDynamicStore {
public:
    std::map<std::string, PropertyList> keys;
    int multipleSets = 0;

    std::optional<std::map<std::string, PropertyList>> copyMultiple(const std::vector<std::string>& patterns) override
    {
        std::map<std::string, PropertyList> found;
        for (const auto& pattern : patterns)
            for (const auto& [key, value] : keys)
                if (std::regex_match(key, std::regex(pattern))) found.emplace(key, value);
        return found;
    }
    std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) override
    {
        std::vector<std::string> found;
        for (const auto& [key, value] : keys)
            if (std::regex_match(key, std::regex(pattern))) found.push_back(key);
        return found;
    }
    bool removeValue(const std::string& key) override { return keys.erase(key) > 0; }
    bool setMultiple(const std::map<std::string, PropertyList>& set, const std::vector<std::string>& remove,
                     const std::vector<std::string>&) override
    {
        ++multipleSets;
        for (const auto& key : remove) keys.erase(key);
        for (const auto& [key, value] : set) keys[key] = value;
        return true;
    }
};

// Alive (and not a zombie waiting for its parent).
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Points the installed tools folder somewhere else for one test, and back.
class SystemDirectory {
public:
    explicit SystemDirectory(const fs::path& folder)
    {
        if (const char* old = std::getenv("TAMBERLYN_SYSTEM_DIR")) saved_ = old;
        ::setenv("TAMBERLYN_SYSTEM_DIR", folder.c_str(), 1);
    }
    ~SystemDirectory()
    {
        if (saved_)
            ::setenv("TAMBERLYN_SYSTEM_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("TAMBERLYN_SYSTEM_DIR");
    }
    SystemDirectory(const SystemDirectory&) = delete;
    SystemDirectory& operator=(const SystemDirectory&) = delete;

private:
    std::optional<std::string> saved_;
};

class HelperLeftovers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    HelperRoot root;
};

} // namespace

TEST_F(HelperLeftovers, OnlyOurProgramsOfTheDaemonUserAreKilled)
{
    const auto tools = root.root() / "tools";
    // OpenVPN starts run the adapters from the installed tools folder, not the helper's.
    const SystemDirectory installed(root.root() / "system");
    ASSERT_EQ(tamberlyn::helper::TamberlynHelperTools::toolsFolder(), root.root() / "system");
    auto installedAdapter = root.copy("/bin/sleep", root.root() / "system/tamberlyn_openvpn");
    auto installedAwsAdapter = root.copy("/bin/sleep", root.root() / "system/tamberlyn_openvpn_aws");
    auto sameAwsName = root.copy("/bin/sleep", root.root() / "elsewhere/tamberlyn_openvpn_aws");
    auto adapter = root.copy("/bin/sleep", tools / "tamberlyn_openvpn");
    auto awsAdapter = root.copy("/bin/sleep", tools / "tamberlyn_openvpn_aws");
    auto helperProgram = root.copy("/bin/sleep", tools / "com.corvantis.TamberlynHelper");
    auto sameName = root.copy("/bin/sleep", root.root() / "elsewhere/tamberlyn_openvpn");
    auto sameHelperName = root.copy("/bin/sleep", root.root() / "elsewhere/com.corvantis.TamberlynHelper");
    auto openvpn = root.copy("/bin/sleep", root.root() / "bin/openvpn");

    const Identity daemon{nobody, nobody};
    struct Planted {
        const char* name;
        std::unique_ptr<Child> child;
        bool killed;
    };
    std::vector<Planted> planted;
    auto plant = [&](const char* name, const fs::path& program, Identity who, bool killed) {
        planted.push_back({name, std::make_unique<Child>(std::vector<std::string>{program.string(), "300"},
                                                          std::map<std::string, std::string>{}, who),
                           killed});
    };
    plant("adapter as the daemon user", adapter, daemon, true);
    plant("aws adapter as the daemon user", awsAdapter, daemon, true);
    plant("adapter as root", adapter, {}, false);
    plant("same name elsewhere, daemon user", sameName, daemon, false);
    plant("openvpn of the daemon user, not under an adapter", openvpn, daemon, false);
    plant("helper child role as the daemon user", helperProgram, daemon, true);
    plant("helper as root", helperProgram, {}, false);
    plant("helper's name elsewhere, daemon user", sameHelperName, daemon, false);
    plant("installed adapter as the daemon user", installedAdapter, daemon, true);
    plant("installed aws adapter as the daemon user", installedAwsAdapter, daemon, true);
    plant("installed adapter as root", installedAdapter, {}, false);
    plant("aws adapter's name elsewhere, daemon user", sameAwsName, daemon, false);

    // An adapter running as root with the openvpn it started as the daemon user.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t rootAdapter = ::fork();
    if (rootAdapter == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (::setgid(nobody) != 0 || ::setgroups(0, nullptr) != 0 || ::setuid(nobody) != 0) ::_exit(126);
            ::execl(openvpn.c_str(), openvpn.c_str(), "300", nullptr);
            ::_exit(127);
        }
        (void)!::write(ready[1], &grandchild, sizeof grandchild);
        ::execl(adapter.c_str(), adapter.c_str(), "300", nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    pid_t adapterOpenVPN = 0;
    ASSERT_EQ(::read(ready[0], &adapterOpenVPN, sizeof adapterOpenVPN), static_cast<ssize_t>(sizeof adapterOpenVPN));
    ::close(ready[0]);
    struct Cleanup {
        pid_t parent, child;
        ~Cleanup()
        {
            ::kill(child, SIGKILL);
            ::kill(parent, SIGKILL);
            ::waitpid(parent, nullptr, 0);
        }
    } cleanup{rootAdapter, adapterOpenVPN};

    // Every planted program has started running what it should.
    ASSERT_TRUE(helpertest::eventually([&] {
        for (auto& p : planted)
            if (!running(p.child->pid()) || tamberlyn::helper::processExecutable(p.child->pid()) == std::nullopt)
                return false;
        return tamberlyn::helper::processExecutable(rootAdapter) == adapter &&
               tamberlyn::helper::processExecutable(adapterOpenVPN) == openvpn;
    }));

    auto lines = std::make_shared<std::vector<std::string>>();
    auto environment = helpertest::quietEnvironment(nullptr, lines);
    environment.daemonUserName = "nobody";
    environment.toolsDirectory = tools;
    environment.helperExecutable = tools / "com.corvantis.TamberlynHelper";
    auto helper = tamberlyn::helper::TamberlynHelper::create(environment);
    helper->cleanUpLeftoverOpenVPNProcesses();
    helper->cleanUpLeftoverHelperProcessesAndKeys();

    for (auto& p : planted) {
        if (p.killed) {
            EXPECT_EQ(p.child->waitFor(5s), -1) << p.name;
            EXPECT_TRUE(WIFSIGNALED(p.child->rawStatus()) && WTERMSIG(p.child->rawStatus()) == SIGKILL) << p.name;
        } else {
            EXPECT_EQ(p.child->waitFor(0ms), std::nullopt) << p.name << " must be left alone";
        }
    }
    EXPECT_TRUE(helpertest::eventually([&] { return !running(adapterOpenVPN); })) << "openvpn under an adapter";
    EXPECT_TRUE(running(rootAdapter));

    std::set<std::string> logged(lines->begin(), lines->end());
    for (std::size_t i : {0, 1, 8, 9})
        EXPECT_TRUE(logged.count("Leftover Tamberlyn OpenVPN process cleaned up: pid " +
                                 std::to_string(planted[i].child->pid())))
            << planted[i].name;
    EXPECT_TRUE(logged.count("Leftover Tamberlyn OpenVPN process cleaned up: pid " + std::to_string(adapterOpenVPN)));
    EXPECT_TRUE(logged.count("Leftover TamberlynHelper process cleaned up: pid " + std::to_string(planted[5].child->pid())));
    EXPECT_EQ(lines->size(), 6u);
}

TEST_F(HelperLeftovers, FakeEthernetInterfacesAndServiceKeysOfOursAreRemoved)
{
    // The ifconfig that the clean-up runs records its arguments.
    auto record = root.root() / "ifconfig-calls";
    auto tool = root.root() / "bin/record-ifconfig";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << record.string() << "\n";
    fs::permissions(tool, fs::perms(0755));
    corvantis::ToolPaths::set("/sbin/ifconfig", tool);

    auto store = std::make_shared<PlantedStore>();
    using D = PropertyList::Dictionary;
    const PropertyList ours(D{{"Owner", PropertyList("Tamberlyn")}});
    store->keys = {
        {"State:/Network/Interface/feth3/VPN", ours},
        {"State:/Network/Interface/feth7/VPN", ours},
        {"State:/Network/Interface/feth4/VPN", PropertyList(D{{"Owner", PropertyList("Someone")}})},
        {"State:/Network/Interface/feth5/VPN", PropertyList(D{})},
    };
    // Our services are "com.corvantis.Tamberlyn." and a rest: the service key and everything
    // below it go; a look-alike id (a dot read as any character, a longer word) stays.
    const struct {
        const char* key;
        bool removed;
    } serviceKeys[] = {
        {"State:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS", true},
        {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun3/IPv4", true},
        {"State:/Network/Service/com.corvantis.Tamberlyn.primary/Proxies", true},
        {"Setup:/Network/Service/com.corvantis.Tamberlyn.utun3", true},
        {"State:/Network/Service/com.corvantis.Tamberlyn.primary", true},
        {"Setup:/Network/Service/com.corvantis.Tamberlyn.tun12/Interface/Extra", true},
        {"State:/Network/Service/com.example.Other/DNS", false},
        {"State:/Network/Service/com.corvantis.Tamberlyn/DNS", false},
        {"Setup:/Network/Service/com.corvantis.Tamberlyn", false},
        {"State:/Network/Service/com.corvantis.TamberlynHelper/DNS", false},
        {"Setup:/Network/Service/com.corvantis.TamberlynHelper", false},
        {"State:/Network/Service/com.corvantis.Tamberlyn-legacy.utun3/DNS", false},
        {"State:/Network/Service/comXcorvantis.Tamberlyn.utun3/DNS", false},
        {"State:/Network/Service/com.corvantisXTamberlyn.utun3/DNS", false},
        {"State:/Network/ServiceXcom.corvantis.Tamberlyn.utun3/DNS", false},
        {"State:/Network/Service/other/com.corvantis.Tamberlyn.utun3", false},
        {"Other:/Network/Service/com.corvantis.Tamberlyn.utun3/DNS", false},
    };
    for (const auto& c : serviceKeys) store->keys.emplace(c.key, ours);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto environment = helpertest::quietEnvironment(nullptr, lines);
    std::vector<std::string> sessions;
    environment.dynamicStore = [&](const std::string& name) {
        sessions.push_back(name);
        return store;
    };
    environment.toolsDirectory = root.root() / "tools";
    auto helper = tamberlyn::helper::TamberlynHelper::create(environment);
    helper->cleanUpLeftoverFakeEthernetInterfaces();
    helper->cleanUpLeftoverHelperProcessesAndKeys();
    corvantis::ToolPaths::set("/sbin/ifconfig", std::nullopt);

    std::set<std::string> left;
    for (const auto& [key, value] : store->keys) left.insert(key);
    for (const auto& c : serviceKeys) EXPECT_EQ(left.count(c.key) == 0, c.removed) << c.key;
    for (const auto& c : serviceKeys) left.erase(c.key);
    EXPECT_EQ(left, (std::set<std::string>{"State:/Network/Interface/feth4/VPN", "State:/Network/Interface/feth5/VPN"}));
    EXPECT_EQ(store->multipleSets, 1) << "the service keys go in one change";
    EXPECT_EQ(sessions, (std::vector<std::string>{"Tamberlyn", "Tamberlyn"}));

    std::ifstream calls(record);
    std::set<std::string> destroyed;
    for (std::string line; std::getline(calls, line);) destroyed.insert(line);
    EXPECT_EQ(destroyed, (std::set<std::string>{"feth3 destroy", "feth7 destroy"}));
    std::set<std::string> logged(lines->begin(), lines->end());
    EXPECT_EQ(logged, (std::set<std::string>{"Leftover Tamberlyn Fake Ethernet interface cleaned up: feth3",
                                             "Leftover Tamberlyn Fake Ethernet interface cleaned up: feth7",
                                             "Leftover Tamberlyn DNS settings cleaned up"}));
}

TEST_F(HelperLeftovers, NoStoreMeansNoStoreCleanUp)
{
    auto lines = std::make_shared<std::vector<std::string>>();
    auto environment = helpertest::quietEnvironment(nullptr, lines);
    environment.dynamicStore = [](const std::string&) { return nullptr; };
    environment.toolsDirectory = root.root() / "tools";
    auto helper = tamberlyn::helper::TamberlynHelper::create(environment);
    helper->cleanUpLeftoverFakeEthernetInterfaces();
    helper->cleanUpLeftoverHelperProcessesAndKeys();
    EXPECT_TRUE(lines->empty());
}
