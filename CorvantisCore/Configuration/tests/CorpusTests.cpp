#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using corvantis::OpenVPNConfiguration;
using corvantis::VPNConfiguration;
using Lists = std::vector<VPNConfiguration::ParameterList>;
using List = VPNConfiguration::ParameterList;
namespace fs = std::filesystem;

namespace {

const fs::path fixtures = fs::path(TAMBERLYN_TEST_DIR) / "fixtures";
const std::vector<std::string> corpus = {"inline-tls-auth.ovpn", "access-server.ovpn", "connection-blocks.ovpn", "meta-commands.ovpn"};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "configuration-corpus-XXXXXX").string();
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

void expectSameTables(const VPNConfiguration& a, const VPNConfiguration& b, const std::string& label) {
    EXPECT_EQ(a.commands, b.commands) << label;
    EXPECT_EQ(a.metaCommands, b.metaCommands) << label;
    EXPECT_EQ(a.multilineCommands, b.multilineCommands) << label;
}

struct OpenVPNRun {
    int status = -1;
    std::string output;
};

// Runs Debian's openvpn only as far as its option parser: --show-ciphers is acted on right after
// the command line and the configuration file are read, before any device, socket or name lookup.
OpenVPNRun parseWithOpenVPN(const fs::path& configuration) {
    const std::string command = "timeout -k 2 10 /usr/sbin/openvpn --config '" + configuration.string() +
                                "' --dev null --verb 0 --show-ciphers 2>&1 </dev/null";
    OpenVPNRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
}

bool openvpnAvailable() { return ::access("/usr/sbin/openvpn", X_OK) == 0 && ::access("/usr/bin/timeout", X_OK) == 0; }

} // namespace

TEST(ConfigurationCorpus, FixturesReadAsTheirDialectSays) {
    auto inlineProfile = OpenVPNConfiguration::fromReadURL(fixtures / "inline-tls-auth.ovpn");
    ASSERT_TRUE(inlineProfile);
    EXPECT_EQ(inlineProfile->getCommand("remote"), (List{"vpn.example.com", "1194"}));
    EXPECT_EQ(inlineProfile->getCommand("key-direction"), List{"1"});
    EXPECT_EQ(inlineProfile->getCommand("verb"), List{"3"});
    EXPECT_EQ(inlineProfile->getMultilineCommand("tls-auth"),
              "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\ne24bbf6f9e0625c5900ffbf1ee977dab\n"
              "7f3c0b8e8e1a4b9d6c2f0a1b3c4d5e6f\n-----END OpenVPN Static key V1-----\n");
    for (const char* block : {"ca", "cert", "key", "tls-auth"}) EXPECT_TRUE(inlineProfile->existsMultilineCommand(block)) << block;

    auto accessServer = OpenVPNConfiguration::fromReadURL(fixtures / "access-server.ovpn");
    ASSERT_TRUE(accessServer);
    EXPECT_EQ(accessServer->getMetaCommand("openvpnas-username"), List{"alice"});
    EXPECT_EQ(accessServer->getMetaCommand("openvpnas-profile"), List{"alice@vpn.example.com"});
    EXPECT_EQ(accessServer->getMetaCommand("openvpnas-wshost"), List{"vpn.example.com:443"});
    EXPECT_EQ(accessServer->getCommands("remote")->size(), 4u);
    EXPECT_EQ(accessServer->getMultilineCommand("web-ca"),
              "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUXwebcabundle0000000000000000000wCgYIKoZIzj0E\n-----END CERTIFICATE-----\n");
    EXPECT_TRUE(accessServer->existsMultilineCommand("tls-crypt-v2"));
    EXPECT_EQ(accessServer->getCommand("auth-user-pass"), List{});

    auto blocks = OpenVPNConfiguration::fromReadURL(fixtures / "connection-blocks.ovpn");
    ASSERT_TRUE(blocks);
    EXPECT_FALSE(blocks->existsCommand("remote"));
    EXPECT_EQ(blocks->getMultilineCommand("connection"), "remote primary.example.com 1194 udp\nconnect-retry 2\n</connection>\n<connection>\n"
                                                         "# fallback over TCP\nremote fallback.example.com 443 tcp-client\n"
                                                         "http-proxy-option AGENT Tamberlyn\n");

    auto meta = OpenVPNConfiguration::fromReadURL(fixtures / "meta-commands.ovpn");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->displayName(), "Office VPN");
    EXPECT_EQ(meta->getMetaCommand("autoupdate"), List{"yes"});
    EXPECT_EQ(meta->getMetaCommand("web-authentication-custom"), List{"https://sso.example.com/login?team=a b"});
    EXPECT_EQ(meta->getMetaCommand("openvpncloud-friendly_profile_name"), List{"Cloud Office"});
    EXPECT_EQ(meta->getCommands("remote"), (Lists{{"198.51.100.7", "1194", "udp"}, {"2001:db8::7", "1194", "udp6"}}));
    EXPECT_EQ(meta->networkInterfaceType(), "tap");
    EXPECT_EQ(meta->getCommand("setenv"), (List{"UV_GREETING", "hello world"}));
    EXPECT_EQ(meta->getMultilineCommand("secret"),
              "-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef0123456789abcdef\n-----END OpenVPN Static key V1-----\n");
}

TEST(ConfigurationCorpus, SaveAndReadAgainGivesEqualTables) {
    TemporaryFolder folder;
    for (const auto& name : corpus) {
        auto original = OpenVPNConfiguration::fromReadURL(fixtures / name);
        ASSERT_TRUE(original) << name;
        const fs::path target = folder.path() / (name + ".conf");
        original->fileURL = target;
        ASSERT_TRUE(original->save()) << name;

        const std::string saved = readFile(target);
        EXPECT_TRUE(saved.starts_with("#-- Configuration Generated By Tamberlyn --#\n\n")) << name;
        EXPECT_NE(saved.find("#tamberlyn protocol openvpn\n"), std::string::npos) << name;

        auto again = OpenVPNConfiguration::fromReadURL(target);
        ASSERT_TRUE(again) << name;
        expectSameTables(*original, *again, name);
        // The written form is a fixed point.
        EXPECT_EQ(again->generateRawConfigurationData(), saved) << name;
    }
}

TEST(ConfigurationCorpus, LineEndsAndByteOrderMarkDoNotChangeTheTables) {
    for (const auto& name : corpus) {
        std::string text = readFile(fixtures / name);
        std::string lf;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            lf.push_back(text[i]);
        }
        std::string crlf = "\xEF\xBB\xBF";
        for (char c : lf) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        std::string cr = lf;
        std::replace(cr.begin(), cr.end(), '\n', '\r');
        auto reference = OpenVPNConfiguration::fromString(lf, std::nullopt);
        expectSameTables(*reference, *OpenVPNConfiguration::fromString(crlf, std::nullopt), name + " CRLF");
        expectSameTables(*reference, *OpenVPNConfiguration::fromString(cr, std::nullopt), name + " CR");
    }
}

TEST(ConfigurationCorpus, WrittenConfigurationPassesOpenVPNsOptionParser) {
    if (!openvpnAvailable()) GTEST_SKIP() << "openvpn is not installed";
    TemporaryFolder folder;
    for (const auto& name : corpus) {
        auto configuration = OpenVPNConfiguration::fromReadURL(fixtures / name);
        ASSERT_TRUE(configuration) << name;
        // The web CA bundle is ours alone; OpenVPN has no such option.
        configuration->removeMultilineCommand("web-ca");
        configuration->fileURL = folder.path() / (name + ".conf");
        ASSERT_TRUE(configuration->save()) << name;
        const std::string text = readFile(*configuration->fileURL);
        EXPECT_FALSE(OpenVPNConfiguration::lineTooLongForOpenVPN(text)) << name;

        const auto run = parseWithOpenVPN(*configuration->fileURL);
        EXPECT_EQ(run.status, 0) << name << "\n" << run.output.substr(0, 400);
        EXPECT_EQ(run.output.find("Options error"), std::string::npos) << name << "\n" << run.output.substr(0, 400);
    }
}

TEST(ConfigurationCorpus, LineLengthCheckAgreesWithOpenVPN) {
    if (!openvpnAvailable()) GTEST_SKIP() << "openvpn is not installed";
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"option of 254 bytes", "setenv XY " + std::string(244, 'a')},
        {"option of 255 bytes", "setenv XY " + std::string(245, 'a')},
        {"meta line of 254 bytes", "#tamberlyn name " + std::string(238, 'n')},
        {"meta line of 255 bytes", "#tamberlyn name " + std::string(239, 'n')},
        {"option in a connection block", "<connection>\nremote " + std::string(300, 'h') + " 1194\n</connection>"},
        {"long line in an inline file", "<ca>\n" + std::string(1000, 'C') + "\n</ca>"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder.path() / "line.conf";
        writeFile(file, "client\nremote 192.0.2.1 1194\n" + c.line + "\n");
        const bool refused = OpenVPNConfiguration::lineTooLongForOpenVPN(readFile(file)).has_value();
        const auto run = parseWithOpenVPN(file);
        const bool openvpnRefused = run.status != 0;
        EXPECT_EQ(refused, openvpnRefused) << c.name << "\n" << run.output.substr(0, 300);
    }
}
