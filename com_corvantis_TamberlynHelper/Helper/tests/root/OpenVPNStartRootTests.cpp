#include "com_corvantis_TamberlynHelper/Helper/tests/OpenVPNStartTestSupport.hpp"

#include "tests/support/HelperRootSupport.hpp"
#include "platform/foundation/Base64.hpp"
#include "tests/support/InlineBlockForms.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

using namespace starttest;

namespace {

class OpenVPNStartAsRoot : public StartFixture {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        StartFixture::SetUp();
        services.setAttributesRecursively = [](const corvantis::FileAttributes& attributes, const fs::path& location) {
            return corvantis::Platform::recursivelySetAttributes(attributes, location);
        };
    }
};

} // namespace

TEST_F(OpenVPNStartAsRoot, TheFolderAndItsFilesGoToTheDaemonAccount)
{
    auto result = start().handleStartOpenVPN("remote 192.0.2.1\nca ca.pem\n", {{"ca", "aGVsbG8="}}, "1.0");
    ASSERT_TRUE(result.launch);
    for (const fs::path& item : {result.launch->configurationDirectory, result.launch->configurationURL,
                                 result.launch->configurationDirectory / "ca.crt"}) {
        struct stat info {};
        ASSERT_EQ(lstat(item.c_str(), &info), 0) << item;
        EXPECT_EQ(info.st_uid, 4242u) << item;
        EXPECT_EQ(info.st_gid, 4243u) << item;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << item;
    }
}

TEST_F(OpenVPNStartAsRoot, AScriptInTheScriptsFolderIsAllowed)
{
    // The check wants root-only folders all the way up, which /tmp (and a build folder below
    // it) is not; /var/lib is.
    std::string system = "/var/lib/tamberlyn-start-test.XXXXXX";
    ASSERT_NE(mkdtemp(system.data()), nullptr);
    setenv("TAMBERLYN_SYSTEM_DIR", system.c_str(), 1);
    const fs::path scripts = corvantis::OpenVPNConfiguration::secureScriptsFolder();
    fs::create_directories(scripts);
    fs::permissions(system, fs::perms(0755));
    std::ofstream(scripts / "up.sh") << "#!/bin/sh\n";
    fs::permissions(scripts / "up.sh", fs::perms(0755));
    settings->scripts = true;

    auto result = start().handleStartOpenVPN("remote 192.0.2.1\nup " + (scripts / "up.sh").string() + "\n", {}, "1.0");
    fs::remove_all(system);
    ASSERT_TRUE(result.launch) << platform::PropertyList(result.reply).debugDescription();
    const auto saved = corvantis::OpenVPNConfiguration::fromReadURL(result.launch->configurationURL);
    EXPECT_EQ(saved->getScript("up"), std::vector<std::string>{(scripts / "up.sh").string()});
}

namespace {

// The peer information's setenv lines of a start with the machine's own identifier service, in a
// mount namespace of a child where the machine has a root-only DMI product UUID and, when it has
// one at all, a machine-id of `machineID` with `mode`. One "name value" line each, or why not.
std::string peerInformationOnAMachineWithDMI(StartFixture& fixture, const std::string& machineID, mode_t mode)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no child";
    if (child == 0) {
        auto fail = [&](const std::string& why) {
            (void)!::write(out[1], why.data(), why.size());
            ::_exit(1);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("no mount namespace");
        std::error_code error;
        if (::mount("tamberlyn-dmi", "/sys/class", "tmpfs", 0, "mode=0755") != 0) fail("no /sys/class of its own");
        fs::create_directories("/sys/class/dmi/id", error);
        std::ofstream("/sys/class/dmi/id/product_uuid") << "8d1e0f6a-3b2c-4e5d-9f70-1a2b3c4d5e6f\n";
        ::chmod("/sys/class/dmi/id/product_uuid", 0400);
        if (fs::exists("/etc/machine-id")) {
            const fs::path copy = fixture.root / "machine-id";
            std::ofstream(copy) << machineID << "\n";
            ::chmod(copy.c_str(), mode);
            if (::mount(copy.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) fail("no machine-id of its own");
        }
        fixture.services.systemUUID = OpenVPNStartServices::standard().systemUUID;
        const auto result = fixture.start().handleStartOpenVPN("remote 192.0.2.1\npush-peer-info\n", {}, "1.0");
        if (!result.launch) fail("no launch");
        const auto saved = corvantis::OpenVPNConfiguration::fromReadURL(result.launch->configurationURL);
        if (!saved) fail("nothing saved");
        std::string text;
        for (const auto& list : saved->getCommands("setenv").value_or(std::vector<std::vector<std::string>>{})) {
            for (const auto& word : list) text += (text.empty() || text.back() == '\n' ? "" : " ") + word;
            text += "\n";
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

} // namespace

// The helper reads what its caller cannot: the root-only DMI product UUID never goes to the
// server, and neither does a machine-id that only root may read.
TEST_F(OpenVPNStartAsRoot, PeerInformationCarriesOnlyAnIdentifierEveryUserCanRead)
{
    if (!fs::exists("/etc/machine-id")) {
        EXPECT_EQ(peerInformationOnAMachineWithDMI(*this, "", 0444).find("UV_UUID"), std::string::npos);
        return;
    }
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string platform = "UV_PLAT_REL 13.1.6.12.57\n";
    EXPECT_EQ(peerInformationOnAMachineWithDMI(*this, id, 0444), "UV_UUID 01234567-89AB-CDEF-0123-456789ABCDEF\n" + platform);
    EXPECT_EQ(peerInformationOnAMachineWithDMI(*this, id, 0400), platform);
}

namespace {

// A network namespace of the test's own, removed again on every path out.
class Namespace {
public:
    Namespace()
    {
        static int made = 0;
        name_ = "tbinline" + std::to_string(::getpid()) + "n" + std::to_string(made++);
        created_ = ip({"netns", "add", name_});
    }
    ~Namespace()
    {
        if (created_) ip({"netns", "del", name_});
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool created() const { return created_; }
    const std::string& name() const { return name_; }

private:
    static bool ip(const std::vector<std::string>& arguments)
    {
        return corvantis::Platform::runProcess("/usr/sbin/ip", arguments).status == 0;
    }
    std::string name_;
    bool created_ = false;
};

// What OpenVPN says up to the end of its "Current Parameter Settings", or up to its exit. It runs
// alone in a namespace, so it never reaches a server; it is ended by its pid once it has spoken.
std::vector<std::string> openvpnReading(const fs::path& folder, const std::vector<std::string>& options)
{
    Namespace ns;
    if (!ns.created()) return {"no namespace"};
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", ns.name(), "/usr/sbin/openvpn", "--cd", folder.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--verb", "4", "--suppress-timestamps"});
    std::vector<std::string> lines;
    helperroot::Child openvpn(argv, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (const auto line = openvpn.readLine(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        // The version line follows the settings.
        if (line->starts_with("OpenVPN 2.")) break;
        // The one setting that names how the options were given.
        if (!line->starts_with("  config = ")) lines.push_back(*line);
    }
    return lines;
}

std::string quotedForOpenVPN(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The options of the configuration as this code reads them, handed to OpenVPN without its
// configuration reader: top-level options as arguments, every inline block as a file of the
// folder, and the <connection> blocks in a file of one option per line.
std::vector<std::string> optionsAsRead(const corvantis::OpenVPNConfiguration& configuration, const fs::path& folder)
{
    std::vector<std::string> arguments;
    for (const auto& [name, lists] : configuration.commands) {
        for (const auto& list : lists) {
            arguments.push_back("--" + name);
            arguments.insert(arguments.end(), list.begin(), list.end());
        }
    }
    for (const auto& [name, block] : configuration.multilineCommands) {
        if (name == "connection") continue;
        const auto bytes = configuration.getMultilineFile(name).value_or(corvantis::Data(block.begin(), block.end()));
        std::ofstream(folder / ("reference-" + name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                                static_cast<std::streamsize>(bytes.size()));
        arguments.insert(arguments.end(), {"--" + name, "reference-" + name});
    }
    if (const auto blocks = configuration.getMultilineCommand("connection")) {
        std::string text = "<connection>\n";
        std::string current;
        const auto flush = [&] {
            corvantis::OpenVPNConfiguration inner;
            inner.parseMultilineCommands = false;
            inner.parse(current);
            for (const auto& [name, lists] : inner.commands) {
                for (const auto& list : lists) {
                    text += name;
                    for (const auto& word : list) text += " " + quotedForOpenVPN(word);
                    text += "\n";
                }
            }
            current.clear();
        };
        std::istringstream lines(*blocks);
        for (std::string line; std::getline(lines, line);) {
            if (line == "</connection>") {
                flush();
                text += "</connection>\n";
            } else if (line == "<connection>") {
                text += "<connection>\n";
            } else {
                current += line + "\n";
            }
        }
        flush();
        text += "</connection>\n";
        std::ofstream(folder / "reference-connections.conf") << text;
        arguments.insert(arguments.end(), {"--config", "reference-connections.conf"});
    }
    return arguments;
}

// The first line a program prints, run in the folder.
std::string firstLine(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder)
{
    const auto output = corvantis::Platform::runProcess(program, arguments, folder).output;
    return output && !output->empty() ? output->front() : std::string();
}

std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// The differential test of the configuration reading: Debian's OpenVPN reads what the helper
// wrote, and reads exactly the options this code reads there, which are the ones it checked.
TEST_F(OpenVPNStartAsRoot, OpenVPNReadsNoOptionTheChecksDidNotSee)
{
    if (::access("/usr/sbin/openvpn", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openvpn and openssl";
    const fs::path keys = root / "keys";
    fs::create_directories(keys);
    corvantis::Platform::runProcess("/usr/bin/openssl", std::vector<std::string>{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "k.pem",
                             "-out", "c.pem", "-subj", "/CN=inline", "-days", "2"},
                                    keys);
    corvantis::Platform::runProcess("/usr/sbin/openvpn", std::vector<std::string>{"--genkey", "secret", "ta.key"}, keys);
    const std::string certificate = readWhole(keys / "c.pem");
    const std::string key = readWhole(keys / "k.pem");
    const std::string staticKey = readWhole(keys / "ta.key");
    ASSERT_FALSE(certificate.empty() || key.empty() || staticKey.empty());
    const std::string fingerprintLine = firstLine("/usr/bin/openssl", {"x509", "-in", "c.pem", "-noout", "-fingerprint", "-sha256"}, keys);
    ASSERT_NE(fingerprintLine.find('='), std::string::npos);
    const std::string fingerprint = fingerprintLine.substr(fingerprintLine.find('=') + 1);

    const std::string client = "client\ndev null\nnobind\nremote 127.0.0.1 1194\n<ca>\n" + certificate + "</ca>\n<cert>\n" + certificate +
                               "</cert>\n<key>\n" + key + "</key>\n";
    struct Case {
        std::string name;
        std::string lines;
        bool mustStart;
    };
    std::vector<Case> cases{
        {"a static key with its comment lines", "<tls-auth>\n" + staticKey + "</tls-auth>\nkey-direction 1\n", true},
        {"a fingerprint list", "<peer-fingerprint>\n# the server\n" + fingerprint + "\n\n</peer-fingerprint>\n", true},
        {"a connection with its own key", "<connection>\nremote 127.0.0.2 1194\n<tls-auth>\n" + staticKey + "</tls-auth>\n</connection>\n", true},
    };
    for (const auto& form : inlineforms::forms()) cases.push_back({form.name, form.lines, false});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = start().handleStartOpenVPN(client + c.lines, {}, "1.0");
        if (!result.launch) {
            EXPECT_FALSE(c.mustStart) << platform::PropertyList(result.reply).debugDescription();
            continue;
        }
        const fs::path folder = result.launch->configurationDirectory;
        const auto read = corvantis::OpenVPNConfiguration::fromReadURL(result.launch->configurationURL);
        ASSERT_TRUE(read);
        const auto written = openvpnReading(folder, {"--config", result.launch->configurationURL.filename().string()});
        const auto checked = openvpnReading(folder, optionsAsRead(*read, folder));
        EXPECT_NE(std::find(written.begin(), written.end(), "Current Parameter Settings:"), written.end())
            << readWhole(result.launch->configurationURL);
        EXPECT_EQ(written, checked) << readWhole(result.launch->configurationURL);
    }
}

// A <connection> block that names a key only root may read: Debian's OpenVPN, reading what the
// helper wrote, names no such file; with the block's own data from the request it names the
// folder's copy.
TEST_F(OpenVPNStartAsRoot, OpenVPNReadsNoKeyFileAConnectionBlockNames)
{
    if (::access("/usr/sbin/openvpn", X_OK) != 0 || ::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openvpn and openssl";
    const fs::path secrets = root / "root-only";
    fs::create_directories(secrets);
    fs::permissions(secrets, fs::perms(0700));
    corvantis::Platform::runProcess("/usr/bin/openssl", std::vector<std::string>{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "k.pem",
                             "-out", "c.pem", "-subj", "/CN=block", "-days", "2"},
                                    secrets);
    corvantis::Platform::runProcess("/usr/sbin/openvpn", std::vector<std::string>{"--genkey", "secret", "ta.key"}, secrets);
    const std::string certificate = readWhole(secrets / "c.pem");
    const std::string key = readWhole(secrets / "k.pem");
    const std::string staticKey = readWhole(secrets / "ta.key");
    ASSERT_FALSE(certificate.empty() || key.empty() || staticKey.empty());
    fs::permissions(secrets / "ta.key", fs::perms(0600));

    const std::string client = "client\ndev null\nnobind\nremote 127.0.0.1 1194\n<ca>\n" + certificate + "</ca>\n<cert>\n" + certificate +
                               "</cert>\n<key>\n" + key + "</key>\n<connection>\nremote 127.0.0.2 1194\ntls-auth " +
                               (secrets / "ta.key").string() + " 1\n</connection>\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> fileData;
        bool namesTheCopy;
    };
    const Case cases[] = {
        {"without data", {}, false},
        {"with the top level's data only", {{"tls-auth", "aGVsbG8="}}, false},
        {"with the block's data", {{"connection1/tls-auth", platform::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(staticKey.data()), staticKey.size()))}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = start().handleStartOpenVPN(client, c.fileData, "1.0");
        ASSERT_TRUE(result.launch) << platform::PropertyList(result.reply).debugDescription();
        // Unmuted, so that the whole list of settings is said.
        const auto reading =
            openvpnReading(result.launch->configurationDirectory, {"--config", result.launch->configurationURL.filename().string(), "--mute", "0"});
        std::string said;
        for (const auto& line : reading) said += line + "\n";
        EXPECT_NE(std::find(reading.begin(), reading.end(), "Current Parameter Settings:"), reading.end()) << said;
        const auto names = [&](const std::string& text) {
            return std::any_of(reading.begin(), reading.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        EXPECT_FALSE(names(secrets.string())) << readWhole(result.launch->configurationURL);
        EXPECT_EQ(names("tls_auth_file = 'connection1-ta.key'"), c.namesTheCopy) << said;
    }
}
