// What each backend does beyond the typed round trips: the XML file's contents, permissions,
// failures and neighbours' keys; the user defaults' registration domain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "CorvantisCore/Core/SettingsUserDefaults.hpp"
#include "CorvantisCore/Core/SettingsXMLFile.hpp"
#include "CorvantisCore/Core/tests/TemporaryFolder.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace {

using corvantis::SettingsDictionaryAnyType;
using corvantis::SettingsXMLFile;
using corvantis::testing::readText;
using corvantis::testing::ScopedUmask;
using corvantis::testing::TemporaryFolder;
using corvantis::testing::writeText;
using platform::PropertyList;
using platform::PropertyListSerialization;

constexpr const char* kWarning = "Warning: Failed to save XML settings file to disk.\n";

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

PropertyList fileContents(const std::filesystem::path& path) { return PropertyListSerialization::readFile(path); }

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

TEST(SettingsXMLFileTest, MissingFileAnswersDefaultsAndFirstSetCreatesIt) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  const ScopedUmask mask(022);
  SettingsXMLFile settings(file, 0644);
  settings.registerDefault<std::string>("mode", "default");
  EXPECT_EQ(settings.get<std::string>("mode"), "default");
  EXPECT_FALSE(std::filesystem::exists(file)) << "registering a default writes nothing";

  settings.set("enabled", true);
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(fileContents(file), PropertyList(PropertyList::Dictionary{{"enabled", PropertyList(true)}}));

  // The mode is filtered by the umask when the file is made.
  const auto other = folder / "private.plist";
  const ScopedUmask strict(077);
  SettingsXMLFile(other, 0644).set("x", 1);
  EXPECT_EQ(modeOf(other), 0600u);
}

TEST(SettingsXMLFileTest, UnusableFileStartsEmptyAndIsReplacedByADictionary) {
  TemporaryFolder folder;
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"array", PropertyListSerialization::xmlString(PropertyList(PropertyList::Array{PropertyList("a")}))},
      {"garbage", "this is not a property list"},
      {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto file = folder / (std::string(c.name) + ".plist");
    writeText(file, c.contents);
    SettingsXMLFile settings(file, 0644);
    EXPECT_EQ(settings.get<std::string>("a"), std::nullopt) << c.name;
    settings.set<std::string>("key", "value");
    EXPECT_EQ(fileContents(file), PropertyList(PropertyList::Dictionary{{"key", PropertyList("value")}})) << c.name;
  }
}

TEST(SettingsXMLFileTest, KeepsKeysItDoesNotKnowAndReadsBinaryFiles) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  const PropertyList::Dictionary neighbours{
      {"OtherTool", PropertyList("keep me")},
      {"Nested", PropertyList(PropertyList::Dictionary{{"n", PropertyList(1)}})},
  };
  writeText(file, PropertyListSerialization::xmlString(PropertyList(neighbours)));

  SettingsXMLFile settings(file, 0644);
  settings.set("mine", std::int64_t{5});
  settings.remove("absent");  // rewrites the unchanged cache
  auto expected = neighbours;
  expected.emplace("mine", PropertyList(5));
  EXPECT_EQ(fileContents(file), PropertyList(expected));

  // A binary property list, as the other platform's tools may leave, loads too. plistlib
  // writes one: {"b": true, "n": 3}.
  const auto binary = folder / "binary.plist";
  runCommand("python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({'b': True, 'n': 3}, "
             "fmt=plistlib.FMT_BINARY))\" > " + binary.string());
  SettingsXMLFile fromBinary(binary, 0644);
  EXPECT_EQ(fromBinary.get<bool>("b"), true);
  EXPECT_EQ(fromBinary.get<std::int64_t>("n"), 3);
}

// python3's plistlib reads what the backend writes, with every kind intact.
TEST(SettingsXMLFileTest, PlistlibReadsTheFile) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  {
    SettingsXMLFile settings(file, 0644);
    settings.set<std::string>("string", "h\xC3\xA9llo <&>");
    settings.set("bool", false);
    settings.set("int", std::int64_t{-5});
    settings.set("big", std::numeric_limits<std::uint64_t>::max());
    settings.set("real", 0.5);
    settings.set("data", corvantis::Data{0x00, 0x01, 0xff});
    settings.set("date", platform::Date(std::chrono::seconds(1700000000)));
    settings.set<std::vector<std::string>>("array", {"a", "b"});
    settings.set("dict", SettingsDictionaryAnyType{{{"k", PropertyList(true)}}});
  }
  const std::string script =
      "import plistlib,sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "for k in sorted(d): print(k, type(d[k]).__name__, repr(d[k]))\n";
  writeText(folder / "read.py", script);
  const std::string output = runCommand("python3 " + (folder / "read.py").string() + " " + file.string() + " 2>&1");
  EXPECT_EQ(output,
            "array list ['a', 'b']\n"
            "big int 18446744073709551615\n"
            "bool bool False\n"
            "data bytes b'\\x00\\x01\\xff'\n"
            "date datetime datetime.datetime(2023, 11, 14, 22, 13, 20)\n"
            "dict dict {'k': True}\n"
            "int int -5\n"
            "real float 0.5\n"
            "string str 'h\xC3\xA9llo <&>'\n");
}

TEST(SettingsXMLFileTest, FailedWriteWarnsOncePerChangeAndKeepsTheCache) {
  TemporaryFolder folder;
  SettingsXMLFile settings(folder / "missing-folder" / "secure.plist", 0644);
  settings.registerDefault<std::string>("k", "default");

  ::testing::internal::CaptureStdout();
  settings.set<std::string>("k", "new");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kWarning);
  EXPECT_EQ(settings.get<std::string>("k"), "new");

  ::testing::internal::CaptureStdout();
  settings.remove("k");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kWarning);
  EXPECT_EQ(settings.get<std::string>("k"), "default");
}

// Saving replaces the file whole: the old mode stays, no temporary file is left behind, and a
// symbolic link at the path is replaced rather than written through.
TEST(SettingsXMLFileTest, SaveReplacesTheFileSafely) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  writeText(file, PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{})));
  chmod(file.c_str(), 0600);
  SettingsXMLFile settings(file, 0644);
  for (int i = 0; i < 3; ++i) settings.set("count", i);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(settings.get<int>("count"), 2);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  const auto target = folder / "elsewhere";
  writeText(target, "precious");
  const auto link = folder / "linked.plist";
  std::filesystem::create_symlink(target, link);
  SettingsXMLFile linked(link, 0644);
  linked.set("x", true);
  EXPECT_EQ(readText(target), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(fileContents(link), PropertyList(PropertyList::Dictionary{{"x", PropertyList(true)}}));
}

TEST(SettingsXMLFileTest, ReadsTheFileOnlyAtConstruction) {
  TemporaryFolder folder;
  const auto file = folder / "secure.plist";
  SettingsXMLFile first(file, 0644);
  SettingsXMLFile second(file, 0644);
  first.set<std::string>("a", "first");
  EXPECT_EQ(second.get<std::string>("a"), std::nullopt);
  second.set<std::string>("b", "second");  // the last to save wins
  EXPECT_EQ(fileContents(file), PropertyList(PropertyList::Dictionary{{"b", PropertyList("second")}}));
}

TEST(SettingsUserDefaultsTest, DefaultsGoToTheRegistrationDomainAndSurviveRemove) {
  TemporaryFolder folder;
  platform::UserDefaults defaults("test", folder / "test.plist");
  corvantis::SettingsUserDefaults settings(defaults);
  settings.registerDefault("flag", true);
  EXPECT_EQ(defaults.object("flag"), PropertyList(true));
  EXPECT_TRUE(defaults.persistentDomain().empty()) << "registering stores nothing";

  settings.set("flag", false);
  EXPECT_EQ(defaults.persistentDomain().at("flag"), PropertyList(false));
  settings.remove("flag");
  EXPECT_EQ(settings.get<bool>("flag"), true);
  EXPECT_EQ(defaults.object("flag"), PropertyList(true));

  // A string under the key, from the launch arguments, is not a Boolean: the default answers.
  platform::UserDefaults withArguments("test2", folder / "test2.plist", {"program", "-flag", "NO"});
  corvantis::SettingsUserDefaults fromArguments(withArguments);
  fromArguments.registerDefault("flag", true);
  EXPECT_EQ(fromArguments.get<bool>("flag"), true);
  EXPECT_EQ(fromArguments.get<std::string>("flag"), "NO");
}

}  // namespace
