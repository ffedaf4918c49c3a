#include "platform/crash/CrashReporter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* magicLine = "TamberlynCrashReport 1";
constexpr std::array fatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// What the handler needs, prepared at enable time so that the handler allocates nothing.
struct HandlerState {
    char pathPrefix[4096] = {};  // "<base>/crash-"
    char version[64] = {};       // one line
    bool symbolicate = false;
};
HandlerState handlerState;
std::atomic<bool> handlerInstalled{false};
std::array<char, 64 * 1024> alternateStack;

// Async-signal-safe formatting into a fixed buffer.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    void text(const char* s) { raw(s, std::strlen(s)); }
    void number(long long v)
    {
        char buf[24];
        int i = sizeof buf;
        bool negative = v < 0;
        unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            buf[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative) buf[--i] = '-';
        raw(buf + i, sizeof buf - i);
    }
    void hex(std::uintptr_t v)
    {
        char buf[2 + 2 * sizeof v];
        int i = sizeof buf;
        do {
            buf[--i] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        buf[--i] = 'x';
        buf[--i] = '0';
        raw(buf + i, sizeof buf - i);
    }
    void raw(const char* s, std::size_t n)
    {
        while (n > 0) {
            ssize_t w = ::write(fd_, s, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            s += w;
            n -= static_cast<std::size_t>(w);
        }
    }

private:
    int fd_;
};

std::size_t formatNumber(char* out, long long v)
{
    char buf[24];
    int i = sizeof buf;
    unsigned long long u = v < 0 ? 0 : static_cast<unsigned long long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    std::memcpy(out, buf + i, sizeof buf - i);
    return sizeof buf - i;
}

void crashHandler(int sig, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    char path[sizeof handlerState.pathPrefix + 40];
    std::size_t n = std::strlen(handlerState.pathPrefix);
    std::memcpy(path, handlerState.pathPrefix, n);
    n += formatNumber(path + n, ::getpid());
    const char* ext = CrashReporter::reportExtension;
    std::memcpy(path + n, ext, std::strlen(ext) + 1);

    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd >= 0) {
        Writer w(fd);
        w.text(magicLine);
        w.text("\nprocess ");
        w.text(program_invocation_short_name);
        if (handlerState.version[0] != '\0') {
            w.text("\nversion ");
            w.text(handlerState.version);
        }
        w.text("\npid ");
        w.number(::getpid());
        w.text("\nsignal ");
        w.number(sig);
        w.text("\ncode ");
        w.number(info ? info->si_code : 0);
        w.text("\naddress ");
        w.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        w.text("\ntime ");
        w.number(now.tv_sec);
        w.text("\nbacktrace\n");
        void* frames[64];
        int count = ::backtrace(frames, 64);
        if (handlerState.symbolicate) {
            ::backtrace_symbols_fd(frames, count, fd);
        } else {
            for (int i = 0; i < count; ++i) {
                w.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
                w.text("\n");
            }
        }
        ::fsync(fd);
        ::close(fd);
    }
    // The default action ends the process (and leaves a core where the system keeps them).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = savedErrno;
    // A fault re-executes the faulting instruction on return; anything else is raised again.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

std::string signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal " + std::to_string(sig);
    }
}

} // namespace

std::optional<CrashReport> CrashReport::fromData(const Data& bytes)
{
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    if (!std::getline(in, line) || line != magicLine) return std::nullopt;
    CrashReport report;
    bool sawSignal = false, sawPid = false, sawBacktrace = false;
    try {
        while (std::getline(in, line)) {
            if (sawBacktrace) {
                if (!line.empty()) report.backtrace.push_back(line);
                continue;
            }
            auto space = line.find(' ');
            std::string key = line.substr(0, space);
            std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "process") report.processName = value;
            else if (key == "version") report.version = value;
            else if (key == "pid") report.pid = std::stol(value), sawPid = true;
            else if (key == "signal") report.signal = std::stoi(value), sawSignal = true;
            else if (key == "code") report.code = std::stoi(value);
            else if (key == "address") report.address = value;
            else if (key == "time") report.time = std::stoll(value);
            else if (key == "backtrace") sawBacktrace = true;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A report cut short before its backtrace header was not finished by the handler.
    if (!sawSignal || !sawPid || !sawBacktrace) return std::nullopt;
    return report;
}

std::optional<std::string> CrashReport::formattedText() const
{
    if (signal <= 0) return std::nullopt;
    std::ostringstream out;
    std::time_t t = static_cast<std::time_t>(time);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", &tm);
    out << "Process:         " << processName << " [" << pid << "]\n";
    if (!version.empty()) out << "Version:         " << version << "\n";
    out << "Date/Time:       " << date << "\n"
        << "Exception Type:  " << signalName(signal) << " (signal " << signal << ")\n"
        << "Exception Code:  " << code << "\n"
        << "Fault Address:   " << address << "\n\n"
        << "Crashed Thread Backtrace:\n";
    for (std::size_t i = 0; i < backtrace.size(); ++i) out << i << "   " << backtrace[i] << "\n";
    return out.str();
}

std::shared_ptr<CrashReporter> CrashReporter::create(Configuration configuration)
{
    if (configuration.basePath.empty()) return nullptr;
    return std::shared_ptr<CrashReporter>(new CrashReporter(std::move(configuration)));
}

std::filesystem::path CrashReporter::reportPathForProcess(long pid) const
{
    return configuration_.basePath / ("crash-" + std::to_string(pid) + reportExtension);
}

bool CrashReporter::enable(std::string* error)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(configuration_.basePath, ec)) {
        if (error) *error = "The crash report folder " + configuration_.basePath.string() + " does not exist.";
        return false;
    }
    std::string prefix = (configuration_.basePath / "crash-").string();
    if (prefix.size() + 1 > sizeof handlerState.pathPrefix) {
        if (error) *error = "The crash report folder's path is too long.";
        return false;
    }
    // backtrace() loads its unwinder on first use, which allocates: do that now, not at a crash.
    void* frames[4];
    ::backtrace(frames, 4);

    // A reporter enabled later takes over the handlers' folder.
    std::memcpy(handlerState.pathPrefix, prefix.c_str(), prefix.size() + 1);
    handlerState.symbolicate = configuration_.symbolicate;
    // Cut to one line that fits; a version is a short build number.
    std::string version = configuration_.version.substr(0, configuration_.version.find_first_of("\r\n"));
    version.resize(std::min(version.size(), sizeof handlerState.version - 1));
    std::memcpy(handlerState.version, version.c_str(), version.size() + 1);

    if (!handlerInstalled.exchange(true)) {
        stack_t ss {};
        ss.ss_sp = alternateStack.data();
        ss.ss_size = alternateStack.size();
        ::sigaltstack(&ss, nullptr);  // without it a stack overflow goes unreported, nothing worse
    }
    for (int sig : fatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = crashHandler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(sig, &sa, nullptr) != 0) {
            if (error) *error = std::string("Cannot install the handler of ") + signalName(sig) + ": " + std::strerror(errno);
            return false;
        }
    }
    std::lock_guard lock(mutex_);
    enabled_ = true;
    return true;
}

bool CrashReporter::isEnabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

std::optional<std::filesystem::path> CrashReporter::pendingReportPath() const
{
    std::error_code ec;
    std::optional<std::filesystem::path> oldest;
    std::filesystem::file_time_type oldestTime;
    for (auto it = std::filesystem::directory_iterator(configuration_.basePath, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != reportExtension || !it->is_regular_file(ec)) continue;
        auto t = it->last_write_time(ec);
        if (ec) continue;
        if (!oldest || t < oldestTime || (t == oldestTime && p < *oldest)) {
            oldest = p;
            oldestTime = t;
        }
    }
    return oldest;
}

bool CrashReporter::hasPendingCrashReport() const
{
    return pendingReportPath().has_value();
}

std::optional<Data> CrashReporter::loadPendingCrashReportData() const
{
    auto path = pendingReportPath();
    if (!path) return std::nullopt;
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    Data bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > (4u << 20)) break;  // no report of ours is this large
    }
    ::close(fd);
    return bytes;
}

bool CrashReporter::purgePendingCrashReport()
{
    auto path = pendingReportPath();
    if (!path) return false;
    std::error_code ec;
    return std::filesystem::remove(*path, ec);
}

} // namespace platform
