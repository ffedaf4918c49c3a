#include "Tamberlyn/App/ControlSocket.hpp"

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Shell/TamberlynAppDelegate.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenuItem.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Window.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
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

// The folder exists as a directory of ours with no access for others.
bool privateFolder(const fs::path& folder)
{
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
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
    if (word == "rows" || word == "sleep" || word == "wake") {
        if (hasRest) return std::nullopt;
        message.kind = word == "rows" ? ControlMessage::Kind::rows
                       : word == "sleep" ? ControlMessage::Kind::sleep
                                         : ControlMessage::Kind::wake;
        return message;
    }
    if (!hasRest || rest.empty()) return std::nullopt;
    if (word == "open" || word == "choose") {
        message.kind = word == "open" ? ControlMessage::Kind::open : ControlMessage::Kind::choose;
        message.argument = std::string(rest);
        return message;
    }
    if (word == "alert") {
        const auto tab = rest.rfind('\t');
        if (tab == std::string_view::npos || tab == 0) return std::nullopt;
        auto button = parseNumber(rest.substr(tab + 1));
        if (!button || *button > 2) return std::nullopt;
        message.kind = ControlMessage::Kind::alert;
        message.argument = std::string(rest.substr(0, tab));
        message.number = *button;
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
    return message.kind != ControlMessage::Kind::open;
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

std::unique_ptr<ControlSocket> ControlSocket::listen(bool testCommands)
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
    return std::unique_ptr<ControlSocket>(new ControlSocket(fd, path, testCommands));
}

ControlSocket::ControlSocket(int listener, fs::path path, bool testCommands)
    : listener_(listener), path_(std::move(path)), testCommands_(testCommands)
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
            if (auto message = parseControlMessage(*line); message && (testCommands_ || !isTestCommand(*message)))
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
    corvantis::syncOnMain([&] {
        auto app = TamberlynAppDelegate::shared();
        if (message.kind == Kind::alert) {
            if (auto* host = dynamic_cast<platform::HeadlessWindowHost*>(&platform::Application::shared().host())) {
                host->scriptAlert(message.argument, {.response = platform::ModalResponse::alertFirstButtonReturn +
                                                                 static_cast<long>(message.number)});
                reply = {"OK"};
            }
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
            reply.clear();
            const std::string dump = platform::HeadlessHost::dumpTree(*view);
            for (std::size_t at = 0; at < dump.size();) {
                const auto end = dump.find('\n', at);
                reply.push_back(dump.substr(at, end == std::string::npos ? std::string::npos : end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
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
    return reply;
}

void removeControlSocket()
{
    if (listening.exchange(false)) ::unlink(controlSocketPath().c_str());
}

bool forwardToRunningInstance(const std::vector<std::string>& items)
{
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
        writeAll(fd, "open " + items[i] + "\n");
        auto answer = readLine(fd);
        ::close(fd);
        if (!answer || *answer != "OK") return false;
    }
    return true;
}

} // namespace tamberlyn
