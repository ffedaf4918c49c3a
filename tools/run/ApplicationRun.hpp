// The whole application against the end-to-end lab, as the README's first command runs it and
// the e2e tests check it: the lab (tools/e2e-lab) with the client namespace's own resolver, a
// test root with the signed helper and its tools, the helper in the lab's client namespace
// applying the connection's DNS to that resolver, and the build's application there too, as
// the invoking user, on the headless host with its test commands, handed the lab's
// configuration as the file to open at launch. The caller drives it through the status menu
// with click() and reads what it shows with control(). With a LiveDisplay it runs on the live
// GTK host instead, on that display, and click() and picture() go through xdotool and
// ImageMagick's import on its real windows (the live host takes no acting commands).
//
//   helperroot::PrivateEtc etc;            // first: the helper may add its daemon account
//   tamberlynrun::ApplicationRun run({});
//   if (!run.start()) ... run.error();
//   run.control("click client");
//   auto connected = run.waitForState("client", "Connected", 30s);
//   run.finish();                          // also in the destructor
//   run.leftovers();                       // what it made that is still there: nothing
//
// Every process it starts is ended by its pid and every folder it makes is removed, on every
// path out.
#pragma once

#include "tests/support/app/AppRootSupport.hpp"
#include "tests/e2e/E2EHelperSupport.hpp"
#include "tests/e2e/E2ELab.hpp"
#include "platform/foundation/PropertyList.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlynrun {

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The account that ran sudo, when it is one other than root.
std::optional<User> invokingUser();

// The machine's account files (/etc/passwd, group, shadow, gshadow) as they read now: the same
// before and after a run, which adds the helper's account only to its private copy.
std::string accountFiles();

// The desktop for the live host, found before the run's private /tmp hides the real one. The
// lab's namespace has a network namespace of its own, where the abstract sockets of the
// outside are out of reach: the X server and the session bus serve only through their sockets
// in the file system.
struct LiveDisplay {
    std::string display;                            // ":0"
    std::filesystem::path socketFolder = "/tmp/.X11-unix";
    std::string cookie;                             // the X authority file's bytes; empty when none
    std::string sessionBus;                         // "unix:path=..."; empty when none reachable
    std::vector<std::string> notes;                 // what is left out, and why
};

// The live host's display from an environment (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// DBUS_SESSION_BUS_ADDRESS, HOME) for the application's user; nothing, with the reason in
// `why`, when the lab's namespace cannot reach it or the tools to drive it are missing.
std::optional<LiveDisplay> findLiveDisplay(const std::map<std::string, std::string>& environment,
                                           const std::optional<User>& user, std::string& why);

// Width and height from a PNG's header; nothing when the file is no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::filesystem::path& path);

struct Settings {
    std::string proto = "udp";
    // The lab's name; "tmb-run-<pid>" when empty.
    std::string labName;
    // The application's user; root when none.
    std::optional<User> user;
    // True when the run is to stop (Ctrl-C): every wait ends early.
    std::function<bool()> interrupted;
    // The application as the managed edition, whose connections write their log lines to the
    // global log too, which outlives the application (re-signed by the root's key).
    bool managedEdition = false;
    // The live GTK host on this display; the headless host when none.
    std::optional<LiveDisplay> live;
    // How the lab is made (its name is labName's). With a PKI of the caller's, the client's
    // certificate and key are its client.crt and client.key.
    e2e::LabOptions lab;
    // The connection's DNS mode ("#tamberlyn dns <mode>"): "full", "split" or "off".
    std::string dnsMode = "full";
    // Lines added to the lab's client configuration, and the commands whose lines are left out
    // of it ("cert", "key").
    std::vector<std::string> connectionLines;
    std::vector<std::string> droppedCommands;
    // Given the connection's configuration with its files inline, the text of the file the
    // application opens (an import from a server hands it over); nothing fails the start.
    std::function<std::optional<std::string>(const std::string& inlineConfiguration)> connectionProfile;
    // Arguments for the application before the file it opens ("-MenuDisplayIPAddress", "ipv6"
    // sets a user default for the run).
    std::vector<std::string> applicationArguments;
    // More connections already in the library at launch, "spare-001" on, each to a server of
    // its own that is never reached.
    int spareConnections = 0;
    // The lab's configuration, with its files, in a "Preconfigure" folder's "Connections" beside
    // the bundle, for the launch to import, in place of the file opened at launch.
    bool preconfigured = false;
    // More environment for the application and for the helper.
    std::map<std::string, std::string> applicationEnvironment;
    std::map<std::string, std::string> helperEnvironment;
    // Connection folders put into the library ("home/OpenVPN") before the launch, made by this
    // call once the lab is up (its files are the lab's); false fails the start. Everything in
    // the library is then given to the application's user.
    std::function<bool(const e2e::Lab& lab, const std::filesystem::path& library)> library;
    // Entries for the application bundle's information (a feed's address on a server in the
    // lab), given once the lab is up; the bundle is signed again with them.
    std::function<platform::PropertyList::Dictionary(const e2e::Lab& lab)> bundleInformation;
};

// What the connection shows: the "connection" command's values and its log lines.
struct ConnectionReading {
    std::map<std::string, std::string> values;
    std::vector<std::string> log;
    std::string value(const std::string& key) const
    {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    }
};

class ApplicationRun {
public:
    // The connection's name: the file's name without its extension.
    static constexpr const char* connectionName = "client";

    explicit ApplicationRun(Settings settings);
    ~ApplicationRun();
    ApplicationRun(const ApplicationRun&) = delete;
    ApplicationRun& operator=(const ApplicationRun&) = delete;

    // The lab with the client side's default route, the test root, the helper and the
    // application up to its status menu with the connection's row. False with error().
    bool start();
    const std::string& error() const { return error_; }

    // One request to the application's control socket, made as the application's user; the
    // reply's lines without the closing empty line, nothing when no application answers.
    std::optional<std::vector<std::string>> control(const std::string& line) const;
    // Clicks the row of that title in the status menu, opening the menu first as the pointer
    // would; false when there is no such row to click.
    bool click(const std::string& title);
    // Input to the frontmost window of that title through the test commands, each true when
    // taken: a "click", "double" or "right" click at a point (window points, y up); the item
    // the next pop-up menu of that title chooses; the files the next open panel of that title
    // chooses (none cancels it).
    bool mouse(const std::string& windowTitle, const std::string& kind, int x, int y) const;
    bool nextMenuChoice(const std::string& menuTitle, const std::string& itemTitle) const;
    bool nextOpenPanel(const std::string& panelTitle, const std::vector<std::filesystem::path>& files) const;
    std::optional<ConnectionReading> connection(const std::string& name) const;
    // Reads the connection until its state is `state` (the raw value, "Connected"); the last reading (check its state).
    std::optional<ConnectionReading> waitForState(const std::string& name, const std::string& state,
                                                  std::chrono::milliseconds limit) const;
    // Asks until the reply satisfies `done`; the last reply.
    std::optional<std::vector<std::string>>
    waitForReply(const std::string& line, const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit) const;
    // The status menu (empty title) or the window of that title as a PNG file of the root's
    // pictures folder, drawn by the application (headless) or taken from the screen (live); its
    // path, nothing when none was written.
    std::optional<std::filesystem::path> picture(const std::string& windowTitle, const std::string& fileName) const;

    const e2e::Lab& lab() const { return *lab_; }
    const std::filesystem::path& root() const { return root_->root(); }
    // Where the launch looks for a preconfigured folder: beside the bundle.
    std::filesystem::path preconfigureFolder() const { return bundle_.parent_path() / "Preconfigure"; }
    helperroot::Child& application() { return *application_; }
    pid_t helperPid() const { return helper_ ? helper_->pid() : -1; }
    // The global log's lines (the managed edition's).
    std::vector<std::string> globalLog() const;
    // What `getent hosts` in the client namespace gives for `name`, through its resolver file:
    // the first address, empty when none.
    std::string resolve(const std::string& name) const;
    // The client namespace's resolver file, as `ip netns exec` puts it at /etc/resolv.conf.
    std::filesystem::path resolverFile() const { return lab_ ? lab_->value("RESOLVER_FILE") : std::string(); }

    // A second start of the application with these files or links, as its user and with its
    // environment, which hands them to the running one; its exit status, nothing when it did
    // not end in time.
    std::optional<int> secondStart(const std::vector<std::string>& items);
    // Waits for the application to end; its exit status, nothing while it still runs.
    std::optional<int> waitForApplication(std::chrono::milliseconds limit);
    // Ends the helper (SIGTERM, repeated while it still serves a client that is going, then
    // SIGKILL); true when it ended of its own on SIGTERM.
    bool endHelper();
    // Ends everything still running, takes the lab down and removes the root. Runs once.
    void finish();
    // What the run made that is still there: namespaces, processes, folders. Empty after finish().
    std::vector<std::string> leftovers() const;

private:
    bool interrupted() const { return settings_.interrupted && settings_.interrupted(); }
    bool fail(std::string reason);
    bool prepareConnectionFile();
    bool startHelper();
    bool startApplication();
    // The live host's windows: the status item's strip, the open status menu ("" when closed),
    // the visible window of that title.
    std::string liveMenuWindow() const;
    std::string liveWindowTitled(const std::string& title) const;
    bool liveClick(const std::string& title);

    Settings settings_;
    std::string error_;
    std::unique_ptr<e2e::Lab> lab_;
    std::unique_ptr<approot::AppRoot> root_;
    std::unique_ptr<helperroot::Child> helper_;
    std::unique_ptr<helperroot::Child> application_;
    std::filesystem::path bundle_, connectionFile_;
    std::map<std::string, std::string> applicationEnvironment_;
    std::string strip_;
    // Kept for leftovers() after finish().
    std::string labName_;
    std::filesystem::path rootPath_, labFolder_;
    std::vector<pid_t> started_;
    bool finished_ = false;
};

} // namespace tamberlynrun
