// Saving survives a crash and a signal: flushed before the rename and the folder after, an
// interrupted write retried, and a kill before the rename leaves the old file whole.
#include "helper-networking/Configuration/KRVPNConfiguration.hpp"

#include "tests/support/FileCallFaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kr {
namespace {

namespace fs = std::filesystem;
namespace calls = platform::test::filecalls;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(KRVPNConfigurationSafety, SaveIsFlushedAroundItsRenameAndAKillBeforeItKeepsTheOldFile)
{
    std::string pattern = (fs::temp_directory_path() / "krvpn-safety-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{folder};
    const fs::path file = folder / "config.conf";

    auto configuration = KRVPNConfiguration::configurationWithData("dev tun\nremote host 1194\n", file.string());
    calls::expectFlushedAroundTheRename(file, [&] { EXPECT_TRUE(configuration.save()); });
    const std::string saved = readFile(file);
    EXPECT_NE(saved.find("remote host 1194"), std::string::npos) << saved;

    auto changed = KRVPNConfiguration::configurationWithData("dev tap\n", file.string());
    calls::expectKillBeforeRenameKeepsTheOldFile(file, [&] { changed.save(); });
    EXPECT_EQ(readFile(file), saved);
}

} // namespace
} // namespace kr
