#include "com_corvantis_TamberlynHelper/Helper/tests/OpenVPNStartTestSupport.hpp"

#include "platform/foundation/PropertyListSerialization.hpp"
#include "tests/support/InlineBlockForms.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using namespace starttest;
using platform::PropertyList;

namespace {

const fs::path goldenRoot = fs::path(TAMBERLYN_TEST_DIR) / "fixtures" / "openvpn-start";

bool updatingGoldenFiles()
{
    const char* value = std::getenv("TAMBERLYN_UPDATE_GOLDEN");
    return value && std::string(value) == "1";
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

IPCDictionary listError(const std::string& text) { return {{"status", "ERROR"}, {"output", PropertyList::Array{text}}}; }

std::string describe(const IPCDictionary& reply) { return PropertyList(reply).debugDescription(); }

bool canConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

std::shared_ptr<corvantis::OpenVPNConfiguration> savedConfiguration(const OpenVPNLaunch& launch)
{
    return corvantis::OpenVPNConfiguration::fromReadURL(launch.configurationURL);
}

} // namespace

// ---- golden cases: request -> config.conf, written files, command line, environment --------

class OpenVPNStartGolden : public StartFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(OpenVPNStartGolden, RequestBecomesTheLaunch)
{
    const fs::path folder = goldenRoot / GetParam();
    const PropertyList request = platform::PropertyListSerialization::readFile(folder / "request.plist");
    ASSERT_TRUE(request.isDictionary());
    if (fs::exists(folder / "settings.plist")) {
        const PropertyList values = platform::PropertyListSerialization::readFile(folder / "settings.plist");
        if (const auto* unsafe = values.find("AllowUnsafeCommands")) settings->unsafe = unsafe->asBool().value_or(false);
        if (const auto* scripts = values.find("AllowOpenVPNScripts")) settings->scripts = scripts->asBool().value_or(false);
    }

    auto result = start().handleStartOpenVPN(*request.asDictionary());
    ASSERT_TRUE(result.launch) << describe(result.reply);
    EXPECT_EQ(result.reply, OpenVPNLaunch::startedReply());
    const OpenVPNLaunch& launch = *result.launch;
    const std::string directory = launch.configurationDirectory.string();

    // Everything the folder holds, file by file, with the folder's own path written as @DIR@.
    std::map<std::string, std::string> actual;
    for (const auto& entry : fs::directory_iterator(launch.configurationDirectory)) actual[entry.path().filename().string()] = readText(entry.path());
    std::map<std::string, std::string> launchFiles{{"arguments.txt", joinLines(launch.arguments)}};
    std::vector<std::string> environment;
    for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + (value == directory ? "@DIR@" : value));
    launchFiles["environment.txt"] = joinLines(environment);
    launchFiles["program.txt"] = launch.programURL.string() + "\n";

    if (updatingGoldenFiles()) {
        fs::remove_all(folder / "expected");
        fs::create_directories(folder / "expected");
        for (const auto& [name, text] : actual) std::ofstream(folder / "expected" / name, std::ios::binary) << text;
        for (const auto& [name, text] : launchFiles) std::ofstream(folder / name, std::ios::binary) << text;
        GTEST_SKIP() << "golden files written";
    }

    std::map<std::string, std::string> expected;
    for (const auto& entry : fs::directory_iterator(folder / "expected")) expected[entry.path().filename().string()] = readText(entry.path());
    EXPECT_EQ(actual, expected);
    for (const auto& [name, text] : launchFiles) EXPECT_EQ(text, readText(folder / name)) << name;

    EXPECT_EQ(launch.managementURL, launch.configurationDirectory / "manage.socket");
    EXPECT_EQ(handedOverFolder, launch.configurationDirectory);
    const corvantis::FileAttributes handOver{{corvantis::FileAttributeKey::posixPermissions, 0700},
                                             {corvantis::FileAttributeKey::ownerAccountID, 4242},
                                             {corvantis::FileAttributeKey::groupOwnerAccountID, 4243}};
    EXPECT_EQ(handedOver, handOver);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenVPNStartGolden, ::testing::Values("udp-tun-files", "tap-aws-cloud", "static-key-unsafe-allowed"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST_F(StartFixture, TaskPropertiesComeFromTheConfiguration)
{
    auto result = start().handleStartOpenVPN(
        "remote 192.0.2.1\ndev tap\nlladdr 02:00:5e:10:00:01\nmssfix 1400\n#tamberlyn tapmode virtualethernet\n", {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_EQ(result.launch->tapMode, "virtualethernet");
    ASSERT_TRUE(result.launch->ethernetAddress);
    EXPECT_EQ(result.launch->ethernetAddress->address(), "02:00:5e:10:00:01");
    EXPECT_EQ(result.launch->customMss, 1400);

    result = start().handleStartOpenVPN("remote 192.0.2.1\nlladdr nonsense\nmssfix 99999999999\n", {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_FALSE(result.launch->tapMode);
    EXPECT_FALSE(result.launch->ethernetAddress);
    EXPECT_FALSE(result.launch->customMss);
}

// ---- failures: every reply of the table, and nothing left behind ---------------------------

struct FailureCase {
    const char* name;
    std::string configuration;
    std::map<std::string, std::string> fileData;
    std::function<void(StartFixture&)> setUp;
    std::function<IPCDictionary()> reply;
};

class OpenVPNStartFailures : public StartFixture {
protected:
    void run(const FailureCase& failure)
    {
        SCOPED_TRACE(failure.name);
        if (failure.setUp) failure.setUp(*this);
        auto result = start().handleStartOpenVPN(failure.configuration, failure.fileData, "1.0");
        EXPECT_FALSE(result.launch);
        EXPECT_EQ(result.reply, failure.reply()) << describe(result.reply);
        EXPECT_TRUE(temporaryFolderIsEmpty());
        EXPECT_FALSE(handedOver);
    }
};

TEST_F(OpenVPNStartFailures, EveryFailureAnswersItsTextAndRemovesTheFolder)
{
    const std::string client = "client\nremote 192.0.2.1 1194\n";
    const auto scriptsOn = [](StartFixture& f) { f.settings->scripts = true; };
    const std::string outsideScript = "/opt/elsewhere/up.sh";
    const std::vector<FailureCase> cases{
        {"tools", client, {}, [](StartFixture& f) { f.services.installedToolsValid = [] { return false; }; },
         [] { return listError("Helper tool permissions are incorrect. Please try reinstalling."); }},
        {"tools check missing", client, {}, [](StartFixture& f) { f.services.installedToolsValid = nullptr; },
         [] { return listError("Helper tool permissions are incorrect. Please try reinstalling."); }},
        {"daemon user", client, {},
         [](StartFixture& f) {
             f.userExists = false;
             f.creationSucceeds = false;
         },
         [] { return listError("The _tamberlyn user does not exist and could not be created."); }},
        {"temporary directory", client, {}, [](StartFixture& f) { f.services.makeTemporaryDirectory = [] { return std::optional<fs::path>(); }; },
         [] { return listError("Temporary directory creation failed"); }},
        {"no remote", "client\ndev tun\n", {}, nullptr,
         [] { return listError("The configuration file is not a valid OpenVPN client configuration file"); }},
        {"unsafe command", client + "up /etc/openvpn/up.sh\n", {}, nullptr,
         [] { return listError("The configuration file contains an unsafe command (up)."); }},
        {"unsafe command before any file is written", client + "ca ca.pem\nup /etc/openvpn/up.sh\n", {{"ca", "Y2E="}},
         [](StartFixture& f) { f.prepare = [](const fs::path& folder) { fs::create_directory(folder / "ca.crt"); }; },
         [] { return listError("The configuration file contains an unsafe command (up)."); }},
        {"PKCS#11 provider", client + "pkcs11-providers /usr/lib/no-such-provider.so\n", {}, nullptr,
         [] { return listError(*corvantis::OpenVPNConfiguration::getSecurePKCS11Path("/usr/lib/no-such-provider.so").errorMessage); }},
        {"engine", client + "engine /usr/lib/no-such-engine.so\n", {}, nullptr,
         [] { return listError(*corvantis::OpenVPNConfiguration::getSecureEnginesPath("/usr/lib/no-such-engine.so").errorMessage); }},
        {"script with two words", client + "up \"/x/up.sh arg\"\n", {}, scriptsOn,
         [] { return listError("The configuration file contains an unsafe command (up)."); }},
        {"script outside the scripts folder", client + "route-up " + outsideScript + "\n", {}, scriptsOn,
         [=] { return listError(*corvantis::OpenVPNConfiguration::getSecureOpenVPNScriptPath(outsideScript).errorMessage); }},
        {"file not written", client + "ca ca.pem\n", {{"ca", "Y2E="}},
         [](StartFixture& f) { f.prepare = [](const fs::path& folder) { fs::create_directory(folder / "ca.crt"); }; },
         [] { return listError("The file \"ca.crt\" couldn't be saved"); }},
        {"configuration not saved", client, {},
         [](StartFixture& f) { f.prepare = [](const fs::path& folder) { fs::create_directory(folder / "config.conf"); }; },
         [] { return listError("The configuration couldn't be saved"); }},
    };
    for (const auto& failure : cases) {
        const auto saved = services;
        run(failure);
        services = saved;
        settings->scripts = false;
        prepare = nullptr;
        userExists = true;
        creationSucceeds = true;
        handedOver.reset();
    }
}

TEST_F(StartFixture, AMissingDaemonUserIsCreatedOnce)
{
    userExists = false;
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\n", {}, "1.0");
    EXPECT_TRUE(result.launch);
    EXPECT_EQ(creations, 1);
}

TEST_F(StartFixture, ATaskThatCannotBeMadeRemovesTheFolder)
{
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\n", {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_TRUE(fs::exists(result.launch->configurationDirectory));
    EXPECT_EQ(result.launch->fail(), listError("Unable to create OpenVPN process"));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(StartFixture, AHandedOverFolderStaysAndAnAbandonedOneGoes)
{
    {
        auto result = start().handleStartOpenVPN("remote 192.0.2.1\n", {}, "1.0");
        ASSERT_TRUE(result.launch);
        result.launch->handOver();
    }
    EXPECT_FALSE(temporaryFolderIsEmpty());
    fs::remove_all(root / "tmp");
    fs::create_directories(root / "tmp");
    {
        auto result = start().handleStartOpenVPN("remote 192.0.2.1\n", {}, "1.0");
        ASSERT_TRUE(result.launch);
        OpenVPNLaunch moved = std::move(*result.launch);
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

// ---- the rewrite, one rule at a time ------------------------------------------------------

TEST_F(StartFixture, RewriteRules)
{
    using List = std::vector<std::string>;
    struct Rule {
        const char* name;
        std::string lines;
        std::string command;
        std::optional<List> expected;  // the last list of the command, none when it is gone
    };
    const std::vector<Rule> rules{
        {"verb 0 goes", "verb 0", "verb", std::nullopt},
        {"verb 11 becomes 7", "verb 11", "verb", List{"7"}},
        {"verb 8 becomes 7", "verb 8", "verb", List{"7"}},
        {"verb 7 stays", "verb 7", "verb", List{"7"}},
        {"verb -3 stays", "verb -3", "verb", List{"-3"}},
        {"verb +9 becomes 7", "verb +9", "verb", List{"7"}},
        {"verb x stays", "verb x", "verb", List{"x"}},
        {"no mute gets 100", "", "mute", List{"100"}},
        {"bare mute gets 100", "mute", "mute", List{"100"}},
        {"mute 20 stays", "mute 20", "mute", List{"20"}},
        {"tls-exit false goes", "tls-client\ntls-exit false", "tls-exit", std::nullopt},
        {"a client gets a bare tls-exit", "client", "tls-exit", List{}},
        {"tls-exit loses its parameters", "tls-client\ntls-exit 5", "tls-exit", List{}},
        {"no client, no tls-exit", "", "tls-exit", std::nullopt},
        {"compat-mode 2.4.0 adds the profile", "compat-mode 2.4.0", "tls-cert-profile", List{"insecure"}},
        {"compat-mode 2.3.0 adds the profile", "compat-mode 2.3.0", "tls-cert-profile", List{"insecure"}},
        {"compat-mode 2.4.1 adds nothing", "compat-mode 2.4.1", "tls-cert-profile", std::nullopt},
        {"an existing profile stays", "compat-mode 2.4.0\ntls-cert-profile preferred", "tls-cert-profile", List{"preferred"}},
        {"providers are added", "", "providers", List{"legacy", "default"}},
        {"bare route-delay goes", "route-delay", "route-delay", std::nullopt},
        {"route-delay with a value stays", "route-delay 2", "route-delay", List{"2"}},
        {"web-ca goes", "web-ca web.pem", "web-ca", std::nullopt},
        {"dh stays", "dh dh.pem", "dh", List{"dh.pem"}},
        {"a referenced file without data goes", "ca somewhere.crt", "ca", std::nullopt},
        {"machine-readable-output goes", "machine-readable-output", "machine-readable-output", std::nullopt},
        {"suppress-timestamps goes", "suppress-timestamps", "suppress-timestamps", std::nullopt},
        {"no peer info, no setenv", "", "setenv", std::nullopt},
    };
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.name);
        auto result = start().handleStartOpenVPN("remote 192.0.2.1\n" + rule.lines + "\n", {}, "1.0");
        ASSERT_TRUE(result.launch) << describe(result.reply);
        const auto saved = savedConfiguration(*result.launch);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->getCommand(rule.command), rule.expected);
    }
}

TEST_F(StartFixture, PeerInformationWithoutAMachineUUID)
{
    services.systemUUID = [] { return std::optional<std::string>(); };
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\npush-peer-info\n", {}, "1.0");
    ASSERT_TRUE(result.launch);
    const std::vector<std::vector<std::string>> expected{{"UV_PLAT_REL", "13.1.6.12.57"}};
    EXPECT_EQ(savedConfiguration(*result.launch)->getCommands("setenv"), expected);
}

TEST_F(StartFixture, ReferencedFiles)
{
    struct Case {
        const char* name;
        std::string lines;
        std::map<std::string, std::string> fileData;
        std::optional<std::vector<std::string>> caLine;
        std::optional<std::string> caFile;
    };
    const std::vector<Case> cases{
        {"data without a line writes nothing", "", {{"ca", "aGVsbG8="}}, std::nullopt, std::nullopt},
        {"line and data", "ca /home/x/ca.pem", {{"ca", "aGVsbG8="}}, std::vector<std::string>{"ca.crt"}, "hello"},
        {"data that is not Base64 leaves the line", "ca /home/x/ca.pem", {{"ca", "not base64!"}}, std::vector<std::string>{"/home/x/ca.pem"},
         std::nullopt},
        {"line breaks and strangers are skipped", "ca ca.pem", {{"ca", "aGVs\n bG8*=\r\n"}}, std::vector<std::string>{"ca.crt"}, "hello"},
        {"a bare line gets the file name", "ca", {{"ca", "aGVsbG8="}}, std::vector<std::string>{"ca.crt"}, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = start().handleStartOpenVPN("remote 192.0.2.1\n" + c.lines + "\n", c.fileData, "1.0");
        ASSERT_TRUE(result.launch) << describe(result.reply);
        EXPECT_EQ(savedConfiguration(*result.launch)->getCommand("ca"), c.caLine);
        const fs::path file = result.launch->configurationDirectory / "ca.crt";
        EXPECT_EQ(fs::exists(file), c.caFile.has_value());
        if (c.caFile) {
            EXPECT_EQ(readText(file), *c.caFile);
        }
    }
}

// A <connection> block's file options fare as the top level's: OpenVPN gets a file of the
// folder written from the request, under the block's key, or no such option at all. Never the
// path the block names: a root-only key, or another user's key in another connection's folder.
TEST_F(StartFixture, ConnectionBlocksOpenNoPathOfTheirOwn)
{
    struct Case {
        const char* name;
        std::string block;
        std::map<std::string, std::string> fileData;
        bool unsafeAllowed;
        std::string written;  // the block as OpenVPN reads it
        std::map<std::string, std::string> files;
    };
    const std::vector<Case> cases{
        {"a root-only key without data goes", "tls-auth /etc/tamberlyn-secret/ta.key 1\n", {}, false, "remote 192.0.2.2 1194\n", {}},
        {"another connection's key without data goes", "tls-crypt /tmp/connection.0ther1/tlscrypt.key\n", {}, false,
         "remote 192.0.2.2 1194\n", {}},
        {"the top level's data is not the block's", "tls-auth /etc/tamberlyn-secret/ta.key\n", {{"tls-auth", "aGVsbG8="}}, false,
         "remote 192.0.2.2 1194\n", {}},
        {"data that does not decode", "tls-crypt-v2 /etc/tamberlyn-secret/v2.key\n", {{"connection1/tls-crypt-v2", "A"}}, false,
         "remote 192.0.2.2 1194\n", {}},
        {"a wrapped option", "setenv opt tls-auth /etc/tamberlyn-secret/ta.key\n", {}, false, "remote 192.0.2.2 1194\n", {}},
        {"unsafe commands allowed change nothing", "tls-auth /etc/tamberlyn-secret/ta.key 1\n", {}, true, "remote 192.0.2.2 1194\n", {}},
        {"the block's data is written and keeps the direction", "tls-auth /home/u/ta.key 1\n", {{"connection1/tls-auth", "aGVsbG8="}}, false,
         "remote 192.0.2.2 1194\ntls-auth connection1-ta.key 1\n", {{"connection1-ta.key", "hello"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->unsafe = c.unsafeAllowed;
        auto result = start().handleStartOpenVPN("client\nremote 192.0.2.1 1194\ntls-auth ta.key\n<connection>\nremote 192.0.2.2 1194\n" +
                                                     c.block + "</connection>\n",
                                                 c.fileData, "1.0");
        ASSERT_TRUE(result.launch) << describe(result.reply);
        const auto saved = savedConfiguration(*result.launch);
        EXPECT_EQ(saved->getMultilineCommand("connection"), c.written);
        const std::string text = readText(result.launch->configurationURL);
        for (const char* path : {"tamberlyn-secret", "connection.0ther1", "/home/u"}) EXPECT_EQ(text.find(path), std::string::npos) << text;
        for (const auto& [file, content] : c.files) EXPECT_EQ(readText(result.launch->configurationDirectory / file), content) << file;
    }

    // Each block is served from its own keys.
    settings->unsafe = false;
    auto result = start().handleStartOpenVPN("client\nremote 192.0.2.1 1194\n<connection>\nremote 192.0.2.2 1194\ntls-crypt /a/k\n</connection>\n"
                                             "<connection>\nremote 192.0.2.3 1194\ntls-crypt /b/k\n</connection>\n",
                                             {{"connection2/tls-crypt", "Yg=="}}, "1.0");
    ASSERT_TRUE(result.launch) << describe(result.reply);
    EXPECT_EQ(savedConfiguration(*result.launch)->getMultilineCommand("connection"),
              std::optional<std::string>("remote 192.0.2.2 1194\n</connection>\n<connection>\nremote 192.0.2.3 1194\ntls-crypt connection2-tlscrypt.key\n"));
    EXPECT_EQ(readText(result.launch->configurationDirectory / "connection2-tlscrypt.key"), "b");
}

// Every inline block leaves the configuration OpenVPN reads: files become files of the folder
// (mode 0600, never written through a link), fingerprint lists one option per fingerprint, and
// <connection> blocks are written again from the options read in them.
TEST_F(StartFixture, InlineBlocksBecomeFilesOfTheFolder)
{
    struct Case {
        const char* name;
        std::string lines;
        std::map<std::string, std::vector<std::vector<std::string>>> commands;
        std::map<std::string, std::string> files;
        std::optional<std::string> connection;
    };
    const std::vector<Case> cases{
        {"a file with its comment lines", "ca [inline]\n<ca>\n# issuer\nCA\n</ca>\n", {{"ca", {{"ca.inline"}}}}, {{"ca.inline", "# issuer\nCA\n"}},
         std::nullopt},
        {"pkcs12 decoded from Base64", "<pkcs12>\nUEtD\nUzEy\n</pkcs12>\n", {{"pkcs12", {{"pkcs12.inline"}}}}, {{"pkcs12.inline", "PKCS12"}},
         std::nullopt},
        {"a login", "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>\n", {{"auth-user-pass", {{"auth-user-pass.inline"}}}},
         {{"auth-user-pass.inline", "u\np\n"}}, std::nullopt},
        {"a fingerprint list", "<peer-fingerprint>\n# server\n  AA:BB\n\n;old\nCC:DD\n</peer-fingerprint>\n",
         {{"peer-fingerprint", {{"AA:BB"}, {"CC:DD"}}}}, {}, std::nullopt},
        {"a level-one hash list", "<verify-hash>\nAA:BB\n</verify-hash>\n", {{"verify-hash", {{"AA:BB", "SHA256"}}}}, {}, std::nullopt},
        {"the web CA bundle", "# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_START\n# W\n# OVPN_ACCESS_SERVER_WEB_CA_BUNDLE_STOP\n", {}, {}, std::nullopt},
        {"connections with their own keys",
         "<connection>\nremote 192.0.2.2 1194 # first\n<tls-auth>\nT1\n</tls-auth>\n</connection>\n"
         "<connection>\nremote 192.0.2.3 443\nproto tcp-client\n<tls-crypt>\nT2\n</tls-crypt>\n</connection>\n",
         {}, {{"connection1-tls-auth.inline", "T1\n"}, {"connection2-tls-crypt.inline", "T2\n"}},
         "remote 192.0.2.2 1194\ntls-auth connection1-tls-auth.inline\n</connection>\n<connection>\nproto tcp-client\nremote 192.0.2.3 443\n"
         "tls-crypt connection2-tls-crypt.inline\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = start().handleStartOpenVPN("client\nremote 192.0.2.1 1194\n" + c.lines, {}, "1.0");
        ASSERT_TRUE(result.launch) << describe(result.reply);
        const auto saved = savedConfiguration(*result.launch);
        EXPECT_EQ(saved->multilineCommands.size(), c.connection ? 1u : 0u);
        EXPECT_EQ(saved->getMultilineCommand("connection"), c.connection);
        for (const auto& [command, lists] : c.commands) EXPECT_EQ(saved->getCommands(command), lists) << command;
        for (const auto& [file, content] : c.files) {
            const fs::path path = result.launch->configurationDirectory / file;
            EXPECT_EQ(readText(path), content) << file;
            EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600)) << file;
        }
    }

    // A link where a block's file goes is not followed.
    prepare = [this](const fs::path& folder) { fs::create_symlink(root / "elsewhere", folder / "ca.inline"); };
    auto linked = start().handleStartOpenVPN("client\nremote 192.0.2.1 1194\n<ca>\nCA\n</ca>\n", {}, "1.0");
    EXPECT_FALSE(linked.launch);
    EXPECT_EQ(linked.reply, listError("The file \"ca.inline\" couldn't be saved"));
    EXPECT_FALSE(fs::exists(root / "elsewhere"));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

// Whatever OpenVPN reads as an option after an inline block must have been an option to the
// checks; what it reads as a file's content must reach it as a file of the folder.
TEST_F(StartFixture, NothingPastAnInlineBlockReachesOpenVPNUnchecked)
{
    for (const auto& form : inlineforms::forms()) {
        SCOPED_TRACE(form.name);
        auto result = start().handleStartOpenVPN("client\nremote 192.0.2.1 1194\n" + form.lines, {}, "1.0");
        if (form.startRefusal) {
            EXPECT_FALSE(result.launch);
            EXPECT_EQ(result.reply, listError("The configuration file contains an unsafe command (" + *form.startRefusal + ").")) << describe(result.reply);
            continue;
        }
        ASSERT_TRUE(result.launch) << describe(result.reply);
        const std::string saved = readText(result.launch->configurationURL);
        EXPECT_EQ(saved.find(form.payload), std::string::npos) << saved;
        bool inAFile = false;
        for (const auto& entry : fs::directory_iterator(result.launch->configurationDirectory))
            if (entry.path() != result.launch->configurationURL) inAFile = inAFile || readText(entry.path()).find(form.payload) != std::string::npos;
        EXPECT_TRUE(inAFile) << "the block's content is kept, as a file";
    }
}

// OpenVPN reads "setenv opt X" as X: a wrapped option must fare exactly as the plain one, or a
// file root may read slips past the rewrite.
TEST_F(StartFixture, AWrappedOptionFaresAsThePlainOne)
{
    const std::vector<std::string> options{
        "ca /etc/shadow", "key /etc/shadow", "cert /etc/shadow", "extra-certs /etc/shadow", "pkcs12 /etc/shadow",
        "tls-auth /etc/shadow 1", "tls-crypt /etc/shadow", "tls-crypt-v2 /etc/shadow", "secret /etc/shadow",
        "dh /etc/shadow", "crl-verify /etc/shadow", "auth-user-pass /etc/shadow", "askpass /etc/shadow",
        "http-proxy-user-pass /etc/shadow", "ca ../../../../etc/shadow", "pkcs11-providers /tmp/p11.so",
        "engine /tmp/e.so", "up /tmp/up.sh", "user nobody", "setenv FOO 1"};
    // Each form: the plain configuration and its wrapped twin.
    struct Form {
        const char* name;
        std::function<std::string(const std::string&)> plain, wrapped;
    };
    const auto quoted = [](const std::string& option) {
        std::string words;
        std::istringstream in(option);
        for (std::string word; in >> word;) words += " \"" + word + "\"";
        return words;
    };
    const std::vector<Form> forms{
        {"plain", [](const std::string& o) { return o; }, [](const std::string& o) { return "setenv opt " + o; }},
        {"quoted", [](const std::string& o) { return o; }, [&](const std::string& o) { return "setenv \"opt\"" + quoted(o); }},
        {"nested", [](const std::string& o) { return o; }, [](const std::string& o) { return "setenv opt setenv opt " + o; }},
        {"in a connection block", [](const std::string& o) { return "<connection>\nremote 192.0.2.2\n" + o + "\n</connection>"; },
         [](const std::string& o) { return "<connection>\nremote 192.0.2.2\nsetenv opt " + o + "\n</connection>"; }},
    };
    std::map<std::string, std::string> fileData;
    for (const auto& [command, name] : OpenVPNStart::startFileNames()) fileData[command] = "aGVsbG8=";
    struct Outcome {
        IPCDictionary reply;
        std::optional<std::string> saved;
    };
    const auto run = [&](const std::string& lines, const std::map<std::string, std::string>& data) {
        auto result = start().handleStartOpenVPN("client\nremote 192.0.2.1\n" + lines + "\n", data, "1.0");
        return Outcome{result.reply, result.launch ? std::optional(readText(result.launch->configurationURL)) : std::nullopt};
    };
    for (const auto setting : {"nothing allowed", "scripts allowed", "unsafe commands allowed"}) {
        settings->scripts = std::string(setting) == "scripts allowed";
        settings->unsafe = std::string(setting) == "unsafe commands allowed";
        for (const auto& option : options) {
            for (const auto& form : forms) {
                for (const auto& data : {std::map<std::string, std::string>{}, fileData}) {
                    SCOPED_TRACE(std::string(setting) + ", " + form.name + ": " + option + (data.empty() ? "" : ", with file data"));
                    const auto plain = run(form.plain(option), data);
                    const auto wrapped = run(form.wrapped(option), data);
                    EXPECT_EQ(wrapped.reply, plain.reply) << describe(wrapped.reply) << " against " << describe(plain.reply);
                    EXPECT_EQ(wrapped.saved, plain.saved);
                }
            }
        }
    }
    // The fault itself: the wrapped file name never reaches OpenVPN's configuration.
    settings->scripts = false;
    settings->unsafe = false;
    const auto wrapped = run("setenv opt ca /etc/shadow", {});
    ASSERT_TRUE(wrapped.saved) << describe(wrapped.reply);
    EXPECT_EQ(wrapped.saved->find("/etc/shadow"), std::string::npos) << *wrapped.saved;
    // Options we have no rule for stay wrapped, for OpenVPN to skip where it does not know them.
    const auto unknown = run("setenv opt block-outside-dns", {});
    ASSERT_TRUE(unknown.saved);
    EXPECT_NE(unknown.saved->find("setenv opt block-outside-dns\n"), std::string::npos) << *unknown.saved;
}

TEST(OpenVPNStartBase64, SkipsCharactersOutsideTheAlphabet)
{
    using Bytes = std::optional<corvantis::Data>;
    const auto bytes = [](std::string_view text) { return Bytes(corvantis::Data(text.begin(), text.end())); };
    EXPECT_EQ(OpenVPNStart::decodeBase64IgnoringUnknownCharacters("aGVsbG8="), bytes("hello"));
    EXPECT_EQ(OpenVPNStart::decodeBase64IgnoringUnknownCharacters("aG\x01Vs-bG8=\n"), bytes("hello"));
    EXPECT_EQ(OpenVPNStart::decodeBase64IgnoringUnknownCharacters(""), bytes(""));
    EXPECT_EQ(OpenVPNStart::decodeBase64IgnoringUnknownCharacters("aGVsbG8"), Bytes());
    EXPECT_EQ(OpenVPNStart::decodeBase64IgnoringUnknownCharacters("not base64!"), Bytes());
}

TEST_F(StartFixture, UnsafeCommandsAllowedSkipTheChecks)
{
    settings->unsafe = true;
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\nup /opt/x/up.sh\npkcs11-providers /opt/p11.so\nengine /opt/e.so\n", {}, "1.0");
    ASSERT_TRUE(result.launch) << describe(result.reply);
    const auto saved = savedConfiguration(*result.launch);
    EXPECT_EQ(saved->getCommand("up"), std::vector<std::string>{"/opt/x/up.sh"});
    EXPECT_EQ(saved->getCommand("pkcs11-providers"), std::vector<std::string>{"/opt/p11.so"});
    EXPECT_EQ(saved->getCommand("engine"), std::vector<std::string>{"/opt/e.so"});
}

TEST_F(StartFixture, SecureProviderPathsAreWrittenResolved)
{
    // /usr/bin/env stands in for a root-owned module below /usr.
    const std::string module = fs::canonical("/usr/bin/env").string();
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\npkcs11-providers " + module + "\n", {}, "1.0");
    ASSERT_TRUE(result.launch) << describe(result.reply);
    EXPECT_EQ(savedConfiguration(*result.launch)->getCommand("pkcs11-providers"), std::vector<std::string>{module});
}

// ---- the command line ---------------------------------------------------------------------

TEST_F(StartFixture, CommandLineGroups)
{
    using Args = std::vector<std::string>;
    const Args fixed{"--config", "config.conf", "--machine-readable-output", "--management", "manage.socket", "unix",
                     "--management-client-user", "root", "--management-client-group", "wheel", "--management-query-passwords",
                     "--management-query-remote", "--management-hold"};
    const Args retry{"--auth-retry", "interact"}, node{"--dev-node", "utun"}, tap{"--dev-type", "tap", "--dev", "vtap"},
        delay{"--pull-filter", "ignore", "route-delay"}, level1{"--script-security", "1"}, level2{"--script-security", "2"},
        sso{"--setenv", "IV_SSO", "webauth,openurl,crtext"};
    const auto gui = [](const std::string& version) { return Args{"--setenv", "IV_GUI_VER", version}; };
    const auto join = [](std::initializer_list<Args> groups) {
        Args all;
        for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
        return all;
    };
    struct Case {
        const char* name;
        std::string lines;
        std::string guiVersion;
        bool unsafe, scripts;
        Args groups;
    };
    const std::vector<Case> cases{
        {"tun without node or secret", "dev tun", "1.2.3", false, false, join({retry, node, delay, level1, gui("1.2.3"), sso})},
        {"no dev at all", "", "1.2.3", false, false, join({retry, node, delay, level1, gui("1.2.3"), sso})},
        {"tun with a utun node", "dev tun\ndev-node utun5", "1.2.3", false, false, join({retry, delay, level1, gui("1.2.3"), sso})},
        {"tun0 with a tun node", "dev tun0\ndev-node tun1", "1.2.3", false, false, join({retry, node, delay, level1, gui("1.2.3"), sso})},
        {"tun with a secret", "dev tun\nsecret static.key", "1.2.3", false, false, join({retry, node, level1, gui("1.2.3"), sso})},
        {"tap3", "dev tap3", "1.2.3", false, false, join({retry, tap, level1, gui("1.2.3"), sso})},
        {"tap with route-delay", "dev tap\nroute-delay 3", "1.2.3", false, false, join({retry, tap, delay, level1, gui("1.2.3"), sso})},
        {"tap with route-delay and a secret", "dev tap\nroute-delay 3\nsecret s.key", "1.2.3", false, false,
         join({retry, tap, level1, gui("1.2.3"), sso})},
        {"auth-retry none", "auth-retry none", "1.2.3", false, false, join({node, delay, level1, gui("1.2.3"), sso})},
        {"auth-retry nointeract", "auth-retry nointeract", "1.2.3", false, false, join({retry, node, delay, level1, gui("1.2.3"), sso})},
        {"bare auth-retry", "auth-retry", "1.2.3", false, false, join({node, delay, level1, gui("1.2.3"), sso})},
        {"system identity", "#tamberlyn system-identity Me", "1.2.3", false, false,
         join({{"--management-external-cert", "_", "--management-external-key", "nopadding", "pkcs1", "pss"}, retry, node, delay, level1,
               gui("1.2.3"), sso})},
        {"unsafe on, scripts off", "", "1.2.3", true, false, join({retry, node, delay, gui("1.2.3"), sso})},
        {"scripts on", "", "1.2.3", false, true, join({retry, node, delay, level2, gui("1.2.3"), sso})},
        {"both on", "", "1.2.3", true, true, join({retry, node, delay, level2, gui("1.2.3"), sso})},
        {"version with a space", "", "1.2 beta", false, false, join({retry, node, delay, level1, sso})},
        {"version with a plus", "", "1.2+3", false, false, join({retry, node, delay, level1, sso})},
        {"empty version", "", "", false, false, join({retry, node, delay, level1, gui(""), sso})},
        {"cloud server with peer info", "remote eu1.gw.openvpn.com\npush-peer-info", "1.2.3", false, false,
         join({retry, node, delay, level1, gui("OpenVPN3/Linux/v27 Compat 1.2.3"), sso})},
        {"cloud server without peer info", "remote eu1.gw.openvpn.com", "1.2.3", false, false,
         join({retry, node, delay, level1, gui("1.2.3"), sso})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->unsafe = c.unsafe;
        settings->scripts = c.scripts;
        const auto configuration = corvantis::OpenVPNConfiguration::fromString("remote 192.0.2.1\n" + c.lines + "\n", fs::path("/x/config.conf"));
        const Args arguments = start().commandLine(*configuration, c.guiVersion);
        ASSERT_GE(arguments.size(), fixed.size());
        EXPECT_EQ(Args(arguments.begin(), arguments.begin() + fixed.size()), fixed);
        EXPECT_EQ(Args(arguments.begin() + fixed.size(), arguments.end()), c.groups);
    }
}

TEST_F(StartFixture, ProgramChoice)
{
    for (const auto& [lines, program] : std::vector<std::pair<std::string, std::string>>{
             {"#tamberlyn web-authentication-custom aws", "tamberlyn_openvpn_aws"},
             {"#tamberlyn web-authentication-custom azure", "tamberlyn_openvpn"},
             {"", "tamberlyn_openvpn"}}) {
        auto result = start().handleStartOpenVPN("remote 192.0.2.1\n" + lines + "\n", {}, "1.0");
        ASSERT_TRUE(result.launch);
        EXPECT_EQ(result.launch->programURL, fs::path("/usr/local/libexec/tamberlyn") / program) << lines;
    }
}

TEST_F(StartFixture, SecureSettingsAreReadAgainForTheScriptSecurityLevel)
{
    settings->scripts = false;
    settings->scriptsLater = true;
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\n", {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_EQ(settings->scriptReads, 2);
    const auto& arguments = result.launch->arguments;
    const auto level = std::find(arguments.begin(), arguments.end(), "--script-security");
    ASSERT_NE(level, arguments.end());
    EXPECT_EQ(*(level + 1), "2");
}

// ---- obfuscation --------------------------------------------------------------------------

namespace {

struct FakeService : ObfuscationService {
    std::vector<std::string> stops;
    int listener = -1;
    void stop(const std::string& reason) override
    {
        stops.push_back(reason);
        if (listener >= 0) ::close(std::exchange(listener, -1));
    }
    ~FakeService() override
    {
        if (listener >= 0) ::close(listener);
    }
};

} // namespace

class OpenVPNStartObfuscation : public StartFixture {
protected:
    void SetUp() override
    {
        StartFixture::SetUp();
        services.makeObfuscationService = [this](ObfuscationServiceRequest& request) -> std::shared_ptr<ObfuscationService> {
            transport = request.transport;
            key = request.key;
            port = request.listener.port();
            portHeldWhileMaking = canConnect(port);
            if (!makeService) return nullptr;
            service = std::make_shared<FakeService>();
            service->listener = request.listener.take();
            request.output("ready");
            return service;
        };
    }

    const std::string configuration = "client\nremote 192.0.2.1 1194 udp\nremote 2001:db8::1 1194 udp6\n"
                                      "#tamberlyn obfuscation obfs4\n#tamberlyn obfuscationkey cert=AAAA iat-mode=2\n";
    bool makeService = true;
    std::shared_ptr<FakeService> service;
    std::string transport;
    std::vector<std::string> key;
    int port = 0;
    bool portHeldWhileMaking = false;
};

TEST_F(OpenVPNStartObfuscation, TheProxyListensOnTheReservedPortBeforeOpenVPNStarts)
{
    std::vector<std::string> lines;
    auto result = start().handleStartOpenVPN(configuration, {}, "1.0", [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(result.launch) << describe(result.reply);
    EXPECT_EQ(transport, "obfs4");
    EXPECT_EQ(key, (std::vector<std::string>{"cert=AAAA", "iat-mode=2"}));
    EXPECT_TRUE(portHeldWhileMaking);
    EXPECT_TRUE(canConnect(port));
    EXPECT_EQ(lines, std::vector<std::string>{"ready"});

    const auto saved = savedConfiguration(*result.launch);
    EXPECT_EQ(saved->getCommand("socks-proxy"), (std::vector<std::string>{"127.0.0.1", std::to_string(port)}));
    EXPECT_EQ(saved->getCommands("route"), (std::vector<std::vector<std::string>>{{"192.0.2.1", "255.255.255.255", "net_gateway"}}));
    EXPECT_EQ(saved->getCommands("route-ipv6"), (std::vector<std::vector<std::string>>{{"2001:db8::1/128", "net_gateway"}}));
    EXPECT_TRUE(result.launch->obfuscationService->hasService());

    // The task's end stops the service once.
    result.launch->handOver();
    result.launch->obfuscationService->stop("VPN Exit");
    result.launch->obfuscationService->stop("VPN Exit");
    EXPECT_EQ(service->stops, std::vector<std::string>{"VPN Exit"});
}

TEST_F(OpenVPNStartObfuscation, AFailedLaunchStopsTheService)
{
    auto result = start().handleStartOpenVPN(configuration, {}, "1.0");
    ASSERT_TRUE(result.launch);
    result.launch->fail();
    EXPECT_EQ(service->stops, std::vector<std::string>{"VPN Exit"});
    EXPECT_FALSE(canConnect(port));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(OpenVPNStartObfuscation, APortNoServiceTookIsLetGo)
{
    makeService = false;
    auto result = start().handleStartOpenVPN(configuration, {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_TRUE(portHeldWhileMaking);
    EXPECT_FALSE(canConnect(port));
    EXPECT_FALSE(result.launch->obfuscationService->hasService());
}

TEST_F(OpenVPNStartObfuscation, WithoutAPortTheServersStillGoAroundTheTunnel)
{
    services.reserveLocalPort = [] { return std::optional<LocalPortReservation>(); };
    auto result = start().handleStartOpenVPN(configuration, {}, "1.0");
    ASSERT_TRUE(result.launch);
    EXPECT_TRUE(transport.empty());
    const auto saved = savedConfiguration(*result.launch);
    EXPECT_FALSE(saved->existsCommand("socks-proxy"));
    EXPECT_TRUE(saved->existsCommand("route"));
    EXPECT_TRUE(saved->existsCommand("route-ipv6"));
}

TEST_F(OpenVPNStartObfuscation, OtherTransportsChangeNothing)
{
    services.makeObfuscationService = nullptr;
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\n#tamberlyn obfuscation meek_lite\n", {}, "1.0");
    ASSERT_TRUE(result.launch) << describe(result.reply);
    const auto saved = savedConfiguration(*result.launch);
    EXPECT_FALSE(saved->existsCommand("socks-proxy"));
    EXPECT_FALSE(saved->existsCommand("route"));
}
