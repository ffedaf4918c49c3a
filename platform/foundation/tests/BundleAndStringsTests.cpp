#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"

#include "tests/support/FoundationTestSupport.hpp"

#include <gtest/gtest.h>

using namespace platform;
using Dict = PropertyList::Dictionary;

namespace {

// A resource folder as installed for one program.
struct BundleFixture {
    test::TemporaryFolder folder;
    BundleFixture()
    {
        const auto& root = folder.path();
        test::writeFile(root / "Info.plist",
                        PropertyListSerialization::xmlString(Dict{
                            {"CFBundleIdentifier", "com.corvantis.TamberlynHelper"},
                            {"CFBundleVersion", "6210"},
                            {"SMAuthorizedClients", PropertyList::Array{"identifier \"com.corvantis.Tamberlyn\""}}}));
        std::filesystem::create_directories(root / "en.lproj");
        std::filesystem::create_directories(root / "icons");
        test::writeFile(root / "en.lproj" / "Localizable.strings",
                        "/* Menu */\n"
                        "\"Connect\" = \"Connect now\";\n"
                        "// line comment\n"
                        "\"Quote \\\"me\\\"\" = \"Tab\\there\\nand \\U263A\";\n"
                        "\"Welcome %@\" = \"Hello, %@! You have %d connections.\";\n");
        test::writeFile(root / "icons" / "connected.png", "png");
        test::writeFile(root / "LICENSE", "text");
        test::writeFile(root / "en.lproj" / "Help.html", "<p>");
    }
};

} // namespace

TEST(Bundle, ReadsInformationAndFindsResources)
{
    BundleFixture f;
    const Bundle bundle(f.folder.path());
    EXPECT_EQ(bundle.bundleIdentifier(), "com.corvantis.TamberlynHelper");
    ASSERT_NE(bundle.objectForInfoDictionaryKey("CFBundleVersion"), nullptr);
    EXPECT_EQ(*bundle.objectForInfoDictionaryKey("CFBundleVersion")->asString(), "6210");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("Missing"), nullptr);

    struct Case {
        const char* name;
        const char* extension;
        const char* subdirectory;
        std::optional<std::filesystem::path> expected;
    };
    const auto& root = f.folder.path();
    const Case cases[] = {
        {"connected", "png", "icons", root / "icons" / "connected.png"},
        {"connected.png", "", "icons", root / "icons" / "connected.png"},
        {"LICENSE", "", "", root / "LICENSE"},
        {"Help", "html", "", root / "en.lproj" / "Help.html"},
        {"connected", "png", "", std::nullopt},
        {"missing", "txt", "", std::nullopt},
        {"../Info", "plist", "", std::nullopt},
        {"Info", "plist", "../..", std::nullopt},
        {"Info", "plist", "/etc", std::nullopt},
        {"icons", "", "", std::nullopt}, // a folder is not a resource file
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bundle.pathForResource(c.name, c.extension, c.subdirectory), c.expected) << c.name;
    }
}

TEST(Bundle, MissingOrBrokenInfoPlistGivesAnEmptyDictionary)
{
    test::TemporaryFolder folder;
    EXPECT_TRUE(Bundle(folder.path()).infoDictionary().empty());
    test::writeFile(folder.path() / "Info.plist", "<plist><dict><key>CFBundleIdentifier</key>");
    EXPECT_TRUE(Bundle(folder.path()).infoDictionary().empty());
    EXPECT_EQ(Bundle(folder.path()).bundleIdentifier(), std::nullopt);
    test::writeFile(folder.path() / "Other.plist", PropertyListSerialization::xmlString(Dict{{"CFBundleIdentifier", "x"}}));
    EXPECT_EQ(Bundle(folder.path(), folder.path() / "Other.plist").bundleIdentifier(), "x");
}

TEST(Bundle, MainBundleDefaultsToTheSourceTreeAndCanBeSet)
{
    const auto program = Bundle::executablePath().filename();
    EXPECT_EQ(program, "platform_foundation_tests");
    const auto defaultPath = std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / program;
    EXPECT_EQ(Bundle::main().resourcePath(), defaultPath);

    BundleFixture f;
    Bundle::setMain(f.folder.path());
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.corvantis.TamberlynHelper");
    EXPECT_EQ(localizedString("Connect"), "Connect now");
    Bundle::setMain(defaultPath);
    EXPECT_EQ(Bundle::main().resourcePath(), defaultPath);
}

TEST(LocalizedString, LooksUpEnglishTablesAndFallsBackToTheKey)
{
    BundleFixture f;
    const Bundle bundle(f.folder.path());
    EXPECT_EQ(localizedString("Connect", "Localizable", bundle), "Connect now");
    EXPECT_EQ(localizedString("Quote \"me\"", "Localizable", bundle), "Tab\there\nand \u263A");
    EXPECT_EQ(localizedString("Not in the table", "Localizable", bundle), "Not in the table");
    EXPECT_EQ(localizedString("Connect", "NoSuchTable", bundle), "Connect");
    EXPECT_EQ(format(localizedString("Welcome %@", "Localizable", bundle), "Ann", 3), "Hello, Ann! You have 3 connections.");
}

TEST(LocalizedString, ParsesStringsTables)
{
    auto table = parseStringsTable("\xEF\xBB\xBF unquoted = value; \"only key\"; /* c */ \"a\"=\"b\";");
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, (std::map<std::string, std::string>{{"unquoted", "value"}, {"only key", "only key"}, {"a", "b"}}));

    // UTF-16 little-endian with a byte-order mark, as older tables are stored.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("\"k\" = \"\xC3\xA9\";")) {
        if (static_cast<unsigned char>(c) == 0xC3) continue;
        utf16 += static_cast<unsigned char>(c) == 0xA9 ? '\xE9' : c;
        utf16 += '\0';
    }
    table = parseStringsTable(utf16);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("k"), "\u00e9");

    for (const char* bad : {"\"a\" = \"b\"", "\"a\" = ", "\"a\" \"b\";", "\"unterminated = \"x\";", "/* open", "\"a\" = \"\\U12\";",
                            "\"a\" = \"\\UD800\";"}) {
        EXPECT_EQ(parseStringsTable(bad), std::nullopt) << bad;
    }
}

TEST(FormatString, FillsDirectivesWithoutInterpretingArguments)
{
    struct Case {
        const char* format;
        std::vector<FormatArgument> arguments;
        const char* expected;
    };
    const Case cases[] = {
        {"Connect \"%@\"?", {std::string("%s%n%x")}, "Connect \"%s%n%x\"?"},
        {"%@ has %d of %ld (%u%%)", {std::string("A"), std::int64_t{2}, std::int64_t{3}, std::int64_t{66}}, "A has 2 of 3 (66%)"},
        {"%2$@ before %1$@", {std::string("one"), std::string("two")}, "two before one"},
        {"%@ and %@", {std::string("only")}, "only and %@"},
        {"%d", {std::string("not a number")}, "%d"},
        {"%@", {std::int64_t{-5}}, "-5"},
        {"%lld/%zu", {std::int64_t{7}, std::int64_t{8}}, "7/8"},
        {"%f", {2.5}, "2.500000"},
        {"100%", {}, "100%"},
        {"%q%", {}, "%q%"},
        {"%k", {std::string("x")}, "%k"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatString(c.format, c.arguments), c.expected) << c.format;
    EXPECT_EQ(format("%@ %d %@", std::string("s"), 4, "t"), "s 4 t");
}
