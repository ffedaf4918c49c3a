#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Bytes = corvantis::VPNConfiguration::Bytes;
using Lists = std::vector<corvantis::VPNConfiguration::ParameterList>;
namespace fs = std::filesystem;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A folder of files that the test removes again.
class FileFolder {
public:
    FileFolder() {
        std::string pattern = (fs::temp_directory_path() / "tamberlyn-files-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~FileFolder() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    fs::path write(const std::string& name, const std::string& content) const {
        const fs::path file = path_ / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

} // namespace

TEST(ConfigurationReferencedFiles, DefaultReaderReadsRelativeToTheConfiguration) {
    FileFolder folder;
    folder.write("a/b/ca.crt", "CA");
    folder.write("a/b/new.crt", "NEW");
    const fs::path absolute = folder.write("etc/c.crt", "CERT");
    folder.write("a/b/ta.key", "TA");
    const std::string text = "ca old.crt\nca new.crt\ncert " + absolute.string() +
                             "\nkey missing.key\ntls-auth ta.key 1\nsecret\nauth-user-pass ta.key\n<tls-crypt>\nTC\n</tls-crypt>\n";
    auto configuration = OpenVPNConfiguration::fromString(text, folder.path() / "a/b/config.conf");

    const auto files = configuration->referencedFiles();
    EXPECT_EQ(files, (std::map<std::string, Bytes>{{"ca", bytesOf("NEW")}, {"cert", bytesOf("CERT")}, {"tls-auth", bytesOf("TA")}}));
    EXPECT_EQ(configuration->referencedFilesBase64(),
              (std::map<std::string, std::string>{{"ca", "TkVX"}, {"cert", "Q0VSVA=="}, {"tls-auth", "VEE="}}));
}

// The files a <connection> block names travel with the request too, under the block's keys: the
// helper takes a block's file from nowhere else.
TEST(ConfigurationReferencedFiles, ConnectionBlocksFilesComeUnderTheirBlocksKeys) {
    FileFolder folder;
    folder.write("a/ta.key", "TOP");
    folder.write("a/one.key", "ONE");
    folder.write("a/two.key", "TWO");
    const std::string text = "tls-auth ta.key\n<connection>\nremote 192.0.2.1\ntls-auth one.key 1\n</connection>\n"
                             "<connection>\nremote 192.0.2.2\ntls-crypt two.key\ntls-crypt-v2 missing.key\n</connection>\n";
    auto configuration = OpenVPNConfiguration::fromString(text, folder.path() / "a/config.conf");
    EXPECT_EQ(configuration->referencedFiles(), (std::map<std::string, Bytes>{{"tls-auth", bytesOf("TOP")},
                                                                              {"connection1/tls-auth", bytesOf("ONE")},
                                                                              {"connection2/tls-crypt", bytesOf("TWO")}}));
    EXPECT_EQ(OpenVPNConfiguration::connectionBlockFileKey(2, "tls-crypt"), "connection2/tls-crypt");
}

TEST(ConfigurationReferencedFiles, DefaultReaderReadsOnlyRegularFiles) {
    FileFolder folder;
    folder.write("sub/x", "x");
    const fs::path fifo = folder.path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(folder.path() / "sub/x", folder.path() / "link");
    auto configuration = OpenVPNConfiguration::fromString("ca /dev/zero\ncert sub\nkey pipe\ntls-auth link\n", folder.path() / "config.conf");
    EXPECT_EQ(configuration->referencedFiles(), (std::map<std::string, Bytes>{{"tls-auth", bytesOf("x")}}));
    configuration->convertReferencedFilesToInline();
    EXPECT_TRUE(configuration->commands.empty());
    EXPECT_EQ(configuration->multilineCommands, (VPNConfiguration::MultilineTable{{"tls-auth", "x"}}));
}

TEST(ConfigurationReferencedFiles, ReaderGetsTheFolderAndTableOrder) {
    auto configuration = OpenVPNConfiguration::fromString("web-ca w\ndh d\nca c\npkcs12 p\n", fs::path("/x/y/config.conf"));
    std::vector<std::string> asked;
    const auto files = configuration->referencedFiles([&](const std::string& path, const std::optional<fs::path>& folder) -> std::optional<Bytes> {
        asked.push_back(path + "@" + (folder ? folder->string() : "none"));
        if (path == "d") return std::nullopt;
        return bytesOf(path);
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"c@/x/y", "p@/x/y", "d@/x/y", "w@/x/y"}));
    EXPECT_EQ(files.size(), 3u);

    auto unsaved = OpenVPNConfiguration::fromString("ca c\n", std::nullopt);
    unsaved->referencedFiles([&](const std::string&, const std::optional<fs::path>& folder) -> std::optional<Bytes> {
        EXPECT_FALSE(folder);
        return std::nullopt;
    });
}

TEST(ConfigurationReferencedFiles, ConvertingToInlineBlocks) {
    Bytes pkcs12(100);
    for (std::size_t i = 0; i < pkcs12.size(); ++i) pkcs12[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::map<std::string, Bytes> files = {
        {"ca.crt", bytesOf("line1\r\nline2\r\n")},
        {"c.crt", Bytes{0xff, 0xfe, 'x'}},
        {"k.key", bytesOf("a\n</key>\nb")},
        {"p.p12", pkcs12},
        {"ta.key", bytesOf("one\ntwo\u2028three")},
    };
    auto configuration = OpenVPNConfiguration::fromString(
        "ca ca.crt\ncert c.crt\nkey k.key\npkcs12 p.p12\ntls-auth ta.key 1\ncrl-verify gone.pem\nsecret\n<dh>\nDH\n</dh>\n", fs::path("/f/config.conf"));
    std::vector<std::string> asked;
    configuration->convertReferencedFilesToInline(
        [&](const std::string& command, const std::string& path, const std::optional<fs::path>& folder) -> std::optional<Bytes> {
            asked.push_back(command + ":" + path + "@" + folder->string());
            const auto it = files.find(path);
            if (it == files.end()) return std::nullopt;
            return it->second;
        });
    EXPECT_EQ(asked, (std::vector<std::string>{"ca:ca.crt@/f", "cert:c.crt@/f", "key:k.key@/f", "tls-auth:ta.key@/f", "pkcs12:p.p12@/f",
                                               "crl-verify:gone.pem@/f"}));
    EXPECT_EQ(configuration->getMultilineCommand("ca"), "line1\nline2\n");
    EXPECT_EQ(configuration->getMultilineCommand("cert"), "");
    EXPECT_FALSE(configuration->existsMultilineCommand("key"));
    EXPECT_EQ(configuration->getMultilineCommand("tls-auth"), "one\ntwo\nthree");
    EXPECT_FALSE(configuration->existsMultilineCommand("crl-verify"));
    EXPECT_EQ(configuration->getMultilineCommand("dh"), "DH\n");
    for (const auto* name : {"ca", "cert", "key", "pkcs12", "tls-auth", "crl-verify"}) EXPECT_FALSE(configuration->existsCommand(name)) << name;
    // A command without a file parameter is left as it is.
    EXPECT_EQ(configuration->getCommands("secret"), (Lists{{}}));

    const auto block = configuration->getMultilineCommand("pkcs12");
    ASSERT_TRUE(block);
    ASSERT_EQ(block->size(), 64u + 1 + 64 + 1 + 8);
    EXPECT_EQ((*block)[64], '\n');
    EXPECT_EQ((*block)[129], '\n');
    EXPECT_EQ(configuration->getMultilineFile("pkcs12"), pkcs12);

    // The block is written and read back as the same bytes.
    auto reread = OpenVPNConfiguration::fromString(configuration->generateRawConfigurationData(), std::nullopt);
    EXPECT_EQ(reread->getMultilineFile("pkcs12"), pkcs12);
}

TEST(ConfigurationReferencedFiles, DefaultReaderWhenConverting) {
    FileFolder folder;
    folder.write("ca.crt", "-----BEGIN-----\nAAAA\n-----END-----\n");
    auto configuration = OpenVPNConfiguration::fromString("ca ca.crt\ncert none.crt\n", folder.path() / "config.conf");
    configuration->convertReferencedFilesToInline();
    EXPECT_EQ(configuration->getMultilineCommand("ca"), "-----BEGIN-----\nAAAA\n-----END-----\n");
    EXPECT_FALSE(configuration->existsMultilineCommand("cert"));
    EXPECT_FALSE(configuration->existsCommand("cert"));
}

TEST(ConfigurationReferencedFiles, Pkcs12BlockDecoding) {
    struct Case {
        std::string block;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"AAEC\nAwQ=", Bytes{0, 1, 2, 3, 4}},
        {" AA EC*Aw\r\nQ= ", Bytes{0, 1, 2, 3, 4}},
        {"AAECAw==", Bytes{0, 1, 2, 3}},
        {"", Bytes{}},
        {"AAECA", std::nullopt},
        {"AA=C", std::nullopt},
        {"AAEC=AAA", std::nullopt},
        // Anything outside the standard alphabet is skipped, the URL-safe letters and non-ASCII too.
        {"AA-EC_Aw\xC3\xA9Q=", Bytes{0, 1, 2, 3, 4}},
        {"AAECAwQ", std::nullopt},
        {"AAECAw=", std::nullopt},
        {"AAECAw===", std::nullopt},
    };
    for (const auto& c : cases) {
        OpenVPNConfiguration configuration;
        configuration.setMultilineCommand("pkcs12", c.block);
        EXPECT_EQ(configuration.getMultilineFile("pkcs12"), c.expected) << c.block;
    }
    OpenVPNConfiguration configuration;
    EXPECT_EQ(configuration.getMultilineFile("ca"), std::nullopt);
    configuration.setMultilineCommand("ca", "AAEC");
    EXPECT_EQ(configuration.getMultilineFile("ca"), bytesOf("AAEC"));
}

TEST(ConfigurationReferencedFiles, SystemProxy) {
    using Proxy = OpenVPNConfiguration::SystemProxy;
    const std::vector<std::pair<std::string, std::optional<Proxy>>> cases = {
        {"#tamberlyn systemproxy HTTP basic\n", Proxy{"HTTP", "basic"}},
        {"#tamberlyn systemproxy SOCKS\n", Proxy{"SOCKS", "none"}},
        {"#tamberlyn systemproxy HTTP digest\n", Proxy{"HTTP", "none"}},
        {"#tamberlyn systemproxy HTTP ntlm\n#tamberlyn systemproxy SOCKS auto\n", Proxy{"SOCKS", "auto"}},
        {"#tamberlyn systemproxy http\n", std::nullopt},
        {"#tamberlyn systemproxy\n", std::nullopt},
        {"systemproxy HTTP\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(OpenVPNConfiguration::fromString(text, std::nullopt)->systemProxy(), expected) << text;
}

TEST(ConfigurationReferencedFiles, ScriptCommandLines) {
    using Strings = std::vector<std::string>;
    OpenVPNConfiguration configuration;
    configuration.setScript("up", {"/path with blank/up.sh", "arg"});
    ASSERT_EQ(configuration.getCommands("up"), (Lists{{"\"/path with blank/up.sh\" arg"}}));
    EXPECT_EQ(configuration.getScript("up"), (Strings{"/path with blank/up.sh", "arg"}));

    const Strings tricky{"a\"b", "c\\d", "", "e f"};
    configuration.setScript("route-up", tricky);
    EXPECT_EQ(configuration.getScript("route-up"), tricky);

    configuration.setScript("down", {});
    EXPECT_EQ(configuration.getCommands("down"), (Lists{{""}}));
    EXPECT_EQ(configuration.getScript("down"), std::nullopt);

    configuration.setScript("verb", {"3"});
    EXPECT_EQ(configuration.getCommands("verb"), (Lists{{"3"}}));
    EXPECT_EQ(configuration.getScript("verb"), (Strings{"3"}));
    EXPECT_EQ(configuration.getScript("absent"), std::nullopt);

    auto parsed = OpenVPNConfiguration::fromString("up /x.sh arg\n", std::nullopt);
    EXPECT_EQ(parsed->getScript("up"), (Strings{"/x.sh"}));
}
