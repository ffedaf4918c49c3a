// The control socket: its private folder, the listener and its peers' check, the request
// lines, the table that dispatches them, the application's own commands (opening links and
// files, scripting) and the hand-over from a second start.
#include "Tamberlyn/App/ControlSocket.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/App/ScriptCommands.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tamberlyn {

namespace fs = std::filesystem;

namespace {

// True while this process has a socket file to remove. listen() sets it, and both the destructor
// and removeControlSocket() clear it with exchange, so only the first of them unlinks the path and
// a later one can't delete a socket that another instance has since put there.
std::atomic<bool> listening{false};

// The whole text must be a number of zero or more: "12" gives 12, while "", "12x", "+5", " 5" and
// "-1" give nothing. So does a value too large for 64 bits, for which from_chars reports an error.
std::optional<std::int64_t> parseNumber(std::string_view text)
{
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

bool sockaddrFor(const fs::path& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its closing NUL, hence >= and not >. The bytes after the copy are
    // already zero from the clearing above, so copy(), which writes no NUL itself, leaves a
    // terminated path.
    if (text.size() >= sizeof(address.sun_path)) return false;
    text.copy(address.sun_path, text.size());
    return true;
}

// Waits up to `timeoutMs` for the descriptor; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int ready;
    // A signal that interrupts the wait starts it again with the full timeout. A hang-up or socket
    // error also makes poll() return a positive count, so the caller learns of it from its next
    // recv or send.
    do ready = ::poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// A line up to the line feed, at most maximumControlLine bytes, within a few seconds.
std::optional<std::string> readLine(int fd)
{
    std::string line;
    char buffer[4096];
    // The size is tested before each read, so a line that ends in the last chunk can pass the
    // limit by up to one buffer; parseControlMessage() makes the exact test. Bytes after the line
    // feed are dropped, which fits one request per connection.
    while (line.size() <= maximumControlLine) {
        if (!waitFor(fd, POLLIN, 5000)) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
    return std::nullopt;
}

void writeAll(int fd, const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (!waitFor(fd, POLLOUT, 5000)) return;
        // MSG_NOSIGNAL turns a peer that has gone into a failed send; without it SIGPIPE would by
        // default end the process. A send may take only part of the text, so at moves on by what
        // was taken. On failure the rest is dropped and the caller isn't told.
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}


} // namespace

// The folder, made when missing, is a directory of ours that no one else can enter. Without a
// runtime directory it sits in /tmp, where another user may have made it first: then a socket
// there could be theirs, so such a folder is not used (and not repaired, as it may already hold
// what they put there).
std::optional<std::string> controlSocketFolderProblem(const fs::path& folder)
{
    const char* problem = nullptr;
    struct stat info {};
    // An existing folder is no failure here, so a new and an old one pass through the same checks.
    // lstat() looks at the entry itself, which lets the link test see a symbolic link instead of
    // its target. Any group or other bit fails the last test: 0750 & 077 is 050, while 0700 & 077
    // is 0.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        problem = "could not be made";
    else if (::lstat(folder.c_str(), &info) != 0)
        problem = "could not be examined";
    else if (S_ISLNK(info.st_mode))
        problem = "is a symbolic link";
    else if (!S_ISDIR(info.st_mode))
        problem = "is not a folder";
    else if (info.st_uid != ::getuid())
        problem = "belongs to another user";
    else if ((info.st_mode & 077) != 0)
        problem = "is open to other users (it must have mode 0700)";
    if (!problem) return std::nullopt;
    return "The control socket folder " + folder.string() + " " + problem + "; it is not used";
}

namespace {

using Kind = ControlMessage::Kind;

bool privateFolder(const fs::path& folder)
{
    const auto problem = controlSocketFolderProblem(folder);
    if (problem) std::cout << *problem << std::endl;
    return !problem;
}

// The scripting commands, on the main thread as the system's script commands run.
std::vector<std::string> scriptReply(const ControlMessage& message)
{
    // Stays the answer for commands that have no text to return, such as connect-all, even when
    // there is no manager.
    std::vector<std::string> reply{"OK"};
    // The block has finished when syncOnMain returns, so it can fill reply by reference.
    corvantis::syncOnMain([&] {
        auto app = TamberlynAppDelegate::shared();
        auto manager = app ? app->vpnConnectionManager : nullptr;
        switch (message.kind) {
        case Kind::globalLog:
            reply = controlReplyLines(script::globalLog());
            return;
        case Kind::installCheck:
            reply = controlReplyLines(script::installCheck());
            return;
        case Kind::list:
            reply = {script::listJSON(manager)};
            return;
        default:
            break;
        }
        // A connection named or numbered that does not exist answers "NONE", so that scripts can tell.
        const bool namesOne = message.kind == Kind::connect || message.kind == Kind::disconnect ||
                              message.kind == Kind::connectEntry || message.kind == Kind::disconnectEntry;
        if (!manager) {
            if (namesOne) reply = {"NONE"};
            return;
        }
        bool found = false;
        switch (message.kind) {
        case Kind::connect:
            found = script::connect(*manager, message.argument);
            break;
        case Kind::disconnect:
            found = script::disconnect(*manager, message.argument);
            break;
        case Kind::connectAll:
            script::connectAll(*manager);
            break;
        case Kind::disconnectAll:
            script::disconnectAll(*manager);
            break;
        case Kind::connectEntry:
        case Kind::disconnectEntry:
            // The number is compared with each entry's own index() in a list fetched for this
            // request, so it refers to the list as it stands now and not to one the client read
            // earlier.
            for (const auto& entry : script::connectionList(manager))
                if (entry.index() == message.number) {
                    found = true;
                    if (message.kind == Kind::connectEntry)
                        entry.connect();
                    else
                        entry.disconnect();
                }
            break;
        default:
            break;
        }
        if (namesOne && !found) reply = {"NONE"};
    });
    return reply;
}

// Text containing "://" is a link and everything else a file, the same test handedItems() uses. OK
// means the item was handed over, not that it could be opened.
std::vector<std::string> openItem(const ControlMessage& message)
{
    if (message.argument.find("://") != std::string::npos)
        platform::Application::shared().deliverUrl(message.argument);
    else
        platform::Application::shared().deliverFile(message.argument);
    return {"OK"};
}

constexpr auto everyone = ControlAccess::everyone;

// One row per command: adding a command is adding its row (and its words to the parser).
const ControlCommand applicationCommands[] = {
    {"open", Kind::open, everyone, openItem, "opens a link or a file (open-escaped: the same, %XX-escaped)"},
    {"connect", Kind::connect, everyone, scriptReply, "connects the first connection of that name"},
    {"disconnect", Kind::disconnect, everyone, scriptReply, "disconnects the first connection of that name"},
    {"connect-all", Kind::connectAll, everyone, scriptReply, "connects every connection"},
    {"disconnect-all", Kind::disconnectAll, everyone, scriptReply, "disconnects every connection"},
    {"connect-entry", Kind::connectEntry, everyone, scriptReply, "connects the n-th entry of the connection list"},
    {"disconnect-entry", Kind::disconnectEntry, everyone, scriptReply, "disconnects the n-th entry of the connection list"},
    {"global-log", Kind::globalLog, everyone, scriptReply, "the global log's text"},
    {"install-check", Kind::installCheck, everyone, scriptReply, "the version and whether the helper is installed"},
    {"list", Kind::list, everyone, scriptReply, "the connection list as JSON"},
};

// The rows installed beside the application's, and the held prompts that come with them.
std::vector<ControlCommand> installedCommands;
// Neither this nor installedCommands has a lock, while the serving thread reads the commands, so
// installControlCommands() has to run before listen(). listen() also reads this value just once,
// when it hands it to the headless host.
std::function<bool(const platform::ModalRequest&)> installedHeldModals;

// Looks in the application's rows first, then in the installed ones. The pointer may lead into
// installedCommands, so it is not to be kept across a later install, which can move the rows.
const ControlCommand* commandFor(ControlMessage::Kind kind)
{
    for (const auto& command : applicationCommands)
        if (command.kind == kind) return &command;
    for (const auto& command : installedCommands)
        if (command.kind == kind) return &command;
    return nullptr;
}

} // namespace

void installControlCommands(std::span<const ControlCommand> commands,
                            std::function<bool(const platform::ModalRequest&)> heldModals)
{
    // A kind that already has a row keeps it: an installed row can't replace an application
    // command, and of two rows with one kind the first stays. The held prompts are different, as
    // each call replaces the previous ones.
    for (const auto& command : commands)
        if (!commandFor(command.kind)) installedCommands.push_back(command);
    installedHeldModals = std::move(heldModals);
}

// A line feed ends a line and doesn't start another: "a\nb\n" gives "a" and "b", "a\n\nb" keeps
// the empty line between them, and empty text gives no lines at all.
std::vector<std::string> controlReplyLines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string escapedItem(std::string_view item)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string escaped;
    // Read as unsigned char, because a byte from 0x80 up would be negative as a signed char and
    // index digits out of bounds. A line feed (0x0A) becomes %0A, a percent sign %25, and the
    // UTF-8 bytes C3 A9 become %C3%A9; a space stays as it is.
    for (const unsigned char c : item) {
        if (c >= 0x20 && c < 0x7f && c != '%') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += digits[c >> 4];
            escaped += digits[c & 0xf];
        }
    }
    return escaped;
}

std::optional<std::string> unescapedItem(std::string_view text)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string item;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            item += text[i];
            continue;
        }
        // A percent sign needs two digits after it, so at least three characters must be left:
        // "%4" is refused here. "%41" gives 4 * 16 + 1 = 65, the letter A; i then skips the two
        // digits, and the loop's own step passes the percent sign.
        if (text.size() - i < 3) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        item += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return item;
}

namespace {

// The commands that name a window (or an alert) and what to do in it.
std::optional<ControlMessage> parseWindowAnswer(std::string_view word, std::string_view rest)
{
    ControlMessage message;
    if (word == "png") {
        // The file is the text after the last tab, the window's title what comes before it.
        const auto tab = rest.rfind('\t');
        const std::string_view file = tab == std::string_view::npos ? rest : rest.substr(tab + 1);
        if (file.empty() || file.front() != '/' || tab == 0) return std::nullopt;
        message.kind = ControlMessage::Kind::png;
        if (tab != std::string_view::npos) message.argument = std::string(rest.substr(0, tab));
        message.path = std::string(file);
        return message;
    }
    if (word == "alert") {
        // A closing "\ton" ticks the check box.
        std::string_view answer = rest;
        // For "Title\t1\ton" the suffix goes first, leaving "Title\t1"; the last tab then parts
        // the title from button 1. Searching from the end lets the title itself hold tabs. Buttons
        // run from 0 to 2.
        const bool on = answer.ends_with("\ton");
        if (on) answer.remove_suffix(3);
        const auto tab = answer.rfind('\t');
        if (tab == std::string_view::npos || tab == 0) return std::nullopt;
        auto button = parseNumber(answer.substr(tab + 1));
        if (!button || *button > 2) return std::nullopt;
        message.kind = ControlMessage::Kind::alert;
        message.argument = std::string(answer.substr(0, tab));
        message.number = *button;
        message.on = on;
        return message;
    }
    if (word == "press") {
        // The first tab is the divider, so the text may hold further tabs but the title may not.
        // Both must have at least one character.
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == rest.size()) return std::nullopt;
        message.kind = ControlMessage::Kind::press;
        message.argument = std::string(rest.substr(0, tab));
        message.text = std::string(rest.substr(tab + 1));
        return message;
    }
    if (word == "pop-up") {
        // The window's title, the item its pop-up button is to choose.
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos || tab == 0 || tab + 1 == rest.size()) return std::nullopt;
        message.kind = ControlMessage::Kind::popUp;
        message.argument = std::string(rest.substr(0, tab));
        message.text = std::string(rest.substr(tab + 1));
        return message;
    }
    if (word == "type-field") {
        // The title, the field's place among the window's shown editable fields, the text.
        const auto tab = rest.find('\t');
        const auto second = tab == std::string_view::npos ? tab : rest.find('\t', tab + 1);
        if (tab == 0 || second == std::string_view::npos) return std::nullopt;
        auto place = parseNumber(rest.substr(tab + 1, second - tab - 1));
        if (!place || *place > 1000) return std::nullopt;
        message.kind = ControlMessage::Kind::type;
        message.argument = std::string(rest.substr(0, tab));
        // Stored one higher than it was sent: "Main\t0\thi" gives number 1, so this form never
        // sets number to 0.
        message.number = *place + 1;
        message.text = std::string(rest.substr(second + 1));
        return message;
    }
    if (word == "type") {
        // The window's title is what comes before the first tab, the text all after it.
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos || tab == 0) return std::nullopt;
        message.kind = ControlMessage::Kind::type;
        message.argument = std::string(rest.substr(0, tab));
        message.text = std::string(rest.substr(tab + 1));
        return message;
    }
    return std::nullopt;
}

// Window input with tab-separated fields: a title, then points, a choice or files.
std::optional<ControlMessage> parseWindowInput(std::string_view word, std::string_view rest)
{
    ControlMessage message;
    std::vector<std::string_view> fields;
    // Splits at every tab and keeps empty fields: "a\t\tb" gives "a", "" and "b". Even an empty
    // rest yields one field, which is why front() below has something to return.
    for (std::size_t start = 0;;) {
        const auto tab = rest.find('\t', start);
        fields.push_back(rest.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.front().empty()) return std::nullopt;
    message.argument = std::string(fields.front());
    // Checks that the fields exist before reading them, takes whole numbers from 0 to 100000 and
    // appends them to message.points in the order sent. A failure may leave some points behind,
    // but the branches below then drop the whole message.
    const auto takePoints = [&](std::size_t from, std::size_t count) {
        if (fields.size() < from + count) return false;
        for (std::size_t i = from; i < from + count; ++i) {
            auto value = parseNumber(fields[i]);
            if (!value || *value > 100000) return false;
            message.points.push_back(static_cast<double>(*value));
        }
        return true;
    };
    const auto takePaths = [&](std::size_t from) {
        for (std::size_t i = from; i < fields.size(); ++i) {
            if (fields[i].empty() || fields[i].front() != '/') return false;
            message.paths.emplace_back(fields[i]);
        }
        return true;
    };
    if (word == "mouse") {
        if (fields.size() != 4 || (fields[1] != "click" && fields[1] != "double" && fields[1] != "right") ||
            !takePoints(2, 2))
            return std::nullopt;
        message.kind = ControlMessage::Kind::mouse;
        message.text = std::string(fields[1]);
    } else if (word == "drag") {
        if (fields.size() != 5 || !takePoints(1, 4)) return std::nullopt;
        message.kind = ControlMessage::Kind::drag;
    } else if (word == "drop") {
        // A title, two coordinates and at least one absolute path, as in "Main\t10\t20\t/tmp/a".
        // Without the size test a drop with no files would pass, because takePaths(3) accepts an
        // empty run.
        if (fields.size() < 4 || !takePoints(1, 2) || !takePaths(3)) return std::nullopt;
        message.kind = ControlMessage::Kind::drop;
    } else if (word == "menu-choice") {
        if (fields.size() != 2 || fields[1].empty()) return std::nullopt;
        message.kind = ControlMessage::Kind::menuChoice;
        message.text = std::string(fields[1]);
    } else {
        // What is left is open-panel or save-panel, as parseControlMessage() sends no other word
        // here. Both accept a title with no path; save-panel takes at most one, open-panel as many
        // as were sent.
        const bool open = word == "open-panel";
        if (!takePaths(1) || (!open && message.paths.size() > 1)) return std::nullopt;
        message.kind = open ? ControlMessage::Kind::openPanel : ControlMessage::Kind::savePanel;
    }
    return message;
}

} // namespace

std::optional<ControlMessage> parseControlMessage(std::string_view line)
{
    if (line.size() > maximumControlLine) return std::nullopt;
    // Lets a client end its line with CR LF: readLine() removes the line feed and this the
    // carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos || line.find('\n') != std::string_view::npos) return std::nullopt;
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Kept apart from an empty rest: "list" is accepted, but "list " with a trailing space is
    // refused.
    const bool hasRest = space != std::string_view::npos;
    ControlMessage message;
    if (word == "tree") {
        message.kind = ControlMessage::Kind::tree;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "rows" || word == "sleep" || word == "wake" || word == "windows" || word == "alerts" ||
        word == "notifications") {
        if (hasRest) return std::nullopt;
        message.kind = word == "rows"            ? ControlMessage::Kind::rows
                       : word == "sleep"         ? ControlMessage::Kind::sleep
                       : word == "wake"          ? ControlMessage::Kind::wake
                       : word == "alerts"        ? ControlMessage::Kind::alerts
                       : word == "notifications" ? ControlMessage::Kind::notifications
                                                 : ControlMessage::Kind::windows;
        return message;
    }
    if (word == "connect-all" || word == "disconnect-all" || word == "global-log" || word == "install-check" || word == "list") {
        if (hasRest) return std::nullopt;
        message.kind = word == "connect-all"      ? ControlMessage::Kind::connectAll
                       : word == "disconnect-all" ? ControlMessage::Kind::disconnectAll
                       : word == "global-log"     ? ControlMessage::Kind::globalLog
                       : word == "install-check"  ? ControlMessage::Kind::installCheck
                                                  : ControlMessage::Kind::list;
        return message;
    }
    // Every command from here on needs an argument, so the branches below don't test for an empty
    // rest again.
    if (!hasRest || rest.empty()) return std::nullopt;
    if (word == "connect" || word == "disconnect") {
        message.kind = word == "connect" ? ControlMessage::Kind::connect : ControlMessage::Kind::disconnect;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "connect-entry" || word == "disconnect-entry") {
        auto entry = parseNumber(rest);
        if (!entry) return std::nullopt;
        message.kind = word == "connect-entry" ? ControlMessage::Kind::connectEntry : ControlMessage::Kind::disconnectEntry;
        message.number = *entry;
        return message;
    }
    if (word == "open-escaped") {
        auto item = unescapedItem(rest);
        // No name holds a NUL.
        if (!item || item->empty() || item->find('\0') != std::string::npos) return std::nullopt;
        message.kind = ControlMessage::Kind::open;
        message.argument = std::move(*item);
        return message;
    }
    if (word == "notification") {
        message.kind = ControlMessage::Kind::notification;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "close") {
        message.kind = ControlMessage::Kind::close;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "open" || word == "choose" || word == "click" || word == "connection") {
        message.kind = word == "open"     ? ControlMessage::Kind::open
                       : word == "choose" ? ControlMessage::Kind::choose
                       : word == "click"  ? ControlMessage::Kind::click
                                          : ControlMessage::Kind::connection;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "png" || word == "alert" || word == "press" || word == "pop-up" || word == "type-field" || word == "type")
        return parseWindowAnswer(word, rest);
    if (word == "mouse" || word == "drag" || word == "drop" || word == "menu-choice" || word == "open-panel" ||
        word == "save-panel")
        return parseWindowInput(word, rest);
    if (word == "idle") {
        auto seconds = parseNumber(rest);
        if (!seconds) return std::nullopt;
        message.kind = ControlMessage::Kind::idle;
        message.number = *seconds;
        return message;
    }
    return std::nullopt;
}

bool isTestCommand(const ControlMessage& message)
{
    // Only the application's own table counts, so a command added by installControlCommands() is a
    // test command whatever its access, and so is a kind with no row.
    for (const auto& command : applicationCommands)
        if (command.kind == message.kind) return false;
    return true;
}

fs::path controlSocketFolder()
{
    // An unset, empty or relative XDG_RUNTIME_DIR falls back to /tmp, where the user id in the
    // name keeps the folders of different users apart.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / "tamberlyn";
    return fs::path("/tmp") / ("tamberlyn-" + std::to_string(::getuid()));
}

fs::path controlSocketPath()
{
    return controlSocketFolder() / "control.socket";
}

std::unique_ptr<ControlSocket> ControlSocket::listen(bool testCommands, bool queries)
{
    const fs::path folder = controlSocketFolder();
    if (!privateFolder(folder)) return nullptr;
    const fs::path path = controlSocketPath();
    sockaddr_un address;
    if (!sockaddrFor(path, address)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // A socket left by an instance that is gone; a running one was asked before.
    ::unlink(path.c_str());
    // bind() fails on a path that already exists, so the unlink has to come first. A failure here
    // must close fd, which the ControlSocket takes over only on success.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    listening = true;
    // Prompts are held only for a socket that takes test commands, and only when the window host
    // is a headless one; with another host the cast gives null and nothing is set.
    if (testCommands && installedHeldModals)
        if (auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host()))
            host->setHeldModals(installedHeldModals);
    return std::unique_ptr<ControlSocket>(new ControlSocket(fd, path, testCommands, queries));
}

ControlSocket::ControlSocket(int listener, fs::path path, bool testCommands, bool queries)
    : listener_(listener), path_(std::move(path)), testCommands_(testCommands), queries_(queries)
{
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, since serve() reads listener_ and wake_ at once.
    thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket()
{
    // Wakes serve() from its poll(), which has no timeout, so that the thread returns and can be
    // joined. The listener and the pipe are closed after the join because serve() uses both until
    // then.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    // A request may wait for the main thread, which may be the one here: never wait for it.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    if (listening.exchange(false)) ::unlink(path_.c_str());
    ::close(listener_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

// A row for everyone is granted in all modes, a query row needs testCommands_ or queries_, and any
// other level needs testCommands_. A message whose kind has no row is refused.
bool ControlSocket::taken(const ControlMessage& message) const
{
    const auto* command = commandFor(message.kind);
    if (!command) return false;
    return command->access == ControlAccess::everyone || testCommands_ ||
           (queries_ && command->access == ControlAccess::query);
}

void ControlSocket::serve()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The peer's user id comes from the kernel and not from the client. A process of another
        // user is cut off with no reply.
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        // Remains the answer when no line arrives, the line can't be parsed or the command isn't
        // granted.
        std::vector<std::string> reply{"REFUSED"};
        if (auto line = readLine(client))
            if (auto message = parseControlMessage(*line); message && taken(*message))
                reply = handle(*message, testCommands_);
        std::string text;
        for (const auto& l : reply) text += l + "\n";
        writeAll(client, text);
        ::close(client);
    }
}

// Doesn't check access: serve() asks taken() first, and any other caller has to do the same.
std::vector<std::string> ControlSocket::handle(const ControlMessage& message, bool)
{
    const auto* command = commandFor(message.kind);
    if (!command) return {"REFUSED"};
    return command->handler(message);
}

// Removes only the file, so new clients find no socket. The listener and its thread go on until
// the ControlSocket is destroyed, whose destructor then leaves the path alone.
void removeControlSocket()
{
    if (listening.exchange(false)) ::unlink(controlSocketPath().c_str());
}

std::vector<std::string> handedItems(const std::vector<std::string>& words, const fs::path& workingFolder)
{
    std::vector<std::string> items;
    // Starts at 1 to pass over the program's own name. A word beginning with "-" drops the next
    // word too, as its value: {"app", "-x", "v", "a.txt"} in /w leaves just "/w/a.txt".
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("-")) {
            ++i;
            continue;
        }
        if (words[i].empty()) continue;
        const bool link = words[i].find("://") != std::string::npos;
        // Made absolute here because the running instance may have another working folder.
        items.push_back(link || words[i].starts_with('/') ? words[i] : (workingFolder / words[i]).string());
    }
    return items;
}

bool forwardToRunningInstance(const std::vector<std::string>& items)
{
    if (!privateFolder(controlSocketFolder())) return false;
    sockaddr_un address;
    if (!sockaddrFor(controlSocketPath(), address)) return false;
    // Runs once even with no items, so an empty list still tests whether an instance accepts a
    // connection. Each item gets a connection of its own, since serve() reads one line per client.
    for (std::size_t i = 0; i < std::max<std::size_t>(items.size(), 1); ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Fails when there is no socket file and also when one is left with no listener behind it.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return false;
        }
        if (items.empty()) {
            // Only asked whether one runs.
            ::close(fd);
            return true;
        }
        // Escaped, so that a name with a line feed or bytes that are no UTF-8 arrives whole.
        // Escaped, so that a name with a line feed or bytes that are no UTF-8 arrives whole.
        writeAll(fd, "open-escaped " + escapedItem(items[i]) + "\n");
        auto answer = readLine(fd);
        ::close(fd);
        if (!answer || *answer != "OK") return false;
    }
    return true;
}

} // namespace tamberlyn
