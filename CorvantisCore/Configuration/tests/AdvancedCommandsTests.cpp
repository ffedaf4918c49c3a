#include <gtest/gtest.h>

#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;

// The editor's save, through the saved file: drop the unknown commands, parse the edited
// advanced text back, write and read the file again.
TEST(ConfigurationAdvancedCommands, EditorSaveRoundTripsThroughTheFile) {
    OpenVPNConfiguration original;
    original.addCommand("remote", {"vpn.example", 1194, "udp"});
    original.addCommand("dhcp-option", {"DNS", "10.0.0.1"});
    original.addCommand("dhcp-option", {"WINS", "10.0.0.2"});
    original.addCommand("cipher", {"AES-256-GCM"});
    original.addCommand("tls-cipher", {"a\"b", "c\\d", "", "two words", "#hash", ";semi"});
    original.addCommand("auth-nocache", {});
    original.addCommand("setenv", {"line\nbreak"});
    original.addMetaCommand("foo", {"one two", "x"});
    original.addMetaCommand("name", {"Office"});

    const std::string advanced = original.advancedCommandsString();
    const auto unknownMeta = original.unknownMetaCommands();

    auto edited = OpenVPNConfiguration::fromCopy(original);
    edited->removeCommand("dhcp-option");
    edited->removeUnknownCommands();
    edited->removeUnknownMetaCommands();
    edited->parse(advanced);

    auto saved = OpenVPNConfiguration::fromString(edited->generateRawConfigurationData(), std::nullopt);
    EXPECT_EQ(saved->getCommands("remote"), (Lists{{"vpn.example", "1194", "udp"}}));
    EXPECT_EQ(saved->getCommands("dhcp-option"), (Lists{{"WINS", "10.0.0.2"}}));
    EXPECT_EQ(saved->getCommands("tls-cipher"), (Lists{{"a\"b", "c\\d", "", "two words", "#hash", ";semi"}}));
    EXPECT_EQ(saved->getCommands("auth-nocache"), (Lists{{}}));
    // Line breaks inside a parameter come back as blanks.
    EXPECT_EQ(saved->getCommands("setenv"), (Lists{{"line break"}}));
    EXPECT_EQ(saved->unknownMetaCommands(), unknownMeta);
    EXPECT_EQ(saved->getMetaCommand("name"), VPNConfiguration::ParameterList{"Office"});
    EXPECT_EQ(saved->advancedCommandsString(), edited->advancedCommandsString());
}

TEST(ConfigurationAdvancedCommands, CommandKeyWinsOverMetaKey) {
    OpenVPNConfiguration c;
    c.addMetaCommand("foo", {"meta"});
    c.addCommand("#tamberlyn foo", {"command"});
    const auto advanced = c.advancedCommands();
    ASSERT_TRUE(advanced.contains("#tamberlyn foo"));
    EXPECT_EQ(advanced.at("#tamberlyn foo"), (Lists{{"command"}}));
}
