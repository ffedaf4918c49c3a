// A connection carried by a link: the configuration its parameters make, and its import as a
// one-time connection that starts at once; files named by the link are refused.
#include "tests/support/app/connections/ManagerTestFixture.hpp"

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Core/DataEncodings.hpp"

#include "platform/dispatch/RunLoop.hpp"
#include "tests/support/TestCertificates.hpp"

#include <cstdlib>
#include <unistd.h>

namespace connectiontest {
namespace {

using Parameters = std::vector<std::string>;

// Encodes bytes as they are, without checking the text: b64("\xff") carries a single byte that is
// not valid UTF-8, which one case below relies on.
std::string b64(std::string_view text)
{
    return corvantis::base64URLSafeEncodedString(corvantis::Data(text.begin(), text.end()));
}

// Reads the generated text back through the configuration parser, so the tests compare commands
// and blocks and do not depend on the layout of the text.
std::shared_ptr<corvantis::OpenVPNConfiguration> parsed(const VPNConnectionManager::LinkedConfiguration& linked)
{
    return corvantis::OpenVPNConfiguration::fromString(linked.text, std::nullopt);
}

// The parameters count by position: name, device, server, username, password, certificate, key,
// TLS key, CA and further configuration lines. The first three are required; an empty text holds
// the place of one left out.
TEST(LinkedConfiguration, ParametersBecomeCommandsBlocksAndCredentials)
{
    using List = corvantis::VPNConfiguration::ParameterList;
    struct Case {
        const char* name;
        Parameters parameters;
        // A case lists just the commands it is about. An empty List means the command stands
        // without parameters, which differs from an absent command.
        std::map<std::string, std::optional<List>> commands; // nothing: absent
        std::map<std::string, std::optional<std::string>> blocks;
        // auth-user-pass depends on the username alone: it is there for "alice" without a
        // password, and absent for the blank " \n" even though a password follows.
        std::optional<std::string> username, password;
    };
    const std::string cert = b64("CERT\n"), key = b64("KEY\n"), ta = b64("TA\n"), ca = b64("CA\n");
    // A server without port and protocol becomes "vpn.example 1194 udp". management-verify-server
    // is expected where no CA can be used, as with the blank "  ", and is gone once "CA\n"
    // decodes. In "@@@:0:x" the key is unreadable, yet direction 0 still counts and the third part
    // is ignored.
    const Case cases[] = {
        {"three parameters",
         {"Office", "tun", "vpn.example"},
         {{"dev", List{"tun"}}, {"client", List{}}, {"tls-client", List{}}, {"management-verify-server", List{}},
          {"remote", List{"vpn.example", "1194", "udp"}}, {"auth-user-pass", std::nullopt}},
         {},
         std::nullopt,
         std::nullopt},
        {"everything",
         {"Office", "tap", "vpn.example:443:tcp", "alice", "secret", cert, key, ta + ":1", ca, "verb 4\ncipher AES-256-GCM"},
         {{"auth-user-pass", List{}}, {"key-direction", List{"1"}}, {"management-verify-server", std::nullopt},
          {"verb", List{"4"}}, {"cipher", List{"AES-256-GCM"}}},
         {{"cert", "CERT\n"}, {"key", "KEY\n"}, {"tls-auth", "TA\n"}, {"ca", "CA\n"}},
         "alice",
         "secret"},
        {"a username alone",
         {"Office", "tun", "vpn.example", "alice"},
         {{"auth-user-pass", List{}}},
         {},
         "alice",
         std::nullopt},
        {"a blank username with a password",
         {"Office", "tun", "vpn.example", " \n", "secret"},
         {{"auth-user-pass", std::nullopt}},
         {},
         std::nullopt,
         "secret"},
        {"a TLS key without a direction, and a direction without a readable key",
         {"Office", "tun", "vpn.example", "", "", "", "", ta},
         {{"key-direction", std::nullopt}},
         {{"tls-auth", "TA\n"}},
         std::nullopt,
         std::nullopt},
        {"an unreadable TLS key with a direction",
         {"Office", "tun", "vpn.example", "", "", "", "", "@@@:0:x"},
         {{"key-direction", List{"0"}}},
         {{"tls-auth", std::nullopt}},
         std::nullopt,
         std::nullopt},
        {"undecodable blocks and a blank CA",
         {"Office", "tun", "vpn.example", "", "", "@@", b64("\xff"), "", "  "},
         {{"management-verify-server", List{}}},
         {{"cert", std::nullopt}, {"key", std::nullopt}, {"ca", std::nullopt}},
         std::nullopt,
         std::nullopt},
        {"after the tenth nothing counts",
         {"Office", "tun", "vpn.example", "", "", "", "", "", "", "", "verb 9"},
         {{"verb", std::nullopt}},
         {},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto linked = VPNConnectionManager::linkedConfiguration(c.parameters);
        ASSERT_TRUE(linked);
        // Certificates and keys carried inline do not count as naming a file.
        EXPECT_FALSE(linked->namesFile);
        auto configuration = parsed(*linked);
        ASSERT_TRUE(configuration);
        EXPECT_EQ(configuration->getMetaCommand("protocol"), List{"openvpn"});
        EXPECT_EQ(configuration->getMetaCommand("name"), List{"Office"});
        // An absent command compares as an empty optional, so the same check covers both presence
        // and absence.
        for (const auto& [command, parameters] : c.commands) EXPECT_EQ(configuration->getCommand(command), parameters) << command;
        for (const auto& [block, text] : c.blocks) EXPECT_EQ(configuration->getMultilineCommand(block), text) << block;
        EXPECT_EQ(linked->username, c.username);
        EXPECT_EQ(linked->password, c.password);
    }
    // Two parameters leave out the server, so there is nothing to build.
    EXPECT_FALSE(VPNConnectionManager::linkedConfiguration({"Office", "tun"}));
}

TEST(LinkedConfiguration, FurtherLinesThatNameFilesAreFound)
{
    // Nine parameters, so the lines appended below land in the tenth place, where further
    // configuration lines are read.
    const Parameters base{"Office", "tun", "vpn.example", "", "", "", "", "", ""};
    struct Case {
        std::string lines;
        bool namesFile;
    };
    // Absolute paths, relative paths and bare names all count, also inside a connection block. "ca
    // [inline]" does not, because the text follows in its own block.
    const Case cases[] = {
        {"auth-user-pass /home/u/secret", true},
        {"ca ../x", true},
        {"tls-auth ta.key 1", true},
        {"http-proxy-user-pass creds", true},
        {"<connection>\nremote a.example\nca /etc/x\n</connection>", true},
        {"ca [inline]\n<ca>\nCA\n</ca>", false},
        {"<connection>\nremote a.example\n</connection>", false},
        {"verb 3", false},
    };
    for (const auto& c : cases) {
        auto parameters = base;
        parameters.push_back(c.lines);
        auto linked = VPNConnectionManager::linkedConfiguration(parameters);
        ASSERT_TRUE(linked) << c.lines;
        EXPECT_EQ(linked->namesFile, c.namesFile) << c.lines;
    }
}

class LinkedImportTest : public ManagerTest {
protected:
    // The folder of the global log has to exist, as the refusal test reads that log back.
    LinkedImportTest()
    {
        buildTree();
        fs::create_directories(VPNConnectionManager::globalLogFile().parent_path());
    }
};

TEST_F(LinkedImportTest, ImportsAOneTimeConnectionThatStartsAtOnce)
{
    const auto ca = corvantis::crypto::test::makeCA("Linked CA");
    // The three empty texts stand for certificate, key and TLS key, which puts the CA in the ninth
    // place.
    manager->importLinkedConnection({"Linked", "tun", "vpn.example", "alice", "secret", "", "", "", b64(ca.certificatePEM())});
    const auto all = uids();
    ASSERT_EQ(all.size(), 1u);
    auto connection = loaded(all.front());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->oneTimeConnection);
    EXPECT_EQ(connection->name(), "Linked");
    // The link's credentials never reach the saved configuration.
    std::ifstream in(library() / all.front() / "config.conf");
    // The extra parentheses keep the compiler from reading this as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The attempt's end reaches the manager on the main thread.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return connection->attempts == 1; }, std::chrono::seconds(10)));
    // The CA came in the link as encoded text, and the saved configuration refers to it as a
    // separate file. text was read before the run loop ran, so this is the state right after the
    // import.
    EXPECT_NE(text.find("ca ca.crt"), std::string::npos) << text;
}

TEST_F(LinkedImportTest, AFileNamedByTheLinkIsRefusedAndLogged)
{
    // A working folder holding the file the link names: it must not be read from there either.
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    std::ofstream(work / "x") << "SECRET\n";
    const fs::path before = fs::current_path();
    fs::current_path(work);
    // The first link names the file by a bare name, which would resolve in the working folder; the
    // second reaches the same file through a relative path.
    manager->importLinkedConnection({"Linked", "tun", "vpn.example", "", "", "", "", "", "", "auth-user-pass x"});
    manager->importLinkedConnection({"Linked", "tun", "vpn.example", "", "", "", "", "", "", "ca ../work/x"});
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked.
    fs::current_path(before);
    // A refused link leaves no connection behind, not even one without the offending line.
    EXPECT_TRUE(uids().empty());
    auto log = VPNConnectionManager::readGlobalLog();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("Link error: Linked connection names a file"), std::string::npos) << *log;
}

TEST_F(LinkedImportTest, TheConfigurationIsImportedFromAPrivateFolderThatGoesAfterwards)
{
    // Script lines are looked up beside the configuration, never in the working folder.
    const fs::path work = root.path() / "work";
    fs::create_directories(work);
    // This script lies only in the working folder, so a copy in the library could only have been
    // found there.
    std::ofstream(work / "up.sh") << "#!/bin/sh\n";
    const fs::path before = fs::current_path();
    fs::current_path(work);
    // A temporary folder of this test's own: other tests make link folders in the shared one.
    const fs::path temporary = root.path() / "tmp";
    fs::create_directories(temporary);
    const char* savedTemporary = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer; afterwards savedTemporary serves
    // only to tell whether the variable was set.
    const std::string restoreTemporary = savedTemporary ? savedTemporary : "";
    ::setenv("TMPDIR", temporary.c_str(), 1);
    // Counts by name prefix, so other entries in the temporary folder do not disturb the
    // comparison.
    auto linkFolders = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(temporary))
            if (entry.path().filename().string().starts_with("tamberlyn-link-")) ++count;
        return count;
    };
    const int foldersBefore = linkFolders();
    manager->importLinkedConnection({"Linked", "tun", "vpn.example", "", "", "", "", "", b64("CA\n"), "up up.sh"});
    fs::current_path(before);
    if (savedTemporary) ::setenv("TMPDIR", restoreTemporary.c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The folder made for the import has to be gone by the time the call returns.
    EXPECT_EQ(linkFolders(), foldersBefore);
    for (const auto& uid : uids()) EXPECT_FALSE(fs::exists(library() / uid / "up.sh")) << uid;
}

} // namespace
} // namespace connectiontest
