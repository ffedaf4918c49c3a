// The control socket's requests and the hand-over from a second start.
#include "Tamberlyn/App/ControlSocket.hpp"
#include "Tamberlyn/App/ControlTestDriver.hpp"
#include "tests/support/app/ShellTestSupport.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/Window.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tamberlyn;
using Kind = ControlMessage::Kind;

// Checks the path of a request from its text line through parseControlMessage() to the reply, and
// who may send one. The parser tests compare lines with expected messages directly; the socket
// tests listen in a temporary runtime directory and send from a worker thread or a child process,
// because requests that reach the application are answered on the main thread, which has to keep
// its run loop turning meanwhile. Other tests cover the folder the socket lives in and the exit
// status of tamberlynctl. The last one skips the socket and hands parsed test commands to
// ControlSocket::handle() with a headless window.
TEST(ControlMessage, RequestLinesAndWhatIsNoRequest)
{
    struct Case {
        std::string line;
        std::optional<ControlMessage> message;
    };
    // Where the tabs split a line depends on the command. An alert is read from its end: "A\tB\t2"
    // is title "A\tB" and button 2, and "on" is a flag only after the button number, so in
    // "A\ton\t1" it belongs to the title. A png path follows the last tab. Text to type follows
    // the first tab, so "A\tB\tC" types "B\tC". For type-field the number is stored one higher, 0
    // as 1 and 1 as 2, which leaves 0 for a plain type without a field.
    const std::vector<Case> cases = {
        {"open tamberlyn://connect/Office", ControlMessage{Kind::open, "tamberlyn://connect/Office", 0}},
        {"open /home/a b/c.ovpn\r", ControlMessage{Kind::open, "/home/a b/c.ovpn", 0}},
        {"rows", ControlMessage{Kind::rows, "", 0}},
        {"choose Quit Tamberlyn", ControlMessage{Kind::choose, "Quit Tamberlyn", 0}},
        {"alert Are you sure?\t1", ControlMessage{Kind::alert, "Are you sure?", 1}},
        {"alert A\tB\t2", ControlMessage{Kind::alert, "A\tB", 2}},
        {"alert Allow?\t0\ton", ControlMessage{Kind::alert, "Allow?", 0, "", "", true}},
        {"alert A\ton\t1", ControlMessage{Kind::alert, "A\ton", 1}},
        {"sleep", ControlMessage{Kind::sleep, "", 0}},
        {"idle 600", ControlMessage{Kind::idle, "", 600}},
        {"tree", ControlMessage{Kind::tree, "", 0}},
        {"tree Tamberlyn - Office", ControlMessage{Kind::tree, "Tamberlyn - Office", 0}},
        {"click Office", ControlMessage{Kind::click, "Office", 0}},
        {"connection 1", ControlMessage{Kind::connection, "1", 0}},
        {"windows", ControlMessage{Kind::windows, "", 0}},
        {"alerts", ControlMessage{Kind::alerts, "", 0}},
        {"notifications", ControlMessage{Kind::notifications, "", 0}},
        {"notification UpdateAvailable", ControlMessage{Kind::notification, "UpdateAvailable", 0}},
        {"press Tamberlyn - Office\tOK", ControlMessage{Kind::press, "Tamberlyn - Office", 0, "", "OK"}},
        {"close Tamberlyn - Office", ControlMessage{Kind::close, "Tamberlyn - Office", 0}},
        {"close A\tB", ControlMessage{Kind::close, "A\tB", 0}},
        {"png /tmp/menu.png", ControlMessage{Kind::png, "", 0, "/tmp/menu.png"}},
        {"png Details\t/tmp/a b.png", ControlMessage{Kind::png, "Details", 0, "/tmp/a b.png"}},
        {"png A\tB\t/tmp/c.png", ControlMessage{Kind::png, "A\tB", 0, "/tmp/c.png"}},
        {"type Enter the PIN\t4711", ControlMessage{Kind::type, "Enter the PIN", 0, "", "4711"}},
        {"type A\tB\tC", ControlMessage{Kind::type, "A", 0, "", "B\tC"}},
        {"type A\t", ControlMessage{Kind::type, "A", 0, "", ""}},
        {"type-field Connection\t1\t10.0.0.1", ControlMessage{Kind::type, "Connection", 2, "", "10.0.0.1"}},
        {"type-field A\t0\tB\tC", ControlMessage{Kind::type, "A", 1, "", "B\tC"}},
        {"open-escaped /tmp/a%0Ab%E9%25.ovpn", ControlMessage{Kind::open, "/tmp/a\nb\xE9%.ovpn", 0}},
        {"open-escaped /tmp/x%0d", ControlMessage{Kind::open, "/tmp/x\r", 0}},
        // Not requests.
        {"", std::nullopt},
        {"open", std::nullopt},
        {"open ", std::nullopt},
        {"rows extra", std::nullopt},
        {"alert no button", std::nullopt},
        {"alert \t1", std::nullopt},
        {"alert A\t3", std::nullopt},
        {"alert A\ton", std::nullopt},
        {"alert A\t1\toff", std::nullopt},
        {"idle -1", std::nullopt},
        {"idle 99999999999999999999", std::nullopt},
        {"idle 5s", std::nullopt},
        {std::string("open a\0b", 8), std::nullopt},
        {"open " + std::string(maximumControlLine, 'x'), std::nullopt},
        {"reboot now", std::nullopt},
        {"click", std::nullopt},
        {"windows all", std::nullopt},
        {"alerts all", std::nullopt},
        {"notifications all", std::nullopt},
        {"notification", std::nullopt},
        {"notification ", std::nullopt},
        {"press Tamberlyn - Office", std::nullopt},
        {"close", std::nullopt},
        {"close ", std::nullopt},
        {"press \tOK", std::nullopt},
        {"press A\t", std::nullopt},
        {"png menu.png", std::nullopt},
        {"png Details\tmenu.png", std::nullopt},
        {"png \t/tmp/menu.png", std::nullopt},
        {"png Details\t", std::nullopt},
        {"type A", std::nullopt},
        {"type \t4711", std::nullopt},
        {"type-field A\t1", std::nullopt},
        {"type-field A\tx\tB", std::nullopt},
        {"type-field A\t-1\tB", std::nullopt},
        {"type-field \t1\tB", std::nullopt},
        {"open-escaped /tmp/a%0", std::nullopt},
        {"open-escaped /tmp/a%G0", std::nullopt},
        {"open-escaped %00", std::nullopt},
        {"open-escaped ", std::nullopt},
    };
    // The label is cut to 40 characters because one refused line is longer than
    // maximumControlLine.
    for (const auto& c : cases) EXPECT_EQ(parseControlMessage(c.line), c.message) << c.line.substr(0, 40);
    // The optional is dereferenced unchecked here and in the loops below, so only lines that do
    // parse may be listed.
    EXPECT_FALSE(isTestCommand(*parseControlMessage("open x")));
    EXPECT_TRUE(isTestCommand(*parseControlMessage("rows")));
    for (const char* reading : {"rows", "tree", "windows", "connection client", "alerts", "notifications"})
        EXPECT_TRUE(isQuery(*parseControlMessage(reading))) << reading;
    // A click acts and a picture writes a file: neither only reads.
    for (const char* acting : {"click client", "png /tmp/menu.png", "choose Quit Tamberlyn", "idle 5", "type A\tB", "press A\tOK", "close A", "notification A"})
        EXPECT_FALSE(isQuery(*parseControlMessage(acting))) << acting;
}

TEST(ControlMessage, InputLinesForAWindow)
{
    // Builds the expected message with the number at 0 and the single path empty; coordinates and
    // file lists have members of their own, set afterwards.
    const auto input = [](Kind kind, std::string title, std::string text, std::vector<double> points,
                          std::vector<std::string> paths = {}) {
        ControlMessage message{kind, std::move(title), 0, "", std::move(text)};
        message.points = std::move(points);
        message.paths = std::move(paths);
        return message;
    };
    struct Case {
        std::string line;
        std::optional<ControlMessage> message;
    };
    // A mouse line carries two coordinates, a drag four, and a drop two followed by at least one
    // absolute path. Negative, very large, missing or surplus coordinates make the whole line no
    // request. An item title may hold tabs, since only the first tab separates it from the window
    // title. A panel line without a path is valid and leaves paths empty, which the last test uses
    // to cancel a panel.
    const std::vector<Case> cases = {
        {"mouse Settings\tclick\t40\t300", input(Kind::mouse, "Settings", "click", {40, 300})},
        {"mouse Settings\tdouble\t0\t0", input(Kind::mouse, "Settings", "double", {0, 0})},
        {"mouse Settings\tright\t5\t6", input(Kind::mouse, "Settings", "right", {5, 6})},
        {"drag Settings\t1\t2\t3\t4", input(Kind::drag, "Settings", "", {1, 2, 3, 4})},
        {"drop Settings\t1\t2\t/tmp/a.ovpn\t/tmp/b c.ovpn",
         input(Kind::drop, "Settings", "", {1, 2}, {"/tmp/a.ovpn", "/tmp/b c.ovpn"})},
        {"menu-choice Add\tNew Folder", input(Kind::menuChoice, "Add", "New Folder", {})},
        {"pop-up Import from a VPN Server\tWatchGuard Firebox",
         input(Kind::popUp, "Import from a VPN Server", "WatchGuard Firebox", {})},
        {"pop-up Sheet\tan item\twith a tab", input(Kind::popUp, "Sheet", "an item\twith a tab", {})},
        {"open-panel Choose a Script\t/tmp/up.sh", input(Kind::openPanel, "Choose a Script", "", {}, {"/tmp/up.sh"})},
        {"open-panel Choose a Script", input(Kind::openPanel, "Choose a Script", "", {})},
        {"save-panel Export\t/tmp/x.tmbz", input(Kind::savePanel, "Export", "", {}, {"/tmp/x.tmbz"})},
        // Not requests.
        {"mouse Settings\tclick\t40", std::nullopt},
        {"mouse Settings\ttriple\t1\t2", std::nullopt},
        {"mouse Settings\tclick\t-1\t2", std::nullopt},
        {"mouse Settings\tclick\t1\t2\t3", std::nullopt},
        {"mouse Settings\tclick\t1\t999999999", std::nullopt},
        {"mouse \tclick\t1\t2", std::nullopt},
        {"drag Settings\t1\t2\t3", std::nullopt},
        {"drop Settings\t1\t2", std::nullopt},
        {"drop Settings\t1\t2\trelative.ovpn", std::nullopt},
        {"drop Settings\t1\t2\t", std::nullopt},
        {"menu-choice Add", std::nullopt},
        {"menu-choice Add\t", std::nullopt},
        {"pop-up Sheet", std::nullopt},
        {"pop-up Sheet\t", std::nullopt},
        {"pop-up \tItem", std::nullopt},
        {"open-panel Choose\tup.sh", std::nullopt},
        {"save-panel Export\t/tmp/a\t/tmp/b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseControlMessage(c.line), c.message) << c.line;
    // Input changes what a window shows or does, so these lines must need the full test switch and
    // not pass as queries.
    for (const char* acting : {"mouse A\tclick\t1\t1", "drop A\t1\t1\t/tmp/a", "menu-choice A\tB", "open-panel A",
                              "pop-up A\tB"}) {
        EXPECT_TRUE(isTestCommand(*parseControlMessage(acting))) << acting;
        EXPECT_FALSE(isQuery(*parseControlMessage(acting))) << acting;
    }
}

TEST(ControlMessage, ScriptingLinesAreNoTestCommands)
{
    struct Case {
        std::string line;
        std::optional<ControlMessage> message;
    };
    // The entry commands carry an index in the number and leave the name empty, so "connect-entry
    // 2" and a connection named "2" stay apart. Commands that take no argument refuse one.
    const std::vector<Case> cases = {
        {"connect My Office", ControlMessage{Kind::connect, "My Office", 0}},
        {"disconnect client", ControlMessage{Kind::disconnect, "client", 0}},
        {"connect-all", ControlMessage{Kind::connectAll, "", 0}},
        {"disconnect-all", ControlMessage{Kind::disconnectAll, "", 0}},
        {"global-log", ControlMessage{Kind::globalLog, "", 0}},
        {"install-check", ControlMessage{Kind::installCheck, "", 0}},
        {"list", ControlMessage{Kind::list, "", 0}},
        {"connect-entry 2", ControlMessage{Kind::connectEntry, "", 2}},
        {"disconnect-entry 0", ControlMessage{Kind::disconnectEntry, "", 0}},
        {"connect", std::nullopt},
        {"connect ", std::nullopt},
        {"list all", std::nullopt},
        {"connect-all now", std::nullopt},
        {"connect-entry -1", std::nullopt},
        {"connect-entry x", std::nullopt},
        {"disconnect-entry", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseControlMessage(c.line), c.message) << c.line;
        // A refused line has no message to look into. The accepted ones must be neither test
        // commands nor queries, so they work on a socket opened without either switch.
        if (c.message) EXPECT_FALSE(isTestCommand(*c.message)) << c.line;
        if (c.message) EXPECT_FALSE(isQuery(*c.message)) << c.line;
    }
}

// Keeps links and files in one list, with a prefix for the callback used, so a test can check the
// order across both kinds.
class RecordingDelegate : public platform::ApplicationDelegate {
public:
    void getUrl(const std::string& url) override { received.push_back("url " + url); }
    bool openFile(const std::string& path) override
    {
        received.push_back("file " + path);
        return true;
    }
    // Left empty so that the test goes on after terminate().
    void exitProcess(int) override {}
    std::vector<std::string> received;
};

// Goes through three states of the socket in turn: listening without switches, closed, and
// listening for queries only. The hand-over runs in the first, with the links and the file mixed
// to show that their order is kept.
TEST(ControlSocket, ASecondStartHandsOverInOrderAndTestCommandsNeedTheirSwitch)
{
    shelltest::TemporaryRoot root;
    root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
    EXPECT_FALSE(forwardToRunningInstance({"tamberlyn://x"})) << "nothing runs yet";
    auto socket = ControlSocket::listen(false);
    ASSERT_TRUE(socket);
    struct stat info {};
    ASSERT_EQ(::stat(controlSocketFolder().c_str(), &info), 0);
    // The listener created the folder itself, and it must come out closed to the group and to
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto& app = platform::Application::shared();
    std::atomic<bool> done{false};
    // Sent from a thread of its own, because the main thread is busy in app.run() taking the items
    // in.
    std::thread sender([&] {
        EXPECT_TRUE(forwardToRunningInstance({"tamberlyn://connect/a", "/tmp/b.ovpn", "tamberlyn://connect/c"}));
        done = true;
    });
    // The delegate is put in place by a run that ends as soon as the sender is done.
    class Ending : public RecordingDelegate {
    public:
        explicit Ending(std::atomic<bool>& finished) : finished_(finished) {}
        void applicationDidFinishLaunching() override
        {
            platform::RunLoop::main().runUntil([this] { return finished_.load(); }, std::chrono::seconds(10));
            // The sender can be done before the last item has reached the delegate, so the loop
            // turns 100 ms longer before the run is ended.
            platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
            platform::Application::shared().terminate();
        }
        std::atomic<bool>& finished_;
    };
    auto ending = std::make_shared<Ending>(done);
    app.run(ending);
    sender.join();
    EXPECT_EQ(ending->received, (std::vector<std::string>{"url tamberlyn://connect/a", "file /tmp/b.ovpn",
                                                          "url tamberlyn://connect/c"}));

    // Without the switch a test command is refused.
    auto ask = [](const std::string& line) {
        // A bare client with one connection for each request: it sends the line with its line
        // feed, waits for one piece of reply and returns it, or an empty string if the connection
        // ends or fails.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminating NUL. The zeroed address and the one byte held back provide
        // it.
        controlSocketPath().string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const std::string text = line + "\n";
        EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        char buffer[256] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
        ::close(fd);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    };
    // The main thread itself waits for the reply here and turns no run loop, so a refusal has to
    // be given without its help.
    EXPECT_EQ(ask("idle 5"), "REFUSED\n");
    // The refused "idle 5" must have left no idle time behind.
    EXPECT_FALSE(controlIdleTime());
    EXPECT_EQ(ask("nonsense"), "REFUSED\n");
    EXPECT_EQ(ask("rows"), "REFUSED\n");
    socket.reset();
    EXPECT_FALSE(fs::exists(controlSocketPath())) << "the socket goes with the listener";

    // With queries only, the rows can be read and nothing else is done. The program wires the
    // test driver in with the test switch.
    installControlTestDriver();
    // The first argument allows test commands, the second only queries. The driver is already
    // installed, so the refusals below come from the switch and not from a command nobody could
    // carry out.
    socket = ControlSocket::listen(false, true);
    ASSERT_TRUE(socket);
    // A query is answered on the main thread, which serves it here while a worker asks.
    std::atomic<bool> asked{false};
    // The asking moves to a worker, since a permitted query would otherwise wait for a main thread
    // that is itself waiting in recv().
    std::thread asker([&] {
        EXPECT_EQ(ask("rows"), "NONE\n") << "no status menu here";
        for (const char* acting : {"idle 5", "choose Quit Tamberlyn", "sleep", "alert Title\t0"})
            EXPECT_EQ(ask(acting), "REFUSED\n") << acting;
        asked = true;
    });
    platform::RunLoop::main().runUntil([&] { return asked.load(); }, std::chrono::seconds(20));
    asker.join();
    EXPECT_FALSE(controlIdleTime());
}

// A file name may hold any byte but NUL: a line feed, a carriage return at its end, bytes that
// are no UTF-8. Each reaches the running instance as it was named.
TEST(ControlSocket, ASecondStartHandsOverNamesWithAnyByteWhole)
{
    shelltest::TemporaryRoot root;
    root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
    auto socket = ControlSocket::listen(false);
    ASSERT_TRUE(socket);
    // Each name breaks a different shortcut. A bare line feed would end the request early, a
    // carriage return at the end is dropped from a plain "open" line, and a percent sign has to be
    // escaped itself. The "%20" in the link is part of its text and must arrive as "%20", not as a
    // space.
    const std::vector<std::string> names{"/tmp/two\nlines.ovpn", "/tmp/caf\xE9 latin1.ovpn", "/tmp/ends\r",
                                         "/tmp/100%.ovpn", "tamberlyn://connect/a%20b"};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        EXPECT_TRUE(forwardToRunningInstance(names));
        done = true;
    });
    class Ending : public RecordingDelegate {
    public:
        explicit Ending(std::atomic<bool>& finished) : finished_(finished) {}
        void applicationDidFinishLaunching() override
        {
            platform::RunLoop::main().runUntil([this] { return finished_.load(); }, std::chrono::seconds(10));
            platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
            platform::Application::shared().terminate();
        }
        std::atomic<bool>& finished_;
    };
    auto ending = std::make_shared<Ending>(done);
    platform::Application::shared().run(ending);
    sender.join();
    EXPECT_EQ(ending->received, (std::vector<std::string>{"file " + names[0], "file " + names[1], "file " + names[2],
                                                          "file " + names[3], "url " + names[4]}));
    // The two escaping functions must undo each other without the socket in between as well.
    for (const auto& name : names) EXPECT_EQ(unescapedItem(escapedItem(name)), name);
}

// Only a private folder of ours is listened in or handed to. One someone else could have made or
// can enter is refused, even when a socket waits there, and it is left as found.
TEST(ControlSocket, OnlyAPrivateFolderOfOursIsUsed)
{
    // Hides the Kind of the control messages within this test.
    enum class Kind { folder, link, file };
    struct Case {
        std::string name;
        Kind kind;
        fs::perms mode;
        bool otherOwner;
        bool used;
    };
    // One bit too many is enough to be refused: 0710 only lets the group enter, and 0704 only lets
    // others list. For the link the target is a proper 0700 folder, so the link alone is the
    // reason.
    std::vector<Case> cases = {
        {"private", Kind::folder, fs::perms(0700), false, true},
        {"open to all", Kind::folder, fs::perms(0777), false, false},
        {"the group may enter", Kind::folder, fs::perms(0710), false, false},
        {"others may list", Kind::folder, fs::perms(0704), false, false},
        {"a link to a private folder", Kind::link, fs::perms(0700), false, false},
        {"a file", Kind::file, fs::perms(0600), false, false},
    };
    // Giving a folder to another user takes root, so other runs leave this case out.
    if (::geteuid() == 0) cases.push_back({"another user's", Kind::folder, fs::perms(0700), true, false});
    for (const auto& c : cases) {
        shelltest::TemporaryRoot root;
        root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
        const fs::path folder = controlSocketFolder();
        // The folder that holds the socket and gets the mode. For the link case it lies elsewhere,
        // and the expected path only points to it.
        const fs::path real = c.kind == Kind::link ? root.path() / "elsewhere" : folder;
        int planted = -1;
        if (c.kind == Kind::file) {
            std::ofstream(folder.string()) << "x";
        } else {
            // With a live listener in the folder, a refusal can only come from the check of the
            // folder and not from a failed connection.
            fs::create_directory(real);
            // A socket already listening there.
            planted = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            (real / "control.socket").string().copy(address.sun_path, sizeof(address.sun_path) - 1);
            ASSERT_EQ(::bind(planted, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << c.name;
            ASSERT_EQ(::listen(planted, 8), 0) << c.name;
            if (c.kind == Kind::link) fs::create_directory_symlink(real, folder);
        }
        // Set once the socket and the link are in place, and given explicitly, so the umask has no
        // part in the mode tested.
        fs::permissions(real, c.mode);
        if (c.otherOwner) ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0) << c.name;

        // Asked only whether an instance runs there.
        EXPECT_EQ(forwardToRunningInstance({}), c.used) << c.name;
        if (planted >= 0) {
            // A listening socket is readable as soon as a connection waits to be accepted. With a
            // timeout of 0 the result is 1 if the call above connected and 0 if it stayed away, so
            // a refused folder's socket must not even have been contacted.
            pollfd waiting{planted, POLLIN, 0};
            EXPECT_EQ(::poll(&waiting, 1, 0), c.used ? 1 : 0) << c.name << ": a connection to the socket there";
        }
        // In the private case the listener also has to get past the socket file that is already
        // there.
        auto socket = ControlSocket::listen(false);
        EXPECT_EQ(socket != nullptr, c.used) << c.name;
        socket.reset();
        if (planted >= 0) {
            // Checked only for refused folders, because in the private one the socket file goes
            // with the listener that was just released.
            if (!c.used) EXPECT_TRUE(fs::exists(fs::symlink_status(real / "control.socket"))) << c.name;
            ::close(planted);
        }
        struct stat info {};
        ASSERT_EQ(::lstat(real.c_str(), &info), 0) << c.name;
        // A folder that is too open must be refused, not quietly tightened to 0700.
        EXPECT_EQ(info.st_mode & 0777, static_cast<unsigned>(c.mode)) << c.name << ": left as found";
        EXPECT_EQ(fs::is_symlink(folder), c.kind == Kind::link) << c.name;
    }
}

// tamberlynctl without a runtime directory, as a user of its own, talks to /tmp/tamberlyn-<uid>
// only when that folder is the user's and closed to everyone else: a listener that another user
// (or anyone, through an open folder) put there would read the request and write the answer.
TEST(ControlSocket, TamberlynctlTalksOnlyThroughAPrivateFolderOfTheUsers)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Takes the id from 61000 to 64999 by process, so that test runs side by side seldom share the
    // folder in /tmp: process 12345 gives 345 and so user 61345.
    const uid_t user = 61000 + static_cast<uid_t>(::getpid() % 4000);
    const fs::path folder = "/tmp/tamberlyn-" + std::to_string(user);
    struct Case {
        std::string name;
        uid_t owner;
        fs::perms mode;
        bool used;
    } cases[] = {
        {"private", user, fs::perms(0700), true},
        {"another user's", 65534, fs::perms(0755), false},
        {"open to all", user, fs::perms(0777), false},
        {"the group may write", user, fs::perms(0770), false},
    };
    // The build tree may sit in a folder the other user cannot enter: that user runs a copy.
    char pattern[] = "/tmp/tamberlynctl-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    struct RemovedCopy {
        fs::path path;
        // Runs on an early return from a failed assertion too. The error code keeps remove_all()
        // from throwing, since an exception leaving a destructor ends the program.
        ~RemovedCopy()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } copy{pattern};
    // mkdtemp() makes the folder for its owner alone, which would keep the other user from
    // reaching the copy.
    fs::permissions(copy.path, fs::perms(0755));
    const fs::path ctl = copy.path / "tamberlynctl";
    fs::copy_file(TAMBERLYN_CTL, ctl);
    for (const auto& c : cases) {
        struct Removed {
            fs::path path;
            ~Removed()
            {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        } removed{folder};
        // A folder left by an earlier run with the same id would make create_directory() return
        // false and fail the case.
        fs::remove_all(folder);
        ASSERT_TRUE(fs::create_directory(folder)) << c.name;
        const fs::path socketPath = folder / "control.socket";
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << c.name;
        ASSERT_EQ(::listen(listener, 8), 0) << c.name;
        // Connecting takes write permission on the socket file, which root has just created.
        // Without this the system would turn the user away by itself, and the refused cases would
        // pass without the folder check.
        fs::permissions(socketPath, fs::perms(0777));
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0) << c.name;
        fs::permissions(folder, c.mode);

        // Whoever listens there answers as the application would.
        std::string request;
        std::atomic<bool> stop{false};
        std::thread server([&] {
            while (!stop) {
                pollfd waiting{listener, POLLIN, 0};
                // Waits at most 50 ms at a time, so the thread notices stop even when nobody ever
                // connects, as the refused cases expect.
                if (::poll(&waiting, 1, 50) != 1) continue;
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                char buffer[256];
                // Reads until the line feed or the end of the connection, since a request may
                // arrive in several pieces.
                for (ssize_t n; request.find('\n') == std::string::npos &&
                                (n = ::read(client, buffer, sizeof(buffer))) > 0;)
                    request.append(buffer, static_cast<std::size_t>(n));
                (void)!::write(client, "OK\n", 3);
                ::close(client);
            }
        });
        // Without XDG_RUNTIME_DIR the program falls back to the folder in /tmp. Its error output
        // joins the normal output, so that the message naming the folder can be found below.
        const std::string command = "setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user) +
                                    " --clear-groups env -u XDG_RUNTIME_DIR " + ctl.string() + " list 2>&1";
        std::string output;
        int status = -1;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
            status = ::pclose(pipe);
        }
        stop = true;
        // The server thread writes request without a lock, so it may be read only after the join.
        server.join();
        ::close(listener);

        EXPECT_EQ(request, c.used ? "list\n" : "") << c.name;
        // If popen() failed, status is still -1, which does not count as a normal exit, so -1 is
        // compared and the case fails.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.used ? 0 : 1) << c.name << ": " << output;
        if (!c.used) EXPECT_NE(output.find(folder.string()), std::string::npos) << c.name << ": " << output;
    }
}

// tamberlynctl's exit status tells a script what became of its request: a connection that does
// not exist and a request the application does not take are failures, with the reply still
// written out.
TEST(ControlSocket, TamberlynctlFailsForAnUnknownConnectionOrRequest)
{
    shelltest::TemporaryRoot root;
    root.setEnvironment("XDG_RUNTIME_DIR", root.path().string());
    auto socket = ControlSocket::listen(false);
    ASSERT_TRUE(socket);
    struct Case {
        std::string request;
        int status;
        std::string output;
    };
    // The status follows the reply: 3 for NONE, 2 for REFUSED, and 0 when the request was carried
    // out. With no connections every name and index is unknown, even index 0, while connect-all
    // and list still succeed with nothing to do or show.
    const std::vector<Case> cases = {
        {"connect Nowhere", 3, "NONE\n"},
        {"disconnect Nowhere", 3, "NONE\n"},
        {"connect-entry 4", 3, "NONE\n"},
        {"disconnect-entry 0", 3, "NONE\n"},
        {"frobnicate", 2, "REFUSED\n"},
        {"rows", 2, "REFUSED\n"}, // a test command without the switch
        {"connect-all", 0, "OK\n"},
        {"list", 0, "[]\n"},
    };
    for (const auto& c : cases) {
        // The request is answered on the main thread, which serves it here while the client runs.
        std::atomic<bool> done{false};
        std::string output;
        int status = -1;
        std::thread client([&] {
            // The shell splits the request into words, so "connect Nowhere" arrives as two
            // arguments. Error output is dropped because only the reply itself is compared.
            if (FILE* pipe = ::popen((std::string(TAMBERLYN_CTL) + " " + c.request + " 2>/dev/null").c_str(), "r")) {
                char buffer[4096];
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
                status = ::pclose(pipe);
            }
            // Set even if the program could not be started, so that the main loop ends at once and
            // not after 20 seconds.
            done = true;
        });
        platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(20));
        client.join();
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.request;
        EXPECT_EQ(output, c.output) << c.request;
    }
}

// A relative file on the command line names one in the caller's folder; links, absolute files,
// options and their values are handed on as they are.
TEST(ControlSocket, HandedItemsAreLinksAndAbsoluteFiles)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> items;
    };
    // The first word is the program and is skipped. A word starting with a dash takes the next one
    // as its value, so YES and value.ovpn are not handed over, and -lone at the end simply has
    // none. An empty word is dropped. Relative names are joined to the folder without being
    // tidied: "../d.tblk" becomes "/home/u/../d.tblk".
    const std::vector<Case> cases = {
        {{"/opt/Tamberlyn"}, {}},
        {{"/opt/Tamberlyn", "a.ovpn"}, {"/home/u/a.ovpn"}},
        {{"/opt/Tamberlyn", "sub/b c.conf", "../d.tblk"}, {"/home/u/sub/b c.conf", "/home/u/../d.tblk"}},
        {{"/opt/Tamberlyn", "/etc/e.ovpn", "tamberlyn://connect/Office"}, {"/etc/e.ovpn", "tamberlyn://connect/Office"}},
        {{"/opt/Tamberlyn", "-demoMode", "YES", "f.ovpn", ""}, {"/home/u/f.ovpn"}},
        {{"/opt/Tamberlyn", "-key", "value.ovpn", "-lone"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(handedItems(c.words, "/home/u"), c.items) << c.words.size();
}

} // namespace

namespace {

// A view that keeps what reached it: presses with their click counts, right presses, dropped files.
class InputRecorder : public platform::View {
public:
    using platform::View::View;
    void mouseDown(const platform::Event& e) override { presses.push_back(e.clickCount); }
    void rightMouseDown(const platform::Event&) override { ++rightPresses; }
    // Offers to copy whatever is dragged in, which lets the drop go ahead to
    // performDragOperation().
    unsigned draggingEntered(const platform::DraggingInfo&) override { return platform::DragOperation::copy; }
    bool performDragOperation(const platform::DraggingInfo& info) override
    {
        for (const auto& file : info.draggingPasteboard->readFileURLs()) dropped.push_back(file.string());
        return true;
    }
    std::vector<int> presses;
    int rightPresses = 0;
    std::vector<std::string> dropped;
};

} // namespace

// Drives a window, a pop-up button, a menu and a panel through control commands, each addressed by
// title. A command that finds its target answers OK and one that does not answers NONE, without
// touching anything.
TEST(ControlSocket, InputCommandsReachTheWindowOfTheirTitleOnTheHeadlessHost)
{
    auto host = std::make_shared<platform::HeadlessWindowHost>();
    platform::Application::shared().setHost(host);
    auto window = std::make_shared<platform::Window>(platform::Rect{{100, 100}, {300, 200}}, platform::WindowStyleMask::titled);
    window->setTitle("Input");
    auto recorder = std::make_shared<InputRecorder>(platform::Rect{{0, 0}, {300, 200}});
    // The view has to ask for file drags, or the drop command would find nobody to take its files.
    recorder->registerForDraggedTypes({platform::PasteboardType::fileURL});
    window->contentView()->addSubview(recorder);
    window->makeKeyAndOrderFront();
    installControlTestDriver();
    // Passes true to allow test commands and runs on the main thread directly, so no socket or
    // second thread is needed.
    const auto run = [](const std::string& line) { return ControlSocket::handle(*parseControlMessage(line), true); };
    const std::vector<std::string> ok{"OK"}, none{"NONE"};

    EXPECT_EQ(run("mouse Input\tclick\t50\t50"), ok);
    EXPECT_EQ(run("mouse Input\tdouble\t60\t60"), ok);
    EXPECT_EQ(run("mouse Input\tright\t10\t10"), ok);
    // The click gives a press with count 1, the double click gives two with counts 1 and 2, and
    // the right click adds none here.
    EXPECT_EQ(recorder->presses, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(recorder->rightPresses, 1);
    EXPECT_EQ(run("drop Input\t20\t20\t/tmp/a.ovpn\t/tmp/b c.ovpn"), ok);
    EXPECT_EQ(recorder->dropped, (std::vector<std::string>{"/tmp/a.ovpn", "/tmp/b c.ovpn"}));
    EXPECT_EQ(run("mouse Elsewhere\tclick\t50\t50"), none);

    // A pop-up button's item chosen as a user would: selected, and its action sent.
    auto popUp = std::make_shared<platform::PopUpButton>(platform::Rect{{10, 150}, {120, 26}});
    popUp->addItemsWithTitles({"One", "Two", "Hidden"});
    popUp->itemAtIndex(2)->hidden = true;
    // Starts at 0, so that choosing "Two" shows as a change to index 1.
    popUp->selectItemAtIndex(0);
    int actions = 0;
    popUp->setAction([&](platform::Control&) { ++actions; });
    window->contentView()->addSubview(popUp);
    EXPECT_EQ(run("pop-up Input\tTwo"), ok);
    EXPECT_EQ(popUp->indexOfSelectedItem(), 1);
    EXPECT_EQ(actions, 1);
    // A hidden item, an item that does not exist and a window that does not exist are all refused,
    // since a user could choose none of them.
    for (const char* refused : {"pop-up Input\tHidden", "pop-up Input\tThree", "pop-up Elsewhere\tOne"})
        EXPECT_EQ(run(refused), none) << refused;
    // "One" is visible and present, so only the disabled button stands in the way; selection and
    // action count must stay as they were.
    popUp->setEnabled(false);
    EXPECT_EQ(run("pop-up Input\tOne"), none);
    EXPECT_EQ(popUp->indexOfSelectedItem(), 1);
    EXPECT_EQ(actions, 1);

    // Answers waiting for the next pop-up menu and panels of their titles.
    EXPECT_EQ(run("menu-choice Add\tNew Folder"), ok);
    auto menu = platform::Menu::create("Add");
    std::string chosen;
    menu->addItemWithTitle("New Connection…", [&](platform::MenuItem&) { chosen = "connection"; });
    menu->addItemWithTitle("New Folder", [&](platform::MenuItem&) { chosen = "folder"; });
    menu->popUpMenuPositioningItem(nullptr, {150, 150});
    // The chosen item's action may come through the run loop, so up to a second is allowed for it.
    platform::RunLoop::main().runUntil([&] { return !chosen.empty(); }, std::chrono::seconds(1));
    EXPECT_EQ(chosen, "folder");
    EXPECT_EQ(run("open-panel Choose a Script\t/tmp/up.sh"), ok);
    auto panel = platform::OpenPanel::openPanel();
    panel->setTitle("Choose a Script");
    EXPECT_EQ(panel->runModal(), platform::ModalResponse::ok);
    EXPECT_EQ(panel->url(), std::filesystem::path("/tmp/up.sh"));
    // Without a path the waiting answer cancels the panel, as the user would.
    EXPECT_EQ(run("open-panel Choose a Script"), ok);
    EXPECT_EQ(panel->runModal(), platform::ModalResponse::cancel);

    // The application object is shared, so neither this window nor its host may stay behind for
    // the tests that follow.
    window->close();
    platform::Application::shared().setHost(nullptr);
}
