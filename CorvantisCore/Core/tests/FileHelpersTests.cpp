#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "CorvantisCore/Core/FileAttributes.hpp"
#include "CorvantisCore/Core/FileHelpers.hpp"
#include "CorvantisCore/Core/Platform.hpp"
#include "CorvantisCore/Core/internal/MountTable.hpp"
#include "CorvantisCore/Core/tests/TemporaryFolder.hpp"

namespace {

using corvantis::FileAttributeKey;
using corvantis::FileAttributes;
using corvantis::Platform;
using corvantis::WriteWithPermissionsError;
using corvantis::testing::readText;
using corvantis::testing::ScopedUmask;
using corvantis::testing::TemporaryFolder;
using corvantis::testing::writeText;
using platform::PropertyList;

struct stat lstatOf(const std::filesystem::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

mode_t modeOf(const std::filesystem::path& path) { return lstatOf(path).st_mode & 07777; }

std::chrono::seconds mtimeOf(const std::filesystem::path& path) {
  return std::chrono::seconds(lstatOf(path).st_mtim.tv_sec);
}

void setMtime(const std::filesystem::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(FileHelpersTest, ExistenceTests) {
  TemporaryFolder folder;
  writeText(folder / "file", "x");
  std::filesystem::create_directory(folder / "dir");
  std::filesystem::create_symlink(folder / "file", folder / "linkToFile");
  std::filesystem::create_symlink(folder / "dir", folder / "linkToDir");
  std::filesystem::create_symlink(folder / "gone", folder / "dangling");
  struct Case {
    std::filesystem::path path;
    bool exists, isFile, isDirectory;
  };
  const Case cases[] = {
      {folder / "missing", false, false, false}, {folder / "file", true, true, false},
      {folder / "dir", true, false, true},       {folder / "linkToFile", true, true, false},
      {folder / "linkToDir", true, false, true}, {folder / "dangling", false, false, false},
      {"", false, false, false},  // no file-system path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvantis::exists(c.path), c.exists) << c.path;
    EXPECT_EQ(corvantis::isFileAndExists(c.path), c.isFile) << c.path;
    EXPECT_EQ(corvantis::isDirectoryAndExists(c.path), c.isDirectory) << c.path;
  }
}

TEST(FileHelpersTest, PermissionsAndCreationDate) {
  TemporaryFolder folder;
  const auto file = folder / "tool";
  writeText(file, "x");
  chmod(file.c_str(), 0755);
  EXPECT_EQ(corvantis::posixFilePermissions(file), 493);
  chmod(file.c_str(), 04711);
  EXPECT_EQ(corvantis::posixFilePermissions(file), 04711);
  EXPECT_EQ(corvantis::posixFilePermissions(folder / "missing"), std::nullopt);
  EXPECT_EQ(corvantis::posixFilePermissions(""), std::nullopt);
  EXPECT_EQ(corvantis::creationDate(folder / "missing"), std::nullopt);
  EXPECT_EQ(corvantis::creationDate(""), std::nullopt);

  // A later modification does not move the creation date where the file system records a
  // birth time; where it records none, the modification time stands in.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  const auto created = corvantis::creationDate(file);
  ASSERT_TRUE(created);
  EXPECT_GT(*created, before);
  setMtime(file, 1000000000);
  struct statx st {};
  ASSERT_EQ(statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st), 0);
  if (st.stx_mask & STATX_BTIME) {
    EXPECT_GT(*corvantis::creationDate(file), before);
  } else {
    EXPECT_EQ(*corvantis::creationDate(file), platform::Date(std::chrono::seconds(1000000000)));
  }
}

TEST(FileHelpersTest, WriteWithPermissions) {
  TemporaryFolder folder;
  const ScopedUmask mask(022);
  const corvantis::Data bytes{'n', 'e', 'w'};

  corvantis::write(bytes, folder / "new", 0600);
  EXPECT_EQ(modeOf(folder / "new"), 0600u);
  EXPECT_EQ(readText(folder / "new"), "new");
  corvantis::write(bytes, folder / "filtered", 0666);
  EXPECT_EQ(modeOf(folder / "filtered"), 0644u);

  writeText(folder / "existing", "a much longer old text");
  chmod((folder / "existing").c_str(), 0644);
  corvantis::write(bytes, folder / "existing", 0600);
  EXPECT_EQ(readText(folder / "existing"), "new");
  EXPECT_EQ(modeOf(folder / "existing"), 0644u);

  corvantis::write({}, folder / "existing", 0600);
  EXPECT_EQ(std::filesystem::file_size(folder / "existing"), 0u);
  corvantis::write({}, folder / "emptyNew", 0600);
  EXPECT_TRUE(std::filesystem::exists(folder / "emptyNew"));
}

TEST(FileHelpersTest, WriteWithPermissionsFailures) {
  TemporaryFolder folder;
  const corvantis::Data bytes{'x'};
  auto failure = [&](const std::filesystem::path& path) -> std::optional<WriteWithPermissionsError::Kind> {
    try {
      corvantis::write(bytes, path, 0644);
    } catch (const WriteWithPermissionsError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(failure(folder / "no" / "such" / "folder"), WriteWithPermissionsError::Kind::fileOpenFailed);
  EXPECT_EQ(failure(""), WriteWithPermissionsError::Kind::fileOpenFailed);
  EXPECT_EQ(failure(folder.path()), WriteWithPermissionsError::Kind::fileOpenFailed);
  // The device that is always full fails the write itself.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(failure("/dev/full"), WriteWithPermissionsError::Kind::fileWriteFailed);
  }

  // A link planted at the path is not written through, and its target keeps its bytes.
  writeText(folder / "target", "precious");
  std::filesystem::create_symlink(folder / "target", folder / "planted");
  EXPECT_EQ(failure(folder / "planted"), WriteWithPermissionsError::Kind::fileOpenFailed);
  EXPECT_EQ(readText(folder / "target"), "precious");
  std::filesystem::create_symlink(folder / "absent", folder / "plantedDangling");
  EXPECT_EQ(failure(folder / "plantedDangling"), WriteWithPermissionsError::Kind::fileOpenFailed);
  EXPECT_FALSE(std::filesystem::exists(folder / "absent"));

  EXPECT_EQ(WriteWithPermissionsError::fileOpenFailed(), WriteWithPermissionsError::fileOpenFailed());
  EXPECT_FALSE(WriteWithPermissionsError::fileOpenFailed() == WriteWithPermissionsError::fileWriteFailed());
}

TEST(FileHelpersTest, VolumeHoldingAPath) {
  const auto mounts = corvantis::internal::parseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 7:0 / /media/disk rw shared:2 - ext4 /dev/loop0 rw\n"
      "31 22 8:2 / /media/disk2 rw shared:3 - ext4 /dev/sda2 rw\n"
      "32 30 8:3 / /media/disk/inner rw shared:4 - ext4 /dev/sda3 rw\n"
      "33 22 7:1 / /media/My\\040Disk rw shared:5 - vfat /dev/loop1 rw\n"
      "34 22 0:40 / /media/disk2 rw shared:6 - tmpfs tmpfs rw\n"
      "not a mount line\n");
  ASSERT_EQ(mounts.size(), 6u);
  struct Case {
    const char* path;
    const char* volume;
  };
  const Case cases[] = {
      {"/home/user/file", "/"},
      {"/media/disk/file", "/media/disk"},
      {"/media/disk", "/media/disk"},
      {"/media/disk2/file", "/media/disk2"},          // not /media/disk: whole names only
      {"/media/disk/inner/deep/file", "/media/disk/inner"},  // the deepest mount
      {"/media/My Disk/App", "/media/My Disk"},
      {"/media/disk/../disk2/x", "/media/disk2"},
  };
  for (const auto& c : cases) {
    const auto* volume = corvantis::internal::volumeHolding(mounts, c.path);
    ASSERT_NE(volume, nullptr) << c.path;
    EXPECT_EQ(volume->mountPoint, c.volume) << c.path;
  }
  // Of two mounts on one point, the later one (tmpfs) hides the earlier.
  EXPECT_EQ(corvantis::internal::volumeHolding(mounts, "/media/disk2/x")->major, 0u);
  EXPECT_TRUE(corvantis::internal::isLoopDevice(7, 0));
  EXPECT_FALSE(corvantis::internal::isLoopDevice(0, 40));
}

TEST(FileHelpersTest, OrdinaryFilesAreNotOnADiskImage) {
  TemporaryFolder folder;
  writeText(folder / "file", "x");
  EXPECT_FALSE(corvantis::isOnMountedDiskImage(folder / "file"));
  EXPECT_FALSE(corvantis::isOnMountedDiskImage("/"));
  EXPECT_FALSE(corvantis::isOnMountedDiskImage(""));
}

TEST(PlatformFileTreeTest, SetAttributesOnAMissingLocationChangesNothing) {
  TemporaryFolder folder;
  const FileAttributes attributes{{FileAttributeKey::posixPermissions, PropertyList(0700)}};
  EXPECT_TRUE(Platform::recursivelySetAttributes(attributes, folder / "missing"));
  EXPECT_TRUE(Platform::recursivelySetAttributes(attributes, folder / "missing" / "deeper"));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// Every item of the tree changes; links inside it are not followed out of it.
TEST(PlatformFileTreeTest, SetAttributesOnATree) {
  TemporaryFolder folder;
  const auto outside = folder / "outside";
  writeText(outside, "keep");
  chmod(outside.c_str(), 0600);
  setMtime(outside, 1111111111);
  const auto tree = folder / "tree";
  std::filesystem::create_directories(tree / "a" / "b");
  writeText(tree / "top", "1");
  writeText(tree / "a" / "b" / "deep", "2");
  std::filesystem::create_symlink(outside, tree / "a" / "link");
  std::filesystem::create_symlink(folder.path(), tree / "a" / "b" / "linkToFolder");

  const auto date = platform::Date(std::chrono::seconds(1500000000));
  const FileAttributes attributes{{FileAttributeKey::posixPermissions, PropertyList(0750)},
                                  {FileAttributeKey::modificationDate, PropertyList(date)},
                                  {FileAttributeKey::groupOwnerAccountID, PropertyList(std::int64_t{getegid()})}};
  ASSERT_TRUE(Platform::recursivelySetAttributes(attributes, tree));
  for (const auto& item : {tree, tree / "top", tree / "a", tree / "a" / "b", tree / "a" / "b" / "deep"}) {
    EXPECT_EQ(modeOf(item), 0750u) << item;
    EXPECT_EQ(mtimeOf(item), std::chrono::seconds(1500000000)) << item;
  }
  EXPECT_EQ(mtimeOf(tree / "a" / "link"), std::chrono::seconds(1500000000)) << "the link itself";
  EXPECT_EQ(modeOf(outside), 0600u);
  EXPECT_EQ(mtimeOf(outside), std::chrono::seconds(1111111111));
  EXPECT_NE(modeOf(folder.path()), 0750u);

  // A single file as the location.
  ASSERT_TRUE(Platform::recursivelySetAttributes({{FileAttributeKey::posixPermissions, PropertyList(0644)}}, tree / "top"));
  EXPECT_EQ(modeOf(tree / "top"), 0644u);
  EXPECT_EQ(modeOf(tree / "a"), 0750u);
}

TEST(PlatformFileTreeTest, SetAttributesRefusesWhatItCannotApply) {
  TemporaryFolder folder;
  writeText(folder / "file", "x");
  chmod((folder / "file").c_str(), 0600);
  const FileAttributes cases[] = {
      {{FileAttributeKey::ownerAccountName, PropertyList("no-such-user-tamberlyn")}},
      {{FileAttributeKey::groupOwnerAccountName, PropertyList("no-such-group-tamberlyn")}},
      {{FileAttributeKey::posixPermissions, PropertyList("0644")}},
      {{FileAttributeKey::posixPermissions, PropertyList(0100000)}},
      {{FileAttributeKey::modificationDate, PropertyList(5)}},
      {{FileAttributeKey::ownerAccountID, PropertyList(-1)}},
      {{FileAttributeKey::posixPermissions, PropertyList(0644)}, {FileAttributeKey::ownerAccountID, PropertyList(true)}},
  };
  for (const auto& attributes : cases) {
    EXPECT_FALSE(Platform::recursivelySetAttributes(attributes, folder / "file"));
    EXPECT_FALSE(corvantis::setAttributes(attributes, folder / "file"));
  }
  EXPECT_EQ(modeOf(folder / "file"), 0600u);
}

TEST(PlatformFileTreeTest, AttributesOfAnItem) {
  TemporaryFolder folder;
  writeText(folder / "file", "x");
  chmod((folder / "file").c_str(), 0640);
  setMtime(folder / "file", 1234567890);
  const auto attributes = corvantis::attributesOfItem(folder / "file");
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->at(FileAttributeKey::posixPermissions), PropertyList(0640));
  EXPECT_EQ(attributes->at(FileAttributeKey::ownerAccountID), PropertyList(std::int64_t{geteuid()}));
  EXPECT_EQ(attributes->at(FileAttributeKey::modificationDate), PropertyList(platform::Date(std::chrono::seconds(1234567890))));
  EXPECT_TRUE(attributes->at(FileAttributeKey::creationDate).isDate());
  EXPECT_EQ(corvantis::attributesOfItem(folder / "missing"), std::nullopt);
}

TEST(PlatformFileTreeTest, CopyDateAttributes) {
  TemporaryFolder folder;
  for (const auto* root : {"from", "to"}) {
    std::filesystem::create_directories(folder / root / "sub");
    writeText(folder / root / "sub" / "file", "x");
  }
  setMtime(folder / "from", 1000000001);
  setMtime(folder / "from" / "sub", 1000000002);
  setMtime(folder / "from" / "sub" / "file", 1000000003);
  EXPECT_TRUE(Platform::recursivelyCopyDateAttributes(folder / "from", folder / "to"));
  EXPECT_EQ(mtimeOf(folder / "to"), std::chrono::seconds(1000000001));
  EXPECT_EQ(mtimeOf(folder / "to" / "sub"), std::chrono::seconds(1000000002));
  EXPECT_EQ(mtimeOf(folder / "to" / "sub" / "file"), std::chrono::seconds(1000000003));

  EXPECT_TRUE(Platform::recursivelyCopyDateAttributes(folder / "missing", folder / "to"));
  std::filesystem::remove(folder / "to" / "sub" / "file");
  EXPECT_FALSE(Platform::recursivelyCopyDateAttributes(folder / "from", folder / "to"));
}

}  // namespace
