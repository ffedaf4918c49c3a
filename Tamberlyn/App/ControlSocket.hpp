// One running instance per user. Its control socket, in a folder of the user's runtime
// directory that only the user can enter, takes links and files from a later
// `Tamberlyn <url|file>`, the scripting commands and, for tests on the headless host, the test
// driver's commands. Every peer must run as the same user (checked with SO_PEERCRED). Each
// request is dispatched through one table of commands.
//
// One request per connection: a line of text, answered with one reply line ("OK", "NONE",
// "REFUSED") or, for "rows", "tree", "windows" and "connection", lines and an empty line.
//
//   open <link or path>        a link ("scheme://...") or a file for the application
//   open-escaped <item>        the same, each byte outside printable ASCII and "%" written as
//                              "%XX", so that any name arrives whole (a second start's form)
//
// The test commands are the test driver's (ControlTestDriver.hpp).
//
// Scripting (tamberlynctl), taken from every peer of the user, each run on the main thread
// while the request waits; the actions answer "OK" whatever they did, and "NONE" when no
// connection has the name or number given:
//
//   connect <name> | disconnect <name>   the first connection of that display name
//   connect-all | disconnect-all
//   connect-entry <n> | disconnect-entry <n>   the n-th (0-based) entry of the connection list
//   global-log                 the global log's text as "Static Log:" ... "End Static Log" and an
//                              empty line, nothing when it cannot be read
//   install-check              "Tamberlyn (<edition>) <version> (<build>)" and "OK" or
//                              "WARNING: Helper Tool Not Installed"
//   list                       the connection list as one line of JSON: an array of objects with
//                              name, state, timeConnected, IPv4Address, IPv6Address,
//                              serverIPv4Address, serverIPv6Address, serverAddress,
//                              networkInterface, trafficInTotal, trafficOutTotal, configuration
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
struct ModalRequest;
}

namespace tamberlyn {

struct ControlMessage {
    enum class Kind { open, rows, choose, alert, sleep, wake, idle, tree, click, png, connection, windows, type, alerts, press,
                      mouse, drag, drop, menuChoice, openPanel, savePanel, close, notifications, notification, popUp,
                      // Scripting, taken without test commands too.
                      connect, connectAll, disconnect, disconnectAll, globalLog, installCheck, list, connectEntry,
                      disconnectEntry };
    Kind kind = Kind::rows;
    std::string argument;
    std::int64_t number = 0; // the button for alert, the seconds for idle, type-field's place + 1
    std::string path;        // the file for png
    std::string text;        // what type types
    bool on = false;         // the alert's check box ticked
    std::vector<double> points;      // window points for mouse, drag and drop: x, y pairs
    std::vector<std::string> paths;  // the files of drop and of the panels' answers
    bool operator==(const ControlMessage&) const = default;
};

// The longest request line taken.
inline constexpr std::size_t maximumControlLine = 64 * 1024;

// One request line without its line feed; nothing when it is no request.
std::optional<ControlMessage> parseControlMessage(std::string_view line);
// An item in the "open-escaped" form, and back; nothing for a broken escape.
std::string escapedItem(std::string_view item);
std::optional<std::string> unescapedItem(std::string_view text);
// Test commands are taken only when this holds: every command but the scripting ones.
bool isTestCommand(const ControlMessage& message);

// Who a command is taken from: every peer, a socket with queries or test commands, or one with
// test commands.
enum class ControlAccess { everyone, query, test };

// One row of the table: a command is one row. Its handler runs on the socket's thread and gives
// the reply lines.
struct ControlCommand {
    std::string_view name;
    ControlMessage::Kind kind;
    ControlAccess access;
    std::vector<std::string> (*handler)(const ControlMessage&);
    std::string_view help;
};

// Adds rows to the table (before listen()), and what the headless host holds for a test to
// answer when a socket listens with test commands.
void installControlCommands(std::span<const ControlCommand> commands,
                            std::function<bool(const platform::ModalRequest&)> heldModals);
// A text as reply lines that, each written with its line feed, give the text back unchanged.
std::vector<std::string> controlReplyLines(const std::string& text);

// $XDG_RUNTIME_DIR/tamberlyn, or /tmp/tamberlyn-<uid> without a runtime directory.
std::filesystem::path controlSocketFolder();
// Why `folder` is not to be listened in or talked to (a link, not a folder, another user's, open
// to others), as a line for the user; nothing for a private folder of ours, made 0700 when missing.
std::optional<std::string> controlSocketFolderProblem(const std::filesystem::path& folder);
std::filesystem::path controlSocketPath();

class ControlSocket {
public:
    // Listens at controlSocketPath(); nothing when the folder is not the user's own 0700
    // folder or the socket cannot be made. With `queries` the reading test commands are taken
    // even without `testCommands` (the live host's tests read its rows, and nothing more).
    static std::unique_ptr<ControlSocket> listen(bool testCommands, bool queries = false);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // What a request does, through its row of the table; called on the socket's thread. The
    // reply lines ("REFUSED" for a command without a row).
    static std::vector<std::string> handle(const ControlMessage& message, bool testCommands);

private:
    ControlSocket(int listener, std::filesystem::path path, bool testCommands, bool queries);
    void serve();
    // Whether this socket takes the request, by its row's access.
    bool taken(const ControlMessage& message) const;

    int listener_;
    int wake_[2] = {-1, -1};
    std::filesystem::path path_;
    bool testCommands_;
    bool queries_;
    std::thread thread_;
};

// Removes the socket file of this process's listener (before the process exits without
// running destructors).
void removeControlSocket();

// Links and files named on the command line: the words after the program's name that are
// neither an option ("-key") nor an option's value. A relative file is made absolute against
// `workingFolder`, the caller's, as the running instance and the archive tools work elsewhere.
std::vector<std::string> handedItems(const std::vector<std::string>& words, const std::filesystem::path& workingFolder);

// Sends each item as "open" to a running instance; false when none answers or the folder is
// not one listen() would use.
bool forwardToRunningInstance(const std::vector<std::string>& items);

} // namespace tamberlyn
