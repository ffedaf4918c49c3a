// Saving a configuration survives a crash and a signal: it is flushed before it takes the
// name and the folder after, an interrupted write is retried, and a kill before the rename
// leaves the old file whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "tests/support/FileCallFaults.hpp"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
namespace calls = platform::test::filecalls;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConfigurationFileSafety, SaveIsFlushedAroundItsRenameAndAKillBeforeItKeepsTheOldFile) {
    std::string pattern = (fs::temp_directory_path() / "configuration-safety-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{folder};
    const fs::path file = folder / "config.conf";

    auto configuration = OpenVPNConfiguration::fromSaveURL(file);
    configuration->addCommand("remote", {"vpn.example.com", 1194, "udp"});
    calls::expectFlushedAroundTheRename(file, [&] { EXPECT_TRUE(configuration->save()); });
    const std::string saved = readFile(file);
    EXPECT_NE(saved.find("remote vpn.example.com 1194 udp\n"), std::string::npos) << saved;

    configuration->addCommand("nobind", {});
    calls::expectKillBeforeRenameKeepsTheOldFile(file, [&] { configuration->save(); });
    EXPECT_EQ(readFile(file), saved);
}

}  // namespace
}  // namespace corvantis
