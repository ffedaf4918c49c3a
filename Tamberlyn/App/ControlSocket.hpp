// One running instance per user. Its control socket, in a folder of the user's runtime
// directory that only the user can enter, takes links and files from a later
// `Tamberlyn <url|file>` and, for tests on the headless host, a few test commands. Every
// peer must run as the same user (checked with SO_PEERCRED).
//
// One request per connection: a line of text, answered with one reply line ("OK", "NONE",
// "REFUSED") or, for "rows", "tree", "windows" and "connection", lines and an empty line.
//
//   open <link or path>        a link ("scheme://...") or a file for the application
//   open-escaped <item>        the same, each byte outside printable ASCII and "%" written as
//                              "%XX", so that any name arrives whole (a second start's form)
//   rows                       the status menu's rows, as "title", "title (off)", "[hidden]", "-"
//   choose <title>             runs the row's action
//   click <title>              clicks the status item when the menu is closed, then the row in
//                              the open menu, as the pointer would (headless host only)
//   png <path>                 writes the status menu's picture (its window when open) as PNG
//   png <window title>\t<path> writes the frontmost window of that title as PNG (absolute paths)
//   connection <name>          the connection of that name or identifier: "key=value" lines
//                              (state, reason, interface, ipv4, ipv6, dns, domains, in, out), then
//                              "log=<line>" for each log entry, then an empty line
//   alert <title>\t<n>         answers the alert of that title with its n-th button (0-based):
//                              the one up now when it is the running modal session, else the
//                              next one shown
//   alert <title>\t<n>\ton     the same with its check box ticked
//   type <title>\t<text>       types the text into the secure field (else the first editable
//                              text field) of the frontmost window of that title, as the
//                              keyboard would
//   type-field <title>\t<n>\t<text>   the same into the n-th (0-based) shown editable text
//                              field of that window, in view order, in place of its text (as
//                              typed over all of it selected)
//   press <title>\t<button>    clicks the enabled button of that title in the frontmost window
//                              of that title, a modal window or a sheet too (alerts take "alert");
//                              without such a button, the toolbar item of that label; the reply
//                              comes once the click is done, or once the modal window it runs is up
//   mouse <title>\t<click|double|right>\t<x>\t<y>
//                              a click, double click or right click at that point of the
//                              frontmost window of that title (window points, y up)
//   drag <title>\t<x>\t<y>\t<x2>\t<y2>   a drag between two points of that window
//   drop <title>\t<x>\t<y>\t<path>[\t<path>...]   files dragged from another program onto
//                              that point (absolute paths)
//   menu-choice <menu>\t<item> the item that the next pop-up menu of that title chooses
//   pop-up <title>\t<item>     the shown, enabled pop-up button of the frontmost window of that
//                              title (a sheet too) that lists the item chooses it, as a pick
//                              from its menu would; "NONE" when none can
//   open-panel <title>\t<path>[\t<path>...]   the next open panel of that title chooses the
//                              files; with no path it is cancelled
//   save-panel <title>\t<path> the next save panel of that title saves to the path; with no
//                              path it is cancelled
//   close <title>              closes the frontmost window of that title as its close button
//                              would (its delegate may keep it)
//   sleep | wake               as the system's notifications would
//   idle <seconds>             the system idle time from now on
//   tree <window title>        the view tree of the frontmost window of that title
//   tree                       the view tree of the status menu
//   windows                    the titles of the visible titled windows, front first, and an
//                              empty line
//   alerts                     every alert the headless host was asked to show, in order, as
//                              "title\tmessage" (line feeds in either written "\n"), and an
//                              empty line
//   notifications              the banners the notification recorder holds, in order, as
//                              "identifier\ttitle\tbody" (line feeds written "\n"), and an empty line
//   notification <identifier>  clicks the banner of that identifier, as the user would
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
//
// With test commands on the headless host, a trust panel and an alert that asks for a secret
// wait for "type" and "alert" as they would for a user, where other alerts take the host's
// immediate answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// Test commands are taken only when this holds.
bool isTestCommand(const ControlMessage& message);
// The test commands that only read ("rows", "tree", "windows", "connection", "alerts",
// "notifications").
bool isQuery(const ControlMessage& message);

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

    // What a request does; called on the socket's thread. The reply lines.
    static std::vector<std::string> handle(const ControlMessage& message, bool testCommands);

private:
    ControlSocket(int listener, std::filesystem::path path, bool testCommands, bool queries);
    void serve();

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

// The idle time the "idle" command set, when one did.
std::optional<std::uint64_t> controlIdleTime();

} // namespace tamberlyn
