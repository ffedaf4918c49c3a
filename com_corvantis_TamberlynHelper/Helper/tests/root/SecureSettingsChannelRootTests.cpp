// The secure settings between two processes over the real command channel, with the helper
// built for tests in a temporary root. There is no system bus there, so polkit refuses
// every right: only root's exemption lets a change through.

#include "tests/support/HelperRootSupport.hpp"

#include <sys/stat.h>

using namespace helperroot;
using namespace std::chrono_literals;
using platform::PropertyList;

namespace {

class SecureSettingsChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        root.installHelper(root.helperPath());
        helper.emplace(std::vector<std::string>{root.helperPath().string()}, root.environment());
        ASSERT_TRUE(root.waitForSocket());
    }
    void TearDown() override { helper.reset(); }

    std::optional<PropertyList> ask(Child& client, const std::string& line)
    {
        client.write(line);
        auto reply = client.readLine(15s);
        if (!reply || *reply == "NONE") return std::nullopt;
        return parseJSON(*reply);
    }
    fs::path settingsFile() const { return root.root() / "system/TamberlynTools.plist"; }

    HelperRoot root;
    std::optional<Child> helper;
    const std::string service = "com.corvantis.TamberlynHelper";
};

PropertyList dictionary(PropertyList::Dictionary d) { return PropertyList(std::move(d)); }

} // namespace

TEST_F(SecureSettingsChannel, RootSetsWithoutAuthorizationAndAnyClientReadsAnInteger)
{
    Child asRoot({root.client("full", "1744").string(), service}, root.environment());
    EXPECT_EQ(ask(asRoot, R"(getSecureGlobalSetting {"setting":"AllowUnsafeCommands"})"),
              dictionary({{"status", PropertyList("OK")}, {"setting", PropertyList(0)}}));
    EXPECT_EQ(ask(asRoot, R"(setSecureGlobalSetting {"setting":"AllowUnsafeCommands","value":2,"authorization":""})"),
              dictionary({{"status", PropertyList("OK")}}));
    struct stat st {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(platform::PropertyListSerialization::readFile(settingsFile()),
              dictionary({{"AllowUnsafeCommands", PropertyList(true)}}));

    Child asNobody({root.client("for-nobody", "1744").string(), service}, root.environment(), {nobody, nobody});
    auto reply = ask(asNobody, R"(getSecureGlobalSetting {"setting":"AllowUnsafeCommands"})");
    EXPECT_EQ(reply, dictionary({{"status", PropertyList("OK")}, {"setting", PropertyList(1)}}));
    ASSERT_TRUE(reply && reply->find("setting"));
    EXPECT_TRUE(reply->find("setting")->isInteger());
    EXPECT_EQ(ask(asNobody, R"(setSecureGlobalSetting {"setting":"AllowUnsafeCommands","value":0,"authorization":""})"),
              dictionary({{"status", PropertyList("AUTHFAIL")}}));
    EXPECT_EQ(ask(asNobody, R"(setSecureGlobalSetting {"setting":"AllowUnsafeCommands","value":0,)"
                            R"("authorization":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"),
              dictionary({{"status", PropertyList("AUTHFAIL")}}));
    EXPECT_EQ(platform::PropertyListSerialization::readFile(settingsFile()),
              dictionary({{"AllowUnsafeCommands", PropertyList(true)}}));
}

TEST_F(SecureSettingsChannel, TheHelpersAuthorizationServiceAsksPolkitForTheCaller)
{
    const auto client = root.signedCopy(buildProgram("admin-test-client"), root.root() / "bin/admin", "com.tamberlynvpn.Tamberlyn",
                                        team, {{"CFBundleVersion", PropertyList("1744")}});
    const auto socket = root.root() / "run/com.corvantis.TamberlynHelper.authorization.socket";
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    Child admin({client.string(), service, "AllowOpenVPNScripts", "1"}, root.environment(), {nobody, nobody});
    EXPECT_EQ(admin.readLine(20s), "authorization -60005");
    EXPECT_EQ(admin.readLine(20s), R"({"status":"AUTHFAIL"})");
    EXPECT_EQ(admin.waitFor(10s), 0);
    EXPECT_FALSE(fs::exists(settingsFile()));
}
