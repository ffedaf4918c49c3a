// What only root can show of a start: the drop to another user and groups, and a parent-death
// signal that outlives that drop.
#include "platform/foundation/Spawn.hpp"

#include "platform/foundation/tests/SpawnTestSupport.hpp"
#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

TEST(SpawnRoot, TheProgramRunsAsTheUserAndGroupsItIsGiven)
{
    ASSERT_EQ(::geteuid(), 0u);
    struct Case {
        std::vector<gid_t> supplementary;
    };
    // The numbers of a /proc status line.
    auto numbers = [](const std::string& line) {
        std::istringstream fields(line);
        std::vector<gid_t> values;
        for (gid_t value; fields >> value;) values.push_back(value);
        return values;
    };
    for (const auto& c : std::vector<Case>{{{}}, {{4, 27}}}) {
        SCOPED_TRACE(c.supplementary.size());
        for (bool deathSignal : {false, true}) {
            SpawnOptions options{.arguments = {"/bin/cat", "/proc/self/status"},
                                 .credentials = SpawnOptions::Credentials{kNobody, kNogroup, c.supplementary}};
            if (deathSignal) options.parentDeathSignal = SIGKILL;
            const test::Ran ran = test::run(options);
            EXPECT_EQ(numbers(test::statusLine(ran.output, "Uid")), std::vector<gid_t>(4, kNobody));
            EXPECT_EQ(numbers(test::statusLine(ran.output, "Gid")), std::vector<gid_t>(4, kNogroup));
            EXPECT_EQ(numbers(test::statusLine(ran.output, "Groups")), c.supplementary);
        }
    }
}

// The change of user clears the signal, so it must be armed after it.
TEST(SpawnRoot, TheDeathSignalOutlivesTheChangeOfUser)
{
    ASSERT_EQ(::geteuid(), 0u);
    EXPECT_EQ(test::endAfterItsStarter({.arguments = {"/bin/sleep", "30"},
                                  .credentials = SpawnOptions::Credentials{kNobody, kNogroup, {}},
                                  .parentDeathSignal = SIGTERM},
                                 10s),
              SIGTERM);
}

// A program the user may not run: the error of the exec after the drop comes back as errno.
TEST(SpawnRoot, AProgramTheUserMayNotRunIsRefused)
{
    ASSERT_EQ(::geteuid(), 0u);
    test::TemporaryFolder folder;
    ::chmod(folder.path().c_str(), 0700);
    const auto program = folder.path() / "program";
    test::writeFile(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    int error = 0;
    EXPECT_EQ(spawnProcess({.arguments = {program.string()},
                            .credentials = SpawnOptions::Credentials{kNobody, kNogroup, {}}},
                           &error),
              std::nullopt);
    EXPECT_EQ(error, EACCES);
    const test::Ran asRoot = test::run({.arguments = {program.string()}, .parentDeathSignal = SIGKILL});
    EXPECT_TRUE(WIFEXITED(asRoot.status) && WEXITSTATUS(asRoot.status) == 0);
}

} // namespace
} // namespace platform
