#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Tokens = std::optional<std::vector<std::string>>;

namespace {

struct LineCase {
    const char* name;
    std::string line;
    Tokens expected;
};

std::string repeat(const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

} // namespace

// The words are OpenVPN 2.6's (its parse_line), checked against the program where they differ
// from a plain shell-like reading.
TEST(ConfigurationTokeniser, SplitsLinesIntoTokens) {
    const std::vector<LineCase> cases = {
        {"plain words", "remote host 1194", Tokens({"remote", "host", "1194"})},
        {"double-quoted word with blank and comment", "remote \"my host\" 1194 # note", Tokens({"remote", "my host", "1194"})},
        {"a quote inside a word is a character of it", "x a\"b c\"d", Tokens({"x", "a\"b", "c\"d"})},
        {"empty double quotes", "key \"\"", Tokens({"key", ""})},
        {"empty single quotes", "key ''", Tokens({"key", ""})},
        {"empty quotes between words", "a '' b", Tokens({"a", "", "b"})},
        {"two empty quoted tokens", "a \"\" ''", Tokens({"a", "", ""})},
        {"a closing quote ends its word", "a \"\"x", Tokens({"a", "", "x"})},
        {"quotes after a word are part of it", "a x\"\"", Tokens({"a", "x\"\""})},
        {"lone backslash at the end", "a \\", Tokens({"a"})},
        {"escaped backslash", "a \\\\", Tokens({"a", "\\"})},
        {"escaped blank", "key a\\ b", Tokens({"key", "a b"})},
        {"a backslash does not keep a comment from starting", "key \\#x", Tokens({"key"})},
        {"escaped quote", "key \\\"x", Tokens({"key", "\"x"})},
        {"a backslash is literal inside single quotes", "key 'a\\'b'", Tokens({"key", "a\\", "b'"})},
        {"other quote inside quotes", "key \"it's\"", Tokens({"key", "it's"})},
        {"an unterminated quote refuses the line", "key \"open text  here", std::nullopt},
        {"an unterminated empty quote refuses the line", "key \"", std::nullopt},
        {"a backslash at the end escapes the line's newline", "key abc\\", Tokens({"key", "abc\n"})},
        {"a backslash before another character refuses the line", "key a\\qb", std::nullopt},
        {"a semicolon inside a word is a character of it", "key value;note", Tokens({"key", "value;note"})},
        {"semicolon inside single quotes", "key 'a;b'", Tokens({"key", "a;b"})},
        {"hash inside quotes", "name \"My #1\"", Tokens({"name", "My #1"})},
        {"a hash inside a word is a character of it", "key value#note more", Tokens({"key", "value#note", "more"})},
        {"a comment after a blank", "key value #note more", Tokens({"key", "value"})},
        {"comment only", "# just a comment", std::nullopt},
        {"semicolon comment only", "; note", std::nullopt},
        {"blank", "   \t ", std::nullopt},
        {"empty", "", std::nullopt},
        {"tabs and runs of blanks separate", "a\t\tb   c", Tokens({"a", "b", "c"})},
        {"a no-break space is a character", "a\u00A0b", Tokens({"a\u00A0b"})},
        {"carriage return, vertical tab and form feed separate", "a\rb\vc\fd", Tokens({"a", "b", "c", "d"})},
        {"an ideographic space is a character", "a\u3000b", Tokens({"a\u3000b"})},
        {"a line separator inside a line is a character", "a\u2028b", Tokens({"a\u2028b"})},
        {"words past the sixteenth are not read", repeat("w ", 17), Tokens(std::vector<std::string>(16, "w"))},
        {"non-ASCII text kept", "name Büro-VPN", Tokens({"name", "Büro-VPN"})},
        {"command alone", "client", Tokens({"client"})},
    };
    VPNConfiguration configuration;
    for (const auto& c : cases) {
        EXPECT_EQ(configuration.parseLine(c.line, false), c.expected) << c.name;
    }
}

TEST(ConfigurationTokeniser, RemovesUnsafeCharactersOnlyWhenAsked) {
    VPNConfiguration configuration;
    const std::string line = "key a\u200Bb\x01";
    EXPECT_EQ(configuration.parseLine(line, true), Tokens({"key", "ab"}));
    EXPECT_EQ(configuration.parseLine(line, false), Tokens({"key", "a\u200Bb\x01"}));
}

TEST(ConfigurationTokeniser, LimitCountsUTF8BytesBeforeTrimming) {
    VPNConfiguration configuration;
    const std::string prefix = "k ";
    // ASCII: exactly 1024 bytes read, 1025 not.
    EXPECT_TRUE(configuration.parseLine(prefix + repeat("a", 1022), false));
    EXPECT_FALSE(configuration.parseLine(prefix + repeat("a", 1023), false));
    // Two-byte characters: 512 of them make 1024 bytes.
    EXPECT_TRUE(configuration.parseLine(repeat("é", 512), false));
    EXPECT_FALSE(configuration.parseLine(repeat("é", 513), false));
    // The given line is measured as it is, blanks included.
    EXPECT_FALSE(configuration.parseLine(" " + prefix + repeat("a", 1022), false));
    configuration.maxLineLength = 10;
    EXPECT_TRUE(configuration.parseLine("key 123456", false));
    EXPECT_FALSE(configuration.parseLine("key 1234567", false));
}

TEST(ConfigurationParser, ReadsLinesOfAText) {
    struct TextCase {
        const char* name;
        std::string text;
        VPNConfiguration::CommandTable commands;
        VPNConfiguration::CommandTable metaCommands;
    };
    const std::vector<TextCase> cases = {
        {"repeated command keeps every list in order", "remote a\nremote b\nclient\n", {{"remote", {{"a"}, {"b"}}}, {"client", {{}}}}, {}},
        {"CRLF reads as LF", "remote a\r\nremote b\r\n", {{"remote", {{"a"}, {"b"}}}}, {}},
        {"lone CR ends a line", "remote a\rremote b", {{"remote", {{"a"}, {"b"}}}}, {}},
        {"paragraph separator ends a line", "remote a\u2029remote b", {{"remote", {{"a"}, {"b"}}}}, {}},
        {"line separator ends a line", "remote a\u2028remote b", {{"remote", {{"a"}, {"b"}}}}, {}},
        {"NEL is a control character and vanishes", "remote a\u0085b", {{"remote", {{"ab"}}}}, {}},
        {"byte-order mark vanishes", "\xEF\xBB\xBFremote a", {{"remote", {{"a"}}}}, {}},
        {"zero-width space inside a token vanishes", "remote a\u200Bb", {{"remote", {{"ab"}}}}, {}},
        {"NUL vanishes", std::string("remote a\0b", 10), {{"remote", {{"ab"}}}}, {}},
        {"blank lines and comments skipped", "\n\n# c\n; c\n   \nremote a\n", {{"remote", {{"a"}}}}, {}},
        {"meta line", "#tamberlyn name Office", {}, {{"name", {{"Office"}}}}},
        {"meta line with tab", "#tamberlyn\tname Office", {}, {{"name", {{"Office"}}}}},
        {"meta line indented", "   #tamberlyn name Office  ", {}, {{"name", {{"Office"}}}}},
        {"meta comment ends at second hash", "#tamberlyn name My #1", {}, {{"name", {{"My"}}}}},
        {"meta quoted hash kept", "#tamberlyn name \"My #1\"", {}, {{"name", {{"My #1"}}}}},
        {"prefix without blank is a comment", "#tamberlynname Office", {}, {}},
        {"prefix in capitals is a comment", "#TAMBERLYN name Office", {}, {}},
        {"prefix alone is a comment", "#tamberlyn", {}, {}},
        {"prefix and blanks is a comment", "#tamberlyn    ", {}, {}},
        {"base class reads a tag as a command", "<ca>\nabc\n</ca>", {{"<ca>", {{}}}, {"abc", {{}}}, {"</ca>", {{}}}}, {}},
    };
    for (const auto& c : cases) {
        auto configuration = VPNConfiguration::fromString(c.text, std::nullopt);
        EXPECT_EQ(configuration->commands, c.commands) << c.name;
        EXPECT_EQ(configuration->metaCommands, c.metaCommands) << c.name;
        EXPECT_TRUE(configuration->multilineCommands.empty()) << c.name;
    }
}

TEST(ConfigurationParser, LineLimitAppliesToTrimmedCommandLinesAndMetaRest) {
    const std::string longValue = repeat("a", 1022);
    // 1024 bytes after trimming: read, whatever blanks surround it.
    auto configuration = VPNConfiguration::fromString("   k " + longValue + "   \nk " + longValue + "a\n", std::nullopt);
    ASSERT_TRUE(configuration->getCommands("k"));
    EXPECT_EQ(configuration->getCommands("k")->size(), 1u);

    // For a meta line the part after the prefix counts, its leading blank included: " n " + 1021.
    const std::string metaValue = repeat("b", 1021);
    auto meta = VPNConfiguration::fromString("#tamberlyn n " + metaValue + "\n#tamberlyn n " + metaValue + "b\n", std::nullopt);
    ASSERT_TRUE(meta->getMetaCommands("n"));
    EXPECT_EQ(meta->getMetaCommands("n")->size(), 1u);
}

TEST(ConfigurationParser, UnknownNamesSkippedWhenNotAllowed) {
    VPNConfiguration configuration;
    configuration.allowUnknownCommands = false;
    configuration.parse("remote a\ncipher x\n#tamberlyn name N\n#tamberlyn foo bar\n");
    EXPECT_EQ(configuration.commands, (VPNConfiguration::CommandTable{{"remote", {{"a"}}}}));
    EXPECT_EQ(configuration.metaCommands, (VPNConfiguration::CommandTable{{"name", {{"N"}}}}));
}

TEST(ConfigurationParser, ParsingTwiceAppends) {
    VPNConfiguration configuration;
    configuration.parse("remote a\n#tamberlyn name N\n");
    configuration.parse("remote a\n#tamberlyn name N\n");
    EXPECT_EQ(configuration.commands.at("remote"), (std::vector<VPNConfiguration::ParameterList>{{"a"}, {"a"}}));
    EXPECT_EQ(configuration.metaCommands.at("name"), (std::vector<VPNConfiguration::ParameterList>{{"N"}, {"N"}}));
}

TEST(ConfigurationParser, CommandNamesAreCaseSensitive) {
    auto configuration = VPNConfiguration::fromString("Remote a\nremote b\n", std::nullopt);
    EXPECT_EQ(configuration->getCommand("Remote"), VPNConfiguration::ParameterList{"a"});
    EXPECT_EQ(configuration->getCommand("remote"), VPNConfiguration::ParameterList{"b"});
}
