// Connections already in the library, opened from the settings window's Connections pane in the
// connection editor, renamed there and saved, then connected from the status menu against a lab
// server set up for each kind of authentication, its keys made here. The save copies every file
// under its fixed name into the connection's folder (mode 0700) and the connection still connects
// with the copies. A new connection from the pane's add menu lands in the library.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using namespace tamberlynrun::test;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

unsigned modeOf(const fs::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A program the test runs for its keys; true when it succeeded.
bool run(const std::vector<std::string>& argv, std::string* output = nullptr)
{
    std::string ignored;
    return netns::run(argv, 20s, output ? output : &ignored) == 0;
}

// The lab's client configuration with its credential lines left out.
std::string labClientLines(const e2e::Lab& lab, const std::vector<std::string>& dropped)
{
    std::string text;
    for (const auto& line : linesOf(readAll(lab.folder() / "client.conf")))
        if (!hasLine(dropped, line.substr(0, line.find(' ')))) text += line + "\n";
    return text;
}

struct Row {
    std::string tag;
    // Makes the server's and the client's keys in the scratch folder; the server's lines,
    // nothing when a key could not be made.
    std::function<std::optional<std::string>(const fs::path& keys)> serverKeys;
    // The commands of the lab's client configuration left out, and the lines put in instead.
    std::vector<std::string> dropped;
    std::vector<std::string> clientLines;
    // Files of the folder before the edit: name -> made from (the lab's folder or the keys').
    std::function<bool(const e2e::Lab& lab, const fs::path& keys, const fs::path& folder)> files;
    // Lines config.conf has after the save, the copies the save made and the lines it has not.
    std::vector<std::string> savedLines;
    std::vector<std::string> copies;
    std::vector<std::string> absentCommands;
    // A connection the lab's server cannot take (static key): openvpn's own check of the saved
    // folder instead of a connection.
    bool optionCheckOnly = false;
};

bool copyLabFiles(const e2e::Lab& lab, const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::error_code error;
    for (const auto& [from, to] : files)
        if (!fs::copy_file(lab.folder() / from, folder / to, fs::copy_options::overwrite_existing, error)) return false;
    return true;
}

bool copyKey(const fs::path& keys, const std::string& from, const fs::path& folder, const std::string& to)
{
    std::error_code error;
    return fs::copy_file(keys / from, folder / to, fs::copy_options::overwrite_existing, error);
}

// The credentials of the lab's client under names the editor does not keep.
const std::vector<std::pair<std::string, std::string>> labCredentials{
    {"ca.crt", "lab-ca.crt"}, {"client.crt", "lab-client.crt"}, {"client.key", "lab-client.key"}};
const std::vector<std::string> credentialCommands{"ca", "cert", "key"};
const std::vector<std::string> credentialLines{"ca lab-ca.crt", "cert lab-client.crt", "key lab-client.key"};

std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string>& more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

const std::vector<std::string> savedCredentials{"ca ca.crt", "cert cert.crt", "key key.key"};
const std::vector<std::string> credentialCopies{"ca.crt", "cert.crt", "key.key"};

std::vector<Row> rows()
{
    auto none = [](const fs::path&) { return std::optional<std::string>(""); };
    auto credentials = [](const e2e::Lab& lab, const fs::path&, const fs::path& folder) {
        return copyLabFiles(lab, folder, labCredentials);
    };
    return {
        {"certkey", none, credentialCommands, credentialLines, credentials, savedCredentials, credentialCopies, {}},
        {"tlsauth",
         [](const fs::path& keys) {
             return run({"openvpn", "--genkey", "secret", (keys / "ta.key").string()})
                        ? "tls-auth " + (keys / "ta.key").string() + " 0\n"
                        : std::optional<std::string>();
         },
         credentialCommands, with(credentialLines, {"tls-auth lab-ta.key 1"}),
         [](const e2e::Lab& lab, const fs::path& keys, const fs::path& folder) {
             return copyLabFiles(lab, folder, labCredentials) && copyKey(keys, "ta.key", folder, "lab-ta.key");
         },
         with(savedCredentials, {"tls-auth ta.key 1"}), with(credentialCopies, {"ta.key"}), {"tls-crypt", "tls-crypt-v2"}},
        {"tlscrypt",
         [](const fs::path& keys) {
             return run({"openvpn", "--genkey", "secret", (keys / "tc.key").string()})
                        ? "tls-crypt " + (keys / "tc.key").string() + "\n"
                        : std::optional<std::string>();
         },
         credentialCommands, with(credentialLines, {"tls-crypt lab-tc.key"}),
         [](const e2e::Lab& lab, const fs::path& keys, const fs::path& folder) {
             return copyLabFiles(lab, folder, labCredentials) && copyKey(keys, "tc.key", folder, "lab-tc.key");
         },
         with(savedCredentials, {"tls-crypt tlscrypt.key"}), with(credentialCopies, {"tlscrypt.key"}),
         {"tls-auth", "tls-crypt-v2"}},
        {"tlscryptv2",
         [](const fs::path& keys) {
             const std::string server = (keys / "v2server.key").string();
             return run({"openvpn", "--genkey", "tls-crypt-v2-server", server}) &&
                            run({"openvpn", "--tls-crypt-v2", server, "--genkey", "tls-crypt-v2-client",
                                 (keys / "v2client.key").string()})
                        ? "tls-crypt-v2 " + server + "\n"
                        : std::optional<std::string>();
         },
         credentialCommands, with(credentialLines, {"tls-crypt-v2 lab-v2.key"}),
         [](const e2e::Lab& lab, const fs::path& keys, const fs::path& folder) {
             return copyLabFiles(lab, folder, labCredentials) && copyKey(keys, "v2client.key", folder, "lab-v2.key");
         },
         with(savedCredentials, {"tls-crypt-v2 tlscryptv2.key"}), with(credentialCopies, {"tlscryptv2.key"}),
         {"tls-auth", "tls-crypt"}},
        {"pkcs12", none, credentialCommands, {"ca lab-ca.crt", "pkcs12 lab.p12"},
         [](const e2e::Lab& lab, const fs::path&, const fs::path& folder) {
             // Without a password: openvpn tries the empty one first, so nothing is asked.
             return copyLabFiles(lab, folder, {{"ca.crt", "lab-ca.crt"}}) &&
                    run({"openssl", "pkcs12", "-export", "-in", (lab.folder() / "client.crt").string(), "-inkey",
                         (lab.folder() / "client.key").string(), "-passout", "pass:", "-out", (folder / "lab.p12").string()});
         },
         {"ca ca.crt", "pkcs12 pkcs.p12"}, {"ca.crt", "pkcs.p12"}, {"cert", "key", "secret"}},
        {"static",
         [](const fs::path& keys) {
             return run({"openvpn", "--genkey", "secret", (keys / "static.key").string()}) ? std::optional<std::string>("")
                                                                                          : std::nullopt;
         },
         {"client", "ca", "cert", "key", "remote-cert-tls"}, {"ifconfig 10.9.0.2 10.9.0.1", "secret lab-static.key 1", "cipher AES-256-CBC"},
         [](const e2e::Lab&, const fs::path& keys, const fs::path& folder) {
             return copyKey(keys, "static.key", folder, "lab-static.key");
         },
         {"secret secret.key 1", "cipher AES-256-CBC"}, {"secret.key"}, {"ca", "cert", "key", "pkcs12", "tls-auth"}, true},
    };
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.tag;
}

class EditedConnectionE2E : public ApplicationRunTest, public ::testing::WithParamInterface<Row> {};

TEST_P(EditedConnectionE2E, SavedInTheEditorWithItsFilesCopiedAndConnectedFromTheMenu)
{
    const Row& row = GetParam();
    const std::string uid = "lab-" + row.tag;
    const std::string name = "Lab " + row.tag;
    const std::string renamed = name + " saved";
    fs::path folder;

    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        // Made under the private /tmp, where the lab's server reads them.
        TemporaryFolder keys("tmb-edited");
        ASSERT_FALSE(keys.path().empty());
        const auto serverLines = row.serverKeys(keys.path());
        ASSERT_TRUE(serverLines) << "the keys could not be made";
        std::ofstream(keys.path() / "server.extra") << *serverLines;
        tamberlynrun::Settings settings{.labName = labName("ed" + row.tag.substr(0, 5))};
        settings.lab.serverExtra = keys.path() / "server.extra";
        settings.library = [&](const e2e::Lab& lab, const fs::path& library) {
            folder = library / uid;
            fs::create_directories(folder);
            std::string text = "#tamberlyn name " + name + "\n" + labClientLines(lab, row.dropped);
            for (const auto& line : row.clientLines) text += line + "\n";
            std::ofstream(folder / "config.conf") << text;
            return row.files(lab, keys.path(), folder);
        };
        ApplicationRun run(settings);
        ASSERT_TRUE(run.start()) << run.error();

        auto listed = openSettings(run, "\"" + name + "\"");
        ASSERT_TRUE(listed && contains(*listed, "\"" + name + "\"")) << (listed ? ::testing::PrintToString(*listed) : "");
        // The library's connection is the first row.
        ASSERT_TRUE(run.mouse("Settings", "double", rowX, firstRowY));
        auto sheet = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Connection"); }, 5s);
        ASSERT_TRUE(sheet && contains(*sheet, "Connection")) << ::testing::PrintToString(*listed);
        ASSERT_EQ(run.control("type Connection\t saved"), ok);
        ASSERT_EQ(run.control("press Connection\tSave"), ok);
        auto menu = run.waitForReply("rows", [&](const auto& lines) { return contains(lines, renamed); }, 10s);
        ASSERT_TRUE(menu && contains(*menu, renamed)) << (menu ? ::testing::PrintToString(*menu) : "") << run.control("alerts")->size();

        const auto saved = linesOf(readAll(folder / "config.conf"));
        for (const auto& line : row.savedLines) EXPECT_TRUE(hasLine(saved, line)) << line << "\n" << readAll(folder / "config.conf");
        for (const auto& command : row.absentCommands)
            for (const auto& line : saved) EXPECT_NE(line.substr(0, line.find(' ')), command) << line;
        for (const auto& copy : row.copies) EXPECT_EQ(modeOf(folder / copy), 0700u) << copy;

        if (row.optionCheckOnly) {
            // The saved folder as openvpn itself reads it, without a device: its options and
            // key taken, the link up and idle, it ends of its own.
            std::string output;
            const int status = run.lab().runInClient({"openvpn", "--cd", folder.string(), "--config", "config.conf",
                                                      "--dev", "null", "--dev-type", "tun", "--ifconfig-noexec",
                                                      "--inactive", "1", "--verb", "3"},
                                                     15s, &output);
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find("Inactivity timeout (--inactive), exiting"), std::string::npos) << output;
            EXPECT_EQ(output.find("Options error"), std::string::npos) << output;
            run.finish();
            leftovers = run.leftovers();
            return;
        }
        ASSERT_TRUE(run.click(renamed));
        auto connected = run.waitForState(uid, "Connected", 30s);
        EXPECT_TRUE(connected && connected->value("state") == "Connected")
            << (connected ? ::testing::PrintToString(connected->log) : "") << run.lab().log();
        ASSERT_TRUE(run.click(renamed));
        auto disconnected = run.waitForState(uid, "Disconnected", 20s);
        EXPECT_TRUE(disconnected && disconnected->value("state") == "Disconnected");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

class NewConnectionE2E : public ApplicationRunTest {};

TEST_F(NewConnectionE2E, MadeFromTheAddMenuLandsInTheLibraryAndItsNameIsThenTaken)
{
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        ApplicationRun run({.labName = labName("ednew")});
        ASSERT_TRUE(run.start()) << run.error();
        const std::string address = run.lab().value("SERVER_ADDRESS");
        const std::string name = "My Connection Lab";
        auto listed = openSettings(run, "\"client\"");
        ASSERT_TRUE(listed && contains(*listed, "\"client\""));

        // The add menu's New Connection…, the name and the server typed, saved.
        const auto fillNew = [&] {
            if (!run.nextMenuChoice("Add", "New Connection…") || run.control("press Settings\t+") != ok) return false;
            auto sheet = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Connection"); }, 5s);
            return sheet && contains(*sheet, "Connection") && run.control("type Connection\t Lab") == ok &&
                   run.control("type-field Connection\t1\t" + address) == ok &&
                   run.control("press Connection\tSave") == ok;
        };
        ASSERT_TRUE(fillNew());
        auto rows = run.waitForReply("rows", [&](const auto& lines) { return contains(lines, name); }, 10s);
        ASSERT_TRUE(rows && contains(*rows, name)) << (rows ? ::testing::PrintToString(*rows) : "");
        std::vector<std::string> made;
        std::string library;
        for (const auto& entry : fs::directory_iterator(run.root() / "home/OpenVPN")) {
            const std::string text = readAll(entry.path() / "config.conf");
            library += entry.path().string() + ":\n" + text;
            if (hasLine(linesOf(text), "#tamberlyn name \"" + name + "\"")) made.push_back(text);
        }
        ASSERT_EQ(made.size(), 1u) << library;
        EXPECT_NE(made.front().find("remote " + address + " 1194"), std::string::npos) << made.front();

        // A second new one under that name is refused and stays open.
        ASSERT_TRUE(fillNew());
        auto alerts = run.waitForReply(
            "alerts", [&](const auto& lines) { return contains(lines, "is already in use"); }, 5s);
        EXPECT_TRUE(alerts && contains(*alerts, "The name '" + name + "' is already in use. Please enter a new name."))
            << (alerts ? ::testing::PrintToString(*alerts) : "");
        auto windows = run.control("windows");
        EXPECT_TRUE(windows && contains(*windows, "Connection"));
        EXPECT_EQ(run.control("press Connection\tCancel"), ok);
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

INSTANTIATE_TEST_SUITE_P(Authentication, EditedConnectionE2E, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.tag; });

} // namespace
