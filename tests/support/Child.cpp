/*
 * Starts a program with its input and output on pipes, exchanges text with it and collects its
 * exit status. The three constructors lead to one start routine, which forks, prepares the child
 * step by step and then executes the program. Output passes through a shared buffer, so text read
 * beyond one line is there for the next read. Both waiting methods record that the process was
 * reaped, and the destructor relies on this to decide whether there is still something to signal.
 */
#include "tests/support/Child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             Identity identity, bool ownProcessGroup)
{
    // The -1 means that no listening socket is handed over.
    start(argv, environment, {.identity = identity, .ownProcessGroup = ownProcessGroup}, -1, {});
}

Child::Child(const Options& options, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& environment)
{
    start(argv, environment, options, -1, {});
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
             int listening, const std::string& socketName)
{
    start(argv, environment, {}, listening, socketName);
}

void Child::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                  const Options& options, int listening, const std::string& socketName)
{
    const Identity identity = options.identity;
    stopGrace_ = options.stopGrace;
    // A child that died must fail the test's next write, not end the test (and leave its roots
    // behind) with SIGPIPE.
    static const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipeIgnored;
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of programs started elsewhere, where a stray copy
    // would hold back end-of-file. The dup2 copies on 0 and 1 don't carry the flag, so they
    // survive the exec. Returning early leaves pid_ at -1, and started() is then false.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    // Taken before the fork so that the child can tell, after asking for its death signal, whether
    // the parent had already gone and the signal would never come.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // From here the child leaves only through exec or _exit, which skips the exit handlers and
    // stream buffers copied from the test. Status 126 marks a failed setup step, 127 a program
    // that could not be executed.
    if (pid_ == 0) {
        if (options.ownProcessGroup) ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (options.quietErrors) {
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, 2) != 2) ::_exit(126);
        }
        if (options.keptDescriptor >= 0 && ::fcntl(options.keptDescriptor, F_SETFD, 0) != 0) ::_exit(126);
        // A blocked-signal mask is inherited across exec, so a SIGTERM blocked in the test would
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec; the program gets the default.
        ::signal(SIGPIPE, SIG_DFL);
        if (!options.ourEnvironment) {
            ::clearenv();
            ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        }
        // Applied last with overwriting on, so an entry here replaces the default PATH or an
        // inherited value.
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (listening >= 0) {
            // dup2 of 3 onto itself does nothing and would leave close-on-exec set, so in that
            // case the flag is cleared directly.
            if (listening == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listening, 3) != 3) ::_exit(126);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_FDNAMES", socketName.c_str(), 1);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        }
        // The group goes first, and the supplementary groups before the user, because an ordinary
        // user no longer has the right to change them.
        if (identity.gid != 0 && ::setgid(identity.gid) != 0) ::_exit(126);
        if (identity.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setuid(identity.uid) != 0)) ::_exit(126);
        // After the change of user, which clears it.
        if (options.deathSignal && (::prctl(PR_SET_PDEATHSIG, *options.deathSignal) != 0 || ::getppid() != parent))
            ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    // When the fork failed no one reads the input. The output end stays open until the destructor
    // and reports end-of-file at once.
    if (pid_ < 0) closeInput();
}

Child::~Child()
{
    // Closing the input first lets a program that reads until end-of-file finish by itself.
    closeInput();
    if (pid_ > 0 && !reaped_) {
        if (stopGrace_.count() > 0) {
            ::kill(pid_, SIGTERM);
            // Sets reaped_ if the child ends in time. A reaped pid may be given to another
            // process, so it must not be signalled again.
            waitFor(stopGrace_);
        }
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (out_ >= 0) ::close(out_);
}

bool Child::write(const std::string& line)
{
    return writeBytes(line + "\n");
}

bool Child::writeBytes(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so the loop goes on from what was accepted. After
        // closeInput() the descriptor is -1 and the write fails, giving false.
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::closeInput()
{
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line already received is
        // returned even with a zero timeout. With "ab\ncd" buffered, "ab" is returned and "cd"
        // stays for the next call. Text without a newline also stays there after a timeout or end
        // of output, where readAll can still fetch it.
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            auto line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        struct pollfd p {out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char chunk[4096];
        auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> Child::readAvailable(std::chrono::milliseconds quiet)
{
    std::vector<std::string> lines;
    while (auto line = readLine(quiet)) lines.push_back(*line);
    return lines;
}

std::string Child::readAll(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts with what earlier line reads left over, so nothing is lost when the two are mixed.
    std::string text = std::move(buffer_);
    buffer_.clear();
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p {out_, POLLIN, 0};
        // A closed pipe also counts as ready, and the read that follows then returns 0 and ends
        // the loop.
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

int Child::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
    // The raw status is kept because the return value gives -1 for any signal, while rawStatus()
    // still tells which one it was.
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> Child::waitFor(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Tested after the status check, so a zero timeout still looks once. With 50 ms the checks
        // come at about 0, 20, 40 and 60 ms.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace testsupport
