#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;
using List = VPNConfiguration::ParameterList;
using Tokens = std::optional<std::vector<std::string>>;

// What the tables change when a file is read and written.
TEST(OpenVPNConfiguration, InlineFileBlocksAreTheFileOptionsOnly) {
    for (const std::string name : {"ca", "cert", "key", "tls-auth", "secret", "pkcs12", "crl-verify", "extra-certs", "tls-crypt",
                                   "tls-crypt-v2", "dh", "auth-user-pass", "http-proxy-user-pass", "web-ca"}) {
        auto c = OpenVPNConfiguration::fromString("<" + name + ">\nX\n</" + name + ">\n", std::nullopt);
        EXPECT_EQ(c->multilineCommands, (VPNConfiguration::MultilineTable{{name, "X\n"}})) << name;
        EXPECT_TRUE(c->commands.empty()) << name;
        EXPECT_NE(c->generateRawConfigurationData().find("<" + name + ">\nX\n</" + name + ">\n"), std::string::npos) << name;
    }
    // openvpn has no inline form of these: the tags are lines like any other.
    for (const std::string name : {"remote", "up", "foo"}) {
        auto c = OpenVPNConfiguration::fromString("<" + name + ">\nX\n</" + name + ">\n", std::nullopt);
        EXPECT_TRUE(c->multilineCommands.empty()) << name;
    }
}

TEST(OpenVPNConfiguration, SetenvWrappedScriptsAreReadAsTheScriptOption) {
    for (const std::string name : {"ipchange", "up", "down", "route-up", "route-pre-down", "auth-user-pass-verify", "client-connect",
                                   "client-disconnect", "learn-address", "tls-verify", "tls-crypt-v2-verify"}) {
        auto c = OpenVPNConfiguration::fromString("setenv opt " + name + " /x\n", std::nullopt);
        c->unwrapSetenvOptions();
        EXPECT_EQ(c->getCommand(name), (List{"/x"})) << name;
        EXPECT_FALSE(c->existsCommand("setenv")) << name;
    }
}

TEST(OpenVPNConfiguration, KnownOptionsAreWrittenInTheirOrderThenTheRestByName) {
    auto c = OpenVPNConfiguration::fromString("#tamberlyn zz-note 1\n#tamberlyn system-identity-cached c\n#tamberlyn obfuscation o\n"
                                              "#tamberlyn name n\nzeta 1\ndns server 1 address 10.0.0.1\ncompat-mode 2.3\nalpha 1\n"
                                              "route 10.1.0.0 255.255.0.0\ndev tun\nremote a\nroute-gateway 10.0.0.1\n",
                                              std::nullopt);
    EXPECT_EQ(c->generateRawConfigurationData().substr(c->generateRawConfigurationData().find("\n\n") + 2),
              "#tamberlyn name n\n#tamberlyn obfuscation o\n#tamberlyn system-identity-cached c\n#tamberlyn zz-note 1\n"
              "route-gateway 10.0.0.1\nremote a\ndev tun\nroute 10.1.0.0 255.255.0.0\ncompat-mode 2.3\n"
              "dns server 1 address 10.0.0.1\nalpha 1\nzeta 1\n");
}

TEST(OpenVPNConfiguration, DoubleDashOptionNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--remote", "remote"}, {"--", "--"}, {"---x", "-x"}, {"----x", "----x"}, {"-remote", "-remote"}, {"--x", "x"}, {"remote", "remote"},
    };
    OpenVPNConfiguration c;
    for (const auto& [token, expected] : cases) EXPECT_EQ(c.normalizedCommandName(token), expected) << token;

    auto parsed = OpenVPNConfiguration::fromString("--remote 10.0.0.1 1194\n-remote x\n--\n", std::nullopt);
    EXPECT_EQ(parsed->getCommand("remote"), (List{"10.0.0.1", "1194"}));
    EXPECT_TRUE(parsed->existsCommand("-remote"));
    EXPECT_TRUE(parsed->existsCommand("--"));
    // Meta-command names are never normalised.
    EXPECT_TRUE(OpenVPNConfiguration::fromString("#tamberlyn --name x", std::nullopt)->existsMetaCommand("--name"));
}

TEST(OpenVPNConfiguration, AccessServerAndCloudCommentLines) {
    const std::vector<std::pair<std::string, Tokens>> cases = {
        {"# OVPN_ACCESS_SERVER_USERNAME=alice", Tokens({"openvpnas-username", "alice"})},
        {"# OVPN_ACCESS_SERVER_PROFILE = x=y", Tokens({"openvpnas-profile", "x=y"})},
        {"# OVPN_ACCESS_SERVER_==A=b", Tokens({"openvpnas-a", "b"})},
        {"# OVPN_FRIENDLY_PROFILE_NAME=Office VPN", Tokens({"openvpncloud-friendly_profile_name", "Office VPN"})},
        {"# OVPN_X=", std::nullopt},
        {"# OVPN_=v", std::nullopt},
        {"# OVPN_X= ", std::nullopt},
        {"# OVPN_ACCESS_SERVER_NOVALUE", std::nullopt},
        {"#OVPN_X=1", std::nullopt},
        {"# ovpn_x=1", std::nullopt},
        {"remote a", std::nullopt},
    };
    OpenVPNConfiguration c;
    for (const auto& [line, expected] : cases) EXPECT_EQ(c.parseMetaCommand(line), expected) << line;

    auto profile = OpenVPNConfiguration::fromString(
        "# OVPN_ACCESS_SERVER_USERNAME=alice\n# OVPN_=v\n#OVPN_X=1\n  # OVPN_ACCESS_SERVER_AUTOLOGIN=1\n", std::nullopt);
    EXPECT_EQ(profile->metaCommands, (VPNConfiguration::CommandTable{{"openvpnas-username", {{"alice"}}}, {"openvpnas-autologin", {{"1"}}}}));
    EXPECT_TRUE(profile->commands.empty());
    // Written back as ordinary meta lines.
    EXPECT_NE(profile->generateRawConfigurationData().find("#tamberlyn openvpnas-username alice\n"), std::string::npos);
}

TEST(OpenVPNConfiguration, InlineBlocks) {
    auto c = OpenVPNConfiguration::fromString("<ca>\nLINE1\nLINE2\n</ca>\n"
                                              "<Ca>\nX\n</Ca>\n"
                                              "<key>\n# kept as well\n#kept\n  # indented kept\n</key>\n"
                                              "</cert>\n"
                                              "<connection-x>\n"
                                              "  <tls-auth>  \nT\n  </tls-auth>\n",
                                              std::nullopt);
    EXPECT_EQ(c->getMultilineCommand("ca"), "LINE1\nLINE2\n");
    // A file's comment lines are the file's, as OpenVPN reads it.
    EXPECT_EQ(c->getMultilineCommand("key"), "# kept as well\n#kept\n  # indented kept\n");
    EXPECT_EQ(c->getMultilineCommand("tls-auth"), "T\n");
    EXPECT_FALSE(c->existsMultilineCommand("Ca"));
    EXPECT_TRUE(c->existsCommand("<Ca>"));
    EXPECT_TRUE(c->existsCommand("X"));
    EXPECT_TRUE(c->existsCommand("</cert>"));
    EXPECT_TRUE(c->existsCommand("<connection-x>"));

    // An unclosed block is dropped; a repeated one replaces the first.
    auto unclosed = OpenVPNConfiguration::fromString("<ca>\nA\n</ca>\n<ca>\nB\n</ca>\n<cert>\nnever closed\n", std::nullopt);
    EXPECT_EQ(unclosed->multilineCommands, (VPNConfiguration::MultilineTable{{"ca", "B\n"}}));
}

TEST(OpenVPNConfiguration, ATagWithACommentOpensItsBlockAndWritesBackTheSame) {
    struct Case {
        const char* text;
        std::optional<std::string> dh;
    };
    const Case cases[] = {
        {"<dh> # parameters follow\nP1\nP2\n</dh>\nremote a.example\n", "P1\nP2\n"},
        {"remote a.example\n  <dh> #\nP\n</dh>\n", "P\n"},
        {"remote a.example\n<dh> ; never closed\nP\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = OpenVPNConfiguration::fromString(c.text, std::nullopt);
        EXPECT_EQ(parsed->getMultilineCommand("dh"), c.dh);
        EXPECT_FALSE(parsed->existsCommand("<dh>"));
        EXPECT_TRUE(parsed->existsCommand("remote"));
        const std::string written = parsed->generateRawConfigurationData();
        EXPECT_EQ(OpenVPNConfiguration::fromString(written, std::nullopt)->generateRawConfigurationData(), written);
    }
}

// Blocks open and end where OpenVPN 2.6 opens and ends them (checked against the program): a tag
// is a line that OpenVPN splits into that one word, and a block ends at the first line, or
// 255-byte piece of a line, that starts with its closing tag after blanks. A block that another
// reader would end elsewhere is named by findUnsafeInlineBlocks().
TEST(OpenVPNConfiguration, BlocksOpenAndEndWhereOpenVPNSaysSo) {
    const std::string piece(255, 'A');
    const auto stray = [](const std::string& name) { return "<" + name + "> (inline block with a stray closing tag)"; };
    struct Case {
        const char* name;
        std::string text;
        VPNConfiguration::MultilineTable blocks;
        std::vector<std::string> commands;
        std::optional<std::string> finding;
    };
    const std::vector<Case> cases{
        {"indented closing tag", "<dh>\nP\n \t</dh>\n", {{"dh", "P\n"}}, {}, std::nullopt},
        {"closing line with more after the tag", "<dh>\nP\n</dh>x\nremote r\n", {{"dh", "P\n"}}, {"remote"}, stray("dh")},
        {"tag opening a long line's second piece", "<dh>\n" + piece + "</dh>\nremote r\n", {{"dh", piece + "\n"}}, {"remote"}, stray("dh")},
        {"what follows in that line is a line of its own", "<dh>\n" + piece + "</dh>" + std::string(250, 'B') + "remote r\n",
         {{"dh", piece + "\n"}}, {"remote"}, stray("dh")},
        {"a tag across the piece boundary is content", "<dh>\n" + piece.substr(1) + "</dh>\n</dh>\n", {{"dh", piece.substr(1) + "</dh>\n"}},
         {}, std::nullopt},
        {"format characters count toward the piece", "<dh>\n\u200B" + piece.substr(3) + "</dh>\nremote r\n",
         {{"dh", piece.substr(3) + "\n"}}, {"remote"}, stray("dh")},
        {"a commented closing tag is content", "<dh>\n# </dh>\nP\n</dh>\n", {{"dh", "# </dh>\nP\n"}}, {}, std::nullopt},
        {"another block's closing tag is content", "<dh>\n  </ca>\n</dh>\n", {{"dh", "  </ca>\n"}}, {}, stray("dh")},
        {"a quoted tag opens", "\"<dh>\"\nP\n</dh>\n", {{"dh", "P\n"}}, {}, std::nullopt},
        {"a comment glued to the tag is part of its word", "<dh>#\nP\n</dh>\n", {}, {"<dh>#", "P", "</dh>"}, "</dh> (inline block tag)"},
        {"a tag with a word after it", "<dh> x\nP\n", {}, {"<dh>", "P"}, "<dh> (inline block tag)"},
        {"a tag of another name", "<<dh>>\nP\n</<dh>>\n", {}, {"<<dh>>", "P", "</<dh>>"}, "</<dh>> (inline block tag)"},
        {"a tag this code does not know", "<providers>\n/home/u/p\n</providers>\n", {}, {"<providers>", "/home/u/p", "</providers>"},
         "</providers> (inline block tag)"},
        {"every inline file OpenVPN takes",
         "<auth-gen-token-secret>\nS\n</auth-gen-token-secret>\n<verify-hash>\nAA:BB\n</verify-hash>\n",
         {{"auth-gen-token-secret", "S\n"}, {"verify-hash", "AA:BB\n"}}, {}, std::nullopt},
        {"the bundle's comments end at an option", "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n# L1\nremote r\n# L2\n",
         {{"web-ca", "L1\n"}}, {"remote"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = OpenVPNConfiguration::fromString(c.text, std::nullopt);
        EXPECT_EQ(parsed->multilineCommands, c.blocks);
        std::vector<std::string> names;
        for (const auto& [name, lists] : parsed->commands) names.push_back(name);
        std::vector<std::string> expected = c.commands;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(parsed->findUnsafeInlineBlocks(), c.finding);
        EXPECT_EQ(parsed->findUnsafeCommands({}), c.finding);
    }
}

// Inside <connection> OpenVPN reads the block's text through buf_parse(): pieces of 255 bytes with
// the two bytes after each dropped, every piece a line, blocks ending in any of them.
TEST(OpenVPNConfiguration, AConnectionBlockIsReadInTheProgramsPieces) {
    const std::string remote = "remote " + std::string(248, 'h');
    const auto c = OpenVPNConfiguration::fromString("<connection>\n" + remote + "XYproto tcp-client\n<tls-auth>\n" + std::string(255, 'T') +
                                                        "XY</tls-auth>\nremote-random\n</connection>\n",
                                                    std::nullopt);
    ASSERT_EQ(c->connectionBlocks().size(), 1u);
    const auto inner = OpenVPNConfiguration::fromConnectionBlock(c->connectionBlocks().front());
    EXPECT_EQ(inner->getCommand("remote"), List{std::string(248, 'h')});
    EXPECT_EQ(inner->getCommand("proto"), List{"tcp-client"});
    EXPECT_TRUE(inner->existsCommand("remote-random"));
    EXPECT_EQ(inner->getMultilineCommand("tls-auth"), std::string(255, 'T') + "XY\n");
    EXPECT_EQ(c->findUnsafeInlineBlocks(), "<tls-auth> (inline block with a stray closing tag)");

    // Each block of several is read on its own; one holding an inline block OpenVPN does not
    // take there is named.
    const auto several = OpenVPNConfiguration::fromString(
        "<connection>\nremote a\n</connection>\n<connection>\nremote b\n<peer-fingerprint>\nAA\n</peer-fingerprint>\n</connection>\n",
        std::nullopt);
    EXPECT_EQ(several->connectionBlocks(), (std::vector<std::string>{"remote a\n", "remote b\n<peer-fingerprint>\nAA\n</peer-fingerprint>\n"}));
    EXPECT_EQ(several->findUnsafeInlineBlocks(), "<peer-fingerprint> (inline block inside <connection>)");
}

// The writer never writes what reads back as something else: a comment stays a comment, and a
// block whose text would end it early, or a lone tag, is left out rather than let its lines be
// read as options.
TEST(OpenVPNConfiguration, WrittenBlocksReadBackAsTheyWereWritten) {
    const auto commented = OpenVPNConfiguration::fromString("remote r\n<dh>\n# </dh>\nplugin /x.so\n</dh>\n", std::nullopt);
    const std::string written = commented->generateRawConfigurationData();
    EXPECT_NE(written.find("<dh>\n# </dh>\nplugin /x.so\n</dh>\n"), std::string::npos) << written;
    const auto again = OpenVPNConfiguration::fromString(written, std::nullopt);
    EXPECT_EQ(again->multilineCommands, commented->multilineCommands);
    EXPECT_FALSE(again->existsCommand("plugin"));

    // The Access Server's bundle loses its comment signs once; written back between tags, its
    // lines stay as they are.
    const auto bundle = OpenVPNConfiguration::fromString(
        "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n# # not a certificate\n# B\n# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n", std::nullopt);
    EXPECT_EQ(bundle->getMultilineCommand("web-ca"), "# not a certificate\nB\n");
    EXPECT_EQ(OpenVPNConfiguration::fromString(bundle->generateRawConfigurationData(), std::nullopt)->multilineCommands, bundle->multilineCommands);

    OpenVPNConfiguration made;
    made.addCommand("remote", List{"r"});
    made.setMultilineCommand("ca", "C\n</ca>\nplugin /x.so\n");
    made.setMultilineCommand("cert", std::string(255, 'C') + "</cert>\n");
    made.setMultilineCommand("key", "K\n");
    made.addCommand("<dh>", List{});
    const std::string text = made.generateRawConfigurationData();
    EXPECT_EQ(text.find("plugin"), std::string::npos) << text;
    EXPECT_EQ(text.find("<ca>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<cert>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<dh>"), std::string::npos) << text;
    EXPECT_NE(text.find("<key>\nK\n</key>\n"), std::string::npos) << text;
}

TEST(OpenVPNConfiguration, AccessServerWebCABundle) {
    const std::string text = "client\n"
                             "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n"
                             "# -----BEGIN CERTIFICATE-----\n"
                             "# MIIBszCCAVmgAwIBAgIUX\n"
                             "# -----END CERTIFICATE-----\n"
                             "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n";
    auto c = OpenVPNConfiguration::fromString(text, std::nullopt);
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUX\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(c->getMultilineCommand("web-ca"), pem);
    EXPECT_TRUE(c->metaCommands.empty());
    const std::string written = c->generateRawConfigurationData();
    EXPECT_NE(written.find("<web-ca>\n" + pem + "</web-ca>\n"), std::string::npos);
    EXPECT_EQ(OpenVPNConfiguration::fromString(written, std::nullopt)->multilineCommands, c->multilineCommands);

    // The stop marker ends any open block.
    auto other = OpenVPNConfiguration::fromString("<ca>\nA\n# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\nremote r\n", std::nullopt);
    EXPECT_EQ(other->getMultilineCommand("ca"), "A\n");
    EXPECT_EQ(other->getCommand("remote"), List{"r"});
}

TEST(OpenVPNConfiguration, BlockNameHooks) {
    OpenVPNConfiguration c;
    EXPECT_EQ(c.multilineCommandName("  <ca>  "), "ca");
    EXPECT_EQ(c.multilineCommandName("<<ca>>"), "ca");
    EXPECT_EQ(c.multilineCommandName("# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START"), "web-ca");
    EXPECT_EQ(c.multilineCommandStartLine("tls-crypt"), "<tls-crypt>");
    EXPECT_EQ(c.multilineCommandEndLine("tls-crypt"), "</tls-crypt>");
    EXPECT_TRUE(c.isMultilineCommandEnd(" </ca>\t", "ca"));
    EXPECT_FALSE(c.isMultilineCommandEnd("</cert>", "ca"));
    EXPECT_FALSE(c.isMultilineCommandStart("<ca"));
    EXPECT_FALSE(c.isMultilineCommandStart("ca>"));
    EXPECT_EQ(c.multilineCommandContentLine("# x"), "x");
    EXPECT_EQ(c.multilineCommandContentLine("#x"), "#x");
}

TEST(OpenVPNConfiguration, NetworkInterfaceType) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "tun"},           {"dev\n", "tun"},        {"dev tun0\n", "tun"},      {"dev TUN\n", "tun"},
        {"dev tap3\n", "tap"}, {"dev tap-bridge\n", "tap"}, {"dev TAP\n", "tap"},    {"dev tapx\n", "tun"},
        {"dev utun\n", "tun"}, {"dev null\n", "tun"},   {"dev 5tap\n", "tun"},      {"dev \" tap0\"\n", "tap"},
        {"dev tap0\ndev tun1\n", "tun"}, {"dev tun1\ndev tap0\n", "tap"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(OpenVPNConfiguration::fromString(text, std::nullopt)->networkInterfaceType(), expected) << text;
    }
}

TEST(OpenVPNConfiguration, ConnectionAndFingerprintBlocksStayWhole) {
    const std::string text = "client\n"
                             "<connection>\n"
                             "remote a.example.com 1194 udp\n"
                             "# a comment inside\n"
                             "</connection>\n"
                             "dev tun\n"
                             "<connection>\n"
                             "remote b.example.com 443 tcp-client\n"
                             "</connection>\n"
                             "<peer-fingerprint>\n"
                             "AA:BB\n"
                             "</peer-fingerprint>\n";
    auto c = OpenVPNConfiguration::fromString(text, std::nullopt);
    EXPECT_FALSE(c->existsCommand("remote")) << "the remotes belong to the blocks";
    EXPECT_FALSE(c->existsCommand("<connection>"));
    EXPECT_FALSE(c->existsCommand("</connection>"));
    EXPECT_EQ(c->getMultilineCommand("connection"),
              "remote a.example.com 1194 udp\n# a comment inside\n</connection>\n<connection>\nremote b.example.com 443 tcp-client\n");
    EXPECT_EQ(c->getMultilineCommand("peer-fingerprint"), "AA:BB\n");

    const std::string written = c->generateRawConfigurationData();
    EXPECT_NE(written.find("<connection>\nremote a.example.com 1194 udp\n# a comment inside\n</connection>\n"
                           "<connection>\nremote b.example.com 443 tcp-client\n</connection>\n"),
              std::string::npos);
    EXPECT_LT(written.find("<connection>"), written.find("</connection>"));
    auto again = OpenVPNConfiguration::fromString(written, std::nullopt);
    EXPECT_EQ(again->multilineCommands, c->multilineCommands);
    EXPECT_EQ(again->commands, c->commands);
    // The table of inline files stays as it is.
    EXPECT_EQ(c->knownMultilineCommands.size(), 14u);
}

TEST(OpenVPNConfiguration, LinesTooLongForOpenVPN) {
    EXPECT_FALSE(OpenVPNConfiguration::lineTooLongForOpenVPN("client\nsetenv XY " + std::string(244, 'a') + "\n"));
    EXPECT_FALSE(OpenVPNConfiguration::lineTooLongForOpenVPN("<ca>\n" + std::string(2000, 'B') + "\n</ca>\n"));
    EXPECT_FALSE(OpenVPNConfiguration::lineTooLongForOpenVPN("<connection>\n<tls-auth>\n" + std::string(600, 'B') + "\n</tls-auth>\n</connection>\n"));

    const auto tooLong = OpenVPNConfiguration::lineTooLongForOpenVPN("client\n#tamberlyn name " + std::string(300, 'n') + "\n");
    ASSERT_TRUE(tooLong);
    EXPECT_NE(tooLong->find("Line 2"), std::string::npos);
    EXPECT_NE(tooLong->find("254"), std::string::npos);
    EXPECT_TRUE(OpenVPNConfiguration::lineTooLongForOpenVPN("setenv XY " + std::string(245, 'a')));
    EXPECT_TRUE(OpenVPNConfiguration::lineTooLongForOpenVPN("<connection>\nsetenv XY " + std::string(300, 'a') + "\n</connection>\n"));
    // The carriage return of a CRLF line counts, as OpenVPN reads it.
    EXPECT_TRUE(OpenVPNConfiguration::lineTooLongForOpenVPN("setenv XY " + std::string(244, 'a') + "\r\n"));
}

TEST(OpenVPNConfiguration, UnknownCommandsOfTheDialect) {
    auto c = OpenVPNConfiguration::fromString("dhcp-option DNS 10.0.0.1\n"
                                              "dhcp-option WINS 10.0.0.2\n"
                                              "dhcp-option DOMAIN corp\n"
                                              "dhcp-option dns 10.0.0.3\n"
                                              "dns server 0 address 10.0.0.1\n"
                                              "dns server 0 dnssec yes\n"
                                              "dns search-domains corp\n"
                                              "dns server\n"
                                              "cipher AES-256-GCM\n"
                                              "Auth SHA1\n"
                                              "auth-nocache\n"
                                              "remote r\n"
                                              "#tamberlyn foo \"a b\"\n"
                                              "#tamberlyn name N\n",
                                              std::nullopt);
    const auto unknown = c->unknownCommands();
    EXPECT_EQ(unknown, (VPNConfiguration::CommandTable{{"dhcp-option", {{"WINS", "10.0.0.2"}, {"dns", "10.0.0.3"}}},
                                                       {"dns", {{"server", "0", "dnssec", "yes"}, {"server"}}},
                                                       {"cipher", {{"AES-256-GCM"}}},
                                                       {"Auth", {{"SHA1"}}},
                                                       {"auth-nocache", {{}}}}));
    EXPECT_EQ(c->advancedCommandsString(), "#tamberlyn foo \"a b\"\n"
                                           "Auth SHA1\n"
                                           "auth-nocache\n"
                                           "cipher AES-256-GCM\n"
                                           "dhcp-option WINS 10.0.0.2\n"
                                           "dhcp-option dns 10.0.0.3\n"
                                           "dns server 0 dnssec yes\n"
                                           "dns server\n");
    EXPECT_TRUE(c->advancedCommands().contains("#tamberlyn foo"));

    // The editor's save: remove the unknown, parse the advanced text back.
    const std::string advanced = c->advancedCommandsString();
    auto edited = OpenVPNConfiguration::fromCopy(*c);
    edited->removeUnknownCommands();
    edited->removeUnknownMetaCommands();
    EXPECT_EQ(edited->getCommands("dhcp-option"), (Lists{{"DNS", "10.0.0.1"}, {"DOMAIN", "corp"}}));
    EXPECT_EQ(edited->getCommands("dns"), (Lists{{"server", "0", "address", "10.0.0.1"}, {"search-domains", "corp"}}));
    EXPECT_FALSE(edited->existsCommand("cipher"));
    EXPECT_FALSE(edited->existsMetaCommand("foo"));
    EXPECT_TRUE(edited->existsMetaCommand("name"));
    EXPECT_TRUE(edited->unknownCommands().empty());
    edited->parse(advanced);
    EXPECT_EQ(edited->getMetaCommand("foo"), List{"a b"});
    EXPECT_EQ(edited->getCommands("dhcp-option"),
              (Lists{{"DNS", "10.0.0.1"}, {"DOMAIN", "corp"}, {"WINS", "10.0.0.2"}, {"dns", "10.0.0.3"}}));
    EXPECT_EQ(edited->unknownCommands(), unknown);

    // A dialect-known command of which no list is known is gone.
    auto onlyUnknown = OpenVPNConfiguration::fromString("dhcp-option WINS 1.2.3.4\ndns server\n", std::nullopt);
    onlyUnknown->removeUnknownCommands();
    EXPECT_TRUE(onlyUnknown->commands.empty());
}

TEST(OpenVPNConfiguration, BaseClassUnknownCommands) {
    auto c = VPNConfiguration::fromString("remote r\ncipher x\n#tamberlyn foo bar\n", std::nullopt);
    EXPECT_EQ(c->unknownCommands(), (VPNConfiguration::CommandTable{{"cipher", {{"x"}}}}));
    EXPECT_EQ(c->unknownMetaCommands(), (VPNConfiguration::CommandTable{{"foo", {{"bar"}}}}));
    EXPECT_EQ(c->advancedCommandsString(), "#tamberlyn foo bar\ncipher x\n");
    c->removeUnknownCommands();
    EXPECT_EQ(c->commands, (VPNConfiguration::CommandTable{{"remote", {{"r"}}}}));
}

TEST(OpenVPNConfiguration, MetaCommandsOutsideTheTableAreKept) {
    auto c = OpenVPNConfiguration::fromString("#tamberlyn autoupdate yes\n", std::nullopt);
    c->setMetaCommand("web-authentication-custom", {"https://sso.example.com/login"});
    auto again = OpenVPNConfiguration::fromString(c->generateRawConfigurationData(), std::nullopt);
    EXPECT_EQ(again->getMetaCommand("autoupdate"), List{"yes"});
    EXPECT_EQ(again->getMetaCommand("web-authentication-custom"), List{"https://sso.example.com/login"});
}
