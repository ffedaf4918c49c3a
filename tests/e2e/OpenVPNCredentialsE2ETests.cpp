// The connection's answers to OpenVPN's credential and challenge requests, end to end: the lab's
// server authenticates its clients through its management interface (lab-client-auth.py), which
// records what each login carried, and the driver program answers with the application's own
// prompts on a headless host and a scripted keychain.

#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"

#include "Tamberlyn/Connections/Keychain.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/PropertyListJSON.hpp"
#include "tests/support/SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include "tests/support/TestCertificates.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::PropertyList;

namespace {

struct Step {
    // A driver line beginning with this, then the command to write (none: only wait).
    std::string waitFor;
    std::string command;
    // Run with that line before the command is written.
    std::function<void(const std::string& line, const e2e::Lab& lab)> then = {};
};

struct CredentialCase {
    std::string name;
    // Lines added to the lab's client configuration.
    std::string clientLines;
    std::string plan;
    std::vector<std::string> before;
    std::vector<Step> steps;
    // What the server's authentication received, "<event> <username>|<password>|<response>".
    std::vector<std::string> received;
    // The driver line that ends the case.
    std::string end = "STATE Connected";
    // Driver lines (by prefix) counted after the end; name → count.
    std::map<std::string, int> counted = {};
    // Lines of the lab's client configuration left out, by their first word.
    std::vector<std::string> without = {};
    std::string proto = "udp";
    // A tinyproxy in the client's namespace on 127.0.0.1:8888 that wants the login puser/ppass.
    bool proxy = false;
    // A SoftHSM token "lab" (PIN 1234) that holds the lab's client key and certificate.
    bool token = false;
    // Lines added to the lab's server configuration.
    std::string serverLines = {};
    // Texts that some driver line contains.
    std::vector<std::string> seen = {};
    // Items of the connection's keychain service, by account ("username", "password",
    // "password:<reference>"), in a Secret Service of the test's own that the application uses:
    // those the case starts with, and those it ends with (nothing: the item is gone). Without
    // either the keychain is the driver's script.
    std::map<std::string, std::string> keychain = {};
    std::map<std::string, std::optional<std::string>> keychainAfter = {};
    // The steps write "connect" themselves.
    bool connectInSteps = false;
    // In place of `received`: checks what the server's authentication received.
    std::function<void(const std::vector<std::string>& received, const std::vector<std::string>& lines)> verify = {};
};

// The driver's connection is "e2e-connection", an OpenVPN one.
const std::string keychainService = "Tamberlyn/e2e-connection/ovpn";

// The lab's server lines, in a file of their own until the lab has read them.
class ServerLines {
public:
    explicit ServerLines(const std::string& text)
    {
        if (text.empty()) return;
        char pattern[] = "/tmp/tmb-cred-server-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) return;
        ::close(fd);
        file_ = pattern;
        std::ofstream(file_) << text;
    }
    ~ServerLines()
    {
        std::error_code ignored;
        if (!file_.empty()) fs::remove(file_, ignored);
    }
    ServerLines(const ServerLines&) = delete;
    ServerLines& operator=(const ServerLines&) = delete;
    const fs::path& file() const { return file_; }

private:
    fs::path file_;
};

const std::string softhsm = "/usr/lib/softhsm/libsofthsm2.so";

// The token lives in the lab's folder; the test's private /etc points SoftHSM there.
void makeToken(const fs::path& folder)
{
    fs::create_directories(folder / "tokens");
    fs::create_directories("/etc/softhsm");
    std::ofstream("/etc/softhsm/softhsm2.conf")
        << "directories.tokendir = " << (folder / "tokens").string() << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    std::string output;
    ASSERT_EQ(netns::run({"softhsm2-util", "--init-token", "--free", "--label", "lab", "--pin", "1234", "--so-pin", "5678"},
                         std::chrono::seconds(20), &output),
              0)
        << output;
    ASSERT_EQ(netns::run({"softhsm2-util", "--import", (folder / "client.key").string(), "--token", "lab", "--label",
                          "client", "--id", "01", "--pin", "1234"},
                         std::chrono::seconds(20), &output),
              0)
        << output;
    ASSERT_EQ(netns::run({"openssl", "x509", "-in", (folder / "client.crt").string(), "-outform", "der", "-out",
                          (folder / "client.der").string()}),
              0);
    // The public key stands for the private one until login, when the keychain lists the token.
    ASSERT_EQ(netns::run({"openssl", "pkey", "-in", (folder / "client.key").string(), "-pubout", "-outform", "der",
                          "-out", (folder / "client.pub.der").string()}),
              0);
    ASSERT_EQ(netns::run({"pkcs11-tool", "--module", softhsm, "--token-label", "lab", "--login", "--pin", "1234",
                          "--write-object", (folder / "client.pub.der").string(), "--type", "pubkey", "--id", "01",
                          "--label", "client"},
                         std::chrono::seconds(20), &output),
              0)
        << output;
    ASSERT_EQ(netns::run({"pkcs11-tool", "--module", softhsm, "--token-label", "lab", "--login", "--pin", "1234",
                          "--write-object", (folder / "client.der").string(), "--type", "cert", "--id", "01", "--label",
                          "client"},
                         std::chrono::seconds(20), &output),
              0)
        << output;
}

// Client identities issued by the lab's CA at test time, for the keychain: an RSA and an EC one
// and an expired one, each "<name>.crt" and "<name>.key" in the lab's folder ("{lab}" in a
// command stands for that folder).
void issueIdentities(const fs::path& folder)
{
    auto read = [](const fs::path& file, auto reader) {
        FILE* in = std::fopen(file.c_str(), "r");
        auto value = in ? reader(in) : nullptr;
        if (in) std::fclose(in);
        return value;
    };
    corvantis::crypto::test::MadeCertificate ca;
    ca.key.reset(read(folder / "ca.key", [](FILE* in) { return PEM_read_PrivateKey(in, nullptr, nullptr, nullptr); }),
                 EVP_PKEY_free);
    ca.certificate.reset(read(folder / "ca.crt", [](FILE* in) { return PEM_read_X509(in, nullptr, nullptr, nullptr); }),
                         X509_free);
    ASSERT_TRUE(ca.key && ca.certificate);
    const struct {
        const char* name;
        bool rsa;
        long notAfter;
    } made[] = {{"rsa-id", true, 86400}, {"ec-id", false, 86400}, {"expired-id", true, -60}};
    for (const auto& m : made) {
        corvantis::crypto::test::CertificateOptions options;
        options.commonName = "lab-client";
        options.clientAuth = true;
        options.notAfterOffsetSeconds = m.notAfter;
        options.serial = 700 + m.notAfter;
        if (m.rsa) options.key = corvantis::crypto::test::makeRSAKey(2048);
        const auto issued = corvantis::crypto::test::makeCertificate(options, &ca);
        std::ofstream(folder / (std::string(m.name) + ".crt")) << issued.certificatePEM();
        std::ofstream(folder / (std::string(m.name) + ".key")) << issued.keyPEM();
    }
}

std::string withLab(std::string command, const fs::path& folder)
{
    for (auto at = command.find("{lab}"); at != std::string::npos; at = command.find("{lab}"))
        command.replace(at, 5, folder.string());
    return command;
}

std::ostream& operator<<(std::ostream& out, const CredentialCase& c)
{
    return out << c.name;
}

// "<event> <username>|<password>|<response>" of one auth.log entry.
std::string receivedOf(const std::string& entry)
{
    const auto fields = nlohmann::json::parse(entry, nullptr, false);
    if (!fields.is_object()) return "?" + entry;
    auto text = [&](const char* name) -> std::string {
        auto found = fields.find(name);
        return found != fields.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    return text("event") + " " + text("username") + "|" + text("password") + "|" + text("response");
}

const std::string login = "auth-user-pass\n";

class CredentialsE2E : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialsE2E, TheServerReceivesTheAnswer)
{
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    std::signal(SIGPIPE, SIG_IGN);
    const CredentialCase& c = GetParam();
    e2e::PrivateEtc etc;
    ASSERT_TRUE(etc.error().empty()) << etc.error();
    const ServerLines serverLines(c.serverLines);
    ASSERT_EQ(serverLines.file().empty(), c.serverLines.empty());
    e2e::LabOptions options;
    options.serverExtra = serverLines.file();
    options.mode = "client-auth";
    e2e::Lab lab(c.proto, "cred", options);
    ASSERT_TRUE(lab.ready()) << lab.log();
    if (!c.plan.empty()) lab.setAuthPlan(c.plan);

    // The pass phrase of the encrypted key is "key-phrase". About one salt in 256 lets the wrong
    // one "not-it" decrypt with a valid padding into a key that does not parse; OpenVPN then
    // reports no refusal, only its restart. The key is made again until "not-it" is refused.
    const auto encrypted = (lab.folder() / "client-encrypted.key").string();
    std::string refusal;
    for (int attempt = 0; attempt < 5 && refusal.find("bad decrypt") == std::string::npos; ++attempt) {
        ASSERT_EQ(netns::run({"openssl", "pkey", "-in", (lab.folder() / "client.key").string(), "-aes256", "-passout",
                              "pass:key-phrase", "-out", encrypted}),
                  0);
        netns::run({"openssl", "pkey", "-in", encrypted, "-passin", "pass:not-it", "-noout"}, 20s, &refusal);
    }
    ASSERT_NE(refusal.find("bad decrypt"), std::string::npos) << refusal;
    issueIdentities(lab.folder());
    if (c.token) makeToken(lab.folder());
    if (HasFatalFailure()) return;
    const fs::path configuration = lab.folder() / "client-credentials.conf";
    {
        std::ofstream out(configuration);
        std::istringstream base(netns::readFile(lab.folder() / "client.conf"));
        for (std::string line; std::getline(base, line);)
            if (std::none_of(c.without.begin(), c.without.end(),
                             [&](const std::string& word) { return line.starts_with(word + " "); }))
                out << line << "\n";
        out << c.clientLines;
    }

    helperroot::HelperRoot root;
    const fs::path helperPath = root.installHelper(root.helperPath());
    e2e::installHelperTools(root);
    const fs::path driverPath = root.signedCopy(TAMBERLYN_E2E_OPENVPN_DRIVER, root.root() / "bin/Tamberlyn",
                                                "com.tamberlynvpn.Tamberlyn", helperroot::team,
                                                {{"CFBundleVersion", PropertyList("1744")}});
    auto helperEnvironment = root.environment(30);
    helperEnvironment["TAMBERLYN_APPLY_SYSTEM_DNS"] = "0";
    helperroot::Child helper({"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), helperPath.string()}, helperEnvironment);
    ASSERT_TRUE(root.waitForSocket());
    std::optional<helperroot::Child> proxy;
    if (c.proxy) {
        std::ofstream(lab.folder() / "tinyproxy.conf")
            << "Port 8888\nListen 127.0.0.1\nAllow 127.0.0.1\nBasicAuth puser ppass\nConnectPort " << lab.value("PORT")
            << "\nLogFile \"" << (lab.folder() / "tinyproxy.log").string() << "\"\nMaxClients 10\n";
        proxy.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab.clientNetns(), "/usr/bin/tinyproxy",
                                               "-d", "-c", (lab.folder() / "tinyproxy.conf").string()},
                      std::map<std::string, std::string>{});
    }
    // Ended after the driver, which uses it.
    std::optional<platform::test::SecretServiceSession> secrets;
    auto driverEnvironment = root.environment();
    if (!c.keychain.empty() || !c.keychainAfter.empty()) {
        const auto missing = platform::test::SecretServiceSession::missingProgram(true);
        ASSERT_FALSE(missing) << *missing;
        secrets.emplace(true);
        ASSERT_TRUE(secrets->ready()) << secrets->daemonLog();
        bool saved = true;
        tamberlyn::Keychain::perform([&] {
            for (const auto& [account, value] : c.keychain)
                saved = tamberlyn::Keychain::saveItem(value, keychainService, account) && saved;
        });
        ASSERT_TRUE(saved) << secrets->daemonLog();
        driverEnvironment["TAMBERLYN_E2E_SECRET_SERVICE"] = "1";
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            if (const char* value = std::getenv(name)) driverEnvironment[name] = value;
    }
    helperroot::Child driver({driverPath.string(), "com.corvantis.TamberlynHelper", configuration.string()},
                             driverEnvironment);
    e2e::ClientLines lines(driver);
    auto waitForLine = [&](const std::string& prefix, std::chrono::milliseconds limit = 20s) {
        return lines.waitFor([&](const std::string& line) { return line.starts_with(prefix); }, limit);
    };

    for (const auto& command : c.before) driver.write(withLab(command, lab.folder()));
    if (!c.connectInSteps) driver.write("connect");
    for (const auto& step : c.steps) {
        const auto seen = waitForLine(step.waitFor);
        ASSERT_TRUE(seen) << step.waitFor << "\n" << lines.all() << lab.log();
        if (step.then) step.then(*seen, lab);
        if (!step.command.empty()) driver.write(step.command);
    }
    ASSERT_TRUE(waitForLine(c.end, 30s)) << lines.all() << lab.log();

    std::vector<std::string> received;
    for (const auto& entry : lab.authLog()) received.push_back(receivedOf(entry));
    if (c.verify)
        c.verify(received, lines.lines);
    else
        EXPECT_EQ(received, c.received) << lines.all();
    for (const auto& [prefix, count] : c.counted)
        EXPECT_EQ(std::count_if(lines.lines.begin(), lines.lines.end(),
                                [&](const std::string& line) { return line.starts_with(prefix); }),
                  count)
            << prefix << "\n" << lines.all();
    for (const auto& [account, expected] : c.keychainAfter) {
        std::optional<std::string> value;
        tamberlyn::Keychain::perform([&] { value = tamberlyn::Keychain::readItem(keychainService, account); });
        EXPECT_EQ(value, expected) << account << "\n" << lines.all();
    }
    for (const auto& text : c.seen) {
        EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; }))
            << text << "\n" << lines.all();
    }
    // What the connection wrote to OpenVPN went as single lines; no line carries a second command.
    for (const auto& line : lines.lines)
        if (line.starts_with("SENT sendManagementStringToTask ")) {
            const auto json = nlohmann::json::parse(line.substr(line.find('{')), nullptr, false);
            ASSERT_TRUE(json.is_object() && json.contains("data") && json["data"].is_string()) << line;
            const auto text = json["data"].get<std::string>();
            if (!text.starts_with("certificate\n") && !text.starts_with("pk-sig\n") && !text.starts_with("rsa-sig\n"))
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << line;
        }

    if (!c.end.starts_with("STATE Disconnected")) {
        driver.write("disconnect");
        waitForLine("STATE Disconnected ", 20s);
    }
    driver.write("quit");
    driver.closeInput();
    EXPECT_EQ(driver.waitFor(10s), 0);
    root.killProgramsRunFromRoot();
}

// The server's U2F sign challenge for the virtual key's credential, answered once the key is
// touched; python3-fido2 checks the signature of the window's answer, which this openvpn cannot
// take.
CredentialCase securityKeySign()
{
    CredentialCase c{"ASecurityKeysSignAnswerTooLongForOpenVPNEndsAsAFIDOError",
                     login + "#tamberlyn U2FURIScheme none\n#tamberlyn FIDOServerOrigin fido.example\n", "",
                     {"keychain-login\tjoe\tpw", "security-key\tfido.example"}, {}, {}};
    c.connectInSteps = true;
    auto publicKey = std::make_shared<std::string>();
    c.steps = {{"KEY ", "connect",
                [publicKey](const std::string& line, const e2e::Lab& lab) {
                    std::istringstream fields(line.substr(4));
                    std::string handle;
                    fields >> handle >> *publicKey;
                    // No "appId": the origin is the application's identity.
                    const auto request = nlohmann::json{{"version", "U2F_V2"},
                                                        {"challenge", "q83vEjRWeJA"},
                                                        {"keyHandles", {handle}}}
                                             .dump();
                    const std::vector<std::uint8_t> bytes(request.begin(), request.end());
                    lab.setAuthPlan(R"([{"action": "deny", "reason": "challenge", "client_reason": "CRV1:U2F:st42:am9l:)" +
                                    platform::base64Encode(bytes) + R"("}])");
                }},
               {"PROMPT securitykey st42|authenticate", "touch"}};
    // Debian's OpenVPN 2.6 takes no management parameter over 256 bytes and the answer is about
    // 550: the attempt ends as a FIDO error at once, and the answer is checked as the window gave it.
    c.end = "STATE Disconnected";
    c.counted = {{"ALERT FIDO Authentication Failed|The security key's answer for the connection", 1},
                 {"SENT sendManagementStringToTask {\"data\":\"password \\\"Auth\\\" \\\"CRV1::st42::", 0}};
    c.seen = {"STATE Disconnecting FIDO Error",
              "FIDO Error: The security key's answer is longer than the 256 bytes that OpenVPN's management "
              "interface takes, so it cannot be sent."};
    c.verify = [publicKey](const std::vector<std::string>& received, const std::vector<std::string>& lines) {
        EXPECT_EQ(received, std::vector<std::string>{"CONNECT joe|pw|"});
        const auto sent = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& line) { return line.starts_with("ANSWER st42 "); });
        ASSERT_NE(sent, lines.end());
        const std::string answer = sent->substr(std::string("ANSWER st42 ").size());
        EXPECT_GT(answer.size() + std::string("CRV1::st42::").size(), 256u);
        const std::string check = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
from fido2.ctap1 import SignatureData
from fido2.utils import websafe_decode
answer = json.loads(base64.b64decode(sys.argv[1], validate=True))
key = serialization.load_der_public_key(base64.b64decode(sys.argv[2]))
point = key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
client_data = websafe_decode(answer["clientData"])
data = json.loads(client_data)
assert data["typ"] == "navigator.id.getAssertion", data
assert data["challenge"] == "q83vEjRWeJA", data
assert data["origin"] == "fido.example", data
SignatureData(websafe_decode(answer["signatureData"])).verify(
    hashlib.sha256(b"fido.example").digest(), hashlib.sha256(client_data).digest(), point)
print("verified")
)";
        std::string output;
        EXPECT_EQ(netns::run({"/usr/bin/python3", "-c", check, answer, *publicKey}, std::chrono::seconds(20), &output), 0)
            << output << answer;
        EXPECT_NE(output.find("verified"), std::string::npos) << output;
    };
    return c;
}

const std::string pkSig = "SENT sendManagementStringToTask {\"data\":\"pk-sig\\n";
const std::vector<std::string> noFiles{"cert", "key"};

// The server limits the TLS version; the client's log names the one it used.
CredentialCase externalKey(const std::string& name, const std::string& identity, const std::string& version)
{
    CredentialCase c{name, login + "#tamberlyn system-identity \"subject:CN=lab-client\"\n", "",
                     {"keychain-login\tkim\tpw", "identity\t{lab}/" + identity + ".crt\t{lab}/" + identity + ".key"},
                     {}, {"CONNECT kim|pw|"}, "STATE Connected", {{pkSig, 1}}, noFiles};
    c.serverLines = "tls-version-min " + version + "\ntls-version-max " + version + "\n";
    c.seen = {"Control Channel: TLSv" + version + ","};
    return c;
}

// The case with the application's own keychain, in the test's Secret Service.
CredentialCase inTheKeychain(CredentialCase c, std::map<std::string, std::string> items,
                             std::map<std::string, std::optional<std::string>> after)
{
    c.keychain = std::move(items);
    c.keychainAfter = std::move(after);
    return c;
}

const std::string keychainLoginRefused =
    "ALERT Authentication Failed|The username and/or password in your keyring was incorrect. Your keyring for this "
    "connection has been reset. Please reconnect to try again.";
const std::string tokenLines = login + "pkcs11-providers " + softhsm + "\npkcs11-id-management\n";

const std::string crv1Deny =
    R"([{"action": "deny", "reason": "challenge", "client_reason": "CRV1:R,E:st42:am9l:Enter the token"}])";

// Debian's openvpn takes a management parameter of 256 bytes and refuses one of 257, then waits
// for the answer it refused: an answer over the limit is not sent, the attempt ends at once.
CredentialCase overTheLimit(CredentialCase c, const std::string& what)
{
    c.end = "STATE Disconnected";
    c.counted = {{"ALERT Answer Too Long|The " + what + " for the connection", 1}};
    c.seen = {"STATE Disconnecting Answer Too Long",
              "Error: The " + what + " is longer than the 256 bytes that OpenVPN's management interface takes"};
    return c;
}

// The parameter of a dynamic challenge's answer is "CRV1::st42::" and the answer.
const std::string answerAtTheLimit(256 - std::string("CRV1::st42::").size(), '7');

// The server renegotiates every two seconds and each handshake is signed on the token: one PIN
// for the connection's first handshake and two renegotiations, one more for the next connection.
CredentialCase tokenPINOncePerConnection()
{
    CredentialCase c{"ATokensPINIsAskedOncePerConnection",
                     login + "#tamberlyn system-identity \"subject:CN=lab-client\"\n"
                             "#tamberlyn system-identity-domain dynamic\n",
                     "", {"keychain-login\tkim\tpw", "token-identities", "token-pin\t1234"},
                     {{"STATE Connected", ""},
                      {pkSig, ""},
                      {pkSig, "disconnect"},
                      {"STATE Disconnected", "status"},
                      {"STATUS ", "connect"}},
                     {}, "STATE Connected", {{"PROMPT token-pin lab", 2}}, noFiles, "udp", false, true};
    c.serverLines = "reneg-sec 2\n";
    c.verify = [](const std::vector<std::string>& received, const std::vector<std::string>&) {
        EXPECT_EQ(std::count(received.begin(), received.end(), "CONNECT kim|pw|"), 2);
    };
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CredentialsE2E,
    ::testing::Values(
        securityKeySign(),
        CredentialCase{"APasswordOfTheLimitLogsIn", login, "", {"keychain-login\tjoe\t" + std::string(256, 'p')}, {},
                       {"CONNECT joe|" + std::string(256, 'p') + "|"}},
        overTheLimit({"APasswordOverTheLimitEndsTheAttempt", login, "",
                      {"keychain-login\tjoe\t" + std::string(257, 'p')}, {}, {}},
                     "password"),
        CredentialCase{"AChallengeAnswerOfTheLimitLogsIn", login, crv1Deny, {"keychain-login\tjoe\tpw"},
                       {{"PROMPT challenge st42|Enter the token", "answer-string\t" + answerAtTheLimit}},
                       {"CONNECT joe|pw|", "CONNECT joe|CRV1::st42::" + answerAtTheLimit + "|"}},
        overTheLimit({"AChallengeAnswerOverTheLimitEndsTheAttempt", login, crv1Deny, {"keychain-login\tjoe\tpw"},
                      {{"PROMPT challenge st42|Enter the token", "answer-string\t" + answerAtTheLimit + "7"}},
                      {"CONNECT joe|pw|"}},
                     "challenge answer"),
        // The challenge text's answer goes in base64: 193 bytes make 260.
        overTheLimit({"AChallengeTextAnswerOverTheLimitEndsTheAttempt", login,
                      R"([{"action": "pending", "extra": "CR_TEXT:R,E:Enter PIN", "timeout": 60}])",
                      {"keychain-login\tjoe\tpw"},
                      {{"PROMPT infochallenge infochallenge|Enter PIN", "answer-string\t" + std::string(193, '4')}},
                      {"CONNECT joe|pw|"}},
                     "challenge answer"),
        CredentialCase{"PlainLoginFromThePrompt", login, "", {},
                       {{"PROMPT login Auth", "answer-login\tjoe\tpa\"ss\\word"}},
                       {"CONNECT joe|pa\"ss\\word|"}},
        CredentialCase{"LoginFromTheKeychain", login, "", {"keychain-login\tkim\tk-pass"}, {}, {"CONNECT kim|k-pass|"}},
        CredentialCase{"StaticChallengeEchoed", login + "static-challenge \"Enter code\" 1\n", "", {},
                       {{"PROMPT login Auth", "answer-login\tjoe\tpw"},
                        {"PROMPT staticchallenge Auth|Enter code", "answer-string\t123456"}},
                       {"CONNECT joe|SCRV1:cHc=:MTIzNDU2|"}},
        CredentialCase{"StaticChallengeHidden", login + "static-challenge \"Enter code\" 0\n", "", {"keychain-login\tkim\tpw"},
                       {{"PROMPT staticchallenge Auth|Enter code", "answer-string\t42"}}, {"CONNECT kim|SCRV1:cHc=:NDI=|"}},
        CredentialCase{"StaticChallengeJoined", login + "#tamberlyn static-challenge-password \"Code\"\n", "",
                       {"keychain-login\tkim\tpw"}, {{"PROMPT staticchallenge Auth|Code", "answer-string\t987"}},
                       {"CONNECT kim|pw987|"}},
        CredentialCase{"DynamicChallengeAnswered", login, crv1Deny, {"keychain-login\tjoe\tpw"},
                       {{"PROMPT challenge st42|Enter the token", "answer-string\t777"}},
                       {"CONNECT joe|pw|", "CONNECT joe|CRV1::st42::777|"}},
        CredentialCase{"DynamicChallengeCancelled", login, crv1Deny, {"keychain-login\tjoe\tpw"},
                       {{"PROMPT challenge st42|Enter the token", "cancel-string"}},
                       {"CONNECT joe|pw|"}, "STATE Disconnecting String Request Cancel"},
        CredentialCase{"ChallengeTextAnswered", login,
                       R"([{"action": "pending", "extra": "CR_TEXT:R,E:Enter PIN", "timeout": 60}])",
                       {"keychain-login\tjoe\tpw"},
                       {{"PROMPT infochallenge infochallenge|Enter PIN", "answer-string\t4321"}},
                       {"CONNECT joe|pw|", "CR_RESPONSE joe||NDMyMQ=="}},
        // The manager's alert, answered "OK": OpenVPN asks again, and the refused login is not
        // sent again by itself but shown in the manager's prompt, which starts from it.
        inTheKeychain({"ARefusedSavedLoginIsToldAndThenShownInThePrompt", login,
                       R"([{"action": "deny", "reason": "bad"}])", {}, {}, {"CONNECT kim|wrong|"},
                       "PROMPT login Auth|kim|wrong", {{keychainLoginRefused, 1}}},
                      {{"username", "kim"}, {"password", "wrong"}}, {{"username", "kim"}, {"password", "wrong"}}),
        CredentialCase{"ARefusedTypedLoginIsToldAndDisconnectEndsTheAttempt", login,
                       R"([{"action": "deny", "reason": "bad"}])", {"alert-answer\tDisconnect"},
                       {{"PROMPT login Auth", "answer-login\tjoe\tnope"}}, {"CONNECT joe|nope|"},
                       "STATE Disconnecting Authentication Failed",
                       {{"ALERT Authentication Failed|The username and/or password entered was incorrect. Please "
                         "reconnect to try again.", 1}}},
        CredentialCase{"PrivateKeyPassPhraseFromThePrompt", login + "key client-encrypted.key\n", "",
                       {"keychain-login\tkim\tpw"}, {{"PROMPT password Private Key", "answer-password\tkey-phrase"}},
                       {"CONNECT kim|pw|"}},
        inTheKeychain({"APassPhraseRememberedAtThePromptAnswersTheNextAttempt", login + "key client-encrypted.key\n", "",
                       {},
                       {{"PROMPT password Private Key", "answer-password-remember\tkey-phrase"},
                        {"STATE Connected", "disconnect"}, {"STATE Disconnected", "status"}, {"STATUS ", "connect"}},
                       {"CONNECT kim|pw|", "CONNECT kim|pw|"}, "STATE Connected",
                       {{"PROMPT password Private Key", 1}, {"KEYCHAIN saved password:Private Key", 1}}},
                      {{"username", "kim"}, {"password", "pw"}}, {{"password:Private Key", "key-phrase"}}),
        inTheKeychain({"AWrongSavedPassPhraseIsDeletedAndToldOnce", login + "key client-encrypted.key\n", "", {},
                       {{"KEYCHAIN delete Private Key", ""}, {"PROMPT password Private Key", "answer-password\tkey-phrase"}},
                       {"CONNECT kim|pw|"}, "STATE Connected", {{"ALERT Verification Failed|", 1}}},
                      {{"username", "kim"}, {"password", "pw"}, {"password:Private Key", "not-it"}},
                      {{"password:Private Key", std::nullopt}}),
        CredentialCase{"AQuoteABackslashAndALineFeedAreOneValue", login, "", {"keychain-login\tjoe\ta\"b\\\\c\\nd"}, {},
                       {"CONNECT joe|a\"b\\cd|"}},
        CredentialCase{"AnAuthenticationTokenLogsInAgainOnARestart", login + "auth-nocache\n",
                       R"([{"action": "accept", "push": ["push \"auth-token tok123\""]}])", {"keychain-login\tjoe\tpw"},
                       // OpenVPN 2.6 keeps the token across its restart and asks nothing; the
                       // connection's own answer with a held token is a unit test's.
                       {{"STATE Connected", "restart"}}, {"CONNECT joe|pw|", "CONNECT joe|tok123|"}},
        externalKey("ExternalRSAKeyOverTLS12", "rsa-id", "1.2"),
        externalKey("ExternalRSAKeyOverTLS13", "rsa-id", "1.3"),
        externalKey("ExternalECKeyOverTLS12", "ec-id", "1.2"),
        externalKey("ExternalECKeyOverTLS13", "ec-id", "1.3"),
        CredentialCase{"AProxysLoginIsLookedUpAtItsHostAndPort", login + "http-proxy 127.0.0.1 8888 stdin basic\n", "",
                       {"keychain-login\tkim\tpw", "keychain-proxy\tHTTP Proxy\t127.0.0.1:8888\tpuser\tppass"}, {},
                       {"CONNECT kim|pw|"}, "STATE Connected", {{"KEYCHAIN proxy HTTP Proxy|127.0.0.1:8888", 1}}, {},
                       "tcp", true},
        CredentialCase{"ATokensIdentityIsChosenAndItsPINTyped",
                       login + "pkcs11-providers " + softhsm + "\npkcs11-id-management\n", "", {"keychain-login\tkim\tpw"},
                       {{"PROMPT chooser SoftHSM", "choose\t0"}, {"PROMPT password ", "answer-password\t1234"}},
                       {"CONNECT kim|pw|"}, "STATE Connected", {{"PROMPT chooser ", 1}}, noFiles, "udp", false, true},
        // The token asks again, without a refusal, when a PIN is wrong: the saved one goes once.
        CredentialCase{"AWrongSavedPINIsSentOnceThenAskedFor",
                       login + "pkcs11-providers " + softhsm + "\npkcs11-id-management\n", "",
                       {"keychain-login\tkim\tpw", "keychain-password\tlab token\t0000"},
                       {{"PROMPT chooser SoftHSM", "choose\t0"}, {"PROMPT password lab token", "answer-password\t1234"}},
                       {"CONNECT kim|pw|"}, "STATE Connected",
                       {{"KEYCHAIN delete lab token", 1},
                        {R"(SENT sendManagementStringToTask {"data":"password \"lab token\" \"0000\"\n"})", 1}},
                       noFiles, "udp", false, true},
        // OpenVPN 2.6 logs no "CKR_PIN_INCORRECT" for a refused PIN: the token asks three
        // times, then the signature fails and OpenVPN ends the attempt.
        CredentialCase{"ATypedWrongPINIsAskedForAgainUntilTheTokenGivesUp", tokenLines, "", {"keychain-login\tkim\tpw"},
                       {{"PROMPT chooser SoftHSM", "choose\t0"},
                        {"PROMPT password lab token", "answer-password\t0000"},
                        {"PROMPT password lab token", "answer-password\t0001"},
                        {"PROMPT password lab token", "answer-password\t0002"}},
                       {}, "STATE Disconnected", {{"PROMPT password lab token", 3}, {"ALERT ", 0}, {"KEYCHAIN ", 0}},
                       noFiles, "udp", false, true},
        tokenPINOncePerConnection(),
        CredentialCase{"AnExpiredIdentityIsRefused", login + "#tamberlyn system-identity \"subject:CN=lab-client\"\n", "",
                       {"keychain-login\tkim\tpw", "identity\t{lab}/expired-id.crt\t{lab}/expired-id.key"}, {}, {},
                       "STATE Disconnecting No Matching System Identity", {}, noFiles}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return info.param.name; });

} // namespace
