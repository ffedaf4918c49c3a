#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CorvantisCore/Core/Platform.hpp"

using corvantis::Platform;

namespace {
// What a forked child found after the drop, one bit per failed check.
enum Check : int {
  kDropFailed = 1,
  kUidLeft = 2,
  kGidLeft = 4,
  kSupplementaryLeft = 8,
  kRootRegained = 16,
};
}  // namespace

TEST(PlatformRootTest, DropElevatedPermissionsLeavesNoRootBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* user = getpwnam("nobody");
  const group* grp = getgrnam("nogroup");
  if (!user || !grp) GTEST_SKIP() << "no nobody/nogroup on this system";
  const uid_t uid = user->pw_uid;
  const gid_t gid = grp->gr_gid;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root's supplementary groups, which a setgid/setuid alone would leave in place.
    const gid_t rootGroups[] = {0, 4, 27};
    setgroups(3, rootGroups);
    int failed = 0;
    if (!Platform::dropElevatedPermissions("nobody", "nogroup")) failed |= kDropFailed;
    if (getuid() != uid || geteuid() != uid) failed |= kUidLeft;
    if (getgid() != gid || getegid() != gid) failed |= kGidLeft;
    gid_t groups[8];
    const int count = getgroups(8, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] != gid) failed |= kSupplementaryLeft;
    }
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) failed |= kRootRegained;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

TEST(PlatformRootTest, DropWithUnknownNamesChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool dropped = Platform::dropElevatedPermissions("nobody", "no-such-group-tamberlyn");
    _exit(dropped || geteuid() != 0 || getegid() != 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
