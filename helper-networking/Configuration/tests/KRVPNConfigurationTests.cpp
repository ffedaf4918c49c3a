/*
 * Pins down how the configuration class turns text into commands and back: splitting a line into
 * words, sorting a text into commands and meta-commands, editing what is held, quoting words for
 * output and saving to disk. Each test builds its own objects, and only the saving test touches
 * the file system. Some tests feed one half of the class into the other, generateString into
 * parseLine and save into configurationWithFile, so a change to quoting or splitting has to keep
 * both sides in step.
 */
#include "helper-networking/Configuration/KRVPNConfiguration.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using kr::KRVPNConfiguration;
using Parameters = KRVPNConfiguration::Parameters;

TEST(KRVPNConfiguration, Tokenizer)
{
    // An empty optional covers both a refused line and one with nothing to read, such as a
    // comment; parseLine does not tell them apart.
    struct Case {
        const char* line;
        std::optional<Parameters> tokens;
    };
    const Case cases[] = {
        {"remote 10.8.0.1 1194 # the server", Parameters{"remote", "10.8.0.1", "1194"}},
        {"route 'a b' c", Parameters{"route", "a b", "c"}},
        {"route a\\ b", Parameters{"route", "a b"}},
        {"x \"say \\\"hi\\\"\"", Parameters{"x", "say \"hi\""}},
        {"x \"a#b;c'd\"", Parameters{"x", "a#b;c'd"}},
        {"x ab\"cd ef\"gh", Parameters{"x", "ab\"cd", "ef\"gh"}}, // a quote inside a word is a character
        {"x \"\" y", Parameters{"x", "", "y"}},
        {"x \"unterminated quote", std::nullopt}, // OpenVPN refuses the line
        {"x trailing\\", Parameters{"x", "trailing\n"}}, // the backslash escapes the newline
        {"x a\\#b", std::nullopt}, // a backslash escapes only a blank, '"' and '\\'
        {"x a;b", Parameters{"x", "a;b"}}, // a comment starts only where a word could
        {"# a comment", std::nullopt},
        {"; a comment", std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
        {"dev\u00a0tun\u3000x", Parameters{"dev\u00a0tun\u3000x"}}, // only C's blanks separate
        {"a\u2028b", Parameters{"a\u2028b"}},
    };
    KRVPNConfiguration configuration;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(configuration.parseLine(c.line), c.tokens);
    }
}

TEST(KRVPNConfiguration, LineLimitCountsUTF16Units)
{
    KRVPNConfiguration configuration;
    // "x " plus 1020 ASCII units plus one character outside the BMP (two units): 1024.
    const std::string emoji = "\xf0\x9f\x98\x80";
    // 2 + 1020 + 2 units make 1024, exactly the default maxLineLength, while the emoji's four
    // bytes bring the string to 1026.
    const std::string exact = "x " + std::string(1020, 'a') + emoji;
    ASSERT_EQ(exact.size(), 1026u); // bytes are not what counts
    auto tokens = configuration.parseLine(exact);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->at(1), std::string(1020, 'a') + emoji);
    // One more letter makes 1025 units, and the line is refused whole, not cut.
    EXPECT_FALSE(configuration.parseLine("x " + std::string(1021, 'a') + emoji));
    // Before trimming: surrounding spaces count.
    EXPECT_FALSE(configuration.parseLine(" " + exact));

    // Within a text an overlong line is dropped by itself: x is kept and y is not.
    configuration.parseRawData(exact + "\n" + "y " + std::string(1021, 'a') + emoji + "\n");
    EXPECT_TRUE(configuration.commandExists("x"));
    EXPECT_FALSE(configuration.commandExists("y"));
}

TEST(KRVPNConfiguration, CommandsAndMetaCommands)
{
    // The lone carriage return between the two routes ends a line just as LF and CRLF do. The meta
    // prefix may be indented and needs no blank after it, but its case counts, so the upper-case
    // line is a plain comment.
    auto configuration = KRVPNConfiguration::configurationWithData(
        "client\r\n"
        "remote 10.8.0.1 1194 # main\n"
        "route 10.0.0.0 255.0.0.0\rroute 10.1.0.0 255.255.0.0\n"
        "   #tamberlyn name Office VPN\n"
        "#tamberlynstartonopen yes\n"
        "#TAMBERLYN name ignored\n"
        "#tamberlyn\n"
        "; comment\n",
        std::nullopt);
    // A command without parameters is held as an empty list, which differs from the empty optional
    // of an absent command.
    EXPECT_EQ(configuration.getCommand("client"), Parameters{});
    EXPECT_EQ(configuration.getFirstParameterForCommand("remote"), "10.8.0.1");
    EXPECT_FALSE(configuration.getFirstParameterForCommand("client"));
    EXPECT_EQ(configuration.getFirstParameterForCommandAsString("client"), "");
    EXPECT_EQ(configuration.getCommands("route")->size(), 2u);
    // With several occurrences the single getter returns the last one.
    EXPECT_EQ(configuration.getCommand("route"), (Parameters{"10.1.0.0", "255.255.0.0"}));
    EXPECT_EQ(configuration.displayName(), "Office VPN");
    EXPECT_EQ(configuration.getFirstParameterForMetaCommand("startonopen"), "yes");
    // Only name and startonopen are held; the bare prefix adds no entry.
    EXPECT_EQ(configuration.metaCommands.size(), 2u);
    EXPECT_FALSE(configuration.commandExists("#TAMBERLYN"));

    // Parsing again adds to what is held.
    configuration.parseRawData("route 10.2.0.0 255.255.0.0\n");
    EXPECT_EQ(configuration.getCommands("route")->size(), 3u);

    // This counts names, not occurrences: client and route, although route is held three times.
    EXPECT_EQ(configuration.getUnknownCommands()->size(), 2u);
    // Names come out in map order, and the occurrences of one name in the order they were read.
    EXPECT_EQ(configuration.getUnknownCommandsAsString(),
              "client\nroute 10.0.0.0 255.0.0.0\nroute 10.1.0.0 255.255.0.0\nroute 10.2.0.0 255.255.0.0\n");
    configuration.removeUnknownCommands();
    // With nothing unknown the result is an empty optional, not an empty map.
    EXPECT_FALSE(configuration.getUnknownCommands());
    EXPECT_TRUE(configuration.commandExists("remote"));
    EXPECT_FALSE(configuration.getUnknownMetaCommands());
    EXPECT_EQ(configuration.getUnknownMetaCommandsAsString(), "");
}

TEST(KRVPNConfiguration, KnownOnly)
{
    KRVPNConfiguration configuration;
    configuration.allowUnknownCommands = false;
    configuration.parseRawData("remote a 1\nroute b c\n#tamberlyn name N\n#tamberlyn colour red\n");
    EXPECT_TRUE(configuration.commandExists("remote"));
    EXPECT_FALSE(configuration.commandExists("route"));
    EXPECT_TRUE(configuration.metaCommandExists("name"));
    EXPECT_FALSE(configuration.metaCommandExists("colour"));
    // The flag also governs setters, and since setCommand returns nothing, the caller gets no sign
    // that dev was dropped.
    configuration.setCommand("dev", Parameters{"tun"});
    EXPECT_FALSE(configuration.commandExists("dev"));
}

TEST(KRVPNConfiguration, SetAndAdd)
{
    KRVPNConfiguration configuration;
    configuration.addCommand("route", {"a"});
    configuration.addCommand("route", {"b"});
    EXPECT_EQ(configuration.getCommands("route")->size(), 2u);
    // Setting replaces every earlier occurrence, here both a and b.
    configuration.setCommand("route", {"c"});
    EXPECT_EQ(configuration.getCommands("route")->size(), 1u);
    configuration.setCommand("nobind");
    EXPECT_EQ(configuration.getCommand("nobind"), Parameters{});
    configuration.removeCommand("route");
    EXPECT_FALSE(configuration.commandExists("route"));
    configuration.addMetaCommand("name", {"x"});
    configuration.removeMetaCommand("name");
    EXPECT_FALSE(configuration.displayName());
}

TEST(KRVPNConfiguration, GenerateStringQuotesAndRoundTrips)
{
    KRVPNConfiguration configuration;
    // A blank or a # forces quotes around a word; a double quote alone only gets a backslash.
    EXPECT_EQ(configuration.generateString({"a b", "x#y", "say\"hi"}), "\"a b\" \"x#y\" say\\\"hi");
    EXPECT_EQ(configuration.generateString({}), "");
    // OpenVPN refuses "\\'": a single quote is written inside double quotes.
    EXPECT_EQ(configuration.generateString({"c:\\dir", "it's"}), "c:\\\\dir \"it's\"");
    EXPECT_EQ(configuration.generateString({"a\\ \"b\" 'c'"}), "\"a\\\\ \\\"b\\\" 'c'\"");
    // The writer quotes at a no-break space even though the reader would not split there.
    EXPECT_EQ(configuration.generateString({"no\u00a0break"}), "\"no\u00a0break\"");

    // The lone semicolon must come out quoted, or the reader would take it for the start of a
    // comment.
    const Parameters tricky[] = {
        {"a b", "x#y", "say\"hi"}, {"c:\\dir", "it's", ";"}, {"a\\ \"b\" 'c'"}, {"no\u00a0break", "\xf0\x9f\x98\x80"},
    };
    for (const auto& parameters : tricky) {
        auto line = "cmd " + *configuration.generateString(parameters);
        SCOPED_TRACE(line);
        auto tokens = configuration.parseLine(line);
        ASSERT_TRUE(tokens);
        EXPECT_EQ(Parameters(tokens->begin() + 1, tokens->end()), parameters);
    }
}

TEST(KRVPNConfiguration, WritesAndSaves)
{
    const auto folder = std::filesystem::temp_directory_path() / ("krvpn" + std::to_string(getpid())) / "42";
    std::filesystem::create_directories(folder);
    // The destructor also runs when an ASSERT leaves the test early, and it removes the process's
    // own folder above 42.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{folder.parent_path()};
    const std::string path = (folder / "config.conf").string();

    auto configuration = KRVPNConfiguration::configurationWithData(
        "dev tun\nremote 'my host' 1194\nnobind\n#tamberlyn name A B\n", path);
    configuration.protocol = "openvpn";
    // The connection ID is the name of the folder that holds the file.
    EXPECT_EQ(configuration.getConnectionID(), "42");
    EXPECT_EQ(configuration.getSavePathParentDirectory(), folder.string());
    ASSERT_TRUE(configuration.save());

    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Meta-commands precede commands, and remote precedes dev although the map sorts dev first.
    // The single quotes around my host become double ones, and nobind keeps a trailing blank.
    EXPECT_EQ(text, "#-- Configuration Generated By Tamberlyn --#\n\n"
                    "#tamberlyn name A B\n"
                    "#tamberlyn protocol openvpn\n"
                    "remote \"my host\" 1194\n"
                    "dev tun\n"
                    "nobind \n");

    auto reread = KRVPNConfiguration::configurationWithFile(path);
    EXPECT_EQ(reread.commands, configuration.commands);
    // Protocol was set as a field on one side and read from a line on the other, yet both maps
    // must agree.
    EXPECT_EQ(reread.metaCommands, configuration.metaCommands);
    EXPECT_EQ(reread.getCommand("nobind"), Parameters{});

    EXPECT_FALSE(KRVPNConfiguration().save());
    // Saving does not create a missing folder; it fails.
    configuration.setFilePath((folder / "missing" / "x.conf").string());
    EXPECT_FALSE(configuration.save());
    EXPECT_FALSE(KRVPNConfiguration().getConnectionID());
    // The factory has no failure result, so an unreadable file yields an object without commands.
    auto unreadable = KRVPNConfiguration::configurationWithFile((folder / "none.conf").string());
    EXPECT_TRUE(unreadable.commands.empty());
}

TEST(KRVPNConfiguration, RefusesTextThatIsNotUTF8)
{
    KRVPNConfiguration configuration;
    // The valid first line is not kept either: the text is refused as a whole.
    EXPECT_FALSE(configuration.parseRawData("remote a 1\n\xff\xfe\n"));
    EXPECT_TRUE(configuration.commands.empty());
}

TEST(KRVPNConfiguration, InlineBlocks)
{
    KRVPNConfiguration configuration;
    EXPECT_FALSE(configuration.getMultilineCommands());
    // Stored block text has its CRLF line ends turned into LF.
    configuration.setMultilineCommand("ca", "line1\r\nline2\r\n");
    EXPECT_EQ(configuration.getMultilineCommand("ca"), "line1\nline2\n");
    EXPECT_TRUE(configuration.multilineCommandExists("ca"));
    configuration.removeMultilineCommand("ca");
    EXPECT_FALSE(configuration.multilineCommandExists("ca"));
    configuration.removeAllMultilineCommands();
    EXPECT_FALSE(configuration.getMultilineCommands());
    // With parsing of blocks on, this class still recognises none: the lines stay commands.
    configuration.parseMultilineCommands = true;
    configuration.parseRawData("<ca>\nabc\n</ca>\n");
    // Parsing with the flag on creates the map even when no block is found, so its presence does
    // not prove that it has entries.
    EXPECT_TRUE(configuration.getMultilineCommands());
    EXPECT_TRUE(configuration.commandExists("<ca>"));
}
