// Failures the user can get past, and the Access Server's scripts, through the real application
// and helper against labs made for them: a server certificate signed with SHA-1 and a server
// that speaks only TLS 1.0 each raise their alert, whose ticked box writes "compat-mode 2.3.0"
// and connects a second later; a server's pushed scripts run as the user answers, whatever the
// imported file says, and as the ticked answer from then on. Every run leaves nothing behind.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "platform/foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace tamberlynrun::test;

const std::string name = ApplicationRun::connectionName;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of the test's own for the lab's inputs, removed with it.
class Inputs : public TemporaryFolder {
public:
    Inputs() : TemporaryFolder("tmb-advice") {}
    const fs::path& folder() const { return path(); }
    fs::path write(const std::string& file, const std::string& content) const
    {
        std::ofstream(folder() / file) << content;
        return folder() / file;
    }
    // openssl in the folder; true when it exits with 0.
    bool openssl(const std::string& arguments) const
    {
        const std::string command = "cd '" + folder().string() + "' && openssl " + arguments + " >openssl.log 2>&1";
        const int status = std::system(command.c_str());
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// A CA (SHA-256), a server certificate it signs with SHA-1 and a client certificate it signs
// with SHA-256; false when openssl failed.
bool makeWeakDigestPKI(const Inputs& pki)
{
    pki.write("server.ext", "extendedKeyUsage = serverAuth\nkeyUsage = digitalSignature, keyEncipherment\n");
    pki.write("client.ext", "extendedKeyUsage = clientAuth\nkeyUsage = digitalSignature\n");
    return pki.openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=Weak-Lab-CA -keyout ca.key -out ca.crt") &&
           pki.openssl("req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr") &&
           pki.openssl("x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha1 "
                       "-extfile server.ext -out server.crt") &&
           pki.openssl("req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr") &&
           pki.openssl("x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha256 "
                       "-extfile client.ext -out client.crt");
}

// The configuration file the library keeps for the connection of that name.
fs::path libraryFile(const ApplicationRun& run, const std::string& connection)
{
    std::error_code ignored;
    for (const auto& folder : fs::directory_iterator(run.root() / "home/OpenVPN", ignored)) {
        const std::string configuration = readFile(folder.path() / "config.conf");
        if (configuration.find("name " + connection + "\n") != std::string::npos) return folder.path() / "config.conf";
    }
    return {};
}

class ApplicationAdviceE2E : public ApplicationRunTest {};

TEST_F(ApplicationAdviceE2E, ATickedTLSAlertWritesCompatModeAndTheNextAttemptConnects)
{
    struct Case {
        const char* tag;
        std::string serverLines;
        std::vector<std::string> clientLines;
        bool weakPKI;
        std::string reason, title;
    };
    const Case cases[] = {
        {"digest", "tls-cert-profile insecure\n", {}, true, "Weak CA", "Error: Insecure Signature Digest Detected"},
        // A client that offers TLS 1.3 lists its versions, and the server refuses them itself; one
        // that offers at most 1.2 gets the server's TLS 1.0 answer and refuses that itself, with
        // OpenSSL's "unsupported protocol", as against an old server.
        {"tls10", "tls-version-max 1.0\ntls-cert-profile insecure\n", {"tls-version-max 1.2"}, false,
         "Unsupported TLS Protocol", "Error: Unsupported TLS Protocol Detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        std::vector<std::string> leftovers;
        {
            helperroot::PrivateEtc etc;
            ASSERT_TRUE(etc.error().empty()) << etc.error();
            Inputs inputs;
            tamberlynrun::Settings settings{.labName = labName(c.tag)};
            settings.lab.serverExtra = inputs.write("server-extra.conf", c.serverLines);
            settings.connectionLines = c.clientLines;
            if (c.weakPKI) {
                ASSERT_TRUE(makeWeakDigestPKI(inputs)) << readFile(inputs.folder() / "openssl.log");
                settings.lab.pki = inputs.folder();
            }
            ApplicationRun run(settings);
            ASSERT_TRUE(run.start()) << run.error();
            // Answered as the user would: OK with the box ticked.
            ASSERT_EQ(run.control("alert " + c.title + "\t0\ton"), ok);
            ASSERT_EQ(run.control("click " + name), ok);
            auto alerts = waitForAlert(run, c.title, 45s);
            ASSERT_TRUE(alerts && contains(*alerts, c.title + "\t"))
                << text(run.connection(name).value_or(tamberlynrun::ConnectionReading{}).log) << run.lab().log();
            auto connected = run.waitForState(name, "Connected", 45s);
            ASSERT_TRUE(connected);
            ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << run.lab().log();
            EXPECT_TRUE(contains(connected->log, c.reason == "Weak CA" ? "Weak CA digest algorithm detected"
                                                                         : "Unsupported TLS protocol detected"))
                << text(connected->log);
            const fs::path saved = libraryFile(run, name);
            EXPECT_NE(readFile(saved).find("compat-mode 2.3.0"), std::string::npos) << readFile(saved);
            const auto shown = alertsNow(run);
            EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [&](const auto& l) { return l.starts_with(c.title + "\t"); }), 1)
                << text(shown);

            ASSERT_EQ(run.control("click " + name), ok);
            auto disconnected = run.waitForState(name, "Disconnected", 30s);
            ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
            run.finish();
            leftovers = run.leftovers();
        }
        EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    }
}

TEST_F(ApplicationAdviceE2E, ACipherTheServerInsistsOnIsLetThroughWhenTickedAndTheNextAttemptConnects)
{
    const std::string title = "Error: Server Encryption Cipher Disallowed";
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        Inputs inputs;
        // The client drops the cipher the server pushes; OpenVPN 2.6 then falls back to BF-CBC,
        // which its list does not allow. It would retry that without end: one try ends the attempt.
        tamberlynrun::Settings settings{.labName = labName("cipher")};
        settings.lab.serverExtra =
            inputs.write("server-extra.conf", "data-ciphers-fallback AES-256-CBC\n");
        settings.connectionLines = {"pull-filter ignore \"cipher\"", "connect-retry-max 1"};
        ApplicationRun run(settings);
        ASSERT_TRUE(run.start()) << run.error();
        ASSERT_EQ(run.control("alert " + title + "\t0\ton"), ok);
        ASSERT_EQ(run.control("click " + name), ok);
        auto alerts = waitForAlert(run, title, 45s);
        ASSERT_TRUE(alerts && contains(*alerts, title + "\t"))
            << text(run.connection(name).value_or(tamberlynrun::ConnectionReading{}).log) << run.lab().log();
        EXPECT_TRUE(contains(*alerts, "encryption cipher (BF-CBC) that is disallowed")) << text(*alerts);
        auto connected = run.waitForState(name, "Connected", 45s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << run.lab().log();
        const std::string saved = readFile(libraryFile(run, name));
        EXPECT_NE(saved.find("data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:BF-CBC"), std::string::npos)
            << saved;

        ASSERT_EQ(run.control("click " + name), ok);
        auto disconnected = run.waitForState(name, "Disconnected", 30s);
        ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

// The server's echo lines for one entry, its value cut into pieces of one key.
std::string echoLines(const std::string& key, const std::string& entryName, const std::string& value)
{
    const auto b64 = [](const std::string& t) {
        return platform::base64Encode({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    };
    const std::string data = b64(entryName) + "." + b64(value);
    std::string lines;
    for (std::size_t at = 0, index = 0; at < data.size(); at += 120, ++index)
        lines += "push \"echo " + key + ":" + std::to_string(index) + ":" + data.substr(at, 120) + "\"\n";
    return lines;
}

TEST_F(ApplicationAdviceE2E, TheAccessServersScriptsRunAsTheRememberedAnswerOrTheUserSays)
{
    // Long enough to come in several echo lines.
    const std::string connectScript = "#!/bin/bash\n# " + std::string(300, 'x') +
                                      "\nprintf '%s' \"$TMB_MARK\" > connect.marker\n";
    const std::string disconnectScript = "#!/bin/bash\nprintf done > disconnect.marker\nexit 3\n";
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        Inputs inputs;
        tamberlynrun::Settings settings{.labName = labName("asscript")};
        settings.lab.serverExtra = inputs.write(
            "server-extra.conf", echoLines("101", "script.mac.user.connect", connectScript) +
                                     echoLines("102", "script.mac.user.disconnect", disconnectScript) +
                                     echoLines("103", "script_env.mac.TMB_MARK", "pushed by the lab"));
        settings.connectionLines = {"#tamberlyn runopenvpnasscript allow"};
        ApplicationRun run(settings);
        ASSERT_TRUE(run.start()) << run.error();

        const std::string question = "Allow OpenVPN-AS Script To Run?";
        const auto questionsShown = [&] {
            const auto alerts = alertsNow(run);
            return std::count_if(alerts.begin(), alerts.end(),
                                 [&](const std::string& line) { return line.starts_with(question + "\t"); });
        };
        struct Case {
            std::string connection;
            std::string imported;  // the answer the imported file carries; empty: imported before
            std::string answer;    // the user's button, "\ton" ticking the box; empty: no question
            bool runs = false;
            std::string saved;     // the answer the library file then holds
        };
        const Case cases[] = {
            // The file's answer is not the user's: each imported connection asks, whatever it carries.
            {name, "allow", "0\ton", true, "allow"},
            {"deny", "deny", "1\ton", false, "deny"},
            {"ask", "ask", "0\ton", true, "allow"},
            // The user's ticked answer holds from then on.
            {name, "", "", true, "allow"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.connection + " " + c.imported);
            if (c.connection != name) {
                for (const char* file : {"ca.crt", "client.crt", "client.key"}) {
                    std::error_code ignored;
                    fs::copy_file(run.lab().folder() / file, run.root() / "import" / file, fs::copy_options::skip_existing,
                                  ignored);
                }
                const fs::path file = run.root() / "import" / (c.connection + ".conf");
                std::ofstream(file) << readFile(run.lab().folder() / "client.conf")
                                    << "#tamberlyn runopenvpnasscript " << c.imported << "\n";
                fs::permissions(file, fs::perms(0644));
                ASSERT_EQ(run.control("open " + file.string()), ok);
                ASSERT_TRUE(run.waitForReply("rows", [&](const auto& rows) { return contains(rows, c.connection); }, 20s));
            }
            if (!c.answer.empty()) ASSERT_EQ(run.control("alert " + question + "\t" + c.answer), ok);
            const fs::path saved = libraryFile(run, c.connection);
            ASSERT_FALSE(saved.empty());
            const std::string before = readFile(saved);
            if (!c.imported.empty()) EXPECT_EQ(before.find("runopenvpnasscript"), std::string::npos) << before;
            const fs::path folder = saved.parent_path();
            for (const char* marker : {"connect.marker", "disconnect.marker"}) {
                std::error_code ignored;
                fs::remove(folder / marker, ignored);
            }
            const auto questionsBefore = questionsShown();

            ASSERT_EQ(run.control("click " + c.connection), ok);
            auto connected = run.waitForState(c.connection, "Connected", 45s);
            ASSERT_TRUE(connected);
            ASSERT_EQ(connected->value("state"), "Connected") << text(connected->log) << run.lab().log();
            EXPECT_EQ(readFile(folder / "connect.marker"), c.runs ? "pushed by the lab" : "") << text(connected->log);
            EXPECT_EQ(questionsShown() - questionsBefore, c.answer.empty() ? 0 : 1) << text(alertsNow(run));

            ASSERT_EQ(run.control("click " + c.connection), ok);
            auto disconnected = run.waitForState(c.connection, "Disconnected", 30s);
            ASSERT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
            EXPECT_EQ(fs::exists(folder / "disconnect.marker"), c.runs);
            EXPECT_EQ(contains(disconnected->log, "The OpenVPN-AS script disconnect terminated with an exit status of 3"),
                      c.runs)
                << text(disconnected->log);
            const std::string after = readFile(saved);
            EXPECT_NE(after.find("runopenvpnasscript " + c.saved + "\n"), std::string::npos) << after;
            if (c.answer.empty()) EXPECT_EQ(after, before);
            EXPECT_FALSE(fs::exists(folder / "openvpnas-mac-user-connect.script") && !c.runs);
            EXPECT_EQ(questionsShown() - questionsBefore, c.answer.empty() ? 0 : 1) << "the disconnect asks no more";
        }
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
