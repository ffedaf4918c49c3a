/*
 * Sets up a throwaway D-Bus session for a test, with helpers to read back standard error and to
 * play the keyring's password prompter. The session's constructor forks the daemons, polls until
 * they answer, and only then changes this process's environment, so ready() has to be checked
 * before the bus is used. The prompter takes the session's address and opens its own connection on
 * its own thread, so it starts after the session. Environment variables and descriptor 2 belong to
 * the whole process: overlapping sessions or captures must end in reverse order of creation to
 * bring back the original state.
 */
#pragma once

// A private session bus for one test, with or without an unlocked gnome-keyring on it:
//
//   dbus-run-session --config-file=<ours> -- gnome-keyring-daemon --foreground --unlock --components=secrets
//
// Our bus configuration has no service folders, so nothing is activated on demand (no other
// keyring, no prompter: a prompt the keyring needs is dismissed). The daemons get a home and XDG
// folders of their own under a temporary folder; this process points its session bus and XDG
// variables there too. Everything started is ended by pid and the folder removed.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::test {

// The first executable match in PATH order wins. With "/a:/b" (size 5) the first pass takes "/a"
// and moves start to 3, the second takes "/b" and moves start to 6, which ends the loop.
inline std::optional<std::filesystem::path> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= gives a trailing colon its last, empty entry: "/a:" has size 3 and start reaches 3.
    // An empty entry leaves the bare name, looked up in the current directory.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        // The last entry has no colon after it. Left at npos, end + 1 would wrap to 0 and the
        // search would start over for ever.
        if (end == std::string::npos)
            end = list.size();
        std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

class SecretServiceSession {
public:
    static constexpr const char* keyringPassword = "session-keyring-pw";

    // Why the session cannot run here, or nothing.
    static std::optional<std::string> missingProgram(bool withKeyring)
    {
        // sh records the child's pid, and sleep is the child that keeps the bus alive when no
        // keyring is wanted.
        for (const char* program : {"dbus-run-session", "dbus-daemon", "sh", "sleep"}) {
            if (!findProgram(program))
                return std::string(program) + " is not installed";
        }
        if (withKeyring && !findProgram("gnome-keyring-daemon"))
            return std::string("gnome-keyring-daemon is not installed");
        return std::nullopt;
    }

    // A failed start leaves ready() false. SIGPIPE is ignored so that writing the password to a
    // child that has already died returns an error instead of ending the test program.
    explicit SecretServiceSession(bool withKeyring)
    {
        ::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/secitem-test.XXXXXX";
        folder_ = ::mkdtemp(pattern);
        for (const char* sub : {"home", "run", "data", "config", "cache"})
            std::filesystem::create_directory(folder_ / sub);
        // owner_all is mode 0700, which the XDG base directory specification demands of
        // XDG_RUNTIME_DIR.
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        bus_ = folder_ / "bus";
        {
            // The enclosing block closes the stream, so the whole configuration is on disk before
            // the fork below starts a bus that reads it.
            std::ofstream conf(folder_ / "bus.conf");
            // The policy lets every client own names and send to any other, which both the keyring
            // and RefusingPrompter need in order to claim theirs.
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:path="
                 << bus_.string()
                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n";
        }
        // exec keeps the shell's pid, so the number written by echo $$ is that of the keyring
        // daemon or sleep itself, and childPid() can signal it directly.
        std::string inner = "echo $$ > '" + (folder_ / "child.pid").string() + "'; exec " +
                            (withKeyring ? "gnome-keyring-daemon --foreground --unlock --components=secrets"
                                         : "sleep 600");
        int input[2];
        if (::pipe(input) != 0)
            return;
        std::string conf = "--config-file=" + (folder_ / "bus.conf").string();
        std::string log = (folder_ / "daemons.log").string();
        runner_ = ::fork();
        // The child leads a process group of its own, so the destructor can kill it and its
        // descendants in that group through the negative pid without hitting the test program.
        if (runner_ == 0) {
            ::setpgid(0, 0);
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Changes only the forked copy of the environment. The parent's variables stay as they
            // are until the bus has answered.
            setChildEnvironment();
            ::execlp("dbus-run-session", "dbus-run-session", conf.c_str(), "--", "sh", "-c", inner.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(input[0]);
        // The 18 bytes fit in the pipe's buffer, so the write does not wait for a reader. Closing
        // the write end afterwards gives the daemon its end of input.
        if (withKeyring) {
            std::string password = keyringPassword;
            [[maybe_unused]] auto n = ::write(input[1], password.data(), password.size());
        }
        ::close(input[1]);

        // Returning early leaves saved_ empty, so the destructor restores no variables but still
        // ends the runner and removes the folder.
        ready_ = waitForBus(withKeyring);
        if (!ready_)
            return;
        // Point this process at the session.
        saveAndSet("DBUS_SESSION_BUS_ADDRESS", address());
        for (auto [name, sub] : variables())
            saveAndSet(name, (folder_ / sub).string());
        // The bus goes away before this process does; that must not end the test program.
        // Held until the session ends, so that libsecret uses this very connection.
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (connection_)
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }

    ~SecretServiceSession()
    {
        // Drops libsecret's shared service object first, since it holds a reference to the
        // connection that has to go away below.
        secret_service_disconnect();
        if (runner_ > 0) {
            if (auto child = childPid())
                ::kill(*child, SIGTERM);
            // dbus-run-session ends its bus once its child is gone. While it is not reaped its
            // pid still names its group, so the group can be ended by that pid.
            if (!waitFor(runner_, std::chrono::seconds(5))) {
                ::kill(-runner_, SIGKILL);
                ::waitpid(runner_, nullptr, 0);
            }
        }
        // The session bus connection is a weakly held singleton: once its last reference (the
        // "closed" notice queued on the default main context holds one) is gone, the next test
        // connects to its own bus.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        if (connection_)
            g_object_unref(connection_);
        // Giving up the reference can queue more work, so the default context is drained again.
        // The cap of 100 rounds keeps a source that is always ready from hanging the destructor.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        // Undone newest first, so a name saved twice would end with its oldest value. A variable
        // that was not set before is removed, not left empty.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        // The error_code overload does not report file system errors by throwing; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    bool ready() const { return ready_; }
    std::string address() const { return "unix:path=" + bus_.string(); }
    const std::filesystem::path& folder() const { return folder_; }
    // Holds both standard output and standard error of the daemons. It can be read while they run,
    // and is empty if the log cannot be opened.
    std::string daemonLog() const
    {
        std::ifstream in(folder_ / "daemons.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Files under the daemons' and this process's home and XDG folders.
    std::vector<std::filesystem::path> filesUnderHome() const
    {
        std::vector<std::filesystem::path> files;
        for (auto [name, sub] : variables()) {
            (void)name;
            // bus.conf, child.pid and daemons.log lie directly in the session folder and are not
            // listed. Sockets are, because whatever is not a directory counts.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ / sub)) {
                if (!entry.is_directory())
                    files.push_back(entry.path());
            }
        }
        return files;
    }

private:
    // The one table behind the child's environment, this process's environment and
    // filesUnderHome(). Each second entry must also be in the constructor's list of created
    // folders, or the directory iterator throws.
    static std::vector<std::pair<const char*, const char*>> variables()
    {
        return {{"HOME", "home"}, {"XDG_RUNTIME_DIR", "run"}, {"XDG_DATA_HOME", "data"},
                {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}};
    }

    void setChildEnvironment() const
    {
        for (auto [name, sub] : variables())
            ::setenv(name, (folder_ / sub).c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }

    void saveAndSet(const char* name, const std::string& value)
    {
        // The old value is copied into saved_ before setenv runs, because that call may invalidate
        // the pointer getenv returned.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }

    // Nothing while the file is missing or still empty: the shell creates it before echo fills it.
    // The check for a positive number matters because kill with 0 would signal the caller's own
    // group.
    std::optional<pid_t> childPid() const
    {
        std::ifstream in(folder_ / "child.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        return std::nullopt;
    }

    // Returning true also means the process has been reaped, so its pid may be reused and must not
    // be signalled afterwards.
    static bool waitFor(pid_t pid, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool waitForBus(bool withKeyring) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // A runner that has exited, for example with 127 after a failed exec, ends the wait at
            // once instead of after 15 seconds.
            if (::waitpid(runner_, nullptr, WNOHANG) == runner_)
                return false;
            // Cheapest checks come first: nameOwned() opens a connection each time, so it runs
            // only once the socket and the child's pid are there.
            if (std::filesystem::exists(bus_) && childPid() && (!withKeyring || nameOwned("org.freedesktop.secrets")))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool nameOwned(const char* name) const
    {
        // Uses a private connection by address. g_bus_get_sync would follow
        // DBUS_SESSION_BUS_ADDRESS, which does not point at this bus yet.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection)
            return false;
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // Has to be a gboolean, which is an int: g_variant_get writes that many bytes, more than a
        // bool holds. It stays FALSE when the call fails or times out.
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return owned;
    }

    std::filesystem::path folder_;
    std::filesystem::path bus_;
    // Pid of dbus-run-session and also the id of its process group; -1 when nothing was started.
    pid_t runner_ = -1;
    GDBusConnection* connection_ = nullptr;
    bool ready_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Everything this process writes to standard error while it lives, for checking log lines.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const std::filesystem::path& file) : file_(file)
    {
        // Text buffered before the capture still goes to the old destination. The redirection
        // works on descriptor 2, so output from libraries and from children started meanwhile is
        // caught too.
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() { restore(); }
    // Ends the capture before reading, so later output goes to the original standard error.
    // Further calls return the same file again.
    std::string text()
    {
        restore();
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        // Marks the capture as over, so the destructor does nothing after text() has already
        // restored the descriptor.
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

// The desktop's password prompter as gnome-keyring reaches it on the session bus, answering
// every prompt with the user's "no". Runs on a thread and a main context of its own.
class RefusingPrompter {
public:
    explicit RefusingPrompter(const std::string& address) : address_(address)
    {
        thread_ = std::thread([this] { serve(); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Returns when serve() is listening, has failed, or 5 seconds have passed; ready() tells
        // the first case from the others.
        while (!ready_.load() && !failed_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~RefusingPrompter()
    {
        // The constructor may have given up while serve() was still connecting, so wait until the
        // thread has either a loop to stop or a failure to report.
        while (!loop_.load() && !failed_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (GMainLoop* loop = loop_.load()) {
            // The quit is queued on the loop's context, not called directly: loop_ is published
            // before g_main_loop_run starts, and a quit made in that gap would be lost.
            GSource* quit = g_idle_source_new();
            g_source_set_callback(quit, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop, nullptr);
            g_source_attach(quit, context_);
            g_source_unref(quit);
        }
        thread_.join();
    }
    bool ready() const { return ready_.load(); }
    int promptsRefused() const { return refused_.load(); }

private:
    // GDBus checks incoming calls against this description and rejects unknown methods and wrong
    // argument types itself. onCall can therefore read argument 0 as an object path and treat its
    // last branch as StopPrompting.
    static constexpr const char* introspection =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' direction='in'/></method>"
        "</interface></node>";

    static void callBack(GDBusConnection* connection, const gchar* sender, const gchar* path, const char* method,
                         GVariant* arguments)
    {
        g_dbus_connection_call(connection, sender, path, "org.gnome.keyring.internal.Prompter.Callback", method,
                               arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    static void onCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
    {
        const gchar* callback = nullptr;
        g_variant_get_child(parameters, 0, "&o", &callback);
        std::string path = callback ? callback : "/";
        // Answered before the callback goes out on the same connection, so the caller sees its own
        // call finish first.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto* prompter = static_cast<RefusingPrompter*>(self);
        if (g_str_equal(method, "BeginPrompting")) {
            // A null for a{sv} makes an empty dictionary.
            callBack(connection, sender, path.c_str(), "PromptReady", g_variant_new("(sa{sv}s)", "", nullptr, ""));
        } else if (g_str_equal(method, "PerformPrompt")) {
            // Counted before the refusal is sent, so a test that sees the prompt dismissed also
            // sees it in promptsRefused().
            prompter->refused_.fetch_add(1);
            callBack(connection, sender, path.c_str(), "PromptReady", g_variant_new("(sa{sv}s)", "no", nullptr, ""));
        } else {
            callBack(connection, sender, path.c_str(), "PromptDone", nullptr);
        }
    }

    void serve()
    {
        context_ = g_main_context_new();
        // GDBus delivers calls on the context that is the thread's default when the object is
        // registered, so this must come before registration for onCall to run on this thread.
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
        guint object = 0;
        GVariant* owned = nullptr;
        if (connection && node) {
            object = g_dbus_connection_register_object(connection, "/org/gnome/keyring/Prompter", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
            // The name is requested after the object is registered, so a caller that finds the
            // name also finds the object behind it.
            owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        }
        if (object && owned) {
            GMainLoop* loop = g_main_loop_new(context_, FALSE);
            // Stored after context_ is set: the destructor takes a non-null loop_ as leave to use
            // both.
            loop_.store(loop);
            ready_.store(true);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
        } else {
            failed_.store(true);
        }
        if (owned)
            g_variant_unref(owned);
        if (object)
            g_dbus_connection_unregister_object(connection, object);
        if (node)
            g_dbus_node_info_unref(node);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Runs what closing the connection left queued, before the context is released.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    std::atomic<GMainLoop*> loop_{nullptr};
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> refused_{0};
};

} // namespace platform::test
