// Connections already in the library, opened from the settings window's Connections pane in the
// connection editor, renamed there and saved, then connected from the status menu against a lab
// server set up for each kind of authentication, its keys made here. The save copies every file
// under its fixed name into the connection's folder (mode 0700) and the connection still connects
// with the copies. A new connection from the pane's add menu lands in the library.
#include "tools/run/ApplicationRun.hpp"
#include "tools/run/tests/ApplicationRunTest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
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

// A view's rectangle in its window (points, y up), from a tree dump of the window's content.
struct WindowRect {
    double x = 0, y = 0, width = 0, height = 0;
    int midX() const { return static_cast<int>(x + width / 2); }
    int midY() const { return static_cast<int>(y + height / 2); }
};

// The first view whose dump line holds `piece`, its frame taken through each superview's (a
// flipped one counts from its top).
std::optional<WindowRect> windowRectOf(const std::vector<std::string>& tree, const std::string& piece)
{
    struct Node {
        WindowRect frame;
        bool flipped = false;
    };
    std::vector<Node> chain;
    for (const auto& line : tree) {
        const auto indent = line.find_first_not_of(' ');
        const auto open = line.find(" (");
        const auto close = line.find(')', open);
        if (indent == std::string::npos || open == std::string::npos || close == std::string::npos) continue;
        Node node;
        if (std::sscanf(line.c_str() + open, " (%lf, %lf, %lf, %lf)", &node.frame.x, &node.frame.y, &node.frame.width,
                        &node.frame.height) != 4)
            continue;
        const std::string flags = line.substr(close + 1, 16);
        node.flipped = flags.starts_with(" flipped") || flags.starts_with(" hidden flipped");
        chain.resize(std::min(chain.size(), indent / 2));
        chain.push_back(node);
        if (line.find(piece) == std::string::npos) continue;
        WindowRect r = node.frame;
        for (std::size_t i = chain.size() - 1; i-- > 0;) {
            const Node& parent = chain[i];
            if (parent.flipped) r.y = parent.frame.height - r.y - r.height;
            r.x += parent.frame.x;
            r.y += parent.frame.y;
        }
        return r;
    }
    return std::nullopt;
}

// The selected tab of the window's tab view, -1 when none shows.
int selectedTab(const ApplicationRun& run, const std::string& window)
{
    for (const auto& line : run.control("tree " + window).value_or(std::vector<std::string>{}))
        if (line.find("TabView (") != std::string::npos)
            if (const auto at = line.find(" selected="); at != std::string::npos) return std::atoi(line.c_str() + at + 10);
    return -1;
}

// Shows the tab of that index as a user finds it: clicks along the tab strip from its middle
// towards the wanted tab, in steps smaller than any tab.
bool selectTab(const ApplicationRun& run, const std::string& window, int wanted)
{
    const auto tabs = windowRectOf(run.control("tree " + window).value_or(std::vector<std::string>{}), "TabView (");
    if (!tabs) return false;
    const int y = static_cast<int>(tabs->y + tabs->height - 12);
    int x = tabs->midX();
    for (int step = 0; step < 80; ++step) {
        if (!run.mouse(window, "click", x, y)) return false;
        const int shown = selectedTab(run, window);
        if (shown == wanted) return true;
        x += shown < wanted ? 8 : -8;
        if (x < tabs->x || x > tabs->x + tabs->width) return false;
    }
    return false;
}

// The routes of the client namespace's table for `destination` ("-6" for IPv6); empty when none.
std::string routesTo(const e2e::Lab& lab, const std::string& family, const std::string& destination)
{
    std::string shown;
    lab.runInClient({"ip", family, "route", "show", destination}, 5s, &shown);
    return shown;
}

class EditedRoutesE2E : public ApplicationRunTest {};

// Routes added with the Networking tab's + button (one IPv4, one IPv6 chosen in the add-route
// window) are saved as route commands and put into the tunnel's table by the connection; the −
// button takes the selected one out again.
TEST_F(EditedRoutesE2E, AddedInTheEditorAreSavedAndRoutedAndDeletedAgain)
{
    const std::string uid = "lab-routes", name = "Lab routes";
    const std::string ipv4Route = "route 10.77.0.0 255.255.255.0 default default";
    const std::string ipv6Route = "route-ipv6 fd00:77::/64 default default";
    fs::path folder;
    std::vector<std::string> leftovers;
    {
        helperroot::PrivateEtc etc;
        ASSERT_TRUE(etc.error().empty()) << etc.error();
        TemporaryFolder extra("tmb-routes");
        ASSERT_FALSE(extra.path().empty());
        // The tunnel has IPv6 too, which an IPv6 route needs.
        std::ofstream(extra.path() / "server.extra") << "server-ipv6 fd00:8::/64\n";
        tamberlynrun::Settings settings{.labName = labName("edroutes")};
        settings.lab.serverExtra = extra.path() / "server.extra";
        settings.library = [&](const e2e::Lab& lab, const fs::path& library) {
            folder = library / uid;
            fs::create_directories(folder);
            std::string text = "#tamberlyn name " + name + "\n" + labClientLines(lab, credentialCommands);
            for (const auto& line : credentialLines) text += line + "\n";
            std::ofstream(folder / "config.conf") << text;
            return copyLabFiles(lab, folder, labCredentials);
        };
        ApplicationRun run(settings);
        ASSERT_TRUE(run.start()) << run.error();
        const auto savedLines = [&] { return linesOf(readAll(folder / "config.conf")); };

        const auto openEditor = [&] {
            auto listed = openSettings(run, "\"" + name + "\"");
            if (!listed || !contains(*listed, "\"" + name + "\"") || !run.mouse("Settings", "double", rowX, firstRowY)) return false;
            auto sheet = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Connection"); }, 5s);
            return sheet && contains(*sheet, "Connection") && selectTab(run, "Connection", 3);
        };
        // The add-route window from +, filled and added; the IP version chosen from its pop-up.
        const auto addRoute = [&](const std::string& version, const std::string& route, const std::string& mask) {
            if (run.control("press Connection\t+") != ok) return false;
            auto up = run.waitForReply("windows", [](const auto& titles) { return contains(titles, "Add Route"); }, 5s);
            if (!up || !contains(*up, "Add Route")) return false;
            const auto menu = windowRectOf(run.control("tree Add Route").value_or(std::vector<std::string>{}), "id=ipVersionMenu");
            return menu && run.nextMenuChoice("ipVersionMenu", version) &&
                   run.mouse("Add Route", "click", menu->midX(), menu->midY()) &&
                   run.control("type-field Add Route\t0\t" + route) == ok &&
                   run.control("type-field Add Route\t1\t" + mask) == ok && run.control("press Add Route\tAdd") == ok;
        };
        // The press answers once the click, and so the save, is done.
        const auto save = [&](const std::function<bool(const std::vector<std::string>&)>& done) {
            return run.control("press Connection\tSave") == ok && done(savedLines());
        };

        ASSERT_TRUE(openEditor());
        ASSERT_TRUE(addRoute("IPv4", "10.77.0.0", "24"));
        ASSERT_TRUE(addRoute("IPv6", "fd00:77::", "64"));
        auto windows = run.control("windows");
        ASSERT_TRUE(windows && !contains(*windows, "Add Route")) << (windows ? text(*windows) : "");
        ASSERT_TRUE(save([&](const auto& lines) { return hasLine(lines, ipv6Route); })) << readAll(folder / "config.conf");
        EXPECT_TRUE(hasLine(savedLines(), ipv4Route)) << readAll(folder / "config.conf");

        ASSERT_TRUE(run.click(name));
        auto connected = run.waitForState(uid, "Connected", 30s);
        ASSERT_TRUE(connected && connected->value("state") == "Connected")
            << (connected ? ::testing::PrintToString(connected->log) : "") << run.lab().log();
        EXPECT_NE(routesTo(run.lab(), "-4", "10.77.0.0/24"), "");
        EXPECT_NE(routesTo(run.lab(), "-6", "fd00:77::/64"), "");
        ASSERT_TRUE(run.click(name));
        auto disconnected = run.waitForState(uid, "Disconnected", 20s);
        EXPECT_TRUE(disconnected && disconnected->value("state") == "Disconnected");

        // The IPv4 row (the first) selected and deleted; the IPv6 route stays.
        ASSERT_TRUE(openEditor());
        const auto cell = windowRectOf(run.control("tree Connection").value_or(std::vector<std::string>{}), "\"10.77.0.0\"");
        ASSERT_TRUE(cell);
        ASSERT_TRUE(run.mouse("Connection", "click", cell->midX(), cell->midY()));
        ASSERT_EQ(run.control("press Connection\t−"), ok);
        ASSERT_TRUE(save([&](const auto& lines) { return !hasLine(lines, ipv4Route); })) << readAll(folder / "config.conf");
        EXPECT_TRUE(hasLine(savedLines(), ipv6Route)) << readAll(folder / "config.conf");
        run.finish();
        leftovers = run.leftovers();
    }
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
}

INSTANTIATE_TEST_SUITE_P(Authentication, EditedConnectionE2E, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.tag; });

} // namespace
