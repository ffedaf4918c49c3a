// Requirement texts of the allowed upgrade signers, signature checks of files and bundles
// against them, and the copy that follows no link.

#include "com_corvantis_TamberlynHelper/Helper/HelperCodeSignature.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelperTools.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/security/CodeSignature.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SigningKey.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

using namespace tamberlyn::helper;
using platform::PropertyList;
namespace fs = std::filesystem;

namespace {

const std::string DQ = "\"";
const std::string developerID =
    "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate leaf[field.1.2.840.113635.100.6.1.13] "
    "/* exists */ and certificate leaf[subject.OU] = ";
const std::string development =
    "certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */ and certificate leaf[subject.OU] = ";

PropertyList entry(std::initializer_list<std::pair<const char*, const char*>> keys)
{
    PropertyList::Dictionary d;
    for (const auto& [k, v] : keys) d[k] = PropertyList(v);
    return PropertyList(d);
}

corvantis::IPCDictionary infoWith(PropertyList::Array entries)
{
    return {{"CFBundleIdentifier", PropertyList("com.corvantis.TamberlynHelper")},
            {"KRAllowedUpgrade", PropertyList(std::move(entries))}};
}

const PropertyList shipped = entry({{"KRAllowedClientTeam", "T4MB3RLYN0"},
                                    {"KRAllowedClientIdentifier", "com.tamberlynvpn.Tamberlyn"},
                                    {"KRAllowedClientBundleVersion", "1744"},
                                    {"KRAllowedClientType", "Developer ID Application"}});

const std::string shippedWithVersion = "(anchor apple generic and identifier " + DQ + "com.tamberlynvpn.Tamberlyn" + DQ +
                                       " and info [CFBundleVersion] >= " + DQ + "1744" + DQ + " and " + developerID +
                                       DQ + "T4MB3RLYN0" + DQ + ")";
const std::string shippedForTools = "(anchor apple generic and " + developerID + DQ + "T4MB3RLYN0" + DQ + ")";

} // namespace

TEST(UpgradeRequirement, TextsForEntries)
{
    struct Case {
        const char* name;
        std::optional<corvantis::IPCDictionary> info;
        bool omit;
        std::optional<std::string> expected;
    };
    const auto development1 = entry({{"KRAllowedClientTeam", "DEVTEAM001"}, {"KRAllowedClientType", "Apple Development"}});
    const std::vector<Case> cases{
        {"shipped entry", infoWith({shipped}), false, shippedWithVersion},
        {"shipped entry for tools", infoWith({shipped}), true, shippedForTools},
        {"development type", infoWith({development1}), false,
         "(anchor apple generic and " + development + DQ + "DEVTEAM001" + DQ + ")"},
        {"type in another case", infoWith({entry({{"KRAllowedClientTeam", "T1"}, {"KRAllowedClientType", "apple development"}})}),
         false, "(anchor apple generic and " + developerID + DQ + "T1" + DQ + ")"},
        {"identifier without version",
         infoWith({entry({{"KRAllowedClientTeam", "T1"}, {"KRAllowedClientIdentifier", "com.example.App"}})}), false,
         "(anchor apple generic and " + developerID + DQ + "T1" + DQ + ")"},
        {"two entries", infoWith({shipped, development1}), false,
         shippedWithVersion + " or (anchor apple generic and " + development + DQ + "DEVTEAM001" + DQ + ")"},
        {"an entry without team", infoWith({shipped, entry({{"KRAllowedClientType", "Apple Development"}})}), false,
         std::nullopt},
        {"an empty entry", infoWith({shipped, PropertyList(PropertyList::Dictionary{})}), false, std::nullopt},
        {"no entries", infoWith({}), false, std::nullopt},
        {"an entry that is not a dictionary", infoWith({shipped, PropertyList("x")}), false, std::nullopt},
        {"a value that is not a string",
         infoWith({PropertyList(PropertyList::Dictionary{{"KRAllowedClientTeam", PropertyList(5)}})}), false, std::nullopt},
        {"no KRAllowedUpgrade", corvantis::IPCDictionary{{"CFBundleIdentifier", PropertyList("x")}}, false, std::nullopt},
        {"empty information", corvantis::IPCDictionary{}, false, std::nullopt},
        {"no information", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto text = upgradeRequirement(c.omit, c.info);
        EXPECT_EQ(text, c.expected) << c.name;
        if (text) {
            platform::SecRequirementRef compiled;
            EXPECT_EQ(platform::SecRequirementCreateWithString(*text, 0, &compiled), platform::errSecSuccess) << c.name;
        }
    }
}

TEST(UpgradeRequirement, TheHelpersShippedInformationGivesTheShippedTexts)
{
    auto info = platform::PropertyListSerialization::readFile(fs::path(TAMBERLYN_SOURCE_DIR) /
                                                              "resources/TamberlynHelper/Info.plist");
    ASSERT_TRUE(info.asDictionary());
    EXPECT_EQ(upgradeRequirement(false, *info.asDictionary()), shippedWithVersion);
    EXPECT_EQ(upgradeRequirement(true, *info.asDictionary()), shippedForTools);
    // Without a signature of its own this process has no requirement to offer.
    EXPECT_EQ(upgradeRequirement(false), std::nullopt);
}

namespace {

// A temporary system folder with a test anchor, and signed files in it.
class SignedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/helper-tools-tests.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        root = name;
        fs::permissions(root, fs::perms(0755));
        fs::create_directories(root / "system/anchors");
        fs::permissions(root / "system", fs::perms(0755));
        fs::permissions(root / "system/anchors", fs::perms(0755));
        std::ofstream(root / "system/anchors/test.pem") << key.publicKeyPEM();
        if (const char* old = std::getenv("TAMBERLYN_SYSTEM_DIR")) savedSystem = old;
        ::setenv("TAMBERLYN_SYSTEM_DIR", (root / "system").c_str(), 1);
    }
    void TearDown() override
    {
        if (savedSystem)
            ::setenv("TAMBERLYN_SYSTEM_DIR", savedSystem->c_str(), 1);
        else
            ::unsetenv("TAMBERLYN_SYSTEM_DIR");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path write(const fs::path& relative, const std::string& content)
    {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path signedProgram(const fs::path& relative, const std::string& identifier, const std::string& version,
                           const std::string& team = "T4MB3RLYN0")
    {
        auto path = write(relative, "#!/bin/sh\necho " + identifier + "\n");
        platform::CodeSignature::sign(path, key, identifier, team, {{"CFBundleVersion", PropertyList(version)}});
        return path;
    }
    fs::path bundle(const std::string& executableName, const std::string& version)
    {
        const fs::path app = root / "Tamberlyn.app";
        write("Tamberlyn.app/Contents/Info.plist",
              platform::PropertyListSerialization::xmlString(PropertyList(PropertyList::Dictionary{
                  {"CFBundleExecutable", PropertyList(executableName)}, {"CFBundleName", PropertyList("Tamberlyn")}})));
        signedProgram("Tamberlyn.app/Contents/MacOS/Tamberlyn", "com.tamberlynvpn.Tamberlyn", version);
        return app;
    }

    platform::SigningKey key = platform::SigningKey::generate();
    fs::path root;
    std::optional<std::string> savedSystem;
};

} // namespace

TEST_F(SignedFiles, ProgramsAndBundlesAgainstTheUpgradeAndToolRequirements)
{
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        bool passesUpgrade;
        bool passesTools;
    };
    const std::vector<Case> cases{
        {"application 1744", [&] { return signedProgram("a/app", "com.tamberlynvpn.Tamberlyn", "1744"); }, true, true},
        {"application 1743", [&] { return signedProgram("b/app", "com.tamberlynvpn.Tamberlyn", "1743"); }, false, true},
        {"another identifier", [&] { return signedProgram("c/app", "com.example.App", "1744"); }, false, true},
        {"another team", [&] { return signedProgram("d/app", "com.tamberlynvpn.Tamberlyn", "1744", "OTHERTEAM1"); },
         false, false},
        {"changed after signing",
         [&] {
             auto path = signedProgram("e/app", "com.tamberlynvpn.Tamberlyn", "1744");
             std::ofstream(path, std::ios::app) << "extra\n";
             return path;
         },
         false, false},
        {"unsigned", [&] { return write("f/app", "#!/bin/sh\n"); }, false, false},
        {"missing", [&] { return root / "g/app"; }, false, false},
        {"bundle 1744", [&] { return bundle("Tamberlyn", "1744"); }, true, true},
        {"bundle whose executable leaves it", [&] { return bundle("../../a/app", "1744"); }, false, false},
        {"bundle without an executable name", [&] {
             auto app = bundle("Tamberlyn", "1744");
             write("Tamberlyn.app/Contents/Info.plist", "not a property list");
             return app;
         }, false, false},
    };
    for (const auto& c : cases) {
        const fs::path path = c.make();
        EXPECT_EQ(checkCodeSignature(path, shippedWithVersion, std::nullopt), c.passesUpgrade) << c.name;
        EXPECT_EQ(checkCodeSignature(path, shippedForTools, std::nullopt), c.passesTools) << c.name;
    }
    EXPECT_FALSE(checkCodeSignature(root / "a/app", "not a requirement", std::nullopt));
}

TEST_F(SignedFiles, DetachedSignatureOfTheToolsList)
{
    auto list = write("Resources/TamberlynTools.plist", "<plist/>");
    auto signature = platform::CodeSignature::sign(list, key, "TamberlynTools", "T4MB3RLYN0");
    fs::remove(platform::CodeSignature::pathFor(list));
    EXPECT_FALSE(checkCodeSignature(list, shippedForTools, std::nullopt)) << "no signature beside it";
    EXPECT_TRUE(checkCodeSignature(list, shippedForTools, signature.data()));
    EXPECT_FALSE(checkCodeSignature(list, shippedForTools, platform::Data{'x'}));
    std::ofstream(list, std::ios::app) << " ";
    EXPECT_FALSE(checkCodeSignature(list, shippedForTools, signature.data()));
}

TEST_F(SignedFiles, CopyFollowsNoLinkAndKeepsData)
{
    write("source/Contents/file", "data");
    fs::create_symlink("file", root / "source/Contents/relative");
    fs::create_symlink("/etc/passwd", root / "source/Contents/absolute");
    fs::create_directory(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "source/Contents/folderLink");
    ASSERT_EQ(::mkfifo((root / "source/pipe").c_str(), 0600), 0);
    const bool attributes = ::setxattr((root / "source/Contents/file").c_str(), "user.test", "v", 1, 0) == 0;

    ASSERT_TRUE(copyItemWithoutFollowingLinks(root / "source", root / "copy"));
    EXPECT_EQ(fs::read_symlink(root / "copy/Contents/relative"), "file");
    EXPECT_EQ(fs::read_symlink(root / "copy/Contents/absolute"), "/etc/passwd");
    EXPECT_TRUE(fs::is_symlink(root / "copy/Contents/folderLink"));
    EXPECT_EQ(fs::status(root / "copy/pipe").type(), fs::file_type::fifo) << "kept for the checks to refuse";
    std::ifstream in(root / "copy/Contents/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
    EXPECT_EQ(fs::status(root / "copy/Contents/file").permissions(), fs::perms(0600));
    if (attributes) {
        char value[4] = {};
        EXPECT_EQ(::getxattr((root / "copy/Contents/file").c_str(), "user.test", value, sizeof value), 1);
    }
    EXPECT_FALSE(copyItemWithoutFollowingLinks(root / "source", root / "copy")) << "never over an existing item";
    EXPECT_FALSE(copyItemWithoutFollowingLinks(root / "source/Contents/relative/..", root / "copy2"));
}

TEST_F(SignedFiles, AttributesAreThoseOfTheItemItself)
{
    auto file = write("item", "x");
    fs::permissions(file, fs::perms(0640));
    fs::create_symlink("item", root / "link");
    const int uid = static_cast<int>(::getuid()), gid = static_cast<int>(::getgid());
    struct Case {
        fs::path path;
        int owner, group, permissions;
        fs::file_type type;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{
             {file, uid, gid, 0640, fs::file_type::regular, true},
             {file, uid, gid, 0644, fs::file_type::regular, false},
             {file, uid + 1, gid, 0640, fs::file_type::regular, false},
             {file, uid, gid + 1, 0640, fs::file_type::regular, false},
             {file, uid, gid, 0640, fs::file_type::directory, false},
             {root / "link", uid, gid, 0640, fs::file_type::regular, false},
             {root / "link", uid, gid, 0777, fs::file_type::symlink, true},
             {root / "missing", uid, gid, 0640, fs::file_type::regular, false},
         })
        EXPECT_EQ(TamberlynHelperTools::attributesMatch(c.path, c.owner, c.group, c.permissions, c.type), c.expected)
            << c.path << " " << std::oct << c.permissions;
}

TEST(HelperToolsList, ToolsAndFileURLs)
{
    const auto& tools = TamberlynHelperTools::tools();
    EXPECT_EQ(tools[0].name, "TamberlynTools.plist");
    EXPECT_EQ(tools[0].signatureFile, "Contents/Resources/TamberlynTools.plist.sig");
    EXPECT_EQ(tools[2].bundlePath, "Contents/MacOS/tamberlyn_openvpn_aws");
    EXPECT_EQ(fileURLDescription("/var/lib/Application Support/tamberlyn_openvpn"),
              "file:///var/lib/Application%20Support/tamberlyn_openvpn");
}
