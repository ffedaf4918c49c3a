// What the XML settings file's save promises a crash and a signal: the file reaches the disk
// before it takes the name and the folder after, an interrupted write is retried, and a kill
// before the rename leaves the old file whole.
#include <gtest/gtest.h>

#include "CorvantisCore/Core/SettingsXMLFile.hpp"
#include "CorvantisCore/Core/StringHelpers.hpp"
#include "CorvantisCore/Core/tests/TemporaryFolder.hpp"
#include "tests/support/FileCallFaults.hpp"

namespace {

using corvantis::SettingsXMLFile;
using corvantis::testing::readText;
using corvantis::testing::TemporaryFolder;
using corvantis::testing::writeText;
namespace calls = platform::test::filecalls;

TEST(SettingsXMLFileSafetyTest, SaveFlushesTheFileAndTheFolderAndRetriesInterruptedWrites) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  SettingsXMLFile settings(file, 0644);
  calls::calls.clear();
  calls::recording = true;
  calls::interruptedWrites = 1;
  settings.set("count", 1);
  calls::recording = false;
  EXPECT_EQ(calls::interruptedWrites, 0);
  ASSERT_EQ(calls::calls.size(), 3u);
  EXPECT_EQ(calls::calls[0].rfind("fsync file " + (folder / ".secure.plist.").string(), 0), 0u) << calls::calls[0];
  EXPECT_EQ(calls::calls[1], "rename " + file.string());
  EXPECT_EQ(calls::calls[2], "fsync folder " + folder.path().string());
  EXPECT_EQ(SettingsXMLFile(file, 0644).get<int>("count"), 1);
}

TEST(SettingsXMLFileSafetyTest, AKillBeforeTheRenameLeavesTheOldFileWhole) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  SettingsXMLFile(file, 0644).set("count", 1);
  const std::string before = readText(file);
  calls::expectKillBeforeRenameKeepsTheOldFile(file, [&] { SettingsXMLFile(file, 0644).set("count", 2); });
  EXPECT_EQ(SettingsXMLFile(file, 0644).get<int>("count"), 1);
}

// Appending to a file that is not there makes it whole, flushed like any replacement.
TEST(AppendSafetyTest, AFileMadeByAnAppendIsFlushedAroundItsRename) {
  TemporaryFolder folder;
  const auto file = folder / "log.txt";
  calls::expectFlushedAroundTheRename(file, [&] { corvantis::appendToURL(std::string_view("first\n"), file); });
  corvantis::appendToURL(std::string_view("second\n"), file);
  EXPECT_EQ(readText(file), "first\nsecond\n");
}

}  // namespace
