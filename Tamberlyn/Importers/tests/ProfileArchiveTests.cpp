// The client archive reader against archives made by python's tarfile, GNU tar and bsdtar.
#include "Tamberlyn/Importers/ProfileArchive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Members = std::map<std::string, std::string>;
// The script that makes the archives must write this same text, because members are compared byte
// for byte. It is 39 bytes long, which matters to the limits tested below.
const std::string kConfig = "client\nremote fw.example 443\nca ca.crt\n";

// The archives are made once for the whole suite, since that starts a Python process, and the
// tests then only read them.
class ProfileArchive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "profile-archive-XXXXXX").string();
        // mkdtemp writes the final name into the buffer it is given, which is why the pattern is a
        // string that can be changed.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        fs::create_directory(folder_ / "work");
        const std::string command = "python3 " + std::string(TAMBERLYN_SOURCE_DIR) +
                                    "/Tamberlyn/Importers/tests/profile_archives.py " + folder_.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        // With an error code, a failed removal does not throw at the end of the suite.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    static std::string fixture(const std::string& name)
    {
        std::ifstream in(folder_ / name, std::ios::binary);
        // A missing archive is reported by name here; the test then goes on with an empty string.
        EXPECT_TRUE(in) << name;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Static because the suite's set-up has no test object, and every test reads the same folder.
    static inline fs::path folder_;
};

TEST_F(ProfileArchive, ReadsRegularFilesByExactName)
{
    struct Case {
        const char* fixture;
        Members members;
    };
    // The expected maps fix a few rules: of two members with one name the later wins, and names
    // with ".." or a leading slash are kept as plain keys.
    const Case cases[] = {
        {"basic.wgssl", {{"client.ovpn", kConfig}, {"ca.crt", "CA"}}},
        {"gnutar.wgssl", {{"client.ovpn", kConfig}, {"ca.crt", "CA"}}},
        {"bsdtar.wgssl", {{"client.ovpn", kConfig}, {"ca.crt", "CA"}}},
        {"gnu-long.wgssl", {{"client.ovpn", kConfig}, {std::string(150, 'g'), "gnu"}}},
        {"pax-long.wgssl", {{"client.ovpn", kConfig}, {std::string(150, 'p'), "pax"}}},
        // Names are keys as written: "./client.ovpn" is another name.
        {"dot-slash.wgssl", {{"./client.ovpn", kConfig}}},
        // Folders and links are no files, even named "client.ovpn".
        {"dir.wgssl", {{"ca.crt", "CA"}}},
        {"symlink.wgssl", {{"target", kConfig}}},
        {"hardlink.wgssl", {{"target", kConfig}}},
        {"duplicate.wgssl", {{"client.ovpn", "second\n"}}},
        {"escape.wgssl", {{"../escaped-member", "x"}, {"/tmp/escaped-member", "y"}, {"client.ovpn", kConfig}}},
        {"empty.wgssl", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto members = tamberlyn::readProfileArchive(fixture(c.fixture));
        // An archive without members still gives a value, an empty map, which is different from a
        // refusal.
        ASSERT_TRUE(members.has_value());
        EXPECT_EQ(*members, c.members);
    }
}

TEST_F(ProfileArchive, RefusesMalformedOrOversizedArchivesAsAWhole)
{
    const char* cases[] = {
        "plain.wgssl",       "zip.wgssl",          "gzip-of-zip.wgssl",   "corrupt.wgssl",    "bad-crc.wgssl",
        "bad-length.wgssl",  "truncated.wgssl",    "no-trailer.wgssl",    "trailing.wgssl",   "two-members.wgssl",
        "corrupt-tail.wgssl", "truncated-tar.wgssl", "bomb.wgssl",          "big-member.wgssl", "many.wgssl",
    };
    // One defect refuses the whole archive, so no members read before it are handed out.
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tamberlyn::readProfileArchive(fixture(name)).has_value());
    }
    // No bytes at all is a refusal, unlike an archive that is well formed but empty.
    EXPECT_FALSE(tamberlyn::readProfileArchive("").has_value());
}

TEST_F(ProfileArchive, LimitsAreTheCallersAndWriteNothing)
{
    const auto basic = fixture("basic.wgssl");
    // The two members hold 41 bytes between them, so a limit of 4096 is passed only because the
    // unpacked archive is counted with its headers and padding.
    EXPECT_FALSE(tamberlyn::readProfileArchive(basic, {.maxTotal = 4096}).has_value());
    // The configuration alone has 39 bytes, more than the 10 allowed for one member.
    EXPECT_FALSE(tamberlyn::readProfileArchive(basic, {.maxMember = 10}).has_value());
    EXPECT_FALSE(tamberlyn::readProfileArchive(basic, {.maxMembers = 1}).has_value());
    // The limit is inclusive: two members pass at 2 and are refused at 1.
    EXPECT_TRUE(tamberlyn::readProfileArchive(basic, {.maxMembers = 2}).has_value());

    // Members naming paths outside any folder stay in memory.
    const auto before = fs::current_path();
    // From inside "work", a member written to "../escaped-member" would land in the suite's
    // folder, where the check below looks for it.
    fs::current_path(folder_ / "work");
    const auto members = tamberlyn::readProfileArchive(fixture("escape.wgssl"));
    // The working directory belongs to the whole process, so it is put back before an assertion
    // can leave the test.
    fs::current_path(before);
    ASSERT_TRUE(members.has_value());
    EXPECT_TRUE(fs::is_empty(folder_ / "work"));
    EXPECT_FALSE(fs::exists(folder_ / "escaped-member"));
    EXPECT_FALSE(fs::exists("/tmp/escaped-member"));
}

TEST(ProfileArchiveGunzip, BoundsOutputAndChecksTheTrailer)
{
    // "hello\n" from gzip -n.
    const unsigned char hello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
                                   0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
    // The data contains zero bytes, so its length comes from the array and not from a search for
    // the end of a string.
    const std::string_view data(reinterpret_cast<const char*>(hello), sizeof hello);
    // The text has six bytes and the limit is inclusive. One byte less gives a refusal, not a
    // shortened text.
    EXPECT_EQ(tamberlyn::gunzipBounded(data, 6), "hello\n");
    EXPECT_FALSE(tamberlyn::gunzipBounded(data, 5).has_value());
    // The same deflate data as a zlib stream is no gzip.
    EXPECT_FALSE(tamberlyn::gunzipBounded("\x78\x9c\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x08\x4b\x02\x1f", 64).has_value());
}

} // namespace
