#include "Tamberlyn/App/ControlSocket.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNGUIConnection.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/App/ScriptCommands.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/Toolbar.hpp"
#include "platform/ui/Window.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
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

std::atomic<std::int64_t> idleOverride{-1};
std::atomic<bool> listening{false};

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
    if (text.size() >= sizeof(address.sun_path)) return false;
    text.copy(address.sun_path, text.size());
    return true;
}

// Waits up to `timeoutMs` for the descriptor; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int ready;
    do ready = ::poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// A line up to the line feed, at most maximumControlLine bytes, within a few seconds.
std::optional<std::string> readLine(int fd)
{
    std::string line;
    char buffer[4096];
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
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

std::string rowText(const TamberlynMenuItem& row)
{
    std::string text = row.className() == "TamberlynMenuItemSeparator" ? "-" : row.titleField->stringValue();
    if (text != "-" && !row.isEnabled()) text += " (off)";
    if (!row.isVisible()) text = "[" + text + "]";
    return text;
}

std::vector<std::string> textLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The enabled, visible row of that title in the status menu.
std::shared_ptr<TamberlynMenuItem> statusMenuRow(const TamberlynAppDelegate& app, const std::string& title)
{
    if (!app.statusItemMenu) return nullptr;
    for (const auto& row : app.statusItemMenu->menuItems())
        if (row->className() != "TamberlynMenuItemSeparator" && row->titleField->stringValue() == title &&
            row->isEnabled() && row->isVisible())
            return row;
    return nullptr;
}

// A click on the row as the pointer gives it: the status item first when the menu is closed
// (it opens the menu on the main queue), then the wheel over the menu until the row shows whole
// (a menu taller than the screen scrolls), then the row where the open menu shows it. The row's
// own handling blinks it, closes the menu and runs its action. A menu still fading out from an
// earlier choice is waited for, as it takes no clicks.
std::vector<std::string> clickRow(const std::string& title)
{
    enum class Step { waiting, clicked, missing };
    Step step = Step::waiting;
    bool itemClicked = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (step == Step::waiting && std::chrono::steady_clock::now() < deadline) {
        corvantis::syncOnMain([&] {
            auto app = TamberlynAppDelegate::shared();
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            if (!app || !host || !app->statusItem || !app->statusItem->statusItem || !app->statusItemMenu ||
                !statusMenuRow(*app, title)) {
                step = Step::missing;
                return;
            }
            auto& menu = *app->statusItemMenu;
            if (menu.menuFadingClosed) return;
            if (!menu.menuVisible()) {
                if (!itemClicked) host->clickStatusItem(*app->statusItem->statusItem);
                itemClicked = true;
                return;
            }
            auto row = statusMenuRow(*app, title);
            if (!row->window()) return;
            const platform::Rect panel = menu.menuWindow->frame();
            const platform::Point over{panel.midX(), panel.midY()};
            for (double at = -1; !menu.showsWholeRow(*row);) {
                const double offset = menu.scrollView->documentVisibleRect().y();
                if (offset == at) break;  // the wheel moves the rows no further
                at = offset;
                const bool above = row->frame().midY() < offset + menu.scrollView->documentVisibleRect().height() / 2;
                host->scrollWheelAt(over, 0, above ? 5 : -5);
            }
            const platform::Rect frame = row->window()->convertRectToScreen(row->convertRectTo(row->bounds(), nullptr));
            const platform::Point centre{frame.midX(), frame.midY()};
            host->moveMouse(centre);
            host->clickAt(centre);
            step = Step::clicked;
        });
        if (step == Step::waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {step == Step::clicked ? "OK" : "NONE"};
}

// The connection's fields, read where its attempt writes them.
std::vector<std::string> connectionLines(const std::string& nameOrUid)
{
    auto app = TamberlynAppDelegate::shared();
    if (!app || !app->vpnConnectionManager) return {"NONE"};
    auto manager = app->vpnConnectionManager;
    std::shared_ptr<VPNGUIConnection> connection;
    manager->connectionsQueue->sync([&] {
        for (const auto& [uid, candidate] : manager->idToConnection)
            if (uid == nameOrUid || candidate->name() == nameOrUid) {
                connection = candidate;
                break;
            }
    });
    if (!connection) return {"NONE"};
    std::vector<std::string> lines;
    auto read = [&] {
        const auto state = connection->stateWithReason();
        lines.push_back("state=" + VPNGUIConnection::rawValue(state.state));
        lines.push_back("reason=" + state.reason.value_or(""));
        const auto& interface = connection->networkInterface;
        lines.push_back("interface=" + (interface && interface->bsdAdapter ? *interface->bsdAdapter : std::string()));
        lines.push_back("ipv4=" + (connection->ipv4Address ? connection->ipv4Address->description() : std::string()));
        lines.push_back("ipv6=" + (connection->ipv6Address ? connection->ipv6Address->description() : std::string()));
        std::vector<std::string> servers;
        for (const auto& server : connection->dnsServers.value_or(std::vector<corvantis::IPAddress>{}))
            servers.push_back(server.description());
        lines.push_back("dns=" + joined(servers));
        lines.push_back("domains=" + joined(connection->dnsSearchDomains.value_or(std::vector<std::string>{})));
    };
    if (auto openvpn = std::dynamic_pointer_cast<OpenVPNGUIConnection>(connection))
        openvpn->lockQueue->sync(read);
    else
        read();
    lines.push_back("in=" + std::to_string(connection->priorTotalTrafficIn().value_or(0) +
                                           connection->lastTrafficIn().value_or(0)));
    lines.push_back("out=" + std::to_string(connection->priorTotalTrafficOut().value_or(0) +
                                            connection->lastTrafficOut().value_or(0)));
    for (const auto& entry : connection->log())
        for (const auto& line : textLines(entry.line)) lines.push_back("log=" + line);
    lines.push_back("");
    return lines;
}

// The first secure field in a view's tree, depth first.
platform::SecureTextField* secureFieldIn(platform::View* view)
{
    if (!view) return nullptr;
    if (auto* field = dynamic_cast<platform::SecureTextField*>(view)) return field;
    for (const auto& child : view->subviews())
        if (auto* found = secureFieldIn(child.get())) return found;
    return nullptr;
}

// An alert's check box.
platform::Button* checkBoxIn(platform::View* view)
{
    if (!view) return nullptr;
    if (auto* button = dynamic_cast<platform::Button*>(view); button && button->buttonType() == platform::ButtonType::switchButton)
        return button;
    for (const auto& child : view->subviews())
        if (auto* found = checkBoxIn(child.get())) return found;
    return nullptr;
}

// Where typing goes in a window: its secure field, else its first editable text field.
platform::TextField* typingFieldIn(platform::View* view)
{
    if (auto* secure = secureFieldIn(view)) return secure;
    const std::function<platform::TextField*(platform::View*)> editable = [&](platform::View* at) -> platform::TextField* {
        if (!at) return nullptr;
        if (auto* field = dynamic_cast<platform::TextField*>(at); field && field->isEditable()) return field;
        for (const auto& child : at->subviews())
            if (auto* found = editable(child.get())) return found;
        return nullptr;
    };
    return editable(view);
}

// The editable text field shown at that place (0-based, in view order) in a window.
platform::TextField* shownEditableFieldIn(platform::View* view, std::int64_t place)
{
    std::int64_t seen = 0;
    const std::function<platform::TextField*(platform::View*)> find = [&](platform::View* at) -> platform::TextField* {
        if (!at) return nullptr;
        if (auto* field = dynamic_cast<platform::TextField*>(at);
            field && field->isEditable() && !field->isHiddenOrHasHiddenAncestor() && seen++ == place)
            return field;
        for (const auto& child : at->subviews())
            if (auto* found = find(child.get())) return found;
        return nullptr;
    };
    return find(view);
}

// A trust panel, and an alert that asks for a secret, are left to the test's "type" and
// "alert", as to a user: an immediate answer would send an empty secret.
bool heldForTheUser(const platform::ModalRequest& request)
{
    if (request.kind == platform::ModalRequest::Kind::trustPanel) return true;
    return request.kind == platform::ModalRequest::Kind::alert && request.window &&
           secureFieldIn(request.window->contentView().get()) != nullptr;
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

bool privateFolder(const fs::path& folder)
{
    const auto problem = controlSocketFolderProblem(folder);
    if (problem) std::cout << *problem << std::endl;
    return !problem;
}


// A text reply as lines that, each written with its line feed, give the text back unchanged.
std::vector<std::string> textReply(const std::string& text)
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

// The scripting commands, on the main thread as the system's script commands run.
std::vector<std::string> scriptReply(const ControlMessage& message)
{
    using Kind = ControlMessage::Kind;
    std::vector<std::string> reply{"OK"};
    corvantis::syncOnMain([&] {
        auto app = TamberlynAppDelegate::shared();
        auto manager = app ? app->vpnConnectionManager : nullptr;
        switch (message.kind) {
        case Kind::globalLog:
            reply = textReply(script::globalLog());
            return;
        case Kind::installCheck:
            reply = textReply(script::installCheck());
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

} // namespace

std::string escapedItem(std::string_view item)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string escaped;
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
        if (text.size() - i < 3) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        item += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return item;
}

namespace {

// A text on one reply line: its line feeds written "\n".
std::string oneLine(std::string text)
{
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
    return text;
}

} // namespace

std::optional<ControlMessage> parseControlMessage(std::string_view line)
{
    if (line.size() > maximumControlLine) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos || line.find('\n') != std::string_view::npos) return std::nullopt;
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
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
    if (word == "mouse" || word == "drag" || word == "drop" || word == "menu-choice" || word == "open-panel" ||
        word == "save-panel") {
        std::vector<std::string_view> fields;
        for (std::size_t start = 0;;) {
            const auto tab = rest.find('\t', start);
            fields.push_back(rest.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.front().empty()) return std::nullopt;
        message.argument = std::string(fields.front());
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
            if (fields.size() < 4 || !takePoints(1, 2) || !takePaths(3)) return std::nullopt;
            message.kind = ControlMessage::Kind::drop;
        } else if (word == "menu-choice") {
            if (fields.size() != 2 || fields[1].empty()) return std::nullopt;
            message.kind = ControlMessage::Kind::menuChoice;
            message.text = std::string(fields[1]);
        } else {
            const bool open = word == "open-panel";
            if (!takePaths(1) || (!open && message.paths.size() > 1)) return std::nullopt;
            message.kind = open ? ControlMessage::Kind::openPanel : ControlMessage::Kind::savePanel;
        }
        return message;
    }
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
    using Kind = ControlMessage::Kind;
    switch (message.kind) {
    case Kind::open:
    case Kind::connect:
    case Kind::connectAll:
    case Kind::disconnect:
    case Kind::disconnectAll:
    case Kind::globalLog:
    case Kind::installCheck:
    case Kind::list:
    case Kind::connectEntry:
    case Kind::disconnectEntry:
        return false;
    default:
        return true;
    }
}

bool isQuery(const ControlMessage& message)
{
    using Kind = ControlMessage::Kind;
    return message.kind == Kind::rows || message.kind == Kind::tree || message.kind == Kind::windows ||
           message.kind == Kind::alerts || message.kind == Kind::notifications ||
           message.kind == Kind::connection;
}

fs::path controlSocketFolder()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return fs::path(runtime) / "tamberlyn";
    return fs::path("/tmp") / ("tamberlyn-" + std::to_string(::getuid()));
}

fs::path controlSocketPath()
{
    return controlSocketFolder() / "control.socket";
}

std::optional<std::uint64_t> controlIdleTime()
{
    const auto value = idleOverride.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return nullptr;
    }
    listening = true;
    if (testCommands)
        if (auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host()))
            host->setHeldModals(heldForTheUser);
    return std::unique_ptr<ControlSocket>(new ControlSocket(fd, path, testCommands, queries));
}

ControlSocket::ControlSocket(int listener, fs::path path, bool testCommands, bool queries)
    : listener_(listener), path_(std::move(path)), testCommands_(testCommands), queries_(queries)
{
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket()
{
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

void ControlSocket::serve()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        std::vector<std::string> reply{"REFUSED"};
        if (auto line = readLine(client))
            if (auto message = parseControlMessage(*line); message && (testCommands_ || !isTestCommand(*message) || (queries_ && isQuery(*message))))
                reply = handle(*message, testCommands_);
        std::string text;
        for (const auto& l : reply) text += l + "\n";
        writeAll(client, text);
        ::close(client);
    }
}

std::vector<std::string> ControlSocket::handle(const ControlMessage& message, bool)
{
    using Kind = ControlMessage::Kind;
    switch (message.kind) {
    case Kind::open:
        if (message.argument.find("://") != std::string::npos)
            platform::Application::shared().deliverUrl(message.argument);
        else
            platform::Application::shared().deliverFile(message.argument);
        return {"OK"};
    case Kind::idle:
        idleOverride = message.number;
        return {"OK"};
    case Kind::click:
        return clickRow(message.argument);
    case Kind::connection:
        return connectionLines(message.argument);
    case Kind::connect:
    case Kind::connectAll:
    case Kind::disconnect:
    case Kind::disconnectAll:
    case Kind::globalLog:
    case Kind::installCheck:
    case Kind::list:
    case Kind::connectEntry:
    case Kind::disconnectEntry:
        return scriptReply(message);
    case Kind::sleep:
    case Kind::wake:
        if (auto app = TamberlynAppDelegate::shared(); app && app->vpnConnectionManager) {
            if (message.kind == Kind::sleep)
                app->vpnConnectionManager->willSleepWithSender();
            else
                app->vpnConnectionManager->didWakeFromSleepWithSender();
            return {"OK"};
        }
        return {"NONE"};
    default:
        break;
    }
    std::vector<std::string> reply{"NONE"};
    bool pressed = false;
    corvantis::syncOnMain([&] {
        auto app = TamberlynAppDelegate::shared();
        if (message.kind == Kind::alert) {
            if (auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host())) {
                const long response = platform::ModalResponse::alertFirstButtonReturn + static_cast<long>(message.number);
                auto* running = platform::Application::shared().modalWindow();
                if (running && running->title() == message.argument) {
                    if (message.on)
                        if (auto* box = checkBoxIn(running->contentView().get())) box->setState(platform::ControlState::on);
                    platform::Application::shared().stopModal(response);
                } else {
                    host->scriptAlert(message.argument, {.response = response, .suppressionOn = message.on});
                }
                reply = {"OK"};
            }
            return;
        }
        if (message.kind == Kind::type) {
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            for (auto* window : platform::Application::shared().orderedWindows()) {
                if (!host || !window->isVisible() || window->title() != message.argument) continue;
                auto* field = message.number > 0 ? shownEditableFieldIn(window->contentView().get(), message.number - 1)
                                                 : typingFieldIn(window->contentView().get());
                if (!field) return;
                window->makeKeyAndOrderFront();
                window->makeFirstResponder(field);
                if (message.number > 0) field->setStringValue("");
                host->typeText(message.text);
                reply = {"OK"};
                return;
            }
            return;
        }
        if (message.kind == Kind::close) {
            for (auto* window : platform::Application::shared().orderedWindows()) {
                if (!window->isVisible() || window->title() != message.argument) continue;
                window->performClose();
                reply = {"OK"};
                return;
            }
            return;
        }
        if (message.kind == Kind::press) {
            const std::function<platform::Button*(platform::View*)> button = [&](platform::View* at) -> platform::Button* {
                if (!at) return nullptr;
                if (auto* found = dynamic_cast<platform::Button*>(at);
                    found && found->title() == message.text && found->isEnabled() && !found->isHiddenOrHasHiddenAncestor())
                    return found;
                for (const auto& child : at->subviews())
                    if (auto* found = button(child.get())) return found;
                return nullptr;
            };
            for (auto* window : platform::Application::shared().orderedWindows()) {
                if (!window->isVisible() || window->title() != message.argument) continue;
                if (auto* found = button(window->contentView().get())) {
                    // Clicked in a block of its own: a modal window the click runs then leaves
                    // this socket free for the commands that fill and end it.
                    auto keep = found->shared_from_this();
                    platform::DispatchQueue::main()->async([keep] {
                        if (auto* held = dynamic_cast<platform::Button*>(keep.get())) held->performClick();
                    });
                    pressed = true;
                    reply = {"OK"};
                    return;
                }
                // Else a toolbar item of that label.
                if (const auto& bar = window->toolbar()) {
                    const auto& items = bar->items();
                    for (std::size_t i = 0; i < items.size(); ++i)
                        if (items[i]->label() == message.text) {
                            bar->clickItem(static_cast<int>(i));
                            reply = {"OK"};
                            break;
                        }
                }
                return;
            }
            return;
        }
        if (message.kind == Kind::popUp) {
            // The shown, enabled pop-up button with an item of that title chooses it, as a user's
            // pick from its menu would.
            const std::function<bool(platform::View*)> choose = [&](platform::View* at) {
                if (!at) return false;
                if (auto* button = dynamic_cast<platform::PopUpButton*>(at);
                    button && button->isEnabled() && !button->isHiddenOrHasHiddenAncestor()) {
                    const int index = button->indexOfItemWithTitle(message.text);
                    if (index >= 0 && button->chooseItem(index)) return true;
                }
                for (const auto& child : at->subviews())
                    if (choose(child.get())) return true;
                return false;
            };
            for (auto* window : platform::Application::shared().orderedWindows()) {
                if (!window->isVisible() || window->title() != message.argument) continue;
                if (choose(window->contentView().get())) reply = {"OK"};
                return;
            }
            return;
        }
        if (message.kind == Kind::mouse || message.kind == Kind::drag || message.kind == Kind::drop) {
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            if (!host) return;
            for (auto* window : platform::Application::shared().orderedWindows()) {
                if (!window->isVisible() || window->title() != message.argument) continue;
                const auto& p = message.points;
                const platform::Point at = window->convertPointToScreen({p[0], p[1]});
                if (message.kind == Kind::drag) {
                    host->dragFrom(at, window->convertPointToScreen({p[2], p[3]}));
                } else if (message.kind == Kind::drop) {
                    auto pasteboard = platform::Pasteboard::withName("tamberlyn-test-drop");
                    std::vector<fs::path> files(message.paths.begin(), message.paths.end());
                    pasteboard->writeFileURLs(files);
                    host->dropFromOutside(pasteboard, at);
                } else if (message.text == "right") {
                    host->rightClickAt(at);
                } else {
                    host->clickAt(at);
                    if (message.text == "double") host->clickAt(at);
                }
                reply = {"OK"};
                return;
            }
            return;
        }
        if (message.kind == Kind::menuChoice || message.kind == Kind::openPanel || message.kind == Kind::savePanel) {
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            if (!host) return;
            if (message.kind == Kind::menuChoice) {
                host->scriptMenuChoice(message.argument, message.text);
            } else if (message.kind == Kind::openPanel) {
                std::vector<fs::path> files(message.paths.begin(), message.paths.end());
                host->scriptOpenPanel(message.argument,
                                      {files.empty() ? platform::ModalResponse::cancel : platform::ModalResponse::ok, files});
            } else {
                platform::ModalAnswer answer;
                answer.response = message.paths.empty() ? platform::ModalResponse::cancel : platform::ModalResponse::ok;
                if (!message.paths.empty()) answer.url = fs::path(message.paths.front());
                host->scriptModal(message.argument, answer);
            }
            reply = {"OK"};
            return;
        }
        if (message.kind == Kind::alerts) {
            auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host());
            if (!host) return;
            reply.clear();
            for (const auto& request : host->modalRequests())
                if (request.kind == platform::ModalRequest::Kind::alert)
                    reply.push_back(oneLine(request.title) + "\t" + oneLine(request.message));
            reply.push_back("");
            return;
        }
        if (message.kind == Kind::notifications || message.kind == Kind::notification) {
            auto center = platform::UserNotificationCenter::current();
            if (message.kind == Kind::notification) {
                if (center->respond(message.argument, platform::UserNotificationCenter::defaultActionIdentifier))
                    reply = {"OK"};
                return;
            }
            reply.clear();
            for (const auto& request : center->delivered())
                reply.push_back(oneLine(request.identifier) + "\t" + oneLine(request.content.title) + "\t" +
                                oneLine(request.content.body));
            reply.push_back("");
            return;
        }
        if (message.kind == Kind::windows) {
            reply.clear();
            for (auto* window : platform::Application::shared().orderedWindows())
                if (window->isVisible() && !window->title().empty()) reply.push_back(window->title());
            reply.push_back("");
            return;
        }
        if (message.kind == Kind::png) {
            std::shared_ptr<platform::Image> image;
            if (message.argument.empty()) {
                if (!app || !app->statusItemMenu) return;
                auto* menuWindow = app->statusItemMenu->window();
                image = menuWindow && app->statusItemMenu->menuVisible()
                            ? platform::HeadlessWindowHost::renderWindow(*menuWindow)
                            : platform::HeadlessHost::renderView(*app->statusItemMenu);
            } else {
                for (auto* window : platform::Application::shared().orderedWindows())
                    if (window->title() == message.argument) {
                        image = platform::HeadlessWindowHost::renderWindow(*window);
                        break;
                    }
            }
            if (image && image->writePNG(message.path)) reply = {"OK"};
            return;
        }
        if (message.kind == Kind::tree) {
            const platform::View* view = nullptr;
            if (message.argument.empty()) {
                if (app && app->statusItemMenu) view = app->statusItemMenu.get();
            } else {
                for (auto* window : platform::Application::shared().orderedWindows())
                    if (window->title() == message.argument && window->contentView()) {
                        view = window->contentView().get();
                        break;
                    }
            }
            if (!view) return;
            reply = textLines(platform::HeadlessHost::dumpTree(*view));
            reply.push_back("");
            return;
        }
        if (!app || !app->statusItemMenu) return;
        if (message.kind == Kind::rows) {
            reply.clear();
            for (const auto& row : app->statusItemMenu->menuItems()) reply.push_back(rowText(*row));
            reply.push_back("");
            return;
        }
        for (const auto& row : app->statusItemMenu->menuItems()) {
            if (row->className() == "TamberlynMenuItemSeparator" || row->titleField->stringValue() != message.argument)
                continue;
            if (row->isEnabled() && row->action) {
                auto keep = row;
                platform::DispatchQueue::main()->async([keep] { keep->action(*keep); });
                reply = {"OK"};
            }
            return;
        }
    });
    // The reply waits for the click as before, unless it runs a modal window, whose loop takes
    // this empty block while it is up.
    if (pressed) corvantis::syncOnMain([] {});
    return reply;
}

void removeControlSocket()
{
    if (listening.exchange(false)) ::unlink(controlSocketPath().c_str());
}

std::vector<std::string> handedItems(const std::vector<std::string>& words, const fs::path& workingFolder)
{
    std::vector<std::string> items;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].starts_with("-")) {
            ++i;
            continue;
        }
        if (words[i].empty()) continue;
        const bool link = words[i].find("://") != std::string::npos;
        items.push_back(link || words[i].starts_with('/') ? words[i] : (workingFolder / words[i]).string());
    }
    return items;
}

bool forwardToRunningInstance(const std::vector<std::string>& items)
{
    if (!privateFolder(controlSocketFolder())) return false;
    sockaddr_un address;
    if (!sockaddrFor(controlSocketPath(), address)) return false;
    for (std::size_t i = 0; i < std::max<std::size_t>(items.size(), 1); ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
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
