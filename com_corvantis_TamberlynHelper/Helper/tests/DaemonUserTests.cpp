#include "CorvantisCore/Core/ToolPaths.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DaemonUser.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace tamberlyn::helper;
namespace fs = std::filesystem;

// getent, groupadd and useradd stand-ins in a temporary folder: getent prints the lines a case
// gives, the other two record their arguments and exit as told.
class DaemonUserTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tbdaemonXXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override
    {
        for (const char* tool : {"/usr/bin/getent", "/usr/sbin/groupadd", "/usr/sbin/useradd"})
            corvantis::ToolPaths::set(tool, std::nullopt);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void install(const char* tool, const std::string& body)
    {
        const auto path = root / fs::path(tool).filename();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms(0755));
        corvantis::ToolPaths::set(tool, path);
    }
    void fakeGetent(const std::string& groups, const std::string& users)
    {
        std::ofstream(root / "group.txt") << groups;
        std::ofstream(root / "passwd.txt") << users;
        install("/usr/bin/getent", "cat " + (root / "").string() + "\"$1\".txt");
    }
    void fakeAdders(int groupaddStatus = 0, int useraddStatus = 0)
    {
        install("/usr/sbin/groupadd", "echo groupadd \"$@\" >> " + (root / "calls").string() + "; exit " +
                                          std::to_string(groupaddStatus));
        install("/usr/sbin/useradd", "echo useradd \"$@\" >> " + (root / "calls").string() + "; exit " +
                                         std::to_string(useraddStatus));
    }
    std::string calls()
    {
        std::ifstream in(root / "calls");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static DaemonUserDirectory directory(std::optional<gid_t> group, std::optional<uid_t> user)
    {
        return {[group](const std::string& name) { return name == "_tamberlyn" ? group : std::nullopt; },
                [user](const std::string& name) { return name == "_tamberlyn" ? user : std::nullopt; }};
    }
    static std::string range(const std::string& suffix, int from, int to)
    {
        std::string lines;
        for (int id = from; id >= to; --id) lines += "a" + std::to_string(id) + ":x:" + std::to_string(id) + suffix + "\n";
        return lines;
    }

    fs::path root;
};

const std::string userTail = " --shell /usr/bin/false --no-create-home --home-dir /nonexistent --comment Tamberlyn Daemon "
                             "--password * _tamberlyn\n";

TEST_F(DaemonUserTools, MakesOnlyWhatIsMissingWithTheHighestFreeIDsBelow500)
{
    struct Case {
        const char* name;
        std::optional<gid_t> group;
        std::optional<uid_t> user;
        std::string groups, users;
        std::string calls;
    };
    const Case cases[] = {
        {"both present", 20, 30, "", "", ""},
        {"group present", 321, std::nullopt, "", range(":0:x:/:/bin/sh", 499, 401),
         "useradd --system --uid 400 --gid 321" + userTail},
        {"both missing", std::nullopt, std::nullopt, "root:x:0:\nb:x:499:\nc:x:498:x,y\nbig:x:65534:\n", "root:x:0:0::/:/bin/sh\n",
         "groupadd --system --gid 497 _tamberlyn\nuseradd --system --uid 499 --gid 497" + userTail},
        {"user present, group missing", std::nullopt, 44, "", "", "groupadd --system --gid 499 _tamberlyn\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "calls");
        fakeGetent(c.groups, c.users);
        fakeAdders();
        auto result = createDaemonUserAndGroup(directory(c.group, c.user));
        EXPECT_TRUE(result.success) << result.error;
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(DaemonUserTools, EachFailureNamesItsStepAndStopsThere)
{
    struct Case {
        const char* name;
        std::optional<gid_t> group;
        bool getent;
        std::string groups, users;
        int groupadd, useradd;
        std::string message, calls;
    };
    const std::string fullGroups = range(":", 499, 0);
    const Case cases[] = {
        {"no group list", std::nullopt, false, "", "", 0, 0, "Failed to get list of group IDs", ""},
        {"no user list", 7, false, "", "", 0, 0, "Failed to get list of user IDs", ""},
        {"every group id taken", std::nullopt, true, fullGroups, "", 0, 0, "Failed to find an available group ID", ""},
        {"every user id taken", 7, true, "", range(":0::/:/bin/sh", 499, 0), 0, 0, "Failed to obtain UID for _tamberlyn user", ""},
        {"groupadd fails", std::nullopt, true, "", "", 9, 0, "Failed to create _tamberlyn group",
         "groupadd --system --gid 499 _tamberlyn\n"},
        {"useradd fails", 7, true, "", "", 0, 4, "Failed to set UniqueID for _tamberlyn user",
         "useradd --system --uid 499 --gid 7" + userTail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "calls");
        if (c.getent)
            fakeGetent(c.groups, c.users);
        else
            corvantis::ToolPaths::set("/usr/bin/getent", root / "no-such-tool");
        fakeAdders(c.groupadd, c.useradd);
        auto result = createDaemonUserAndGroup(directory(c.group, std::nullopt));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.message);
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST(DaemonUserIDs, OnlyLinesWithANumberInTheIDPlaceCount)
{
    EXPECT_EQ(usedIDs({"a:x:12:", "b:x:+13:m", "c:x:-1:", "short:x", "word:x:twelve:", "empty:x::", "space:x: 14:",
                       "tail:x:15x:", "", "d:x:499"}),
              (std::set<long long>{12, 13, -1, 499}));
    EXPECT_EQ(freeIDBelow500({499, 498, 1000}), 497);
    EXPECT_EQ(freeIDBelow500({}), 499);
    std::set<long long> all;
    for (long long id = 0; id <= 499; ++id) all.insert(id);
    EXPECT_FALSE(freeIDBelow500(all));
    all.erase(0);
    EXPECT_EQ(freeIDBelow500(all), 0);
}

} // namespace
