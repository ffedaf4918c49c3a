#include "com_corvantis_TamberlynHelper/Helper/tests/OpenVPNStartTestSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace starttest;

namespace {

class OpenVPNStartAsRoot : public StartFixture {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        StartFixture::SetUp();
        services.setAttributesRecursively = [](const corvantis::FileAttributes& attributes, const fs::path& location) {
            return corvantis::Platform::recursivelySetAttributes(attributes, location);
        };
    }
};

} // namespace

TEST_F(OpenVPNStartAsRoot, TheFolderAndItsFilesGoToTheDaemonAccount)
{
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\nca ca.pem\n", {{"ca", "aGVsbG8="}}, "1.0");
    ASSERT_TRUE(result.launch);
    for (const fs::path& item : {result.launch->configurationDirectory, result.launch->configurationURL,
                                 result.launch->configurationDirectory / "ca.crt"}) {
        struct stat info {};
        ASSERT_EQ(lstat(item.c_str(), &info), 0) << item;
        EXPECT_EQ(info.st_uid, 4242u) << item;
        EXPECT_EQ(info.st_gid, 4243u) << item;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << item;
    }
}

TEST_F(OpenVPNStartAsRoot, AScriptInTheScriptsFolderIsAllowed)
{
    // The check wants root-only folders all the way up, which /tmp (and a build folder below
    // it) is not; /var/lib is.
    std::string system = "/var/lib/tamberlyn-start-test.XXXXXX";
    ASSERT_NE(mkdtemp(system.data()), nullptr);
    setenv("TAMBERLYN_SYSTEM_DIR", system.c_str(), 1);
    const fs::path scripts = corvantis::OpenVPNConfiguration::secureScriptsFolder();
    fs::create_directories(scripts);
    fs::permissions(system, fs::perms(0755));
    std::ofstream(scripts / "up.sh") << "#!/bin/sh\n";
    fs::permissions(scripts / "up.sh", fs::perms(0755));
    settings->scripts = true;

    auto result = start().handleStartOpenVPN("remote 192.0.2.1\nup " + (scripts / "up.sh").string() + "\n", {}, "1.0");
    fs::remove_all(system);
    ASSERT_TRUE(result.launch) << platform::PropertyList(result.reply).debugDescription();
    const auto saved = corvantis::OpenVPNConfiguration::fromReadURL(result.launch->configurationURL);
    EXPECT_EQ(saved->getScript("up"), std::vector<std::string>{(scripts / "up.sh").string()});
}
