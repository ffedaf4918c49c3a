// The content filter enabled from a program signed as the application: the configuration is
// saved through the helper installer, and the extension, run in a namespace of its own (the
// enabled filter cuts other programs off), answers the channel's "test".
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/netfilter/FilterConfiguration.hpp"
#include "tests/support/HelperRootSupport.hpp"
#include "tests/support/NetnsHarness.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FilterConfiguration;

constexpr const char* serviceName = "Q5HN2WK8ZT.com.corvantis.app-group.TamberlynNetworkExtension";

class NetworkFilterRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!netns::isRoot()) GTEST_SKIP() << "needs root";
        std::signal(SIGPIPE, SIG_IGN);
        for (const auto& [name, value] : testRoot.environment()) ::setenv(name.c_str(), value.c_str(), 1);
        // The program in a bundle named as the application's, the installer beside it.
        const fs::path contents = testRoot.root() / "bin/Tamberlyn.app/Contents";
        const platform::PropertyList::Dictionary info{
            {"CFBundleIdentifier", platform::PropertyList("com.tamberlynvpn.Tamberlyn")},
            {"CFBundleName", platform::PropertyList("Tamberlyn")},
            {"CFBundleVersion", platform::PropertyList("1744")}};
        const auto bytes = platform::PropertyListSerialization::xmlData(platform::PropertyList(info));
        fs::create_directories(contents);
        std::ofstream(contents / "Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                       static_cast<std::streamsize>(bytes.size()));
        probe = testRoot.signedCopy(TAMBERLYN_NETWORK_FILTER_PROBE, contents / "MacOS/Tamberlyn",
                                    "com.tamberlynvpn.Tamberlyn", helperroot::team, info);
        testRoot.copy(TAMBERLYN_HELPER_INSTALLER, contents / "MacOS/tamberlyn-helper-installer");
    }

    // The probe's lines (its standard error too) until it ends.
    std::vector<std::string> runProbe(const std::string& answer)
    {
        helperroot::Child run({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1", probe.string(), answer}, testRoot.environment());
        std::vector<std::string> lines;
        while (auto line = run.readLine(25s)) lines.push_back(*line);
        EXPECT_EQ(run.waitFor(10s), 0);
        return lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& wanted)
    {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }
    static bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix)
    {
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.find(prefix) != std::string::npos; });
    }
    static void store(const FilterConfiguration& configuration)
    {
        std::string error;
        ASSERT_TRUE(configuration.save(&error)) << error;
    }

    helperroot::HelperRoot testRoot;
    fs::path probe;
};

TEST_F(NetworkFilterRoot, SavesEnabledThenTheExtensionAnswersTheChannel)
{
    // Nothing stored: a new configuration, saved enabled by the installer. The extension is not
    // running yet, so the channel gets no reply.
    auto first = runProbe("grant");
    EXPECT_EQ(first.front(), "registerWithProvider") << ::testing::PrintToString(first);
    EXPECT_TRUE(has(first, "IPC REPLY nil")) << ::testing::PrintToString(first);
    EXPECT_EQ(FilterConfiguration::loadStored(), (FilterConfiguration{true, true, true, "Tamberlyn"}));

    std::optional<netns::Namespace> filtered{"nfapp"}, peer{"nfapppeer"};
    for (auto* ns : {&*filtered, &*peer})
        ns->exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
    ASSERT_TRUE(netns::linkWithVeth(*filtered, "10.202.0.1/24", *peer, "10.202.0.2/24"));
    auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                              "resources/TamberlynNetworkExtension/Info.plist");
    const fs::path extension = testRoot.signedCopy(
        fs::path(TAMBERLYN_BINARY_DIR) / "network-extension/Extension/TamberlynNetworkExtension",
        testRoot.root() / "tools/TamberlynNetworkExtension", "com.tamberlynvpn.Tamberlyn.TamberlynNetworkExtension",
        helperroot::team, *info.asDictionary());
    std::vector<std::string> argv = {"env"};
    for (const auto& [name, value] : testRoot.environment()) argv.push_back(name + "=" + value);
    argv.push_back(extension.string());
    const fs::path log = testRoot.root() / "extension.log";
    filtered->start(argv, log.string());
    // Its state, and its service, come with the first packet.
    const fs::path socket = testRoot.root() / "run" / (std::string(serviceName) + ".socket");
    ASSERT_TRUE(netns::waitFor(
        [&] {
            std::string quiet;
            return filtered->exec({"ping", "-c", "1", "-W", "1", "10.202.0.2"}, 5s, &quiet) == 0 && fs::exists(socket);
        },
        15s))
        << netns::readFile(log);

    // Enabled now: neither loaded nor saved (the authority would deny), straight to the channel.
    auto second = runProbe("deny");
    EXPECT_EQ(second.front(), "registerWithProvider") << ::testing::PrintToString(second);
    EXPECT_TRUE(has(second, "IPC REPLY {\"status\":\"OK\"}")) << ::testing::PrintToString(second);
    EXPECT_FALSE(hasPrefix(second, "Failed to save")) << ::testing::PrintToString(second);
    EXPECT_TRUE(netns::waitFor([&] { return netns::readFile(log).find("TEST COMMAND") != std::string::npos; }, 5s))
        << netns::readFile(log);
    peer.reset();
    filtered.reset(); // stops the extension, then removes the namespace with its tables
}

TEST_F(NetworkFilterRoot, AStoredProviderKeepsItsValuesAndADeniedSaveChangesNothing)
{
    const FilterConfiguration mine{false, false, true, "Mine"};
    store(mine);
    auto denied = runProbe("deny");
    EXPECT_TRUE(hasPrefix(denied, "Failed to save the filter configuration: administrator rights were not granted"))
        << ::testing::PrintToString(denied);
    EXPECT_FALSE(has(denied, "registerWithProvider"));
    EXPECT_EQ(denied.back(), "status 0") << "stopped";
    EXPECT_EQ(FilterConfiguration::loadStored(), mine);

    // The installer saves only for a signed application in a bundle, as for its other verbs.
    helperroot::Child unsigned_({TAMBERLYN_HELPER_INSTALLER, "save-filter-configuration", "1", "1", "1", "x"},
                                testRoot.environment());
    EXPECT_EQ(unsigned_.waitFor(10s), 1);
    EXPECT_EQ(FilterConfiguration::loadStored(), mine);

    auto granted = runProbe("grant");
    EXPECT_TRUE(has(granted, "registerWithProvider")) << ::testing::PrintToString(granted);
    EXPECT_EQ(FilterConfiguration::loadStored(), (FilterConfiguration{true, false, true, "Mine"}));
}

} // namespace
