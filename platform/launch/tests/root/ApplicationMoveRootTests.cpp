// The installer's copy of a bundle into the applications folder, as root for a caller that is
// not: what the copy holds, what it refuses, and that nothing half-made is left.
#include "tests/support/FoundationTestSupport.hpp"
#include "platform/launch/HelperInstaller.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::test::readFile;
using platform::test::ScopedEnv;
using platform::test::TemporaryFolder;
using platform::test::writeFile;

mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

class ApplicationMoveRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) GTEST_SKIP() << "no user nobody";
        caller.uid = nobody->pw_uid;
        caller.gid = nobody->pw_gid;
        fs::permissions(folder.path(), fs::perms(0755));
        caller.bundle = folder.path() / "Downloads/Tamberlyn.app";
        fs::create_directories(caller.bundle / "Contents/MacOS");
        fs::create_directories(caller.bundle / "Contents/Resources");
        for (const auto& dir : {folder.path() / "Downloads", caller.bundle, caller.bundle / "Contents",
                                caller.bundle / "Contents/MacOS", caller.bundle / "Contents/Resources"})
            fs::permissions(dir, fs::perms(0777));
        writeFile(caller.bundle / "Contents/MacOS/Tamberlyn", "program");
        fs::permissions(caller.bundle / "Contents/MacOS/Tamberlyn", fs::perms(04777));
        writeFile(caller.bundle / "Contents/Info.plist", "info");
        fs::permissions(caller.bundle / "Contents/Info.plist", fs::perms(0666));
        fs::create_symlink("/etc/shadow", caller.bundle / "Contents/Resources/shadow");
        writeFile(secret, "root's own");
        fs::permissions(secret, fs::perms(0600));
    }
    std::vector<std::string> namesIn(const fs::path& dir) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder;
    const fs::path applications = folder.path() / "opt";
    const fs::path target = applications / "Tamberlyn.app";
    const fs::path secret = folder.path() / "secret";
    ScopedEnv env{"TAMBERLYN_APPLICATIONS_DIR", (folder.path() / "opt").c_str()};
    platform::HelperCaller caller;
};

TEST_F(ApplicationMoveRoot, TheCopyIsRootsWithLinksKeptAndNoWriteOrSetIdBitsForOthers)
{
    // A bundle there before is replaced whole.
    fs::create_directories(target / "Contents");
    writeFile(target / "Contents/Old", "old");
    fs::path installed;
    ASSERT_EQ(platform::moveApplication(caller, &installed), std::nullopt);
    EXPECT_EQ(installed, target);
    EXPECT_EQ(readFile(target / "Contents/MacOS/Tamberlyn"), "program");
    EXPECT_FALSE(fs::exists(target / "Contents/Old"));
    EXPECT_EQ(fs::read_symlink(target / "Contents/Resources/shadow"), "/etc/shadow") << "a link stays a link";
    EXPECT_EQ(modeOf(target / "Contents/MacOS/Tamberlyn") & 07777, 0755u);
    EXPECT_EQ(modeOf(target / "Contents/Info.plist") & 07777, 0644u);
    EXPECT_EQ(modeOf(target) & 07777, 0755u);
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
    }
    EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tamberlyn.app"}) << "no staging is left";
    EXPECT_TRUE(fs::exists(caller.bundle)) << "the caller removes its old bundle itself";
    EXPECT_EQ(modeOf(applications) & 07777, 0755u);
}

TEST_F(ApplicationMoveRoot, WhatTheCallerMayNotReadOrWhatIsNoFileRefusesTheWholeCopy)
{
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const fs::path resources = caller.bundle / "Contents/Resources";
    const std::vector<Case> cases = {
        {"a file only root may read", [&] { fs::copy_file(secret, resources / "secret"); }},
        {"a hard link to it", [&] { fs::create_hard_link(secret, resources / "secret"); }},
        {"a folder the caller cannot enter", [&] {
             fs::create_directory(resources / "closed");
             fs::permissions(resources / "closed", fs::perms(0700));
         }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo((resources / "pipe").c_str(), 0644), 0); }},
    };
    // A good copy is there before: a refused one leaves it as it was.
    ASSERT_EQ(platform::moveApplication(caller, nullptr), std::nullopt);
    writeFile(target / "Contents/Marker", "kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const auto refused = platform::moveApplication(caller, nullptr);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("the bundle could not be copied"), std::string::npos) << *refused;
        EXPECT_EQ(readFile(target / "Contents/Marker"), "kept");
        EXPECT_EQ(namesIn(applications), std::vector<std::string>{"Tamberlyn.app"});
        for (const char* item : {"secret", "closed", "pipe"}) fs::remove_all(resources / item);
    }
}

TEST_F(ApplicationMoveRoot, AnApplicationsFolderOthersMayWriteOrTheBundleAlreadyThereIsRefused)
{
    fs::create_directories(applications);
    fs::permissions(applications, fs::perms(0777));
    auto refused = platform::moveApplication(caller, nullptr);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("is not root's alone"), std::string::npos) << *refused;
    EXPECT_TRUE(fs::is_empty(applications));

    fs::permissions(applications, fs::perms(0755));
    ASSERT_EQ(platform::moveApplication(caller, nullptr), std::nullopt);
    platform::HelperCaller inPlace = caller;
    inPlace.bundle = target;
    refused = platform::moveApplication(inPlace, nullptr);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("already in"), std::string::npos) << *refused;
    EXPECT_TRUE(fs::exists(target / "Contents/MacOS/Tamberlyn"));
}

} // namespace
