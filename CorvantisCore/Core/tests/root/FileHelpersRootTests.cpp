// File helpers where root is needed: disk images on loop devices, file systems with and
// without birth times, owners of trees and settings files, a full file system.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/SettingsXMLFile.hpp"
#include "tests/support/LoopMount.hpp"
#include "CorvantisCore/Core/tests/TemporaryFolder.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

namespace {

using corvantis::FileAttributeKey;
using corvantis::Platform;
using corvantis::testing::readText;
using corvantis::testing::LoopMount;
using corvantis::testing::TemporaryFolder;
using corvantis::testing::writeText;
using platform::PropertyList;

// A small tmpfs at folder/small, unmounted in the destructor.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const TemporaryFolder& folder) : mountPoint_(folder / "small") {
    std::filesystem::create_directory(mountPoint_);
    mounted_ = mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(mountPoint_.c_str(), 0);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ready() const { return mounted_; }
  const std::filesystem::path& mountPoint() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
  bool mounted_ = false;
};

std::chrono::seconds pastSeconds() { return std::chrono::seconds(1000000000); }

void setPastMtime(const std::filesystem::path& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(pastSeconds().count()), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct stat lstatOf(const std::filesystem::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root"

TEST(FileHelpersRootTest, DiskImageMountAndBirthTime) {
  SKIP_UNLESS_ROOT();
  TemporaryFolder folder;
  LoopMount image(folder.path(), "mkfs.ext4 -q -F", "ext4");
  if (!image.ready()) GTEST_SKIP() << image.problem();

  const auto inside = image.mountPoint() / "Tamberlyn.app";
  writeText(inside, "x");
  EXPECT_TRUE(corvantis::isOnMountedDiskImage(inside));
  EXPECT_TRUE(corvantis::isOnMountedDiskImage(image.mountPoint()));
  EXPECT_FALSE(corvantis::isOnMountedDiskImage(folder / "disk.img"));
  // A neighbour whose name starts like the mount point is not on the image.
  std::filesystem::create_directory(folder / "mnt2");
  writeText(folder / "mnt2" / "file", "x");
  EXPECT_FALSE(corvantis::isOnMountedDiskImage(folder / "mnt2" / "file"));

  // ext4 records a birth time, which a later modification does not move.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  setPastMtime(inside);
  const auto created = corvantis::creationDate(inside);
  ASSERT_TRUE(created);
  EXPECT_GT(*created, before);
}

TEST(FileHelpersRootTest, CreationDateFallsBackToModificationTime) {
  SKIP_UNLESS_ROOT();
  TemporaryFolder folder;
  // 128-byte inodes leave no room for a birth time.
  LoopMount image(folder.path(), "mkfs.ext2 -q -F -I 128", "ext2");
  if (!image.ready()) GTEST_SKIP() << image.problem();
  const auto file = image.mountPoint() / "file";
  writeText(file, "x");
  struct statx st {};
  ASSERT_EQ(statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st), 0);
  if (st.stx_mask & STATX_BTIME) GTEST_SKIP() << "this kernel reports a birth time on ext2";
  setPastMtime(file);
  EXPECT_EQ(corvantis::creationDate(file), platform::Date(pastSeconds()));
  EXPECT_TRUE(corvantis::isOnMountedDiskImage(file));
}

// The helper hands trees to an unprivileged user: owners change on every item, and a link
// the tree holds does not carry the change to what it points at.
TEST(FileHelpersRootTest, TreeOwnershipDoesNotFollowLinks) {
  SKIP_UNLESS_ROOT();
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no nobody/nogroup on this system";
  TemporaryFolder folder;
  const auto outside = folder / "root-only";
  writeText(outside, "secret");
  chmod(outside.c_str(), 0600);
  const auto tree = folder / "config";
  std::filesystem::create_directories(tree / "sub");
  writeText(tree / "sub" / "file", "x");
  std::filesystem::create_symlink(outside, tree / "sub" / "link");
  std::filesystem::create_symlink(folder.path(), tree / "up");

  const corvantis::FileAttributes attributes{
      {FileAttributeKey::posixPermissions, PropertyList(0700)},
      {FileAttributeKey::ownerAccountID, PropertyList(std::int64_t{nobody->pw_uid})},
      {FileAttributeKey::groupOwnerAccountName, PropertyList("nogroup")},
  };
  ASSERT_TRUE(Platform::recursivelySetAttributes(attributes, tree));
  for (const auto& item : {tree, tree / "sub", tree / "sub" / "file", tree / "sub" / "link", tree / "up"}) {
    const auto st = lstatOf(item);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << item;
    EXPECT_EQ(st.st_gid, nogroup->gr_gid) << item;
  }
  const auto target = lstatOf(outside);
  EXPECT_EQ(target.st_uid, 0u);
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  EXPECT_EQ(lstatOf(folder.path()).st_uid, 0u);
}

TEST(FileHelpersRootTest, SettingsFileKeepsItsOwnerAndMode) {
  SKIP_UNLESS_ROOT();
  const passwd* nobody = getpwnam("nobody");
  const group* nogroup = getgrnam("nogroup");
  if (!nobody || !nogroup) GTEST_SKIP() << "no nobody/nogroup on this system";
  TemporaryFolder folder;
  const auto file = folder / "settings.plist";
  writeText(file, platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{})));
  ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  corvantis::SettingsXMLFile settings(file, 0644);
  settings.set("k", true);
  const auto st = lstatOf(file);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nogroup->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A save that cannot complete (the disk is full) leaves the old file whole; writing in place
// would have left it truncated.
TEST(FileHelpersRootTest, FailedSaveOnAFullDiskKeepsTheOldFile) {
  SKIP_UNLESS_ROOT();
  TemporaryFolder folder;
  SmallTmpfs disk(folder);
  if (!disk.ready()) GTEST_SKIP() << "cannot mount a tmpfs";
  const auto file = disk.mountPoint() / "secure.plist";
  {
    corvantis::SettingsXMLFile settings(file, 0644);
    settings.set<std::string>("kept", "old value");
  }
  const std::string before = readText(file);
  // Fill what is left.
  {
    const int fd = open((disk.mountPoint() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  corvantis::SettingsXMLFile settings(file, 0644);
  ::testing::internal::CaptureStdout();
  settings.set("large", std::string(32768, 'x'));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Failed to save XML settings file to disk.\n");
  EXPECT_EQ(readText(file), before);
  EXPECT_EQ(settings.get<std::string>("large"), std::string(32768, 'x'));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(disk.mountPoint())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

}  // namespace
