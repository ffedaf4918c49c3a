#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/VPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;
using List = VPNConfiguration::ParameterList;

TEST(ConfigurationAccess, LookupsTakeTheLastOccurrence) {
    auto c = VPNConfiguration::fromString("route a\nroute b\nclient\n#tamberlyn name One\n#tamberlyn name Two Words\n", std::nullopt);
    EXPECT_EQ(c->getCommand("route"), List{"b"});
    EXPECT_EQ(c->getCommands("route"), (Lists{{"a"}, {"b"}}));
    EXPECT_EQ(c->getFirstParameter("route"), "b");
    EXPECT_EQ(c->getMetaCommand("name"), (List{"Two", "Words"}));
    EXPECT_EQ(c->getMetaCommands("name"), (Lists{{"One"}, {"Two", "Words"}}));
    EXPECT_EQ(c->getFirstParameterOfMetaCommand("name"), "Two");

    // A command without parameters exists and has an empty list.
    EXPECT_TRUE(c->existsCommand("client"));
    EXPECT_EQ(c->getCommand("client"), List{});
    EXPECT_FALSE(c->getFirstParameter("client"));
    EXPECT_EQ(c->getFirstParameterAsString("client"), "");

    EXPECT_FALSE(c->existsCommand("absent"));
    EXPECT_FALSE(c->getCommand("absent"));
    EXPECT_FALSE(c->getCommands("absent"));
    EXPECT_EQ(c->getFirstParameterAsString("absent"), "");
    EXPECT_FALSE(c->existsMetaCommand("absent"));
    EXPECT_FALSE(c->getMultilineCommand("absent"));
    EXPECT_FALSE(c->existsMultilineCommand("absent"));
}

TEST(ConfigurationAccess, FirstParameterAsInt) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1194", 1194},
        {"+80", 80},
        {"-1", -1},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1194x", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1.5", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        VPNConfiguration c;
        c.setCommand("port", {text});
        EXPECT_EQ(c.getFirstParameterAsInt("port"), expected) << text;
    }
    VPNConfiguration c;
    EXPECT_FALSE(c.getFirstParameterAsInt("port"));
}

TEST(ConfigurationAccess, StoringTurnsValuesIntoText) {
    VPNConfiguration c;
    c.addCommand("remote", {"x", 1194});
    c.addCommand("remote", {true, false, -5, std::string("s"), std::uint16_t(443)});
    EXPECT_EQ(c.getCommands("remote"), (Lists{{"x", "1194"}, {"true", "false", "-5", "s", "443"}}));
    c.setCommand("remote", {"only"});
    EXPECT_EQ(c.getCommands("remote"), (Lists{{"only"}}));
    c.setCommand("remote", {});
    EXPECT_EQ(c.getCommands("remote"), (Lists{{}}));
    c.store("remote", {"appended"}, true, false);
    c.store("name", {"N"}, false, true);
    EXPECT_EQ(c.getCommands("remote"), (Lists{{}, {"appended"}}));
    EXPECT_EQ(c.getMetaCommand("name"), List{"N"});
    const std::vector<std::string> fromStrings{"a", "b"};
    c.addMetaCommand("name", fromStrings);
    EXPECT_EQ(c.getMetaCommands("name"), (Lists{{"N"}, {"a", "b"}}));
}

TEST(ConfigurationAccess, KnownNameRuleWhenUnknownNamesAreRefused) {
    VPNConfiguration c;
    c.allowUnknownCommands = false;
    c.addCommand("cipher", {"AES-256-GCM"});
    c.setCommand("cipher", {"x"});
    c.store("cipher", {"x"}, true, false);
    c.addMetaCommand("foo", {"x"});
    c.setMetaCommand("foo", {"x"});
    c.setMetaCommand("remote", {"x"}); // a command name is not a meta-command name
    c.setMultilineCommand("anything", "blocks are not restricted");
    EXPECT_TRUE(c.commands.empty());
    EXPECT_TRUE(c.metaCommands.empty());
    EXPECT_TRUE(c.existsMultilineCommand("anything"));
    c.addCommand("remote", {"a"});
    c.setMetaCommand("name", {"N"});
    EXPECT_TRUE(c.existsCommand("remote"));
    EXPECT_TRUE(c.existsMetaCommand("name"));
}

TEST(ConfigurationAccess, MultilineTextNormalisesLineBreaks) {
    VPNConfiguration c;
    c.setMultilineCommand("ca", "a\r\nb\rc\u2028d\n");
    EXPECT_EQ(c.getMultilineCommand("ca"), "a\n\nb\nc\nd\n");
    c.setMultilineCommand("ca", "new");
    EXPECT_EQ(c.getMultilineCommand("ca"), "new");
    c.setMultilineCommand("key", "k");
    c.removeMultilineCommand("ca");
    c.removeMultilineCommand("ca");
    EXPECT_EQ(c.multilineCommands, (VPNConfiguration::MultilineTable{{"key", "k"}}));
    c.removeAllMultilineCommands();
    EXPECT_TRUE(c.multilineCommands.empty());
}

TEST(ConfigurationAccess, RemovingByName) {
    auto c = VPNConfiguration::fromString("route a\nroute b\n#tamberlyn name N\n", std::nullopt);
    c->removeCommand("route");
    c->removeCommand("route");
    c->removeMetaCommand("name");
    c->removeMetaCommand("absent");
    EXPECT_TRUE(c->commands.empty());
    EXPECT_TRUE(c->metaCommands.empty());
}

TEST(ConfigurationAccess, PatternMatching) {
    const std::string dns = "dns server 0 address 10.0.0.1\ndns search-domains a\ndns server 1 dnssec yes\ndns server\n";
    struct Case {
        const char* name;
        VPNConfiguration::ParameterPattern pattern;
        bool ignoreCase;
        std::optional<Lists> matched;
    };
    const std::vector<Case> cases = {
        {"absent entries match anything", {"server", std::nullopt, "address"}, false, Lists{{"server", "0", "address", "10.0.0.1"}}},
        {"case matters by default", {"SERVER"}, false, std::nullopt},
        {"ignoring case", {"SERVER"}, true, Lists{{"server", "0", "address", "10.0.0.1"}, {"server", "1", "dnssec", "yes"}, {"server"}}},
        {"longer than a list never matches it", {"server", std::nullopt}, false,
         Lists{{"server", "0", "address", "10.0.0.1"}, {"server", "1", "dnssec", "yes"}}},
        {"empty pattern matches every list", {}, false,
         Lists{{"server", "0", "address", "10.0.0.1"}, {"search-domains", "a"}, {"server", "1", "dnssec", "yes"}, {"server"}}},
        {"nothing matches", {"other"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto configuration = VPNConfiguration::fromString(dns, std::nullopt);
        EXPECT_EQ(configuration->getCommandWithPrefixedParameters("dns", c.pattern, c.ignoreCase), c.matched) << c.name;

        // Removing by the same pattern keeps exactly the others, in order.
        const Lists all = *configuration->getCommands("dns");
        Lists kept;
        for (const auto& list : all) {
            const bool matched = c.matched && std::find(c.matched->begin(), c.matched->end(), list) != c.matched->end();
            if (!matched) kept.push_back(list);
        }
        configuration->removeCommandWithPrefixedParameters("dns", c.pattern, c.ignoreCase);
        if (kept.empty()) {
            EXPECT_FALSE(configuration->existsCommand("dns")) << c.name;
        } else {
            EXPECT_EQ(configuration->getCommands("dns"), kept) << c.name;
        }
    }
}

TEST(ConfigurationAccess, FirstParameterForms) {
    auto c = VPNConfiguration::fromString("dhcp-option DNS 1.1.1.1\ndhcp-option dns 2.2.2.2\ndhcp-option DOMAIN corp\ndhcp-option\n", std::nullopt);
    EXPECT_EQ(c->getCommandWithFirstParameter("dhcp-option", "DNS"), (Lists{{"DNS", "1.1.1.1"}}));
    EXPECT_EQ(c->getCommandWithFirstParameter("dhcp-option", "DNS", true), (Lists{{"DNS", "1.1.1.1"}, {"dns", "2.2.2.2"}}));
    EXPECT_FALSE(c->getCommandWithFirstParameter("dhcp-option", "WINS"));
    EXPECT_FALSE(c->getCommandWithFirstParameter("absent", "x"));
    c->removeCommandWithFirstParameter("dhcp-option", "dns", true);
    EXPECT_EQ(c->getCommands("dhcp-option"), (Lists{{"DOMAIN", "corp"}, {}}));
    c->removeCommandWithFirstParameter("absent", "x");
    EXPECT_FALSE(c->existsCommand("absent"));
}

TEST(ConfigurationAccess, MergingAnotherConfiguration) {
    auto target = VPNConfiguration::fromString("route c\n#tamberlyn name T\n", std::nullopt);
    target->setMultilineCommand("ca", "old");
    auto other = VPNConfiguration::fromString("route a\nroute b\ndhcp-option DNS 10.0.0.1\n#tamberlyn name O\n#tamberlyn foo x\n", std::nullopt);
    other->setMultilineCommand("ca", "new\r\n");
    other->setMultilineCommand("key", "k");

    auto merged = VPNConfiguration::fromCopy(*target);
    merged->addConfiguration(*other);
    EXPECT_EQ(merged->getCommands("route"), (Lists{{"c"}, {"a"}, {"b"}}));
    EXPECT_EQ(merged->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.1"}}));
    EXPECT_EQ(merged->getMetaCommands("name"), (Lists{{"T"}, {"O"}}));
    EXPECT_EQ(merged->getMultilineCommand("ca"), "new\n\n");
    EXPECT_EQ(merged->getMultilineCommand("key"), "k");

    auto filtered = VPNConfiguration::fromCopy(*target);
    filtered->addConfiguration(*other, std::vector<std::string>{}, std::vector<std::string>{"foo"}, std::vector<std::string>{"key"});
    EXPECT_EQ(filtered->commands, target->commands);
    EXPECT_EQ(filtered->getMetaCommands("name"), (Lists{{"T"}}));
    EXPECT_EQ(filtered->getMetaCommand("foo"), List{"x"});
    EXPECT_EQ(filtered->getMultilineCommand("ca"), "old");
    EXPECT_EQ(filtered->getMultilineCommand("key"), "k");

    auto strict = VPNConfiguration::fromCopy(*target);
    strict->allowUnknownCommands = false;
    strict->addConfiguration(*other, std::vector<std::string>{"route", "dhcp-option"});
    EXPECT_EQ(strict->getCommands("route"), (Lists{{"c"}})) << "route is not in the base class's known table";
    EXPECT_FALSE(strict->existsCommand("dhcp-option"));
    EXPECT_FALSE(strict->existsMetaCommand("foo"));
    EXPECT_EQ(strict->getMetaCommands("name"), (Lists{{"T"}, {"O"}}));

    // Merging a configuration into itself doubles it once.
    auto self = VPNConfiguration::fromString("route a\n", std::nullopt);
    self->addConfiguration(*self);
    EXPECT_EQ(self->getCommands("route"), (Lists{{"a"}, {"a"}}));
}

TEST(ConfigurationAccess, BaseClassRefersToNoFiles) {
    VPNConfiguration c;
    c.parse("ca ca.crt\n");
    bool called = false;
    const auto files = c.referencedFiles([&](const std::string&, const std::optional<std::filesystem::path>&) {
        called = true;
        return std::optional<VPNConfiguration::Bytes>(VPNConfiguration::Bytes{1});
    });
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(called);
    EXPECT_TRUE(c.referencedFilesBase64().empty());
}
