#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
namespace fs = std::filesystem;

namespace {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "configuration-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

// A dialect whose hooks open blocks with "[name]" and close them with "[/name]".
class BracketConfiguration : public VPNConfiguration {
public:
    BracketConfiguration() { parseMultilineCommands = true; }
    bool isMultilineCommandStart(const std::string& line) const override { return line.starts_with("[") && !line.starts_with("[/"); }
    bool isMultilineCommandEnd(const std::string& line, const std::string& name) const override { return line == "[/" + name + "]"; }
    std::string multilineCommandName(const std::string& line) const override { return line.substr(1, line.size() - 2); }
};

} // namespace

TEST(ConfigurationModel, FreshConfigurationHasTheInitialValues) {
    VPNConfiguration configuration;
    EXPECT_FALSE(configuration.fileURL);
    EXPECT_FALSE(configuration.vpnProtocol);
    EXPECT_EQ(configuration.knownCommands, std::vector<std::string>{"remote"});
    EXPECT_EQ(configuration.knownMetaCommands, (std::vector<std::string>{"name", "protocol", "startonopen"}));
    EXPECT_TRUE(configuration.commands.empty());
    EXPECT_TRUE(configuration.metaCommands.empty());
    EXPECT_TRUE(configuration.multilineCommands.empty());
    EXPECT_EQ(configuration.metaCommandPrefix, "#tamberlyn");
    EXPECT_EQ(configuration.maxLineLength, 1024);
    EXPECT_TRUE(configuration.allowUnknownCommands);
    EXPECT_FALSE(configuration.parseMultilineCommands);
    EXPECT_EQ(configuration.primaryQuoteCharacter, U'"');
    EXPECT_EQ(configuration.primaryEscapeCharacter, U'\\');
}

TEST(ConfigurationModel, CharacterSetsFollowTheUnicodeCategories) {
    VPNConfiguration c;
    struct Membership {
        char32_t scalar;
        bool newline, separator, whitespace, unsafe;
    };
    const Membership table[] = {
        {U'\n', true, false, true, false},     {U'\r', true, false, true, false},  {U'\t', false, true, true, false},
        {0x0B, true, false, true, true},       {0x0C, true, false, true, true},    {0x85, true, false, true, true},
        {0x2028, true, false, true, false},    {0x2029, true, false, true, false}, {U' ', false, true, true, false},
        {0xA0, false, true, true, false},      {0x2003, false, true, true, false}, {0x3000, false, true, true, false},
        {0x00, false, false, false, true},     {0x7F, false, false, false, true},  {0x9F, false, false, false, true},
        {0x200B, false, false, false, true},   {0xFEFF, false, false, false, true}, {0xAD, false, false, false, true},
        {0xE0001, false, false, false, true},  {U'a', false, false, false, false}, {0x1F600, false, false, false, false},
    };
    for (const auto& m : table) {
        EXPECT_EQ(c.newLineSet.contains(m.scalar), m.newline) << std::hex << static_cast<unsigned>(m.scalar);
        EXPECT_EQ(c.separatorSet.contains(m.scalar), m.separator) << std::hex << static_cast<unsigned>(m.scalar);
        EXPECT_EQ(c.whitespaceSet.contains(m.scalar), m.whitespace) << std::hex << static_cast<unsigned>(m.scalar);
        EXPECT_EQ(c.unsafeSet.contains(m.scalar), m.unsafe) << std::hex << static_cast<unsigned>(m.scalar);
    }
    EXPECT_TRUE(c.commentSet.contains(U'#') && c.commentSet.contains(U';') && !c.commentSet.contains(U'/'));
    EXPECT_TRUE(c.quoteSet.contains(U'"') && c.quoteSet.contains(U'\'') && !c.quoteSet.contains(U'`'));
}

TEST(ConfigurationModel, ConstructorsFillAfterTheDialectIsInPlace) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "config.conf";
    writeFile(file, "remote a\n<ca>\nCERT\n</ca>\n");

    // Read as OpenVPN, the block is a block; read as the base class, its tags are commands.
    auto openvpn = OpenVPNConfiguration::fromReadURL(file);
    ASSERT_TRUE(openvpn);
    EXPECT_EQ(openvpn->fileURL, file);
    EXPECT_EQ(openvpn->getMultilineCommand("ca"), "CERT\n");
    EXPECT_EQ(openvpn->vpnProtocol, "openvpn");
    auto base = VPNConfiguration::fromReadURL(file);
    ASSERT_TRUE(base);
    EXPECT_FALSE(base->existsMultilineCommand("ca"));
    EXPECT_TRUE(base->existsCommand("<ca>"));

    auto fromString = OpenVPNConfiguration::fromString("<key>\nK\n</key>\n", file);
    EXPECT_EQ(fromString->getMultilineCommand("key"), "K\n");
    EXPECT_EQ(fromString->fileURL, file);
    EXPECT_FALSE(OpenVPNConfiguration::fromString("remote a", std::nullopt)->fileURL);

    auto fromData = OpenVPNConfiguration::fromData({'<', 'c', 'a', '>', '\n', 'X', '\n', '<', '/', 'c', 'a', '>'}, std::nullopt);
    EXPECT_EQ(fromData->getMultilineCommand("ca"), "X\n");

    auto empty = OpenVPNConfiguration::fromSaveURL(file);
    EXPECT_EQ(empty->fileURL, file);
    EXPECT_TRUE(empty->commands.empty());
    EXPECT_EQ(empty->knownCommands.size(), 40u);
}

TEST(ConfigurationModel, UnreadableOrInvalidTextFails) {
    TemporaryFolder folder;
    const fs::path invalid = folder.path() / "invalid.conf";
    writeFile(invalid, "remote a\n\xFF\xFE broken\n");
    EXPECT_EQ(OpenVPNConfiguration::fromReadURL(invalid), nullptr);
    EXPECT_EQ(OpenVPNConfiguration::fromReadURL(folder.path() / "missing.conf"), nullptr);
    EXPECT_EQ(OpenVPNConfiguration::fromReadURL(folder.path()), nullptr);

    // Bytes that are not UTF-8 give an empty configuration that keeps its location.
    const VPNConfiguration::Bytes bytes{'r', 'e', 'm', 'o', 't', 'e', ' ', 0xC3, 0x28};
    auto fromData = OpenVPNConfiguration::fromData(bytes, invalid);
    ASSERT_TRUE(fromData);
    EXPECT_TRUE(fromData->commands.empty());
    EXPECT_EQ(fromData->fileURL, invalid);
    // An overlong encoding is not UTF-8 either.
    EXPECT_TRUE(OpenVPNConfiguration::fromData({'a', ' ', 0xC0, 0xAF}, std::nullopt)->commands.empty());
}

TEST(ConfigurationModel, CopiesAreDeepAndTakeTheTargetDialect) {
    auto original = OpenVPNConfiguration::fromString("remote a\n#tamberlyn name N\n<ca>\nC\n</ca>\n", fs::path("/x/config.conf"));
    original->maxLineLength = 300;
    auto copy = OpenVPNConfiguration::fromCopy(*original);
    EXPECT_EQ(copy->commands, original->commands);
    EXPECT_EQ(copy->metaCommands, original->metaCommands);
    EXPECT_EQ(copy->multilineCommands, original->multilineCommands);
    EXPECT_EQ(copy->fileURL, original->fileURL);
    EXPECT_EQ(copy->maxLineLength, 300);

    copy->addCommand("remote", {"b"});
    copy->setMetaCommand("name", {"M"});
    copy->setMultilineCommand("ca", "D");
    copy->knownCommands.push_back("cipher");
    EXPECT_EQ(original->getCommands("remote")->size(), 1u);
    EXPECT_EQ(original->displayName(), "N");
    EXPECT_EQ(original->getMultilineCommand("ca"), "C\n");
    EXPECT_EQ(original->knownCommands.size(), 40u);

    // A base copy of an OpenVPN configuration takes its tables and switches, not its hooks.
    auto base = VPNConfiguration::fromCopy(*original);
    EXPECT_EQ(base->knownCommands, original->knownCommands);
    EXPECT_TRUE(base->parseMultilineCommands);
    base->parse("<key>\nK\n</key>\n");
    EXPECT_FALSE(base->existsMultilineCommand("key"));
}

TEST(ConfigurationModel, BlocksOfADialectWithHooks) {
    BracketConfiguration configuration;
    configuration.parse("[a]\n  indented # kept ; too\n[/a]\n[b]\nnever closed\n");
    EXPECT_EQ(configuration.multilineCommands, (VPNConfiguration::MultilineTable{{"a", "  indented # kept ; too\n"}}));
    configuration.parse("[a]\nsecond\n[/a]\n");
    EXPECT_EQ(configuration.getMultilineCommand("a"), "second\n");
    EXPECT_TRUE(configuration.commands.empty());
    // Content lines are not limited in length.
    configuration.parse("[c]\n" + std::string(5000, 'x') + "\n[/c]\n");
    EXPECT_EQ(configuration.getMultilineCommand("c")->size(), 5001u);
}
