// The application steered from outside: "tamberlyn://" links handed by a second start, signed
// links of the managed edition that bring a whole connection, and tamberlynctl's requests.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "platform/foundation/URL.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tamberlynrun::ApplicationRun;
using tamberlynrun::test::contains;

// Steers a running application from a second process and checks what it does. Requests go in as
// links through secondStart or as tamberlynctl commands through a shell; the results come back as
// connection readings, the global log, the menu rows and the lab server's log. Acceptance of a
// request and its effect are checked apart, because a status of 0 or an "OK" comes back even when
// the connection does not move. Each test starts its run inside a block, finishes it, collects the
// leftovers and checks them once the run and the private etc are destroyed.
const std::string name = ApplicationRun::connectionName;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signature goes into a link without percent encoding, and slashes separate a link's parts, so
// the URL-safe alphabet, which has no slash, is needed here.
std::string b64(const std::string& bytes)
{
    return corvantis::base64URLSafeEncodedString(corvantis::Data(bytes.begin(), bytes.end()));
}

std::string quoted(const std::string& text)
{
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Output {
    // Stays -1 when the pipe cannot be opened, so that a command that never ran is not taken for
    // one that exited with 0.
    int status = -1;
    std::string text;
};

// A shell command's status and its standard output (and error, with "2>&1").
Output shell(const std::string& command)
{
    Output out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    // Reads to the end of the output before pclose waits for the command; a command with more
    // output than the pipe holds would otherwise block while writing.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.text.append(buffer, n);
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// tamberlynctl as the application's user, or as another one.
Output ctl(const ApplicationRun& run, const std::string& request, const std::string& prefix = "")
{
    const std::string tool = std::string(TAMBERLYN_APP_BUNDLE) + "/Contents/MacOS/tamberlynctl";
    // The request is left unquoted so that the shell splits it: "connect-entry 0" arrives as two
    // arguments. The prefix stands before env, so a program such as setpriv wraps the whole
    // command. Error output is merged into the text, which the tests for refused requests read.
    return shell(prefix + "env XDG_RUNTIME_DIR=" + quoted((run.root() / "xdg").string()) + " " + tool + " " + request + " 2>&1");
}

// What the application wrote since the last call, for a failure's message.
std::string output(ApplicationRun& run)
{
    // Collecting ends at the first wait of 200 ms that brings no line, so a chatty application
    // prolongs the call.
    std::string text;
    while (auto line = run.application().readLine(200ms)) text += *line + "\n";
    return text;
}

// Polls every 200 ms until the period is over. A connection that cannot be read counts as having
// left the state, and the first such reading ends the wait with false.
bool stays(const ApplicationRun& run, const std::string& connection, const std::string& state, std::chrono::milliseconds period)
{
    const auto end = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < end) {
        auto reading = run.connection(connection);
        if (!reading || reading->value("state") != state) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Gives the arguments of the first line that starts with the command, or an empty string if there
// is none. The space added to the command keeps "remote" from matching "remote-cert-tls server";
// "proto udp" gives "udp".
std::string lineOf(const std::string& configuration, const std::string& command)
{
    std::istringstream in(configuration);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(command + " ")) return line.substr(command.size() + 1);
    return {};
}

class OutsideControlE2E : public tamberlynrun::test::ApplicationRunTest {};

TEST_F(OutsideControlE2E, LinksConnectAndDisconnectOnlyWithURLControlOn)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun off({.labName = labName("urloff")});
        ASSERT_TRUE(off.start()) << off.error();
        // The second start exits with 0 although URL control is off: the status covers the handing
        // over, and only the state, watched for 3 s, shows that the link was ignored.
        EXPECT_EQ(off.secondStart({"tamberlyn://connect/" + name}), 0);
        EXPECT_TRUE(stays(off, name, "Disconnected", 3s));
        off.finish();
        leftovers = off.leftovers();

        // The same link is tried on a new run that differs in its application arguments, so the
        // setting accounts for the different outcome.
        ApplicationRun on({.labName = labName("urlon"), .applicationArguments = {"-AllowURLControl", "YES"}});
        ASSERT_TRUE(on.start()) << on.error();
        EXPECT_EQ(on.secondStart({"tamberlyn://connect/" + name}), 0);
        auto reading = on.waitForState(name, "Connected", 30s);
        ASSERT_TRUE(reading && reading->value("state") == "Connected")
            << output(on) << (reading ? ::testing::PrintToString(reading->log) + reading->value("state") : std::string("no reading"));
        // The slash at the end belongs to the test: a link written this way must still name the
        // connection.
        EXPECT_EQ(on.secondStart({"tamberlyn://disconnect/" + name + "/"}), 0);
        reading = on.waitForState(name, "Disconnected", 20s);
        ASSERT_TRUE(reading && reading->value("state") == "Disconnected");
        EXPECT_TRUE(reading->value("reason") == "URL Control" || contains(reading->log, "URL Control"))
            << reading->value("reason");
        on.finish();
        // Added to the first run's leftovers, so the one check at the end covers both runs.
        for (auto& left : on.leftovers()) leftovers.push_back(left);
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

TEST_F(OutsideControlE2E, SignedLinksImportAOneTimeConnectionAndEveryFailureIsLogged)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("signed"),
                            .managedEdition = true,
                            .lab = {.mode = "client-auth"},
                            .applicationArguments = {"-AllowURLControl", "YES"}});
        ASSERT_TRUE(run.start()) << run.error();
        // The key pairs live under the run's root, apart from the place where the application
        // looks for the public key, so the test decides when that key appears.
        const fs::path keys = run.root() / "keys";
        fs::create_directories(keys);
        auto path = [&](const std::string& file) { return quoted((keys / file).string()); };
        ASSERT_EQ(shell("openssl genrsa -out " + path("key.pem") + " 2048 2>/dev/null").status, 0);
        ASSERT_EQ(shell("openssl genrsa -out " + path("other.pem") + " 2048 2>/dev/null").status, 0);
        ASSERT_EQ(shell("openssl rsa -in " + path("key.pem") + " -pubout -out " + path("public.pem") + " 2>/dev/null").status, 0);
        // Signs the encoded command exactly as it stands in the link, without the scheme, the
        // slash before the signature or a newline. The temporary stream closes at the end of its
        // statement, so the bytes are on disk before openssl reads them.
        auto sign = [&](const std::string& command, const std::string& key) {
            std::ofstream(keys / "command", std::ios::binary) << command;
            shell("openssl dgst -sha1 -sign " + path(key) + " -out " + path("sig") + " " + path("command"));
            return b64(readFile(keys / "sig"));
        };
        // Encodes each part on its own and joins them with slashes, giving for instance
        // launch-explicit/disconnect/linked. An empty part in the middle still gets its slash, so
        // the parts after it keep their positions.
        auto encoded = [](const std::vector<std::string>& parts) {
            std::string text;
            for (const auto& part : parts) text += (text.empty() ? "" : "/") + platform::percentEncode(part, "");
            return text;
        };

        const std::string client = readFile(run.lab().folder() / "client.conf");
        std::istringstream remote(lineOf(client, "remote"));
        std::string host, port;
        remote >> host >> port;
        // Host, port, protocol, certificates and key are taken from the lab's own client files, so
        // that the link can really connect to the lab server. The connection is called "linked", a
        // name the run does not have before the import.
        const std::vector<std::string> connect = {
            "launch-explicit", "connect", "linked", "tun", host + ":" + port + ":" + lineOf(client, "proto"), "link-user", "link-pass",
            b64(readFile(run.lab().folder() / "client.crt")), b64(readFile(run.lab().folder() / "client.key")), "",
            b64(readFile(run.lab().folder() / "ca.crt")), "nobind\nremote-cert-tls server\nverb 3"};
        const std::string command = encoded(connect);
        const std::string signature = sign(command, "key.pem");

        // Each failure, before the key is in place and after.
        auto changed = connect;
        // Part 3 is the "tun" of the original, whose signature is reused below, so a single
        // changed word has to break the match.
        changed[3] = "tap";
        struct Case {
            std::string link;
            std::string line;
            bool withKey;
        };
        // The order matters: the first case needs the public key to be absent, and once the second
        // has copied it, it stays for the later cases and for the valid links after the loop. The
        // last case puts an @ before the signature, a character outside the base64 alphabet, so it
        // fails in decoding and not in the comparison.
        const std::vector<Case> cases = {
            {"tamberlyn://" + command + "/" + signature, "Link error: Could not verify signature: public key not found", false},
            {"tamberlyn://" + encoded(changed) + "/" + signature, "Link error: Command did not match signature", true},
            {"tamberlyn://" + command + "/" + signature.substr(0, 100), "Link error: Command did not match signature", true},
            {"tamberlyn://" + command + "/" + sign(command, "other.pem"), "Link error: Command did not match signature", true},
            {"tamberlyn://" + command + "/@" + signature, "Link error: could not b64decode the signature", true},
        };
        const fs::path publicKey = run.root() / "home/uri_verify.pem";
        for (const auto& c : cases) {
            if (c.withKey) fs::copy_file(keys / "public.pem", publicKey, fs::copy_options::overwrite_existing);
            // Three cases expect the same line, so only entries added after this point count;
            // otherwise the first match would satisfy the other two.
            const auto before = run.globalLog().size();
            EXPECT_EQ(run.secondStart({c.link}), 0) << c.line;
            bool logged = false;
            for (int i = 0; i < 50 && !logged; ++i, std::this_thread::sleep_for(100ms)) {
                const auto log = run.globalLog();
                // The size is compared first because stepping past the end of a shorter log would
                // be undefined. The step in the loop header sleeps 100 ms, so 50 tries give the
                // line about 5 s.
                logged = log.size() > before && contains(std::vector<std::string>(log.begin() + before, log.end()), c.line);
            }
            EXPECT_TRUE(logged) << c.line << "\n" << ::testing::PrintToString(run.globalLog());
        }
        EXPECT_TRUE(stays(run, name, "Disconnected", 0ms));

        // Kept to show at the end that the import and its removal leave the menu with as many rows
        // as before.
        const auto rowsBefore = run.control("rows").value_or(std::vector<std::string>{});
        // The command and signature of the first case again: what failed for want of the key must
        // now import the connection and bring it up.
        EXPECT_EQ(run.secondStart({"tamberlyn://" + command + "/" + signature}), 0);
        auto reading = run.waitForState("linked", "Connected", 40s);
        ASSERT_TRUE(reading && reading->value("state") == "Connected")
            << (reading ? reading->value("state") : "no connection") << "\n" << run.lab().log();
        // The names are matched with their quotes in the server's log, which shows that the
        // credentials in the link reached the server whole.
        EXPECT_TRUE(contains(run.lab().authLog(), "\"link-user\"") && contains(run.lab().authLog(), "\"link-pass\""))
            << ::testing::PrintToString(run.lab().authLog());
        EXPECT_TRUE(contains(run.control("rows").value_or(std::vector<std::string>{}), "linked"));

        const std::vector<std::string> disconnect = {"launch-explicit", "disconnect", "linked"};
        // Each signature covers one command text, so the disconnect link needs its own and cannot
        // borrow that of the connect link.
        EXPECT_EQ(run.secondStart({"tamberlyn://" + encoded(disconnect) + "/" + sign(encoded(disconnect), "key.pem")}), 0);
        std::vector<std::string> rows;
        for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
            // An unanswered request reads as an empty list and would end the wait as if the row
            // had gone; the comparison with rowsBefore tells the two apart as long as that list
            // held rows.
            rows = run.control("rows").value_or(std::vector<std::string>{});
            if (!contains(rows, "linked")) break;
        }
        EXPECT_FALSE(contains(rows, "linked")) << ::testing::PrintToString(rows);
        EXPECT_EQ(rows.size(), rowsBefore.size()) << ::testing::PrintToString(rows);
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

TEST_F(OutsideControlE2E, TamberlynctlDrivesTheRunningApplication)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("ctl"), .managedEdition = true});
        ASSERT_TRUE(run.start()) << run.error();

        const auto check = ctl(run, "install-check");
        EXPECT_EQ(check.status, 0);
        EXPECT_TRUE(check.text.starts_with("Tamberlyn (Managed) ")) << check.text;
        EXPECT_TRUE(check.text.ends_with("\nOK\n")) << check.text;

        // Connect is refused between sleep and wake.
        ASSERT_EQ(run.control("sleep"), tamberlynrun::test::ok);
        // The reply is "OK" even here, where nothing may connect, so the state is watched for 2 s
        // afterwards.
        EXPECT_EQ(ctl(run, "connect " + name).text, "OK\n");
        EXPECT_TRUE(stays(run, name, "Disconnected", 2s));
        ASSERT_EQ(run.control("wake"), tamberlynrun::test::ok);

        std::optional<tamberlynrun::ConnectionReading> reading;
        // An "OK" does not prove that the connection is coming up, so after waking the request is
        // repeated up to ten times, each with 5 s to reach Connected.
        for (int i = 0; i < 10 && !(reading && reading->value("state") == "Connected"); ++i) {
            EXPECT_EQ(ctl(run, "connect " + name).text, "OK\n");
            reading = run.waitForState(name, "Connected", 5s);
        }
        ASSERT_TRUE(reading && reading->value("state") == "Connected");

        // The connected time counts whole seconds.
        std::this_thread::sleep_for(1500ms);
        const auto list = ctl(run, "list");
        EXPECT_EQ(list.status, 0);
        // With exceptions turned off, bad input gives a discarded value that is no array, so the
        // assertion below fails and prints the text instead of the test ending in an exception.
        const auto parsed = nlohmann::json::parse(list.text, nullptr, false);
        ASSERT_TRUE(parsed.is_array() && parsed.size() == 1) << list.text;
        const auto& entry = parsed[0];
        // Ten of the twelve keys have their values checked; the two IPv6 ones need only be
        // present, as they may be empty on this connection. A key added to the tool's list has to
        // be counted here too.
        EXPECT_EQ(entry.size(), 12u);
        EXPECT_EQ(entry.value("name", ""), name);
        EXPECT_EQ(entry.value("state", ""), "Connected");
        EXPECT_FALSE(entry.value("IPv4Address", "").empty());
        // The default "-" makes a missing key fail, whereas an empty default would pass, since
        // every text starts with the empty string.
        EXPECT_TRUE(reading->value("ipv4").starts_with(entry.value("IPv4Address", "-"))) << reading->value("ipv4");
        EXPECT_EQ(entry.value("networkInterface", ""), reading->value("interface"));
        EXPECT_FALSE(entry.value("serverIPv4Address", "").empty());
        EXPECT_FALSE(entry.value("serverAddress", "").empty());
        EXPECT_FALSE(entry.value("timeConnected", "").empty());
        EXPECT_FALSE(entry.value("trafficInTotal", "").empty());
        EXPECT_FALSE(entry.value("trafficOutTotal", "").empty());
        EXPECT_NE(entry.value("configuration", "").find("remote "), std::string::npos);
        for (const char* key : {"IPv6Address", "serverIPv6Address"}) EXPECT_TRUE(entry.contains(key)) << key;

        const auto log = ctl(run, "global-log");
        EXPECT_EQ(log.status, 0);
        EXPECT_TRUE(log.text.starts_with("Static Log:\n")) << log.text.substr(0, 200);
        EXPECT_TRUE(log.text.ends_with("\nEnd Static Log\n\n"));

        // Entry 0 is the only connection, as the list above had one element, so the state of the
        // named connection shows the effect of the requests by index and of those for all.
        EXPECT_EQ(ctl(run, "disconnect-entry 0").text, "OK\n");
        reading = run.waitForState(name, "Disconnected", 20s);
        ASSERT_TRUE(reading && reading->value("state") == "Disconnected");
        EXPECT_EQ(ctl(run, "connect-entry 0").text, "OK\n");
        reading = run.waitForState(name, "Connected", 30s);
        ASSERT_TRUE(reading && reading->value("state") == "Connected");
        EXPECT_EQ(ctl(run, "disconnect-all").text, "OK\n");
        reading = run.waitForState(name, "Disconnected", 20s);
        ASSERT_TRUE(reading && reading->value("state") == "Disconnected");
        // The cause may stand in the log or in the reading's reason, and either is accepted.
        EXPECT_TRUE(contains(reading->log, "AppleScript Disconnect") || reading->value("reason") == "AppleScript Disconnect");
        EXPECT_EQ(ctl(run, "connect-all").text, "OK\n");
        reading = run.waitForState(name, "Connected", 30s);
        ASSERT_TRUE(reading && reading->value("state") == "Connected");
        EXPECT_EQ(ctl(run, "disconnect " + name).text, "OK\n");
        reading = run.waitForState(name, "Disconnected", 20s);
        EXPECT_TRUE(reading && reading->value("state") == "Disconnected");
        // A name or a request that does not exist fails, so that scripts can tell.
        const auto nobody = ctl(run, "connect nobody-has-this-name");
        // The statuses are kept distinct for scripts: 3 for a name that matches nothing, 2 for an
        // unknown request and, further below, 1 when no application is running.
        EXPECT_EQ(nobody.status, 3) << nobody.text;
        EXPECT_TRUE(nobody.text.starts_with("NONE\n")) << nobody.text;
        const auto unknown = ctl(run, "frobnicate " + name);
        EXPECT_EQ(unknown.status, 2) << unknown.text;
        EXPECT_TRUE(unknown.text.starts_with("REFUSED\n")) << unknown.text;

        // Another user reaches no instance.
        const auto other = ctl(run, "list", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
        // The call has to fail, and no opening bracket may appear either, which would mean that
        // part of the connection list had been printed.
        EXPECT_NE(other.status, 0) << other.text;
        EXPECT_EQ(other.text.find('['), std::string::npos) << other.text;
        const fs::path runtime = run.root() / "xdg";
        run.finish();
        leftovers = run.leftovers();
        // The same command as ctl builds, with the same runtime folder, now that the application
        // has finished: the tool must say so rather than hang or start one.
        const auto gone = shell("env XDG_RUNTIME_DIR=" + quoted(runtime.string()) + " " + std::string(TAMBERLYN_APP_BUNDLE) +
                                "/Contents/MacOS/tamberlynctl list 2>&1");
        EXPECT_EQ(gone.status, 1) << gone.text;
        EXPECT_NE(gone.text.find("not running"), std::string::npos) << gone.text;
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

} // namespace
